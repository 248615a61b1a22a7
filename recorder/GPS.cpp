/*
 * Runs the receiver side of GPS capture on one detached thread: GPS_main opens the port, poll_port
 * reads it, gps_receive cuts the bytes into blocks, and insert_gps_data_at checks, stamps and
 * stores each block through put_in_ring. The flags and times of the block state are plain globals
 * without a lock, so gps_reset_state has to run before the thread is created, as GPS_Start does.
 * The ring slots are shared with other code and are touched only under their own mutex. A lost
 * port ends the inner loop of GPS_main, which closes it and opens it again until closeapp_flag is
 * set.
 */
#include "GPS.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board_devices.h"
#include "board_paths.h"
#include "capture_rings.h"
#include "clock.h"
#include "decimal_text.h"
#include "main_app.h"
#include "rtc.h"
#include "video_capture.h"

namespace {

constexpr uint32_t kIdlePollMs = 100;
constexpr uint32_t kAfterBlockMs = 500;
constexpr uint32_t kAfterFailedReadMs = 10;
constexpr uint32_t kReopenWaitMs = 1000;
// Compared with ">", so the port is reopened at the fourth counted failure without a successful
// read in between.
constexpr int kFailedReadsBeforeReopen = 3;
constexpr int32_t kMaxSpeed = 999;
constexpr int kSpeedTypeNone = 2;
constexpr std::string_view kRmcHead = "$GPRMC,";
constexpr std::string_view kGgaHead = "$GPGGA";

// fd is -1 while the port is closed; close_port relies on this to be callable twice.
serial_info serial{-1, {}, 9600, 8, 'N', 1, 0, 0, {}};
const RKConfig* gps_config = &main_rk.rk_config;

// Block state of the GPS thread.
bool binputdata = false;
// A counter from 0 to GPS_VALID_MAX rather than a flag; set_gps_led moves it up and down.
uint32_t isvalid = 0;
// Stamp in ms of the last RTC attempt. The 0 after a reset lets the first valid block set the RTC
// at once.
uint64_t t_rtcwrite = 0;
uint64_t busy_report_time = 0;

// SIGIO ends the process by default; with this empty handler installed it does nothing.
void sig_handler(int) {}

// Gives the line from `start` up to the line feed, without trailing carriage returns. The result
// is a view into `text` and lives no longer than it; `start` may equal the size but not exceed it.
std::string_view line_at(std::string_view text, size_t start) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The first sentence starting with `head` whose checksum matches; with
// `after_line_break` only sentences that follow a line break count.
std::string_view first_checked_sentence(std::string_view text, std::string_view head, bool after_line_break) {
    const std::string pattern = after_line_break ? "\n" + std::string(head) : std::string(head);
    // The search goes on one character after a failed match, so a damaged sentence does not hide a
    // good one behind it.
    for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) {
        std::string_view sentence = line_at(text, at + (after_line_break ? 1 : 0));
        if (nmea_checksum_ok(sentence)) return sentence;
    }
    return {};
}

// True for empty text as well, so callers check the length first.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Does no checks: both positions must exist and hold digits. "0930" at 2 gives 30.
int two_digits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// A plain decimal number ("12", "0.9", "26.998"); false for anything else.
bool parse_decimal(std::string_view text, double* value) {
    if (text.empty() || text.size() > 15) return false;
    bool digit = false;
    bool point = false;
    // Signs, exponents and spaces all fail here, so a parsed value is never negative.
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // A lone "." passes the loop but holds no number.
    if (!digit) return false;
    *value = ParseDecimal(text).value_or(0);
    return true;
}

// An empty or malformed field counts as bad precision. The limit is exclusive: "2.9" passes, "3.0"
// does not.
bool hdop_ok(std::string_view field) {
    double hdop = 0;
    return parse_decimal(field, &hdop) && hdop < 3.0;
}

