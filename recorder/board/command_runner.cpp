/*
 * Starts external programs from argument vectors and waits for them, and writes single lines into
 * board files. On a simulated board each command is first checked against a short list of
 * permitted forms and logged with the outcome, and a refused one still counts as a success.
 * Scripts take the same path as other commands, so the same check covers them.
 */
#include "command_runner.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_paths.h"

extern char** environ;

namespace {

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& word : argv) text += (text.empty() ? "" : " ") + word;
  return text;
}

bool inside_root(const std::string& path) {
  const std::string& root = board_root();
  // The character after the root must be a slash: with root "/tmp/b", "/tmp/b/x" passes and
  // "/tmp/bc/x" does not.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/' &&
         path.find("/../") == std::string::npos;
}

// On a simulated board only the zone-file copy, scripts of the simulated
// board image and the board's own tools under the root (the flash tools'
// stand-ins) run; everything else would act on the host.
bool sim_may_run(const std::vector<std::string>& argv) {
  if (argv[0] == "cp" || inside_root(argv[0])) return true;
  return argv[0] == "/bin/sh" && argv.size() == 2 && inside_root(argv[1]);
}

int spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which must stay unchanged until the spawn; exec
  // needs the closing null.
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, which perror reads.
    errno = rc;
    perror(args[0]);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int CommandRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  if (!board_is_sim()) return spawn_and_wait(argv);
  bool runs = sim_may_run(argv);
  sim_log("commands.log", joined(argv) + (runs ? "" : " (not run)"));
  // A command that is held back reports 0, so callers carry on as after a real success.
  return runs ? spawn_and_wait(argv) : 0;
}

int CommandRunner::run_script(const std::string& path) { return run({"/bin/sh", path}); }

int CommandRunner::write_board_file(const std::string& absolute_path, const std::string& text, bool append) {
  sim_log("commands.log", "echo " + text + (append ? " >> " : " > ") + absolute_path);
  std::string target = board_path(absolute_path);
  // Without O_CREAT a missing file is an error and is not created.
  int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC));
  if (fd < 0) return -1;
  std::string line = text + "\n";
  ssize_t written = write(fd, line.data(), line.size());
  close(fd);
  return written == ssize_t(line.size()) ? 0 : -1;
}
