#pragma once

#include <string>

#include "config_record.h"

// The card's recorder folder on the board; card_root() puts the board root
// in front of it.
inline constexpr const char* QUORVANE_ROOT = "/mnt/mmc/Quorvane";
std::string card_root();
// "<card root>/Config/<name>".
std::string config_path(const char* name);

// The versions this firmware accepts.
inline constexpr double APP_VERSION = 3.01;
inline constexpr double SYSTEM_VERSION = 1.33;

// Whole-record read and write of "Config/config.bin": 0 or -1.
int readConfig(RKConfig* config);
int writeConfig(const RKConfig* config);
// Factory defaults.
void default_config(RKConfig* config);
// Brings every field the recorder uses into its domain (in memory only),
// logging each field it changes. Gives the number of fields changed.
int clamp_config(RKConfig* config);

// Runs the board's "/root/kernel_info" (writes "Config/kernel_version").
int get_version();
// Runs the card's "Config/kernel_info2" (writes "Config/kernel_version2").
int get_version2();
// Version gate: 0 pass, 1 system, 2 configuration, 3 application version
// differs, -1 a version file is missing.
int read_version();
// Upgrade path from "Config/kernel_version2": 1, 2 or 3.
int version_decode();

// Parking state in "Config/parking.bin".
int readparking();
int writeparking();
int removeparking();

// Makes "Config/timezone.bin" (a copy of the zone file) when it is missing.
void set_tz(int index);
