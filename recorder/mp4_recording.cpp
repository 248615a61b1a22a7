/*
 * Writes an MP4 recording with positioned writes: a header with a zeroed sample table, the samples
 * one after another, then the moov box. ML_MP4_Setup declares the tracks, mp4_push_sample stores a
 * sample and enters it in the moov data and in the table on the file, and WriteMoovBox completes
 * the file. They share the Mp4WriterState in ff->mp4, whose unOffset is the place of the next
 * sample. Before another file, ML_MP4_ResetFile and ResetFixedSizeTrakMemory have to clear the
 * offsets, the tracks and the first-frame mark.
 */
#include "mp4_recording.h"

#include <cerrno>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "bytes_be.h"
#include "clock.h"
#include "file_format.h"

namespace {

// Used with unMaxRecordTime to size the video track; 32 leaves a little room over the fallback
// rate of 30 frames per second.
constexpr uint32_t kVideoSamplesPerSecond = 32;
constexpr uint32_t kAudioSamplesPerSecond = 50;
constexpr uint32_t kMetaEntryBytesPerSecond = 1280;

// Stream type of a stream id: 1 video, 2 audio, 0 neither.
uint16_t stream_type_of(const Mp4WriterState& m, uint16_t stream_id) {
    if (stream_id == m.uwVideoStreamID) return 1;
    if (stream_id == m.uwAudioStreamID) return 2;
    return 0;
}

const ML_MP4_TRAK& track_of(const Mp4WriterState& m, uint16_t type) {
    return type == 1 ? m.moov.video : m.moov.audio;
}

// A write of the MP4 path failed: its message, then the classification that
// stops the recorder on a full or read-only card as for QVR recordings.
int write_failed(const char* op, int site, int err) {
    printf("ERROR [%s : %d] %d \n", op, site, err);
    classify_both(op, site, err);
    return -1;
}

// ftyp up to the mdat header, with the qvme table zero-filled.
ML_MP4_HEADER recording_header(const RKFileFormat* ff, uint64_t start_local_ms) {
    ML_MP4_HEADER_FIELDS fields;
    fields.maker = ML_MP4_QVRC;
    fields.name = ff->device_name;
    fields.startTime = start_local_ms;
    fields.metaTableSize = mp4_meta_table_size(ff->mp4.unMaxRecordTime);
    return BuildMp4Header(&ff->mp4.moov, fields);
}

// Stores the entry through the mapping when there is one and by pwrite_all otherwise. The time is
// kept as a 32-bit distance from moov.timeBase. The cursor moves only after the entry is stored,
// so a failed write leaves its slot to the next one.
int WriteMETA(RKFileFormat* ff, uint16_t type, uint64_t time, uint32_t size, uint32_t offset, bool key) {
    Mp4WriterState& m = ff->mp4;
    if (m.unMETACurOffset + ML_MP4_SAMPLE_ENTRY_SIZE > m.unMETAStartOffset + m.unMETADataSize) {
        // The table is full: the entries already written stay as they are.
        return 0;
    }
    const ML_MP4_SAMPLE_ENTRY entry{type, uint16_t(key ? 1 : 0), static_cast<uint32_t>(time - m.moov.timeBase), size,
                                    offset};
    if (m.metaTable.Mapped()) {
        SetSampleEntry(m.metaTable.At(m.unMETACurOffset), entry);
    } else {
        uint8_t bytes[ML_MP4_SAMPLE_ENTRY_SIZE];
        SetSampleEntry(bytes, entry);
        const int err = pwrite_all(ff->curr_fp, bytes, sizeof bytes, m.unMETACurOffset);
        if (err != 0) return write_failed("WriteMETA", __LINE__, err);
    }
    m.unMETACurOffset += ML_MP4_SAMPLE_ENTRY_SIZE;
    return 0;
}

int WriteMP4Header(RKFileFormat* ff, uint64_t start_time) {
    Mp4WriterState& m = ff->mp4;
    // The offset may be negative: unsigned arithmetic wraps on the cast and back on the sum, so
    // -3600 seconds still takes 3600000 ms off.
    const uint64_t local_ms =
        start_time + 1000ULL * static_cast<uint64_t>(local_utc_offset(static_cast<time_t>(start_time / 1000)));
    const ML_MP4_HEADER header = recording_header(ff, local_ms);
    m.unMETADataSize = mp4_meta_table_size(m.unMaxRecordTime);
    m.unMETAStartOffset = m.unMETACurOffset = header.metaTableOffset;
    m.unMDATStartOffset = header.mdatOffset;
    const int err = pwrite_all(ff->curr_fp, header.bytes.data(), header.bytes.size(), 0);
    if (err != 0) return write_failed("WriteMP4Header", __LINE__, err);
    // The first sample goes behind the 8-byte mdat box header.
    m.unOffset = m.unMDATStartOffset + 8;
    // The zero table is on the file now; its pages can be shared.
    m.metaTable.Map(ff->curr_fp, m.unMETAStartOffset, m.unMETADataSize);
    return 0;
}

// Declares a track: QM_CODEC_H264 the video track, QM_CODEC_AAC the audio track.
int set_stream(RKFileFormat* ff, uint16_t stream_id, uint32_t codec, uint16_t width, uint16_t height,
               uint32_t sample_rate, uint16_t channels, uint16_t bits_per_sample, uint8_t level,
               uint8_t nal_length_size, uint32_t frequency) {
    if (ff == nullptr) return -1;
    Mp4WriterState& m = ff->mp4;
    if (codec == QM_CODEC_H264) {
        m.uwVideoStreamID = VIDEO_STREAM;
        m.uiNalLengthSize = nal_length_size;
        ML_MP4_VIDEO_DESC& v = m.moov.videoDesc;
        v.codec = QM_CODEC_H264;
        v.width = width;
        v.height = height;
        v.level = level;
        v.config = {ff->sps_data, ff->pps_data};
        if (CreateFixedSizeTrakMemory(&m.moov.video, m.unMaxRecordTime, kVideoSamplesPerSecond, true) != ML_MP4_OK) {
            return -1;
        }
        // In milliseconds with the fraction dropped: 30 frames per second give 33. A rate of 0
        // gives 0 and avoids the division.
        m.moov.video.unNominalDelta = frequency > 0 ? 1000 / frequency : 0;
        return 0;
    }
    if (codec == QM_CODEC_AAC) {
        m.uwAudioStreamID = stream_id;
        ML_MP4_AUDIO_DESC& a = m.moov.audioDesc;
        a.sampleRate = sample_rate;
        a.channels = channels;
        a.bitsPerSample = bits_per_sample;
        if (CreateFixedSizeTrakMemory(&m.moov.audio, m.unMaxRecordTime, kAudioSamplesPerSecond, false) != ML_MP4_OK) {
            return -1;
        }
        m.moov.audio.unNominalDelta = ML_AacFrameDuration(sample_rate);
        return 0;
    }
    return -1;
}

}  // namespace

