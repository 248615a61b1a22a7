/*
 * Brings the recorder up, keeps its capture loop running and ends by asking for a board reset.
 * stavik_main sets up the board and the clock, then start_up_and_run checks the board variant, an
 * upgrade, the record folder and the stored versions before it reads the configuration and starts
 * audio, video, the writer, the sensors and the events in that order. A step that ends the start
 * stores a stop code and enters end_path, which does not return. Two shared atomics, closeapp_flag
 * and power_status_flag, steer both the loop and the end path.
 */
#include "main_app.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "3g.h"
#include "GPS.h"
#include "amixer.h"
#include "aplay.h"
#include "audio_capture.h"
#include "board_devices.h"
#include "board_paths.h"
#include "capture_rings.h"
#include "clock.h"
#include "command_runner.h"
#include "file_format.h"
#include "motion_detect.h"
#include "rtc.h"
#include "upgrade.h"

MainRK main_rk;

std::atomic<uint32_t> closeapp_flag{CLOSEAPP_RUN};
std::atomic<uint32_t> power_status_flag{0};
std::atomic<uint8_t> mod_mode_flag{0};
std::atomic<uint32_t> aud_enable{0};
std::atomic<int32_t> LED_flag{0};

pthread_mutex_t rtc_rw_flag_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t log_write_flag_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t power_status_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t play_wav_flag_mutex = PTHREAD_MUTEX_INITIALIZER;

void set_stop_code(uint32_t code) {
  // Stored before the wake-up, so that the writer already finds the code when it runs.
  closeapp_flag = code;
  wake_writer();
}

