// Fuzz target for the GPS receiver's text path: arbitrary bytes arrive in
// chunks of arbitrary size, are cut into blocks, and every block goes
// through the whole block step (checks, validity, clock, speed, stamping,
// ring). Runs on a throw-away simulated board so that nothing reaches the
// host's LEDs or clock.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "GPS.h"
#include "board_paths.h"
#include "capture_rings.h"
#include "clock.h"

namespace {

std::string g_root;

void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = std::filesystem::temp_directory_path() / "fuzz-nmea-XXXXXX";
  g_root = mkdtemp(pattern.data());
  for (const char* dir : {"/mnt/mmc/Quorvane/System", "/sim", "/dev"}) std::filesystem::create_directories(g_root + dir);
  for (const char* file : {"/dev/gpio_drv", "/dev/rtc"}) fclose(fopen((g_root + file).c_str(), "w"));
  set_board_root(g_root);
  clock_use_scaled(clock_params_starting_now(0, int64_t(1'781'179'200) * 1000));
  atexit(remove_root);
  // The block step reports on standard output; keep the fuzzer's output readable.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gps_reset_state();
  std::string buffer;
  uint64_t now = uint64_t(1'781'179'200) * 1000;
  // The first byte sets the chunk length, so reads end at every place.
  const size_t chunk = size ? 1 + data[0] % 97 : 1;
  for (size_t at = size ? 1 : 0; at < size; at += chunk) {
    const std::string_view piece(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
    for (const std::string& block : gps_receive(buffer, piece)) {
      insert_gps_data_at(block.data(), block.size(), now);
      now += 1000;
    }
    if (buffer.size() >= GPS_RX_BUFFER_SIZE) abort();
  }
  std::string whole(reinterpret_cast<const char*>(data), size);
  char field[16];
  for (int index = 0; index < 3; ++index) Get_gps_data(whole, index, field, sizeof field);
  isvalid_gps_data(whole);
  return 0;
}
