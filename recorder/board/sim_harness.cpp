/*
 * Builds a fake board as a folder tree and runs the recorder on it as a child process. lay_out()
 * must come first, as it makes the folders and device files that the setters and start() write to;
 * start() then passes the root, time zone and scaled clock through the environment. While the
 * child runs, the setters change its inputs through small files, and read(), wait_for_text() and
 * day_log() look at what it wrote. pid_ and status_ together track the child: a positive pid_ with
 * a negative status_ means it has not been reaped yet.
 */
#include "sim_harness.h"

#include "microphone.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Marks a folder as a simulated board, which lets usable_root() accept it again when it is no
// longer empty.
constexpr const char* kMarker = "sim/.simboard";
constexpr const char* kPromptFiles[] = {
    "normal_record.wav",   "quorvane_start.wav",     "normal_record_off.wav", "exception_power_off.wav",
    "exception_storage.wav", "key_set_motion_off.wav", "key_set_motion_on.wav", "version_miss.wav",
    "check_sd.wav",        "event_beep.wav",         "reset time.wav"};

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  return bool(out);
}

// Rewrites the first bytes of a file in place, so a reader holding the file
// open sees the new value at its next read.
void write_in_place(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (pwrite(fd, data, size, 0) < 0) perror(path.c_str());
  close(fd);
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// WAV fields are little-endian whatever the host is, so 0x1234 goes out as 34 12.
void put_le16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

// Accepts a root that does not exist yet, is empty or carries the marker. This guards lay_out(),
// which overwrites files such as etc/inittab and must not do so in a real system's tree.
bool usable_root(const std::string& root, std::string* error) {
  if (root.empty() || fs::weakly_canonical(root) == "/") {
    *error = "refusing to use '" + root + "' as a board root";
    return false;
  }
  std::error_code ec;
  if (!fs::exists(root, ec) || fs::is_empty(root, ec) || fs::exists(root + "/" + kMarker, ec)) return true;
  *error = root + " is not empty and holds no simulated board";
  return false;
}

}  // namespace

SimLayout::SimLayout() { default_config(&config); }

bool SimLayout::gps_set() const {
  // A board without system_info.bin counts as a GPS model too; only a file that names another
  // model rules it out.
  const bool gps_model = !write_system_info || system_info.find("Model=VM420G") != std::string::npos;
  return gps_model && gps_inittab;
}

std::string SimLayout::card_version() const {
  // The application version, CR LF, the client version, CR LF.
  return version_bin.value_or(gps_set() ? "3.010\r\n3.010G\r\n" : "3.010\r\n3.010\r\n");
}

bool write_tone_wav(const std::string& path, int milliseconds) {
  const uint32_t rate = 8000;
  const uint32_t samples = rate * uint32_t(milliseconds) / 1000;
  std::string data;
  // A 1000 ms tone gives 8000 samples and 16000 data bytes. The peak of 8000 stays well inside the
  // 16-bit range.
  for (uint32_t i = 0; i < samples; ++i) {
    put_le16(data, uint16_t(int16_t(8000 * std::sin(2 * M_PI * 440.0 * i / rate))));
  }
  std::string wav = "RIFF";
  // The RIFF size leaves out its own 8-byte tag and length, so it is the 44-byte header less 8,
  // plus the data: 16036 for one second.
  put_le32(wav, 36 + uint32_t(data.size()));
  wav += "WAVEfmt ";
  // The format chunk is 16 bytes long: PCM, one channel, the sample rate, bytes per second, bytes
  // per sample frame and bits per sample.
  put_le32(wav, 16);
  put_le16(wav, 1);
  put_le16(wav, 1);
  put_le32(wav, rate);
  put_le32(wav, rate * 2);
  put_le16(wav, 2);
  put_le16(wav, 16);
  wav += "data";
  put_le32(wav, uint32_t(data.size()));
  return write_file(path, wav + data);
}