// Lights the fix LED at the first valid block but turns it back only when the counter has run
// down, so short dropouts do not make it flicker. After four or more valid blocks the count is 4,
// and the fourth invalid block in a row switches to LED_GPS_NOFIX.
void set_gps_led(bool valid) {
    if (valid) {
        if (isvalid == 0) led_set(LED_GPS_FIX);
        isvalid = std::min(isvalid + 1, GPS_VALID_MAX);
        return;
    }
    if (isvalid > 0) --isvalid;
    if (isvalid == 0) led_set(LED_GPS_NOFIX);
}

void set_rtc_from_fix(std::string_view block, uint64_t g) {
    // Larger than the 10 and 6 characters gps_utc_time accepts; a longer field is cut to 15 and
    // still fails its length check.
    char time_field[16];
    char date_field[16];
    Get_gps_data(block, 0, time_field, sizeof time_field);
    Get_gps_data(block, 1, date_field, sizeof date_field);
    const time_t t = gps_utc_time(time_field, date_field);
    const std::string text(block);
    // Inside the waiting time a bad time is only printed. With the last attempt at 50000, a block
    // at 60000 still waits and one at 60001 sets the RTC.
    if (g <= t_rtcwrite + GPS_RTC_WRITE_MS) {
        if (t < 0) printf("---------[WRONG GPS] %s\n", text.c_str());
        return;
    }
    if (t >= 0) {
        tm fields;
        gmtime_r(&t, &fields);
        printf("---------[write_rtc] %04d-%02d-%02d %02d:%02d:%02d\n", fields.tm_year + 1900, fields.tm_mon + 1,
               fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
        // The receiver gives UTC: the RTC takes its fields unchanged.
        write_rtc(t, 1);
    } else {
        printf("---------[WRONG GPS] %s\n", text.c_str());
    }
    // Advanced after a malformed time too, so the next attempt also waits the full interval.
    t_rtcwrite = g;
}

// Stores one block in the slot at gpsBufIdx. When that slot is still occupied the new block is
// dropped, nothing is overwritten and the index stays, so the next block tries the same slot.
void put_in_ring(const std::string& stamp, const std::string& text, uint64_t g) {
    const long position = gpsBufIdx;
    GPSBuf& slot = gps_buf[position];
    pthread_mutex_lock(&gps_mutex[position]);
    if (slot.buffer_status != 0) {
        printf("[buffer_status == 1] %llu(%ld)\n", static_cast<unsigned long long>(g), position);
        if (gps_busy_report_to_day_log(g, busy_report_time)) {
            log_write("[buffer_status == 1] %llu(%ld)\n", static_cast<unsigned long long>(g), position);
        }
        pthread_mutex_unlock(&gps_mutex[position]);
        return;
    }
    busy_report_time = 0;
    // Clears what a longer earlier block left behind the new text.
    memset(slot.axisData, 0, sizeof slot.axisData);
    const size_t stamp_bytes = std::min(stamp.size(), sizeof slot.axisData);
    memcpy(slot.axisData, stamp.data(), stamp_bytes);
    // Text that does not fit behind the stamp is cut. A full slot has no terminating zero, so
    // `size` tells where the data ends.
    const size_t text_bytes = std::min(text.size(), sizeof slot.axisData - stamp_bytes);
    memcpy(slot.axisData + stamp_bytes, text.data(), text_bytes);
    slot.size = uint32_t(stamp_bytes + text_bytes);
    slot.buffer_status = 1;
    slot.timeStamp = g;
    pthread_mutex_unlock(&gps_mutex[position]);
    // The index moves on only after the slot is complete and unlocked, and the writer is woken
    // last, when there is something to take.
    gpsBufIdx = ring_next(position, GPS_BUF_COUNT);
    currGPSBufIdx = gpsBufIdx.load();
    wake_writer();
}

// Reads the stamp in the slot before the write position, that of the last stored block; blocks
// dropped by put_in_ring do not show up here.
uint64_t previous_block_time() {
    const long previous = ring_prev(gpsBufIdx, GPS_BUF_COUNT);
    pthread_mutex_lock(&gps_mutex[previous]);
    const uint64_t time = gps_buf[previous].timeStamp;
    pthread_mutex_unlock(&gps_mutex[previous]);
    return time;
}

// --- Serial port ----------------------------------------------------------------

void fill_serial() {
    serial.fd = -1;
    snprintf(serial.dev_path, sizeof serial.dev_path, "%s", GPS_DEVICE);
    // Descriptive only: the line speed and format are set by the constants in open_port.
    serial.baudrate = 9600;
    serial.data_bits = 8;
    serial.parity = 'N';
    serial.stop_bit = 1;
    serial.hw_fc = 0;
}

// A missing port is reported once, not at every retry.
bool open_failure_reported = false;

// The port must be closed before this call, because fill_serial overwrites fd without closing it.
// On failure fd stays -1.
bool open_port() {
    fill_serial();
    struct sigaction action {};
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGIO, &action, nullptr) < 0) {
        puts("can't set signal handler");
        return false;
    }
    const std::string path = board_path(serial.dev_path);
    // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the port from becoming
    // the controlling terminal, and O_CLOEXEC keeps it out of programs started later.
    serial.fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (serial.fd < 0) {
        if (!open_failure_reported) printf("can't open %s\n", serial.dev_path);
        open_failure_reported = true;
        return false;
    }
    open_failure_reported = false;
    fcntl(serial.fd, F_SETFL, O_NONBLOCK);
    tcgetattr(serial.fd, &serial.termio[1]);
    termios& setting = serial.termio[0];
    setting = termios{};
    // ICRNL turns carriage returns into line feeds, so a line ending in CR LF arrives with two
    // line feeds. That is the pair inserttime looks for.
    setting.c_iflag = IGNPAR | ICRNL;
    setting.c_oflag = 0;
    setting.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    // No canonical mode and no echo: bytes can be read as they arrive, not only after a full line.
    setting.c_lflag = 0;
    setting.c_cc[VMIN] = 1;
    setting.c_cc[VTIME] = 1;
    cfsetispeed(&setting, B9600);
    cfsetospeed(&setting, B9600);
    tcflush(serial.fd, TCIFLUSH);
    tcsetattr(serial.fd, TCSANOW, &setting);
    return true;
}

