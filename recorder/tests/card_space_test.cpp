// The card-space manager on a temporary card: recording lists from the
// start-up scan and from closed recordings, overwrite and quota deletion
// with an injected free space, the size scan while files come and go, day-log
// rotation and the parking tasks on an injected clock, and hours of driving
// on a small card.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

#include "aplay.h"
#include "card_space.h"
#include "file_format.h"
#include "files_support.h"
#include "main_app.h"
#include "rk_config.h"

namespace fs = std::filesystem;
using namespace files_test;

namespace {

constexpr uint64_t kMB = 1000000;
constexpr uint64_t kRate = (2048000 + 32768) / 8;  // bytes per second at 2 Mbit/s with G.726
constexpr uint64_t kMinute = kRate * 60;

// A card of a given capacity whose free space is what its recording files
// leave (sizes as stat reports them, so sparse files take no real disk).
class CardSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sleeps_.clear();
        prompts_.clear();
        on_sleep_ = nullptr;
        free_space_fails_ = false;
        now_ms_ = 1;
        // Folder names with "_E" and "_P" must not change any recording's class.
        root_ = make_temp_dir("card_E_P");
        reset_recorder_state(root_ + "/board_P", 390);
        card_space_reset();
        rk_ff.root = card_root();
        rk_ff.vid_bitrate = 2048000;
        rk_ff.aud_bitrate = 32768;
        rk_ff.normal_recording_filesize = 1;
        rk_ff.g3_event_recording_filesize = 1;
        rk_ff.overwrite = 0;
        default_config(&main_rk.rk_config);
        CardSpaceHooks hooks;
        hooks.free_space = [this](uint64_t* bytes) {
            if (free_space_fails_) {
                return false;
            }
            const uint64_t used = used_bytes();
            *bytes = capacity_ > used ? capacity_ - used : 0;
            return true;
        };
        hooks.now_ms = [this] { return now_ms_; };
        hooks.sleep_ms = [this](uint32_t ms) {
            {
                std::lock_guard<std::mutex> lock(hooks_mutex_);
                sleeps_.push_back(ms);
            }
            if (on_sleep_) {
                on_sleep_();
            }
        };
        hooks.play = [this](uint32_t prompt) {
            std::lock_guard<std::mutex> lock(hooks_mutex_);
            prompts_.push_back({now_ms_, prompt});
        };
        card_space_set_hooks(hooks);
    }

    void TearDown() override {
        card_space_reset();
        fs::remove_all(root_);
    }

    std::string record_dir() const { return card_root() + "/Record/"; }

    uint64_t used_bytes() const {
        // The card-space thread may delete while this walks the folder.
        uint64_t used = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(record_dir(), ec)) {
            const uint64_t size = e.file_size(ec);
            used += ec ? 0 : size;
        }
        return used;
    }

    // A closed recording: container of `size` bytes with its side files.
    void make_recording(const std::string& base, uint64_t size, const char* ext = ".qvr") {
        const std::string stem = record_dir() + base;
        for (auto [suffix, bytes] : {std::pair<std::string, uint64_t>{ext, size}, {".3gf", 6000}, {".gps", 60000}}) {
            std::ofstream(stem + suffix).close();
            fs::resize_file(stem + suffix, bytes);
        }
    }

    // What the writer does around one recording: the space check, then
    // the name, the files and their listing at close.
    void record(const std::string& base, uint64_t size, const char* ext = ".qvr") {
        ASSERT_EQ(card_space_handler(&rk_ff), 0);
        ASSERT_GE(capacity_, used_bytes() + size + 66000) << base << " does not fit on the card";
        rk_ff.file_date = record_dir() + base;
        make_recording(base, size, ext);
        for (const char* suffix : {".3gf", ".gps", ext}) {
            ASSERT_EQ(insert_recfilelist(rk_ff.file_date + suffix), 1);
        }
    }

    std::vector<std::string> on_card() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(record_dir())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Base names of the recordings left on the card, oldest first.
    std::vector<std::string> recordings_on_card() const {
        std::set<std::string> bases;
        for (const std::string& n : on_card()) {
            bases.insert(n.substr(0, n.find('.')));
        }
        return {bases.begin(), bases.end()};
    }

    // A recording name `minute` minutes after 2024-03-09 00:00.
    static std::string base(int minute, char letter) {
        char name[32];
        snprintf(name, sizeof name, "202403%02d_%02d%02d00_%c", 9 + minute / 1440, minute / 60 % 24, minute % 60,
                 letter);
        return name;
    }

    // Everything the day logs of the card hold.
    std::string day_logs() const {
        std::string all;
        for (const auto& e : fs::directory_iterator(card_root() + "/System")) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    std::string root_;
    uint64_t capacity_ = 0;
    bool free_space_fails_ = false;
    uint64_t now_ms_ = 1;
    std::mutex hooks_mutex_;
    std::vector<uint32_t> sleeps_;
    std::function<void()> on_sleep_;
    std::vector<std::pair<uint64_t, uint32_t>> prompts_;
};

