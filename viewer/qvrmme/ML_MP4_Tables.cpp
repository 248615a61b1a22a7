/*
 * Collects the per-sample tables of an MP4 file while it is recorded or repaired, then serialises
 * them as one moov box. CreateFixedSizeTrakMemory gives a track its tables, and must succeed
 * before PushMoovData accepts samples for it. Each push appends finished entries in big-endian
 * form and keeps the last duration run and the last chunk open as counters in the track.
 * WriteMoovBox adds those open entries while writing, so it leaves the tables unchanged. The box
 * tree grows in a byte vector through BoxWriter, which fills in each box's size once its content
 * is known.
 */
#include "ML_MP4_Tables.h"

#include <cstring>
#include <initializer_list>

#include "PL_File.h"
#include "QVRMME_Types.h"
#include "bytes_be.h"

namespace {

constexpr uint32_t kSecondsFrom1904To1970 = 2082844800u;
// Three letters of five bits each, counted from 0x60: e=5, n=14, g=7 gives 5<<10 | 14<<5 | 7 =
// 0x15C7.
constexpr uint16_t kLanguageEnglish = 0x15C7;
// Identity transform: the 1.0 entries are 16.16, except the last, which is 2.30 and so 0x40000000.
constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// ---- table buffers ----

uint32_t CreateBufferMemory(ML_MP4_BOX_BUFFER* buffer, uint64_t bytes)
{
    // Zero seconds or a zero rate ends here and is reported as lack of memory. The upper bound
    // keeps the casts to 32 bits below exact.
    if (bytes == 0 || bytes > 0x7FFFFFFFu) return QM_ERR_NO_MEMORY;
    auto* node = static_cast<ML_MP4_BOX_NODE*>(PL_MemAlloc(sizeof(ML_MP4_BOX_NODE)));
    if (!node) return QM_ERR_NO_MEMORY;
    PL_MemSet(node, 0, sizeof *node);
    node->pData = static_cast<uint8_t*>(PL_MemAlloc(uint32_t(bytes)));
    if (!node->pData) {
        PL_MemFree(node);
        return QM_ERR_NO_MEMORY;
    }
    // A buffer has just this one node; growth replaces the node's data and does not chain another.
    buffer->pHead = buffer->pTail = node;
    buffer->unBufferSize = uint32_t(bytes);
    return QM_ERR_OK;
}

// Appends one entry, doubling the array when it is full.
uint32_t AppendEntry(ML_MP4_BOX_BUFFER* buffer, const uint8_t* entry, uint32_t length)
{
    ML_MP4_BOX_NODE* node = buffer->pHead;
    if (!node) return QM_ERR_INVALID_STATE;
    // Summed in 64 bits so that a nearly full table cannot wrap and appear to have room.
    if (uint64_t(node->unOffset) + length > buffer->unBufferSize) {
        // Adding length on top of the doubling makes one step enough even for a tiny array: 8
        // bytes used and a 12-byte entry give 28.
        const uint64_t grown = uint64_t(buffer->unBufferSize) * 2 + length;
        if (grown > 0x7FFFFFFFu) return QM_ERR_NO_MEMORY;
        auto* data = static_cast<uint8_t*>(PL_MemAlloc(uint32_t(grown)));
        if (!data) return QM_ERR_NO_MEMORY;
        PL_MemCpy(data, node->pData, node->unOffset);
        // The old array goes only after the new one is allocated and filled, so a failed growth
        // leaves the entries so far intact.
        PL_MemFree(node->pData);
        node->pData = data;
        buffer->unBufferSize = uint32_t(grown);
    }
    PL_MemCpy(node->pData + node->unOffset, entry, length);
    node->unOffset += length;
    return QM_ERR_OK;
}

uint32_t AppendU32(ML_MP4_BOX_BUFFER* buffer, uint32_t value)
{
    uint8_t entry[4];
    SetUINT32(entry, value);
    return AppendEntry(buffer, entry, sizeof entry);
}

uint32_t AppendPair(ML_MP4_BOX_BUFFER* buffer, uint32_t a, uint32_t b)
{
    uint8_t entry[8];
    SetUINT32(entry, a);
    SetUINT32(entry + 4, b);
    return AppendEntry(buffer, entry, sizeof entry);
}

// Flushes the open chunk as (chunk number, samples in it, sample description 1). The count rises
// only after the bytes are stored, so it always matches the entries. Starting the next chunk is
// left to PushMoovData.
uint32_t AppendChunkEntry(ML_MP4_TRAK* track)
{
    uint8_t entry[12];
    SetUINT32(entry, track->unSTSC_FirstChunk);
    SetUINT32(entry + 4, track->unSTSC_SamplesPerChunk);
    SetUINT32(entry + 8, 1);
    const uint32_t rc = AppendEntry(&track->STSC_Buffer, entry, sizeof entry);
    if (rc == QM_ERR_OK) ++track->unSTSC_EntryCount;
    return rc;
}

// The pointer holds until the next append, which may move the array; null when the table was never
// created.
const uint8_t* Entries(const ML_MP4_BOX_BUFFER& buffer)
{
    return buffer.pHead ? buffer.pHead->pData : nullptr;
}

uint32_t UsedBytes(const ML_MP4_BOX_BUFFER& buffer)
{
    return buffer.pHead ? buffer.pHead->unOffset : 0;
}

// ---- box building ----

class BoxWriter {
public:
    // The vector belongs to the caller and must outlive the writer.
    explicit BoxWriter(std::vector<uint8_t>* out) : out_(out) {}

