#pragma once

#include <string>
#include <vector>

// Every board command of the recorder (zone-file copy, version scripts,
// unmount, flash tools, writes into /proc) goes through here. Commands run
// from an argument vector with posix_spawn, never through a shell string
// built from data, so paths with blanks or shell characters stay paths.
//
// On a simulated board every command is logged to "<root>/sim/commands.log"
// and only harmless ones run: "cp" and scripts that lie inside the root.
// Anything that would change the host (umount, flash tools, writes to the
// real /proc) is logged and reported as done.
class CommandRunner {
 public:
  // Runs argv[0] (found through PATH when it has no '/') and waits.
  // Gives the exit status, or -1 when it could not be started.
  static int run(const std::vector<std::string>& argv);

  // Runs a script file with /bin/sh (as "/bin/sh <path>") and waits.
  static int run_script(const std::string& path);

  // The shell's "echo TEXT > FILE" (append false) or "echo TEXT >> FILE"
  // (append true) on a board file such as "/proc/smb380/range"; on a
  // simulated board the file under the root is written. Gives 0 or -1.
  static int write_board_file(const std::string& absolute_path, const std::string& text, bool append);
};
