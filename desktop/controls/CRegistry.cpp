/*
 * Moves settings between the store and its callers; the QString forms convert and delegate to the
 * CRegVal forms, which check the root key and reach the store.
 */
#include "CRegistry.h"

#include "registry.h"

bool CRegistry::LoadKey(const char* subkey, const char* valueName, QString& out) const
{
    CRegVal value;
    QString text;
    if (!LoadKey(subkey, valueName, value) || !value.GetValue(text))
        return false;
    // Written only on success, so a default the caller put in out survives a failed load.
    out = text;
    return true;
}

bool CRegistry::LoadKey(const char* subkey, const char* valueName, CRegVal& out) const
{
    if (m_hRoot != HKEY_CURRENT_USER)
        return false;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!desktop::RegQueryValue(subkey, valueName, &type, &data)) {
        // Empties the buffer but leaves out's earlier type in place.
        out.FreeDataBuffer();
        return false;
    }
    std::copy(data.begin(), data.end(), out.AllocateDataBuffer(uint32_t(data.size())));
    out.SetType(type);
    return true;
}

bool CRegistry::SaveKey(const char* subkey, const char* valueName, const QString& value) const
{
    // CRegVal copies the bytes before the temporary UTF-8 array is destroyed.
    CRegVal text(value.toUtf8().constData());
    return SaveKey(subkey, valueName, text);
}

bool CRegistry::SaveKey(const char* subkey, const char* valueName, const CRegVal& value) const
{
    return m_hRoot == HKEY_CURRENT_USER && desktop::RegSetValue(subkey, valueName, value.GetType(), value.Data());
}

bool LoadSpeedUnitKmh()
{
    // Stays "1", hence km/h, if the load fails; a stored "0" gives false.
    QString unit = "1";
    CRegistry(HKEY_CURRENT_USER).LoadKey(kSettingsKey, "NSPEED", unit);
    return unit == "1";
}

void SaveSpeedUnit(bool kmh)
{
    CRegistry(HKEY_CURRENT_USER).SaveKey(kSettingsKey, "NSPEED", kmh ? "1" : "0");
}