void close_port() {
    if (serial.fd < 0) return;
    tcflush(serial.fd, TCIFLUSH);
    close(serial.fd);
    serial.fd = -1;
}

bool stopping() { return closeapp_flag != 0; }

void sleep_ms(uint32_t ms) { clock_sleep_ms(ms); }

// One poll of the port. Gives false when the port must be set up again:
// repeated I/O errors, or the feeding side hung up (a failed byte count or
// an empty read, which a hung-up terminal gives instead of EIO).
bool poll_port(std::string& buffer, int& failures, bool& reported) {
    int waiting = 0;
    ssize_t got = 0;
    char data[GPS_READ_MAX];
    int err = 0;
    if (ioctl(serial.fd, FIONREAD, &waiting) < 0) {
        got = -1;
        err = errno;
    } else if (waiting <= 0) {
        // A quiet line is no failure, but it does not clear the failure count either.
        sleep_ms(kIdlePollMs);
        return true;
    } else {
        // gps_receive leaves at most GPS_CUT_LENGTH (601) bytes behind, so the room is min(1024,
        // 2047 - 601) = 1024 and never 0. An empty read therefore cannot come from a request for
        // zero bytes.
        got = read(serial.fd, data, gps_read_room(buffer.size()));
        err = got < 0 ? errno : 0;
    }
    if (got <= 0) {
        // Logged once per run of failures; the next successful read arms it again.
        if (!reported) log_write("no read(%d) - %d\n", int(got), err);
        reported = true;
        // Other errors, such as EAGAIN, are retried without counting towards a reopen.
        if (got == 0 || err == EIO || err == EBADF || err == ENOTTY) ++failures;
        if (failures > kFailedReadsBeforeReopen) return false;
        sleep_ms(kAfterFailedReadMs);
        return true;
    }
    failures = 0;
    reported = false;
    for (const std::string& block : gps_receive(buffer, std::string_view(data, size_t(got)))) {
        insert_gps_data(block.data(), block.size());
    }
    // At 9600 baud and 10 bits per character about 480 bytes arrive during this pause, which one
    // read of 1024 can take.
    sleep_ms(kAfterBlockMs);
    return true;
}

}  // namespace