// Trailing slashes are dropped so that paths join with a single one. A lone "/" is kept and is
// refused later by usable_root().
SimBoard::SimBoard(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

SimBoard::~SimBoard() {
  // Only a child that has not been reaped is signalled, since the system may give a reaped pid to
  // another process. The waitpid() after the kill keeps it from staying a zombie.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool SimBoard::lay_out(const SimLayout& layout, std::string* error) {
  if (!usable_root(root_, error)) return false;
  std::error_code ec;
  for (const char* dir : {"mnt/mmc/Quorvane/Config", "mnt/mmc/Quorvane/System", "mnt/mmc/Quorvane/Record", "root",
                          "etc", "dev/misc", "proc/sys/kernel", "proc/smb380", "sim"}) {
    fs::create_directories(root_ + "/" + dir, ec);
    if (ec) {
      *error = "cannot make " + root_ + "/" + dir + ": " + ec.message();
      return false;
    }
  }
  // The marker goes in ahead of the other files, so a layout that fails among them can be repeated
  // on the same root.
  bool ok = write_file(root_ + "/" + kMarker, "");
  const std::string config_dir = card() + "/Config/";
  if (layout.write_config) {
    uint8_t record[kRKConfigSize];
    rk_config_encode(layout.config, record);
    ok &= write_file(config_dir + "config.bin", std::string(reinterpret_cast<const char*>(record), sizeof record));
  }
  ok &= write_file(config_dir + "version.bin", layout.card_version());
  // The script prints the version into the card's Config folder when it is run. Both the version
  // and the path are quoted, so a root with spaces or quotes still works.
  ok &= write_file(root_ + "/root/kernel_info", "#!/bin/sh\nprintf '%s\\n' " + shell_quoted(layout.kernel_version) +
                                                    " > " + shell_quoted(config_dir + "kernel_version") + "\n");
  if (layout.write_system_info) ok &= write_file(root_ + "/root/system_info.bin", layout.system_info);
  // With gps_inittab the getty line is commented out, which leaves ttyS0 to the receiver.
  ok &= write_file(root_ + "/etc/inittab", std::string(layout.gps_inittab ? "#" : "") +
                                               "T0:23:respawn:/sbin/getty -L ttyS0 115200 vt100\n");
  for (const char* prompt : kPromptFiles) ok &= write_tone_wav(root_ + "/root/" + prompt, layout.prompt_ms);
  for (const char* device : {"dev/gpio_drv", "dev/watchdog", "dev/rtc", "proc/smb380/bandwidth",
                             "proc/smb380/range", "proc/sys/kernel/hung_task_timeout_secs"}) {
    ok &= write_file(root_ + "/" + device, "");
  }
  ok &= write_file(root_ + "/sim/rtc", "0\n");
  for (const char* line : {"power", "button"}) {
    // create_symlink() fails on a name that exists, so a link from an earlier layout is removed
    // first. The target is relative to the dev folder and stays valid if the root is moved.
    fs::remove(root_ + "/dev/" + line + "_gpio", ec);
    fs::create_symlink(std::string("../sim/") + line, root_ + "/dev/" + line + "_gpio", ec);
    ok &= !ec;
  }
  // The starting state is power present, button released and a board at rest, with 256 on the z
  // axis as in sim_acceleration_at().
  set_power(true);
  set_button(false);
  set_acceleration(0, 0, 256);
  if (!ok) *error = "cannot write the board image under " + root_;
  return ok;
}

bool SimBoard::start(const std::string& stavik, double scale, int64_t start_epoch_ms, const std::string& tz,
                     std::string* error) {
  clock_ = clock_params_starting_now(scale, start_epoch_ms);
  char clock_env[3][64];
  clock_export_env(clock_, clock_env);
  // The harness's own settings go in first, and the loop below leaves out inherited variables that
  // would clash with them. HOME is replaced only when sim_sound_prepare() gave a folder.
  std::vector<std::string> env_text = {"STAVIK_ROOT=" + root_, "TZ=" + tz, clock_env[0], clock_env[1], clock_env[2]};
  std::string home = sim_sound_prepare(root_);
  if (!home.empty()) env_text.push_back("HOME=" + home);
  for (char** e = environ; *e; ++e) {
    bool replaced = strncmp(*e, "STAVIK_", 7) == 0 || strncmp(*e, "TZ=", 3) == 0 ||
                    (!home.empty() && strncmp(*e, "HOME=", 5) == 0);
    if (!replaced) env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, since a push_back() could move the strings
  // and leave earlier pointers dangling.
  for (auto& line : env_text) env.push_back(line.data());
  env.push_back(nullptr);

  std::string out = root_ + "/sim/stavik.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output is appended, so a second run on the same root keeps the first run's text. Descriptor 2
  // is copied from 1 only after this open and therefore goes to the same file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = stavik;
  char* argv[] = {program.data(), nullptr};
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns the error number itself. Setting pid_ to -1 makes exited() and the
  // destructor treat the board as having no child.
  if (rc != 0) {
    *error = "cannot start " + stavik + ": " + strerror(rc);
    pid_ = -1;
    return false;
  }
  status_ = -1;
  return true;
}

int64_t SimBoard::now_ms() const { return clock_params_now_ms(clock_); }

int64_t SimBoard::elapsed_ms() const { return now_ms() - clock_.epoch_ms; }

void SimBoard::sleep_virtual_ms(int64_t ms) const {
  // Virtual time is divided by the scale: 500 virtual ms at scale 10 is a real sleep of 50 ms.
  std::this_thread::sleep_for(std::chrono::microseconds(int64_t(double(ms) * 1000.0 / clock_.scale)));
}

void SimBoard::set_power(bool present) const {
  uint8_t byte = present ? 1 : 0;
  write_in_place(root_ + "/sim/power", &byte, 1);
}

void SimBoard::set_button(bool pressed) const {
  // The button line is active low, so pressed is written as 0, the reverse of the power line.
  uint8_t byte = pressed ? 0 : 1;
  write_in_place(root_ + "/sim/button", &byte, 1);
}

void SimBoard::set_acceleration(int16_t x, int16_t y, int16_t z) const {
  uint8_t bytes[6];
  const int16_t axes[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    // Each axis is stored as two's complement with the low byte first: 256 becomes 00 01 and -2
    // becomes FE FF.
    bytes[2 * i] = uint8_t(uint16_t(axes[i]) & 0xff);
    bytes[2 * i + 1] = uint8_t(uint16_t(axes[i]) >> 8);
  }
  write_in_place(root_ + "/proc/smb380/acceleration", bytes, sizeof bytes);
}

// The offset is counted from the base clock, so -86400 puts the chip one day behind it.
void SimBoard::set_rtc_offset(int64_t seconds) const {
  write_file(root_ + "/sim/rtc", std::to_string(seconds) + "\n");
}

bool SimBoard::exited() {
  if (pid_ <= 0 || status_ >= 0) return true;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
  // A child ended by a signal reports 128 plus the signal number, for example 137 for SIGKILL.
  // Either result is at least 0, which stops later calls from waiting on the pid again.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

int SimBoard::wait_exit(double real_timeout_s) {
  // The limit is real time on the steady clock, so neither the virtual scale nor a change of the
  // wall clock stretches it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_timeout_s);
  while (!exited()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -1;
      // Forgetting the pid makes later exited() calls return true and keeps the destructor from
      // signalling it again.
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool SimBoard::wait_for_text(const std::string& relative, const std::string& text, double real_timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_timeout_s);
  for (;;) {
    if (read(relative).find(text) != std::string::npos) return true;
    // The file is read once more, because the recorder may have written the text between the read
    // above and its exit.
    if (exited() || std::chrono::steady_clock::now() > deadline) return read(relative).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A file that cannot be opened reads as an empty string, so callers can poll for one that does not
// exist yet.
std::string SimBoard::read(const std::string& relative) const {
  std::ifstream in(root_ + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool SimBoard::exists(const std::string& relative) const { return fs::exists(root_ + "/" + relative); }

std::string SimBoard::day_log() const {
  // The recorder names its day log from its own clock, which its start-up
  // check may move (a clock before the build time jumps to the build time),
  // so the log in use is the one written last, not the one of the start.
  const std::filesystem::path folder = root_ + "/mnt/mmc/Quorvane/System";
  std::error_code ec;
  std::filesystem::path newest;
  std::filesystem::file_time_type newest_time{};
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".log") continue;
    const auto written = entry.last_write_time(ec);
    // The first log is taken whatever its time, since a default file_time_type need not be older
    // than a real file's.
    if (!ec && (newest.empty() || written > newest_time)) {
      newest = entry.path();
      newest_time = written;
    }
  }
  if (!newest.empty()) return "mnt/mmc/Quorvane/System/" + newest.filename().string();
  // With no log in the folder, the name is built from the run's start day, for example
  // 20240305.log for 5 March 2024.
  time_t start = time_t(clock_.epoch_ms / 1000);
  tm local;
  localtime_r(&start, &local);
  char name[64];
  snprintf(name, sizeof name, "mnt/mmc/Quorvane/System/%d%.2d%.2d.log", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday);
  return name;
}
