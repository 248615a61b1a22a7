#include "mp4_recording.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>

#include "AACCoder_main.h"
#include "bytes_be.h"
#include "clock.h"
#include "file_format.h"

namespace {

constexpr uint32_t kVideoSamplesPerSecond = 32;
constexpr uint32_t kAudioSamplesPerSecond = 50;
constexpr uint32_t kSeconds1904To1970 = 2082844800;
constexpr uint16_t kLanguageEnglish = 0x15C7;
constexpr uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
constexpr const char* kVideoHandlerName = "DorQuanex Video Media Handler";
constexpr const char* kSoundHandlerName = "DorQuanex Sound Media Handler";
// The copyright notice of cprt begins with the maker; the device name follows.
constexpr const char* kCopyrightMaker = "(C)DorQuanex ";

// The shared big-endian box builder with the few fields MP4 boxes add:
// single bytes, runs of zeros and full boxes (version and flags).
struct BoxWriter : BeBytes {
    using BeBytes::bytes;
    void u8(uint8_t v) { b.push_back(v); }
    void zeros(size_t n) { b.resize(b.size() + n, 0); }
    void bytes(const std::vector<uint8_t>& v) { bytes(v.data(), v.size()); }
    size_t open_full(const char* type, uint32_t flags) {
        const size_t start = open(type);
        u32(flags);
        return start;
    }
    std::vector<uint8_t> take() { return std::move(b); }
};

void append_u32(std::vector<uint8_t>& table, uint32_t v) {
    const size_t at = table.size();
    table.resize(at + 4);
    SetUINT32(table.data() + at, v);
}

ML_MP4_TRAK* track_of(RKFileFormat* ff, uint16_t stream_id) {
    Mp4WriterState& m = ff->mp4;
    if (stream_id == m.uwVideoStreamID) return m.pVideoTrak.get();
    if (stream_id == m.uwAudioStreamID) return m.pAudioTrak.get();
    return nullptr;
}

// A write of the MP4 path failed: its message, then the classification that
// stops the recorder on a full or read-only card as for QVR recordings.
int write_failed(const char* op, int site, int err) {
    printf("ERROR [%s : %d] %d \n", op, site, err);
    classify_both(op, site, err);
    return -1;
}

// Tables for `seconds` of samples; the memory stays for the whole run.
std::unique_ptr<ML_MP4_TRAK> CreateFixedSizeTrakMemory(uint32_t seconds, uint32_t per_second, bool key_frames) {
    auto trak = std::make_unique<ML_MP4_TRAK>();
    const size_t entries = static_cast<size_t>(seconds) * per_second;
    trak->STTS_Buffer.reserve(entries * 8);
    trak->STSZ_Buffer.reserve(entries * 4);
    trak->STSC_Buffer.reserve(entries * 12);
    trak->STCO_Buffer.reserve(entries * 4);
    if (key_frames) trak->STSS_Buffer.reserve(entries * 4);
    return trak;
}

// Sample k (k >= 2) lasts t(k) - t(k-1), the first as long as the second;
// equal durations make one run.
void PushSTTSData(ML_MP4_TRAK* t, uint32_t relative_time) {
    if (t->unSTTS_SampleCount == 0) {
        t->unSTTS_SampleCount = 1;
        return;
    }
    const uint32_t delta = relative_time - t->unPrevTimestamp;
    if (!t->bSTTS_HasDelta || delta == t->unSTTS_SampleDelta) {
        t->bSTTS_HasDelta = true;
        t->unSTTS_SampleDelta = delta;
        ++t->unSTTS_SampleCount;
        return;
    }
    append_u32(t->STTS_Buffer, t->unSTTS_SampleCount);
    append_u32(t->STTS_Buffer, t->unSTTS_SampleDelta);
    t->unSTTS_SampleCount = 1;
    t->unSTTS_SampleDelta = delta;
}

// A sample starts a new chunk unless it begins where the previous sample of
// its track ended.
void PushSTCOData(ML_MP4_TRAK* t, uint32_t offset, uint32_t size, bool* new_chunk) {
    *new_chunk = t->unExpectedNextOffset == 0 || t->unExpectedNextOffset != offset;
    if (*new_chunk) append_u32(t->STCO_Buffer, offset);
    t->unExpectedNextOffset = offset + size;
}

void append_stsc_entry(ML_MP4_TRAK* t) {
    append_u32(t->STSC_Buffer, t->unSTSC_FirstChunk);
    append_u32(t->STSC_Buffer, t->unSTSC_SamplesPerChunk);
    append_u32(t->STSC_Buffer, 1);
}

void count_chunk(ML_MP4_TRAK* t, bool new_chunk) {
    if (t->unSTSC_FirstChunk == 0) {
        t->unSTSC_FirstChunk = 1;
        t->unSTSC_SamplesPerChunk = 1;
    } else if (new_chunk) {
        append_stsc_entry(t);
        ++t->unSTSC_FirstChunk;
        t->unSTSC_SamplesPerChunk = 1;
    } else {
        ++t->unSTSC_SamplesPerChunk;
    }
}

// Closes the open run and the open chunk before the tables are written. A
// track of one sample gets one run of the track's nominal duration: a
// table without entries makes readers drop the track.
void finish_tables(ML_MP4_TRAK* t) {
    if (t->unSTTS_SampleCount > 0) {
        append_u32(t->STTS_Buffer, t->unSTTS_SampleCount);
        append_u32(t->STTS_Buffer, t->bSTTS_HasDelta ? t->unSTTS_SampleDelta : t->unNominalDelta);
        t->unSTTS_SampleCount = 0;
    }
    if (t->unSTSC_FirstChunk > 0) {
        append_stsc_entry(t);
        t->unSTSC_FirstChunk = 0;
    }
}

uint32_t entries(const std::vector<uint8_t>& table, uint32_t entry_size) {
    return static_cast<uint32_t>(table.size() / entry_size);
}

void write_table(BoxWriter& w, const char* type, const std::vector<uint8_t>& table, uint32_t entry_size) {
    const size_t box = w.open_full(type, 0);
    w.u32(entries(table, entry_size));
    w.bytes(table);
    w.close(box);
}

void write_stsz(BoxWriter& w, const ML_MP4_TRAK& t) {
    const size_t box = w.open_full("stsz", 0);
    w.u32(0);
    w.u32(entries(t.STSZ_Buffer, 4));
    w.bytes(t.STSZ_Buffer);
    w.close(box);
}

void write_matrix(BoxWriter& w) {
    for (uint32_t v : kUnityMatrix) w.u32(v);
}

// Sampling-frequency index of ISO/IEC 14496-3 (15: not in the table).
uint8_t sampling_frequency_index(uint32_t rate) {
    static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    for (uint8_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
        if (kRates[i] == rate) return i;
    }
    return 15;
}

void write_avc1_entry(BoxWriter& w, const RKFileFormat* ff) {
    const Mp4WriterState& m = ff->mp4;
    const std::vector<uint8_t>& sps = ff->sps_data;
    const size_t entry = w.open("avc1");
    w.zeros(6);
    w.u16(1);  // data reference index
    w.zeros(16);
    w.u16(m.uwWidth);
    w.u16(m.uwHeight);
    w.u32(0x00480000);
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);  // frame count
    w.zeros(32);
    w.u16(0x0018);
    w.u16(0xFFFF);
    const size_t avcc = w.open("avcC");
    w.u8(1);
    // Profile, compatibility and level as the SPS states them.
    const bool from_sps = sps.size() >= 4;
    w.u8(from_sps ? sps[1] : m.uiVideoProfile);
    w.u8(from_sps ? sps[2] : 0x80);
    w.u8(from_sps ? sps[3] : m.uiVideoLevel);
    w.u8(0xFF);  // 4-byte NAL lengths
    w.u8(0xE1);  // one SPS
    w.u16(static_cast<uint16_t>(sps.size()));
    w.bytes(sps);
    w.u8(1);
    w.u16(static_cast<uint16_t>(ff->pps_data.size()));
    w.bytes(ff->pps_data);
    w.close(avcc);
    w.close(entry);
}