// Rounds up to whole blocks and adds a block even when the need divides exactly. 60 seconds need
// 60 * 1280 = 76800 bytes, and the result is the next multiple of MP4_META_BLOCK above that. The
// 32-bit product holds up to 3355443 seconds.
uint32_t mp4_meta_table_size(uint32_t seconds) {
    return (seconds * kMetaEntryBytesPerSecond / MP4_META_BLOCK + 1) * MP4_META_BLOCK;
}


// Replaces the whole state first, so unMaxRecordTime is back at its default when the tracks are
// sized with it. The results of set_stream are not checked here; mp4_push_sample tests for a
// track's table and refuses samples without one.
void ML_MP4_Setup(RKFileFormat* ff) {
    Mp4WriterState& m = ff->mp4;
    m = Mp4WriterState{};
    m.moov.form = ML_MP4_FOR_RECORDER;
    const uint32_t fps = ff->vid_fps > 0 ? static_cast<uint32_t>(ff->vid_fps) : 30;
    set_stream(ff, VIDEO_STREAM, QM_CODEC_H264, static_cast<uint16_t>(ff->vid_width),
               static_cast<uint16_t>(ff->vid_height), 0, 0, 0, 1, 0, fps);
    set_stream(ff, AUDIO_STREAM, QM_CODEC_AAC, 0, 0, 8000, 1, 16, 1, 0, fps);
}

bool Mp4MetaTableMap::Map(int fd, uint32_t offset, uint32_t size) {
    Unmap();
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    // mmap accepts only page-aligned offsets. With 4096-byte pages, offset 5000 maps from 4096,
    // and the length grows by the 904 bytes in front of the table.
    const uint32_t first = offset / page * page;
    const size_t length = size + (offset - first);
    void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, first);
    if (pages == MAP_FAILED) return false;
    // The deleter keeps the enlarged length, because munmap has to cover the mapping from its page
    // start.
    pages_ = std::unique_ptr<uint8_t, Mp4Unmap>(static_cast<uint8_t*>(pages), Mp4Unmap{length});
    first_ = first;
    return true;
}

void Mp4MetaTableMap::Unmap() { pages_.reset(); }

void Mp4Unmap::operator()(uint8_t* pages) const { munmap(pages, length); }

// Leaves the tracks and bFirstIFrame alone. If bFirstIFrame stayed true, the next file would get
// no header and its samples would start at offset 0, so ResetFixedSizeTrakMemory has to run as
// well.
void ML_MP4_ResetFile(RKFileFormat* ff) {
    Mp4WriterState& m = ff->mp4;
    m.metaTable.Unmap();
    m.unMETADataSize = m.unMETAStartOffset = m.unMETACurOffset = 0;
    m.unOffset = 0;
}

