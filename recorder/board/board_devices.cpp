/*
 * Drives the board's small devices: command bytes for LEDs and reset, the power-sense line, the
 * push button and the watchdog. Three threads poll or feed their devices, while the decisions sit
 * in two step functions that take one reading each and do no I/O. The power thread sets
 * power_status_flag, which in turn makes the watchdog thread let go of its device. On a simulated
 * board the same paths lead to plain files, and commands and feeds are logged. The button thread
 * is the only one that can be stopped and joined; the other two detach themselves.
 */
#include "board_devices.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "board_paths.h"
#include "capture_rings.h"
#include "clock.h"
#include "command_runner.h"
#include "main_app.h"
#include "aplay.h"
#include "rk_config.h"

// Starts armed, so the first press counts.
std::atomic<int32_t> button_flag{2};
std::atomic<uint8_t> manual_mode_flag{0};
pthread_mutex_t manual_mode_flag_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mod_status_flag_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr const char* kHungTaskTimeout = "/proc/sys/kernel/hung_task_timeout_secs";
constexpr uint32_t kPowerPollMs = 200;
constexpr uint64_t kPowerLossMs = 1000;
constexpr uint32_t kButtonPollMs = 100;
constexpr uint32_t kWatchdogPeriodMs = 10000;
constexpr uint32_t kWatchdogSliceMs = 100;

pthread_t power_thread;
pthread_t button_thread;
pthread_t heartbeat_server_thread;
bool button_thread_started = false;
std::atomic<bool> button_stop_requested{false};
int fd_power = -1;
int fd_button = -1;

// One command byte to the board's command device. On a simulated board the
// byte is logged with its time instead; the device file must exist there
// too, so a board without the device behaves the same.
int gpio_write(uint32_t command, const char* caller) {
  // The device is opened and closed for every command, so no descriptor is shared between calling
  // threads.
  std::string device = board_path(DEV_GPIO_DRV);
  int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC | (board_is_sim() ? O_APPEND : 0));
  if (fd < 0) {
    printf("[%s] : Unable to open %s file \n", caller, DEV_GPIO_DRV);
    return -1;
  }
  // Only the low byte is sent; the command values in the header go up to 100 and fit.
  uint8_t byte = uint8_t(command);
  ssize_t written = board_is_sim() ? 1 : write(fd, &byte, 1);
  close(fd);
  if (written != 1) {
    printf("[%s] : wrtie fail ", caller);
    return -1;
  }
  sim_log("gpio_drv.log", std::to_string(byte));
  return 0;
}

// One byte of a GPIO line. The board's driver answers every read with the
// line's state; a simulated line is a file whose first byte the harness
// rewrites, so it is read at offset 0 each time.
ssize_t read_line(int fd, uint8_t* byte) {
  return board_is_sim() ? pread(fd, byte, 1, 0) : read(fd, byte, 1);
}

// `detached_format` is used as the printf format and must take exactly one string, the thread's
// name.
void detach_self(const char* name, const char* detached_format) {
  if (pthread_detach(pthread_self()) != 0) {
    printf("%s : Error pthread_detatch", name);
  } else {
    printf(detached_format, name);
  }
}

bool start_thread(pthread_t* thread, void* (*body)(void*), const char* failure_text) {
  int rc = pthread_create(thread, nullptr, body, nullptr);
  if (rc != 0) {
    // pthread_create returns its error and does not set errno, so the code is copied there for
    // perror to print.
    errno = rc;
    perror(failure_text);
    return false;
  }
  return true;
}

// True on power loss or an I/O error stop, the two cases in which watchdog_main gives up feeding.
bool watchdog_release_due() { return power_status_flag == 1 || closeapp_flag == CLOSEAPP_IO_ERROR; }

}  // namespace

int led_set(uint32_t led_index) {
  if (LED_flag == 1) {
    printf("\nLED disable %d\n", main_rk.rk_config.led_recording);
    return 0;
  }
  return gpio_write(led_index, "led_set");
}

int reboot_set(int32_t led_index) {
  int result = gpio_write(uint32_t(led_index), "reboot_set");
  if (led_index == int32_t(GPIO_REBOOT) && board_is_sim()) {
    // The simulated board "resets": the run ends here with its own status.
    fflush(stdout);
    // _exit runs no exit handlers and flushes no stdio buffers, hence the fflush before it. This
    // is reached even when the command could not be written.
    _exit(SIM_RESET_EXIT_CODE);
  }
  return result;
}

// Any byte other than 1 counts as absent, and a single 1 cancels the period. Absent at 5000 gives
// LowStarted, at 5200 LowWaiting, and at 6000 the difference reaches 1000 and gives Lost.
PowerReading power_debounce_step(PowerDebounce& state, uint8_t byte, uint64_t now_ms) {
  if (byte == 1) {
    state.low_period = false;
    return PowerReading::Present;
  }
  if (!state.low_period) {
    state.low_period = true;
    state.low_start_ms = now_ms;
    return PowerReading::LowStarted;
  }
  if (now_ms - state.low_start_ms < kPowerLossMs) return PowerReading::LowWaiting;
  // Clearing the period makes the next absent reading start a new one, so a lasting outage is
  // reported as Lost again after another full second.
  state.low_period = false;
  return PowerReading::Lost;
}

