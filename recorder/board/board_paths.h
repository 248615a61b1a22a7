#pragma once

#include <string>

// Where the recorder finds its board. An empty root is the car's board
// itself; a non-empty root is a simulated board laid out under that folder
// (card, board image, device files and the simulator's own logs in "sim/").
// Every absolute path the recorder uses goes through board_path().

// Reads "--root DIR" from the command line, else the STAVIK_ROOT variable,
// and STAVIK_ZONEINFO for the zone-file folder. Call once before anything
// else of the recorder runs.
void board_init_from_args(int argc, char** argv);

void set_board_root(const std::string& root);
const std::string& board_root();

// True when the recorder runs on a simulated board.
bool board_is_sim();

// The root put in front of an absolute board path ("/dev/watchdog").
std::string board_path(const std::string& absolute_path);

// A file of the simulated board's own state or logs: "<root>/sim/<name>".
std::string sim_path(const std::string& name);

// The folder of the system's zone files ("/usr/share/zoneinfo" unless moved).
void set_zoneinfo_dir(const std::string& dir);
const std::string& zoneinfo_dir();

// Flushes the file systems (sync) on the board; a simulated board leaves
// the host's disks alone.
void board_sync();

// Appends one line to a simulator log ("<root>/sim/<name>"), prefixed with
// the recorder's wall time in milliseconds. Does nothing on the board.
void sim_log(const std::string& name, const std::string& line);
