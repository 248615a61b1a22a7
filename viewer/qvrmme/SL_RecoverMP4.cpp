#include "SL_RecoverMP4.h"

#include <ctime>
#include <string>
#include <vector>

#include "IL_Worker.h"
#include "ML_MP4_Tables.h"
#include "MP4_Box.h"
#include "SL_RepairFile.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kTableSeconds = 1800;
constexpr uint32_t kVideoPerSecond = 40;
constexpr uint32_t kAudioPerSecond = 50;
constexpr uint32_t kEntryBytes = 16;  // MetaEntry and recovery header alike
constexpr uint32_t kMaxRecords = 2;
constexpr uint32_t kNominalVideoDelta = 33;    // ms, one frame at 30 frames per second
constexpr uint32_t kAacFrameSamples = 1024;

// `qvvi` or `qvso`: one track's description.
struct TrackDesc {
    bool present = false;
    bool complete = false;  // read to its end without running past its box
    uint16_t trackId = 0;
    uint32_t codec = 0;
    uint16_t width = 0, height = 0;  // video
    uint16_t channels = 0, bits = 0;  // audio
    uint32_t sampleRate = 0;
    std::vector<std::vector<uint8_t>> records;
};

struct MakerBox {  // `qvrc` or `qvrh`
    bool present = false;
    TrackDesc video, audio;
    MP4_BOX qvme;  // qvrc only
    bool hasQvme = false;
};

struct Layout {
    bool playable = false;
    bool hasMdat = false;
    uint64_t mdatStart = 0;  // its header
    uint64_t mdatEnd = 0;    // its declared end, at most the file's end
    bool hasSttm = false;
    MakerBox qvrc, qvrh;
};

TrackDesc ReadTrackDesc(QVR_INPUT* input, const MP4_BOX& box, bool video)
{
    TrackDesc desc;
    desc.present = true;
    MP4_BOX_READER r(input, box);
    desc.trackId = r.U16();
    desc.codec = r.U32();
    if (video) {
        desc.width = r.U16();
        desc.height = r.U16();
    } else {
        desc.channels = r.U16();
        desc.bits = r.U16();
        desc.sampleRate = r.U32();
    }
    const uint16_t count = r.U16();
    if (count > kMaxRecords) return desc;
    for (uint16_t i = 0; i < count && r.Result() == QM_ERR_OK; ++i) {
        const uint16_t length = r.U16();
        if (length > r.Left()) return desc;
        std::vector<uint8_t> record(length);
        r.Bytes(record.data(), length);
        desc.records.push_back(std::move(record));
    }
    desc.complete = r.Result() == QM_ERR_OK;
    return desc;
}

MakerBox ReadMakerBox(QVR_INPUT* input, const MP4_BOX& box)
{
    MakerBox maker;
    maker.present = true;
    MP4_BOX_WALKER walker(input, box);
    MP4_BOX child;
    while (walker.Next(&child) == QM_ERR_OK) {
        if (child.type == MP4_FourCC("qvvi")) maker.video = ReadTrackDesc(input, child, true);
        if (child.type == MP4_FourCC("qvso")) maker.audio = ReadTrackDesc(input, child, false);
        if (child.type == MP4_FourCC("qvme")) {
            maker.qvme = child;
            maker.hasQvme = true;
        }
    }
    return maker;
}

void ReadFreeBox(QVR_INPUT* input, const MP4_BOX& box, Layout* layout)
{
    MP4_BOX_WALKER walker(input, box);
    MP4_BOX child;
    while (walker.Next(&child) == QM_ERR_OK) {
        if (child.type == MP4_FourCC("sttm")) layout->hasSttm = child.size >= MP4_BOX_HEADER_SIZE + 8;
        if (child.type == MP4_FourCC("qvrc")) layout->qvrc = ReadMakerBox(input, child);
        if (child.type == MP4_FourCC("qvrh")) layout->qvrh = ReadMakerBox(input, child);
    }
}

// A table box of a track holds at least one entry.
bool HasEntries(QVR_INPUT* input, const MP4_BOX& stbl, const char (&type)[5])
{
    MP4_BOX_WALKER walker(input, stbl);
    MP4_BOX box;
    while (walker.Next(&box) == QM_ERR_OK)
        if (box.type == MP4_FourCC(type)) {
            MP4_BOX_READER r(input, box);
            r.U32();
            return r.U32() != 0 && r.Result() == QM_ERR_OK;
        }
    return false;
}

