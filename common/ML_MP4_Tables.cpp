#include "ML_MP4_Tables.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "bytes_be.h"
#include "h264_units.h"

namespace {

constexpr uint32_t kSecondsFrom1904To1970 = 2082844800u;
constexpr uint16_t kLanguageEnglish = 0x15C7;
constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
constexpr uint64_t kLargestTable = 0x7FFFFFFFu;  // bytes; box sizes are 32 bits
// The copyright notice of cprt begins with the maker; the name follows.
constexpr const char* kCopyrightMaker = "(C)DorQuanex ";
constexpr uint32_t kAacFrameSamples = 1024;
constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

// The values in which the moovs of the three users differ.
struct MoovForm {
    bool firstSampleLastsAsTheSecond;  // else the last lasts as the one before it
    bool emptyEdits;                   // a track starting after the time base gets one
    bool handlerNameNul;               // the hdlr name ends with a NUL
    bool entryRateIsTimescale;         // the mp4a entry's rate field holds 1000, else the sampling rate
    bool mpeg4Video;                   // "mp4v" may be written
};

const MoovForm& FormOf(const ML_MP4_MOOV* moov)
{
    static constexpr MoovForm kWriter{false, true, true, false, true};
    static constexpr MoovForm kRepair{false, true, true, false, false};
    static constexpr MoovForm kRecorder{true, false, false, true, false};
    switch (moov->form) {
    case ML_MP4_FOR_REPAIR: return kRepair;
    case ML_MP4_FOR_RECORDER: return kRecorder;
    default: return kWriter;
    }
}

// ---- table buffers ----

uint32_t CreateBufferMemory(ML_MP4_BOX_BUFFER* buffer, uint64_t bytes)
{
    if (bytes == 0 || bytes > kLargestTable) return ML_MP4_NO_MEMORY;
    buffer->pData.reset(new (std::nothrow) uint8_t[bytes]);
    if (!buffer->pData) return ML_MP4_NO_MEMORY;
    buffer->unOffset = 0;
    buffer->unBufferSize = uint32_t(bytes);
    return ML_MP4_OK;
}

// Doubles the array of a full table (and makes room for `more`).
bool Grow(ML_MP4_BOX_BUFFER* buffer, uint32_t more)
{
    const uint64_t grown = uint64_t(buffer->unBufferSize) * 2 + more;
    if (grown > kLargestTable) return false;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[grown]);
    if (!data) return false;
    if (buffer->unOffset) std::memcpy(data.get(), buffer->pData.get(), buffer->unOffset);
    buffer->pData = std::move(data);
    buffer->unBufferSize = uint32_t(grown);
    return true;
}

// Appends one entry of big-endian words.
template <size_t N>
uint32_t AppendEntry(ML_MP4_BOX_BUFFER* buffer, const uint32_t (&words)[N])
{
    constexpr uint32_t kBytes = 4 * N;
    if (uint64_t(buffer->unOffset) + kBytes > buffer->unBufferSize && !Grow(buffer, kBytes)) return ML_MP4_NO_MEMORY;
    for (size_t i = 0; i < N; ++i) SetUINT32(buffer->pData.get() + buffer->unOffset + 4 * i, words[i]);
    buffer->unOffset += kBytes;
    return ML_MP4_OK;
}

uint32_t AppendChunkEntry(ML_MP4_TRAK* track)
{
    const uint32_t rc = AppendEntry(&track->STSC_Buffer, {track->unSTSC_FirstChunk, track->unSTSC_SamplesPerChunk, 1});
    if (rc == ML_MP4_OK) ++track->unSTSC_EntryCount;
    return rc;
}

// Frees every table of the track and clears it.
void DeleteTrakMemory(ML_MP4_TRAK* track)
{
    *track = ML_MP4_TRAK{};
}