TEST(CardSpaceNames, OnlyTheRecordersOwnNamesAreRecordingsAndLogs) {
    const std::vector<std::pair<const char*, int>> recordings = {
        {"20110101_000000_N.qvr", REC_CLASS_NORMAL}, {"20110101_000000_M.mp4", REC_CLASS_NORMAL},
        {"20110101_000000_E.3gf", REC_CLASS_EVENT},  {"20110101_000000_P.gps", REC_CLASS_PARKING},
        {"20110101_000000_E.mp4", REC_CLASS_EVENT},  {"20110101_000000_X.qvr", -1},
        {"a.b.qvr", -1},                             {"x_E.qvr", -1},
        {"20110101_000000_N.qvr.bak", -1},           {".qvr", -1},
        {"20110101_000000_N.QVR", -1},               {"20110101_000000_N.log", -1},
        {"2011010A_000000_N.qvr", -1},               {"20110101-000000_N.qvr", -1},
    };
    for (const auto& [name, cls] : recordings) {
        EXPECT_EQ(recording_file_class(name), cls) << name;
    }
    const std::vector<std::pair<const char*, bool>> logs = {
        {"20110110.log", true}, {"2011011.log", false}, {"notes.log", false},
        {"20110110.log.1", false}, {"20110110.LOG", false}, {"2011011x.log", false},
    };
    for (const auto& [name, is_log] : logs) {
        EXPECT_EQ(is_day_log_name(name), is_log) << name;
    }
}

TEST_F(CardSpaceTest, StartUpScanListsRecordingsOldestFirstWithClassFromTheLetter) {
    capacity_ = 1000 * kMB * 1000;  // plenty of room: nothing is deleted
    make_recording(base(2, 'E'), 1000, ".mp4");
    make_recording(base(0, 'N'), 1000);
    make_recording(base(1, 'P'), 1000);
    for (const char* other : {"notes.qvr", "20240309_000000_N.qvr.bak", "readme.txt"}) {
        std::ofstream(record_dir() + other) << "x";
    }
    fs::create_directory(record_dir() + "20240309_100300_N.qvr");  // a folder is never a recording
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    const CardSpaceView v = card_space_view();
    const std::vector<std::string> expected = {
        "20240309_000000_N.3gf", "20240309_000000_N.gps", "20240309_000000_N.qvr",
        "20240309_000100_P.3gf", "20240309_000100_P.gps", "20240309_000100_P.qvr",
        "20240309_000200_E.3gf", "20240309_000200_E.gps", "20240309_000200_E.mp4"};
    EXPECT_EQ(v.files, expected);
    EXPECT_EQ(v.state, 0);
    rk_ff.root = root_ + "/missing";
    EXPECT_EQ(card_space_init(&rk_ff), -1);
}

struct OverwriteCase {
    const char* what;
    int recordings;         // one-minute recordings on the card
    uint64_t capacity;      // bytes
    int expected_deleted;   // oldest recordings deleted by the next space check
};