// The child of the given type, found by walking the parent.
bool FindChild(QVR_INPUT* input, const MP4_BOX& parent, const char (&type)[5], MP4_BOX* found)
{
    MP4_BOX_WALKER walker(input, parent);
    while (walker.Next(found) == QM_ERR_OK)
        if (found->type == MP4_FourCC(type)) return true;
    return false;
}

// A player can open the file: a complete moov with one track whose tables
// are there.
bool MoovHasPlayableTrack(QVR_INPUT* input, const MP4_BOX& moov)
{
    MP4_BOX_WALKER walker(input, moov);
    MP4_BOX trak, mdia, minf, stbl;
    while (walker.Next(&trak) == QM_ERR_OK) {
        if (trak.type != MP4_FourCC("trak")) continue;
        if (FindChild(input, trak, "mdia", &mdia) && FindChild(input, mdia, "minf", &minf) &&
            FindChild(input, minf, "stbl", &stbl) && HasEntries(input, stbl, "stsd") && HasEntries(input, stbl, "stts") &&
            HasEntries(input, stbl, "stsc") && HasEntries(input, stbl, "stco"))
            return true;
    }
    return false;
}

// mdat found where the walk ended: an unfinished recording's mdat has size 0
// (up to the end of the file) or a size that runs past the end of the file.
void TakeOpenMdat(QVR_INPUT* input, uint64_t at, Layout* layout)
{
    uint8_t header[MP4_BOX_HEADER_SIZE];
    if (input->ReadAt(at, header, sizeof header) != QM_ERR_OK || GetUINT32(header + 4) != MP4_FourCC("mdat")) return;
    const uint32_t size = GetUINT32(header);
    if (size == 1) return;  // 64-bit sizes are not written by the recorders
    layout->hasMdat = true;
    layout->mdatStart = at;
    layout->mdatEnd = size == 0 || at + size > input->Size() ? input->Size() : at + size;
}

Layout ReadLayout(QVR_INPUT* input)
{
    Layout layout;
    MP4_BOX_WALKER walker(input, 0, input->Size());
    MP4_BOX box;
    bool moovPlayable = false, mdatComplete = false;
    uint32_t rc;
    while ((rc = walker.Next(&box)) == QM_ERR_OK) {
        if (box.type == MP4_FourCC("free")) ReadFreeBox(input, box, &layout);
        if (box.type == MP4_FourCC("moov")) moovPlayable = MoovHasPlayableTrack(input, box);
        if (box.type == MP4_FourCC("mdat") && !layout.hasMdat) {
            layout.hasMdat = mdatComplete = true;
            layout.mdatStart = box.start;
            layout.mdatEnd = box.End();
        }
    }
    if (!layout.hasMdat) TakeOpenMdat(input, walker.Position(), &layout);
    layout.playable = moovPlayable && mdatComplete;
    return layout;
}

bool IsRepairableVideo(const TrackDesc& video)
{
    return video.present && video.complete && video.codec == MP4_FourCC("avc1") && video.records.size() == 2 &&
           !video.records[0].empty() && !video.records[1].empty();
}

bool IsRepairableAudio(const TrackDesc& audio)
{
    return !audio.present || (audio.complete && audio.codec == MP4_FourCC("mp4a") && audio.sampleRate != 0);
}

// The maker box the walk follows (qvrc wins), or null when the file cannot
// be repaired.
const MakerBox* CheckMP4Recoverability(const Layout& layout)
{
    if (!layout.hasMdat || !layout.hasSttm) return nullptr;
    const MakerBox* maker = layout.qvrc.present ? &layout.qvrc : (layout.qvrh.present ? &layout.qvrh : nullptr);
    if (!maker || (maker == &layout.qvrc && !layout.qvrc.hasQvme)) return nullptr;
    if (!IsRepairableVideo(maker->video) || !IsRepairableAudio(maker->audio)) return nullptr;
    return maker;
}

struct Entry {
    uint16_t type = 0;
    uint16_t key = 0;
    uint32_t time = 0;
    uint32_t size = 0;
    uint32_t last = 0;  // MetaEntry: sample offset; recovery header: padding
};

Entry ParseEntry(const uint8_t* bytes)
{
    return {GetUINT16(bytes), GetUINT16(bytes + 2), GetUINT32(bytes + 4), GetUINT32(bytes + 8), GetUINT32(bytes + 12)};
}