// Time-to-sample rule for a sample at rel ms from the time base.
uint32_t PushSTTSData(ML_MP4_TRAK* track, uint32_t rel)
{
    // The new sample ends the previous one's duration.
    if (track->unSampleNumber > 1) {
        const uint32_t delta = rel > track->unPrevTimestamp ? rel - track->unPrevTimestamp : 0;
        if (track->unSTTS_SampleCount > 0 && delta != track->unSTTS_SampleDelta) {
            const uint32_t rc =
                AppendEntry(&track->STTS_Buffer, {track->unSTTS_SampleCount, track->unSTTS_SampleDelta});
            if (rc != ML_MP4_OK) return rc;
            ++track->unSTTS_EntryCount;
            track->unSTTS_SampleCount = 0;
        }
        ++track->unSTTS_SampleCount;
        track->unSTTS_SampleDelta = delta;
    }
    track->unPrevTimestamp = rel;
    return ML_MP4_OK;
}

// Chunk rule: a sample continues the open chunk when it starts exactly
// behind the previous sample of its track.
uint32_t PushSTCOData(ML_MP4_TRAK* track, uint32_t offset, uint32_t size, bool* newChunk)
{
    *newChunk = track->unExpectedNextOffset == 0 || track->unExpectedNextOffset != offset;
    if (*newChunk) {
        const uint32_t rc = AppendEntry(&track->STCO_Buffer, {offset});
        if (rc != ML_MP4_OK) return rc;
        ++track->unSTCO_EntryCount;
    }
    track->unExpectedNextOffset = offset + size;
    return ML_MP4_OK;
}

// ---- box building ----

size_t OpenFull(BeBytes& w, const char* tag, uint32_t versionAndFlags)
{
    const size_t start = w.open(tag);
    w.u32(versionAndFlags);
    return start;
}

void WriteMatrix(BeBytes& w)
{
    for (uint32_t v : kMatrix) w.u32(v);
}

bool IsVideo(const ML_MP4_TRAK* track, const ML_MP4_MOOV* moov)
{
    return track == &moov->video;
}

// Delta of the open run, which also gives the sample no delta counts (the
// first or the last) its duration; a lone sample has the nominal one.
uint32_t OpenRunDelta(const ML_MP4_TRAK* track)
{
    if (track->unSTTS_SampleCount > 0) return track->unSTTS_SampleDelta;
    return track->unNominalDelta ? track->unNominalDelta : 1;
}

// Sum of the sample durations of a track whose last sample lasts as long
// as the one before it, in ms.
uint32_t MediaDuration(const ML_MP4_TRAK* track)
{
    return track->unSampleNumber ? track->unDuration - track->unFirstTimestamp + OpenRunDelta(track) : 0;
}

void WriteTkhd(BeBytes& w, const ML_MP4_TRAK* track, bool video, const ML_MP4_MOOV* moov, uint32_t time)
{
    const size_t box = OpenFull(w, "tkhd", 0x00000001);
    w.u32(time);
    w.u32(time);
    w.u32(video ? 1 : 2);
    w.u32(0);
    w.u32(track->unDuration);
    w.zeros(8);
    w.u16(0);  // layer
    w.u16(0);  // alternate group
    w.u16(video ? 0 : 0x0100);
    w.u16(0);
    WriteMatrix(w);
    w.u32(video ? uint32_t(moov->videoDesc.width) << 16 : 0);
    w.u32(video ? uint32_t(moov->videoDesc.height) << 16 : 0);
    w.close(box);
}

// An empty edit as long as the track starts after the time base, then the
// whole media from mediaStart on (where a reordered track's first picture
// is composed).
void WriteEdts(BeBytes& w, const ML_MP4_TRAK* track, uint32_t mediaStart)
{
    if (track->unSampleNumber == 0 || (track->unFirstTimestamp == 0 && mediaStart == 0)) return;
    const bool empty = track->unFirstTimestamp != 0;
    const size_t edts = w.open("edts");
    const size_t elst = OpenFull(w, "elst", 0);
    w.u32(empty ? 2 : 1);
    if (empty) {
        w.u32(track->unFirstTimestamp);
        w.u32(0xFFFFFFFFu);  // media time -1: nothing shown
        w.u32(0x00010000);
    }
    w.u32(MediaDuration(track));
    w.u32(mediaStart);
    w.u32(0x00010000);
    w.close(elst);
    w.close(edts);
}

void WriteMdhd(BeBytes& w, const ML_MP4_TRAK* track, uint32_t timescale, uint32_t time)
{
    const size_t box = OpenFull(w, "mdhd", 0);
    w.u32(time);
    w.u32(time);
    w.u32(timescale);
    w.u32(track->unDuration);
    w.u16(kLanguageEnglish);
    w.u16(0);
    w.close(box);
}

