#pragma once

// Texts from elsewhere (file names, received lines, page signals) as a log
// line may show them.

#include <cstddef>
#include <string>

// text as a log line may show it: printable ASCII as it stands, a backslash
// doubled, a double quote (which the log puts around such texts) and any
// other byte as "\xHH"; at most maxBytes of text, followed by "..." when
// more were left off.
std::string LogSafe(const std::string& text, size_t maxBytes = 80);