namespace {

constexpr int kSettimeRemoveTries = 10;
// Counted in main_loop passes: check_rtc runs on passes 5, 10, 15 and so on.
constexpr uint32_t kClockCheckPasses = 5;

enum class Variant { MassProduct, CheckInittab, Mismatch };

void prompt(uint32_t index) {
  sim_log("prompts.log", std::to_string(index));
  audio_play(index);
}

// Hands amixer a writable local copy; text beyond 99 characters is cut off.
void mixer(const char* args) {
  char line[100];
  snprintf(line, sizeof line, "%s", args);
  amixer(line);
}

// "/root/system_info.bin" names the board variant.
Variant variant_from_system_info() {
  FILE* file = fopen(board_path("/root/system_info.bin").c_str(), "r");
  // Without the file the inittab decides. With a file in which neither model is found, the result
  // stays Mismatch.
  if (!file) return Variant::CheckInittab;
  char line[256];
  Variant variant = Variant::Mismatch;
  while (fgets(line, sizeof line, file)) {
    const char* model = strstr(line, "Model=");
    // The 6 skips "Model=", so the comparison starts at the value, and longer names beginning with
    // PRODUCT match too.
    if (model && strncmp(model + 6, "PRODUCT", 7) == 0) {
      log_write("\n\rMass Product Version\n\r");
      variant = Variant::MassProduct;
      break;
    }
    if (strstr(line, "Model=VM420G")) {
      puts("Model=VM420G");
      variant = Variant::CheckInittab;
      break;
    }
  }
  fclose(file);
  return variant;
}

// A GPS set has the serial console's getty commented out in the inittab.
Variant variant_from_inittab() {
  FILE* file = fopen(board_path("/etc/inittab").c_str(), "r");
  if (!file) exit(EXIT_FAILURE);
  char line[256];
  bool gps_set = false;
  while (fgets(line, sizeof line, file)) {
    // The first getty line for ttyS0 decides, and a # anywhere in it counts as commented out.
    // Without such a line gps_set stays false and the result is a mismatch.
    if (!strstr(line, "/sbin/getty -L ttyS0")) continue;
    gps_set = strchr(line, '#') != nullptr;
    break;
  }
  fclose(file);
  if (gps_set) {
    puts("This set is GPS Product.");
    return Variant::CheckInittab;
  }
  log_write("This F/W is GPS, but set is NORMAL Product.\n");
  return Variant::Mismatch;
}

// The inittab is read only when the system info leaves the matter open, so a PRODUCT model passes
// without it.
bool variant_matches() {
  Variant variant = variant_from_system_info();
  if (variant == Variant::CheckInittab) variant = variant_from_inittab();
  return variant != Variant::Mismatch;
}

bool make_record_folder() {
  std::string folder = card_root() + "/Record";
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return true;
  // mkdir makes a single level, so the card root has to exist already.
  if (mkdir(folder.c_str(), 0777) == 0) return true;
  log_write("Failed create %s directory\n", folder.c_str());
  return false;
}

enum class VersionOutcome { Go, ConfigReset, Stop };

// Turns the code from read_version into a start decision: 0 goes on, 2 goes on with default
// settings if they could be written, and all other codes stop the start.
VersionOutcome check_versions() {
  get_version();
  switch (read_version()) {
    case 0:
      return VersionOutcome::Go;
    case 2:
      puts("Config version miss match");
      default_config(&main_rk.rk_config);
      if (writeConfig(&main_rk.rk_config) != 0) {
        log_write(" *** [main]Error writing configuration file***\n\n");
        return VersionOutcome::Stop;
      }
      return VersionOutcome::ConfigReset;
    case 1:
      prompt(AUDIO_VERSION_MISS);
      clock_sleep_ms(2000);
      return VersionOutcome::Stop;
    case 3:
      prompt(AUDIO_VERSION_MISS);
      clock_sleep_ms(2000);
      log_write("App version miss match\n");
      return VersionOutcome::Stop;
    default:
      return VersionOutcome::Stop;
  }
}

void set_start_leds(const RKConfig& config) {
  printf("#####LED_BLINK_END === %d #####\n", led_set(LED_BLINK_END));
  printf("main_rk.rk_config.button_led : [%d]\n", config.button_led);
  if (config.button_led == 1) {
    printf("#####LED_BUTTON_ON === %d #####\n", led_set(LED_BUTTON_ON));
  } else {
    printf("#####LED_BUTTON_OFF=== %d #####\n", led_set(LED_BUTTON_OFF));
  }
  // The sense is inverted: led_recording 1 gives 0, which lets LED commands through, and other
  // values give 1.
  LED_flag = config.led_recording == 1 ? 0 : 1;
  if (LED_flag == 0) {
    printf("#####LED_RECORD_ON === %d #####\n", LED_flag.load());
  } else {
    printf("#####LED_RECORD_OFF=== %d #####\n", LED_flag.load());
  }
}

// A clock setting left on the card: sets the RTC and restarts the board.
// Gives false when there is none.
bool apply_card_clock_setting() {
  std::string path = config_path("settime.bin");
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  prompt(AUDIO_RESET_TIME);
  clock_sleep_ms(2000);
  printf("RTC_SET_TIME : %s\n", path.c_str());
  uint8_t bytes[4] = {};
  size_t got = 0;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    got = fread(bytes, 1, sizeof bytes, file);
    fclose(file);
  }
  // The seconds are stored little-endian: the hex bytes 10 0E 00 00 give 0x0E10, which is 3600.
  // Widening to uint32_t first keeps the shift by 24 out of the sign bit of an int.
  time_t value = time_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                        uint32_t(bytes[3]) << 24);
  // A removal that keeps failing (read-only card) must not hold up the
  // start for ever: give up after a few tries and go on.
  for (int tries = 0; remove(path.c_str()) != 0 && stat(path.c_str(), &st) == 0; ++tries) {
    printf("Error : %s():%d remove error\n", __func__, __LINE__);
    // Ten tries in all, with nine pauses of a second between them. The loop also ends when stat no
    // longer finds the file, whatever remove reported.
    if (tries + 1 >= kSettimeRemoveTries) break;
    clock_sleep_ms(1000);
  }
  // A short file would give a time made partly of the zero fill, so it never reaches the clock.
  // The result is still true, and the caller ends the start as after a good file.
  if (got != sizeof bytes) {
    log_write("settime.bin holds %zu bytes, clock left alone\n", got);
    return true;
  }
  char text[32];
  ctime_r(&value, text);
  log_write("Ctime : %s\n", text);
  log_write("RTC_SET_TIME :: [%lu]\n", static_cast<unsigned long>(value));
  board_sync();
  write_rtc(value, 1);
  clock_sleep_ms(1000);
  return true;
}

