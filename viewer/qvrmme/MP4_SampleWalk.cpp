#include "MP4_SampleWalk.h"

#include <algorithm>

#include "bytes_be.h"

namespace {

constexpr uint32_t kCheckpointEvery = 64;
constexpr uint32_t kTableBlockEntries = 512;

// Reads the entries of one sample table through a small block of its own;
// an index past the entry count (or past the box) is refused.
class TableReader {
public:
    TableReader() = default;
    TableReader(QVR_INPUT* input, const MP4_LOCATION& box, uint32_t headerBytes, uint32_t entryBytes, uint32_t count)
        : input_(input), entryBytes_(entryBytes), count_(count)
    {
        first_ = box.offset + headerBytes;
        const uint64_t room = box.End() > first_ ? (box.End() - first_) / entryBytes : 0;
        count_ = static_cast<uint32_t>(std::min<uint64_t>(count, room));
    }

    // The u32 at byte `field` of entry `index`; false when it cannot be read.
    bool Read(uint32_t index, uint32_t field, uint32_t* value)
    {
        if (index >= count_) return false;
        if (index < blockFirst_ || index >= blockFirst_ + blockCount_) {
            blockFirst_ = index;
            blockCount_ = std::min(kTableBlockEntries, count_ - index);
            block_.resize(size_t(blockCount_) * entryBytes_);
            if (input_->ReadAt(first_ + uint64_t(index) * entryBytes_, block_.data(),
                               static_cast<uint32_t>(block_.size())) != 0) {
                blockCount_ = 0;
                return false;
            }
        }
        *value = GetUINT32(&block_[size_t(index - blockFirst_) * entryBytes_ + field]);
        return true;
    }

private:
    QVR_INPUT* input_ = nullptr;
    uint64_t first_ = 0;
    uint32_t entryBytes_ = 4;
    uint32_t count_ = 0;
    std::vector<uint8_t> block_;
    uint32_t blockFirst_ = 0;
    uint32_t blockCount_ = 0;
};

// Where a walk stands in the tables; copied whole when a position is kept.
struct Cursor {
    MP4_SAMPLE current;
    uint32_t sttsLeft = 0, sttsDelta = 0, sttsConsumed = 0;
    uint64_t timeSoFar = 0;  // media time scale units
    uint32_t cttsLeft = 0, cttsConsumed = 0;
    int32_t cttsOffset = 0;  // composition offset of the current ctts entry
    uint32_t nextChunk = 0, chunkLeft = 0, descriptionIndex = 0, samplesPerChunk = 0, stscConsumed = 0;
    uint32_t stcoConsumed = 0;
    uint32_t stssConsumed = 0;  // sync-sample entries below the current sample
    bool held = false;  // the next request answers the current sample again
};

// Where the track's presentation starts, from its edit list.
struct EditStart {
    int64_t mediaTime = 0;  // the first media edit's start, track time scale
    uint64_t emptyMs = 0;   // the empty edits before it
    bool edited = false;    // a media edit leaves out what lies before its start
};

}  // namespace

struct MP4_TRACK_STATE {
    const MP4_TRACK* track = nullptr;
    uint64_t fileSize = 0;
    Cursor cursor;
    TableReader stts, ctts, stsc, stco, stsz, stss;
    EditStart edit;
    std::vector<Cursor> syncCursors;   // cursor at stss entry i, as far as a seek has learnt
    std::vector<Cursor> checkpoints;   // cursor at sample k * 64 (k >= 1)
};

MP4_WALK::MP4_WALK() = default;
MP4_WALK::~MP4_WALK() = default;

