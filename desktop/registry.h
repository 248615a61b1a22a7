#pragma once

// Per-user settings store in the shape of the current user's registry hive.
// A key path "SOFTWARE\<organisation>\<application>\<group...>" maps to the
// INI file <organisation>/<application>.ini under the user's configuration
// folder, section <group>. Text values (type 1) are stored as plain text;
// values of other types keep their type with their bytes. Every call opens
// and closes the file, so a value saved is seen at once by every reader.

#include <cstdint>
#include <string>
#include <vector>

namespace desktop {

constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegLink = 6;

// False when the key or the value is missing.
bool RegQueryValue(const std::string& keyPath, const std::string& name, uint32_t* type, std::vector<uint8_t>* data);
// Creates the key when missing; false when the store cannot be written.
bool RegSetValue(const std::string& keyPath, const std::string& name, uint32_t type, const std::vector<uint8_t>& data);

}  // namespace desktop