void WriteHdlr(BeBytes& w, bool video, bool withNul)
{
    const size_t box = OpenFull(w, "hdlr", 0);
    w.u32(0);
    w.tag(video ? "vide" : "soun");
    w.zeros(12);
    const char* name = video ? "DorQuanex Video Media Handler" : "DorQuanex Sound Media Handler";
    w.bytes(name, std::strlen(name) + (withNul ? 1 : 0));
    w.close(box);
}

void WriteMediaHeader(BeBytes& w, bool video)
{
    const size_t box = OpenFull(w, video ? "vmhd" : "smhd", 0x00000001);
    w.zeros(video ? 8 : 4);
    w.close(box);
}

void WriteDinf(BeBytes& w)
{
    const size_t dinf = w.open("dinf");
    const size_t dref = OpenFull(w, "dref", 0);
    w.u32(1);
    w.close(OpenFull(w, "url ", 0x00000001));
    w.close(dref);
    w.close(dinf);
}

void WriteVisualEntryHead(BeBytes& w, const ML_MP4_VIDEO_DESC& desc)
{
    w.zeros(6);
    w.u16(1);  // data reference index
    w.zeros(16);
    w.u16(desc.width);
    w.u16(desc.height);
    w.u32(0x00480000);
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);  // frame count
    w.zeros(32);
    w.u16(0x0018);
    w.u16(0xFFFF);
}

// avcC from the SPS: profile, compatibility and level are copied from it.
// The samples carry 4-byte NAL lengths.
uint32_t WriteAvcC(BeBytes& w, const ML_MP4_VIDEO_DESC& desc)
{
    if (desc.config.size() < 2 || desc.config[0].empty() || desc.config[1].empty()) return ML_MP4_INVALID_DATA;
    const std::vector<uint8_t>& sps = desc.config[0];
    const std::vector<uint8_t>& pps = desc.config[1];
    if (sps.size() > 0xFFFF || pps.size() > 0xFFFF) return ML_MP4_INVALID_DATA;
    const bool spsGivesProfile = sps.size() >= 4;
    const size_t box = w.open("avcC");
    w.u8(1);
    w.u8(spsGivesProfile ? sps[1] : 0x42);
    w.u8(spsGivesProfile ? sps[2] : 0x80);
    w.u8(spsGivesProfile ? sps[3] : desc.level);
    w.u8(0xFF);
    w.u8(0xE1);
    w.u16(uint16_t(sps.size()));
    w.bytes(sps.data(), sps.size());
    w.u8(1);
    w.u16(uint16_t(pps.size()));
    w.bytes(pps.data(), pps.size());
    w.close(box);
    return ML_MP4_OK;
}

// Decoder-specific information of MPEG-4 Part 2 when the stream gave no VOL.
constexpr uint8_t kFixedVol[44] = {0x00, 0x00, 0x01, 0x80, 0x03, 0x00, 0x00, 0x01, 0x82, 'D',  'o',
                                   'r',  'Q',  'u',  'a',  'n',  'e',  'x',  0x00, 0x00, 0x00, 0x01,
                                   0xB5, 0x89, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20,
                                   0x00, 0xC4, 0x8D, 0x8B, 0x40, 0x7D, 0x14, 0x04, 0x3C, 0x14, 0x43};

// esds with one-byte descriptor lengths around a decoder-specific record.
uint32_t WriteEsds(BeBytes& w, uint8_t objectType, uint8_t streamType, const uint8_t* info, size_t infoLength)
{
    if (infoLength > 100) return ML_MP4_INVALID_DATA;
    const uint8_t decoderSpecific = uint8_t(2 + infoLength);
    const uint8_t decoderConfig = uint8_t(13 + decoderSpecific);
    const size_t box = OpenFull(w, "esds", 0);
    w.u8(0x03);
    w.u8(uint8_t(3 + 2 + decoderConfig + 3));
    w.u16(0);
    w.u8(0);
    w.u8(0x04);
    w.u8(decoderConfig);
    w.u8(objectType);
    w.u8(streamType);
    w.zeros(3);
    w.u32(0);
    w.u32(0);
    w.u8(0x05);
    w.u8(uint8_t(infoLength));
    w.bytes(info, infoLength);
    w.u8(0x06);
    w.u8(0x01);
    w.u8(0x02);
    w.close(box);
    return ML_MP4_OK;
}

