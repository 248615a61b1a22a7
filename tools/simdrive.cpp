// simdrive: runs the recorder on a simulated board.
//
//   simdrive --root DIR [--seconds N] [--scale K] [--config FILE] [--qvr] [--tz ZONE]
//            [--shock-at S] [--knock X,Y,Z] [--speed-kmh V] [--park FROM:TO] [--camera FILE] [--keep]
//            [--stall FROM:TO]
//   simdrive --help (or -h): the options and what they do
//
// Without --config the card holds the recorder's factory settings (MP4
// recordings with AAC sound); --qvr makes it record QVR with G.726 sound.
//
// --speed-kmh V drives the car at V km/h: road noise on the G-sensor and a
// GPS receiver on the simulated serial port sending its position and speed
// every second. --park FROM:TO stands the car still between those simulated
// seconds (TO may be left out: parked to the end). --shock-at S knocks the
// G-sensor at S seconds for 300 ms. The wall time (ms) at which the knock
// began is logged as "knock MS" in DIR/sim/drive.log, and the one at which
// the car stood still as "park MS"; a drive loop that runs late gives each
// of them when it gets there, for its whole length. --knock X,Y,Z sets what
// the sensor reads during the knock (raw counts; default 1200,-900,1500).
// --stall FROM:TO makes the drive loop stand still between those simulated
// seconds, as a loop on a loaded machine falls behind: the G-sensor keeps
// its last reading and the GPS receiver is silent until the loop goes on.
//
// --camera FILE gives the simulated camera its script (see board/camera.h);
// without it the camera shows a moving test pattern at 30 frames/s.
//
// Lays out DIR as a board (card, board image, devices), starts Stavik on it
// with a clock K times faster than real time, keeps external power on for
// N simulated seconds, then removes it, waits for the recorder's shut-down
// path and the watchdog's release, gives power back and expects the board
// reset request. Exits 0 only
// when all of that happened; otherwise prints one line with the reason and
// exits 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "board_devices.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_sensors.h"
#include "zone.h"

namespace {

struct Options {
  std::string root;
  double seconds = 60;
  double scale = 10;
  std::string config;
  bool qvr = false;
  std::string tz;
  double shock_at = -1;
  Acceleration knock{1200, -900, 1500};
  double speed_kmh = -1;
  double park_from = -1;
  double park_to = -1;
  double stall_from = -1;
  double stall_to = -1;
  std::string camera;
  bool keep = false;
};

[[noreturn]] void fail(const std::string& reason) {
  fprintf(stderr, "simdrive: %s\n", reason.c_str());
  exit(1);
}

const char kUsage[] =
    "usage: simdrive --root DIR [options]\n"
    "Runs the recorder (Stavik) on a simulated board laid out under DIR: keeps external power on\n"
    "for the drive, removes it, and expects the recorder's shut-down and its board reset request.\n"
    "\n"
    "  --root DIR         the board's folder (card under DIR/mnt/mmc, logs in DIR/sim); required\n"
    "  --seconds N        simulated seconds of the drive (default 60)\n"
    "  --scale K          the board's clock runs K times faster than real time (default 10)\n"
    "  --config FILE      the card's config.bin, a 240-byte record (default: factory settings,\n"
    "                     MP4 recordings with AAC sound)\n"
    "  --qvr              record QVR with G.726 sound\n"
    "  --tz ZONE          the recorder's time zone, a name of its zone table\n"
    "  --speed-kmh V      drive at V km/h: road noise on the G-sensor and a GPS receiver sending\n"
    "                     position and speed every second\n"
    "  --shock-at S       knock the G-sensor at S seconds for 300 ms (logged as \"knock MS\")\n"
    "  --knock X,Y,Z      what the G-sensor reads during the knock, raw counts (default 1200,-900,1500)\n"
    "  --park FROM:TO     stand the car still between those seconds (TO left out: to the end)\n"
    "  --stall FROM:TO    the drive loop stands still between those seconds, as on a loaded machine\n"
    "  --camera FILE      the simulated camera's script (default: a moving test pattern, 30 frames/s)\n"
    "  --keep             keep what an earlier run left under DIR, the card's config.bin too\n"
    "  -h, --help         print this and exit\n"
    "\n"
    "Exits 0 when the recorder shut down and asked for the reset; otherwise prints the reason, exit 1.\n";

[[noreturn]] void usage(FILE* out, int status) {
  fputs(kUsage, out);
  exit(status);
}

// "FROM:TO" in seconds; TO stays as it is when left out.
void parse_span(const std::string& span, double* from, double* to) {
  *from = std::atof(span.c_str());
  size_t colon = span.find(':');
  if (colon != std::string::npos && colon + 1 < span.size()) *to = std::atof(span.c_str() + colon + 1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout, 0);
    } else if (arg == "--root") {
      o.root = value();
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (arg == "--scale") {
      o.scale = std::atof(value().c_str());
    } else if (arg == "--config") {
      o.config = value();
    } else if (arg == "--qvr") {
      o.qvr = true;
    } else if (arg == "--tz") {
      o.tz = value();
    } else if (arg == "--shock-at") {
      o.shock_at = std::atof(value().c_str());
    } else if (arg == "--knock") {
      int x, y, z;
      if (std::sscanf(value().c_str(), "%d,%d,%d", &x, &y, &z) != 3) fail("--knock needs X,Y,Z");
      o.knock = Acceleration{int16_t(x), int16_t(y), int16_t(z)};
    } else if (arg == "--speed-kmh") {
      o.speed_kmh = std::atof(value().c_str());
    } else if (arg == "--park") {
      parse_span(value(), &o.park_from, &o.park_to);
    } else if (arg == "--stall") {
      parse_span(value(), &o.stall_from, &o.stall_to);
    } else if (arg == "--camera") {
      o.camera = value();
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      fprintf(stderr, "simdrive: unknown option %s\n", arg.c_str());
      usage(stderr, 1);
    }
  }
  if (o.root.empty()) fail("--root DIR is required");
  if (o.seconds <= 0 || o.scale <= 0) fail("--seconds and --scale must be positive");
  if (o.stall_from >= 0 && o.stall_to <= o.stall_from) fail("--stall needs FROM:TO with TO after FROM");
  return o;
}