namespace {

uint32_t SampleCount(const MP4_TRACK_STATE& s)
{
    return s.track->stsz.sampleCount;
}

uint64_t SaturatedMs(__int128 ms)
{
    return ms > __int128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(ms);
}

// Whole ms of a time in units of a time scale; 0 for a time before 0.
uint64_t Milliseconds(__int128 units, uint32_t timescale)
{
    return units <= 0 ? 0 : SaturatedMs(units * 1000 / timescale);
}

// The end of the track's media, the sum of its sample durations (track
// time scale); -1 when its table cannot be read.
int64_t MediaEnd(TableReader& stts, uint32_t entries)
{
    __int128 end = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t count = 0, delta = 0;
        if (!stts.Read(i, 0, &count) || !stts.Read(i, 4, &delta)) return -1;
        end += __int128(count) * delta;
    }
    return end > INT64_MAX ? INT64_MAX : int64_t(end);
}

// The track's presentation starts at its first media edit; the empty edits
// before it put it later on the movie's time line. A media time below -1
// is no edit: the list is not read past it. A media edit that starts at or
// past the media's end (mediaEnd, -1 when not known) would leave out every
// sample: it is passed over, and noted in ignoredMediaTime.
EditStart EditStartOf(const MP4_TRACK& track, uint32_t movieTimescale, int64_t mediaEnd, int64_t* ignoredMediaTime)
{
    EditStart start;
    for (const MP4_ELST_ENTRY& e : track.elst.entries) {
        if (e.mediaTime < -1) break;
        if (e.mediaTime == -1) {
            start.emptyMs = SaturatedMs(__int128(start.emptyMs) + Milliseconds(e.segmentDuration, movieTimescale));
            continue;
        }
        if (mediaEnd >= 0 && e.mediaTime >= mediaEnd) {
            *ignoredMediaTime = e.mediaTime;
            continue;
        }
        start.mediaTime = e.mediaTime;
        start.edited = true;
        break;
    }
    return start;
}

// The composition offset of the next sample; 0 once the table is used up.
// Offsets are read as signed values in both versions of the table: a
// version-0 writer that stored a negative offset meant it, and taken as
// unsigned it would put the picture hours late.
bool StepComposition(MP4_TRACK_STATE& s, Cursor& c)
{
    while (c.cttsLeft == 0 && c.cttsConsumed < s.track->ctts.entryCount) {
        uint32_t offset = 0;
        if (!s.ctts.Read(c.cttsConsumed, 0, &c.cttsLeft) || !s.ctts.Read(c.cttsConsumed, 4, &offset)) return false;
        c.cttsOffset = static_cast<int32_t>(offset);
        ++c.cttsConsumed;
    }
    if (c.cttsLeft == 0) {
        c.cttsOffset = 0;
        return true;
    }
    --c.cttsLeft;
    return true;
}

// The sample's presentation time from its decode time (the time so far)
// and composition offset, as MP4_SAMPLE describes it.
void SetPresentationTime(const MP4_TRACK_STATE& s, Cursor& c)
{
    const __int128 composition = __int128(c.timeSoFar) + c.cttsOffset;
    const EditStart& edit = s.edit;
    c.current.decodeOnly = edit.edited && composition < edit.mediaTime;
    const uint64_t ms = Milliseconds(composition - edit.mediaTime, s.track->mdhd.timescale);
    c.current.time = SaturatedMs(__int128(ms) + edit.emptyMs);
    const __int128 offsetMs = __int128(c.cttsOffset) * 1000 / s.track->mdhd.timescale;
    c.current.compositionOffset = int32_t(std::clamp<__int128>(offsetMs, INT32_MIN, INT32_MAX));
}

bool StepTime(MP4_TRACK_STATE& s, Cursor& c)
{
    while (c.sttsLeft == 0 && c.sttsConsumed < s.track->stts.entryCount) {
        if (!s.stts.Read(c.sttsConsumed, 0, &c.sttsLeft) || !s.stts.Read(c.sttsConsumed, 4, &c.sttsDelta))
            return false;
        ++c.sttsConsumed;
    }
    if (c.sttsLeft == 0) return true;  // the table is used up: the time stays
    if (!StepComposition(s, c)) return false;
    SetPresentationTime(s, c);
    c.timeSoFar += c.sttsDelta;
    --c.sttsLeft;
    return true;
}

