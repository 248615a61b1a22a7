#include "card_space.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "aplay.h"
#include "clock.h"
#include "file_format.h"
#include "main_app.h"
#include "rk_config.h"

namespace {

constexpr uint32_t kScanPauseEvery = 15;
constexpr uint32_t kScanPauseMs = 100;
constexpr uint32_t kQuotaPauseEvery = 22;
constexpr uint32_t kQuotaPauseMs = 10;
constexpr int kMaxStatFailures = 50;
constexpr uint64_t kOverwriteFreeSeconds = 1800;  // 30 minutes of recording
constexpr uint64_t kPreScanFreeSeconds = 600;     // 10 minutes of recording
constexpr uint64_t kQuotaRecordings = 3;          // a share keeps this many recordings' worth in reserve
constexpr uint64_t kParkingReminderMs = 600000;
constexpr uint64_t kParkingSaveMs = 300000;
constexpr uint64_t kLogCheckMs = 43200000;
constexpr size_t kDayLogsKept = 10;

const char* const kClassName[] = {"", "Event", "Parking", "Normal"};

// What the manager takes from the configuration at start.
struct Settings {
    std::string root;
    bool overwrite = true;
    int64_t share[4] = {0, 0, 0, 0};    // percent of the card, by class
    uint64_t minutes[4] = {0, 0, 0, 0};  // recording length, by class
    uint64_t rate = 0;                   // bytes per second of recording
    bool parking_reminder = false;
};

// The files a recording may have, in the order they are listed at close.
constexpr const char* kExtensions[] = {".3gf", ".gps", ".mp4", ".qvr"};
constexpr int kFileKinds = 4;
constexpr size_t kBaseLength = 17;  // "YYYYMMDD_HHMMSS_L"

struct ListedRecording {
    int cls = REC_CLASS_NORMAL;
    uint64_t seq = 0;                  // position in the chronological order
    uint8_t present = 0;               // bit k: the file with kExtensions[k] is listed
    uint64_t size[kFileKinds] = {};    // sizes counted in the class total
};

// Timers of the periodic tasks; used by the writer thread only.
struct PeriodicTimers {
    std::optional<uint64_t> logcheck_t;
    std::optional<uint64_t> modannounce_t;
    std::optional<uint64_t> modsavetofile_t;
    uint8_t mod_oldmode_flag = 0;
};

// The manager's state. recfile_list_mutex guards the lists, the totals, the
// scan state, the protected name and the shortage flag; the settings and
// hooks are set before the threads start; the timers are the writer's.
struct CardSpace {
    Settings settings;
    CardSpaceHooks hooks;
    std::unordered_map<std::string, ListedRecording> recordings;  // by base name
    std::map<uint64_t, std::string> chrono;                       // seq -> base name, oldest first
    std::set<uint64_t> class_order[4];                            // seqs of each class
    uint64_t next_seq = 1;
    uint64_t totalRecSpace[4] = {0, 0, 0, 0};   // bytes of each class
    uint64_t PreRecSpace[4] = {0, 0, 0, 0};     // listed while the sizes were not known
    uint64_t PreRemoveSpace[4] = {0, 0, 0, 0};  // deleted while the sizes were not known
    uint8_t card_space_checked = 0;
    std::string protected_base;  // the current or last recording
    bool storage_shortage = false;
    std::vector<std::string> namelist;  // the start-up scan, for the size scan
    PeriodicTimers timers;
};

std::mutex recfile_list_mutex;
CardSpace cs;

using Lock = std::lock_guard<std::mutex>;

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

bool all_digits(const std::string& s, size_t from, size_t count) {
    return std::all_of(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string file_name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Name parts of a recording file (callers check the name first).
std::string base_of(const std::string& file_name) { return file_name.substr(0, kBaseLength); }
int kind_of(const std::string& file_name) {
    for (int k = 0; k < kFileKinds; ++k) {
        if (file_name.compare(kBaseLength, std::string::npos, kExtensions[k]) == 0) {
            return k;
        }
    }
    return -1;
}

std::string record_path(const std::string& file_name) { return cs.settings.root + "/Record/" + file_name; }

// --- Board services ----------------------------------------------------------

bool board_free_space(uint64_t* bytes) {
    struct statvfs v {};
    if (statvfs(cs.settings.root.c_str(), &v) != 0) {
        return false;
    }
    // Blocks an unprivileged writer may use, in fragment-size units.
    *bytes = static_cast<uint64_t>(v.f_frsize) * static_cast<uint64_t>(v.f_bavail);
    return true;
}

bool read_free_space(uint64_t* bytes) {
    return cs.hooks.free_space ? cs.hooks.free_space(bytes) : board_free_space(bytes);
}
uint64_t periodic_now_ms() { return cs.hooks.now_ms ? cs.hooks.now_ms() : clock_mono_ms(); }
void pause_ms(uint32_t ms) { cs.hooks.sleep_ms ? cs.hooks.sleep_ms(ms) : clock_sleep_ms(ms); }
void play_prompt(uint32_t prompt) { cs.hooks.play ? cs.hooks.play(prompt) : static_cast<void>(audio_play(prompt)); }

uint64_t file_size(const std::string& path, bool* ok = nullptr) {
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (ok != nullptr) {
        *ok = found;
    }
    return found ? static_cast<uint64_t>(st.st_size) : 0;
}

// Regular files of a folder that `select` accepts, in byte order of their
// names (the same order in every locale); nullopt when it cannot be read.
std::optional<std::vector<std::string>> scan_folder(const std::string& dir, int (*select)(const struct dirent*)) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (!select(e)) {
            continue;
        }
        const std::string name = e->d_name;
        struct stat st {};
        const bool regular = e->d_type == DT_REG ||
                             (e->d_type == DT_UNKNOWN && ::stat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode));
        if (regular) {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

enum class Removal { Removed, CardError, Failed };

// Removes one file of the card. A card that is read-only or full stops the
// recorder; a file already gone counts as removed.
Removal remove_card_file(const std::string& path, const char* op) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return Removal::Removed;
    }
    int err = errno;
    log_write("Error : %s remove error -%d\n", path.c_str(), err);
    if (err == EROFS) {
        log_write("%s():Please check the SD Card.\n", op);
        set_stop_code(CLOSEAPP_SD_CARD);
        return Removal::CardError;
    }
    if (err == ENOSPC) {
        log_write("%s():No space left on device.\n", op);
        set_stop_code(CLOSEAPP_DISK_FULL);
        return Removal::CardError;
    }
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return Removal::Removed;
    }
    err = errno;
    if (err == ENOSPC) {
        set_stop_code(CLOSEAPP_DISK_FULL);
        return Removal::CardError;
    }
    log_write("Error : %s():%d remove error - %d\n", op, __LINE__, err);
    return Removal::Failed;
}