std::string program_dir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) fail("cannot find my own folder");
  path[n] = '\0';
  return std::filesystem::path(path).parent_path();
}

void read_config(const std::string& file, RKConfig& config) {
  std::ifstream in(file, std::ios::binary);
  uint8_t record[kRKConfigSize];
  if (!in.read(reinterpret_cast<char*>(record), sizeof record)) fail("cannot read a 240-byte record from " + file);
  config = rk_config_decode(record);
}

SimLayout layout_for(const Options& o) {
  SimLayout layout;
  if (!o.config.empty()) read_config(o.config, layout.config);
  if (o.qvr) layout.config.recording_type = 0;
  if (!o.tz.empty()) {
    int index = zone_index(o.tz.c_str());
    if (index < 0) fail("zone " + o.tz + " is not in the recorder's zone table");
    layout.config.time_zone_index = index;
  }
  // --keep leaves a card file that is already there as it is.
  layout.write_config = !(o.keep && std::filesystem::exists(o.root + "/mnt/mmc/Quorvane/Config/config.bin"));
  return layout;
}

std::string zone_of(const Options& o, const SimLayout& layout) {
  if (!o.tz.empty()) return o.tz;
  const char* name = zone_name(layout.config.time_zone_index);
  return name ? name : "UTC";
}

DrivePlan plan_of(const Options& o) {
  DrivePlan plan;
  plan.speed_kmh = o.speed_kmh;
  plan.shock_at_s = o.shock_at;
  plan.knock = o.knock;
  plan.park_from_s = o.park_from;
  plan.park_to_s = o.park_to;
  return plan;
}

void log_drive(SimBoard& board, const char* what) {
  std::ofstream(board.root() + "/sim/drive.log", std::ios::app) << what << " " << board.now_ms() << "\n";
}

// Brings the G-sensor and the GPS receiver to the drive's moment `t` (ms).
void drive_sensors(SimBoard& board, int64_t t, SimDrive& drive, SimGSensor& gsensor, SimGpsFeed* gps) {
  if (drive.advance(t).park) log_drive(board, "park");
  if (gsensor.drive(drive.given(), t)) log_drive(board, "knock");
  if (gps) gps->tick(drive.given(), t, board.now_ms());
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (!o.keep) {
    std::error_code ec;
    if (std::filesystem::exists(o.root + "/sim/.simboard", ec)) {
      std::filesystem::remove_all(o.root + "/sim", ec);
      std::filesystem::remove_all(o.root + "/mnt", ec);
    }
  }
  SimLayout layout = layout_for(o);
  SimBoard board(o.root);
  std::string error;
  if (!board.lay_out(layout, &error)) fail(error);
  if (!sim_lay_out_flash_tools(o.root)) fail("cannot lay out the flash tools under " + o.root);
  std::error_code copy_error;
  if (!o.camera.empty() && !std::filesystem::copy_file(o.camera, o.root + "/sim/camera",
                                                       std::filesystem::copy_options::overwrite_existing, copy_error)) {
    fail("cannot copy the camera script " + o.camera);
  }
  std::string zone = zone_of(o, layout);
  setenv("TZ", zone.c_str(), 1);
  tzset();
  printf("simdrive: card at %s\n", board.card().c_str());
  SimDrive drive(plan_of(o));
  SimGpsFeed gps;
  if (o.speed_kmh >= 0 && !gps.open(o.root, &error)) fail(error);
  SimGSensor gsensor;
  if (!gsensor.open(o.root)) fail("cannot watch the G-sensor file under " + o.root);
  fflush(stdout);

  int64_t start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (!board.start(program_dir() + "/Stavik", o.scale, start_ms, zone, &error)) fail(error);

  const double guard_s = 30 + 120 / o.scale;
  const int64_t stall_from_ms = int64_t(o.stall_from * 1000), stall_to_ms = int64_t(o.stall_to * 1000);
  for (int64_t t; (t = board.elapsed_ms()) < int64_t(o.seconds * 1000);) {
    if (board.exited()) fail("recorder ended before power was removed (status " + std::to_string(board.status()) +
                             "), see " + o.root + "/sim/stavik.out");
    if (o.stall_from >= 0 && t >= stall_from_ms && t < stall_to_ms) {
      board.sleep_virtual_ms(stall_to_ms - t);
      continue;
    }
    drive_sensors(board, t, drive, gsensor, o.speed_kmh >= 0 ? &gps : nullptr);
    board.sleep_virtual_ms(50);
  }
  board.set_power(false);
  std::string log = board.day_log();
  if (!board.wait_for_text(log, "End System umount", guard_s)) {
    fail("recorder did not reach the end of its shut-down path, see " + o.root + "/sim/stavik.out");
  }
  // The watchdog thread lets go of the watchdog at its first feed after
  // the power loss; power comes back only after that.
  if (!board.wait_for_text("sim/watchdog.log", " V\n", guard_s)) fail("watchdog was not released after power loss");
  board.set_power(true);
  int status = board.wait_exit(guard_s);
  if (status != SIM_RESET_EXIT_CODE) {
    fail("recorder did not ask for the board reset (status " + std::to_string(status) + ")");
  }
  printf("simdrive: recorder shut down and asked for the reset; logs in %s/sim\n", o.root.c_str());
  return 0;
}