TEST_F(CardSpaceTest, OverwriteModeDeletesOldestRecordingsWholeUntilThirtyMinutesFit) {
    const uint64_t need = kRate * 1800;
    const uint64_t rec = kMinute + 66000;  // container and side files
    const OverwriteCase cases[] = {
        {"room enough", 5, need + 5 * rec, 0},
        {"one short", 5, need + 5 * rec - 1, 1},
        {"three short", 8, need + 5 * rec - 1000, 4},
        {"card under 30 minutes: all but the last", 6, need / 2, 5},
    };
    for (const OverwriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        rk_ff.overwrite = 1;
        capacity_ = 1000 * need;
        ASSERT_EQ(card_space_init(&rk_ff), 0);
        std::vector<std::string> made;
        for (int i = 0; i < c.recordings; ++i) {
            made.push_back(base(i, i % 3 == 1 ? 'E' : 'N'));
            record(made.back(), kMinute, i % 2 ? ".mp4" : ".qvr");
        }
        capacity_ = c.capacity;
        ASSERT_EQ(card_space_handler(&rk_ff), 0);
        EXPECT_EQ(recordings_on_card(), std::vector<std::string>(made.begin() + c.expected_deleted, made.end()));
        EXPECT_EQ(on_card().size(), 3u * (c.recordings - c.expected_deleted)) << "side files go with their container";
        EXPECT_EQ(card_space_view().files.size(), on_card().size());
        EXPECT_EQ(card_space_view().total_normal, 0u) << "no sizes are kept in overwrite mode";
        EXPECT_EQ(closeapp_flag.load(), 0u);
    }
}

TEST_F(CardSpaceTest, LastRecordingIsProtectedUntilTheNextOneTakesOver) {
    rk_ff.overwrite = 1;
    capacity_ = 10 * kMinute;
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    record(base(0, 'N'), kMinute);
    // The space check of the next recording runs while the first is still
    // the last one: it stays, although 30 minutes do not fit.
    record(base(1, 'N'), kMinute);
    EXPECT_EQ(recordings_on_card(), (std::vector<std::string>{base(0, 'N'), base(1, 'N')}));
    // Once the second is closed it takes the protection over.
    EXPECT_TRUE(remove_recfilelist(REC_CLASS_NORMAL, nullptr, nullptr));
    EXPECT_FALSE(remove_recfilelist(REC_CLASS_ANY, nullptr, nullptr));
    EXPECT_FALSE(remove_recfilelist(REC_CLASS_NORMAL, nullptr, nullptr));
    EXPECT_FALSE(remove_recfilelist(REC_CLASS_EVENT, nullptr, nullptr));
    record(base(2, 'E'), kMinute);
    EXPECT_EQ(recordings_on_card(), (std::vector<std::string>{base(1, 'N'), base(2, 'E')}));
}

TEST_F(CardSpaceTest, ReusedNameIsListedAndCountedOnceAndBecomesTheNewest) {
    capacity_ = 1000 * kMinute;
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    checking_card_space(&rk_ff);
    record(base(5, 'N'), 1000);
    record(base(6, 'N'), 1000);
    record(base(5, 'N'), 3000);  // the clock stepped back a minute
    const CardSpaceView v = card_space_view();
    ASSERT_EQ(v.files.size(), 6u);
    EXPECT_EQ(v.files.front(), base(6, 'N') + ".3gf");
    EXPECT_EQ(v.total_normal, 2 * 66000 + 1000 + 3000u);
    remove_recording_from_lists(record_dir() + base(5, 'N') + ".qvr");
    EXPECT_EQ(card_space_view().total_normal, 2 * 66000 + 1000u);
}

struct QuotaCase {
    const char* what;
    int event_share, parking_share, normal_share;
    int event_minutes, normal_minutes;
    int events, parkings, normals;  // one-minute recordings on the card, in that order of age
    int events_left, parkings_left, normals_left;
};

