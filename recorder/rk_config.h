#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The recorder's configuration record "config.bin": one raw little-endian
// 240-byte image, no header. The viewer reads and rewrites the same file.
struct RKConfig {
  int32_t Protected_Event;
  int32_t Protected_Normal;
  int32_t Protected_Parking;
  int32_t brightness;
  int32_t video_fps;
  int32_t video_bitrate;
  int32_t video_resolution;
  int32_t mod_sensitivity;
  int32_t g3_sensitivity_x;
  int32_t g3_sensitivity_y;
  int32_t g3_sensitivity_z;
  int32_t g3_modsensitivity_x;
  int32_t g3_modsensitivity_y;
  int32_t g3_modsensitivity_z;
  int32_t time_zone_index;
  int32_t alert_sound_volume;
  uint8_t alert_power_off;
  uint8_t alert_storage_shortage;
  uint8_t alert_booting;
  uint8_t alert_record_periodic;
  uint8_t alert_record_start;
  uint8_t alert_record_3g_event;
  uint8_t alert_record_mod_event;
  uint8_t audio_disable;
  uint8_t button_led;
  uint8_t led_recording;
  uint8_t led_gps;
  uint8_t normal_recording;
  uint8_t recording_type;
  uint8_t overwrite;
  uint8_t no_overlay_text;
  uint8_t no_auto_parking;
  int32_t normal_recording_filesize;
  int32_t g3_event_recording_filesize;
  int32_t avout_type;
  int32_t speed_type;
  char serial_num[16];
  char name[128];
};

static_assert(sizeof(RKConfig) == 240, "config.bin is exactly 240 bytes");
static_assert(offsetof(RKConfig, brightness) == 12);
static_assert(offsetof(RKConfig, video_fps) == 16);
static_assert(offsetof(RKConfig, mod_sensitivity) == 28);
static_assert(offsetof(RKConfig, g3_modsensitivity_z) == 52);
static_assert(offsetof(RKConfig, time_zone_index) == 56);
static_assert(offsetof(RKConfig, alert_sound_volume) == 60);
static_assert(offsetof(RKConfig, alert_power_off) == 64);
static_assert(offsetof(RKConfig, audio_disable) == 71);
static_assert(offsetof(RKConfig, recording_type) == 76);
static_assert(offsetof(RKConfig, no_auto_parking) == 79);
static_assert(offsetof(RKConfig, normal_recording_filesize) == 80);
static_assert(offsetof(RKConfig, g3_event_recording_filesize) == 84);
static_assert(offsetof(RKConfig, avout_type) == 88);
static_assert(offsetof(RKConfig, speed_type) == 92);
static_assert(offsetof(RKConfig, serial_num) == 96);
static_assert(offsetof(RKConfig, name) == 112);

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