bool StepOffset(MP4_TRACK_STATE& s, Cursor& c)
{
    if (c.chunkLeft > 0) {
        --c.chunkLeft;
        c.current.offset += c.current.size;
        return true;
    }
    if (c.stscConsumed < s.track->stsc.entryCount) {
        uint32_t firstChunk = 0, perChunk = 0, description = 0;
        if (!s.stsc.Read(c.stscConsumed, 0, &firstChunk) || !s.stsc.Read(c.stscConsumed, 4, &perChunk) ||
            !s.stsc.Read(c.stscConsumed, 8, &description))
            return false;
        if (firstChunk == c.nextChunk || c.current.number == 0 || c.nextChunk == 0) {
            c.nextChunk = firstChunk;
            c.samplesPerChunk = perChunk;
            c.descriptionIndex = description;
            ++c.stscConsumed;
        }
    }
    if (c.samplesPerChunk == 0) return false;  // a chunk without samples gives no way forward
    c.chunkLeft = c.samplesPerChunk - 1;
    // A chunk needs its own offset: without one the walk would stand still
    // for as many samples as the size table claims.
    uint32_t offset = 0;
    if (c.stcoConsumed >= s.track->stco.entryCount || !s.stco.Read(c.stcoConsumed, 0, &offset)) return false;
    c.current.offset = offset;
    ++c.stcoConsumed;
    ++c.nextChunk;
    return true;
}

bool StepSize(MP4_TRACK_STATE& s, Cursor& c)
{
    if (s.track->stsz.sampleSize != 0) {
        c.current.size = s.track->stsz.sampleSize;
        return true;
    }
    return s.stsz.Read(c.current.number, 0, &c.current.size);
}

// Whether the cursor's sample is listed as a sync sample (the table lists
// them in increasing order; an entry that cannot be read lists none).
bool IsSync(MP4_TRACK_STATE& s, Cursor& c)
{
    uint32_t number = 0;
    while (s.stss.Read(c.stssConsumed, 0, &number) && number < c.current.number) ++c.stssConsumed;
    return s.stss.Read(c.stssConsumed, 0, &number) && number == c.current.number;
}

// Advances the cursor by one sample: 0, 2 past the last sample, 4 when a
// table entry cannot be read.
uint32_t Step(MP4_TRACK_STATE& s, Cursor& c)
{
    if (c.current.number >= SampleCount(s)) return QM_ERR_INVALID_ARG;
    if (!StepTime(s, c) || !StepOffset(s, c) || !StepSize(s, c)) return QM_ERR_INVALID_DATA;
    // Every sample lies inside the file; this also bounds every walk by the file's size.
    if (c.current.offset + c.current.size > s.fileSize) return QM_ERR_INVALID_DATA;
    ++c.current.number;
    c.current.sync = IsSync(s, c);
    if (c.current.number % kCheckpointEvery == 0 && c.current.number / kCheckpointEvery == s.checkpoints.size() + 1)
        s.checkpoints.push_back(c);
    return QM_ERR_OK;
}

// A cursor at the sample numbered `number` (0: before the first), from
// the nearest known position at or before it.
uint32_t CursorAt(MP4_TRACK_STATE& s, uint32_t number, const Cursor& from, Cursor* out)
{
    Cursor c = from.current.number <= number ? from : Cursor{};
    const size_t known = std::min<size_t>(number / kCheckpointEvery, s.checkpoints.size());
    if (known > 0 && s.checkpoints[known - 1].current.number > c.current.number) c = s.checkpoints[known - 1];
    c.held = false;
    while (c.current.number < number) {
        const uint32_t rc = Step(s, c);
        if (rc != QM_ERR_OK) return rc;
    }
    *out = c;
    return QM_ERR_OK;
}

