#include "SL_RecoverMP4.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "ML_MP4_Tables.h"
#include "MP4_Box.h"
#include "MP4_Parser.h"
#include "SL_RTP.h"
#include "SL_RepairFile.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kTableSeconds = 1800;
constexpr uint32_t kVideoPerSecond = 40;
constexpr uint32_t kAudioPerSecond = 50;
constexpr uint32_t kEntryBytes = ML_MP4_SAMPLE_ENTRY_SIZE;  // MetaEntry and recovery header alike
constexpr uint32_t kNominalVideoDelta = 33;    // ms, one frame at 30 frames per second
// Pictures come in decode order with their presentation times: with
// B-frames a time goes back, by less than this behind the latest.
constexpr uint32_t kReorderMs = 1000;

// Where the samples may lie.
struct Mdat {
    bool found = false;
    uint64_t start = 0;  // its header
    uint64_t end = 0;    // its declared end, at most the file's end
};

// An unfinished recording's mdat has size 0 (up to the end of the file) or
// a size that runs past the end of the file, so the parser does not keep
// it: it is the box the top-level walk ends at.
Mdat FindMdat(QVR_INPUT* input, const MP4_PARSE_RESULT& parse)
{
    Mdat mdat;
    if (parse.mdat.Present()) {
        mdat.found = true;
        mdat.start = parse.mdat.offset - MP4_BOX_HEADER_SIZE;
        mdat.end = parse.mdat.End();
        return mdat;
    }
    MP4_BOX_WALKER walker(input, 0, input->Size());
    MP4_BOX box;
    while (walker.Next(&box) == QM_ERR_OK) {
    }
    const uint64_t at = walker.Position();
    uint8_t header[MP4_BOX_HEADER_SIZE];
    if (input->ReadAt(at, header, sizeof header) != QM_ERR_OK || GetUINT32(header + 4) != MP4_FourCC("mdat")) return mdat;
    const uint32_t size = GetUINT32(header);
    if (size == 1) return mdat;  // 64-bit sizes are not written by the recorders
    mdat.found = true;
    mdat.start = at;
    mdat.end = size == 0 || at + size > input->Size() ? input->Size() : at + size;
    return mdat;
}

bool IsRepairableVideo(const MP4_QVR_STREAM& video)
{
    return video.location.Present() && video.codec == QM_CODEC_H264 && video.config.size() == 2 &&
           !video.config[0].empty() && !video.config[1].empty();
}

// An audio description that is missing (or was cut and so left out) leaves
// the audio samples out; one that is there must be AAC.
bool IsRepairableAudio(const MP4_QVR_STREAM& audio)
{
    return !audio.location.Present() || (audio.codec == QM_CODEC_AAC && audio.sampleRate != 0);
}

// The maker box the walk follows (qvrc wins), or null when the file cannot
// be repaired.
const MP4_MAKER_BOX* CheckMP4Recoverability(const MP4_PARSE_RESULT& parse, const Mdat& mdat)
{
    if (!mdat.found || !parse.sttm.Present()) return nullptr;
    const MP4_MAKER_BOX* maker =
        parse.qvrc.location.Present() ? &parse.qvrc : (parse.qvrh.location.Present() ? &parse.qvrh : nullptr);
    if (!maker || (maker == &parse.qvrc && !parse.qvrc.qvme.Present())) return nullptr;
    if (!IsRepairableVideo(maker->qvvi) || !IsRepairableAudio(maker->qvso)) return nullptr;
    return maker;
}

using Entry = ML_MP4_SAMPLE_ENTRY;

// A sample as the tables describe it.
struct TakenSample {
    uint16_t kind;  // 1 video, 2 audio
    uint32_t offset;
    uint32_t size;
    uint32_t time;
    bool key;
    uint64_t End() const { return uint64_t(offset) + size; }
};

uint32_t Add(ML_MP4_MOOV* moov, const TakenSample& s)
{
    return PushMoovData(moov, s.kind, s.offset, s.size, s.time, s.key);
}

class Walk {
public:
    Walk(const Mdat& mdat, const MP4_MAKER_BOX& maker, bool metaTable, ML_MP4_MOOV* moov)
        : mdat_(mdat), maker_(maker), metaTable_(metaTable), moov_(moov), samplesEnd_(mdat.start + MP4_BOX_HEADER_SIZE)
    {
    }

    // Walks the descriptions; 0, or the code of a table that could not grow.
    uint32_t Run(QVR_INPUT* input, const std::atomic<bool>* stop)
    {
        return metaTable_ ? RunMetaTable(input, stop) : RunRecoveryHeaders(input, stop);
    }