void set_prompt_volume(const RKConfig& config) {
  char args[64];
  // The fraction is dropped: a volume of 50 gives 63.5, so 63 is set.
  snprintf(args, sizeof args, "-c 0 cset numid=11 %d", int(config.alert_sound_volume * 1.27));
  mixer(args);
}

// Runs until a stop code or a power loss appears. After a power loss alone it still closes the
// video and then waits for another thread to set a stop code, so end_path does not begin before
// there is one.
void main_loop() {
  uint32_t pass = 0;
  while (closeapp_flag == 0 && power_status_flag == 0) {
    insert_3g_data(&main_rk);
    // A negative result while a stop code is already set belongs to the stopping and is not logged
    // as a failure.
    if (video_get(&main_rk) < 0 && closeapp_flag == 0) {
      // A failed capture or encoding would otherwise spin here for ever
      // with nothing recorded; end the recorder so the board restarts.
      log_write("video_get failed\n");
      set_stop_code(CLOSEAPP_NORMAL);
    }
    if (++pass % kClockCheckPasses == 0) check_rtc();
  }
  clock_sleep_ms(500);
  video_close(&main_rk);
  while (closeapp_flag == 0) clock_sleep_ms(10);
}

void power_off_notice() {
  led_set(LED_POWER_OFF);
  if (main_rk.rk_config.alert_power_off == 1) prompt(AUDIO_EXCEPTION_POWER_OFF);
  clock_sleep_ms(1000);
}

[[noreturn]] void end_path() {
  log_write("End System - %d\n", closeapp_flag.load());
  reboot_set(GPIO_SYSTEM_END);
  // These two codes become a normal stop here, because the wait loop further down would otherwise
  // hold them until the power is lost.
  if (closeapp_flag == CLOSEAPP_DISK_FULL || closeapp_flag == CLOSEAPP_OVERRUN) {
    closeapp_flag = CLOSEAPP_NORMAL;
    if (mod_mode_flag == 1) writeparking();
  }
  if (power_status_flag == 1) power_off_notice();
  puts("Cancel button_thread");
  button_stop();
  // Taking and at once releasing the lock waits for whoever holds it at this moment; no data is
  // guarded here.
  pthread_mutex_lock(&play_wav_flag_mutex);
  pthread_mutex_unlock(&play_wav_flag_mutex);
  // Codes 0, 1 and 6 leave at once. Others, such as 3 or 18, wait here in rounds of ten seconds,
  // with the card prompt repeated for 3, until the power is lost. The code is read afresh each
  // round, so a change made by another thread can end the wait too.
  for (;;) {
    uint32_t code = closeapp_flag;
    if (code == CLOSEAPP_RUN || code == CLOSEAPP_NORMAL || code == CLOSEAPP_IO_ERROR) break;
    if (code == CLOSEAPP_SD_CARD) prompt(AUDIO_CHECK_SD);
    clock_sleep_ms(10000);
    if (power_status_flag == 1) {
      power_off_notice();
      closeapp_flag = CLOSEAPP_NORMAL;
      break;
    }
  }
  if (power_status_flag == 1) {
    removeparking();
    MotionDetectStop();
  }
  clock_sleep_ms(2000);
  mixer("-c 0 cset numid=29 0%");
  audio_stop();
  clock_sleep_ms(1000);
  log_write("End System umount\n");
  // The -l detaches the mount at once even if files on it are still open.
  CommandRunner::run({"umount", "-l", board_path("/mnt/mmc")});
  board_sync();
  clock_sleep_ms(1000);
  // The reset is held back while the external power is away. If the board is still running after a
  // request, the request is repeated.
  for (;;) {
    while (power_status_flag == 1) clock_sleep_ms(100);
    log_write("Power ON\n");
    clock_sleep_ms(100);
    reboot_set(GPIO_REBOOT);
  }
}