    void U8(uint8_t v) { out_->push_back(v); }
    void U16(uint16_t v) { Fixed<2>(v, SetUINT16); }
    void U32(uint32_t v) { Fixed<4>(v, SetUINT32); }
    void Zeros(size_t n) { out_->insert(out_->end(), n, 0); }
    void Tag(const char* tag) { Raw(reinterpret_cast<const uint8_t*>(tag), 4); }
    void Raw(const uint8_t* bytes, size_t n)
    {
        // A missing table arrives as a null pointer with length 0, so nothing is touched then.
        if (n) out_->insert(out_->end(), bytes, bytes + n);
    }
    void Matrix()
    {
        for (uint32_t v : kMatrix) U32(v);
    }
    // Opens a box whose size is patched by Close.
    size_t Open(const char* tag)
    {
        // The start is an offset, not a pointer, because the vector may move its storage as the
        // box grows.
        const size_t start = out_->size();
        U32(0);
        Tag(tag);
        return start;
    }
    size_t OpenFull(const char* tag, uint32_t versionAndFlags)
    {
        const size_t start = Open(tag);
        U32(versionAndFlags);
        return start;
    }
    // The size counts from the box's first byte, so it includes the 8 bytes of size and tag. Call
    // it only once all content, inner boxes included, has been written; bytes added later would
    // fall outside the box.
    void Close(size_t start) { SetUINT32(out_->data() + start, uint32_t(out_->size() - start)); }

private:
    template <size_t N, class T, class F>
    void Fixed(T v, F set)
    {
        uint8_t bytes[N];
        set(bytes, v);
        Raw(bytes, N);
    }