uint32_t WriteVideoEntry(BeBytes& w, const ML_MP4_VIDEO_DESC& desc, const MoovForm& form)
{
    const bool h264 = desc.codec == QM_CODEC_H264;
    if (!h264 && (desc.codec != QM_CODEC_MPEG4 || !form.mpeg4Video)) return ML_MP4_INVALID_DATA;
    const size_t entry = w.open(h264 ? "avc1" : "mp4v");
    WriteVisualEntryHead(w, desc);
    uint32_t rc;
    if (h264) {
        rc = WriteAvcC(w, desc);
    } else {
        const bool ownVol = !desc.config.empty() && !desc.config[0].empty();
        rc = ownVol ? WriteEsds(w, 0x20, 0x11, desc.config[0].data(), desc.config[0].size())
                    : WriteEsds(w, 0x20, 0x11, kFixedVol, sizeof kFixedVol);
    }
    w.close(entry);
    return rc;
}

uint32_t WriteAudioEntry(BeBytes& w, const ML_MP4_AUDIO_DESC& desc, const MoovForm& form)
{
    const size_t entry = w.open("mp4a");
    w.zeros(6);
    w.u16(1);
    w.zeros(8);
    w.u16(desc.channels);
    w.u16(16);
    w.u16(0);
    w.u16(0);
    // The engine writes the real rate as 16.16 when it fits, so readers that
    // fall back on the entry's rate get the right one.
    if (form.entryRateIsTimescale) w.u32(0x03E80000);
    else w.u32(desc.sampleRate < 0x10000 ? desc.sampleRate << 16 : 0);
    const uint8_t index = ML_AacFrequencyIndex(desc.sampleRate);
    const uint8_t config[2] = {uint8_t((2 << 3) | (index >> 1)),
                               uint8_t(((index & 1) << 7) | ((desc.channels & 0x0F) << 3))};
    const uint32_t rc = WriteEsds(w, 0x40, 0x15, config, sizeof config);
    w.close(entry);
    return rc;
}

// A table box: its count, its entries, and the entry of what is still
// open (the last run or chunk) when there is one.
void WriteTable(BeBytes& w, const char* tag, const ML_MP4_BOX_BUFFER& table, uint32_t count,
                const std::vector<uint32_t>& openEntry = {})
{
    const size_t box = OpenFull(w, tag, 0);
    w.u32(count + (openEntry.empty() ? 0 : 1));
    w.bytes(table.pData.get(), table.unOffset);
    for (uint32_t v : openEntry) w.u32(v);
    w.close(box);
}

// The runs of the deltas between samples, with the sample they do not
// count added to the first run (the recorder's form) or to the last.
void WriteStts(BeBytes& w, const ML_MP4_TRAK* track, const MoovForm& form)
{
    if (track->unSampleNumber == 0) {
        WriteTable(w, "stts", track->STTS_Buffer, 0);
        return;
    }
    const bool toFirstFlushed = form.firstSampleLastsAsTheSecond && track->unSTTS_EntryCount > 0;
    const uint32_t openCount = track->unSTTS_SampleCount + (toFirstFlushed ? 0 : 1);
    const size_t box = OpenFull(w, "stts", 0);
    w.u32(track->unSTTS_EntryCount + 1);
    const size_t at = w.b.size();
    w.bytes(track->STTS_Buffer.pData.get(), track->STTS_Buffer.unOffset);
    if (toFirstFlushed) SetUINT32(w.b.data() + at, GetUINT32(w.b.data() + at) + 1);
    w.u32(openCount);
    w.u32(OpenRunDelta(track));
    w.close(box);
}

std::vector<uint32_t> OpenChunk(const ML_MP4_TRAK* track)
{
    if (track->unSTSC_FirstChunk == 0) return {};
    return {track->unSTSC_FirstChunk, track->unSTSC_SamplesPerChunk, 1};
}

