/*
 * Gives in-process tests a temporary folder tree shaped like the recorder's board and points the
 * recorder's path and clock settings at it for the object's lifetime. The folders exist before the
 * root is switched, and the root is switched back before they are deleted. The destructor sets an
 * empty root, not the earlier one, so only one object should be alive at a time.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board_paths.h"
#include "clock.h"

// A throw-away simulated board root for tests that call recorder functions
// in-process: the card folders exist, the clock is the real one.
class TestRoot {
 public:
  TestRoot() {
    std::string pattern = std::filesystem::temp_directory_path() / "spine-XXXXXX";
    path_ = mkdtemp(pattern.data());
    for (const char* dir : {"/mnt/mmc/Quorvane/Config", "/mnt/mmc/Quorvane/System", "/mnt/mmc/Quorvane/Record",
                            "/sim", "/dev/misc"}) {
      std::filesystem::create_directories(path_ + dir);
    }
    set_board_root(path_);
    clock_use_real();
  }
  ~TestRoot() {
    clock_use_real();
    set_board_root("");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string config(const std::string& name) const { return path_ + "/mnt/mmc/Quorvane/Config/" + name; }

  // Makes no folders: the parent must be one that the constructor made or the test added.
  void write(const std::string& relative, const std::string& data) const {
    std::ofstream(path_ + "/" + relative, std::ios::binary) << data;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(path_ + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string read_abs(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Everything the day logs of this root hold.
  std::string day_logs() const {
    std::string all;
    // Files come in no fixed order, so do not rely on the order of text across several logs.
    for (const auto& entry : std::filesystem::directory_iterator(path_ + "/mnt/mmc/Quorvane/System")) {
      all += read_abs(entry.path());
    }
    return all;
  }

 private:
  std::string path_;
};