// The flag goes from 2 to 0 on a press and from 0 to 1 on the release. A held button therefore
// gives one Down, and presses are ignored until something sets the flag back to 2. Bytes other
// than 0 and 1, such as the -1 of a failed read, change nothing.
ButtonEvent button_step(std::atomic<int32_t>& flag, int byte) {
  if (byte == 0 && flag == 2) {
    flag = 0;
    return ButtonEvent::Down;
  }
  if (byte == 1 && flag == 0) {
    flag = 1;
    return ButtonEvent::Up;
  }
  return ButtonEvent::None;
}

void* power_main(void*) {
  detach_self("power_main", "%s : Thread Detached\n");
  fd_power = open(board_path(DEV_POWER_GPIO).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_power < 0) printf("%s : Unable to open %s file\n", "power_main", DEV_POWER_GPIO);
  // Linux takes a hung-task timeout of 0 as no hung-task check at all.
  CommandRunner::write_board_file(kHungTaskTimeout, "0", false);
  PowerDebounce debounce;
  for (;;) {
    uint8_t byte = 0;
    ssize_t got = read_line(fd_power, &byte);
    // Also the way out after a failed open: reading descriptor -1 fails at once and the thread
    // ends. There is no other exit from this loop.
    if (got != 1) {
      printf("[%s] : Power Return = %d(%d)\n", "power_main", int(got), errno);
      if (fd_power >= 0) close(fd_power);
      puts("End power_thread");
      return nullptr;
    }
    // Held over the debounce step and its consequences, so others taking the mutex see the flag
    // and the parking removal as one change. The sleep comes after the unlock.
    pthread_mutex_lock(&power_status_mutex);
    PowerReading reading = power_debounce_step(debounce, byte, clock_mono_ms());
    // Power that returns clears the flag again, also after a loss has been reported.
    if (reading == PowerReading::Present) power_status_flag = 0;
    if (reading == PowerReading::Lost) {
      log_write("Power OFF\n");
      power_status_flag = 1;
      wake_writer();  // it finishes the recording at once
      removeparking();
    }
    pthread_mutex_unlock(&power_status_mutex);
    // The first absent reading is repeated without a pause; every other result waits one poll.
    if (reading != PowerReading::LowStarted) clock_sleep_ms(kPowerPollMs);
  }
}

void* button_main(void*) {
  fd_button = open(board_path(DEV_BUTTON_GPIO).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_button < 0) printf("[%s] : Unable to open %s file \n", "button_main", DEV_BUTTON_GPIO);
  CommandRunner::write_board_file(kHungTaskTimeout, "0", false);
  while (closeapp_flag == 0 && !button_stop_requested) {
    uint8_t byte = 0xff;
    // A failed read becomes -1, which button_step ignores, so the thread keeps polling where the
    // power thread would end.
    int value = read_line(fd_button, &byte) == 1 ? byte : -1;
    switch (button_step(button_flag, value)) {
      case ButtonEvent::Down:
        puts("Key event = down");
        break;
      case ButtonEvent::Up:
        log_write("Key event = up\n");
        audio_play(AUDIO_TOGGLE_PARKING);
        break;
      case ButtonEvent::None:
        break;
    }
    clock_sleep_ms(kButtonPollMs);
  }
  if (fd_button >= 0) close(fd_button);
  fd_button = -1;
  return nullptr;
}

void* watchdog_main(void*) {
  detach_self("watchdog_main", "%s : Thread Detached]\n");
  std::string device = board_path(DEV_WATCHDOG);
  // A simulated watchdog is a plain file: every feed is appended to it.
  int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC | (board_is_sim() ? O_APPEND : 0));
  if (fd < 0) {
    perror("watchdog");
    // Ends the whole process, not just this thread, when the watchdog cannot be opened.
    exit(1);
  }
  for (;;) {
    const char feed = 0;
    if (write(fd, &feed, 1) != 1) {
      log_write("%s:%d\n", "watchdog_main", __LINE__);
      close(fd);
      return nullptr;
    }
    sim_log("watchdog.log", "feed");
    if (watchdog_release_due()) {
      // A 'V' as the last write before close is the Linux watchdog's sign for an intended close,
      // which lets the driver stop the timer. A plain close would leave it running, so no feed may
      // follow this byte.
      const char release = 'V';
      if (write(fd, &release, 1) == 1) sim_log("watchdog.log", "V");
      clock_sleep_ms(1000);
      close(fd);
      return nullptr;
    }
    // The next feed comes after the period, or at once when power is lost
    // so the watchdog is let go before the end path's long waits.
    const uint64_t next_feed = clock_mono_ms() + kWatchdogPeriodMs;
    for (uint64_t now = clock_mono_ms(); now < next_feed && !watchdog_release_due(); now = clock_mono_ms()) {
      // Sleeping in slices of at most 100 ms lets a release be noticed within about that time
      // instead of after the 10 s period. The last slice is cut to what is left.
      clock_sleep_ms(uint32_t(std::min<uint64_t>(kWatchdogSliceMs, next_feed - now)));
    }
  }
}

int watchdog_start() {
  start_thread(&heartbeat_server_thread, watchdog_main, "pthread_create");
  return 0;
}

int event_start() {
  button_stop_requested = false;
  // The result is kept because button_stop may join only a thread that was really created.
  button_thread_started = start_thread(&button_thread, button_main, "pthread_create : button_thread");
  clock_sleep_ms(1);
  start_thread(&power_thread, power_main, "pthread_create : power_thread");
  clock_sleep_ms(1);
  return 0;
}

// Returns after the thread has finished its current pass, including a prompt call and the 100 ms
// poll. A second call does nothing.
void button_stop() {
  if (!button_thread_started) return;
  button_stop_requested = true;
  pthread_join(button_thread, nullptr);
  button_thread_started = false;
}
