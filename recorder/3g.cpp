/*
 * Turns accelerometer readings into a shock flag, parking mode changes and filled ring slots for
 * the writer. set_3g_gfactor configures the sensor, loads the thresholds and fills the reading
 * history; after it, insert_3g_data carries one sample per step through judging, parking count,
 * history and ring. The two auto_parking functions decide on a state passed to them, and apply
 * turns their answer into mod_mode_flag, which the step reads back to pick its thresholds. The
 * shock flag and the ring slots are guarded by mutexes, while a reset of the parking window
 * arrives as an atomic request.
 */
#include "3g.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "aplay.h"
#include "board_paths.h"
#include "bytes_be.h"
#include "capture_rings.h"
#include "clock.h"
#include "command_runner.h"
#include "file_format.h"
#include "main_app.h"
#include "motion_detect.h"

uint8_t sen_3g_event_flag = 0;
pthread_mutex_t sen_3g_event_mutex = PTHREAD_MUTEX_INITIALIZER;
GSensorThresholds g3_thresholds{};

namespace {

constexpr const char* kAccelerationFile = "/proc/smb380/acceleration";
constexpr int kBandwidth = 3;
constexpr int kRange = 1;

// State of the step; the main thread alone writes it.
uint64_t tcheck3g_old = 0;
AutoParking auto_parking;
// Set by the prompt thread, applied by the main thread's next step.
std::atomic<bool> auto_parking_reset_requested{false};
// False while the history holds no reading of the sensor (the set-up could
// not read it): the first reading then fills the history instead of being
// judged against zeros, which would look like a shock.
bool history_filled = false;

// One reading: exactly six bytes, or false after the step's message.
bool read_acceleration(GSample* sample) {
    int fd = open(board_path(kAccelerationFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("[3G]  Error : Failed to open acceleration file\n");
        return false;
    }
    uint8_t bytes[6];
    // Any result but 6 is a failure, including -1 from pread, so *sample is written only from a
    // full x, y, z triple.
    ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    close(fd);
    if (got != ssize_t(sizeof bytes)) {
        printf("[3G]  Error : Failed to read acceleration file\n");
        return false;
    }
    *sample = g3_sample_from_le(bytes);
    return true;
}

// Sets the flag and nothing more: a later calm sample leaves it at 1.
void raise_shock() {
    pthread_mutex_lock(&sen_3g_event_mutex);
    sen_3g_event_flag = 1;
    pthread_mutex_unlock(&sen_3g_event_mutex);
}

// None matches neither branch and changes nothing. The alert setting decides about the sound
// alone; the mode flag changes either way.
void apply(ParkingChange change, const RKConfig& config) {
    if (change == ParkingChange::Enter) {
        if (config.alert_record_mod_event == 1) audio_play(AUDIO_KEY_SET_MOTION_ON);
        mod_mode_flag = 1;
        printf("[3G]  ______________________start Parking mode\n");
    } else if (change == ParkingChange::Leave) {
        if (config.alert_record_mod_event == 1) audio_play(AUDIO_KEY_SET_MOTION_OFF);
        mod_mode_flag = 0;
        MotionDetectStop();
        printf("[3G]  ______________________End Parking mode\n");
    }
}

// A busy slot drops the sample.
void put_in_ring(MainRK* main_rk, const GSample& sample, uint64_t now) {
    const long position = main_rk->sen3gBufIdx;
    pthread_mutex_lock(&sen_3g_mutex[position]);
    const bool free_slot = sen_3g_buf[position].buffer_status == 0;
    if (free_slot) {
        g3_sample_to_be(sample, sen_3g_buf[position].axisData);
        sen_3g_buf[position].buffer_status = 1;
        sen_3g_buf[position].timeStamp = now;
    }
    pthread_mutex_unlock(&sen_3g_mutex[position]);
    // The index stays put on a busy slot, so the next sample tries the same slot again and the
    // ring gets no gap.
    if (!free_slot) return;
    // The filled slot's index is stored before the writer is woken, so the writer does not wake to
    // an old index.
    curr3GBufIdx = position;
    wake_writer();
    main_rk->sen3gBufIdx = uint32_t(ring_next(position, SEN3G_BUF_COUNT));
}

}  // namespace

GSensorThresholds g3_thresholds_of(const RKConfig& c) {
    return {{g3_threshold(c.g3_sensitivity_x), g3_threshold(c.g3_sensitivity_y), g3_threshold(c.g3_sensitivity_z)},
            {g3_threshold(c.g3_modsensitivity_x), g3_threshold(c.g3_modsensitivity_y),
             g3_threshold(c.g3_modsensitivity_z)}};
}

// The cast to int16_t restores the sign: bytes F0 FF give 0xFFF0, which is -16. g3_sample_to_be
// writes that value back as FF F0.
GSample g3_sample_from_le(const uint8_t bytes[6]) {
    return {int16_t(GetUINT16LE(bytes)), int16_t(GetUINT16LE(bytes + 2)), int16_t(GetUINT16LE(bytes + 4))};
}

void g3_sample_to_be(const GSample& sample, uint8_t out[6]) {
    SetUINT16(out, uint16_t(sample.x));
    SetUINT16(out + 2, uint16_t(sample.y));
    SetUINT16(out + 4, uint16_t(sample.z));
}

GSampleVerdict g3_judge(const MainRK& rk, const GSample& s, const int32_t thr[3]) {
    return g3_judge_history(rk.normalized_x, rk.normalized_y, rk.normalized_z, s, thr);
}

void g3_push_history(MainRK* rk, const GSample& s) {
    // Runs from the oldest entry down, so a value is moved before its place is overwritten;
    // counting upwards would copy entry 0 into all the others.
    for (int i = kGSensorHistory - 1; i > 0; --i) {
        rk->normalized_x[i] = rk->normalized_x[i - 1];
        rk->normalized_y[i] = rk->normalized_y[i - 1];
        rk->normalized_z[i] = rk->normalized_z[i - 1];
    }
    rk->normalized_x[0] = s.x;
    rk->normalized_y[0] = s.y;
    rk->normalized_z[0] = s.z;
}

ParkingChange auto_parking_window(AutoParking& state, uint64_t now, bool parking) {
    if (state.window_start == 0) {
        state.window_start = now;
        return ParkingChange::None;
    }
    // The window closes only after more than 600000 ms: started at 1000, it is still open at
    // 601000 and closes at 601001.
    if (now - state.window_start <= kAutoParkingWindowMs) return ParkingChange::None;
    // While parked, a finished window just restarts with a count of 0, so moving samples from
    // different windows do not add up to a Leave.
    const bool enter = !parking && state.count <= kAutoParkingLimit;
    state.window_start = now;
    state.count = 0;
    return enter ? ParkingChange::Enter : ParkingChange::None;
}

ParkingChange auto_parking_count(AutoParking& state, uint64_t now, bool parking, bool moving) {
    if (moving) ++state.count;
    // The 180th moving sample is the first to pass this line.
    if (state.count <= kAutoParkingLimit) return ParkingChange::None;
    // The count is kept on Leave. At 180 it bars Enter if the window runs out first, and otherwise
    // the next call with parking false restarts the window, even for a still sample.
    if (parking) return ParkingChange::Leave;
    state.window_start = now;
    state.count = 0;
    return ParkingChange::None;
}

int set_3g_gfactor(MainRK* main_rk, RKFileFormat* rk_ff) {
    CommandRunner::write_board_file("/proc/smb380/bandwidth", std::to_string(kBandwidth), true);
    CommandRunner::write_board_file("/proc/smb380/range", std::to_string(kRange), true);
    pthread_mutex_lock(&sen_3g_event_mutex);
    sen_3g_event_flag = 0;
    pthread_mutex_unlock(&sen_3g_event_mutex);
    rk_ff->sen3g_buff_idx = 0;
    // The thresholds come from the configuration alone, so they are set even
    // when the sensor cannot be read yet: with thresholds of 0 every later
    // sample would be a shock.
    const RKConfig& c = main_rk->rk_config;
    g3_thresholds = g3_thresholds_of(c);
    // Cleared before the loop, so a failed read below leaves it false and insert_3g_data
    // overwrites a partly filled history.
    history_filled = false;
    for (int i = 0; i < kGSensorHistory; ++i) {
        GSample sample;
        if (!read_acceleration(&sample)) return -1;
        main_rk->normalized_x[i] = sample.x;
        main_rk->normalized_y[i] = sample.y;
        main_rk->normalized_z[i] = sample.z;
    }
    history_filled = true;
    printf("main_rk->rk_config.g3_sensitivity_x :: [%d]\n", c.g3_sensitivity_x);
    printf("main_rk->rk_config.g3_sensitivity_y :: [%d]\n", c.g3_sensitivity_y);
    printf("3G=%d %d : %d.... \n", g3_thresholds.normal[0], g3_thresholds.normal[1], g3_thresholds.normal[2]);
    printf("3G(motion)=%d %d : %d.... \n", g3_thresholds.parking[0], g3_thresholds.parking[1],
           g3_thresholds.parking[2]);
    printf("Auto parking : %d\n", c.no_auto_parking);
    return 0;
}

int insert_3g_data(MainRK* main_rk) {
    const uint64_t now = clock_now_ms();
    // With a last step at 1000, a call at 1099 returns and one at 1100 goes on. The time is stored
    // before the read, so a failing sensor is also tried again only after the full period.
    if (now - tcheck3g_old < kGSensorPeriodMs) return 0;
    tcheck3g_old = now;
    // exchange reads and clears the request in one operation, so a request that comes in just
    // afterwards is kept for the next step.
    if (auto_parking_reset_requested.exchange(false)) auto_parking = AutoParking{};

    const RKConfig& config = main_rk->rk_config;
    const bool automatic = config.no_auto_parking == 0;
    if (automatic) apply(auto_parking_window(auto_parking, now, mod_mode_flag == 1), config);

    GSample sample;
    if (!read_acceleration(&sample)) return -1;
    if (!history_filled) {
        // Every entry becomes this same reading, so the judge below compares the sample with
        // itself.
        for (int i = 0; i < kGSensorHistory; ++i) g3_push_history(main_rk, sample);
        history_filled = true;
    }
    // Read after the window check, so a step that has just entered parking mode already judges its
    // sample by the parking thresholds.
    const bool parking = mod_mode_flag == 1;
    const GSampleVerdict verdict =
        g3_judge(*main_rk, sample, parking ? g3_thresholds.parking : g3_thresholds.normal);
    if (verdict.shock) raise_shock();
    if (automatic) apply(auto_parking_count(auto_parking, now, parking, verdict.moving), config);
    // Pushed only after judging, so the sample is compared with earlier readings and not with its
    // own copy in entry 0.
    g3_push_history(main_rk, sample);
    put_in_ring(main_rk, sample, now);
    return 0;
}

// Leaves auto_parking itself alone, since that struct is not atomic and belongs to the main
// thread.
void reset_auto_parking() { auto_parking_reset_requested = true; }

// Writes the step's state directly, without the request used by reset_auto_parking, so it must not
// run alongside insert_3g_data. History, thresholds and shock flag stay as they are.
void g3_reset_state() {
    tcheck3g_old = 0;
    auto_parking = AutoParking{};
    auto_parking_reset_requested = false;
}
