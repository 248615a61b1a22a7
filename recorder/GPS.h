#pragma once

// The GPS receiver on the serial port "/dev/ttyS0": a thread polls the port,
// cuts the received NMEA text into blocks that each begin with an RMC
// sentence, and hands every block to insert_gps_data, which stamps its
// lines with the local time, judges the fix, drives the GPS LED, sets the
// RTC from the receiver at most every 10 s, keeps the speed shown in the
// video stamp and puts the stamped block into the GPS ring.
//
// Receiver text is untrusted: only sentences whose "*hh" checksum matches
// are used or stored, and every field is bounded and range-checked before
// it reaches the RTC, the speed stamp or a buffer.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

#include "nmea.h"

struct MainRK;
struct RKFileFormat;

struct serial_info {
    int fd;
    char dev_path[256];
    int baudrate;
    int data_bits;
    char parity;
    int stop_bit;
    int hw_fc;
    int wait_read;
    struct termios termio[2];  // the setting applied, the one found
};

inline constexpr const char* GPS_DEVICE = "/dev/ttyS0";
inline constexpr size_t GPS_RX_BUFFER_SIZE = 2048;
inline constexpr size_t GPS_READ_MAX = 1024;
inline constexpr size_t GPS_CUT_LENGTH = 601;
inline constexpr uint64_t GPS_RTC_WRITE_MS = 10000;
inline constexpr uint32_t GPS_VALID_MAX = 4;

// --- NMEA text ----------------------------------------------------------------

// Field `index` of a sentence (0 = the talker and type), without the
// checksum; empty when the sentence has fewer fields.
std::string_view nmea_field(std::string_view sentence, int index);
// Keeps only the lines of a block that are sentences with a good checksum;
// the line breaks stay. False when no such sentence is left.
bool gps_keep_checked_sentences(std::string& block);

// --- Receive buffer and block cutting -------------------------------------------

// Bytes a read may add to a receive buffer holding `held` bytes.
size_t gps_read_room(size_t held);
// Appends received text to the receive buffer and cuts the finished blocks
// out of it, oldest first. The buffer never grows past its 2048 bytes.
std::vector<std::string> gps_receive(std::string& buffer, std::string_view data);

// --- Blocks -----------------------------------------------------------------------

// The stamp of a block: "[ms]" with the time counted in local time as if UTC.
std::string gps_stamp(uint64_t utc_ms);
// Builds the stamped text of block `input` that follows its first stamp
// into `data`; gives its length.
size_t inserttime(std::string& data, std::string_view input, std::string_view stamp);
// 1 when the block holds a fix: GGA quality 1 or 2, HDOP below 3.0, RMC
// status A; else 0.
int isvalid_gps_data(std::string_view input);
// Copies field 1 (index 0, UTC time), 9 (index 1, date) or 7 (index 2,
// speed in knots) of the first RMC sentence into `output` (at most
// `output_size` - 1 characters, terminated). Gives the length, or -1 when
// there is no RMC sentence.
int Get_gps_data(std::string_view input, int index, char* output, size_t output_size);
// The RMC time "hhmmss.sss" and date "ddmmyy" as seconds since 1970 (UTC);
// -1 when either is malformed or out of range.
time_t gps_utc_time(std::string_view time_field, std::string_view date_field);
// Speed of a knots field in the unit of the speed type (0 km/h, else MPH),
// truncated and kept within 0..999.
int32_t gps_speed(std::string_view knots_field, int32_t speed_type);

// One block: 0. `now` is the clock reading in ms.
int insert_gps_data_at(const char* inputdata, size_t size, uint64_t now);
int insert_gps_data(const char* inputdata, size_t size);

// --- Thread and side file -----------------------------------------------------------

int GPS_Start(MainRK* main_rk);
void* GPS_main(void* arg);
// True once the (detached) GPS thread has finished, or was never started.
bool gps_thread_ended();
// Clears the GPS state (block flags, validity, RTC time, ring positions).
void gps_reset_state();
