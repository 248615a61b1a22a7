/*
 * Maps the recorder's absolute paths to the real board or to a folder that imitates one. A single
 * root string decides both: when empty, paths stay unchanged and the simulator logs are off. It is
 * kept without a lock, so it has to be set before other threads read it.
 */
#include "board_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "clock.h"

namespace {

std::string g_root;
std::string g_zoneinfo = "/usr/share/zoneinfo";

}  // namespace

void board_init_from_args(int argc, char** argv) {
  if (const char* env = std::getenv("STAVIK_ROOT")) set_board_root(env);
  // Runs after the environment, so "--root" wins over it, and the last one given wins. A "--root"
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0) set_board_root(argv[i + 1]);
  }
  if (const char* env = std::getenv("STAVIK_ZONEINFO")) set_zoneinfo_dir(env);
}

// Trailing slashes go, so "/tmp/board//" becomes "/tmp/board".
void set_board_root(const std::string& root) {
  g_root = root;
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

const std::string& board_root() { return g_root; }

bool board_is_sim() { return !g_root.empty(); }

std::string board_path(const std::string& absolute_path) { return g_root + absolute_path; }

std::string sim_path(const std::string& name) { return g_root + "/sim/" + name; }

void set_zoneinfo_dir(const std::string& dir) { g_zoneinfo = dir; }

const std::string& zoneinfo_dir() { return g_zoneinfo; }

void board_sync() {
  if (!board_is_sim()) sync();
}

void sim_log(const std::string& name, const std::string& line) {
  if (!board_is_sim()) return;
  int fd = open(sim_path(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = std::to_string(clock_now_ms()) + " " + line + "\n";
  // One write per line with O_APPEND keeps lines of several threads whole.
  if (write(fd, text.data(), text.size()) < 0) perror("sim_log");
  close(fd);
}
