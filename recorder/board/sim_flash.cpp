/*
 * Puts two small shell scripts under a simulated board's root in place of the NAND erase and write
 * commands, so that running them works on ordinary partition files. The folders are made first,
 * because write_tool() creates only the file itself.
 */
#include "sim_flash.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr const char* kEraseScript =
    "#!/bin/sh\n"
    "# Simulated NAND erase: the partition file is emptied.\n"
    "root=$(dirname \"$0\")/../..\n"
    "[ -e \"$root/sim/fail_flash_eraseall\" ] && exit 1\n"
    ": > \"$1\"\n";

constexpr const char* kWriteScript =
    "#!/bin/sh\n"
    "# Simulated NAND write: the image is copied into the partition file.\n"
    "root=$(dirname \"$0\")/../..\n"
    "[ -e \"$root/sim/fail_nandwrite\" ] && exit 1\n"
    "[ \"$1\" = \"-p\" ] && shift\n"
    "cat \"$2\" > \"$1\"\n";

bool write_tool(const fs::path& path, const char* script) {
  // The temporary stream closes at the end of this statement, so the script is written out before
  // its size is checked.
  std::ofstream(path, std::ios::trunc) << script;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
  return !ec && fs::file_size(path, ec) > 0;
}

}  // namespace

bool sim_lay_out_flash_tools(const std::string& root) {
  std::error_code ec;
  fs::create_directories(root + "/usr/sbin", ec);
  fs::create_directories(root + "/dev/mtd", ec);
  if (ec) return false;
  return write_tool(root + "/usr/sbin/flash_eraseall", kEraseScript) &&
         write_tool(root + "/usr/sbin/nandwrite", kWriteScript);
}