// --- Lists (callers hold recfile_list_mutex) -----------------------------------

bool sizes_known() { return cs.card_space_checked >= 2; }

void count_size(int cls, uint64_t old_size, uint64_t new_size) {
    uint64_t& total = cs.totalRecSpace[cls];
    total = total - std::min(total, old_size) + new_size;
}

void unlink_order(const ListedRecording& rec) {
    cs.chrono.erase(rec.seq);
    cs.class_order[rec.cls].erase(rec.seq);
}

void link_order(ListedRecording& rec, const std::string& base) {
    rec.seq = cs.next_seq++;
    cs.chrono.emplace(rec.seq, base);
    cs.class_order[rec.cls].insert(rec.seq);
}

using RecordingIt = std::unordered_map<std::string, ListedRecording>::iterator;

// Lists a file as part of its recording. A file listed again (its name was
// reused by a new recording) is counted once, and its recording becomes the
// newest.
void list_file(const std::string& name, int cls, uint64_t size) {
    const std::string base = base_of(name);
    const int kind = kind_of(name);
    auto [it, created] = cs.recordings.try_emplace(base);
    ListedRecording& rec = it->second;
    if (created) {
        rec.cls = cls;
        link_order(rec, base);
    } else if (rec.present & (1u << kind)) {
        unlink_order(rec);
        link_order(rec, base);
    }
    count_size(cls, rec.size[kind], size);
    if (!sizes_known()) {
        cs.PreRecSpace[cls] += size;
    }
    rec.size[kind] = size;
    rec.present |= static_cast<uint8_t>(1u << kind);
}