void WriteStsz(BeBytes& w, const ML_MP4_TRAK* track)
{
    const size_t box = OpenFull(w, "stsz", 0);
    w.u32(0);  // no common size: every sample has its entry
    w.u32(track->unSTSZ_SampleCount);
    w.bytes(track->STSZ_Buffer.pData.get(), track->STSZ_Buffer.unOffset);
    w.close(box);
}

// ---- decode times of a reordered track ----

std::vector<uint32_t> AddedTimes(const ML_MP4_TRAK* track)
{
    std::vector<uint32_t> times(track->TIME_Buffer.unOffset / 4);
    for (size_t k = 0; k < times.size(); ++k) times[k] = GetUINT32(track->TIME_Buffer.pData.get() + 4 * k);
    return times;
}

// The timing of a reordered track: its runs of decode times (its times
// sorted), first and latest time, as the stts and edts writers read them.
uint32_t DecodeOrderTiming(const ML_MP4_TRAK* track, const std::vector<uint32_t>& decodeTimes, ML_MP4_TRAK* timing)
{
    timing->unNominalDelta = track->unNominalDelta;
    uint32_t rc = CreateBufferMemory(&timing->STTS_Buffer, uint64_t(decodeTimes.size()) * 8);
    for (size_t k = 0; rc == ML_MP4_OK && k < decodeTimes.size(); ++k) {
        ++timing->unSampleNumber;
        rc = PushSTTSData(timing, decodeTimes[k]);
    }
    timing->unFirstTimestamp = track->unFirstTimestamp;
    timing->unDuration = track->unDuration;
    return rc;
}

// How much later a reordered track is composed than decoded, at most: its
// composition offsets are its times less its decode times, plus this, so
// that none is below 0 (a picture is never shown before it is decoded);
// the edit list starts the track's presentation that much into its media.
uint32_t CompositionShift(const std::vector<uint32_t>& times, const std::vector<uint32_t>& decodeTimes)
{
    uint32_t shift = 0;
    for (size_t k = 0; k < times.size(); ++k)
        if (decodeTimes[k] > times[k]) shift = std::max(shift, decodeTimes[k] - times[k]);
    return shift;
}

// Each sample's composition offset, in runs.
void WriteCtts(BeBytes& w, const std::vector<uint32_t>& times, const std::vector<uint32_t>& decodeTimes,
               uint32_t shift)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // count, offset
    for (size_t k = 0; k < times.size(); ++k) {
        const uint32_t offset = times[k] + shift - decodeTimes[k];
        if (!runs.empty() && runs.back().second == offset) ++runs.back().first;
        else runs.emplace_back(1, offset);
    }
    const size_t box = OpenFull(w, "ctts", 0);
    w.u32(uint32_t(runs.size()));
    for (const auto& [count, offset] : runs) {
        w.u32(count);
        w.u32(offset);
    }
    w.close(box);
}

uint32_t WriteTrakBox(BeBytes& w, const ML_MP4_MOOV* moov, const ML_MP4_TRAK* track, uint32_t time)
{
    const std::vector<uint32_t> times = track->reordered ? AddedTimes(track) : std::vector<uint32_t>{};
    std::vector<uint32_t> decodeTimes = times;
    std::sort(decodeTimes.begin(), decodeTimes.end());
    ML_MP4_TRAK reorderedTiming;
    if (track->reordered && DecodeOrderTiming(track, decodeTimes, &reorderedTiming) != ML_MP4_OK)
        return ML_MP4_NO_MEMORY;
    const ML_MP4_TRAK* timing = track->reordered ? &reorderedTiming : track;
    const uint32_t shift = CompositionShift(times, decodeTimes);
    const MoovForm& form = FormOf(moov);
    const bool video = IsVideo(track, moov);
    const uint32_t timescale = video ? moov->videoDesc.timescale : moov->audioDesc.timescale;
    const size_t trak = w.open("trak");
    WriteTkhd(w, track, video, moov, time);
    if (form.emptyEdits || shift != 0) WriteEdts(w, timing, shift);
    const size_t mdia = w.open("mdia");
    WriteMdhd(w, track, timescale ? timescale : 1000, time);
    WriteHdlr(w, video, form.handlerNameNul);
    const size_t minf = w.open("minf");
    WriteMediaHeader(w, video);
    WriteDinf(w);
    const size_t stbl = w.open("stbl");
    const size_t stsd = OpenFull(w, "stsd", 0);
    w.u32(1);
    const uint32_t rc =
        video ? WriteVideoEntry(w, moov->videoDesc, form) : WriteAudioEntry(w, moov->audioDesc, form);
    if (rc != ML_MP4_OK) return rc;
    w.close(stsd);
    WriteStts(w, timing, form);
    if (track->reordered) WriteCtts(w, times, decodeTimes, shift);
    WriteStsz(w, track);
    WriteTable(w, "stco", track->STCO_Buffer, track->unSTCO_EntryCount);
    WriteTable(w, "stsc", track->STSC_Buffer, track->unSTSC_EntryCount, OpenChunk(track));
    if (video) WriteTable(w, "stss", track->STSS_Buffer, track->unSTSS_EntryCount);
    for (size_t box : {stbl, minf, mdia, trak}) w.close(box);
    return ML_MP4_OK;
}