// Unlike set_stop_code this does not wake the writer; it serves the start-up steps that come
// before main_loop.
[[noreturn]] void end_with(uint32_t code) {
  closeapp_flag = code;
  end_path();
}

void start_up_and_run() {
  if (!variant_matches()) {
    prompt(AUDIO_VERSION_MISS);
    clock_sleep_ms(4000);
    end_with(CLOSEAPP_RUN);
  }
  // -1 is a failed upgrade, 0 ends the start and any other result goes on. end_with never returns,
  // so the cases do not fall through.
  switch (run_upgrade()) {
    case -1:
      end_with(CLOSEAPP_UPGRADE_FAIL);
    case 0:
      end_with(CLOSEAPP_RUN);
    default:
      break;
  }
  if (!make_record_folder()) end_with(CLOSEAPP_SD_CARD);
  VersionOutcome versions = check_versions();
  if (versions == VersionOutcome::Stop) end_with(CLOSEAPP_RUN);

  // Cleared before the configuration is read, so that a read failure enters end_path with code 0
  // and passes its wait loop.
  closeapp_flag = CLOSEAPP_RUN;
  power_status_flag = 0;
  if (readConfig(&main_rk.rk_config) != 0) {
    log_write(" *** [main]Error reading configuration file***\n\n");
    end_path();
  }
  clamp_config(&main_rk.rk_config);
  const RKConfig& config = main_rk.rk_config;
  readparking();
  aud_enable = config.audio_disable == 0 ? 1 : 0;
  main_rk.curr_night_mode_flag = 0;
  set_tz(config.time_zone_index);
  set_start_leds(config);
  if (apply_card_clock_setting()) end_with(CLOSEAPP_RUN);
  check_RTC();
  watchdog_start();
  clock_sleep_ms(10);
  set_prompt_volume(config);

  log_write("Start System\n");
  audio_start(config.recording_type);
  clock_sleep_ms(1000);
  if (config.alert_booting == 1) prompt(AUDIO_START);
  clock_sleep_ms(3000);
  if (versions == VersionOutcome::ConfigReset) {
    prompt(AUDIO_VERSION_MISS);
    clock_sleep_ms(3000);
  }
  if (video_init(&main_rk) != 0) {
    puts("video_init failed");
    end_with(CLOSEAPP_NORMAL);
  }
  MotionDetectInit();
  if (qvr_start(&main_rk) != 0) end_with(CLOSEAPP_RUN);
  sensor_init(&main_rk);
  GPS_Start(&main_rk);
  event_start();
  main_loop();
  end_path();
}

}  // namespace

// Formats once into a fixed buffer, cutting text beyond 2047 characters, and uses the result for
// both outputs. The local date names the file, so the first line after midnight goes to a new one.
// If the file cannot be opened, the line still reaches standard output.
void log_write(const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  time_t now = clock_time();
  tm local;
  localtime_r(&now, &local);
  printf("[%.2d:%.2d:%.2d]%s", local.tm_hour, local.tm_min, local.tm_sec, message);
  fflush(stdout);

  char name[64];
  snprintf(name, sizeof name, "/System/%d%.2d%.2d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::string path = card_root() + name;
  // Opening, appending and closing under one lock keeps the lines of different threads whole, and
  // no file stays open on the card between lines.
  pthread_mutex_lock(&log_write_flag_mutex);
  if (FILE* file = fopen(path.c_str(), "a+")) {
    fprintf(file, "[%.2d:%.2d:%.2d]%s\r\n", local.tm_hour, local.tm_min, local.tm_sec, message);
    fclose(file);
  }
  pthread_mutex_unlock(&log_write_flag_mutex);
}

int stavik_main(int argc, char** argv) {
  board_init_from_args(argc, argv);
  clock_init_from_env();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  start_up_and_run();
  return 0;
}
