/*
 * Checks the configuration record against a byte image laid out by hand, so that encoding and
 * decoding are not merely compared with each other. The field table is then tested for covering
 * the numeric bytes without gap or overlap, and a record of out-of-range values goes through both
 * fall-back modes until it is valid.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "config_record.h"

namespace {

// A record written byte by byte as the file holds it.
std::array<uint8_t, kRKConfigSize> GoldenRecord() {
  std::array<uint8_t, kRKConfigSize> b{};
  // Stores the low byte first: 306 is 0x0132, so offset 56 gets 0x32, 0x01, 0, 0.
  auto i32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
  };
  i32(0, 20);             // Protected_Event
  i32(4, 60);             // Protected_Normal
  i32(12, 3);             // brightness
  i32(16, 5);             // video_fps
  i32(24, 2);             // video_resolution
  i32(28, 0xFFFFFFFF);    // mod_sensitivity -1
  i32(56, 306);           // time_zone_index
  i32(60, 0x01020304);    // alert_sound_volume
  b[64] = 1;              // alert_power_off
  b[76] = 7;              // recording_type
  b[79] = 1;              // no_auto_parking
  i32(80, 10);            // normal_recording_filesize
  i32(92, 2);             // speed_type
  memcpy(&b[96], "313131000001", 12);
  // The serial fills 96 to 107 and its terminator is at 108, so a plain string copy would lose
  // this byte.
  b[110] = 'x';           // a byte after the serial's terminator
  memcpy(&b[112], "dorqaVM420-2.011", 16);
  // The last byte of the 128-byte name, 112 + 127.
  b[239] = 0xAB;
  return b;
}

TEST(ConfigRecord, DecodesTheFileLayoutFieldByField) {
  const auto bytes = GoldenRecord();
  const RKConfig c = rk_config_decode(bytes);
  EXPECT_EQ(c.Protected_Event, 20);
  EXPECT_EQ(c.Protected_Normal, 60);
  EXPECT_EQ(c.brightness, 3);
  EXPECT_EQ(c.video_fps, 5);
  EXPECT_EQ(c.video_resolution, 2);
  EXPECT_EQ(c.mod_sensitivity, -1);
  EXPECT_EQ(c.time_zone_index, 306);
  EXPECT_EQ(c.alert_sound_volume, 0x01020304);
  EXPECT_EQ(c.alert_power_off, 1);
  EXPECT_EQ(c.recording_type, 7);
  EXPECT_EQ(c.no_auto_parking, 1);
  EXPECT_EQ(c.normal_recording_filesize, 10);
  EXPECT_EQ(c.speed_type, 2);
  EXPECT_STREQ(c.serial_num, "313131000001");
  EXPECT_STREQ(c.name, "dorqaVM420-2.011");

  // Starts as zeros, so the 'x' at 110 and the 0xAB at 239 match only if the encoder writes them.
  std::array<uint8_t, kRKConfigSize> again{};
  rk_config_encode(c, again);
  EXPECT_EQ(again, bytes) << "every byte, those after the texts' terminators included, comes back";
}

TEST(ConfigRecord, TableCoversEveryNumericByteOnce) {
  // One counter for each byte in front of the texts; a final 0 means a gap in the table, a 2 an
  // overlap.
  std::vector<int> owners(offsetof(RKConfig, serial_num), 0);
  for (const RKField& f : rk_config_fields()) {
    ASSERT_TRUE(f.width == 1 || f.width == 4) << f.name;
    ASSERT_LE(f.offset + f.width, owners.size()) << f.name;
    for (int k = 0; k < f.width; ++k) ++owners[f.offset + k];
    EXPECT_LE(f.low, f.high) << f.name;
    EXPECT_TRUE(f.fallback >= f.low && f.fallback <= f.high) << f.name;
    // Compares addresses, so of two entries sharing a name at least one would fail here.
    EXPECT_EQ(rk_config_field(f.name), &f);
  }
  for (size_t at = 0; at < owners.size(); ++at) EXPECT_EQ(owners[at], 1) << "byte " << at;
  EXPECT_EQ(rk_config_field("no_such_field"), nullptr);
}

TEST(ConfigRecord, ValuesOutsideTheirDomainFallBackByTheTable) {
  // Every numeric byte 0x9C: i32 fields hold -1667457892, u8 fields 156.
  std::array<uint8_t, kRKConfigSize> bytes;
  bytes.fill(0x9C);
  RKConfig c = rk_config_decode(bytes);
  EXPECT_FALSE(rk_config_valid(c));
  EXPECT_FALSE(rk_config_texts_terminated(c));

  // Works on a copy: c keeps the raw values for the brightness comparison and for the second
  // fall-back below.
  RKConfig recorder = c;
  std::vector<std::string> told;
  const int clamped = rk_config_fall_back(recorder, RKFallBack::RecorderClamped, [&](const RKField& f, int32_t held) {
    told.push_back(f.name);
    EXPECT_EQ(held, f.width == 1 ? 0x9C : int32_t(0x9C9C9C9C)) << f.name;
  });
  EXPECT_EQ(clamped, 16);
  EXPECT_EQ(told.size(), 16u);
  EXPECT_EQ(recorder.mod_sensitivity, 40);
  EXPECT_EQ(recorder.video_fps, 0);
  EXPECT_EQ(recorder.avout_type, 0);
  EXPECT_EQ(recorder.normal_recording, 0);
  EXPECT_EQ(recorder.brightness, c.brightness) << "a field the recorder takes as it stands";

  // No field accepts its 0x9C bytes, so the count equals the table's size. The repeated call
  // further down returns 0 because the fallbacks are themselves in range.
  EXPECT_EQ(rk_config_fall_back(c, RKFallBack::AllFields), int(rk_config_fields().size()));
  for (const RKField& f : rk_config_fields()) EXPECT_EQ(rk_config_get(c, f), f.fallback) << f.name;
  EXPECT_EQ(c.time_zone_index, 306);
  EXPECT_EQ(c.overwrite, 1);
  EXPECT_EQ(rk_config_fall_back(c, RKFallBack::AllFields), 0);
  // The fall-back leaves the texts alone, so they still hold 0x9C to their last byte, and the
  // record stays invalid until both are terminated.
  c.serial_num[15] = '\0';
  EXPECT_FALSE(rk_config_valid(c)) << "the name is not terminated";
  c.name[127] = '\0';
  EXPECT_TRUE(rk_config_valid(c));
}

TEST(ConfigRecord, GetAndSetByTable) {
  RKConfig c{};
  // Written through the table but read through the struct members, so a set and a get that are
  // wrong in the same way cannot hide each other.
  rk_config_set(c, *rk_config_field("video_fps"), 5);
  rk_config_set(c, *rk_config_field("overwrite"), 1);
  EXPECT_EQ(c.video_fps, 5);
  EXPECT_EQ(c.overwrite, 1);
  EXPECT_EQ(rk_config_get(c, *rk_config_field("video_fps")), 5);
}

}  // namespace