TEST_F(CardSpaceTest, QuotaModeKeepsEachClassWithinItsShare) {
    // A card of exactly 100 recordings: a class keeps share - 3 x minutes recordings.
    const uint64_t rec = kMinute + 66000;
    const QuotaCase cases[] = {
        // limit = card/100 * share - 3 recordings of the class's length
        {"all within", 20, 20, 60, 1, 1, 10, 10, 40, 10, 10, 40},
        {"events over", 20, 20, 60, 1, 1, 30, 5, 10, 17, 5, 10},
        {"normals over", 20, 20, 60, 1, 1, 5, 5, 70, 5, 5, 57},
        {"longer normal length keeps more in reserve", 20, 20, 60, 1, 3, 5, 5, 70, 5, 5, 51},
        {"event share 0: never deleted by quota", 0, 20, 60, 1, 1, 30, 5, 50, 30, 5, 50},
        {"share over 100 counts as 100", 150, 0, 0, 1, 1, 30, 5, 50, 30, 5, 50},
        {"parking over", 20, 10, 60, 2, 1, 5, 20, 20, 5, 4, 20},
    };
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        main_rk.rk_config.Protected_Event = c.event_share;
        main_rk.rk_config.Protected_Parking = c.parking_share;
        main_rk.rk_config.Protected_Normal = c.normal_share;
        rk_ff.g3_event_recording_filesize = c.event_minutes;
        rk_ff.normal_recording_filesize = c.normal_minutes;
        int minute = 0;
        std::vector<std::string> made[4];
        for (auto [count, letter] : {std::pair{c.events, 'E'}, {c.parkings, 'P'}, {c.normals, 'N'}}) {
            for (int i = 0; i < count; ++i) {
                const std::string b = base(minute++, letter);
                made[recording_file_class(b + ".qvr")].push_back(b);
                make_recording(b, kMinute);
            }
        }
        capacity_ = 100 * rec;
        ASSERT_EQ(card_space_init(&rk_ff), 0);
        checking_card_space(&rk_ff);
        ASSERT_EQ(card_space_view().state, 3);
        // Of each class the oldest went.
        std::vector<std::string> left[4];
        for (const std::string& b : recordings_on_card()) {
            left[recording_file_class(b + ".qvr")].push_back(b);
        }
        const std::pair<int, int> expected[] = {
            {REC_CLASS_EVENT, c.events_left}, {REC_CLASS_PARKING, c.parkings_left}, {REC_CLASS_NORMAL, c.normals_left}};
        for (auto [cls, count] : expected) {
            EXPECT_EQ(left[cls], std::vector<std::string>(made[cls].end() - count, made[cls].end())) << cls;
        }
        EXPECT_EQ(card_space_view().total_event, c.events_left * rec);
    }
}

// Without the free space the card's size is unknown: taking it as 0 would
// cut every class to a share of what is recorded. Each pass is skipped and
// logged instead, and the next space check that reads it does the work.
TEST_F(CardSpaceTest, FailedFreeSpaceReadDeletesNothingAndTheNextCheckCatchesUp) {
    main_rk.rk_config.Protected_Event = 20;
    main_rk.rk_config.Protected_Parking = 20;
    main_rk.rk_config.Protected_Normal = 60;
    int minute = 0;
    for (auto [count, letter] : {std::pair{30, 'E'}, {5, 'P'}, {10, 'N'}}) {
        for (int i = 0; i < count; ++i) {
            make_recording(base(minute++, letter), kMinute);
        }
    }
    capacity_ = 100 * (kMinute + 66000);  // events are 13 recordings over their share
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    const std::vector<std::string> all = recordings_on_card();
    ASSERT_EQ(all.size(), 45u);

    free_space_fails_ = true;
    checking_card_space(&rk_ff);
    EXPECT_EQ(card_space_view().state, 3) << "the sizes are known; the passes run before each recording";
    EXPECT_EQ(recordings_on_card(), all) << "the card-space thread's first pass";
    EXPECT_NE(day_logs().find("checking_card_space(): free space unreadable, quota pass skipped"), std::string::npos);
    EXPECT_EQ(card_space_handler(&rk_ff), -1);
    EXPECT_EQ(recordings_on_card(), all) << "the space check before a recording";
    EXPECT_NE(day_logs().find("card_space_handler(): free space unreadable, quota pass skipped"), std::string::npos);
    EXPECT_TRUE(prompts_.empty());
    EXPECT_EQ(closeapp_flag.load(), 0u);

    free_space_fails_ = false;
    EXPECT_EQ(card_space_handler(&rk_ff), 0);
    const std::vector<std::string> kept(all.begin() + 13, all.end());
    EXPECT_EQ(recordings_on_card(), kept) << "the 13 oldest events go at the next check";
}