void write_mp4a_entry(BoxWriter& w, const Mp4WriterState& m) {
    const size_t entry = w.open("mp4a");
    w.zeros(6);
    w.u16(1);
    w.zeros(8);
    w.u16(m.uwChannelCount);
    w.u16(16);
    w.u16(0);
    w.u16(0);
    w.u32(0x03E80000);  // the media timescale, 1000
    const size_t esds = w.open_full("esds", 0);
    w.u8(3);  // ES descriptor
    w.u8(25);
    w.u16(0);
    w.u8(0);
    w.u8(4);  // decoder configuration
    w.u8(17);
    w.u8(0x40);
    w.u8(0x15);
    w.zeros(3 + 4 + 4);
    w.u8(5);  // AudioSpecificConfig: AAC LC, rate index, channels
    w.u8(2);
    const uint8_t index = sampling_frequency_index(m.unSamplingRate);
    w.u8(static_cast<uint8_t>((2 << 3) | (index >> 1)));
    w.u8(static_cast<uint8_t>(((index & 1) << 7) | ((m.uwChannelCount & 0x0F) << 3)));
    w.u8(6);  // SL configuration
    w.u8(1);
    w.u8(2);
    w.close(esds);
    w.close(entry);
}

void write_tkhd(BoxWriter& w, const Mp4WriterState& m, const ML_MP4_TRAK& t, bool video, uint32_t creation) {
    const size_t box = w.open_full("tkhd", 1);
    w.u32(creation);
    w.u32(creation);
    w.u32(video ? 1 : 2);
    w.u32(0);
    w.u32(t.unDuration);
    w.zeros(8);
    w.u16(0);  // layer
    w.u16(0);  // alternate group
    w.u16(video ? 0 : 0x0100);
    w.u16(0);
    write_matrix(w);
    w.u32(video ? static_cast<uint32_t>(m.uwWidth) << 16 : 0);
    w.u32(video ? static_cast<uint32_t>(m.uwHeight) << 16 : 0);
    w.close(box);
}