void WriteMvhd(BeBytes& w, const ML_MP4_MOOV* moov, uint32_t time)
{
    const size_t box = OpenFull(w, "mvhd", 0);
    w.u32(time);
    w.u32(time);
    w.u32(1000);
    const uint32_t videoEnd = TrakHasTable(&moov->video) ? moov->video.unDuration : 0;
    const uint32_t audioEnd = TrakHasTable(&moov->audio) ? moov->audio.unDuration : 0;
    w.u32(videoEnd > audioEnd ? videoEnd : audioEnd);
    w.u32(0x00010000);
    w.u16(0x0100);
    w.zeros(10);
    WriteMatrix(w);
    w.zeros(24);
    w.u32(3);  // next track id
    w.close(box);
}

// ---- the file's start ----

void WriteCprt(BeBytes& w, const std::string& name)
{
    const size_t box = OpenFull(w, "cprt", 0);
    w.u16(kLanguageEnglish);
    w.bytes(kCopyrightMaker, std::strlen(kCopyrightMaker));
    w.bytes(name.data(), name.size());
    w.u8(0);
    w.close(box);
}

void WriteQvvi(BeBytes& w, const ML_MP4_VIDEO_DESC& video)
{
    const size_t box = w.open("qvvi");
    w.u16(1);
    w.tag(video.codec == QM_CODEC_H264 ? "avc1" : "mp4v");
    w.u16(video.width);
    w.u16(video.height);
    w.records(video.config);
    w.close(box);
}

void WriteQvso(BeBytes& w, const ML_MP4_AUDIO_DESC& audio)
{
    const size_t box = w.open("qvso");
    w.u16(2);
    w.tag("mp4a");
    w.u16(audio.channels);
    w.u16(audio.bitsPerSample);
    w.u32(audio.sampleRate);
    w.records(audio.config);
    w.close(box);
}

// ---- samples ----

void PutUnit(const uint8_t* unit, uint32_t size, std::vector<uint8_t>* out)
{
    if (size == 0) return;
    uint8_t length[4];
    SetUINT32(length, size);
    out->insert(out->end(), length, length + 4);
    out->insert(out->end(), unit, unit + size);
}

void FromStartCodes(const uint8_t* bytes, uint32_t size, std::vector<uint8_t>* out)
{
    for (uint32_t start = 0; start < size;) {
        uint32_t length = 0;
        const uint32_t code = UT_NextH264StartCode(bytes, size, start, &length);
        PutUnit(bytes + start, code - start, out);
        start = code + length;
    }
}

// Already stored as MP4 stores it: whole non-empty units behind 4-byte
// lengths that fill the sample exactly.
bool InStoredForm(const uint8_t* bytes, uint32_t size)
{
    const auto empty = [](const uint8_t*, uint32_t length) { return length == 0; };
    return UT_ForEachH264LengthUnit(bytes, size, 4, empty) == size;
}

}  // namespace

// ---- the file's start ----