// Takes one file out of the lists; its recording goes when it has no file
// left. Gives the size that was counted for it.
uint64_t unlist_file(RecordingIt it, int kind) {
    ListedRecording& rec = it->second;
    if (!(rec.present & (1u << kind))) {
        return 0;
    }
    const uint64_t size = rec.size[kind];
    count_size(rec.cls, size, 0);
    if (!sizes_known()) {
        cs.PreRemoveSpace[rec.cls] += size;
    }
    rec.size[kind] = 0;
    rec.present &= static_cast<uint8_t>(~(1u << kind));
    if (rec.present == 0) {
        unlink_order(rec);
        cs.recordings.erase(it);
    }
    return size;
}

// Finds a listed file: its recording, or end() when it is not listed.
RecordingIt find_listed(const std::string& name) {
    auto it = cs.recordings.find(base_of(name));
    if (it != cs.recordings.end() && !(it->second.present & (1u << kind_of(name)))) {
        return cs.recordings.end();
    }
    return it;
}

// Deletes every file of a recording. A card error stops it with the files
// not yet removed still listed; a file that cannot be removed otherwise
// leaves the lists, so it never blocks the deletions behind it.
bool delete_recording(const std::string& base, uint64_t* freed) {
    const uint8_t present = cs.recordings.at(base).present;
    for (int kind = 0; kind < kFileKinds; ++kind) {
        if (!(present & (1u << kind))) {
            continue;
        }
        const std::string name = base + kExtensions[kind];
        const Removal r = remove_card_file(record_path(name), "remove_recfilelist");
        if (r == Removal::CardError) {
            return false;
        }
        *freed += unlist_file(cs.recordings.find(base), kind);
        if (r == Removal::Failed) {
            log_write("[remove_recfilelist] %s left out of the lists\n", name.c_str());
        }
    }
    return true;
}

// The oldest recording of a selection, or "" when there is none.
std::string oldest_of(int selector) {
    if (selector == REC_CLASS_ANY) {
        return cs.chrono.empty() ? std::string() : cs.chrono.begin()->second;
    }
    const std::set<uint64_t>& seqs = cs.class_order[selector];
    return seqs.empty() ? std::string() : cs.chrono.at(*seqs.begin());
}

bool delete_oldest(int selector, std::string* name, uint64_t* freed) {
    const std::string base = oldest_of(selector);
    if (base.empty()) {
        if (selector != REC_CLASS_ANY) {
            printf("[%s] %s file none.\n", "remove_recfilelist", kClassName[selector]);
        }
        return false;
    }
    if (base == cs.protected_base) {
        log_write("[remove_recfilelist Error] %s is current recording file.%s\n", base.c_str(),
                  selector == REC_CLASS_ANY ? " " : "");
        return false;
    }
    printf("remove%d %s ", selector, base.c_str());
    if (name != nullptr) {
        *name = base;
    }
    const bool deleted = delete_recording(base, freed);
    const std::string next = oldest_of(selector);
    if (next.empty()) {
        printf("next none.(old %s)) \n", base.c_str());
    } else {
        printf("next %s) \n", next.c_str());
    }
    return deleted;
}

// The newest recording of the writer is never deleted by a space check.
void protect_recording(const std::string& file_date) {
    Lock lock(recfile_list_mutex);
    cs.protected_base = file_name_of(file_date);
}

