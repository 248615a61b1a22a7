#pragma once

// Time-zone table shared by the recorder and the viewer.
inline constexpr int kZoneCount = 399;

// Names in ascending byte order, indexed 0..398.
extern const char* const zone[kZoneCount];

// The zone name at `index`, or nullptr when the index is outside 0..398.
const char* zone_name(int index);

// The index of `name` in the table, or -1 when it is not there.
int zone_index(const char* name);