// The cursor at sync sample i of the video track, learnt once.
uint32_t SyncCursor(MP4_TRACK_STATE& s, uint32_t i, Cursor* out)
{
    while (s.syncCursors.size() <= i) {
        const uint32_t j = static_cast<uint32_t>(s.syncCursors.size());
        uint32_t number = 0;
        if (!s.stss.Read(j, 0, &number) || number > SampleCount(s)) return QM_ERR_INVALID_ARG;
        const Cursor from = j > 0 ? s.syncCursors.back() : Cursor{};
        Cursor c;
        if (CursorAt(s, std::max(number, from.current.number), from, &c) != QM_ERR_OK) return QM_ERR_INVALID_ARG;
        s.syncCursors.push_back(c);
    }
    *out = s.syncCursors[i];
    return QM_ERR_OK;
}

MP4_TRACK_STATE* FirstStateOf(MP4_WALK* walk, uint32_t handler)
{
    for (auto& state : walk->states)
        if (state->track->handlerType == handler) return state.get();
    return nullptr;
}

uint32_t SeekVideo(MP4_TRACK_STATE& v, MP4_SEEK_REQUEST* request)
{
    const uint32_t count = v.track->stss.entryCount;
    if (!v.track->stss.location.Present() || count == 0) return QM_ERR_INVALID_ARG;
    Cursor found, previous;
    bool havePrevious = false;
    for (uint32_t i = 0; i < count; ++i) {
        Cursor c;
        if (SyncCursor(v, i, &c) != QM_ERR_OK) return QM_ERR_INVALID_ARG;
        if (request->target <= c.current.time || i + 1 == count) {
            found = c;
            break;
        }
        previous = c;
        havePrevious = true;
    }
    if (request->mode == 0 && havePrevious) found = previous;
    else if (request->mode != 0 && request->mode != 1) return QM_ERR_INVALID_ARG;
    v.cursor = found;
    v.cursor.held = true;
    request->reached = found.current.time;
    return QM_ERR_OK;
}

// Positions one audio track at the last sample before `time` (mode 0) or
// the first at or after it (mode 1); false when the track has none at or
// after it.
bool SeekAudio(MP4_TRACK_STATE& a, uint64_t time, uint32_t mode)
{
    // Start from the latest known position that is still before the time.
    Cursor c{};
    for (auto it = a.checkpoints.rbegin(); it != a.checkpoints.rend(); ++it)
        if (it->current.time < time) {
            c = *it;
            break;
        }
    Cursor previous;
    bool havePrevious = c.current.number > 0;
    if (havePrevious) previous = c;
    while (c.current.number < SampleCount(a)) {
        if (Step(a, c) != QM_ERR_OK) return true;  // a failing request ends the seek
        if (c.current.time >= time) {
            a.cursor = mode == 0 && havePrevious ? previous : c;
            a.cursor.held = true;
            return true;
        }
        previous = c;
        havePrevious = true;
    }
    return false;
}

}  // namespace

uint32_t MP4P_AddAllTrakState(const MP4_PARSE_RESULT* result, QVR_INPUT* input, MP4_WALK* walk)
{
    if (!result || !input || !walk) return QM_ERR_INVALID_ARG;
    walk->input = input;
    walk->movieTimescale = result->mvhd.timescale;
    for (const auto& track : result->tracks) {
        if (!track->Complete()) continue;
        for (const MP4_SAMPLE_ENTRY& entry : track->sampleEntries) {
            if (!MP4P_IsKnownFormat(track->handlerType, entry.format)) continue;
            if (walk->states.size() >= MP4_MAX_TRACKS) return QM_ERR_NOT_SUPPORTED;
            auto state = std::make_unique<MP4_TRACK_STATE>();
            const MP4_TRACK& t = *track;
            state->track = &t;
            state->fileSize = input->Size();
            state->stts = TableReader(input, t.stts.location, 8, 8, t.stts.entryCount);
            state->ctts = TableReader(input, t.ctts.location, 8, 8, t.ctts.entryCount);
            state->stsc = TableReader(input, t.stsc.location, 8, 12, t.stsc.entryCount);
            state->stco = TableReader(input, t.stco.location, 8, 4, t.stco.entryCount);
            state->stsz = TableReader(input, t.stsz.location, 12, 4, t.stsz.sampleCount);
            state->stss = TableReader(input, t.stss.location, 8, 4, t.stss.entryCount);
            if (!t.elst.entries.empty()) {
                int64_t ignored = -1;
                state->edit = EditStartOf(t, walk->movieTimescale ? walk->movieTimescale : 1,
                                          MediaEnd(state->stts, t.stts.entryCount), &ignored);
                if (ignored >= 0) walk->ignoredEdits.push_back({t.tkhd.trackId, ignored});
            }
            walk->states.push_back(std::move(state));
        }
    }
    return QM_ERR_OK;
}

