/*
 * Tests the text log: the time prefix, the cut of long lines, null arguments and writing from
 * several threads. The fixture sets a fake clock and creates a log on a file of its own; tests
 * print to it and then call Lines, which deletes the log so that buffered text reaches the file,
 * and splits the file at CRLF. Lines therefore ends the log's life, and nothing can be printed
 * after it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PL_Thread.h"
#include "QVRMME_Types.h"
#include "UT_LOG.h"
#include "pl_fake_time.h"

namespace {

class UtLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = "/tmp/ut_log_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        // Set before the log is created, so that creation falls at a time other than zero. A
        // prefix showing the raw clock would read 00500005 instead of 00000005.
        m_time.Set(500000);
        ASSERT_EQ(UT_LOG_Create(&m_log, m_path.c_str()), QM_ERR_OK);
    }
    void TearDown() override
    {
        if (m_log) UT_LOG_Delete(m_log);
        unlink(m_path.c_str());
    }

    std::vector<std::string> Lines()
    {
        EXPECT_EQ(UT_LOG_Delete(m_log), QM_ERR_OK);
        // Keeps TearDown from deleting the log a second time.
        m_log = nullptr;
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        std::vector<std::string> lines;
        std::string text = content.str();
        for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        // Counts what follows the last CRLF, which the loop above would silently drop.
        EXPECT_EQ(text.size() - (text.empty() ? 0 : text.rfind("\r\n") + 2), 0u) << "a line without CRLF";
        return lines;
    }

    FakeTime m_time;
    std::string m_path;
    UT_LOG* m_log = nullptr;
};

TEST_F(UtLog, PrefixIsMillisecondsSinceCreationWithAtLeastEightDigits)
{
    m_time.Advance(5);
    UT_LOG_Printf(m_log, "open %s", "a.qvr");
    // Brings the total to 123456789, whose ninth digit must not be cut off.
    m_time.Advance(123456789 - 5);
    UT_LOG_Printf(m_log, "late %d", 7);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "00000005:open a.qvr");
    EXPECT_EQ(lines[1], "123456789:late 7");
}

TEST_F(UtLog, LongTextIsCutTo197Characters)
{
    const std::string text(300, 'x');
    UT_LOG_Printf(m_log, "%s", text.c_str());
    UT_LOG_Printf(m_log, "%s", std::string(188, 'y').c_str());  // 9 + 188 = 197: kept whole
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 197u);
    // Eight digits and the colon take 9 of the 197 characters, leaving 188 for the text. The CRLF
    // is not counted.
    EXPECT_EQ(lines[0], "00000000:" + std::string(188, 'x'));
    EXPECT_EQ(lines[1], "00000000:" + std::string(188, 'y'));
}

TEST_F(UtLog, NullAndMissingLogsAreIgnored)
{
    UT_LOG_Printf(nullptr, "nothing");
    UT_LOG_Signal(nullptr);
    EXPECT_EQ(UT_LOG_Delete(nullptr), QM_ERR_INVALID_ARG);
    UT_LOG* other = nullptr;
    EXPECT_EQ(UT_LOG_Create(&other, nullptr), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_LOG_Create(nullptr, m_path.c_str()), QM_ERR_INVALID_ARG);
    EXPECT_EQ(UT_LOG_Create(&other, "/nonexistent/dir/x.log"), QM_ERR_FILE_NOT_FOUND);
    // Signalling a log without text must not add a line.
    UT_LOG_Signal(m_log);
    EXPECT_TRUE(Lines().empty());
}

struct Writer {
    UT_LOG* log;
    int id;
};

uint32_t WriteLines(void* context)
{
    auto* writer = static_cast<Writer*>(context);
    for (int i = 0; i < 2000; ++i) UT_LOG_Printf(writer->log, "thread %d line %04d %s", writer->id, i, "padding text");
    return 0;
}

// Lines from several threads, many more than the 400-byte buffer holds: each
// arrives whole, once, and in its thread's order; Delete writes the rest.
TEST_F(UtLog, ConcurrentLinesArriveWholeAndInOrder)
{
    Writer writers[3] = {{m_log, 0}, {m_log, 1}, {m_log, 2}};
    PL_HTHREAD threads[3] = {};
    for (int t = 0; t < 3; ++t) ASSERT_EQ(PL_ThreadCreate(&threads[t], WriteLines, &writers[t], PL_THREAD_CLASS_NORMAL), 1);
    // The test relies on this waiting for the thread to finish: the writers live on this stack,
    // and "last" must come after all other lines.
    for (PL_HTHREAD thread : threads) PL_ThreadClose(thread);
    UT_LOG_Printf(m_log, "last");
    const std::vector<std::string> lines = Lines();
    // Three threads with 2000 lines each, plus the last one.
    ASSERT_EQ(lines.size(), 6001u);
    int next[3] = {0, 0, 0};
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        int id = -1;
        int number = -1;
        char padding[32] = {};
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "00000000:thread %d line %d %31[^\n]", &id, &number, padding), 3)
            << lines[i];
        ASSERT_TRUE(id >= 0 && id < 3);
        // Threads may interleave freely, but each one's numbers must count up from 0 without a gap
        // or repeat.
        EXPECT_EQ(number, next[id]++);
        EXPECT_STREQ(padding, "padding text");
    }
    EXPECT_EQ(lines.back(), "00000000:last");
}

}  // namespace