TEST_F(CardSpaceTest, QuotaPassPromptsOncePausesEvery22DeletionsAndKeepsTheFloor) {
    main_rk.rk_config.Protected_Event = 10;
    main_rk.rk_config.alert_storage_shortage = 1;
    rk_ff.storage_shortage = 1;
    for (int i = 0; i < 60; ++i) {
        make_recording(base(i, 'E'), kMinute);
    }
    capacity_ = 80 * (kMinute + 66000);
    ASSERT_EQ(card_space_init(&rk_ff), 0);  // state 0: 10 minutes kept free
    sleeps_.clear();
    checking_card_space(&rk_ff);
    // Event limit: 8 recordings less 3 in reserve.
    EXPECT_EQ(recordings_on_card().size(), 5u);
    EXPECT_EQ(std::count(prompts_.begin(), prompts_.end(), std::pair<uint64_t, uint32_t>{1, AUDIO_EXCEPTION_STORAGE}), 1);
    // The size scan pauses after names 0, 15, 30, ...; the pass after every 22nd deletion.
    EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), 100u), 12);
    EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), 10u), 2);

    // Shares of more than the whole card: the floor still keeps room for a
    // recording and a minute.
    main_rk.rk_config.Protected_Normal = 300;
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    checking_card_space(&rk_ff);
    for (int i = 100; i < 200; ++i) {
        record(base(i, 'N'), kMinute);
    }
    ASSERT_EQ(card_space_handler(&rk_ff), 0);
    EXPECT_GE(capacity_ - used_bytes(), 2 * kMinute);
    EXPECT_EQ(closeapp_flag.load(), 0u);
}

TEST_F(CardSpaceTest, SizeScanCountsWhatIsListedWhileFilesComeAndGo) {
    // 55 recording files; the space check at start deletes the oldest two
    // recordings (6 files) before the size scan reaches them.
    for (int i = 0; i < 18; ++i) {
        make_recording(base(i, i % 4 == 0 ? 'E' : 'N'), kMinute / 2);
    }
    std::ofstream(record_dir() + base(18, 'N') + ".gps").close();
    capacity_ = 17 * (kMinute / 2 + 66000) + kRate * 600 - 1;
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    EXPECT_EQ(card_space_view().files.size(), 55u - 6);
    EXPECT_EQ(recordings_on_card().front(), base(2, 'N'));
    ASSERT_EQ(card_space_view().state, 0);

    // At the scan's first pause: a new recording closes, the writer deletes
    // a covered one, and a scanned file vanishes behind the manager's back.
    on_sleep_ = [this] {
        if (sleeps_.size() != 1) {
            return;
        }
        EXPECT_EQ(card_space_view().state, 1);
        make_recording(base(30, 'E'), 4000);
        for (const char* ext : {".3gf", ".gps", ".qvr"}) {
            insert_recfilelist(record_dir() + base(30, 'E') + ext);
        }
        for (const char* ext : {".3gf", ".gps", ".qvr"}) {
            fs::remove(record_dir() + base(17, 'N') + ext);
            remove_recording_from_lists(record_dir() + base(17, 'N') + ext);
        }
        fs::remove(record_dir() + base(16, 'E') + ".gps");
    };
    main_rk.rk_config.Protected_Normal = 100;  // nothing over its share
    main_rk.rk_config.Protected_Event = 100;
    checking_card_space(&rk_ff);
    const CardSpaceView v = card_space_view();
    EXPECT_EQ(v.state, 3);
    uint64_t sums[4] = {0, 0, 0, 0};
    for (const std::string& f : v.files) {
        std::error_code ec;
        const uint64_t size = fs::file_size(record_dir() + f, ec);
        sums[recording_file_class(f)] += ec ? 0 : size;
    }
    EXPECT_EQ(v.total_normal, sums[REC_CLASS_NORMAL]);
    EXPECT_EQ(v.total_event, sums[REC_CLASS_EVENT]);
    EXPECT_EQ(closeapp_flag.load(), 0u);
}

TEST_F(CardSpaceTest, ManyStatFailuresStopTheRecorderAsABadCard) {
    for (int i = 0; i < 20; ++i) {
        make_recording(base(i, 'N'), 1000);
    }
    capacity_ = 1000 * kMinute;
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    on_sleep_ = [this] {
        if (sleeps_.size() == 1) {
            for (int i = 0; i < 20; ++i) {
                fs::remove(record_dir() + base(i, 'N') + ".gps");
                fs::remove(record_dir() + base(i, 'N') + ".qvr");
                fs::remove(record_dir() + base(i, 'N') + ".3gf");
            }
        }
    };
    checking_card_space(&rk_ff);  // 59 files left to measure, all gone
    EXPECT_EQ(closeapp_flag.load(), CLOSEAPP_SD_CARD);
    EXPECT_EQ(card_space_view().state, 1);
}

