#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

// The recorder's configuration record "config.bin": 240 bytes, raw
// little-endian, no header. The recorder reads it at every start; the
// viewer's settings editor rewrites it. Both use this one layout, this one
// codec and this one table of field domains.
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

inline constexpr size_t kRKConfigSize = 240;

// The in-memory record has the file's offsets, so a field's offset in the
// table below is both where it lies in the struct and in the file.
static_assert(sizeof(RKConfig) == kRKConfigSize, "config.bin is exactly 240 bytes");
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

// One numeric field: its place and width (4 = i32, 1 = u8), the values it
// is meant to hold, its factory value `fallback`, and whether the recorder
// replaces a value outside the domain by the fallback at start (fields whose
// users would otherwise compute wrong thresholds, zero bit rates or
// zero-length recordings, take the video size or rate from a value they do
// not know, hand the camera driver a video-out mode it does not know, or
// turn continuous recording off).
struct RKField {
  const char* name;
  size_t offset;
  int width;
  int32_t low;
  int32_t high;
  bool clamped;
  int32_t fallback;
};

// Every numeric field in record order.
std::span<const RKField> rk_config_fields();
// The field of that name; nullptr for an unknown name.
const RKField* rk_config_field(const char* name);

int32_t rk_config_get(const RKConfig& config, const RKField& field);
void rk_config_set(RKConfig& config, const RKField& field, int32_t value);
bool rk_config_in_domain(const RKConfig& config, const RKField& field);

// Which fields a value outside the domain is replaced in: only those the
// recorder replaces itself, or every one.
enum class RKFallBack { RecorderClamped, AllFields };
// Replaces each value outside its field's domain by the field's fallback;
// `replaced` hears of each (with the value it held). Gives the count.
int rk_config_fall_back(RKConfig& config, RKFallBack which,
                        const std::function<void(const RKField&, int32_t held)>& replaced = nullptr);
// True when the serial and the name each end within their field.
bool rk_config_texts_terminated(const RKConfig& config);
// A record the recorder takes as it stands: every field in its domain and
// both texts terminated.
bool rk_config_valid(const RKConfig& config);

// Field by field, little-endian; the texts are copied as they stand.
RKConfig rk_config_decode(std::span<const uint8_t, kRKConfigSize> bytes);
void rk_config_encode(const RKConfig& config, std::span<uint8_t, kRKConfigSize> bytes);
