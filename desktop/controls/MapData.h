#pragma once

// What the viewer and the map program exchange: the shared file
// "mapdata.ini" in the user's local application-data folder (written one
// value at a time, each write a locked whole-file replace), the three
// registered message names and the two window titles they are sent to.

#include <QString>

#include <optional>
#include <string>

namespace mapdata {

inline constexpr const char* kSelectPos = "Tarvo.SelectPos";
inline constexpr const char* kSndSelectPos = "Tarvo.SndSelectPos";
inline constexpr const char* kSndCarPos = "Tarvo.SndCarPos";

inline constexpr const char* kMapTitle = "Ostrel Viewer";
inline constexpr const char* kViewerTitle = "Quorvane";

// ".../Quorvane/mapdata.ini" under the local application-data folder.
std::string Path();

// The value, "" when the file, section or key is missing.
QString Load(const char* section, const char* key);
// The value as a whole number; nothing when missing, and nothing with a log
// line when the text is not one (a torn or foreign file).
std::optional<int> LoadNumber(const char* section, const char* key);
// Writes one value (the folder is made first). A value with a line break
// would become lines of its own in the file; it is refused with a log line.
bool SavePosData(const QString& value, const char* section, const char* key);

// Address of a map page of the program folder's "Data", with the tile server
// it is to draw on: QUORVANE_TILE_URL when set (empty: no tiles, nothing
// fetched), else the stored TILEURL setting, else a public tile service.
QString PageUrl(const QString& programFolder, const QString& page);

}  // namespace mapdata
