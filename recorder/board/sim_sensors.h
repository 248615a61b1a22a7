#pragma once

#include <cstdint>
#include <string>

// The simulated board's G-sensor and GPS receiver, driven by a harness
// along a scripted drive: the car moves at a steady speed except while it
// is parked, one shock may hit it, and the GPS receiver sends an RMC and a
// GGA sentence every simulated second on a pseudo-terminal that stands in
// for the serial port "/dev/ttyS0".

struct Acceleration {
  int16_t x, y, z;
};

struct DrivePlan {
  double speed_kmh = -1;     // below 0: the car stands and no receiver is fitted
  double shock_at_s = -1;    // below 0: no shock
  double park_from_s = -1;   // the car stands still from here ...
  double park_to_s = -1;     // ... until here
  Acceleration knock{1200, -900, 1500};  // what the sensor reads during the shock
  bool driving_at(double t_s) const;
};

inline constexpr int64_t kSimShockMs = 300;

// The plan as a harness loop carries it out. The loop looks at the drive
// every few simulated milliseconds and may run late (a loaded machine, a
// sanitizer build); a knock or a park that it reaches after its planned
// moment begins when it is reached, exactly once, and lasts its full
// planned length from there.
class SimDrive {
 public:
  explicit SimDrive(const DrivePlan& plan) : plan_(plan), given_(plan) {}

  struct Began {
    bool knock = false;
    bool park = false;
  };
  // Brings the drive to `t_ms`: what was due by then and had not begun
  // begins at `t_ms`.
  Began advance(int64_t t_ms);
  // The plan with its knock and park at the moments they began (at their
  // planned moments until then).
  const DrivePlan& given() const { return given_; }

 private:
  DrivePlan plan_;
  DrivePlan given_;
  bool knock_given_ = false;
  bool park_given_ = false;
};

// What the G-sensor reads at `t_ms` of the drive: gravity on z, road noise
// of up to 15 counts per axis while driving (a new value every 100 ms), and
// the plan's knock (a hard one unless told otherwise) for 300 ms at the shock.
Acceleration sim_acceleration_at(const DrivePlan& plan, int64_t t_ms);
// Replaces "<root>/proc/smb380/acceleration" atomically (new file, rename),
// so a reader never sees half a sample.
bool sim_write_acceleration(const std::string& root, const Acceleration& a);

// The G-sensor's file as the harness shows it. It counts the recorder's
// readings of the file (inotify), so a short knock can be held until the
// recorder has really sampled it, however slowly the recorder runs.
class SimGSensor {
 public:
  SimGSensor() = default;
  ~SimGSensor();
  SimGSensor(const SimGSensor&) = delete;
  SimGSensor& operator=(const SimGSensor&) = delete;

  bool open(const std::string& root);
  // Shows `a` from now on (nothing is written when it is already shown).
  bool show(const Acceleration& a);
  // Completed readings of the value shown since it was put there.
  int readings();
  // Brings the sensor to the plan's moment `t_ms`; a knock stays until the
  // recorder has read it at least twice. True when this call put the knock up.
  bool drive(const DrivePlan& plan, int64_t t_ms);

 private:
  std::string root_;
  int watch_fd_ = -1;
  Acceleration shown_{0, 0, 256};
  bool written_ = false;
  int readings_ = 0;
};

enum class GpsPhase { Fix, NoFix, PoorHdop };

// The sentences of one second: "$GPRMC...\r\n$GPGGA...\r\n" with good
// checksums. Speed in km/h is sent in knots rounded up to 0.001, so the
// recorder's truncated km/h shows the speed asked for.
std::string sim_nmea_second(int64_t utc_ms, double lat_deg, double lon_deg, double speed_kmh, GpsPhase phase);
// "*hh" checksum of the text between '$' and '*'.
std::string sim_nmea_checksum(const std::string& body);

// A receiver on a pseudo-terminal linked as "<root>/dev/ttyS0".
class SimGpsFeed {
 public:
  SimGpsFeed() = default;
  ~SimGpsFeed();
  SimGpsFeed(const SimGpsFeed&) = delete;
  SimGpsFeed& operator=(const SimGpsFeed&) = delete;

  bool open(const std::string& root, std::string* error);
  // Writes raw text to the port; false when the port is closed.
  bool send(const std::string& text);
  // Sends every second up to the one that contains `utc_ms` that was not
  // sent yet, along a track heading east from a fixed start at the plan's
  // speed.
  void tick(const DrivePlan& plan, int64_t drive_ms, int64_t utc_ms, GpsPhase phase = GpsPhase::Fix);
  // Hangs up the feeding side.
  void close();

 private:
  int master_ = -1;
  int64_t last_second_ = -1;
  double travelled_m_ = 0;
};
