/*
 * Tests the engine's box walker and box reader on hand-made bytes. Box and Cat build the input,
 * and Box can put a false size in the header. Walk runs a walker over the top level and returns
 * the types it saw plus the code that ended it. The tests then check where walking and reading
 * stop.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MP4_Box.h"
#include "bytes_be.h"

namespace {

// A sizeField of -1 writes the true size, while values from 0 up go into the header as given, to
// forge it. The type is 64 bits wide so that 0xFFFFFFF0 stays distinct from the -1 marker.
std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& body, int64_t sizeField = -1)
{
    std::vector<uint8_t> out(8);
    SetUINT32(out.data(), sizeField < 0 ? uint32_t(8 + body.size()) : uint32_t(sizeField));
    std::memcpy(out.data() + 4, type, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Types and answers of a top-level walk over the bytes.
std::string Walk(const std::vector<uint8_t>& bytes, uint32_t* last)
{
    QVR_MEMORY_INPUT input(bytes.data(), bytes.size());
    MP4_BOX_WALKER walker(&input, 0, bytes.size());
    std::string types;
    MP4_BOX box;
    while ((*last = walker.Next(&box)) == QM_ERR_OK) types += std::string(reinterpret_cast<const char*>(&bytes[box.start + 4]), 4) + " ";
    return types;
}

TEST(Mp4BoxWalker, EveryBoxStaysInsideItsParentAndTheFile)
{
    // mvhd must not appear in the expected types, since a top-level walk steps over the body of
    // moov.
    const auto child = Box("mvhd", std::vector<uint8_t>(12, 7));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string types;
        uint32_t end;
    } cases[] = {
        {"two boxes", Cat({Box("ftyp", {1, 2, 3, 4}), Box("moov", child)}), "ftyp moov ", QM_ERR_NO_MORE},
        {"size 0 ends the walk", Cat({Box("ftyp", {}), Box("mdat", {1, 2}, 0)}), "ftyp ", QM_ERR_NO_MORE},
        {"64-bit size refused", Cat({Box("ftyp", {}), Box("mdat", std::vector<uint8_t>(8, 0), 1)}), "ftyp ",
         QM_ERR_INVALID_DATA},
        {"past the end of the file", Cat({Box("ftyp", {}), Box("mdat", {1, 2}, 4000)}), "ftyp ", QM_ERR_INVALID_DATA},
        {"huge size", Box("moov", {}, 0xFFFFFFF0u), "", QM_ERR_INVALID_DATA},
        {"short tail", Cat({Box("ftyp", {}), std::vector<uint8_t>{0, 0, 0}}), "ftyp ", QM_ERR_NO_MORE},
        {"size below 8", Cat({Box("ftyp", {}), Box("free", {}, 5)}), "ftyp ", QM_ERR_NO_MORE},
    };
    for (const auto& c : cases) {
        uint32_t last = 0;
        EXPECT_EQ(Walk(c.bytes, &last), c.types) << c.name;
        EXPECT_EQ(last, c.end) << c.name;
    }
}

TEST(Mp4BoxWalker, ChildLargerThanItsParentIsRefused)
{
    // The child claims 40 bytes inside a parent of 8 + 20.
    auto inner = Box("trak", std::vector<uint8_t>(12, 0), 40);
    // trak starts at 8 and claims to end at 48, while moov ends at 28. The free box makes the file
    // 76 bytes long, so the claim fits the file and breaks just the parent's limit.
    const auto bytes = Cat({Box("moov", inner), Box("free", std::vector<uint8_t>(40, 0))});
    QVR_MEMORY_INPUT input(bytes.data(), bytes.size());
    MP4_BOX_WALKER top(&input, 0, bytes.size());
    MP4_BOX moov;
    ASSERT_EQ(top.Next(&moov), QM_ERR_OK);
    MP4_BOX_WALKER children(&input, moov);
    MP4_BOX trak;
    EXPECT_EQ(children.Next(&trak), QM_ERR_INVALID_DATA);
    // The failure has to stick: a second call gives the same error rather than moving on.
    EXPECT_EQ(children.Next(&trak), QM_ERR_INVALID_DATA);
}

TEST(Mp4BoxReader, ReadsStopAtTheBoxEnd)
{
    const auto bytes = Box("mdhd", {0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0x12});
    QVR_MEMORY_INPUT input(bytes.data(), bytes.size());
    MP4_BOX_WALKER walker(&input, 0, bytes.size());
    MP4_BOX box;
    ASSERT_EQ(walker.Next(&box), QM_ERR_OK);
    MP4_BOX_READER reader(&input, box);
    EXPECT_EQ(reader.U32(), 1u);
    EXPECT_EQ(reader.U32(), 0xAABBCCDDu);
    EXPECT_EQ(reader.Result(), QM_ERR_OK);
    EXPECT_EQ(reader.U16(), 0u);  // only one byte is left
    EXPECT_EQ(reader.Result(), QM_ERR_INVALID_DATA);
    // The byte 0x12 is still left and would fit, but after a failed read the reader has to keep
    // giving 0.
    EXPECT_EQ(reader.U8(), 0u);
}

}  // namespace
