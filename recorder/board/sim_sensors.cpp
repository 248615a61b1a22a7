/*
 * Simulates the board's acceleration sensor and GPS receiver from a drive plan.
 * sim_acceleration_at() turns plan and time into a reading, which SimGSensor writes to the sensor
 * file while counting how often that file is read, so a knock is not replaced before it has been
 * seen. SimGpsFeed sends NMEA text for each elapsed second into a pseudo-terminal linked as the
 * board's serial port. SimDrive moves planned events to the moment the harness really reaches
 * them.
 */
#include "sim_sensors.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr int16_t kGravity = 256;
constexpr int kRoadNoise = 15;
constexpr double kStartLat = 37.5665;
constexpr double kStartLon = 126.9780;
constexpr double kMetresPerDegree = 111320.0;
constexpr double kKmhPerKnot = 1.852;

// Deterministic noise in -kRoadNoise..kRoadNoise for a 100-ms tick and axis.
int16_t noise(int64_t tick, int axis) {
  uint32_t v = uint32_t(tick) * 2654435761u ^ uint32_t(axis + 1) * 40503u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return int16_t(int(v % (2 * kRoadNoise + 1)) - kRoadNoise);
}

// Gives NMEA's degrees and minutes run together: 37.5665 with two degree digits becomes 3733.9900,
// and 126.978 with three becomes 12658.6800. The sign is dropped, so the caller has to add the
// hemisphere letter.
std::string nmea_angle(double degrees, int degree_digits) {
  const double whole = std::floor(std::fabs(degrees));
  const double minutes = (std::fabs(degrees) - whole) * 60.0;
  char text[32];
  snprintf(text, sizeof text, "%0*d%07.4f", degree_digits, int(whole), minutes);
  return text;
}

std::string sentence(const std::string& body) { return "$" + body + sim_nmea_checksum(body) + "\r\n"; }

}  // namespace

bool DrivePlan::driving_at(double t_s) const {
  if (speed_kmh <= 0) return false;
  // The parked span includes its start but not its end: with 60 and 90, the car is parked at 60
  // and drives again at 90. A negative start means no parking, a negative end means parking for
  // good.
  return !(park_from_s >= 0 && t_s >= park_from_s && (park_to_s < 0 || t_s < park_to_s));
}

SimDrive::Began SimDrive::advance(int64_t t_ms) {
  Began began;
  const double t_s = double(t_ms) / 1000;
  if (!knock_given_ && plan_.shock_at_s >= 0 && t_s >= plan_.shock_at_s) {
    // The event is dated from this call, not from the plan, so a late harness still gives the
    // knock its full length. Planned at 10.0 s and first seen at 10.25 s, it starts at 10.25.
    given_.shock_at_s = t_s;
    knock_given_ = began.knock = true;
  }
  const bool park_planned = plan_.park_from_s >= 0 && (plan_.park_to_s < 0 || plan_.park_to_s > plan_.park_from_s);
  if (!park_given_ && park_planned && t_s >= plan_.park_from_s) {
    given_.park_from_s = t_s;
    // The end moves with the start to keep the length: a stop planned for 20 to 50 s that begins
    // at 21 ends at 51.
    if (plan_.park_to_s >= 0) given_.park_to_s = t_s + (plan_.park_to_s - plan_.park_from_s);
    park_given_ = began.park = true;
  }
  return began;
}

Acceleration sim_acceleration_at(const DrivePlan& plan, int64_t t_ms) {
  // The knock is tested before parking and driving, so it also shows on a parked car. Its window
  // is half open and ends just before kSimShockMs has passed.
  if (plan.shock_at_s >= 0) {
    const int64_t shock_ms = std::llround(plan.shock_at_s * 1000);
    if (t_ms >= shock_ms && t_ms < shock_ms + kSimShockMs) return plan.knock;
  }
  if (!plan.driving_at(double(t_ms) / 1000)) return {0, 0, kGravity};
  const int64_t tick = t_ms / 100;
  return {noise(tick, 0), noise(tick, 1), int16_t(kGravity + noise(tick, 2))};
}

bool sim_write_acceleration(const std::string& root, const Acceleration& a) {
  uint8_t bytes[6];
  const int16_t axes[3] = {a.x, a.y, a.z};
  for (int i = 0; i < 3; ++i) {
    bytes[2 * i] = uint8_t(uint16_t(axes[i]) & 0xff);
    bytes[2 * i + 1] = uint8_t(uint16_t(axes[i]) >> 8);
  }
  const std::string target = root + "/proc/smb380/acceleration";
  // The value is written beside the target and renamed over it, so a reader sees either the whole
  // old reading or the whole new one.
  const std::string temp = target + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes);
  ::close(fd);
  return written && rename(temp.c_str(), target.c_str()) == 0;
}

SimGSensor::~SimGSensor() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

bool SimGSensor::open(const std::string& root) {
  root_ = root;
  watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ < 0) return false;
  // The folder is watched, not the file, because each rename puts a new file under the name and a
  // watch on the old one would go quiet. IN_CLOSE_NOWRITE reports files that were open read-only,
  // so the harness's own writes do not count as readings.
  return inotify_add_watch(watch_fd_, (root + "/proc/smb380").c_str(), IN_CLOSE_NOWRITE) >= 0;
}

