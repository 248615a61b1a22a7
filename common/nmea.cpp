#include "nmea.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool nmea_checksum_ok(std::string_view sentence) {
    if (sentence.size() < 4 || sentence[0] != '$') return false;
    const size_t star = sentence.rfind('*');
    if (star == std::string_view::npos || star + 3 != sentence.size()) return false;
    if (!is_hex(sentence[star + 1]) || !is_hex(sentence[star + 2])) return false;
    uint8_t sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= uint8_t(sentence[i]);
    const unsigned stated = unsigned(std::strtoul(std::string(sentence.substr(star + 1, 2)).c_str(), nullptr, 16));
    return sum == stated;
}
