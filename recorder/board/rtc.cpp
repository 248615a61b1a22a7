/*
 * Reads and sets the board's clock chip and keeps it and the system clock in step. read_rtc() and
 * write_rtc() hold one mutex while they open the device, move the fields and close it; the helpers
 * under them choose between the real ioctl and a chip kept in a file. check_RTC() moves a clock
 * older than the build forward by way of the chip, while check_rtc() nudges the clock toward the
 * chip or rewrites the chip from the clock. Chip fields are converted as UTC, except when
 * write_rtc() is asked for local time.
 */
#include "rtc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/rtc.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board_paths.h"
#include "clock.h"
#include "main_app.h"

namespace {

// The clock chip's fields read as UTC.
time_t utc_seconds_of(const rtc_time& fields) {
  // Both structures count months from 0 and years from 1900, so the fields copy over unchanged.
  // timegm() ignores TZ, where mktime() would shift the result by the zone offset.
  tm broken{};
  broken.tm_sec = fields.tm_sec;
  broken.tm_min = fields.tm_min;
  broken.tm_hour = fields.tm_hour;
  broken.tm_mday = fields.tm_mday;
  broken.tm_mon = fields.tm_mon;
  broken.tm_year = fields.tm_year;
  return timegm(&broken);
}

// The clock chip's fields of a broken-down time.
rtc_time rtc_fields_of(const tm& broken) {
  rtc_time fields{};
  fields.tm_sec = broken.tm_sec;
  fields.tm_min = broken.tm_min;
  fields.tm_hour = broken.tm_hour;
  fields.tm_mday = broken.tm_mday;
  fields.tm_mon = broken.tm_mon;
  fields.tm_year = broken.tm_year;
  fields.tm_wday = broken.tm_wday;
  fields.tm_yday = broken.tm_yday;
  fields.tm_isdst = broken.tm_isdst;
  return fields;
}

constexpr const char* kRtcNames[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};
constexpr time_t kOneDay = 86400;

// Set once "/dev/rtc" and "/dev/rtc0" have both failed to open.
const char* rtcname = nullptr;

// The simulated RTC keeps "UTC seconds - base clock seconds" in its file, so
// it runs on when the recorder sets its system clock.
time_t sim_rtc_offset() {
  FILE* file = fopen(sim_path("rtc").c_str(), "r");
  long long offset = 0;
  if (file) {
    // A missing or unparsable file counts as offset 0, which makes the chip show the base clock's
    // own time.
    if (fscanf(file, "%lld", &offset) != 1) offset = 0;
    fclose(file);
  }
  return time_t(offset);
}

// Stores only the distance from the base clock. With the base at 1000, setting 1600 writes 600,
// and a read once the base has reached 1010 gives 1610.
void sim_rtc_set(const rtc_time& fields) {
  long long offset = static_cast<long long>(utc_seconds_of(fields) - clock_base_time());
  if (FILE* file = fopen(sim_path("rtc").c_str(), "w")) {
    fprintf(file, "%lld\n", offset);
    fclose(file);
  }
  char line[80];
  snprintf(line, sizeof line, "set %04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
           fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  sim_log("rtc.log", line);
}

// The simulated chip ignores fd, but callers must still have opened a device name first, so a
// board without one has no readable RTC.
int rtc_read_fields(int fd, rtc_time* fields) {
  if (!board_is_sim()) return ioctl(fd, RTC_RD_TIME, fields);
  time_t now = clock_base_time() + sim_rtc_offset();
  tm broken;
  gmtime_r(&now, &broken);
  *fields = rtc_fields_of(broken);
  return 0;
}

void rtc_write_fields(int fd, const rtc_time& fields) {
  if (board_is_sim()) {
    sim_rtc_set(fields);
  } else {
    ioctl(fd, RTC_SET_TIME, &fields);
  }
}

int open_named(const char* name, int flags) { return open(board_path(name).c_str(), flags | O_CLOEXEC); }

}  // namespace

int xopen_rtc(int flags) {
  if (rtcname) return open_named(rtcname, flags);
  for (const char* name : kRtcNames) {
    int fd = open_named(name, flags);
    if (fd >= 0) return fd;
  }
  // Once a call has seen all three names fail, later calls try this last name alone.
  rtcname = kRtcNames[2];
  return -1;
}

time_t read_rtc() {
  pthread_mutex_lock(&rtc_rw_flag_mutex);
  time_t result = 0;
  int fd = xopen_rtc(O_RDONLY);
  rtc_time fields{};
  if (fd < 0 || rtc_read_fields(fd, &fields) < 0) {
    printf("3");
    perror("ioctl");
  } else {
    // The RTC holds UTC: convert its fields as UTC, whatever the local
    // zone's daylight-saving state at that moment.
    result = utc_seconds_of(fields);
  }
  if (fd >= 0) close(fd);
  pthread_mutex_unlock(&rtc_rw_flag_mutex);
  return result;
}

void write_rtc(time_t t, int utc) {
  pthread_mutex_lock(&rtc_rw_flag_mutex);
  int fd = xopen_rtc(O_WRONLY);
  if (fd >= 0) {
    tm broken;
    if (utc) {
      gmtime_r(&t, &broken);
    } else {
      localtime_r(&t, &broken);
    }
    rtc_write_fields(fd, rtc_fields_of(broken));
    close(fd);
  }
  pthread_mutex_unlock(&rtc_rw_flag_mutex);
}

time_t parse_build_time(const char* date_text, const char* time_text) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {};
  tm broken{};
  // %d skips the extra blank in front of a one-digit day. tm_year holds the full year until 1900
  // is taken off below, so 2024 ends as 124.
  if (sscanf(date_text, "%3s %d %d", month, &broken.tm_mday, &broken.tm_year) != 3) return -1;
  if (sscanf(time_text, "%d:%d:%d", &broken.tm_hour, &broken.tm_min, &broken.tm_sec) != 3) return -1;
  broken.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (strcmp(month, months[i]) == 0) broken.tm_mon = i;
  }
  if (broken.tm_mon < 0) return -1;
  broken.tm_year -= 1900;
  // With -1, mktime() works out from the zone rules whether daylight saving applied at that
  // moment; 0 would put a summer build an hour off.
  broken.tm_isdst = -1;
  return mktime(&broken);
}