    std::vector<uint8_t>* out_;
};

bool IsVideo(const ML_MP4_TRAK* track, const ML_MP4_MOOV* moov)
{
    // Decided by address, so the track must be a member of this very moov; a copy would be taken
    // for sound.
    return track == &moov->video;
}

// Duration of the track's last sample: that of the sample before it, or the
// nominal one for a lone sample.
uint32_t LastDelta(const ML_MP4_TRAK* track)
{
    // A count above 0 means at least two samples were pushed, so a measured duration exists. That
    // duration may be 0 when the two share a timestamp.
    if (track->unSTTS_SampleCount > 0) return track->unSTTS_SampleDelta;
    return track->unNominalDelta ? track->unNominalDelta : 1;
}

// Sum of the sample durations, in ms.
uint32_t MediaDuration(const ML_MP4_TRAK* track)
{
    // unDuration is the time of the last sample, so its own length is added. Samples at 100, 140
    // and 180 ms give 180 - 100 + 40 = 120.
    return track->unSampleNumber ? track->unDuration - track->unFirstTimestamp + LastDelta(track) : 0;
}

void WriteTkhd(BoxWriter& w, const ML_MP4_TRAK* track, bool video, const ML_MP4_MOOV* moov, uint32_t time)
{
    const size_t box = w.OpenFull("tkhd", 0x00000001);
    w.U32(time);
    w.U32(time);
    // Fixed track ids, 1 for video and 2 for sound, even when the file has only one of them;
    // mvhd's next id of 3 relies on this.
    w.U32(video ? 1 : 2);
    w.U32(0);
    w.U32(track->unDuration);
    w.Zeros(8);
    w.U16(0);  // layer
    w.U16(0);  // alternate group
    // Volume as 8.8 fixed point: full for sound, 0 for video.
    w.U16(video ? 0 : 0x0100);
    w.U16(0);
    w.Matrix();
    // Width and height are 16.16 fixed point; a sound track has none.
    w.U32(video ? uint32_t(moov->videoDesc.width) << 16 : 0);
    w.U32(video ? uint32_t(moov->videoDesc.height) << 16 : 0);
    w.Close(box);
}

// An empty edit as long as the track starts after the time base, then the
// whole media.
void WriteEdts(BoxWriter& w, const ML_MP4_TRAK* track)
{
    // A track that starts on the time base needs no edit list. If sound starts 40 ms after video,
    // its list holds 40 ms of nothing and then the media from time 0.
    if (track->unSampleNumber == 0 || track->unFirstTimestamp == 0) return;
    const size_t edts = w.Open("edts");
    const size_t elst = w.OpenFull("elst", 0);
    w.U32(2);
    // Edit lengths count in the movie's timescale, which mvhd sets to 1000, so the millisecond
    // values go in unconverted.
    w.U32(track->unFirstTimestamp);
    w.U32(0xFFFFFFFFu);  // media time -1: nothing shown
    w.U32(0x00010000);
    w.U32(MediaDuration(track));
    w.U32(0);
    w.U32(0x00010000);
    w.Close(elst);
    w.Close(edts);
}

void WriteMdhd(BoxWriter& w, const ML_MP4_TRAK* track, uint32_t timescale, uint32_t time)
{
    const size_t box = w.OpenFull("mdhd", 0);
    w.U32(time);
    w.U32(time);
    w.U32(timescale);
    w.U32(track->unDuration);
    w.U16(kLanguageEnglish);
    w.U16(0);
    w.Close(box);
}

void WriteHdlr(BoxWriter& w, bool video)
{
    const size_t box = w.OpenFull("hdlr", 0);
    w.U32(0);
    w.Tag(video ? "vide" : "soun");
    w.Zeros(12);
    const char* name = video ? "DorQuanex Video Media Handler" : "DorQuanex Sound Media Handler";
    w.Raw(reinterpret_cast<const uint8_t*>(name), std::strlen(name) + 1);  // with its NUL
    w.Close(box);
}

void WriteMediaHeader(BoxWriter& w, bool video)
{
    if (video) {
        const size_t box = w.OpenFull("vmhd", 0x00000001);
        w.Zeros(8);
        w.Close(box);
    } else {
        const size_t box = w.OpenFull("smhd", 0x00000001);
        w.Zeros(4);
        w.Close(box);
    }
}

void WriteDinf(BoxWriter& w)
{
    const size_t dinf = w.Open("dinf");
    const size_t dref = w.OpenFull("dref", 0);
    w.U32(1);
    // Flag 1 says that the media data is in this same file, which is why the box carries no
    // location.
    const size_t url = w.OpenFull("url ", 0x00000001);
    w.Close(url);
    w.Close(dref);
    w.Close(dinf);
}

void WriteVisualEntryHead(BoxWriter& w, const ML_MP4_VIDEO_DESC& desc)
{
    w.Zeros(6);
    w.U16(1);  // data reference index
    w.U16(0);
    w.U16(0);
    w.Zeros(12);
    w.U16(desc.width);
    w.U16(desc.height);
    // Horizontal and vertical resolution, 72 dpi as 16.16.
    w.U32(0x00480000);
    w.U32(0x00480000);
    w.U32(0);
    w.U16(1);  // frame count
    w.Zeros(32);
    w.U16(0x0018);
    w.U16(0xFFFF);
}

// avcC from the SPS: profile, compatibility and level are copied from it.
uint32_t WriteAvcC(BoxWriter& w, const ML_MP4_VIDEO_DESC& desc, ML_MP4_MOOV_FORM form)
{
    // Only the first two records are used, the SPS and then the PPS; a stream with fewer, or with
    // an empty one, gets no avcC.
    if (desc.config.size() < 2 || desc.config[0].empty() || desc.config[1].empty()) return QM_ERR_INVALID_DATA;
    const std::vector<uint8_t>& sps = desc.config[0];
    const std::vector<uint8_t>& pps = desc.config[1];
    // Both lengths are stored in 16 bits, so a longer set would be cut short.
    if (sps.size() > 0xFFFF || pps.size() > 0xFFFF) return QM_ERR_INVALID_DATA;
    // Byte 0 of the SPS is its NAL header and bytes 1 to 3 are profile, compatibility and level; a
    // shorter SPS gets the fallback values below.
    const bool spsGivesProfile = sps.size() >= 4;
    // Must match the length prefix the samples in mdat really have, or players split the NAL units
    // wrongly. A repair always declares 4.
    const uint8_t nalLength = form == ML_MP4_FOR_REPAIR || desc.nalLengthSize == 0 ? 4 : desc.nalLengthSize;
    const size_t box = w.Open("avcC");
    w.U8(1);
    w.U8(spsGivesProfile ? sps[1] : 0x42);
    w.U8(spsGivesProfile ? sps[2] : 0x80);
    w.U8(spsGivesProfile ? sps[3] : (form == ML_MP4_FOR_REPAIR ? 1 : desc.level));
    // The low two bits hold the length size minus one, under six set bits: 4 gives 0xFF, 2 gives
    // 0xFD.
    w.U8(uint8_t(0xFC | ((nalLength - 1) & 3)));
    // Three set bits above a five-bit count of one SPS.
    w.U8(0xE1);
    w.U16(uint16_t(sps.size()));
    w.Raw(sps.data(), sps.size());
    w.U8(1);
    w.U16(uint16_t(pps.size()));
    w.Raw(pps.data(), pps.size());
    w.Close(box);
    return QM_ERR_OK;
}

// Decoder-specific information of MPEG-4 Part 2 when the stream gave no VOL.
constexpr uint8_t kFixedVol[44] = {0x00, 0x00, 0x01, 0x80, 0x03, 0x00, 0x00, 0x01, 0x82, 'D',  'o',
                                   'r',  'Q',  'u',  'a',  'n',  'e',  'x',  0x00, 0x00, 0x00, 0x01,
                                   0xB5, 0x89, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20,
                                   0x00, 0xC4, 0x8D, 0x8B, 0x40, 0x7D, 0x14, 0x04, 0x3C, 0x14, 0x43};

// esds with one-byte descriptor lengths around a decoder-specific record.
uint32_t WriteEsds(BoxWriter& w, uint8_t objectType, uint8_t streamType, const uint8_t* info, size_t infoLength)
{
    // A one-byte descriptor length can express at most 127. With 100 bytes of info the outermost
    // length is 123, so the limit keeps all of them in range.
    if (infoLength > 100) return QM_ERR_INVALID_DATA;
    // Each length is built from the inside out: this one is the info plus its own tag and length
    // byte, the next adds 13 fixed bytes. For the 2-byte AAC record they are 4 and 17, and the
    // outer length is 3 + 2 + 17 + 3 = 25.
    const uint8_t decoderSpecific = uint8_t(2 + infoLength);
    const uint8_t decoderConfig = uint8_t(13 + decoderSpecific);
    const size_t box = w.OpenFull("esds", 0);
    w.U8(0x03);
    w.U8(uint8_t(3 + 2 + decoderConfig + 3));
    w.U16(0);
    w.U8(0);
    w.U8(0x04);
    w.U8(decoderConfig);
    w.U8(objectType);
    w.U8(streamType);
    // Buffer size, then maximum and average bit rate, are left at 0 as unspecified.
    w.Zeros(3);
    w.U32(0);
    w.U32(0);
    w.U8(0x05);
    w.U8(uint8_t(infoLength));
    w.Raw(info, infoLength);
    w.U8(0x06);
    w.U8(0x01);
    w.U8(0x02);
    w.Close(box);
    return QM_ERR_OK;
}

uint32_t WriteVideoEntry(BoxWriter& w, const ML_MP4_VIDEO_DESC& desc, ML_MP4_MOOV_FORM form)
{
    const bool h264 = desc.codec == QM_CODEC_H264;
    // The repair form accepts H.264 only; the writer form takes MPEG-4 Part 2 as well.
    if (!h264 && (desc.codec != QM_CODEC_MPEG4 || form == ML_MP4_FOR_REPAIR)) return QM_ERR_INVALID_DATA;
    const size_t entry = w.Open(h264 ? "avc1" : "mp4v");
    WriteVisualEntryHead(w, desc);
    uint32_t rc;
    if (h264) {
        rc = WriteAvcC(w, desc, form);
    } else {
        const bool ownVol = !desc.config.empty() && !desc.config[0].empty();
        rc = ownVol ? WriteEsds(w, 0x20, 0x11, desc.config[0].data(), desc.config[0].size())
                    : WriteEsds(w, 0x20, 0x11, kFixedVol, sizeof kFixedVol);
    }
    // Closed even after an error, which does no harm because WriteMoovBox then discards the whole
    // output.
    w.Close(entry);
    return rc;
}

uint32_t WriteAudioEntry(BoxWriter& w, const ML_MP4_AUDIO_DESC& desc)
{
    const size_t entry = w.Open("mp4a");
    w.Zeros(6);
    w.U16(1);
    w.Zeros(8);
    w.U16(desc.channels);
    w.U16(16);
    w.U16(0);
    w.U16(0);
    // The real rate as 16.16 when it fits, so readers that fall back on the
    // entry's rate get the right one.
    w.U32(desc.sampleRate < 0x10000 ? desc.sampleRate << 16 : 0);
    const uint8_t index = ML_AacFrequencyIndex(desc.sampleRate);
    // Packs five bits of object type (2, AAC LC), four of rate index and four of channel count.
    // 44100 Hz stereo has index 4 and gives 0x12 0x10; 8000 Hz mono has index 11 and gives 0x15
    // 0x88.
    const uint8_t config[2] = {uint8_t((2 << 3) | (index >> 1)),
                               uint8_t(((index & 1) << 7) | ((desc.channels & 0x0F) << 3))};
    const uint32_t rc = WriteEsds(w, 0x40, 0x15, config, sizeof config);
    w.Close(entry);
    return rc;
}

// A table box: its count, its entries, and the entry of what is still
// open (the last run or chunk) when there is one.
void WriteTable(BoxWriter& w, const char* tag, const ML_MP4_BOX_BUFFER& buffer, uint32_t count,
                const std::vector<uint32_t>& openEntry = {})
{
    const size_t box = w.OpenFull(tag, 0);
    // The open entry counts as one, however many values it has. Tables without an open entry, stco
    // and stss, pass none.
    w.U32(count + (openEntry.empty() ? 0 : 1));
    w.Raw(Entries(buffer), UsedBytes(buffer));
    for (uint32_t v : openEntry) w.U32(v);
    w.Close(box);
}

// The last sample lasts as long as the one before it, a lone sample its
// nominal duration.
std::vector<uint32_t> OpenRun(const ML_MP4_TRAK* track)
{
    if (track->unSampleNumber == 0) return {};
    // The open run counts only durations already ended by a later sample, so the last sample is
    // added here. Times 0, 40, 80, 130 leave (2, 40) flushed and one 50 open; this yields (2, 50),
    // four samples in all. When the last sample is alone, it forms a run of 1 with its nominal
    // duration.
    return {track->unSTTS_SampleCount + 1, LastDelta(track)};
}

std::vector<uint32_t> OpenChunk(const ML_MP4_TRAK* track)
{
    // Chunk numbers start at 1, so 0 means that no sample has come yet.
    if (track->unSTSC_FirstChunk == 0) return {};
    return {track->unSTSC_FirstChunk, track->unSTSC_SamplesPerChunk, 1};
}

void WriteStsz(BoxWriter& w, const ML_MP4_TRAK* track)
{
    const size_t box = w.OpenFull("stsz", 0);
    // A common size of 0 tells readers that each sample has its own entry in the table that
    // follows.
    w.U32(track->unSTSZ_SampleSize);
    w.U32(track->unSTSZ_SampleCount);
    w.Raw(Entries(track->STSZ_Buffer), UsedBytes(track->STSZ_Buffer));
    w.Close(box);
}

uint32_t WriteTrakBox(BoxWriter& w, const ML_MP4_MOOV* moov, const ML_MP4_TRAK* track, uint32_t time)
{
    const bool video = IsVideo(track, moov);
    // A repaired file always counts in milliseconds; the writer uses the timescale of the stream's
    // description.
    const uint32_t timescale = moov->form == ML_MP4_FOR_REPAIR
                                   ? 1000
                                   : (video ? moov->videoDesc.timescale : moov->audioDesc.timescale);
    const size_t trak = w.Open("trak");
    WriteTkhd(w, track, video, moov, time);
    WriteEdts(w, track);
    const size_t mdia = w.Open("mdia");
    WriteMdhd(w, track, timescale ? timescale : 1000, time);
    WriteHdlr(w, video);
    const size_t minf = w.Open("minf");
    WriteMediaHeader(w, video);
    WriteDinf(w);
    const size_t stbl = w.Open("stbl");
    const size_t stsd = w.OpenFull("stsd", 0);
    w.U32(1);
    const uint32_t rc = video ? WriteVideoEntry(w, moov->videoDesc, moov->form) : WriteAudioEntry(w, moov->audioDesc);
    // Leaves the boxes opened so far with size 0, so the caller must throw the output away.
    if (rc != QM_ERR_OK) return rc;
    w.Close(stsd);
    WriteTable(w, "stts", track->STTS_Buffer, track->unSTTS_EntryCount, OpenRun(track));
    WriteStsz(w, track);
    WriteTable(w, "stco", track->STCO_Buffer, track->unSTCO_EntryCount);
    WriteTable(w, "stsc", track->STSC_Buffer, track->unSTSC_EntryCount, OpenChunk(track));
    // Sound gets no sync table, which by the format means that every sample can be decoded on its
    // own.
    if (video) WriteTable(w, "stss", track->STSS_Buffer, track->unSTSS_EntryCount);
    // All four end at the same byte, so the order of closing does not matter.
    for (size_t box : {stbl, minf, mdia, trak}) w.Close(box);
    return QM_ERR_OK;
}

void WriteMvhd(BoxWriter& w, const ML_MP4_MOOV* moov, uint32_t time)
{
    const size_t box = w.OpenFull("mvhd", 0);
    w.U32(time);
    w.U32(time);
    w.U32(1000);
    // Both times are relative to the shared time base, so the later one is the movie's end. A
    // track without tables is left out.
    const uint32_t videoEnd = TrakHasTable(&moov->video) ? moov->video.unDuration : 0;
    const uint32_t audioEnd = TrakHasTable(&moov->audio) ? moov->audio.unDuration : 0;
    w.U32(videoEnd > audioEnd ? videoEnd : audioEnd);
    w.U32(0x00010000);
    w.U16(0x0100);
    w.U16(0);
    w.Zeros(8);
    w.Matrix();
    w.Zeros(24);
    w.U32(3);  // next track id
    w.Close(box);
}

}  // namespace

