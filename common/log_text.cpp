/*
 * Escapes text byte by byte into printable ASCII for a log line.
 */
#include "log_text.h"

#include <cstdio>

std::string LogSafe(const std::string& text, size_t maxBytes)
{
    std::string shown;
    // The limit counts bytes of text, not of the result, which can grow to four times that length.
    for (size_t i = 0; i < text.size() && i < maxBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            shown += "\\\\";
        } else if (c >= 0x20 && c < 0x7f && c != '"') {
            shown += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    if (text.size() > maxBytes)
        shown += "...";
    return shown;
}