time_t GetBuildTime() {
  time_t build = parse_build_time(__DATE__, __TIME__);
  tm broken;
  localtime_r(&build, &broken);
  printf("[Comfile time] %s\n %04d-%02d-%02d %02d:%02d:%02d \n", __DATE__ " " __TIME__, broken.tm_year + 1900,
         broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
  return build;
}

int check_RTC() {
  time_t build = GetBuildTime();
  timeval now;
  if (clock_gettimeofday(&now) != 0) {
    printf("gettimeofday Error %d\n", errno);
    return 0;
  }
  tm local;
  localtime_r(&now.tv_sec, &local);
  // The clock and the build time are both compared as seconds since 1970.
  time_t current = now.tv_sec;
  printf("[Current %ld] %04d-%02d-%02d %02d:%02d:%02d \n", long(current), local.tm_year + 1900, local.tm_mon + 1,
         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (current >= build) return 0;
  // The chip is set first and the system clock is then taken from it. If the chip cannot be read
  // back, read_rtc() gives 0 and the system clock is left alone.
  write_rtc(build, 1);
  log_write("Current %lu(%d), build %lu\n", static_cast<unsigned long>(current), int(local.tm_gmtoff),
            static_cast<unsigned long>(build));
  clock_gettimeofday(&now);
  time_t rtc = read_rtc();
  if (rtc != 0 && rtc != now.tv_sec) {
    timeval set{rtc, 0};
    clock_settimeofday(&set);
    clock_sleep_us(100);
  }
  clock_sleep_ms(1);
  return 0;
}

bool rtc_check_step(time_t rtc_time, struct timeval& sys, bool& rewrite) {
  bool moved = false;
  if (sys.tv_sec < rtc_time) {
    // A clock at 5.995000 s reaches 1005000 us here and carries to 6.005000 s, because tv_usec
    // must stay below 1000000.
    sys.tv_usec += 10000;
    if (sys.tv_usec > 999999) {
      sys.tv_sec += 1;
      sys.tv_usec -= 1000000;
    }
    moved = true;
  }
  // Exactly one day ahead is still accepted. An unreadable chip arrives as 0, so a present-day
  // clock is far past the limit and asks for a rewrite.
  rewrite = sys.tv_sec > rtc_time + kOneDay;
  return moved;
}

int check_rtc() {
  // An unreadable RTC is reported when it becomes unreadable, not on every
  // call, so the day log does not fill with the same line.
  static bool reported_unreadable = false;
  time_t rtc_time = read_rtc();
  timeval sys;
  clock_gettimeofday(&sys);
  bool rewrite = false;
  if (rtc_check_step(rtc_time, sys, rewrite)) clock_settimeofday(&sys);
  if (!rewrite) {
    reported_unreadable = false;
    return 0;
  }
  // A readable chip that is far off is logged on each such call, a chip reading 0 only on the
  // first of a run of them.
  if (rtc_time != 0 || !reported_unreadable) {
    char text[32];
    ctime_r(&rtc_time, text);
    log_write("rtc time is strange. (rtc time:%s)\n", text);
  }
  reported_unreadable = rtc_time == 0;
  write_rtc(sys.tv_sec, 1);
  return -1;
}