uint8_t ML_AacFrequencyIndex(uint32_t rate)
{
    static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};
    // Only exact rates match; 44000, for example, yields 15.
    for (uint8_t i = 0; i < 13; ++i)
        if (kRates[i] == rate) return i;
    return 15;
}

// Expects a track without tables, since new ones replace the pointers without freeing what was
// there. Each table is sized for the worst case of one entry per sample: one hour at 25 samples
// per second is 90000 samples, or 720000 bytes for stts and 1080000 for stsc.
uint32_t CreateFixedSizeTrakMemory(ML_MP4_TRAK* track, uint32_t seconds, uint32_t samplesPerSecond, bool syncTable)
{
    if (!track) return QM_ERR_INVALID_ARG;
    const uint64_t samples = uint64_t(seconds) * samplesPerSecond;
    uint32_t rc = CreateBufferMemory(&track->STTS_Buffer, samples * 8);
    if (rc == QM_ERR_OK) rc = CreateBufferMemory(&track->STSZ_Buffer, samples * 4);
    if (rc == QM_ERR_OK) rc = CreateBufferMemory(&track->STSC_Buffer, samples * 12);
    if (rc == QM_ERR_OK) rc = CreateBufferMemory(&track->STCO_Buffer, samples * 4);
    if (rc == QM_ERR_OK && syncTable) rc = CreateBufferMemory(&track->STSS_Buffer, samples * 4);
    // Also resets the track's counters and its nominal duration, so a retry must set the latter
    // again.
    if (rc != QM_ERR_OK) DeleteTrakMemory(track);
    return rc;
}