std::vector<uint8_t> build_mp4_header(const RKFileFormat* ff, uint64_t start_local_ms) {
    ML_MP4_HEADER header = recording_header(ff, start_local_ms);
    // Cuts off everything from the sample table on, the mdat header included.
    header.bytes.resize(header.metaTableOffset);
    return std::move(header.bytes);
}

void mp4_video_sample(const uint8_t* au, size_t size, std::vector<uint8_t>& out) {
    ML_MP4_StoredSample(au, static_cast<uint32_t>(size), 0, &out);
}

int PushMoovData(RKFileFormat* ff, uint16_t stream_id, uint32_t offset, uint32_t size, uint64_t time, bool key) {
    const uint16_t type = stream_type_of(ff->mp4, stream_id);
    const uint32_t rc = type ? PushMoovData(&ff->mp4.moov, type, offset, size, time, key) : ML_MP4_INVALID_ARG;
    if (rc != ML_MP4_OK) {
        printf("ERROR [%s : %d] %d \n", __func__, __LINE__, stream_id);
        return -1;
    }
    return 0;
}

// Returns 0 for a stored sample and also for one dropped while waiting for the first IDR picture,
// audio included. That picture triggers the header, so video_start_time must be set by then.
int mp4_push_sample(RKFileFormat* ff, uint16_t stream_id, const uint8_t* data, uint32_t size, uint64_t time) {
    if (ff == nullptr || ff->curr_fp == -1) return -1;
    Mp4WriterState& m = ff->mp4;
    const uint16_t type = stream_type_of(m, stream_id);
    if (type == 0 || !TrakHasTable(&track_of(m, type))) return -1;
    const bool video = type == 1;
    const bool key = video && is_idr_access_unit(data, size);
    if (!m.bFirstIFrame) {
        // A file begins with an IDR sample; what comes before it is dropped.
        if (!key) return 0;
        if (WriteMP4Header(ff, ff->video_start_time) != 0) return -1;
        m.bFirstIFrame = true;
    }
    const ML_MP4_STORED sample =
        video ? ML_MP4_StoredSample(data, size, m.uiNalLengthSize, &m.sample) : ML_MP4_STORED{data, size};
    // Kept from before the advance, since both indexes need the sample's start. unOffset moves
    // only after a full write, so the next sample overwrites a partial one.
    const uint32_t offset = m.unOffset;
    const int err = pwrite_all(ff->curr_fp, sample.bytes, sample.size, offset);
    if (err != 0) return write_failed("ML_MP4_PushSample", __LINE__, err);
    m.unOffset += sample.size;
    if (PushMoovData(ff, stream_id, offset, sample.size, time, key) != 0) return -1;
    return WriteMETA(ff, type, time, sample.size, offset, key);
}

std::vector<uint8_t> build_moov(const RKFileFormat* ff, uint64_t creation_time) {
    std::vector<uint8_t> moov;
    WriteMoovBox(&ff->mp4.moov, creation_time, &moov);
    return moov;
}

// The moov box goes right behind the last sample, and the mdat size is patched last, once moov is
// complete. Without a first IDR picture there is no header to complete, and the result is -1.
int WriteMoovBox(RKFileFormat* ff) {
    Mp4WriterState& m = ff->mp4;
    if (!m.bFirstIFrame) return -1;
    const std::vector<uint8_t> moov = build_moov(ff, static_cast<uint64_t>(clock_time()));
    if (moov.empty()) return -1;
    int err = pwrite_all(ff->curr_fp, moov.data(), moov.size(), m.unOffset);
    // A sample that failed half-written may have left bytes behind moov.
    if (err == 0 && ftruncate(ff->curr_fp, static_cast<off_t>(m.unOffset + moov.size())) != 0) err = errno;
    if (err == 0) {
        uint8_t size[4];
        // The size counts the 8-byte box header but not moov: with mdat at 1000 and 500 bytes of
        // samples, unOffset is 1508 and the size 508.
        SetUINT32(size, m.unOffset - m.unMDATStartOffset);
        err = pwrite_all(ff->curr_fp, size, sizeof size, m.unMDATStartOffset);
    }
    return err == 0 ? 0 : write_failed("WriteMoovBox", __LINE__, err);
}

void ResetFixedSizeTrakMemory(RKFileFormat* ff) {
    Mp4WriterState& m = ff->mp4;
    m.metaTable.Unmap();
    ResetFixedSizeTrakMemory(&m.moov.video);
    ResetFixedSizeTrakMemory(&m.moov.audio);
    // Makes the next file wait for an IDR picture again and write its own header.
    m.bFirstIFrame = false;
}