    uint32_t Accepted() const { return accepted_; }
    bool Stopped() const { return stopped_; }
    // Behind the last good sample: where the moov goes.
    uint64_t SamplesEnd() const { return samplesEnd_; }
    // The samples taken, in file order.
    const std::vector<TakenSample>& Taken() const { return taken_; }

private:
    enum class Verdict { Take, Skip, End };

    // The recorder's table of entries inside qvme, one per written sample.
    uint32_t RunMetaTable(QVR_INPUT* input, const std::atomic<bool>* stop)
    {
        const uint64_t count = (maker_.qvme.size - MP4_BOX_HEADER_SIZE) / kEntryBytes;
        for (uint64_t k = 0; k < count; ++k) {
            uint8_t bytes[kEntryBytes];
            if (input->ReadAt(maker_.qvme.offset + k * kEntryBytes, bytes, kEntryBytes) != QM_ERR_OK) break;
            const Entry entry = GetSampleEntry(bytes);
            bool end = false;
            const uint32_t rc = Offer(entry, entry.last, &end);
            if (rc != QM_ERR_OK) return rc;
            if (end || StopSeen(stop)) break;
        }
        return QM_ERR_OK;
    }

    // The engine's recordings: a header before every sample in mdat.
    uint32_t RunRecoveryHeaders(QVR_INPUT* input, const std::atomic<bool>* stop)
    {
        uint64_t at = mdat_.start + MP4_BOX_HEADER_SIZE;
        while (at + kEntryBytes <= mdat_.end) {
            uint8_t bytes[kEntryBytes];
            if (input->ReadAt(at, bytes, kEntryBytes) != QM_ERR_OK) break;
            const Entry entry = GetSampleEntry(bytes);
            const uint64_t sampleAt = at + kEntryBytes + entry.last;
            bool end = false;
            const uint32_t rc = Offer(entry, sampleAt, &end);
            if (rc != QM_ERR_OK) return rc;
            if (end || StopSeen(stop)) break;
            at = sampleAt + entry.size;
        }
        return QM_ERR_OK;
    }

    bool StopSeen(const std::atomic<bool>* stop)
    {
        stopped_ = stop && stop->load();
        return stopped_;
    }

    Verdict Judge(const Entry& entry, uint64_t sampleAt, ML_MP4_TRAK** track) const
    {
        if ((entry.type != 1 && entry.type != 2) || entry.size == 0 || entry.key > 1 || sampleAt == 0)
            return Verdict::End;
        // Only samples inside mdat count: the moov is placed behind them.
        if (sampleAt < mdat_.start + MP4_BOX_HEADER_SIZE || sampleAt + entry.size > mdat_.end) return Verdict::End;
        const bool video = entry.type == maker_.qvvi.trackId;
        const bool audio = maker_.qvso.location.Present() && entry.type == maker_.qvso.trackId;
        if (!video && !audio) return Verdict::Skip;  // a track the file does not describe
        *track = video ? &moov_->video : &moov_->audio;
        // Times never go before the file's first sample, nor back within a
        // track but for reordered pictures.
        const bool earlier = (accepted_ > 0 && entry.time < moov_->timeBase) ||
                             ((*track)->unSampleNumber > 0 && entry.time < EarliestNext(*track, video));
        return earlier ? Verdict::End : Verdict::Take;
    }

    uint32_t EarliestNext(const ML_MP4_TRAK* track, bool video) const
    {
        const uint32_t latest = uint32_t(moov_->timeBase) + track->unDuration;
        const uint32_t back = video ? std::min(kReorderMs, track->unDuration) : 0;
        return latest - back;
    }

    uint32_t Offer(const Entry& entry, uint64_t sampleAt, bool* end)
    {
        ML_MP4_TRAK* track = nullptr;
        const Verdict verdict = Judge(entry, sampleAt, &track);
        *end = verdict == Verdict::End;
        if (verdict != Verdict::Take) return QM_ERR_OK;
        const TakenSample sample{uint16_t(track == &moov_->video ? 1 : 2), uint32_t(sampleAt), entry.size, entry.time,
                                 entry.key == 1};
        const uint32_t rc = Add(moov_, sample);
        if (rc != QM_ERR_OK) return rc;
        ++accepted_;
        if (sampleAt + entry.size > samplesEnd_) samplesEnd_ = sampleAt + entry.size;
        taken_.push_back(sample);
        return QM_ERR_OK;
    }

