#pragma once

// The card-space manager of the recording subsystem: the recorder never
// stops recording for lack of space. It lists the card's recordings at
// start (oldest first) and as the writer closes them, measures their sizes
// once on its own thread, and before every new recording deletes the oldest
// recordings: of any class until 30 minutes of recording fit (overwrite
// mode), or of each class over its share of the card (quota mode, with a
// free-space floor so the card never fills). A recording's files (container,
// ".3gf", ".gps") are listed, counted and deleted together. It also runs the
// writer's periodic card tasks: the parking reminder, saving the parking
// state and keeping the 10 newest day logs.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RKFileFormat;
struct dirent;

// Recording classes; the numbers are the deletion selectors.
enum RecClass : int {
    REC_CLASS_ANY = 0,
    REC_CLASS_EVENT = 1,
    REC_CLASS_PARKING = 2,
    REC_CLASS_NORMAL = 3,
};

// Class of a recording file named "YYYYMMDD_HHMMSS_L.ext" (L one of N, E, P,
// M; ext qvr, mp4, 3gf or gps), taken from the letter; M counts as normal.
// Any other name gives -1: the recorder lists and deletes only its own files.
int recording_file_class(const std::string& file_name);
// True for a day log "YYYYMMDD.log".
bool is_day_log_name(const std::string& file_name);
// Folder-scan filters: 1 for a recording file, 1 for a day log.
int recfile_select(const struct dirent* entry);
int file_select(const struct dirent* entry);

// What the manager asks of the board. Tests replace them; an empty member
// keeps the board's own (statvfs of the card, the recorder's monotonic
// clock and sleeps, audio_play).
struct CardSpaceHooks {
    std::function<bool(uint64_t* bytes)> free_space;  // room left for the recorder
    std::function<uint64_t()> now_ms;                 // clock of the periodic tasks
    std::function<void(uint32_t ms)> sleep_ms;        // pauses that yield the card
    std::function<void(uint32_t prompt)> play;        // voice prompt
};
void card_space_set_hooks(const CardSpaceHooks& hooks);
// Forgets lists, totals, state, timers and hooks (a new run).
void card_space_reset();

// What the manager holds now.
struct CardSpaceView {
    int state = 0;  // card_space_checked: 0 not started, 1 size scan, 2 first quota pass, 3 quotas enforced
    uint64_t total_event = 0;
    uint64_t total_parking = 0;
    uint64_t total_normal = 0;
    std::vector<std::string> files;  // listed file names, oldest recording first
};
CardSpaceView card_space_view();

// Start-up scan of "Record"; -1 when the folder cannot be read, else the
// result of card_space_handler.
int card_space_init(RKFileFormat* ff);
// The card-space thread: one size scan and the first quota pass.
void* checking_card_space(void* arg);
// Space check before every new recording: 0, or -1 when the free space
// cannot be read (nothing is deleted then; the next check tries again).
int card_space_handler(RKFileFormat* ff);
// Space check of quota mode while the sizes are not known yet.
int prev_card_space_handler(RKFileFormat* ff);
// The writer's exit after a full card: a space check, then the parking
// state saved when parked.
int make_diskfreespace(RKFileFormat* ff);
// Lists one closed recording file (full path or name in "Record"): 1, or 0
// when the name is not a recording file.
int insert_recfilelist(const std::string& path);
// Takes a file the writer deleted itself out of the lists and totals.
void remove_recording_from_lists(const std::string& path);
// Deletes the oldest recording of the selection (its files together).
// Gives true when it left the lists; `name` and `freed` tell which and how
// many counted bytes went.
bool remove_recfilelist(int selector, std::string* name, uint64_t* freed);
// The writer's periodic tasks (parking reminder, parking state, day logs):
// 0, or -1 when the day-log folder cannot be read.
int remove_logfile(RKFileFormat* ff);
