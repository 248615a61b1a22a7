#pragma once

// Decimal numbers in texts that programs exchange (side files, settings,
// version files, protocol lines): always a point before the fraction,
// whatever locale the reading program runs in.

#include <optional>
#include <string_view>

// The number when the whole text is one ("12", "-0.9", "26.998", "1e-05");
// nothing for anything else, and for a number too large for a double.
std::optional<double> ParseDecimal(std::string_view text);

// The decimal number at the start of the text, after blanks and an optional
// "+"; 0 when the text does not start with one (as atof reads it).
double LeadingDecimal(std::string_view text);
