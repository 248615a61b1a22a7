/*
 * Moves the recorder's settings between their byte form and RKConfig, and checks and repairs their
 * values, driven by one table of the numeric fields. Decoding does not judge what it reads, so
 * checking with rk_config_valid or repairing with rk_config_fall_back is a separate step. The two
 * texts are not in the table and are handled by name; falling back leaves them as they are, so a
 * repaired record can still be invalid.
 */
#include "config_record.h"

#include <cstring>

#include "bytes_be.h"

namespace {

// The macros derive a row's text and offset from one field name, so the two cannot drift apart.
// The width is written by hand: 4 must match an int32_t member, 1 a uint8_t one.
#define RK_I32(field, low, high, fallback) {#field, offsetof(RKConfig, field), 4, low, high, false, fallback}
#define RK_I32_CLAMPED(field, low, high, fallback) {#field, offsetof(RKConfig, field), 4, low, high, true, fallback}
#define RK_SWITCH(field, fallback) {#field, offsetof(RKConfig, field), 1, 0, 1, false, fallback}
#define RK_SWITCH_CLAMPED(field, fallback) {#field, offsetof(RKConfig, field), 1, 0, 1, true, fallback}

// Every numeric member of RKConfig needs a row: without one, decoding leaves it 0 and encoding
// does not write its bytes. Each fallback lies within its own domain, so a replaced value passes
// the next check.
constexpr RKField kFields[] = {
    RK_I32(Protected_Event, 0, 100, 20),
    RK_I32(Protected_Normal, 0, 100, 60),
    RK_I32(Protected_Parking, 0, 100, 20),
    RK_I32(brightness, 0, 4, 0),
    RK_I32_CLAMPED(video_fps, 0, 5, 0),
    RK_I32_CLAMPED(video_bitrate, 0, 2, 1),
    RK_I32_CLAMPED(video_resolution, 0, 2, 0),
    RK_I32_CLAMPED(mod_sensitivity, 0, 100, 40),
    RK_I32_CLAMPED(g3_sensitivity_x, 0, 100, 50),
    RK_I32_CLAMPED(g3_sensitivity_y, 0, 100, 50),
    RK_I32_CLAMPED(g3_sensitivity_z, 0, 100, 50),
    RK_I32_CLAMPED(g3_modsensitivity_x, 0, 100, 80),
    RK_I32_CLAMPED(g3_modsensitivity_y, 0, 100, 80),
    RK_I32_CLAMPED(g3_modsensitivity_z, 0, 100, 80),
    RK_I32(time_zone_index, 0, 398, 306),
    RK_I32_CLAMPED(alert_sound_volume, 0, 100, 100),
    RK_SWITCH(alert_power_off, 1),
    RK_SWITCH(alert_storage_shortage, 0),
    RK_SWITCH(alert_booting, 1),
    RK_SWITCH(alert_record_periodic, 1),
    RK_SWITCH(alert_record_start, 1),
    RK_SWITCH(alert_record_3g_event, 0),
    RK_SWITCH(alert_record_mod_event, 1),
    RK_SWITCH(audio_disable, 0),
    RK_SWITCH(button_led, 1),
    RK_SWITCH(led_recording, 1),
    RK_SWITCH(led_gps, 0),
    RK_SWITCH_CLAMPED(normal_recording, 0),
    RK_SWITCH_CLAMPED(recording_type, 1),
    RK_SWITCH(overwrite, 1),
    RK_SWITCH(no_overlay_text, 0),
    RK_SWITCH(no_auto_parking, 0),
    RK_I32_CLAMPED(normal_recording_filesize, 1, 60, 5),
    RK_I32_CLAMPED(g3_event_recording_filesize, 1, 60, 1),
    RK_I32_CLAMPED(avout_type, 0, 1, 0),
    RK_I32(speed_type, 0, 2, 0),
};

#undef RK_I32
#undef RK_I32_CLAMPED
#undef RK_SWITCH
#undef RK_SWITCH_CLAMPED

}  // namespace

std::span<const RKField> rk_config_fields() { return kFields; }

const RKField* rk_config_field(const char* name) {
  for (const RKField& field : kFields)
    if (strcmp(field.name, name) == 0) return &field;
  return nullptr;
}

int32_t rk_config_get(const RKConfig& config, const RKField& field) {
  const auto* at = reinterpret_cast<const uint8_t*>(&config) + field.offset;
  // A byte is read unsigned, so a stored 0xFF comes out as 255 and fails the 0..1 domain.
  if (field.width == 1) return *at;
  int32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

void rk_config_set(RKConfig& config, const RKField& field, int32_t value) {
  auto* at = reinterpret_cast<uint8_t*>(&config) + field.offset;
  if (field.width == 1) {
    *at = uint8_t(value);
    return;
  }
  memcpy(at, &value, sizeof value);
}

bool rk_config_in_domain(const RKConfig& config, const RKField& field) {
  const int32_t value = rk_config_get(config, field);
  return value >= field.low && value <= field.high;
}

int rk_config_fall_back(RKConfig& config, RKFallBack which,
                        const std::function<void(const RKField&, int32_t held)>& replaced) {
  int count = 0;
  for (const RKField& field : kFields) {
    // With RecorderClamped a brightness of 9 stays, although its domain ends at 4, while a
    // video_fps of 9 becomes 0; with AllFields both become 0.
    if ((which == RKFallBack::RecorderClamped && !field.clamped) || rk_config_in_domain(config, field)) continue;
    // The callback runs before the store, while the record still holds the old value.
    if (replaced) replaced(field, rk_config_get(config, field));
    rk_config_set(config, field, field.fallback);
    ++count;
  }
  return count;
}

// memchr stops at the field's end, where strlen would run on past an unterminated text.
bool rk_config_texts_terminated(const RKConfig& config) {
  return memchr(config.serial_num, '\0', sizeof config.serial_num) && memchr(config.name, '\0', sizeof config.name);
}

bool rk_config_valid(const RKConfig& config) {
  for (const RKField& field : kFields)
    if (!rk_config_in_domain(config, field)) return false;
  return rk_config_texts_terminated(config);
}

RKConfig rk_config_decode(std::span<const uint8_t, kRKConfigSize> bytes) {
  RKConfig config{};
  for (const RKField& field : kFields) {
    const uint8_t* at = bytes.data() + field.offset;
    // Bytes 32 01 00 00 give 306 whatever the host's byte order.
    rk_config_set(config, field, field.width == 1 ? *at : int32_t(GetUINT32LE(at)));
  }
  memcpy(config.serial_num, bytes.data() + offsetof(RKConfig, serial_num), sizeof config.serial_num);
  memcpy(config.name, bytes.data() + offsetof(RKConfig, name), sizeof config.name);
  return config;
}

// The table rows and the two texts together cover all 240 bytes, so nothing of the buffer's
// earlier contents remains.
void rk_config_encode(const RKConfig& config, std::span<uint8_t, kRKConfigSize> bytes) {
  for (const RKField& field : kFields) {
    uint8_t* at = bytes.data() + field.offset;
    const int32_t value = rk_config_get(config, field);
    if (field.width == 1)
      *at = uint8_t(value);
    else
      SetUINT32LE(at, uint32_t(value));
  }
  memcpy(bytes.data() + offsetof(RKConfig, serial_num), config.serial_num, sizeof config.serial_num);
  memcpy(bytes.data() + offsetof(RKConfig, name), config.name, sizeof config.name);
}