// --- NMEA text ----------------------------------------------------------------

std::string_view nmea_field(std::string_view sentence, int index) {
    // The checksum is cut off first so that it does not stick to the last field: field 2 of
    // "$GPGGA,a,b*00" is "b".
    const size_t star = sentence.rfind('*');
    if (star != std::string_view::npos) sentence = sentence.substr(0, star);
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        const size_t comma = sentence.find(',', start);
        if (comma == std::string_view::npos) return {};
        start = comma + 1;
    }
    const size_t end = sentence.find(',', start);
    return sentence.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool gps_keep_checked_sentences(std::string& block) {
    std::string kept;
    kept.reserve(block.size());
    bool any = false;
    size_t start = 0;
    while (start <= block.size()) {
        const size_t end = block.find('\n', start);
        std::string_view line = line_at(block, start);
        if (nmea_checksum_ok(line)) {
            kept.append(line);
            any = true;
        }
        if (end == std::string::npos) break;
        // The break stays even when its line was dropped, so that a GGA sentence further on still
        // follows a line break, as isvalid_gps_data requires.
        kept += '\n';
        start = end + 1;
    }
    block = std::move(kept);
    return any;
}

// --- Receive buffer and block cutting -------------------------------------------

size_t gps_read_room(size_t held) {
    // One byte is kept free: holding 100 bytes allows the full 1024, holding 1500 allows 2048 - 1
    // - 1500 = 547.
    const size_t free_bytes = held + 1 < GPS_RX_BUFFER_SIZE ? GPS_RX_BUFFER_SIZE - 1 - held : 0;
    return std::min(GPS_READ_MAX, free_bytes);
}

std::vector<std::string> gps_receive(std::string& buffer, std::string_view data) {
    // Input beyond the room is dropped; poll_port limits its read by the same function, so it
    // loses nothing here.
    buffer.append(data.substr(0, gps_read_room(buffer.size())));
    std::vector<std::string> blocks;
    // The search starts at 1 because position 0 is the head of the current block. A block counts
    // as finished only when the next head arrives, so the newest one stays in the buffer.
    for (size_t at = buffer.find("$GPRMC", 1); at != std::string::npos; at = buffer.find("$GPRMC", 1)) {
        blocks.push_back(buffer.substr(0, at));
        buffer.erase(0, at);
    }
    if (buffer.size() <= GPS_CUT_LENGTH) return blocks;
    size_t lf = std::string::npos;
    // Looks for the last line feed, leaving out both ends: a cut at 0 would give an empty block
    // and remove nothing. The size is above 601 here, so the subtraction cannot wrap.
    for (size_t i = buffer.size() - 2; i >= 1; --i) {
        if (buffer[i] == '\n') {
            lf = i;
            break;
        }
    }
    if (lf == std::string::npos) {
        buffer.clear();
        return blocks;
    }
    blocks.push_back(buffer.substr(0, lf));
    // The line feed itself stays at the front of the rest, one way a block can begin with a line
    // break.
    buffer.erase(0, lf);
    // What is left is still too long for any block start: line noise.
    if (buffer.size() > GPS_CUT_LENGTH) buffer.clear();
    return blocks;
}

// --- Blocks -----------------------------------------------------------------------

std::string gps_stamp(uint64_t utc_ms) {
    const time_t seconds = time_t(utc_ms / 1000);
    tm local;
    localtime_r(&seconds, &local);
    // At UTC+9 the offset is 32400 s, so 1000 becomes "[32401000]". A negative offset wraps in the
    // unsigned cast and the sum still comes out right.
    const uint64_t local_ms = utc_ms + uint64_t(int64_t(local.tm_gmtoff) * 1000);
    return "[" + std::to_string(local_ms) + "]";
}

