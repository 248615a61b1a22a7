/*
 * Keeps registry-style values in per-user INI files through QSettings. Locate turns a key path
 * into organisation, application and group, and both public calls fail when it does. Text is
 * stored as a string, other types as a byte array led by the type, and the query tells the two
 * apart by the kind of variant it reads back.
 */
#include "registry.h"

#include <QSettings>
#include <QStringList>

namespace desktop {
namespace {

struct KeyLocation {
    QString organisation;
    QString application;
    QString group;
};

// "SOFTWARE\DORQA\RK\CONFIG" -> DORQA, RK, CONFIG.
bool Locate(const std::string& keyPath, KeyLocation* where)
{
    // Empty parts are skipped, so doubled or trailing backslashes do not matter.
    // "SOFTWARE\A\B\C\D" gives organisation A, application B and group "C/D".
    QStringList parts = QString::fromStdString(keyPath).split('\\', Qt::SkipEmptyParts);
    if (!parts.isEmpty() && parts.first().compare("SOFTWARE", Qt::CaseInsensitive) == 0)
        parts.removeFirst();
    if (parts.size() < 2)
        return false;
    where->organisation = parts.takeFirst();
    where->application = parts.takeFirst();
    where->group = parts.isEmpty() ? QString("General") : parts.join('/');
    return true;
}

bool IsText(uint32_t type)
{
    return type == kRegSz;
}

}  // namespace

bool RegQueryValue(const std::string& keyPath, const std::string& name, uint32_t* type, std::vector<uint8_t>* data)
{
    KeyLocation where;
    if (!Locate(keyPath, &where))
        return false;
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, where.organisation, where.application);
    settings.beginGroup(where.group);
    QString key = QString::fromStdString(name);
    if (!settings.contains(key))
        return false;
    QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QByteArray) {
        QByteArray raw = value.toByteArray();
        if (raw.size() < 4)
            return false;
        *type = uint8_t(raw[0]) | uint8_t(raw[1]) << 8 | uint8_t(raw[2]) << 16 | uint32_t(uint8_t(raw[3])) << 24;
        data->assign(raw.begin() + 4, raw.end());
        return true;
    }
    QByteArray text = value.toString().toUtf8();
    *type = kRegSz;
    data->assign(text.begin(), text.end());
    data->push_back(0);
    return true;
}

bool RegSetValue(const std::string& keyPath, const std::string& name, uint32_t type, const std::vector<uint8_t>& data)
{
    KeyLocation where;
    if (!Locate(keyPath, &where))
        return false;
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, where.organisation, where.application);
    settings.beginGroup(where.group);
    QString key = QString::fromStdString(name);
    if (IsText(type)) {
        // Text ends at the first zero byte or at the end of the data. The zero is not stored;
        // RegQueryValue appends one.
        size_t length = 0;
        while (length < data.size() && data[length] != 0)
            ++length;
        settings.setValue(key, QString::fromUtf8(reinterpret_cast<const char*>(data.data()), qsizetype(length)));
    } else {
        QByteArray raw;
        for (int shift = 0; shift < 32; shift += 8)
            raw.append(char((type >> shift) & 0xFF));
        raw.append(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
        settings.setValue(key, raw);
    }
    settings.endGroup();
    // Writes the file out now, so that status() covers this write.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace desktop
