#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

// Board command device, power-sense line, push button and watchdog.

inline constexpr const char* DEV_GPIO_DRV = "/dev/gpio_drv";
inline constexpr const char* DEV_POWER_GPIO = "/dev/power_gpio";
inline constexpr const char* DEV_BUTTON_GPIO = "/dev/button_gpio";
inline constexpr const char* DEV_WATCHDOG = "/dev/watchdog";

// Command bytes for DEV_GPIO_DRV.
enum : uint32_t {
  LED_BUTTON_ON = 0,
  LED_BUTTON_OFF = 1,
  LED_GPS_NOFIX = 2,
  LED_GPS_FIX = 5,
  LED_REC_STOP = 6,
  LED_BLINK_END = 10,
  LED_REC_NORMAL = 12,
  LED_REC_MANUAL = 13,
  LED_REC_EVENT = 14,
  LED_REC_PARKING = 15,
  LED_POWER_OFF = 16,
  GPIO_SYSTEM_END = 50,
  GPIO_REBOOT = 100,
};

// Exit status of a simulated board when the recorder asks for a reset.
inline constexpr int SIM_RESET_EXIT_CODE = 100;

// LED command; suppressed (result 0) while LED_flag is 1. 0 or -1.
int led_set(uint32_t led_index);
// Board command (system end, reset); never suppressed. 0 or -1.
// On a simulated board GPIO_REBOOT ends the process with SIM_RESET_EXIT_CODE.
int reboot_set(int32_t led_index);

// Starts the button thread, then the power thread.
int event_start();
// Starts the watchdog thread (heartbeat_server_thread).
int watchdog_start();
// Asks the button thread to end and waits for it (the end path's stop of
// the button; the thread is never cancelled, so it can never leave the
// day-log lock held).
void button_stop();

void* watchdog_main(void* arg);
void* power_main(void* arg);
void* button_main(void* arg);

// Button state: 2 armed, 0 pressed, 1 busy (a toggle prompt is playing; the
// prompt sets it back to 2).
extern std::atomic<int32_t> button_flag;
// Manual-recording trigger (never set by this board) and the motion trigger
// lock, statically initialised before any thread starts.
extern std::atomic<uint8_t> manual_mode_flag;
extern pthread_mutex_t manual_mode_flag_mutex;
extern pthread_mutex_t mod_status_flag_mutex;

// Power-sense debounce: one reading per call.
struct PowerDebounce {
  bool low_period = false;
  uint64_t low_start_ms = 0;
};
enum class PowerReading {
  Present,      // power present: flag 0, wait 200 ms
  LowStarted,   // first absent reading: read again at once
  LowWaiting,   // absent for less than 1000 ms: wait 200 ms
  Lost,         // absent for at least 1000 ms: flag 1, "Power OFF"
};
PowerReading power_debounce_step(PowerDebounce& state, uint8_t byte, uint64_t now_ms);

// Button: one reading per call; updates `flag` and tells what happened.
enum class ButtonEvent { None, Down, Up };
ButtonEvent button_step(std::atomic<int32_t>& flag, int byte);