// Puts the stamp before each non-empty line except the first, whose stamp put_in_ring writes. With
// stamp "[5]", "A\n\nB" becomes "A\n\n[5]B" here and "[5]A\n\n[5]B" in the ring. Empty lines in
// between are skipped.
size_t inserttime(std::string& data, std::string_view input, std::string_view stamp) {
    data.clear();
    if (input.substr(0, 2) == "\n\n") {
        data.append("\n\n").append(stamp);
    } else if (!input.empty() && input[0] == '\n') {
        data.append("\n").append(stamp);
    }
    bool first = true;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        if (end > start) {
            if (!first) data.append("\n\n").append(stamp);
            data.append(input.substr(start, end - start));
            first = false;
        }
        start = end + 1;
    }
    // The size test keeps an input of just "\n\n" from getting its break twice.
    if (input.size() > 2 && input.substr(input.size() - 2) == "\n\n") data.append("\n\n");
    return data.size();
}

int isvalid_gps_data(std::string_view input) {
    // The RMC sentence may open the block, but the GGA sentence has to follow a line break.
    std::string_view gga = first_checked_sentence(input, kGgaHead, true);
    std::string_view rmc = first_checked_sentence(input, kRmcHead, false);
    if (gga.empty() || rmc.empty()) return 0;
    const std::string_view quality = nmea_field(gga, 6);
    const bool fixed = quality == "1" || quality == "2";
    return fixed && hdop_ok(nmea_field(gga, 8)) && nmea_field(rmc, 2) == "A" ? 1 : 0;
}

int Get_gps_data(std::string_view input, int index, char* output, size_t output_size) {
    static constexpr int kFieldOfIndex[] = {1, 9, 7};
    // Tested before the first write, so an output of size 0 is never touched. Without an RMC
    // sentence the output is an empty string, which lets callers ignore the result.
    if (output_size == 0 || index < 0 || index > 2) return -1;
    output[0] = '\0';
    std::string_view rmc = first_checked_sentence(input, kRmcHead, false);
    if (rmc.empty()) return -1;
    std::string_view field = nmea_field(rmc, kFieldOfIndex[index]);
    const size_t length = std::min(field.size(), output_size - 1);
    memcpy(output, field.data(), length);
    output[length] = '\0';
    return int(length);
}

time_t gps_utc_time(std::string_view time_field, std::string_view date_field) {
    // Exactly three fraction digits are required; they are checked but not used.
    if (time_field.size() != 10 || date_field.size() != 6 || time_field[6] != '.') return -1;
    if (!all_digits(time_field.substr(0, 6)) || !all_digits(time_field.substr(7)) || !all_digits(date_field)) {
        return -1;
    }
    tm fields{};
    fields.tm_hour = two_digits(time_field, 0);
    fields.tm_min = two_digits(time_field, 2);
    fields.tm_sec = two_digits(time_field, 4);
    fields.tm_mday = two_digits(date_field, 0);
    fields.tm_mon = two_digits(date_field, 2) - 1;
    // Two-digit years mean 2000 to 2099.
    fields.tm_year = 100 + two_digits(date_field, 4);
    if (fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 59 || fields.tm_mon < 0 || fields.tm_mon > 11 ||
        fields.tm_mday < 1) {
        return -1;
    }
    const tm asked = fields;
    // timegm normalizes its argument: "290225" turns into 1 March 2025, differs from the copy and
    // gives -1.
    const time_t t = timegm(&fields);
    // A day past the month's end would roll into the next month.
    return fields.tm_mday == asked.tm_mday && fields.tm_mon == asked.tm_mon ? t : -1;
}

int32_t gps_speed(std::string_view knots_field, int32_t speed_type) {
    double knots = 0;
    if (!parse_decimal(knots_field, &knots)) return 0;
    // "54.0" knots gives 100.008, so 100 km/h, or 62.1, so 62 MPH. An empty or malformed field has
    // already given 0.
    const double speed = knots * (speed_type == 0 ? 1.852 : 1.15);
    // Compared before the cast, because a 15-digit field would not fit an int32_t.
    return speed >= kMaxSpeed ? kMaxSpeed : int32_t(speed);
}

