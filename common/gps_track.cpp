#include "gps_track.h"

#include "decimal_text.h"
#include "nmea.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <strings.h>

namespace {

// Reads a line as a 300-byte buffer holds it: at most 299 characters, so a
// longer line comes in pieces. False at the end of the file.
bool ReadPiece(std::FILE* file, std::string& piece)
{
    char buffer[kMaxGpsLine + 1];
    if (!std::fgets(buffer, sizeof buffer, file))
        return false;
    piece = buffer;
    return true;
}

}  // namespace

std::vector<GgaLine> ReadGgaLines(const std::string& path)
{
    std::vector<GgaLine> lines;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return lines;
    std::string line;
    while (ReadPiece(file.get(), line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.size() < 15 || line.compare(15, 6, "$GPGGA") != 0)
            continue;
        std::string stamp = line.substr(0, 15);
        if (stamp.front() == '[')
            stamp.erase(0, 1);
        if (!stamp.empty() && stamp.back() == ']')
            stamp.pop_back();
        std::string sentence = line.substr(15);
        if (nmea_gga_whole(sentence))
            lines.push_back({std::move(stamp), std::move(sentence)});
    }
    return lines;
}

std::string SideFilePathOf(const std::string& recordingPath, const std::string& ext)
{
    namespace fs = std::filesystem;
    fs::path side = fs::path(recordingPath).replace_extension(ext);
    std::error_code error;
    if (fs::exists(side, error))
        return side.string();
    const std::string name = side.filename().string();
    for (const auto& entry : fs::directory_iterator(side.parent_path().empty() ? "." : side.parent_path(), error))
        if (strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0)
            return entry.path().string();
    return side.string();
}

std::optional<double> NmeaDegrees(std::string_view field)
{
    if (field.size() < 7 || field[field.size() - 5] != '.')
        return std::nullopt;
    for (size_t i = 0; i < field.size(); ++i)
        if (i != field.size() - 5 && (field[i] < '0' || field[i] > '9'))
            return std::nullopt;
    const std::string_view degrees = field.substr(0, field.size() - 7);
    const auto whole = degrees.empty() ? std::optional<double>(0.0) : ParseDecimal(degrees);
    const auto minutes = ParseDecimal(field.substr(field.size() - 7));
    if (!whole || !minutes)
        return std::nullopt;
    return *whole + *minutes / 60.0;
}