    const Mdat& mdat_;
    const MP4_MAKER_BOX& maker_;
    const bool metaTable_;
    ML_MP4_MOOV* moov_;
    uint64_t samplesEnd_;
    uint32_t accepted_ = 0;
    bool stopped_ = false;
    std::vector<TakenSample> taken_;
};

// The picture size comes from the recording's own sequence parameter set;
// the qvvi size, which a damaged box may carry wrong, only when none reads.
void DeclareVideoSize(const MP4_QVR_STREAM& qvvi, ML_MP4_MOOV* moov)
{
    moov->videoDesc.width = qvvi.width;
    moov->videoDesc.height = qvvi.height;
    for (const MP4_BYTES& set : qvvi.config) {
        uint16_t width = 0, height = 0;
        if (!SL_H264_PictureSize(set.data(), uint32_t(set.size()), &width, &height)) continue;
        moov->videoDesc.width = width;
        moov->videoDesc.height = height;
        return;
    }
}

uint32_t DeclareTracks(const MP4_MAKER_BOX& maker, ML_MP4_MOOV* moov)
{
    moov->form = ML_MP4_FOR_REPAIR;
    moov->videoDesc.codec = QM_CODEC_H264;
    DeclareVideoSize(maker.qvvi, moov);
    moov->videoDesc.config = maker.qvvi.config;
    if (CreateFixedSizeTrakMemory(&moov->video, kTableSeconds, kVideoPerSecond, true) != QM_ERR_OK)
        return QM_ERR_NO_MEMORY;
    moov->video.unNominalDelta = kNominalVideoDelta;
    if (!maker.qvso.location.Present()) return QM_ERR_OK;
    moov->audioDesc.channels = maker.qvso.channels;
    moov->audioDesc.sampleRate = maker.qvso.sampleRate;
    if (CreateFixedSizeTrakMemory(&moov->audio, kTableSeconds, kAudioPerSecond, false) != QM_ERR_OK)
        return QM_ERR_NO_MEMORY;
    moov->audio.unNominalDelta = ML_AacFrameDuration(maker.qvso.sampleRate);
    return QM_ERR_OK;
}

// The moov and the filler go first and are made durable; the mdat size is
// patched last. Until then mdat still reaches to the end of the file, so a
// repair cut short by another power loss leaves a file the next repair
// handles the same way.
uint32_t FinishFile(SL_REPAIR_FILE* file, const Mdat& mdat, const ML_MP4_MOOV& moov, uint64_t moovStart)
{
    std::vector<uint8_t> bytes;
    uint32_t rc = WriteMoovBox(&moov, uint64_t(std::time(nullptr)), &bytes);
    if (rc != QM_ERR_OK) return rc;
    rc = file->WriteCoveringRest(moovStart, std::move(bytes), "free");
    if (rc == QM_ERR_OK) rc = file->Sync();
    if (rc == QM_ERR_OK) rc = file->WriteU32At(mdat.start, uint32_t(moovStart - mdat.start));
    if (rc == QM_ERR_OK) rc = file->Sync();
    return rc;
}

// Whether a moov ending at end, with the filler behind it that covers the
// rest of the file, ends within room bytes.
bool MoovFits(uint64_t end, uint64_t room)
{
    return end == room || (end < room && room - end >= MP4_BOX_HEADER_SIZE);
}

// The tables over the first count samples taken, and the size of their moov.
uint32_t DescribeFirst(const std::vector<TakenSample>& taken, size_t count, ML_MP4_MOOV* moov, uint64_t* moovBytes)
{
    ResetFixedSizeTrakMemory(&moov->video);
    ResetFixedSizeTrakMemory(&moov->audio);
    for (size_t k = 0; k < count; ++k) {
        const uint32_t rc = Add(moov, taken[k]);
        if (rc != QM_ERR_OK) return rc;
    }
    std::vector<uint8_t> bytes;
    const uint32_t rc = WriteMoovBox(moov, 0, &bytes);
    *moovBytes = bytes.size();
    return rc;
}