void write_mdhd_hdlr(BoxWriter& w, const ML_MP4_TRAK& t, bool video, uint32_t creation) {
    const size_t mdhd = w.open_full("mdhd", 0);
    w.u32(creation);
    w.u32(creation);
    w.u32(1000);
    w.u32(t.unDuration);
    w.u16(kLanguageEnglish);
    w.u16(0);
    w.close(mdhd);
    const size_t hdlr = w.open_full("hdlr", 0);
    w.u32(0);
    w.tag(video ? "vide" : "soun");
    w.zeros(12);
    const char* name = video ? kVideoHandlerName : kSoundHandlerName;
    w.bytes(name, strlen(name));  // no terminating NUL
    w.close(hdlr);
}

void write_media_header_and_dinf(BoxWriter& w, bool video) {
    const size_t header = w.open_full(video ? "vmhd" : "smhd", 1);
    w.zeros(video ? 8 : 4);
    w.close(header);
    const size_t dinf = w.open("dinf");
    const size_t dref = w.open_full("dref", 0);
    w.u32(1);
    w.close(w.open_full("url ", 1));
    w.close(dref);
    w.close(dinf);
}

void write_trak(BoxWriter& w, RKFileFormat* ff, ML_MP4_TRAK& t, bool video, uint32_t creation) {
    const Mp4WriterState& m = ff->mp4;
    finish_tables(&t);
    const size_t trak = w.open("trak");
    write_tkhd(w, m, t, video, creation);
    const size_t mdia = w.open("mdia");
    write_mdhd_hdlr(w, t, video, creation);
    const size_t minf = w.open("minf");
    write_media_header_and_dinf(w, video);
    const size_t stbl = w.open("stbl");
    const size_t stsd = w.open_full("stsd", 0);
    w.u32(1);
    if (video) {
        write_avc1_entry(w, ff);
    } else {
        write_mp4a_entry(w, m);
    }
    w.close(stsd);
    write_table(w, "stts", t.STTS_Buffer, 8);
    write_stsz(w, t);
    write_table(w, "stco", t.STCO_Buffer, 4);
    write_table(w, "stsc", t.STSC_Buffer, 12);
    if (video) write_table(w, "stss", t.STSS_Buffer, 4);
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    w.close(trak);
}