// --- Space checks ----------------------------------------------------------------

// Deletes the oldest recordings of any class until `target` bytes are free
// or nothing more may go.
int free_up_to(uint64_t target, const char* op) {
    uint64_t free = 0;
    if (!read_free_space(&free)) {
        printf("Error : %s():%d n = %d\n", op, __LINE__, -1);
        return -1;
    }
    while (free < target && remove_recfilelist(REC_CLASS_ANY, nullptr, nullptr)) {
        if (!read_free_space(&free)) {
            printf("Error : %s():%d n = %d\n", op, __LINE__, -1);
            return -1;
        }
    }
    printf("Enough Free sapce : %lld Kbytes \n", static_cast<long long>(free / 1024));
    return 0;
}

// A class may fill its share of the card less three recordings' worth. A
// share smaller than that leaves the class alone (the free-space floor
// still protects the card).
int64_t class_limit(uint64_t card, int cls) {
    const Settings& s = cs.settings;
    const int64_t share = std::clamp<int64_t>(s.share[cls], 0, 100);
    const int64_t reserve = static_cast<int64_t>(s.rate * s.minutes[cls] * 60 * kQuotaRecordings);
    return static_cast<int64_t>(card / 100) * share - reserve;
}

// Room kept free in quota mode whatever the shares say: one recording of
// the longest configured length and a minute more.
uint64_t quota_floor() {
    const Settings& s = cs.settings;
    const uint64_t longest = std::max(s.minutes[REC_CLASS_NORMAL], s.minutes[REC_CLASS_EVENT]);
    return s.rate * 60 * (longest + 1);
}

// Deletes the oldest recordings of each class over its share. Without the
// free space the card's size is unknown and every share would shrink to a
// part of what is recorded, so the pass is left to the next check: false.
bool quota_pass(const char* op) {
    uint64_t free = 0;
    if (!read_free_space(&free)) {
        log_write("Error : %s(): free space unreadable, quota pass skipped\n", op);
        return false;
    }
    uint64_t card = free;
    {
        Lock lock(recfile_list_mutex);
        card += cs.totalRecSpace[REC_CLASS_EVENT] + cs.totalRecSpace[REC_CLASS_PARKING] + cs.totalRecSpace[REC_CLASS_NORMAL];
    }
    uint32_t deleted = 0;
    for (int cls : {REC_CLASS_EVENT, REC_CLASS_PARKING, REC_CLASS_NORMAL}) {
        const int64_t limit = class_limit(card, cls);
        if (limit < 0) {
            continue;
        }
        while (true) {
            bool prompt = false;
            {
                Lock lock(recfile_list_mutex);
                if (cs.totalRecSpace[cls] <= static_cast<uint64_t>(limit)) {
                    break;
                }
                if (cls != REC_CLASS_NORMAL && cs.storage_shortage) {
                    cs.storage_shortage = false;
                    prompt = true;
                }
            }
            if (prompt) {
                play_prompt(AUDIO_EXCEPTION_STORAGE);
            }
            if (!remove_recfilelist(cls, nullptr, nullptr)) {
                break;
            }
            if (++deleted % kQuotaPauseEvery == 0) {
                pause_ms(kQuotaPauseMs);
            }
        }
    }
    return true;
}

uint8_t scan_state() {
    Lock lock(recfile_list_mutex);
    return cs.card_space_checked;
}

// --- Size scan --------------------------------------------------------------------