class Walk {
public:
    Walk(const Layout& layout, const MakerBox& maker, ML_MP4_MOOV* moov)
        : layout_(layout), maker_(maker), moov_(moov), samplesEnd_(layout.mdatStart + MP4_BOX_HEADER_SIZE)
    {
    }

    // Walks the descriptions; 0, or the code of a table that could not grow.
    uint32_t Run(QVR_INPUT* input, const std::atomic<bool>* stop)
    {
        return &maker_ == &layout_.qvrc ? RunMetaTable(input, stop) : RunRecoveryHeaders(input, stop);
    }

    uint32_t Accepted() const { return accepted_; }
    bool Stopped() const { return stopped_; }
    // Behind the last good sample: where the moov goes.
    uint64_t SamplesEnd() const { return samplesEnd_; }

private:
    enum class Verdict { Take, Skip, End };

    // The recorder's table of entries inside qvme, one per written sample.
    uint32_t RunMetaTable(QVR_INPUT* input, const std::atomic<bool>* stop)
    {
        const uint64_t count = maker_.qvme.BodySize() / kEntryBytes;
        for (uint64_t k = 0; k < count; ++k) {
            uint8_t bytes[kEntryBytes];
            if (input->ReadAt(maker_.qvme.offset + k * kEntryBytes, bytes, kEntryBytes) != QM_ERR_OK) break;
            const Entry entry = ParseEntry(bytes);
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
        uint64_t at = layout_.mdatStart + MP4_BOX_HEADER_SIZE;
        while (at + kEntryBytes <= layout_.mdatEnd) {
            uint8_t bytes[kEntryBytes];
            if (input->ReadAt(at, bytes, kEntryBytes) != QM_ERR_OK) break;
            const Entry entry = ParseEntry(bytes);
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
        if (sampleAt < layout_.mdatStart + MP4_BOX_HEADER_SIZE || sampleAt + entry.size > layout_.mdatEnd)
            return Verdict::End;
        const bool video = entry.type == maker_.video.trackId;
        const bool audio = maker_.audio.present && entry.type == maker_.audio.trackId;
        if (!video && !audio) return Verdict::Skip;  // a track the file does not describe
        *track = video ? &moov_->video : &moov_->audio;
        // Times never go back within a track, nor before the file's first sample.
        const bool earlier = (accepted_ > 0 && entry.time < moov_->timeBase) ||
                             ((*track)->unSampleNumber > 0 && entry.time < LastTime(*track));
        return earlier ? Verdict::End : Verdict::Take;
    }

    uint32_t LastTime(const ML_MP4_TRAK* track) const
    {
        return uint32_t(moov_->timeBase) + track->unPrevTimestamp;
    }

    uint32_t Offer(const Entry& entry, uint64_t sampleAt, bool* end)
    {
        ML_MP4_TRAK* track = nullptr;
        const Verdict verdict = Judge(entry, sampleAt, &track);
        *end = verdict == Verdict::End;
        if (verdict != Verdict::Take) return QM_ERR_OK;
        const uint16_t kind = track == &moov_->video ? 1 : 2;
        const uint32_t rc = PushMoovData(moov_, kind, uint32_t(sampleAt), entry.size, entry.time, entry.key == 1);
        if (rc != QM_ERR_OK) return rc;
        ++accepted_;
        if (sampleAt + entry.size > samplesEnd_) samplesEnd_ = sampleAt + entry.size;
        return QM_ERR_OK;
    }

    const Layout& layout_;
    const MakerBox& maker_;
    ML_MP4_MOOV* moov_;
    uint64_t samplesEnd_;
    uint32_t accepted_ = 0;
    bool stopped_ = false;
};

uint32_t DeclareTracks(const MakerBox& maker, ML_MP4_MOOV* moov)
{
    moov->form = ML_MP4_FOR_REPAIR;
    moov->videoDesc.codec = QM_CODEC_H264;
    moov->videoDesc.width = maker.video.width;
    moov->videoDesc.height = maker.video.height;
    moov->videoDesc.config = maker.video.records;
    if (CreateFixedSizeTrakMemory(&moov->video, kTableSeconds, kVideoPerSecond, true) != QM_ERR_OK)
        return QM_ERR_NO_MEMORY;
    moov->video.unNominalDelta = kNominalVideoDelta;
    if (!maker.audio.present) return QM_ERR_OK;
    moov->audioDesc.channels = maker.audio.channels;
    moov->audioDesc.sampleRate = maker.audio.sampleRate;
    if (CreateFixedSizeTrakMemory(&moov->audio, kTableSeconds, kAudioPerSecond, false) != QM_ERR_OK)
        return QM_ERR_NO_MEMORY;
    moov->audio.unNominalDelta = uint32_t(uint64_t(kAacFrameSamples) * 1000 / maker.audio.sampleRate);
    return QM_ERR_OK;
}

// The moov and the filler go first and are made durable; the mdat size is
// patched last. Until then mdat still reaches to the end of the file, so a
// repair cut short by another power loss leaves a file the next repair
// handles the same way.
uint32_t FinishFile(SL_REPAIR_FILE* file, const Layout& layout, const ML_MP4_MOOV& moov, uint64_t moovStart)
{
    std::vector<uint8_t> bytes;
    uint32_t rc = WriteMoovBox(&moov, uint64_t(std::time(nullptr)), &bytes);
    if (rc != QM_ERR_OK) return rc;
    const uint64_t moovEnd = moovStart + bytes.size();
    if (moovEnd < file->Size()) {
        const uint64_t rest = file->Size() - moovEnd;
        uint8_t filler[MP4_BOX_HEADER_SIZE];
        SetUINT32(filler, rest < MP4_BOX_HEADER_SIZE ? MP4_BOX_HEADER_SIZE : uint32_t(rest));
        SetUINT32(filler + 4, MP4_FourCC("free"));
        bytes.insert(bytes.end(), filler, filler + sizeof filler);
    }
    rc = file->WriteAt(moovStart, bytes.data(), uint32_t(bytes.size()));
    if (rc == QM_ERR_OK) rc = file->Sync();
    if (rc == QM_ERR_OK) rc = file->WriteU32At(layout.mdatStart, uint32_t(moovStart - layout.mdatStart));
    if (rc == QM_ERR_OK) rc = file->Sync();
    return rc;
}

uint32_t RepairOpenFile(SL_REPAIR_FILE* file, const std::atomic<bool>* stop)
{
    if (file->Size() <= MP4_BOX_HEADER_SIZE) return QM_ERR_INVALID_DATA;
    const Layout layout = ReadLayout(file);
    if (layout.playable) return QM_ERR_REGULAR_FILE;
    const MakerBox* maker = CheckMP4Recoverability(layout);
    if (!maker) return QM_ERR_RECOVERY_IMPOSSIBLE;
    ML_MP4_MOOV moov;
    uint32_t rc = DeclareTracks(*maker, &moov);
    if (rc == QM_ERR_OK && stop && stop->load()) rc = QM_ERR_INVALID_DATA;
    Walk walk(layout, *maker, &moov);
    if (rc == QM_ERR_OK) rc = walk.Run(file, stop);
    // A stopped walk writes nothing: finishing over part of the samples
    // would put the moov on top of later good ones.
    if (rc == QM_ERR_OK && (walk.Stopped() || walk.Accepted() == 0)) rc = QM_ERR_INVALID_DATA;
    if (rc == QM_ERR_OK) rc = FinishFile(file, layout, moov, walk.SamplesEnd());
    DeleteMoovTables(&moov);
    return rc;
}

}  // namespace

uint32_t MP4_RepairFile(const char* path, const std::atomic<bool>* stop)
{
    if (!path) return QM_ERR_INVALID_ARG;
    SL_REPAIR_FILE file;
    uint32_t rc = file.Open(path);
    if (rc != QM_ERR_OK) return rc;
    rc = RepairOpenFile(&file, stop);
    const uint32_t closed = file.Close();
    return rc == QM_ERR_OK ? closed : rc;
}

uint32_t SL_RecoverMP4_Open(QVRMME_CTX* engine, const char* path)
{
    if (!engine || !path) return QM_ERR_INVALID_ARG;
    return IL_WorkerOpen(engine, IL_WORKER_RECOVER_MP4, QM_CMD_ACK_RECOVERMP4_END,
                         [file = std::string(path)](const std::atomic<bool>& stop) {
                             return MP4_RepairFile(file.c_str(), &stop);
                         });
}

uint32_t SL_RecoverMP4_Close(QVRMME_CTX* engine)
{
    return IL_WorkerClose(engine, IL_WORKER_RECOVER_MP4);
}
