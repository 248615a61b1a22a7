#include "gps_track.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <strings.h>

std::vector<GgaLine> ReadGgaLines(const std::string& path)
{
    std::vector<GgaLine> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.size() < 15 || line.compare(15, 6, "$GPGGA") != 0)
            continue;
        std::string stamp = line.substr(0, 15);
        if (stamp.front() == '[')
            stamp.erase(0, 1);
        if (!stamp.empty() && stamp.back() == ']')
            stamp.pop_back();
        lines.push_back({stamp, line.substr(15)});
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
        if (i != field.size() - 5 && !std::isdigit(static_cast<unsigned char>(field[i])))
            return std::nullopt;
    const std::string degrees(field.substr(0, field.size() - 7));
    const double whole = degrees.empty() ? 0.0 : std::stod(degrees);
    const double minutes = std::stod(std::string(field.substr(field.size() - 7)));
    return whole + minutes / 60.0;
}