// Measures the files of the start-up scan that are still listed. Gives
// false when the card fails too often.
bool measure_scanned_files(const std::vector<std::string>& names) {
    int failures = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        {
            Lock lock(recfile_list_mutex);
            if (find_listed(name) == cs.recordings.end()) {
                continue;
            }
        }
        bool ok = false;
        const uint64_t size = file_size(record_path(name), &ok);
        if (!ok) {
            log_write("%s():Please check %s.\n", "checking_card_space", name.c_str());
            if (++failures > kMaxStatFailures) {
                set_stop_code(CLOSEAPP_SD_CARD);
                return false;
            }
        }
        {
            Lock lock(recfile_list_mutex);
            auto it = find_listed(name);
            if (it != cs.recordings.end()) {
                uint64_t& counted = it->second.size[kind_of(name)];
                count_size(it->second.cls, counted, size);
                counted = size;
            }
        }
        if (i % kScanPauseEvery == 0) {
            pause_ms(kScanPauseMs);
        }
    }
    return true;
}

void print_class_sums(const char* label, const uint64_t* sums) {
    printf("%s : %llu %llu %llu \n", label, static_cast<unsigned long long>(sums[REC_CLASS_NORMAL]),
           static_cast<unsigned long long>(sums[REC_CLASS_EVENT]),
           static_cast<unsigned long long>(sums[REC_CLASS_PARKING]));
}

// --- Periodic tasks ----------------------------------------------------------------

bool due(const std::optional<uint64_t>& since, uint64_t now, uint64_t period) {
    return !since || now - *since >= period;
}

void parking_reminder(uint64_t now) {
    PeriodicTimers& t = cs.timers;
    if (mod_mode_flag == 0) {
        t.modannounce_t.reset();
        return;
    }
    if (!t.modannounce_t) {
        t.modannounce_t = now;
    } else if (now - *t.modannounce_t > kParkingReminderMs) {
        t.modannounce_t = now;
        if (cs.settings.parking_reminder) {
            play_prompt(AUDIO_KEY_SET_MOTION_ON);
        }
    }
}

void save_parking_state(uint64_t now) {
    PeriodicTimers& t = cs.timers;
    if (t.modsavetofile_t && now - *t.modsavetofile_t <= kParkingSaveMs) {
        return;
    }
    t.modsavetofile_t = now;
    const uint8_t mode = mod_mode_flag;
    if (mode != t.mod_oldmode_flag) {
        t.mod_oldmode_flag = mode;
        writeparking();
    }
}

// Keeps the newest day logs; any other file of "System" stays.
int rotate_day_logs() {
    const auto start = std::chrono::steady_clock::now();
    const std::string dir = cs.settings.root + "/System/";
    auto logs = scan_folder(dir, file_select);
    if (!logs) {
        printf("Error : %s(): scandir\n", "remove_logfile");
        return -1;
    }
    for (size_t i = 0; logs->size() - i > kDayLogsKept; ++i) {
        const std::string path = dir + (*logs)[i];
        if (remove_card_file(path, "remove_logfile") != Removal::Removed) {
            break;
        }
        log_write("remove log file - %s\n", path.c_str());
    }
    printf("log check time is %lld ms.\n", static_cast<long long>(elapsed_ms(start)));
    return 0;
}

}  // namespace

// --- Names ---------------------------------------------------------------------------

int recording_file_class(const std::string& name) {
    if (name.size() != kBaseLength + 4 || !all_digits(name, 0, 8) || name[8] != '_' || !all_digits(name, 9, 6) ||
        name[15] != '_') {
        return -1;
    }
    if (kind_of(name) < 0) {
        return -1;
    }
    switch (name[16]) {
    case 'E': return REC_CLASS_EVENT;
    case 'P': return REC_CLASS_PARKING;
    case 'N':
    case 'M': return REC_CLASS_NORMAL;
    default: return -1;
    }
}

bool is_day_log_name(const std::string& name) {
    return name.size() == 12 && all_digits(name, 0, 8) && name.compare(8, 4, ".log") == 0;
}

int recfile_select(const struct dirent* entry) { return recording_file_class(entry->d_name) >= 0 ? 1 : 0; }

int file_select(const struct dirent* entry) { return is_day_log_name(entry->d_name) ? 1 : 0; }