ML_MP4_HEADER BuildMp4Header(const ML_MP4_MOOV* moov, const ML_MP4_HEADER_FIELDS& fields)
{
    const bool qvrc = fields.maker == ML_MP4_QVRC;
    BeBytes w;
    const size_t ftyp = w.open("ftyp");
    w.tag("mp42");
    w.u32(1);
    w.tag("mp42");
    w.tag("mp42");
    w.close(ftyp);
    const size_t free = w.open("free");
    WriteCprt(w, fields.name);
    const size_t sttm = w.open("sttm");
    w.u64(fields.startTime);
    w.close(sttm);
    const size_t maker = w.open(qvrc ? "qvrc" : "qvrh");
    WriteQvvi(w, moov->videoDesc);
    if (TrakHasTable(&moov->audio)) WriteQvso(w, moov->audioDesc);
    ML_MP4_HEADER header;
    if (qvrc) {
        const size_t qvme = w.open("qvme");
        header.metaTableOffset = uint32_t(w.b.size());
        w.zeros(fields.metaTableSize);
        w.close(qvme);
    }
    w.close(maker);
    w.close(free);
    header.mdatOffset = uint32_t(w.b.size());
    w.open("mdat");
    header.bytes = std::move(w.b);
    return header;
}

// ---- samples ----

void SetSampleEntry(uint8_t* out, const ML_MP4_SAMPLE_ENTRY& entry)
{
    SetUINT16(out, entry.type);
    SetUINT16(out + 2, entry.key);
    SetUINT32(out + 4, entry.time);
    SetUINT32(out + 8, entry.size);
    SetUINT32(out + 12, entry.last);
}

ML_MP4_SAMPLE_ENTRY GetSampleEntry(const uint8_t* bytes)
{
    return {GetUINT16(bytes), GetUINT16(bytes + 2), GetUINT32(bytes + 4), GetUINT32(bytes + 8), GetUINT32(bytes + 12)};
}

ML_MP4_STORED ML_MP4_StoredSample(const uint8_t* bytes, uint32_t size, uint8_t nalLengthSize,
                                  std::vector<uint8_t>* scratch)
{
    if (nalLengthSize == 4 && InStoredForm(bytes, size)) return {bytes, size};
    scratch->clear();
    if (nalLengthSize == 0) {
        FromStartCodes(bytes, size, scratch);
    } else if (nalLengthSize == 1 || nalLengthSize == 2 || nalLengthSize == 4) {
        UT_ForEachH264LengthUnit(bytes, size, nalLengthSize, [&](const uint8_t* unit, uint32_t length) {
            PutUnit(unit, length, scratch);
            return false;
        });
    }
    return {scratch->data(), uint32_t(scratch->size())};
}

// ---- the sample tables and moov ----

uint32_t CreateFixedSizeTrakMemory(ML_MP4_TRAK* track, uint32_t seconds, uint32_t samplesPerSecond, bool syncTable)
{
    if (!track) return ML_MP4_INVALID_ARG;
    const uint64_t samples = uint64_t(seconds) * samplesPerSecond;
    uint32_t rc = CreateBufferMemory(&track->STTS_Buffer, samples * 8);
    if (rc == ML_MP4_OK) rc = CreateBufferMemory(&track->STSZ_Buffer, samples * 4);
    if (rc == ML_MP4_OK) rc = CreateBufferMemory(&track->STSC_Buffer, samples * 12);
    if (rc == ML_MP4_OK) rc = CreateBufferMemory(&track->STCO_Buffer, samples * 4);
    if (rc == ML_MP4_OK && syncTable) rc = CreateBufferMemory(&track->STSS_Buffer, samples * 4);
    if (rc == ML_MP4_OK) rc = CreateBufferMemory(&track->TIME_Buffer, samples * 4);
    if (rc != ML_MP4_OK) DeleteTrakMemory(track);
    return rc;
}

void ResetFixedSizeTrakMemory(ML_MP4_TRAK* track)
{
    ML_MP4_TRAK rewound;
    rewound.unNominalDelta = track->unNominalDelta;
    for (auto table : {&ML_MP4_TRAK::STTS_Buffer, &ML_MP4_TRAK::STSZ_Buffer, &ML_MP4_TRAK::STSC_Buffer,
                       &ML_MP4_TRAK::STCO_Buffer, &ML_MP4_TRAK::STSS_Buffer, &ML_MP4_TRAK::TIME_Buffer}) {
        rewound.*table = std::move(track->*table);
        (rewound.*table).unOffset = 0;  // the memory stays for the next file
    }
    *track = std::move(rewound);
}