// Leaves the buffer empty, so a second call finds nothing to free.
void DeleteBufferMemory(ML_MP4_BOX_BUFFER* buffer)
{
    if (!buffer) return;
    if (buffer->pHead) {
        PL_MemFree(buffer->pHead->pData);
        PL_MemFree(buffer->pHead);
    }
    *buffer = ML_MP4_BOX_BUFFER{};
}

void DeleteTrakMemory(ML_MP4_TRAK* track)
{
    if (!track) return;
    for (ML_MP4_BOX_BUFFER* buffer :
         {&track->STTS_Buffer, &track->STSZ_Buffer, &track->STSC_Buffer, &track->STCO_Buffer, &track->STSS_Buffer})
        DeleteBufferMemory(buffer);
    *track = ML_MP4_TRAK{};
}

bool TrakHasTable(const ML_MP4_TRAK* track)
{
    // Successful creation always makes the size table, so it stands for the whole set.
    return track && track->STSZ_Buffer.pHead;
}

uint32_t PushSTTSData(ML_MP4_TRAK* track, uint32_t rel)
{
    // The new sample ends the previous one's duration.
    if (track->unSampleNumber > 1) {
        // Needs unSampleNumber to count the new sample already. A time that goes backwards becomes
        // a duration of 0 instead of wrapping to a huge one.
        const uint32_t delta = rel > track->unPrevTimestamp ? rel - track->unPrevTimestamp : 0;
        // A run is flushed only when the duration changes. Times 0, 40, 80, 130 build a run of two
        // 40s; the 50 then writes (2, 40) and starts a run of its own.
        if (track->unSTTS_SampleCount > 0 && delta != track->unSTTS_SampleDelta) {
            const uint32_t rc = AppendPair(&track->STTS_Buffer, track->unSTTS_SampleCount, track->unSTTS_SampleDelta);
            if (rc != QM_ERR_OK) return rc;
            ++track->unSTTS_EntryCount;
            track->unSTTS_SampleCount = 0;
        }
        ++track->unSTTS_SampleCount;
        track->unSTTS_SampleDelta = delta;
    }
    track->unPrevTimestamp = rel;
    return QM_ERR_OK;
}