TEST_F(CardSpaceTest, DayLogRotationKeepsTheTenNewestEveryTwelveHours) {
    const std::string system = card_root() + "/System/";
    std::vector<std::string> logs;
    for (const char* day : {"20101229", "20101230", "20101231", "20110101", "20110102", "20110103", "20110104",
                            "20110105", "20110106", "20110107", "20110108", "20110109", "20110110"}) {
        logs.push_back(std::string(day) + ".log");
        std::ofstream(system + logs.back()) << "x";
    }
    for (const char* other : {"notes.log", "a.txt", "2010122.log"}) {
        std::ofstream(system + other) << "x";
    }
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    auto left = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(system)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Each removal is logged in today's day log, which then is the newest.
    char today[16];
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    strftime(today, sizeof today, "%Y%m%d.log", &t);
    auto expect = [&](size_t first_kept) {
        std::vector<std::string> names(logs.begin() + static_cast<long>(first_kept), logs.end());
        names.insert(names.begin(), "2010122.log");
        names.insert(names.end(), {today, "a.txt", "notes.log"});
        return names;
    };
    now_ms_ = 5;
    ASSERT_EQ(remove_logfile(&rk_ff), 0);  // the first pass rotates
    EXPECT_EQ(left(), expect(3));
    std::ofstream(system + "20100101.log") << "x";
    now_ms_ += 43200000 - 1;
    remove_logfile(&rk_ff);
    EXPECT_TRUE(fs::exists(system + "20100101.log")) << "not before 12 hours";
    now_ms_ += 1;
    remove_logfile(&rk_ff);
    EXPECT_EQ(left(), expect(4));
}

struct ParkingCase {
    const char* what;
    uint8_t alert_record_periodic, no_auto_parking;
    std::vector<uint64_t> reminders;  // minutes at which the prompt plays
};

TEST_F(CardSpaceTest, ParkingReminderEveryTenMinutesAndParkingStateSaved) {
    const ParkingCase cases[] = {
        // Parked from minute 1 to 45, then driving, then parked again from 55.
        {"reminders on", 1, 1, {11, 21, 31, 41, 65}},
        {"auto parking on", 1, 0, {}},
        {"reminder off", 0, 1, {}},
    };
    for (const ParkingCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        main_rk.rk_config.alert_record_periodic = c.alert_record_periodic;
        main_rk.rk_config.no_auto_parking = c.no_auto_parking;
        capacity_ = 1000 * kMinute;
        ASSERT_EQ(card_space_init(&rk_ff), 0);
        const std::string parking_bin = config_path("parking.bin");
        fs::create_directories(fs::path(parking_bin).parent_path());
        std::map<uint64_t, int> saved;  // minute -> byte saved
        for (uint64_t minute = 0; minute <= 70; ++minute) {
            mod_mode_flag = (minute >= 1 && minute <= 45) || minute >= 55 ? 1 : 0;
            for (int pass = 0; pass < 60; ++pass) {  // a pass every simulated second
                now_ms_ = 1000 + minute * 60000 + pass * 1000;
                remove_logfile(&rk_ff);
                if (fs::exists(parking_bin)) {
                    std::ifstream in(parking_bin, std::ios::binary);
                    saved[minute] = in.get();
                    fs::remove(parking_bin);
                }
            }
        }
        std::vector<uint64_t> minutes;
        for (auto [t, prompt] : prompts_) {
            EXPECT_EQ(prompt, AUDIO_KEY_SET_MOTION_ON);
            minutes.push_back((t - 1000) / 60000);
        }
        EXPECT_EQ(minutes, c.reminders);
        // Checked every 5 minutes, saved only when the mode changed since.
        EXPECT_EQ(saved, (std::map<uint64_t, int>{{5, 1}, {50, 0}, {55, 1}}));
        // Nothing at all while external power is lost.
        power_status_flag = 1;
        now_ms_ += 100 * 60000;
        const size_t before = prompts_.size();
        remove_logfile(&rk_ff);
        EXPECT_EQ(prompts_.size(), before);
        EXPECT_FALSE(fs::exists(parking_bin));
        power_status_flag = 0;
    }
}

