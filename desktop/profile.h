#pragma once

// Private-profile (INI) files shared between programs: "[section]" lines and
// "key=value" lines, section and key names matched without regard to case.
// A write replaces the whole file (temporary file and rename) under an
// exclusive lock on "<file>.lock", so concurrent writers never lose each
// other's values and a reader never sees half a file.

#include <string>

namespace desktop {

// The value, or defaultValue when the file, section or key is missing.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& path);

// Sets the value, creating the file's folder, file, section and key as
// needed. False when the file cannot be written.
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path);

}  // namespace desktop