uint32_t PushSTCOData(ML_MP4_TRAK* track, uint32_t offset, uint32_t size, bool* newChunk)
{
    *newChunk = track->unExpectedNextOffset == 0 || track->unExpectedNextOffset != offset;
    // After a sample at 48 of 100 bytes, one at 148 continues the chunk, while one at 164 starts a
    // new chunk and adds its offset. Any gap counts, including data of the other track.
    if (*newChunk) {
        const uint32_t rc = AppendU32(&track->STCO_Buffer, offset);
        if (rc != QM_ERR_OK) return rc;
        ++track->unSTCO_EntryCount;
    }
    track->unExpectedNextOffset = offset + size;
    return QM_ERR_OK;
}

uint32_t PushMoovData(ML_MP4_MOOV* moov, uint16_t streamType, uint32_t offset, uint32_t size, uint64_t time,
                      bool keyFrame)
{
    if (!moov || (streamType != 1 && streamType != 2)) return QM_ERR_INVALID_ARG;
    ML_MP4_TRAK* track = streamType == 1 ? &moov->video : &moov->audio;
    if (!TrakHasTable(track)) return QM_ERR_INVALID_STATE;
    // The first sample of either track sets the base for both, which keeps sound and picture in
    // step.
    if (moov->video.unSampleNumber == 0 && moov->audio.unSampleNumber == 0) moov->timeBase = time;
    // The caller must not pass a time before the base: the difference would wrap to a huge value.
    // In 32 bits, milliseconds reach about 49 days.
    const uint32_t rel = uint32_t(time - moov->timeBase);
    // Raised before the tables are filled, because PushSTTSData tells the first sample by it and
    // the sync table stores this 1-based number.
    ++track->unSampleNumber;
    if (track->unSampleNumber == 1) track->unFirstTimestamp = rel;
    uint32_t rc = PushSTTSData(track, rel);
    track->unDuration = rel;
    if (rc == QM_ERR_OK) rc = AppendU32(&track->STSZ_Buffer, size);
    if (rc == QM_ERR_OK) ++track->unSTSZ_SampleCount;
    bool newChunk = false;
    if (rc == QM_ERR_OK) rc = PushSTCOData(track, offset, size, &newChunk);
    if (rc == QM_ERR_OK) {
        // The very first sample reports a new chunk too, but there is no earlier one to flush, so
        // it merely opens chunk 1.
        if (track->unSTSC_FirstChunk == 0) {
            track->unSTSC_FirstChunk = 1;
        } else if (newChunk) {
            // The finished chunk must be written before its counters change. Two adjoining samples
            // and a third behind a gap store (1, 2, 1) and leave chunk 2 open with one sample;
            // OpenChunk supplies that one when the moov is written.
            rc = AppendChunkEntry(track);
            track->unSTSC_SamplesPerChunk = 0;
            ++track->unSTSC_FirstChunk;
        }
        ++track->unSTSC_SamplesPerChunk;
    }
    if (rc == QM_ERR_OK && streamType == 1 && keyFrame && track->STSS_Buffer.pHead) {
        rc = AppendU32(&track->STSS_Buffer, track->unSampleNumber);
        if (rc == QM_ERR_OK) ++track->unSTSS_EntryCount;
    }
    return rc;
}