// The most samples, from the first on, after which the moov and the filler
// fit in room (0 when not even the first one's do); the tables end up
// describing them.
uint32_t KeepWhatFits(const std::vector<TakenSample>& taken, uint64_t room, ML_MP4_MOOV* moov, size_t* kept)
{
    const auto fits = [&](size_t count, uint32_t* rc) {
        uint64_t moovBytes = 0;
        *rc = DescribeFirst(taken, count, moov, &moovBytes);
        return *rc == QM_ERR_OK && MoovFits(taken[count - 1].End() + moovBytes, room);
    };
    uint32_t rc = QM_ERR_OK;
    *kept = 0;
    if (fits(taken.size(), &rc)) {
        *kept = taken.size();
        return QM_ERR_OK;
    }
    // Both the samples' end and the moov grow with the count kept.
    size_t low = 0, high = taken.size() - 1;  // fits(low) or low 0; !fits(high + 1)
    while (rc == QM_ERR_OK && low < high) {
        const size_t middle = low + (high - low + 1) / 2;
        if (fits(middle, &rc)) low = middle;
        else high = middle - 1;
    }
    if (rc != QM_ERR_OK) return rc;
    *kept = low;
    if (low > 0 && !fits(low, &rc)) return rc;  // the tables describe what is kept
    return QM_ERR_OK;
}

// The time of the latest sample kept, ms from the file's first.
uint32_t LastTimeOf(const std::vector<TakenSample>& taken, size_t kept)
{
    uint32_t last = 0;
    for (size_t k = 0; k < kept; ++k) last = std::max(last, taken[k].time - taken[0].time);
    return last;
}

uint32_t RepairOpenFile(SL_REPAIR_FILE* file, const std::atomic<bool>* stop, uint64_t room, uint32_t* lastKeptMs)
{
    if (file->Size() <= MP4_BOX_HEADER_SIZE) return QM_ERR_INVALID_DATA;
    MP4_PARSE_RESULT parse;
    if (MP4P_Open(file, &parse) == QM_ERR_OK) return QM_ERR_REGULAR_FILE;
    const Mdat mdat = FindMdat(file, parse);
    const MP4_MAKER_BOX* maker = CheckMP4Recoverability(parse, mdat);
    if (!maker) return QM_ERR_RECOVERY_IMPOSSIBLE;
    ML_MP4_MOOV moov;
    uint32_t rc = DeclareTracks(*maker, &moov);
    if (rc == QM_ERR_OK && stop && stop->load()) rc = QM_ERR_INVALID_DATA;
    Walk walk(mdat, *maker, maker == &parse.qvrc, &moov);
    if (rc == QM_ERR_OK) rc = walk.Run(file, stop);
    // A stopped walk writes nothing: finishing over part of the samples
    // would put the moov on top of later good ones.
    if (rc == QM_ERR_OK && (walk.Stopped() || walk.Accepted() == 0)) rc = QM_ERR_INVALID_DATA;
    size_t kept = walk.Taken().size();
    uint64_t samplesEnd = walk.SamplesEnd();
    if (rc == QM_ERR_OK && room != UINT64_MAX) {
        rc = KeepWhatFits(walk.Taken(), room, &moov, &kept);
        if (rc == QM_ERR_OK && kept == 0) rc = QM_ERR_INVALID_DATA;
        if (rc == QM_ERR_OK) samplesEnd = walk.Taken()[kept - 1].End();
    }
    if (rc == QM_ERR_OK) rc = FinishFile(file, mdat, moov, samplesEnd);
    if (rc == QM_ERR_OK && lastKeptMs) *lastKeptMs = LastTimeOf(walk.Taken(), kept);
    DeleteMoovTables(&moov);
    return rc;
}

uint32_t RepairAnyFile(SL_REPAIR_FILE* file, const std::atomic<bool>* stop)
{
    return RepairOpenFile(file, stop, UINT64_MAX, nullptr);
}

}  // namespace

uint32_t MP4_RepairFile(const char* path, const std::atomic<bool>* stop)
{
    return SL_RepairPath(path, stop, RepairAnyFile);
}

uint32_t MP4_RepairFileWithinSize(const char* path, uint32_t* lastKeptMs)
{
    return SL_RepairPath(path, nullptr, [lastKeptMs](SL_REPAIR_FILE* file, const std::atomic<bool>* stop) {
        return RepairOpenFile(file, stop, file->Size(), lastKeptMs);
    });
}

uint32_t SL_RecoverMP4_Open(QVRMME_CTX* engine, const char* path)
{
    return SL_RepairWorkerOpen(engine, IL_WORKER_RECOVER_MP4, QM_CMD_ACK_RECOVERMP4_END, path, RepairAnyFile);
}

uint32_t SL_RecoverMP4_Close(QVRMME_CTX* engine)
{
    return IL_WorkerClose(engine, IL_WORKER_RECOVER_MP4);
}