bool TrakHasTable(const ML_MP4_TRAK* track)
{
    return track && track->STSZ_Buffer.pData;
}

uint32_t PushMoovData(ML_MP4_MOOV* moov, uint16_t streamType, uint32_t offset, uint32_t size, uint64_t time,
                      bool keyFrame)
{
    if (!moov || (streamType != 1 && streamType != 2)) return ML_MP4_INVALID_ARG;
    ML_MP4_TRAK* track = streamType == 1 ? &moov->video : &moov->audio;
    if (!TrakHasTable(track)) return ML_MP4_NO_TABLE;
    if (moov->video.unSampleNumber == 0 && moov->audio.unSampleNumber == 0) moov->timeBase = time;
    const uint32_t rel = uint32_t(time - moov->timeBase);
    ++track->unSampleNumber;
    if (track->unSampleNumber == 1) {
        track->unFirstTimestamp = track->unDuration = rel;
    } else {
        track->reordered = track->reordered || rel < track->unDuration;
        track->unFirstTimestamp = std::min(track->unFirstTimestamp, rel);
        track->unDuration = std::max(track->unDuration, rel);
    }
    uint32_t rc = PushSTTSData(track, rel);
    if (rc == ML_MP4_OK) rc = AppendEntry(&track->TIME_Buffer, {rel});
    if (rc == ML_MP4_OK) rc = AppendEntry(&track->STSZ_Buffer, {size});
    if (rc == ML_MP4_OK) ++track->unSTSZ_SampleCount;
    bool newChunk = false;
    if (rc == ML_MP4_OK) rc = PushSTCOData(track, offset, size, &newChunk);
    if (rc == ML_MP4_OK) {
        if (track->unSTSC_FirstChunk == 0) {
            track->unSTSC_FirstChunk = 1;
        } else if (newChunk) {
            rc = AppendChunkEntry(track);
            track->unSTSC_SamplesPerChunk = 0;
            ++track->unSTSC_FirstChunk;
        }
        ++track->unSTSC_SamplesPerChunk;
    }
    if (rc == ML_MP4_OK && streamType == 1 && keyFrame && track->STSS_Buffer.pData) {
        rc = AppendEntry(&track->STSS_Buffer, {track->unSampleNumber});
        if (rc == ML_MP4_OK) ++track->unSTSS_EntryCount;
    }
    return rc;
}

uint32_t WriteMoovBox(const ML_MP4_MOOV* moov, uint64_t creationTime, std::vector<uint8_t>* out)
{
    if (!moov || !out) return ML_MP4_INVALID_ARG;
    out->clear();
    const bool video = TrakHasTable(&moov->video);
    const bool audio = TrakHasTable(&moov->audio);
    if (!video && !audio) return ML_MP4_INVALID_DATA;
    // Version 0 times are u32 seconds since 1904 (they wrap in 2040).
    const auto time = uint32_t(creationTime + kSecondsFrom1904To1970);
    BeBytes w;
    const size_t box = w.open("moov");
    WriteMvhd(w, moov, time);
    uint32_t rc = video ? WriteTrakBox(w, moov, &moov->video, time) : uint32_t{ML_MP4_OK};
    if (rc == ML_MP4_OK && audio) rc = WriteTrakBox(w, moov, &moov->audio, time);
    if (rc != ML_MP4_OK) return rc;
    w.close(box);
    *out = std::move(w.b);
    return ML_MP4_OK;
}

void DeleteMoovTables(ML_MP4_MOOV* moov)
{
    if (!moov) return;
    DeleteTrakMemory(&moov->video);
    DeleteTrakMemory(&moov->audio);
}

// ---- AAC ----

uint8_t ML_AacFrequencyIndex(uint32_t rate)
{
    for (uint8_t i = 0; i < 13; ++i)
        if (kAacRates[i] == rate) return i;
    return 15;
}

uint32_t ML_AacSamplingRate(uint32_t index)
{
    return index < 13 ? kAacRates[index] : 0;
}

uint32_t ML_AacFrameDuration(uint32_t rate)
{
    return rate ? uint32_t(uint64_t(kAacFrameSamples) * 1000 / rate) : 0;
}