// A tmpfs card made read-only: a deletion it refuses stops the recorder
// and the recording stays listed. Needs the right to mount.
TEST_F(CardSpaceTest, ReadOnlyCardStopsTheRecorderAndKeepsTheLists) {
    struct Mount {
        std::string at;
        ~Mount() { umount(at.c_str()); }
    };
    const std::string mnt = card_root() + "/Record";
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "mounting is not permitted here";
    }
    Mount guard{mnt};
    make_recording(base(0, 'N'), 1000);
    make_recording(base(1, 'N'), 1000);
    rk_ff.overwrite = 1;
    capacity_ = 1000 * kMinute;
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    ASSERT_EQ(mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    capacity_ = kMinute;
    card_space_handler(&rk_ff);
    EXPECT_EQ(closeapp_flag.load(), CLOSEAPP_SD_CARD);
    EXPECT_EQ(card_space_view().files.size(), 6u);
    EXPECT_EQ(on_card().size(), 6u);
}

// Eight hours of driving on a 1 GB card in quota mode (shares 20/60/20,
// one-minute recordings): knocks, a long stop with parking recordings, and
// the size scan running beside the first minutes of the drive.
TEST_F(CardSpaceTest, LongDriveOnASmallCardNeverFillsAndKeepsEachShare) {
    capacity_ = 1000 * kMB;
    std::vector<std::string> made[4];
    // Yesterday's recordings are still on the card.
    for (int m = -60; m < -20; ++m) {
        const char letter = m % 9 == 0 ? 'E' : 'N';
        std::vector<std::string>& list = made[letter == 'E' ? REC_CLASS_EVENT : REC_CLASS_NORMAL];
        list.push_back(base(m + 1440, letter));
        make_recording(list.back(), kMinute);
    }
    ASSERT_EQ(card_space_init(&rk_ff), 0);
    std::jthread scan(checking_card_space, &rk_ff);  // joined however the test ends
    for (int m = 1440; m < 1440 + 8 * 60; ++m) {
        const int t = m - 1440;
        const bool parked = t >= 180 && t < 300;
        char letter = 'N';
        if (parked) {
            if (t % 7 != 0) {
                continue;  // nothing moves
            }
            letter = 'P';
        } else if (t % 37 == 20) {
            letter = 'E';  // a knock
        }
        const int cls = letter == 'E' ? REC_CLASS_EVENT : letter == 'P' ? REC_CLASS_PARKING : REC_CLASS_NORMAL;
        made[cls].push_back(base(m, letter));
        // Encoders do not keep the nominal rate exactly.
        record(made[cls].back(), kMinute * (90 + (m * 7) % 21) / 100, m % 2 ? ".mp4" : ".qvr");
        ASSERT_EQ(closeapp_flag.load(), 0u) << "recording stopped at " << made[cls].back();
        if (t == 10) {
            scan.join();
            ASSERT_EQ(card_space_view().state, 3);
        }
        // The oldest normal recordings go first.
        std::vector<std::string> normals;
        for (const std::string& b : recordings_on_card()) {
            if (b.back() == 'N') {
                normals.push_back(b);
            }
        }
        ASSERT_TRUE(std::equal(normals.begin(), normals.end(), made[REC_CLASS_NORMAL].end() - normals.size()))
            << "at " << made[cls].back();
    }
    // Each class fills its share less three recordings: about 9 events, 9
    // parking recordings and 35 normal ones, always the newest of each.
    const std::vector<std::string> bases = recordings_on_card();
    std::vector<std::string> left[4];
    for (const std::string& b : bases) {
        left[recording_file_class(b + ".gps")].push_back(b);
    }
    const std::pair<int, std::pair<size_t, size_t>> expected[] = {
        {REC_CLASS_EVENT, {8, 10}}, {REC_CLASS_PARKING, {8, 10}}, {REC_CLASS_NORMAL, {32, 37}}};
    for (const auto& [cls, range] : expected) {
        SCOPED_TRACE(cls);
        EXPECT_GE(left[cls].size(), range.first);
        EXPECT_LE(left[cls].size(), range.second);
        EXPECT_TRUE(std::equal(left[cls].begin(), left[cls].end(), made[cls].end() - left[cls].size()));
    }
    const CardSpaceView v = card_space_view();
    EXPECT_LE(v.total_event, 200 * kMB - 3 * kMinute);
    EXPECT_EQ(v.files.size(), on_card().size());
    // Events outlive the normal recordings of their time.
    EXPECT_EQ(bases.front().back(), 'E');
}

}  // namespace
