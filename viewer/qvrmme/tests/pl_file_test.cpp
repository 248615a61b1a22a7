/*
 * Checks the PL file, memory, string and Base64 helpers, plus the length limit met through
 * UT_FileCache_Open. Each PlFile test works on its own empty temporary file, which SetUp makes,
 * WriteBytes can fill with a known pattern and TearDown removes; the other tests need only memory.
 * Failures are judged by the return value and often also by PL_GetSystemError, so several tests
 * set that code to 0 first to keep an older one from passing the check.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "PL_File.h"
#include "PL_Thread.h"
#include "UT_FileCache.h"

namespace {

class PlFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp writes the chosen name over the X's, so this must be a writable array. It also
        // creates the file, so read modes have something to open.
        char pattern[] = "/tmp/pl_file_XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = pattern;
    }
    void TearDown() override { unlink(m_path.c_str()); }

    // Byte i holds i modulo 256, so in a file of up to 256 bytes the value read names its offset.
    // A failed ASSERT here leaves only this helper, not the calling test.
    void WriteBytes(uint32_t count)
    {
        FILE* file = PL_FileOpen(m_path.c_str(), PL_FILE_CREATE);
        ASSERT_NE(file, nullptr);
        std::vector<uint8_t> bytes(count);
        for (uint32_t i = 0; i < count; ++i) bytes[i] = uint8_t(i);
        ASSERT_EQ(PL_FileWrite(file, bytes.data(), count), count);
        ASSERT_EQ(PL_FileClose(file), 1);
    }

    std::string m_path;
};

TEST_F(PlFile, ModesOutsideTheTableAndMissingFilesAreRefused)
{
    // The file exists, so a refusal can only come from the mode.
    for (uint32_t mode : {0u, 3u, 5u, 16u}) {
        PL_SetSystemError(0);
        EXPECT_EQ(PL_FileOpen(m_path.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(PL_GetSystemError(), PL_ERR_FILE_OPEN);
    }
    EXPECT_EQ(PL_FileOpen("/nonexistent/dir/file", PL_FILE_READ), nullptr);
    for (uint32_t mode : {PL_FILE_READ, PL_FILE_READ_WRITE, PL_FILE_CREATE, PL_FILE_APPEND}) {
        FILE* file = PL_FileOpen(m_path.c_str(), mode);
        EXPECT_NE(file, nullptr) << mode;
        EXPECT_EQ(PL_FileClose(file), 1);
    }
}

TEST_F(PlFile, SeekLengthAndShortReads)
{
    WriteBytes(200);
    FILE* file = PL_FileOpen(m_path.c_str(), PL_FILE_READ);
    ASSERT_NE(file, nullptr);

    // Moving away from the start first matters: at offset 0 a length call that rewound the stream
    // would go unnoticed.
    ASSERT_EQ(PL_FileSeek(file, 100, PL_SEEK_SET), 0);
    EXPECT_EQ(PL_FileGetLength(file), 200);
    uint8_t byte = 0;
    ASSERT_EQ(PL_FileRead(file, &byte, 1), 1u);
    EXPECT_EQ(byte, 100);  // the position was kept

    ASSERT_EQ(PL_FileSeek(file, 7, 7), 0);  // unknown origin: from the start
    ASSERT_EQ(PL_FileRead(file, &byte, 1), 1u);
    EXPECT_EQ(byte, 7);

    // Four before the end of 200 is offset 196, so a read of 10 yields bytes 196 to 199 and
    // tail[3] is 199.
    ASSERT_EQ(PL_FileSeek(file, -4, PL_SEEK_END), 0);
    uint8_t tail[10];
    PL_SetSystemError(0);
    EXPECT_EQ(PL_FileRead(file, tail, 10), 4u);
    EXPECT_EQ(PL_GetSystemError(), 0);  // a short read at the end records nothing
    EXPECT_EQ(tail[3], 199);

    EXPECT_NE(PL_FileSeek(file, -1, PL_SEEK_SET), 0);
    EXPECT_EQ(PL_GetSystemError(), PL_ERR_FILE_SEEK);
    EXPECT_EQ(PL_FileWrite(file, tail, 1), 0u);  // read-only stream
    EXPECT_EQ(PL_GetSystemError(), PL_ERR_FILE_WRITE);
    PL_FileClose(file);
}

TEST_F(PlFile, FilesBeyondSignedThirtyTwoBitOffsetsAreRefused)
{
    // 0x80000000 is one more than the largest signed 32-bit value; the shorter truncate below
    // tests that largest value itself, so both sides of the limit are covered.
    ASSERT_EQ(truncate(m_path.c_str(), 0x80000000LL), 0);  // sparse 2 GiB
    FILE* file = PL_FileOpen(m_path.c_str(), PL_FILE_READ);
    ASSERT_NE(file, nullptr);
    PL_SetSystemError(0);
    EXPECT_EQ(PL_FileGetLength(file), -1);
    EXPECT_EQ(PL_GetSystemError(), PL_ERR_FILE_LENGTH);
    PL_FileClose(file);

    UT_FileCache* cache = nullptr;
    ASSERT_EQ(UT_FileCache_Create(&cache, 1), 0u);
    EXPECT_EQ(UT_FileCache_Open(cache, m_path.c_str(), PL_FILE_READ), 2u);
    UT_FileCache_Delete(cache);

    ASSERT_EQ(truncate(m_path.c_str(), 0x7FFFFFFFLL), 0);
    file = PL_FileOpen(m_path.c_str(), PL_FILE_READ);
    EXPECT_EQ(PL_FileGetLength(file), 0x7FFFFFFF);
    PL_FileClose(file);
}

TEST(PlMem, CompareIsUnsignedAndAllocIsZeroed)
{
    const uint8_t a[] = {0x61, 0x62};
    const uint8_t b[] = {0x61, 0xFF};
    // 0x62 sorts below 0xFF only as unsigned bytes; as a signed char 0xFF is -1 and the order
    // would flip.
    EXPECT_EQ(PL_MemCmp(a, b, 2), -1);
    EXPECT_EQ(PL_MemCmp(b, a, 2), 1);
    EXPECT_EQ(PL_MemCmp(a, b, 1), 0);
    EXPECT_EQ(PL_MemCmp(a, b, 0), 0);

    auto* block = static_cast<uint8_t*>(PL_MemAlloc(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0);
    EXPECT_EQ(PL_MemSet(block, 0xAB, 64), block);
    EXPECT_EQ(PL_MemCpy(block, a, 2), block);
    EXPECT_EQ(block[1], 0x62);
    EXPECT_EQ(block[2], 0xAB);
    PL_MemFree(block);
}

TEST(PlString, CompareAndSearch)
{
    EXPECT_EQ(PL_Strcmp("abc", "abd"), -1);
    EXPECT_EQ(PL_Strcmp("a\xFF", "a\x01"), 1);  // unsigned bytes
    EXPECT_EQ(PL_Strcmp("same", "same"), 0);
    EXPECT_EQ(PL_Strcasecmp("RTSP://", "rtsp://"), 0);
    // Only the seven characters of the scheme are compared; x and y differ in the eighth.
    EXPECT_EQ(PL_Strncasecmp("IPCA://x", "ipca://y", 7), 0);
    EXPECT_EQ(PL_Strncmp("abc", "abd", 2), 0);
    EXPECT_EQ(PL_Strlen("four"), 4u);
    const char* text = "model=Q1";
    EXPECT_EQ(PL_Strchr(text, '='), text + 5);
    EXPECT_EQ(PL_Strstr(text, "Q1"), text + 6);
    EXPECT_EQ(PL_Strstr(text, "zz"), nullptr);
    EXPECT_EQ(PL_atoi("554"), 554);
    EXPECT_DOUBLE_EQ(PL_atof("2.5"), 2.5);
    char* end = nullptr;
    EXPECT_EQ(PL_Strtol("ff;", &end, 16), 255);
    EXPECT_EQ(*end, ';');
}

// Takes the text by value because PL_Strtok needs a writable buffer. The first call passes the
// text, later ones null, with save carrying the position between them.
std::vector<std::string> Tokens(std::string text, const char* delimiters)
{
    std::vector<std::string> tokens;
    char* save = nullptr;
    for (char* token = PL_Strtok(text.data(), delimiters, &save); token; token = PL_Strtok(nullptr, delimiters, &save))
        tokens.emplace_back(token);
    return tokens;
}

TEST(PlString, StrtokTable)
{
    using V = std::vector<std::string>;
    // Runs of delimiters give no empty tokens. In the last case the space survives as a token
    // because only the comma separates.
    EXPECT_EQ(Tokens("  a,b", " ,"), (V{"a", "b"}));
    EXPECT_EQ(Tokens(",,,", " ,"), V{});
    EXPECT_EQ(Tokens("", " ,"), V{});
    EXPECT_EQ(Tokens("one", " ,"), V{"one"});
    EXPECT_EQ(Tokens("a,,b, ", ","), (V{"a", "b", " "}));
}

// One decode and its outcome: capacity is the size told to the decoder, result the expected return
// value, and bytes the output to compare. With trim set, trailing zero bytes are not counted, so
// "QUI=" gives 2 instead of 3.
struct Base64Case {
    const char* source;
    uint32_t capacity;
    uint8_t trim;
    int32_t result;
    std::vector<uint8_t> bytes;
};

TEST(PlBase64, DecodeTable)
{
    // Worked example for "QU*D": the sextets are 16, 20, 0 and 3, which pack into 0x41, 0x40 and
    // 0x03.
    const Base64Case cases[] = {
        {"", 16, 0, 0, {}},
        {"Q", 16, 0, 0, {}},
        {"QU", 16, 0, 0, {}},
        {"QUI", 16, 0, 0, {}},                     // lengths below 4 decode nothing
        {"QUJD", 16, 0, 3, {'A', 'B', 'C'}},
        {"QUI=", 16, 1, 2, {'A', 'B'}},
        {"QUI=", 16, 0, 3, {'A', 'B', 0}},
        {"QQ==", 16, 1, 1, {'A'}},
        {"QUJDRE", 16, 0, 3, {'A', 'B', 'C'}},     // two trailing characters ignored
        {"QUJD", 2, 0, -1, {}},
        {"AEEA", 16, 1, 2, {0x00, 0x41}},          // inner zero kept, trailing one dropped
        {"AAAA", 16, 1, 0, {}},
        {"Z0IA", 16, 0, 3, {0x67, 0x42, 0x00}},
        {"QU*D", 16, 0, 3, {'A', 0x40, 0x03}},     // unknown characters count as 0
        {"QUJDRA==", 5, 0, -1, {}},                 // second group does not fit
    };
    for (const Base64Case& c : cases) {
        SCOPED_TRACE(c.source);
        uint8_t out[16];
        // The filler differs from zero, so an expected 0x00 matches only if the decoder really
        // wrote it.
        std::memset(out, 0xEE, sizeof(out));
        const int32_t result = PL_Base64Decode(c.source, PL_Strlen(c.source), out, c.capacity, c.trim);
        EXPECT_EQ(result, c.result);
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << i;
    }
    EXPECT_EQ(PL_Base64Decode(nullptr, 0, nullptr, 0, 1), 0);
}

}  // namespace
