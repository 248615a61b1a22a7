/*
 * Keeps the recorder's settings, version and parking state as small files in the card's Config
 * folder, with every path built from the board root on each call. The settings record goes through
 * a fixed-size byte image, and reading it checks only its length, so range and text checks wait
 * for clamp_config. The version scripts have to run before the functions that read the text they
 * leave. The parking byte is shared with the main program through mod_mode_flag.
 */
#include "rk_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "board_paths.h"
#include "command_runner.h"
#include "decimal_text.h"
#include "main_app.h"
#include "zone.h"

namespace {

constexpr size_t kVersionBytes = 30;

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Gives 1 when it had to cut the text, so the caller can add the result to its count of changed
// fields. With a size of 30 and no terminator inside, byte 29 becomes the terminator and 29
// characters stay.
int clamp_text(char* text, size_t size, const char* name) {
  if (memchr(text, '\0', size)) return 0;
  text[size - 1] = '\0';
  log_write("readConfig : %s not terminated, cut to %zu characters\n", name, size - 1);
  return 1;
}

}  // namespace

std::string card_root() { return board_path(QUORVANE_ROOT); }

std::string config_path(const char* name) { return card_root() + "/Config/" + name; }

int readConfig(RKConfig* config) {
  std::string path = config_path("config.bin");
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    log_write("%s : Error, opening file %s \n", "readConfig", path.c_str());
    return -1;
  }
  uint8_t bytes[kRKConfigSize];
  // The record is read as one item, so a file that is too short gives 0 and the caller's config
  // stays untouched. Bytes beyond the record size are ignored.
  size_t got = fread(bytes, sizeof bytes, 1, file);
  fclose(file);
  if (got != 1) {
    log_write("%s : Error, reading file\n", "readConfig");
    return -1;
  }
  *config = rk_config_decode(bytes);
  return 0;
}

int writeConfig(const RKConfig* config) {
  std::string path = config_path("config.bin");
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    log_write("%s : Error, opening file %s \n", "writeConfig", path.c_str());
    return -1;
  }
  uint8_t bytes[kRKConfigSize];
  rk_config_encode(*config, bytes);
  size_t put = fwrite(bytes, sizeof bytes, 1, file);
  // Buffered bytes may reach the file only at fclose, so a failed close counts as a failed write
  // even when fwrite reported success.
  if (fclose(file) != 0) put = 0;
  if (put != 1) {
    log_write("%s : Error, writing file\n", "writeConfig");
    return -1;
  }
  return 0;
}

void default_config(RKConfig* c) {
  for (const RKField& f : rk_config_fields()) rk_config_set(*c, f, f.fallback);
  // The 13 bytes are the twelve digits and their terminator.
  memcpy(c->serial_num, "313131000001", 13);
  snprintf(c->name, sizeof c->name, "%s%s", "dorqaVM420-", "2.011");
}

int clamp_config(RKConfig* config) {
  // The callback only logs; the count covers the table's fields, and the two texts are added
  // below.
  int changed = rk_config_fall_back(*config, RKFallBack::RecorderClamped, [](const RKField& f, int32_t held) {
    log_write("readConfig : %s %d out of range %d..%d, using %d\n", f.name, held, f.low, f.high, f.fallback);
  });
  changed += clamp_text(config->serial_num, sizeof config->serial_num, "serial_num");
  changed += clamp_text(config->name, sizeof config->name, "name");
  return changed;
}

// Gives 0 whatever the script did; a failure shows only later, when read_version finds no usable
// file.
int get_version() {
  CommandRunner::run_script(board_path("/root/kernel_info"));
  return 0;
}

int get_version2() {
  CommandRunner::run_script(config_path("kernel_info2"));
  return 0;
}

int read_version() {
  char kernel[kVersionBytes + 1] = {};
  FILE* file = fopen(config_path("kernel_version").c_str(), "r");
  if (!file) return -1;
  size_t got = fread(kernel, 1, kVersionBytes, file);
  kernel[got] = '\0';
  fclose(file);

  char app[30] = {};
  char client[30] = {};
  file = fopen(config_path("version.bin").c_str(), "r");
  if (!file) return -1;
  // The width of 29 leaves room for the terminator in each 30-byte array.
  int tokens = fscanf(file, "%29s %29s", app, client);
  fclose(file);
  if (tokens < 2) client[0] = '\0';
  if (tokens < 1) app[0] = '\0';

  double system_version = LeadingDecimal(kernel);
  double app_version = LeadingDecimal(app);
  double config_version = LeadingDecimal(client);
  printf("kernel_ver[%f], app_ver[%f], client_ver[%f]\n", system_version, app_version, config_version);
  // The order decides the result when several versions differ: application (3) comes before system
  // (1), and configuration (2) is compared last.
  if (app_version != APP_VERSION) {
    log_write("app version miss match!!, expected version is 3.010\n");
    return 3;
  }
  if (system_version != SYSTEM_VERSION) {
    log_write("system version miss match!!, expected version is 1.33\n");
    return 1;
  }
  log_write("kernel_ver[%f], app_ver[%f], client_ver[%f]\n", system_version, app_version, config_version);
  if (config_version != APP_VERSION) {
    log_write("config version miss match!!, expected version is 3.010\n");
    return 2;
  }
  puts("config version match pass!!");
  return 0;
}

int version_decode() {
  // Five bytes are read; the sixth stays the text's terminator.
  char text[6] = {};
  FILE* file = fopen(config_path("kernel_version2").c_str(), "r");
  if (!file) {
    puts("kernel version2 : missing");
    return 1;
  }
  size_t got = fread(text, 1, 5, file);
  fclose(file);
  text[got] = '\0';
  printf("kernel version2 : %s\n", text);
  // The first character is skipped and the rest read as a number: 1137 or less, or no digits,
  // gives 1, 1139 gives 2, and 1138 or anything above 1139 gives 3.
  long build = got > 1 ? strtol(text + 1, nullptr, 10) : 0;
  if (build <= 1137) return 1;
  if (build == 1139) return 2;
  return 3;
}

int readparking() {
  std::string path = config_path("parking.bin");
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    printf("%s Error : opening file %s \n", "readparking", path.c_str());
    return -1;
  }
  uint8_t value = 0;
  // An empty file leaves the current mode as it is, and the result is still 0.
  if (fread(&value, 1, 1, file) == 1) mod_mode_flag = value;
  fclose(file);
  // The saved state is used once: the next start finds no file unless writeparking ran again.
  remove(path.c_str());
  return 0;
}

int writeparking() {
  std::string path = config_path("parking.bin");
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    printf("Error : opening file %s ", path.c_str());
    return -1;
  }
  uint8_t value = mod_mode_flag;
  fwrite(&value, 1, 1, file);
  fclose(file);
  board_sync();
  printf("opening file %s\n", path.c_str());
  return 0;
}

int removeparking() {
  std::string path = config_path("parking.bin");
  if (remove(path.c_str()) != 0) log_write("parking.bin remove error -%d\n", errno);
  // A second try is made only if the file is still there; one that never existed logs just the
  // first error.
  if (file_exists(path) && remove(path.c_str()) != 0) log_write("parking.bin remove error - %d\n", errno);
  return 0;
}

void set_tz(int index) {
  const char* name = zone_name(index);
  if (!name) return;
  std::string target = config_path("timezone.bin");
  // An existing zone file wins, so a new index has no effect until that file is removed.
  if (file_exists(target)) return;
  CommandRunner::run({"cp", zoneinfo_dir() + "/" + name, target});
  board_sync();
}