uint32_t MP4P_FreeAllTrakState(MP4_WALK* walk)
{
    if (!walk) return QM_ERR_INVALID_ARG;
    walk->states.clear();
    return QM_ERR_OK;
}

MP4_TRACK_STATE* MP4P_FindTrackState(MP4_WALK* walk, uint32_t trackId)
{
    if (!walk) return nullptr;
    for (auto& state : walk->states)
        if (state->track->tkhd.trackId == trackId) return state.get();
    return nullptr;
}

uint32_t MP4P_GetTotalSampleCount(MP4_WALK* walk, uint32_t trackId, uint32_t* count)
{
    const MP4_TRACK_STATE* state = MP4P_FindTrackState(walk, trackId);
    if (!state || !count) return QM_ERR_INVALID_ARG;
    *count = SampleCount(*state);
    return QM_ERR_OK;
}

uint32_t MP4P_GetNextSample(MP4_WALK* walk, MP4_SAMPLE* sample, uint32_t trackId)
{
    MP4_TRACK_STATE* state = MP4P_FindTrackState(walk, trackId);
    if (!state || !sample || sample->number > SampleCount(*state)) return QM_ERR_INVALID_ARG;
    if (state->cursor.held) {
        state->cursor.held = false;
        *sample = state->cursor.current;
        return QM_ERR_OK;
    }
    const uint32_t rc = Step(*state, state->cursor);
    if (rc == QM_ERR_OK) *sample = state->cursor.current;
    return rc;
}

void MP4P_Rewind(MP4_WALK* walk)
{
    if (!walk) return;
    for (auto& state : walk->states) state->cursor = Cursor{};
}

uint32_t MP4P_PositionTrack(MP4_WALK* walk, uint32_t trackId, uint32_t next)
{
    MP4_TRACK_STATE* state = MP4P_FindTrackState(walk, trackId);
    if (!state || next == 0) return QM_ERR_INVALID_ARG;
    const bool past = next > SampleCount(*state);
    Cursor c;
    const uint32_t rc = CursorAt(*state, past ? SampleCount(*state) : next, state->cursor, &c);
    if (rc != QM_ERR_OK) return rc;
    state->cursor = c;
    state->cursor.held = !past;
    return QM_ERR_OK;
}

uint32_t MP4P_Seek(MP4_WALK* walk, MP4_SEEK_REQUEST* request)
{
    if (!walk || !request) return QM_ERR_INVALID_ARG;
    MP4_TRACK_STATE* video = FirstStateOf(walk, MP4_HANDLER_VIDE);
    if (!video) return QM_ERR_INVALID_ARG;
    const Cursor before = video->cursor;
    const uint32_t rc = SeekVideo(*video, request);
    if (rc != QM_ERR_OK) {
        video->cursor = before;
        return rc;
    }
    for (auto& state : walk->states)
        if (state->track->handlerType == MP4_HANDLER_SOUN && SeekAudio(*state, request->reached, request->mode))
            break;
    return QM_ERR_OK;
}
