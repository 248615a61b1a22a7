/*
 * Judges GPS sentences as text, converting only the checksum: the GGA test demands a matching
 * checksum first, then splits the body at its commas and looks at the position fields.
 */
#include "nmea.h"

#include <charconv>
#include <cstdint>

namespace {

constexpr size_t kGgaFields = 15;  // "$GPGGA" and fourteen values

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "d...dmm.mmmm" with exactly degreeDigits degree digits.
bool is_coordinate(std::string_view field, size_t degreeDigits) {
    // With two degree digits the field is 9 characters and the point sits at index 4: "3733.9900"
    // passes, "3733.990" does not.
    if (field.size() != degreeDigits + 7 || field[degreeDigits + 2] != '.') return false;
    for (size_t i = 0; i < field.size(); ++i)
        if (i != degreeDigits + 2 && !is_digit(field[i])) return false;
    return true;
}

}  // namespace

bool nmea_checksum_ok(std::string_view sentence) {
    if (sentence.size() < 4 || sentence[0] != '$') return false;
    const size_t star = sentence.rfind('*');
    if (star == std::string_view::npos || star + 3 != sentence.size()) return false;
    unsigned stated = 0;
    const char* end = sentence.data() + sentence.size();
    // An unsigned from_chars accepts no sign or blank and either letter case; comparing last with
    // end refuses "4G", where only the 4 is read.
    const auto [last, error] = std::from_chars(sentence.data() + star + 1, end, stated, 16);
    if (error != std::errc() || last != end) return false;
    uint8_t sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= uint8_t(sentence[i]);
    return sum == stated;
}

bool nmea_gga_whole(std::string_view sentence) {
    if (!nmea_checksum_ok(sentence) || sentence.substr(0, 7) != "$GPGGA,") return false;
    std::string_view fields[kGgaFields];
    std::string_view rest = sentence.substr(0, sentence.rfind('*'));
    size_t count = 0;
    for (;;) {
        const size_t comma = rest.find(',');
        // Tested before the store, so a sixteenth field ends the split instead of writing past the
        // array.
        if (count == kGgaFields) return false;
        fields[count++] = rest.substr(0, comma);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return count == kGgaFields && is_coordinate(fields[2], 2) && (fields[3] == "N" || fields[3] == "S") &&
           is_coordinate(fields[4], 3) && (fields[5] == "E" || fields[5] == "W");
}