int SimGSensor::readings() {
  alignas(inotify_event) char events[4096];
  // The descriptor is non-blocking, so the loop empties the queue and ends when nothing is
  // waiting. Events vary in length, and e->len has to be added to reach the next one.
  for (ssize_t n; (n = read(watch_fd_, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(at);
      if (e->len > 0 && strcmp(e->name, "acceleration") == 0) ++readings_;
      at += sizeof(inotify_event) + e->len;
    }
  }
  return readings_;
}

bool SimGSensor::show(const Acceleration& a) {
  // An unchanged value is not written again and its reading count runs on. written_ makes sure
  // that the first value is written even if it equals the initial shown_.
  if (written_ && a.x == shown_.x && a.y == shown_.y && a.z == shown_.z) return true;
  if (!sim_write_acceleration(root_, a)) return false;
  readings();  // what was read so far belongs to the old value
  readings_ = 0;
  shown_ = a;
  written_ = true;
  return true;
}

bool SimGSensor::drive(const DrivePlan& plan, int64_t t_ms) {
  auto is_knock = [&plan](const Acceleration& a) {
    return a.x == plan.knock.x && a.y == plan.knock.y && a.z == plan.knock.z;
  };
  const bool knock_shown = written_ && is_knock(shown_);
  // A knock stays in the file until it has been read twice, even if its window has passed by then,
  // so a reader slower than the virtual clock does not miss it.
  if (knock_shown && readings() < 2) return false;
  const Acceleration next = sim_acceleration_at(plan, t_ms);
  // True is given only on the step that first puts the knock in the file. knock_shown was taken
  // before show() changed shown_.
  return show(next) && !knock_shown && is_knock(next);
}

std::string sim_nmea_checksum(const std::string& body) {
  // The checksum is the XOR of the characters between "$" and "*", so body must come without
  // either.
  uint8_t sum = 0;
  for (char c : body) sum ^= uint8_t(c);
  char text[4];
  snprintf(text, sizeof text, "*%02X", sum);
  return text;
}

std::string sim_nmea_second(int64_t utc_ms, double lat, double lon, double speed_kmh, GpsPhase phase) {
  const time_t seconds = time_t(utc_ms / 1000);
  tm utc;
  gmtime_r(&seconds, &utc);
  char clock_text[48];
  char date_text[40];
  snprintf(clock_text, sizeof clock_text, "%02d%02d%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
           int(utc_ms % 1000));
  snprintf(date_text, sizeof date_text, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
  // Knots are rounded up so that converting back does not fall below the given speed: 60 km/h is
  // 32.3974 knots and is sent as 32.398, while 32.397 would read as 59.999 km/h.
  const double knots = std::ceil(std::max(speed_kmh, 0.0) / kKmhPerKnot * 1000.0) / 1000.0;
  char knots_text[16];
  snprintf(knots_text, sizeof knots_text, "%.3f", knots);
  const std::string position = nmea_angle(lat, 2) + (lat >= 0 ? ",N," : ",S,") + nmea_angle(lon, 3) +
                               (lon >= 0 ? ",E" : ",W");
  // PoorHdop still counts as a fix and differs only in the 3.5 sent below. Without a fix the
  // position is still filled in, but marked as not valid.
  const bool fix = phase != GpsPhase::NoFix;
  const std::string rmc = std::string("GPRMC,") + clock_text + (fix ? ",A," : ",V,") + position + "," + knots_text +
                          ",90.0," + date_text + ",,,A";
  const std::string gga = std::string("GPGGA,") + clock_text + "," + position + (fix ? ",1,08," : ",0,00,") +
                          (phase == GpsPhase::PoorHdop ? "3.5" : "0.9") + ",38.0,M,17.0,M,,";
  return sentence(rmc) + sentence(gga);
}

SimGpsFeed::~SimGpsFeed() { close(); }

bool SimGpsFeed::open(const std::string& root, std::string* error) {
  // Non-blocking: a recorder that does not read (not started yet, or shut
  // down) must never hold up the harness; unread seconds are lost.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    close();
    return false;
  }
  char slave[128];
  if (ptsname_r(master_, slave, sizeof slave) != 0) {
    *error = "cannot name the pseudo-terminal";
    close();
    return false;
  }
  const std::string link = root + "/dev/ttyS0";
  std::error_code ec;
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(slave, link, ec);
  if (ec) {
    *error = "cannot link " + link + ": " + ec.message();
    close();
    return false;
  }
  return true;
}

bool SimGpsFeed::send(const std::string& text) {
  if (master_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A full buffer means nobody is reading. The rest of the text is dropped and this counts as
    // success.
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void SimGpsFeed::tick(const DrivePlan& plan, int64_t drive_ms, int64_t utc_ms, GpsPhase phase) {
  const int64_t now_second = utc_ms / 1000;
  // The first call starts one second back, so it sends just the current second.
  if (last_second_ < 0) last_second_ = now_second - 1;
  // A harness that fell behind sends the seconds it missed, as a receiver
  // would have.
  for (int64_t second = last_second_ + 1; second <= now_second; ++second) {
    // Each missed second gets its own drive time. With last_second_ at 102, now at 105 and
    // drive_ms at 50000, the seconds 103 to 105 are worked out for 48000, 49000 and 50000.
    const int64_t at_ms = drive_ms - (now_second - second) * 1000;
    const double speed = plan.driving_at(double(at_ms) / 1000) ? plan.speed_kmh : 0;
    // Speed over 3.6 is the distance covered in one second, so 36 km/h adds 10 m.
    travelled_m_ += speed / 3.6;
    // The car moves due east, matching the course of 90.0 in the RMC sentence. A degree of
    // longitude shrinks with the cosine of the latitude.
    const double lon = kStartLon + travelled_m_ / (kMetresPerDegree * std::cos(kStartLat * M_PI / 180));
    send(sim_nmea_second(second * 1000, kStartLat, lon, speed, phase));
  }
  // Keeping the larger value means a clock that steps back does not send the same seconds twice.
  last_second_ = std::max(last_second_, now_second);
}

void SimGpsFeed::close() {
  if (master_ >= 0) ::close(master_);
  // Clearing the descriptor makes a second close() do nothing and send() return false.
  master_ = -1;
}