int WriteMETA(RKFileFormat* ff, uint16_t stream_id, uint64_t time, uint32_t size, uint32_t offset, bool key) {
    Mp4WriterState& m = ff->mp4;
    if (m.unMETACurOffset == 0) m.unMETACurOffset = m.unMETAStartOffset;
    if (m.unMETACurOffset + MP4_META_ENTRY_SIZE > m.unMETAStartOffset + m.unMETADataSize) {
        // The table is full: the entries already written stay as they are.
        return 0;
    }
    uint8_t entry[MP4_META_ENTRY_SIZE];
    SetUINT16(entry, stream_id == m.uwVideoStreamID ? 1 : 2);
    SetUINT16(entry + 2, key ? 1 : 0);
    SetUINT32(entry + 4, static_cast<uint32_t>(time - m.ulRecordStartTime));
    SetUINT32(entry + 8, size);
    SetUINT32(entry + 12, offset);
    const int err = pwrite_all(ff->curr_fp, entry, sizeof entry, m.unMETACurOffset);
    if (err != 0) return write_failed("WriteMETA", __LINE__, err);
    m.unMETACurOffset += MP4_META_ENTRY_SIZE;
    return 0;
}

int WriteMP4Header(RKFileFormat* ff, uint64_t start_time) {
    Mp4WriterState& m = ff->mp4;
    const uint64_t local_ms =
        start_time + 1000ULL * static_cast<uint64_t>(local_utc_offset(static_cast<time_t>(start_time / 1000)));
    std::vector<uint8_t> header = build_mp4_header(ff, local_ms);
    m.unMETADataSize = mp4_meta_table_size(m.unMaxRecordTime);
    m.unMETAStartOffset = static_cast<uint32_t>(header.size());
    m.unMDATStartOffset = m.unMETAStartOffset + m.unMETADataSize;
    header.resize(header.size() + m.unMETADataSize, 0);
    uint8_t mdat[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    header.insert(header.end(), mdat, mdat + sizeof mdat);
    const int err = pwrite_all(ff->curr_fp, header.data(), header.size(), 0);
    if (err != 0) return write_failed("WriteMP4Header", __LINE__, err);
    m.unOffset = m.unMDATStartOffset + 8;
    return 0;
}

}  // namespace

uint32_t mp4_meta_table_size(uint32_t seconds) {
    return (seconds * 1280 / MP4_META_BLOCK + 1) * MP4_META_BLOCK;
}

int ML_MP4_SetStream(RKFileFormat* ff, uint16_t stream_id, CODEC_TYPE codec, uint16_t width, uint16_t height,
                     uint32_t sample_rate, uint16_t channels, uint16_t bits_per_sample, uint8_t profile,
                     uint8_t level, uint8_t nal_length_size, uint32_t frequency) {
    if (ff == nullptr) return -1;
    Mp4WriterState& m = ff->mp4;
    if (codec == QM_CODEC_TYPE_H264) {
        m.uwVideoStreamID = VIDEO_STREAM;
        m.uwWidth = width;
        m.uwHeight = height;
        m.uiVideoProfile = profile;
        m.uiVideoLevel = level;
        m.uiNalLengthSize = nal_length_size;
        m.pVideoTrak = CreateFixedSizeTrakMemory(m.unMaxRecordTime, kVideoSamplesPerSecond, true);
        m.pVideoTrak->unNominalDelta = frequency > 0 ? 1000 / frequency : 0;
        return 0;
    }
    if (codec == QM_CODEC_TYPE_AAC) {
        m.uwAudioStreamID = stream_id;
        m.unSamplingRate = sample_rate;
        m.uwChannelCount = channels;
        m.uwBitPerSample = bits_per_sample;
        m.pAudioTrak = CreateFixedSizeTrakMemory(m.unMaxRecordTime, kAudioSamplesPerSecond, false);
        m.pAudioTrak->unNominalDelta = sample_rate > 0 ? static_cast<uint32_t>(kAACFrameSamples) * 1000 / sample_rate : 0;
        return 0;
    }
    return -1;
}

void ML_MP4_Setup(RKFileFormat* ff) {
    Mp4WriterState& m = ff->mp4;
    m = Mp4WriterState{};
    const uint32_t fps = ff->vid_fps > 0 ? static_cast<uint32_t>(ff->vid_fps) : 30;
    ML_MP4_SetStream(ff, VIDEO_STREAM, QM_CODEC_TYPE_H264, static_cast<uint16_t>(ff->vid_width),
                     static_cast<uint16_t>(ff->vid_height), 0, 0, 0, 66, 1, 0, fps);
    ML_MP4_SetStream(ff, AUDIO_STREAM, QM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, fps);
}

