#include "log_text.h"

#include <gtest/gtest.h>

// What a log line shows of a text from elsewhere: printable ASCII as it
// stands, every other byte escaped, a double quote too (the log puts texts
// between quotes, so a text cannot end its field early), and no more than
// the limit.
TEST(LogText, EscapesControlBytesAndQuotesAndIsCut)
{
    const struct {
        std::string text, shown;
    } cases[] = {
        {"Tarvo.SndCarPos 0 0", "Tarvo.SndCarPos 0 0"},
        {"a\\b", "a\\\\b"},
        {"\x1b[2J\r\n\t\x7f", "\\x1b[2J\\x0d\\x0a\\x09\\x7f"},
        {"\xc3\xa9t\xc3\xa9", "\\xc3\\xa9t\\xc3\\xa9"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"x\": forged \"y", "x\\x22: forged \\x22y"},
        {std::string(80, 'x'), std::string(80, 'x')},
        {std::string(81, 'x'), std::string(80, 'x') + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogSafe(c.text), c.shown) << c.shown;
    EXPECT_EQ(LogSafe("\x01\x02\x03", 2), "\\x01\\x02...");
}
