/*
 * Reads and writes single values of the shared ini file and builds the address of a map page. The
 * load and save functions all go through Path, so both programs meet at the same file.
 */
#include "MapData.h"

#include "CRegistry.h"
#include "platform.h"
#include "profile.h"

#include <QUrl>
#include <QUrlQuery>

#include <cstdio>

namespace mapdata {

std::string Path()
{
    return desktop::LocalAppDataDir() + "/Quorvane/mapdata.ini";
}

QString Load(const char* section, const char* key)
{
    return QString::fromStdString(desktop::GetPrivateProfileString(section, key, "", Path()));
}

// A number outside the range of int, such as 3000000000, is treated like any other text that is
// not a number. The log line shows at most 40 bytes of it.
std::optional<int> LoadNumber(const char* section, const char* key)
{
    const QString text = Load(section, key);
    if (text.isEmpty())
        return std::nullopt;
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok) {
        std::fprintf(stderr, "mapdata.ini: [%s] %s is not a number: \"%.40s\"\n", section, key,
                     text.toUtf8().constData());
        return std::nullopt;
    }
    return value;
}

bool SavePosData(const QString& value, const char* section, const char* key)
{
    if (value.contains('\n') || value.contains('\r')) {
        std::fprintf(stderr, "mapdata.ini: [%s] %s not written: the value holds a line break\n", section, key);
        return false;
    }
    return desktop::WritePrivateProfileString(section, key, value.toStdString(), Path());
}

QString PageUrl(const QString& programFolder, const QString& page)
{
    QString tiles = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
    // The test is for being set, not for being non-empty, so an empty variable still overrides the
    // stored setting.
    if (qEnvironmentVariableIsSet("QUORVANE_TILE_URL"))
        tiles = qEnvironmentVariable("QUORVANE_TILE_URL");
    else if (QString stored; CRegistry(HKEY_CURRENT_USER).LoadKey(kSettingsKey, "TILEURL", stored))
        tiles = stored;
    QUrl url = QUrl::fromLocalFile(programFolder + "/Data/" + page);
    url.setQuery(QUrlQuery({{"tiles", tiles}}));
    return url.toString();
}

}  // namespace mapdata
