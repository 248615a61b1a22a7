#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "clock.h"
#include "rk_config.h"

// A simulated board under one root folder, and the recorder process that
// runs on it. Used by simdrive and the recorder's black-box tests.

struct SimLayout {
  RKConfig config{};            // written as "Config/config.bin"
  bool write_config = true;
  // "Config/version.bin"; unset: the card image of the board's model.
  std::optional<std::string> version_bin;
  std::string kernel_version = "1.33";
  std::string system_info = "Model=VM420G\n";
  bool write_system_info = true;
  bool gps_inittab = true;      // getty on ttyS0 commented out
  int prompt_ms = 1000;         // length of every prompt WAV
  SimLayout();
  // A set with a GPS receiver, as the recorder's variant check sees it: the
  // GPS model (or no model) and the serial console free for the receiver.
  bool gps_set() const;
  // The card image's version.bin: the GPS model's client version ends in
  // "G", so the viewer's GPS edition accepts its card.
  std::string card_version() const;
};

class SimBoard {
 public:
  explicit SimBoard(std::string root);
  ~SimBoard();
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  const std::string& root() const { return root_; }
  std::string card() const { return root_ + "/mnt/mmc/Quorvane"; }

  // Lays out the board image, devices and card. Fails (with a reason) on a
  // folder that holds something other than a simulated board.
  bool lay_out(const SimLayout& layout, std::string* error);

  // Starts the recorder on the scaled clock with the given virtual start;
  // its prompts play into "sim/played.raw" through a private ALSA setup.
  bool start(const std::string& stavik, double scale, int64_t start_epoch_ms, const std::string& tz,
             std::string* error);
  int64_t now_ms() const;            // virtual wall time of the run
  int64_t elapsed_ms() const;        // virtual time since start
  void sleep_virtual_ms(int64_t ms) const;

  void set_power(bool present) const;
  void set_button(bool pressed) const;
  void set_acceleration(int16_t x, int16_t y, int16_t z) const;
  void set_rtc_offset(int64_t seconds) const;

  // Exit status of the recorder (100 = reset requested), or -1 after
  // `real_timeout_s` (the recorder is then killed).
  int wait_exit(double real_timeout_s);
  bool exited();
  int status() const { return status_; }

  // Polls a file under the root until it contains `text`; false when the
  // recorder exited or `real_timeout_s` passed first.
  bool wait_for_text(const std::string& relative, const std::string& text, double real_timeout_s);

  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // The day log "System/YYYYMMDD.log" the recorder wrote last (the one of
  // the run's first virtual day before anything is written).
  std::string day_log() const;

 private:
  std::string root_;
  ScaledClockParams clock_{};
  pid_t pid_ = -1;
  int status_ = -1;
};

// Writes a small tone WAV (8 kHz mono 16-bit).
bool write_tone_wav(const std::string& path, int milliseconds);