// --- Set-up and views ----------------------------------------------------------------

void card_space_set_hooks(const CardSpaceHooks& hooks) {
    Lock lock(recfile_list_mutex);
    cs.hooks = hooks;
}

void card_space_reset() {
    Lock lock(recfile_list_mutex);
    cs = CardSpace{};
}

CardSpaceView card_space_view() {
    Lock lock(recfile_list_mutex);
    CardSpaceView v;
    v.state = cs.card_space_checked;
    v.total_event = cs.totalRecSpace[REC_CLASS_EVENT];
    v.total_parking = cs.totalRecSpace[REC_CLASS_PARKING];
    v.total_normal = cs.totalRecSpace[REC_CLASS_NORMAL];
    for (const auto& [seq, base] : cs.chrono) {
        const uint8_t present = cs.recordings.at(base).present;
        for (int kind = 0; kind < kFileKinds; ++kind) {
            if (present & (1u << kind)) {
                v.files.push_back(base + kExtensions[kind]);
            }
        }
    }
    return v;
}

// --- Interface -------------------------------------------------------------------------

int card_space_init(RKFileFormat* ff) {
    const auto start = std::chrono::steady_clock::now();
    const RKConfig& cfg = main_rk.rk_config;
    Settings s;
    s.root = ff->root;
    s.overwrite = ff->overwrite == 1;
    s.share[REC_CLASS_EVENT] = cfg.Protected_Event;
    s.share[REC_CLASS_PARKING] = cfg.Protected_Parking;
    s.share[REC_CLASS_NORMAL] = cfg.Protected_Normal;
    s.minutes[REC_CLASS_EVENT] = s.minutes[REC_CLASS_PARKING] =
        static_cast<uint64_t>(std::max(ff->g3_event_recording_filesize, 1));
    s.minutes[REC_CLASS_NORMAL] = static_cast<uint64_t>(std::max(ff->normal_recording_filesize, 1));
    s.rate = (static_cast<uint64_t>(ff->aud_bitrate) + static_cast<uint64_t>(std::max(ff->vid_bitrate, 0))) / 8;
    s.parking_reminder = cfg.alert_record_periodic == 1 && cfg.no_auto_parking == 1;

    auto names = scan_folder(s.root + "/Record/", recfile_select);
    const size_t count = names ? names->size() : 0;
    {
        Lock lock(recfile_list_mutex);
        CardSpaceHooks hooks = std::move(cs.hooks);
        cs = CardSpace{};
        cs.hooks = std::move(hooks);
        cs.settings = s;
        cs.storage_shortage = ff->storage_shortage == 1;
        if (names) {
            for (const std::string& name : *names) {
                list_file(name, recording_file_class(name), 0);
            }
            cs.namelist = std::move(*names);
        }
    }
    if (!names) {
        printf("Error : %s(): scandir\n", __func__);
        return -1;
    }
    printf("**namelist %zu, scandir time is %lld ms.\n", count, static_cast<long long>(elapsed_ms(start)));
    return card_space_handler(ff);
}