void ML_MP4_ResetFile(RKFileFormat* ff) {
    Mp4WriterState& m = ff->mp4;
    m.unMETADataSize = m.unMETAStartOffset = m.unMETACurOffset = 0;
    m.unOffset = 0;
}

std::vector<uint8_t> build_mp4_header(const RKFileFormat* ff, uint64_t start_local_ms) {
    const Mp4WriterState& m = ff->mp4;
    BoxWriter w;
    w.open("ftyp");
    w.tag("mp42");
    w.u32(1);
    w.tag("mp42");
    w.tag("mp42");
    w.close(0);
    const size_t free_box = w.open("free");
    const size_t cprt = w.open_full("cprt", 0);
    w.u16(kLanguageEnglish);
    w.bytes(kCopyrightMaker, strlen(kCopyrightMaker));
    w.bytes(ff->device_name.data(), ff->device_name.size());
    w.u8(0);
    w.close(cprt);
    const size_t sttm = w.open("sttm");
    w.u64(start_local_ms);
    w.close(sttm);
    const size_t qvrc = w.open("qvrc");
    const size_t qvvi = w.open("qvvi");
    w.u16(1);
    w.tag("avc1");
    w.u16(m.uwWidth);
    w.u16(m.uwHeight);
    w.u16(2);
    w.u16(static_cast<uint16_t>(ff->sps_data.size()));
    w.bytes(ff->sps_data);
    w.u16(static_cast<uint16_t>(ff->pps_data.size()));
    w.bytes(ff->pps_data);
    w.close(qvvi);
    if (m.pAudioTrak) {
        const size_t qvso = w.open("qvso");
        w.u16(2);
        w.tag("mp4a");
        w.u16(m.uwChannelCount);
        w.u16(m.uwBitPerSample);
        w.u32(m.unSamplingRate);
        w.u16(0);
        w.close(qvso);
    }
    const uint32_t table = mp4_meta_table_size(m.unMaxRecordTime);
    w.u32(8 + table);
    w.tag("qvme");
    std::vector<uint8_t> header = w.take();
    // qvrc and free end with the table that follows this header.
    SetUINT32(header.data() + qvrc, static_cast<uint32_t>(header.size() - qvrc + table));
    SetUINT32(header.data() + free_box, static_cast<uint32_t>(header.size() - free_box + table));
    return header;
}

void mp4_video_sample(const uint8_t* au, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    size_t start = 0;
    while (start < size) {
        size_t code_len = 0;
        const size_t end = next_start_code(au, size, start, &code_len);
        const size_t length = end - start;
        if (length > 0) {
            const size_t at = out.size();
            out.resize(at + 4 + length);
            SetUINT32(out.data() + at, static_cast<uint32_t>(length));
            memcpy(out.data() + at + 4, au + start, length);
        }
        start = end + code_len;
    }
}

int PushMoovData(RKFileFormat* ff, uint16_t stream_id, uint32_t offset, uint32_t size, uint64_t time, bool key) {
    Mp4WriterState& m = ff->mp4;
    ML_MP4_TRAK* t = track_of(ff, stream_id);
    if (t == nullptr) {
        printf("ERROR [%s : %d] %d \n", __func__, __LINE__, stream_id);
        return -1;
    }
    const bool first_of_file = (!m.pVideoTrak || m.pVideoTrak->unSampleNumber == 0) &&
                               (!m.pAudioTrak || m.pAudioTrak->unSampleNumber == 0);
    if (first_of_file) m.ulRecordStartTime = time;
    const uint32_t relative = static_cast<uint32_t>(time - m.ulRecordStartTime);
    ++t->unSampleNumber;
    PushSTTSData(t, relative);
    t->unPrevTimestamp = relative;
    t->unDuration = relative;
    append_u32(t->STSZ_Buffer, size);
    bool new_chunk = false;
    PushSTCOData(t, offset, size, &new_chunk);
    count_chunk(t, new_chunk);
    if (key) append_u32(t->STSS_Buffer, t->unSampleNumber);
    return 0;
}