uint32_t WriteMoovBox(const ML_MP4_MOOV* moov, uint64_t creationTime, std::vector<uint8_t>* out)
{
    if (!moov || !out) return QM_ERR_INVALID_ARG;
    out->clear();
    const bool video = TrakHasTable(&moov->video);
    const bool audio = TrakHasTable(&moov->audio);
    if (!video && !audio) return QM_ERR_INVALID_DATA;
    // Version 0 times are u32 seconds since 1904 (they wrap in 2040).
    const auto time = uint32_t(creationTime + kSecondsFrom1904To1970);
    BoxWriter w(out);
    const size_t box = w.Open("moov");
    WriteMvhd(w, moov, time);
    // A track takes part when it has tables, even if no sample was pushed to it.
    uint32_t rc = video ? WriteTrakBox(w, moov, &moov->video, time) : QM_ERR_OK;
    if (rc == QM_ERR_OK && audio) rc = WriteTrakBox(w, moov, &moov->audio, time);
    if (rc != QM_ERR_OK) {
        // No half-built box with unfilled sizes reaches the caller.
        out->clear();
        return rc;
    }
    w.Close(box);
    return QM_ERR_OK;
}

// Stream descriptions, form and time base stay as they are; the cleared sample counts make the
// next first sample set a new base.
void DeleteMoovTables(ML_MP4_MOOV* moov)
{
    if (!moov) return;
    DeleteTrakMemory(&moov->video);
    DeleteTrakMemory(&moov->audio);
}