void* checking_card_space(void* arg) {
    (void)arg;
    std::vector<std::string> names;
    {
        Lock lock(recfile_list_mutex);
        cs.card_space_checked = 1;
        names = std::move(cs.namelist);
        cs.namelist.clear();
        if (cs.settings.overwrite) {
            return nullptr;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    if (!measure_scanned_files(names)) {
        return nullptr;
    }
    printf("checking_card_space time is %lld ms.\n", static_cast<long long>(elapsed_ms(start)));
    {
        Lock lock(recfile_list_mutex);
        cs.card_space_checked = 2;
        print_class_sums("totalRecSpace", cs.totalRecSpace);
        print_class_sums("PreRemoveSpace", cs.PreRemoveSpace);
        print_class_sums("PreRecSpace", cs.PreRecSpace);
    }
    // A pass skipped for want of the free space runs at the next space check.
    const auto arrange = std::chrono::steady_clock::now();
    quota_pass(__func__);
    printf("checking_card_space Arrange time is %lld ms.\n", static_cast<long long>(elapsed_ms(arrange)));
    Lock lock(recfile_list_mutex);
    cs.card_space_checked = 3;
    printf("\n\nused Recfile %llu Byte\n", static_cast<unsigned long long>(cs.totalRecSpace[REC_CLASS_NORMAL]));
    printf("used Event %llu Byte\n", static_cast<unsigned long long>(cs.totalRecSpace[REC_CLASS_EVENT]));
    printf("used Parking %llu Byte\n", static_cast<unsigned long long>(cs.totalRecSpace[REC_CLASS_PARKING]));
    return nullptr;
}

int card_space_handler(RKFileFormat* ff) {
    protect_recording(ff->file_date);
    const Settings& s = cs.settings;
    if (s.overwrite) {
        const auto start = std::chrono::steady_clock::now();
        const int result = free_up_to(s.rate * kOverwriteFreeSeconds, __func__);
        printf("card_space_handler time is %lld ms.\n", static_cast<long long>(elapsed_ms(start)));
        return result;
    }
    if (scan_state() == 3) {
        const auto start = std::chrono::steady_clock::now();
        if (!quota_pass(__func__)) {
            return -1;
        }
        printf("card_space_handler time is %lld ms.\n", static_cast<long long>(elapsed_ms(start)));
        return free_up_to(quota_floor(), __func__);
    }
    return prev_card_space_handler(ff);
}

int prev_card_space_handler(RKFileFormat* ff) {
    protect_recording(ff->file_date);
    if (scan_state() == 2) {
        // The card-space thread's quota pass runs; only the floor is kept here.
        printf("[prev_card_space_handler] return\n");
        return free_up_to(quota_floor(), __func__);
    }
    const auto start = std::chrono::steady_clock::now();
    const int result = free_up_to(cs.settings.rate * kPreScanFreeSeconds, __func__);
    printf("card_space_handler_prev time is %lld ms.\n", static_cast<long long>(elapsed_ms(start)));
    return result;
}

int make_diskfreespace(RKFileFormat* ff) {
    card_space_handler(ff);
    if (mod_mode_flag == 1) {
        writeparking();
    }
    return 0;
}

int insert_recfilelist(const std::string& path) {
    const std::string name = file_name_of(path);
    const int cls = recording_file_class(name);
    if (cls < 0) {
        return 0;
    }
    const uint64_t size = cs.settings.overwrite ? 0 : file_size(record_path(name));
    Lock lock(recfile_list_mutex);
    list_file(name, cls, size);
    cs.protected_base = base_of(name);
    return 1;
}

void remove_recording_from_lists(const std::string& path) {
    const std::string name = file_name_of(path);
    Lock lock(recfile_list_mutex);
    if (recording_file_class(name) < 0) {
        return;
    }
    auto it = cs.recordings.find(base_of(name));
    if (it != cs.recordings.end()) {
        unlist_file(it, kind_of(name));
    }
}

bool remove_recfilelist(int selector, std::string* name, uint64_t* freed) {
    uint64_t bytes = 0;
    bool deleted = false;
    {
        Lock lock(recfile_list_mutex);
        deleted = delete_oldest(selector, name, &bytes);
    }
    if (freed != nullptr) {
        *freed = bytes;
    }
    return deleted;
}

int remove_logfile(RKFileFormat*) {
    // Nothing before the card has been scanned, nor while power is lost.
    if (power_status_flag != 0 || cs.settings.root.empty()) {
        return 0;
    }
    const uint64_t now = periodic_now_ms();
    parking_reminder(now);
    save_parking_state(now);
    if (!due(cs.timers.logcheck_t, now, kLogCheckMs)) {
        return 0;
    }
    cs.timers.logcheck_t = now;
    return rotate_day_logs();
}