int ML_MP4_PushSample(RKFileFormat* ff, uint16_t stream_id, const uint8_t* data, uint32_t size, uint64_t time) {
    if (ff == nullptr || ff->curr_fp == -1 || track_of(ff, stream_id) == nullptr) return -1;
    Mp4WriterState& m = ff->mp4;
    const bool video = stream_id == m.uwVideoStreamID;
    const bool key = video && is_idr_access_unit(data, size);
    if (!m.bFirstIFrame) {
        // A file begins with an IDR sample; what comes before it is dropped.
        if (!key) return 0;
        if (WriteMP4Header(ff, ff->video_start_time) != 0) return -1;
        m.bFirstIFrame = true;
    }
    const uint8_t* bytes = data;
    uint32_t length = size;
    if (video && m.uiNalLengthSize == 0) {
        mp4_video_sample(data, size, m.sample);
        bytes = m.sample.data();
        length = static_cast<uint32_t>(m.sample.size());
    }
    const uint32_t offset = m.unOffset;
    const int err = pwrite_all(ff->curr_fp, bytes, length, offset);
    if (err != 0) return write_failed("ML_MP4_PushSample", __LINE__, err);
    m.unOffset += length;
    if (PushMoovData(ff, stream_id, offset, length, time, key) != 0) return -1;
    return WriteMETA(ff, stream_id, time, length, offset, key);
}

std::vector<uint8_t> build_moov(RKFileFormat* ff, uint32_t creation) {
    Mp4WriterState& m = ff->mp4;
    const uint32_t video_duration = m.pVideoTrak ? m.pVideoTrak->unDuration : 0;
    const uint32_t audio_duration = m.pAudioTrak ? m.pAudioTrak->unDuration : 0;
    BoxWriter w;
    const size_t moov = w.open("moov");
    const size_t mvhd = w.open_full("mvhd", 0);
    w.u32(creation);
    w.u32(creation);
    w.u32(1000);
    w.u32(std::max(video_duration, audio_duration));
    w.u32(0x00010000);
    w.u16(0x0100);
    w.zeros(10);
    write_matrix(w);
    w.zeros(24);
    w.u32(3);
    w.close(mvhd);
    if (m.pVideoTrak) write_trak(w, ff, *m.pVideoTrak, true, creation);
    if (m.pAudioTrak) write_trak(w, ff, *m.pAudioTrak, false, creation);
    w.close(moov);
    return w.take();
}

int WriteMoovBox(RKFileFormat* ff) {
    Mp4WriterState& m = ff->mp4;
    if ((!m.pVideoTrak && !m.pAudioTrak) || !m.bFirstIFrame) return -1;
    const uint32_t creation = static_cast<uint32_t>(clock_time()) + kSeconds1904To1970;
    const std::vector<uint8_t> moov = build_moov(ff, creation);
    int err = pwrite_all(ff->curr_fp, moov.data(), moov.size(), m.unOffset);
    // A sample that failed half-written may have left bytes behind moov.
    if (err == 0 && ftruncate(ff->curr_fp, static_cast<off_t>(m.unOffset + moov.size())) != 0) err = errno;
    if (err == 0) {
        uint8_t size[4];
        SetUINT32(size, m.unOffset - m.unMDATStartOffset);
        err = pwrite_all(ff->curr_fp, size, sizeof size, m.unMDATStartOffset);
    }
    return err == 0 ? 0 : write_failed("WriteMoovBox", __LINE__, err);
}

void ResetFixedSizeTrakMemory(RKFileFormat* ff) {
    Mp4WriterState& m = ff->mp4;
    for (ML_MP4_TRAK* t : {m.pVideoTrak.get(), m.pAudioTrak.get()}) {
        if (t == nullptr) continue;
        t->unPrevTimestamp = t->unExpectedNextOffset = t->unSampleNumber = 0;
        t->unSTTS_SampleCount = t->unSTTS_SampleDelta = 0;
        t->bSTTS_HasDelta = false;
        t->unSTSC_FirstChunk = t->unSTSC_SamplesPerChunk = 0;
        t->unDuration = 0;
        // clear() keeps the memory for the next file.
        for (std::vector<uint8_t>* table :
             {&t->STTS_Buffer, &t->STSZ_Buffer, &t->STSC_Buffer, &t->STCO_Buffer, &t->STSS_Buffer}) {
            table->clear();
        }
    }
    m.bFirstIFrame = false;
}
