#pragma once

// Load and save of the viewer's stored settings. Every call opens and
// closes the store; nothing is cached.

#include "CRegVal.h"

#include <QString>

// Root keys; only the current user's is used.
enum HKEY { HKEY_CURRENT_USER = 1 };

// Key of the viewer's and the map program's settings.
inline constexpr const char* kSettingsKey = "SOFTWARE\\DORQA\\RK\\CONFIG";

class CRegistry {
public:
    explicit CRegistry(HKEY root) : m_hRoot(root) {}
    virtual ~CRegistry() = default;

    bool LoadKey(const char* subkey, const char* valueName, QString& out) const;
    bool LoadKey(const char* subkey, const char* valueName, CRegVal& out) const;
    bool SaveKey(const char* subkey, const char* valueName, const QString& value) const;
    bool SaveKey(const char* subkey, const char* valueName, const CRegVal& value) const;

private:
    HKEY m_hRoot;
};

// The speed unit both programs show, stored as NSPEED: "1" km/h, any other
// text mph, km/h when none is stored. Each program reads it whenever it
// shows a speed, so a choice made in one is followed by the other.
bool LoadSpeedUnitKmh();
void SaveSpeedUnit(bool kmh);
