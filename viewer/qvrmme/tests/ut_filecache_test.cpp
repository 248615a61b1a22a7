/*
 * Tests UT_FileCache on real files: reads, writes, seeks, open modes, failed writes and the
 * partitions that cover a range of the file with blocks. The fixture supplies a cache and an empty
 * temporary file; a test fills the file with Pattern bytes if it needs content, opens it and then
 * adds partitions. Results are compared with Pattern or with a copy in memory, and FileBytes and
 * FileSize look at the file without going through the cache. Written bytes may wait in a block
 * until it fills or the file is closed, so whole-file comparisons come after Close.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "PL_File.h"
#include "QVRMME_Types.h"
#include "UT_FileCache.h"

namespace {

constexpr uint32_t kBig = 2048000;

uint8_t Pattern(uint32_t offset)
{
    // The shifted term tells 256-byte stretches apart, since offset * 7 alone repeats after 256.
    // Data from the wrong block therefore shows: offset 0 gives 0, offset 2048000 gives 8000 % 256
    // = 64. The whole pattern repeats after 65536 bytes.
    return uint8_t(offset * 7 + (offset >> 8));
}

class UtFileCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ut_filecache_XXXXXX";
        // mkstemp creates the file as well as choosing a unique name. Only the name is needed, so
        // the descriptor is closed and the empty file stays.
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = pattern;
        ASSERT_EQ(UT_FileCache_Create(&m_cache, 1), QM_ERR_OK);
    }
    void TearDown() override
    {
        // Some tests return with the file still open, so the cache is deleted first, while its
        // file still has a name.
        UT_FileCache_Delete(m_cache);
        unlink(m_path.c_str());
    }

    void WritePatternFile(uint32_t length)
    {
        std::vector<uint8_t> bytes(length);
        for (uint32_t i = 0; i < length; ++i) bytes[i] = Pattern(i);
        // The temporary stream truncates the old content and closes at the end of the statement,
        // so the bytes are in the file before a cache opens it.
        std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), length);
    }

    std::vector<uint8_t> FileBytes() const
    {
        std::ifstream in(m_path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    off_t FileSize() const
    {
        // Zeroed so that a failed stat reports size 0. Tests call this while the cache is open, to
        // see how much has been written back so far.
        struct stat info{};
        stat(m_path.c_str(), &info);
        return info.st_size;
    }

    void OpenWhole(uint32_t mode, uint32_t blockSize = kBig, uint32_t blockCount = 2)
    {
        ASSERT_EQ(UT_FileCache_Open(m_cache, m_path.c_str(), mode), QM_ERR_OK);
        // Partitions can only follow a successful open, and they do not carry over: tests call
        // this again after Close and the same range is accepted.
        ASSERT_EQ(UT_FileCache_AddPartition(m_cache, 0, UT_FILECACHE_WHOLE_FILE, blockSize, blockCount), QM_ERR_OK);
    }

    std::string m_path;
    UT_FileCache* m_cache = nullptr;
};

TEST_F(UtFileCache, ReadAcrossTheBlockBoundary)
{
    WritePatternFile(3000000);
    OpenWhole(PL_FILE_READ);
    EXPECT_EQ(UT_FileCache_GetLength(m_cache), 3000000u);
    // Five bytes come from the end of the first block and five from the start of the second, at
    // 2048000.
    ASSERT_EQ(UT_FileCache_Seek(m_cache, 2047995, PL_SEEK_SET), QM_ERR_OK);
    uint8_t bytes[10];
    ASSERT_EQ(UT_FileCache_Read(m_cache, bytes, 10), QM_ERR_OK);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(bytes[i], Pattern(2047995 + i)) << i;
    EXPECT_EQ(UT_FileCache_GetOffset(m_cache), 2048005u);

    // A third block offset evicts the older of the two; both ends still read right.
    for (uint32_t offset : {2999990u, 5u, 2048000u, 2047999u}) {
        ASSERT_EQ(UT_FileCache_Seek(m_cache, offset, PL_SEEK_SET), QM_ERR_OK);
        ASSERT_EQ(UT_FileCache_Read(m_cache, bytes, 10), QM_ERR_OK) << offset;
        for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(bytes[i], Pattern(offset + i)) << offset;
    }
}

TEST_F(UtFileCache, ReadsPastTheEndFailAndKeepTheOffset)
{
    WritePatternFile(5000);
    OpenWhole(PL_FILE_READ, 4096, 2);
    uint8_t bytes[1024];
    // One byte too many fails as a whole instead of returning a short count. From 4990, 11 bytes
    // fail and 10 succeed; from 4000 both reads also cross the block boundary at 4096.
    for (uint32_t offset : {4990u, 4000u, 4999u}) {
        ASSERT_EQ(UT_FileCache_Seek(m_cache, offset, PL_SEEK_SET), QM_ERR_OK);
        EXPECT_EQ(UT_FileCache_Read(m_cache, bytes, 5000 - offset + 1), QM_ERR_INVALID_ARG) << offset;
        EXPECT_EQ(UT_FileCache_GetOffset(m_cache), offset);
        EXPECT_EQ(UT_FileCache_Read(m_cache, bytes, 5000 - offset), QM_ERR_OK);  // up to the end is fine
    }
    ASSERT_EQ(UT_FileCache_Seek(m_cache, 0, PL_SEEK_END), QM_ERR_OK);
    EXPECT_EQ(UT_FileCache_Read(m_cache, bytes, 1), QM_ERR_INVALID_ARG);
    // A count of zero is refused in its own right, as it would not pass the end.
    EXPECT_EQ(UT_FileCache_Read(m_cache, bytes, 0), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_FileCache_Read(m_cache, nullptr, 1), QM_ERR_INVALID_ARG);
}

TEST_F(UtFileCache, SeekTable)
{
    WritePatternFile(1000);
    OpenWhole(PL_FILE_READ);
    struct Case {
        int64_t offset;
        uint32_t origin;
        uint32_t result;
        uint32_t offsetAfter;
    } const cases[] = {
        {1001, PL_SEEK_SET, QM_ERR_INVALID_ARG, 0},
        {1000, PL_SEEK_SET, QM_ERR_OK, 1000},
        {0, PL_SEEK_END, QM_ERR_OK, 1000},
        {10, PL_SEEK_END, QM_ERR_OK, 990},
        {-5, PL_SEEK_CUR, QM_ERR_OK, 985},
        {16, PL_SEEK_CUR, QM_ERR_INVALID_ARG, 985},
        {-986, PL_SEEK_CUR, QM_ERR_INVALID_ARG, 985},
        {0, 5, QM_ERR_INVALID_ARG, 985},
        {-1, PL_SEEK_SET, QM_ERR_INVALID_ARG, 985},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
        EXPECT_EQ(UT_FileCache_Seek(m_cache, c.offset, c.origin), c.result);
        EXPECT_EQ(UT_FileCache_GetOffset(m_cache), c.offsetAfter);
    }
}

TEST_F(UtFileCache, PartitionRules)
{
    WritePatternFile(4000);
    ASSERT_EQ(UT_FileCache_Open(m_cache, m_path.c_str(), PL_FILE_READ), QM_ERR_OK);
    // Refused in turn: an end before the start, a block size of zero and a block count of zero.
    EXPECT_EQ(UT_FileCache_AddPartition(m_cache, 100, 50, 64, 2), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_FileCache_AddPartition(m_cache, 0, 10, 0, 2), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_FileCache_AddPartition(m_cache, 0, 10, 64, 0), QM_ERR_INVALID_ARG);
    ASSERT_EQ(UT_FileCache_AddPartition(m_cache, 0, 10, 64, 2), QM_ERR_OK);
    EXPECT_EQ(UT_FileCache_AddPartition(m_cache, 5, 20, 64, 2), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_FileCache_AddPartition(m_cache, 10, 20, 64, 2), QM_ERR_INVALID_ARG);  // ends are inclusive
    ASSERT_EQ(UT_FileCache_AddPartition(m_cache, 1000, 1999, 131072, 3), QM_ERR_OK);  // one 1000-byte block
    EXPECT_EQ(UT_FileCache_AddPartition(m_cache, 900, 3000, 64, 2), QM_ERR_INVALID_ARG);  // encloses one

    // Inside a partition, across its end (served straight from the file) and
    // outside every partition: the bytes are the file's.
    uint8_t bytes[200];
    // With 99 bytes each, offset 0 runs past the partition end at 10, 1000 and 1900 stay inside
    // 1000 to 1999, 1950 runs on to 2048, and 3000 touches no partition.
    for (uint32_t offset : {0u, 1000u, 1900u, 1950u, 3000u}) {
        ASSERT_EQ(UT_FileCache_Seek(m_cache, offset, PL_SEEK_SET), QM_ERR_OK);
        ASSERT_EQ(UT_FileCache_Read(m_cache, bytes, 99), QM_ERR_OK) << offset;
        for (uint32_t i = 0; i < 99; ++i) ASSERT_EQ(bytes[i], Pattern(offset + i)) << offset;
    }
    EXPECT_EQ(UT_FileCache_RemovePartition(m_cache, 1000), QM_ERR_OK);
    EXPECT_EQ(UT_FileCache_RemovePartition(m_cache, 1000), QM_ERR_INVALID_ARG);
    // The range refused above is accepted now, because the partition it enclosed is gone.
    EXPECT_EQ(UT_FileCache_AddPartition(m_cache, 900, 3000, 64, 2), QM_ERR_OK);
}

TEST_F(UtFileCache, ModesRestrictReadAndWrite)
{
    WritePatternFile(100);
    uint8_t byte = 1;
    OpenWhole(PL_FILE_READ);
    EXPECT_EQ(UT_FileCache_Write(m_cache, &byte, 1), QM_ERR_INVALID_STATE);
    EXPECT_EQ(UT_FileCache_Flush(m_cache), QM_ERR_INVALID_STATE);
    EXPECT_EQ(UT_FileCache_Open(m_cache, m_path.c_str(), PL_FILE_READ), QM_ERR_INVALID_STATE);  // already open
    EXPECT_EQ(UT_FileCache_Close(m_cache), 1u);
    EXPECT_EQ(UT_FileCache_Close(m_cache), 0u);

    // Create mode empties the existing 100-byte file, hence the length of 0, and allows no reads.
    OpenWhole(PL_FILE_CREATE);
    EXPECT_EQ(UT_FileCache_GetLength(m_cache), 0u);
    EXPECT_EQ(UT_FileCache_Read(m_cache, &byte, 1), QM_ERR_INVALID_STATE);
    EXPECT_EQ(UT_FileCache_Close(m_cache), 1u);
    // The cache has to be closed here, or the open would be refused for its state before the path
    // mattered.
    EXPECT_EQ(UT_FileCache_Open(m_cache, "/nonexistent/dir/file", PL_FILE_READ), QM_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(UT_FileCache_Open(m_cache, nullptr, PL_FILE_READ), QM_ERR_INVALID_ARG);
}

TEST_F(UtFileCache, WriterFlushesFullBlocksAndTheRestAtClose)
{
    OpenWhole(PL_FILE_CREATE);
    std::vector<uint8_t> bytes(3000000);
    for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = Pattern(i);
    // Records of uneven sizes, as a container writer produces them.
    uint32_t written = 0;
    // Sizes run 1, 3, 9, 27 and so on, below 65521. That number is prime, so the remainder never
    // becomes 0 and the loop always advances; the last record is cut to what is left.
    for (uint32_t record = 1; written < bytes.size(); record = record * 3 % 65521) {
        const uint32_t size = std::min<uint32_t>(record, uint32_t(bytes.size()) - written);
        ASSERT_EQ(UT_FileCache_Write(m_cache, bytes.data() + written, size), QM_ERR_OK);
        written += size;
        if (written >= kBig) {
            EXPECT_GE(FileSize(), off_t(kBig));  // the first block went out when it filled
        }
    }
    // The last 952000 bytes do not fill the second block, so some must still be waiting in memory.
    EXPECT_LT(FileSize(), off_t(bytes.size()));
    // A header patched at the start, as writers do at the end.
    ASSERT_EQ(UT_FileCache_Seek(m_cache, 4, PL_SEEK_SET), QM_ERR_OK);
    const uint8_t patch[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(UT_FileCache_Write(m_cache, patch, 4), QM_ERR_OK);
    std::copy(patch, patch + 4, bytes.begin() + 4);
    EXPECT_EQ(UT_FileCache_Close(m_cache), 1u);
    EXPECT_EQ(FileBytes(), bytes);
}

TEST_F(UtFileCache, SmallWriteInPlaceKeepsTheRestOfTheBlock)
{
    WritePatternFile(5000);
    // The block is far larger than the file. After the ten-byte write, the other 4990 bytes must
    // survive and the file must not grow to the block size.
    OpenWhole(PL_FILE_READ_WRITE);
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(UT_FileCache_Write(m_cache, ten, 10), QM_ERR_OK);
    EXPECT_EQ(UT_FileCache_Close(m_cache), 1u);
    const std::vector<uint8_t> after = FileBytes();
    ASSERT_EQ(after.size(), 5000u);
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(after[i], i < 10 ? ten[i] : Pattern(i)) << i;
}

// A write that the file cannot take whole is a failed write, also when
// part of it reached the file, and the cache tells that the file could not
// grow: the process's file-size limit cuts a block's write-back short (the
// file keeps the bytes up to the limit), a full device refuses a direct
// write. Opening a file clears the note; a file that took every write
// never has it.
TEST_F(UtFileCache, AWriteTheFileCannotTakeWholeFailsForWantOfRoom)
{
    constexpr rlim_t kLimit = 100000;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit cut = saved;
    // Only the soft limit is lowered, so the process can raise it again. Both it and the signal
    // handling apply to the whole process and are put back below for the tests that follow.
    cut.rlim_cur = kLimit;
    // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with an
    // error instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    const std::vector<uint8_t> bytes(150000, 0x5A);
    // With blocks of 65536 the first write stays in block 0. The second fills it and then block 1,
    // which spans 65536 to 131071, so only 34464 bytes of that block fit below the limit.
    OpenWhole(PL_FILE_CREATE, 65536);
    EXPECT_EQ(UT_FileCache_Write(m_cache, bytes.data(), 60000), QM_ERR_OK);
    // The second block, written out when it fills, crosses the limit.
    EXPECT_EQ(UT_FileCache_Write(m_cache, bytes.data(), 90000), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_FileCache_OutOfRoom(m_cache), 1u);
    EXPECT_EQ(UT_FileCache_Close(m_cache), 0u);
    EXPECT_EQ(FileSize(), off_t(kLimit));
    EXPECT_EQ(UT_FileCache_OutOfRoom(m_cache), 1u) << "the note outlives the close";
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    // No partition is added, so the write goes straight to the device, which opens normally but
    // refuses data for lack of space.
    ASSERT_EQ(UT_FileCache_Open(m_cache, "/dev/full", PL_FILE_CREATE), QM_ERR_OK);
    EXPECT_EQ(UT_FileCache_OutOfRoom(m_cache), 0u);
    EXPECT_EQ(UT_FileCache_Write(m_cache, bytes.data(), 10000), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_FileCache_OutOfRoom(m_cache), 1u);
    UT_FileCache_Close(m_cache);

    OpenWhole(PL_FILE_CREATE);
    EXPECT_EQ(UT_FileCache_Write(m_cache, bytes.data(), uint32_t(bytes.size())), QM_ERR_OK);
    EXPECT_EQ(UT_FileCache_Close(m_cache), 1u);
    EXPECT_EQ(UT_FileCache_OutOfRoom(m_cache), 0u);
}

// Random reads, writes and seeks through small blocks, with a partition over
// part of the file and direct access elsewhere, checked against a model of
// the file kept in memory.
TEST_F(UtFileCache, RandomTrafficMatchesAPlainFile)
{
    for (uint32_t caching : {1u, 0u}) {
        SCOPED_TRACE(caching);
        WritePatternFile(3000);
        std::vector<uint8_t> model(3000);
        for (uint32_t i = 0; i < model.size(); ++i) model[i] = Pattern(i);
        UT_FileCache* cache = nullptr;
        // A cache of its own, because the fixture's is created with the flag fixed at 1. Both
        // settings must give the same bytes.
        ASSERT_EQ(UT_FileCache_Create(&cache, caching), QM_ERR_OK);
        ASSERT_EQ(UT_FileCache_Open(cache, m_path.c_str(), PL_FILE_READ_WRITE), QM_ERR_OK);
        // Offsets 2501 to 3999 belong to no partition. The second one starts beyond the current
        // end of 3000 and comes into use only if the file grows that far.
        ASSERT_EQ(UT_FileCache_AddPartition(cache, 0, 2500, 100, 3), QM_ERR_OK);
        ASSERT_EQ(UT_FileCache_AddPartition(cache, 4000, UT_FILECACHE_WHOLE_FILE, 64, 2), QM_ERR_OK);

        std::mt19937 random(caching + 11);
        uint32_t offset = 0;
        for (int step = 0; step < 4000; ++step) {
            // Up to 250 bytes can touch more blocks than the partition holds: 250 bytes from
            // offset 99 touch four blocks of 100, and only three are kept.
            const uint32_t count = 1 + random() % 250;
            switch (random() % 3) {
            case 0: {  // seek
                // The end itself is a possible offset, but nothing beyond it, so writes extend the
                // file without leaving a gap.
                offset = random() % (uint32_t(model.size()) + 1);
                ASSERT_EQ(UT_FileCache_Seek(cache, offset, PL_SEEK_SET), QM_ERR_OK);
                break;
            }
            case 1: {  // read
                std::vector<uint8_t> got(count);
                const uint32_t result = UT_FileCache_Read(cache, got.data(), count);
                if (offset + count > model.size()) {
                    ASSERT_EQ(result, QM_ERR_INVALID_ARG) << step;
                    // Leaves the switch with the offset unchanged, and the check after it confirms
                    // that the cache did not move either.
                    break;
                }
                ASSERT_EQ(result, QM_ERR_OK) << step;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + offset)) << step << " at " << offset;
                offset += count;
                break;
            }
            default: {  // write, growing the file now and then
                std::vector<uint8_t> data(count);
                for (auto& byte : data) byte = uint8_t(random());
                ASSERT_EQ(UT_FileCache_Write(cache, data.data(), count), QM_ERR_OK) << step;
                if (offset + count > model.size()) model.resize(offset + count);
                std::copy(data.begin(), data.end(), model.begin() + offset);
                offset += count;
                break;
            }
            }
            ASSERT_EQ(UT_FileCache_GetOffset(cache), offset);
            // Growth has to count at once, whether or not the new bytes have left their block.
            ASSERT_EQ(UT_FileCache_GetLength(cache), model.size());
        }
        EXPECT_EQ(UT_FileCache_Close(cache), 1u);
        UT_FileCache_Delete(cache);
        EXPECT_EQ(FileBytes(), model);
    }
}

}  // namespace