int insert_gps_data_at(const char* inputdata, size_t size, uint64_t now) {
    std::string block(inputdata, size);
    // A block without a good sentence leaves the LED, the speed and the ring as they were.
    if (!gps_keep_checked_sentences(block)) return 0;
    bool stepped_back = false;
    // The first block after a reset has no predecessor, so 0 is passed along with the first-block
    // flag.
    const uint64_t previous = binputdata ? previous_block_time() : 0;
    const uint64_t g =
        corrected_time_stamp(StampedStream::Gps, now, previous, tstampgps_revision, !binputdata, &stepped_back);
    binputdata = true;
    const std::string stamp = gps_stamp(g);

    const bool valid = isvalid_gps_data(block) == 1;
    set_gps_led(valid);
    if (valid) {
        set_rtc_from_fix(block, g);
        char knots[16];
        Get_gps_data(block, 2, knots, sizeof knots);
        if (gps_config->speed_type != kSpeedTypeNone) overlay_speed = gps_speed(knots, gps_config->speed_type);
    } else if (gps_config->speed_type != kSpeedTypeNone) {
        // Replaces the last speed so that it does not stay on display without a fix.
        overlay_speed = -1;
    }

    std::string text;
    if (block.find('\n') != std::string::npos) inserttime(text, block, stamp);
    // Only a block with a second non-empty line or a leading line break gets a stamp from
    // inserttime. Others are not stored, though they have already updated the LED and the speed.
    if (text.find(stamp) == std::string::npos) {
        printf("[invalid gps data] %lu not found(%lld)\n %s\n\n", static_cast<unsigned long>(gpsBufIdx.load()),
               static_cast<long long>(g), block.c_str());
        return 0;
    }
    put_in_ring(stamp, text, g);
    return 0;
}

int insert_gps_data(const char* inputdata, size_t size) { return insert_gps_data_at(inputdata, size, clock_now_ms()); }

// --- Thread -----------------------------------------------------------------------

void gps_reset_state() {
    binputdata = false;
    isvalid = 0;
    t_rtcwrite = 0;
    busy_report_time = 0;
    tstampgps_revision = 0;
    gpsBufIdx = 0;
    currGPSBufIdx = 0;
    for (long i = 0; i < GPS_BUF_COUNT; ++i) {
        pthread_mutex_lock(&gps_mutex[i]);
        // Status and size are enough to empty a slot; put_in_ring clears the text before reuse.
        gps_buf[i].buffer_status = 0;
        gps_buf[i].size = 0;
        gps_buf[i].timeStamp = 0;
        pthread_mutex_unlock(&gps_mutex[i]);
    }
}

namespace {
// The GPS thread is detached, so nothing can join it; this tells whether it
// has taken its last step.
std::atomic<bool> gps_thread_done{true};
}  // namespace

bool gps_thread_ended() { return gps_thread_done.load(); }

int GPS_Start(MainRK* main_rk) {
    gps_reset_state();
    // Set before the thread exists; set afterwards, it could overwrite the true of a thread that
    // had already ended.
    gps_thread_done = false;
    gps_config = &main_rk->rk_config;
    if (pthread_create(&main_rk->gps_thread, nullptr, GPS_main, nullptr) != 0) {
        // Recording goes on without GPS rather than ending the recorder.
        log_write("pthread_create : GPS_main failed (%d)\n", errno);
        gps_thread_done = true;
        return -1;
    }
    printf("pthread_create : GPS_main\n");
    return 0;
}

void* GPS_main(void*) {
    if (pthread_detach(pthread_self()) != 0) puts("pthread_detatch");
    printf("%s : Thread Detached]\n", "GPS_main");
    std::string buffer;
    while (!stopping()) {
        if (!open_port()) {
            sleep_ms(kReopenWaitMs);
            continue;
        }
        // Drops a half-received sentence so that it is not joined to the first bytes of the
        // reopened port.
        buffer.clear();
        log_write("GPS Start\n");
        int failures = 0;
        bool reported = false;
        while (!stopping() && poll_port(buffer, failures, reported)) {
        }
        close_port();
    }
    close_port();
    puts("Serial end.");
    log_write("Serial end.\n");
    // Has to stay the last step: whoever sees true may assume the thread touches nothing any more.
    gps_thread_done = true;
    return nullptr;
}
