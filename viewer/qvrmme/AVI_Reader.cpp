/*
 * Parses the chunk structure of an AVI recording into an AVI_PARSE_RESULT, and describes streams,
 * finds key frames and trims video chunks for playback. AVI_Open checks the RIFF header and walks
 * the top-level chunks; the parsers for hdrl, INFO and idx1 go through ReadChunk, which keeps
 * every walk inside its parent. File order matters, since the index is read with the streams,
 * start time and movi list found before it. AVI_GetURLInfo and AVI_Seek need a result that
 * AVI_Open has filled: the first reads the input again for the H.264 parameter sets, the second
 * uses the key table alone. RemoveVideoHeaderData works on a chunk in memory and needs no parse
 * result.
 */
#include "AVI_Reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "CL.h"
#include "UT_BUFFER.h"
#include "bytes_be.h"

namespace {

// Fourcc and little-endian 32-bit size in front of a chunk's data.
constexpr uint32_t kHeader = 8;
constexpr uint32_t kIndexEntry = 16;
constexpr uint32_t kKeyFrameFlag = 0x10;
// Bytes looked at in the first video chunk, its header included, so at most 992 bytes of data are
// read.
constexpr uint32_t kFirstChunkWindow = 1000;
// Bounds the search for the first video chunk, so a file with sound only does not get walked to
// its end.
constexpr uint32_t kChunksBeforeVideo = 64;
constexpr uint16_t kFormatAAC = 0xFF;

uint32_t Tag(const char t[4])
{
    return QVR_FourCC(t);
}

// The size field does not count the 8 header bytes, so End() is measured from data: a chunk at 100
// with size 20 has data at 108 and ends at 128.
struct ChunkHeader {
    uint32_t tag = 0;
    uint32_t size = 0;
    uint64_t data = 0;  // offset behind the header
    uint64_t End() const { return data + size; }
};

// Reads the chunk header at offset; false unless the whole chunk lies
// inside [offset, end).
bool ReadChunk(QVR_INPUT* in, uint64_t offset, uint64_t end, ChunkHeader* c)
{
    *c = ChunkHeader{};
    uint8_t b[kHeader];
    if (offset + kHeader > end || in->ReadAt(offset, b, kHeader) != QM_ERR_OK) return false;
    c->tag = GetUINT32(b);
    c->size = GetUINT32LE(b + 4);
    c->data = offset + kHeader;
    // A chunk that overruns end fails here with tag, size and data already filled in; WalkTop
    // relies on that to recognise a movi list cut short.
    return c->End() <= end;
}

// Reads min(size, want) bytes of a chunk, the rest of buffer zeroed.
bool ReadPrefix(QVR_INPUT* in, const ChunkHeader& c, uint8_t* buffer, uint32_t want)
{
    // Zeroing first makes the fields of a short chunk read as 0 instead of leftover stack bytes.
    std::memset(buffer, 0, want);
    const uint32_t n = std::min(c.size, want);
    return n == 0 || in->ReadAt(c.data, buffer, n) == QM_ERR_OK;
}

// The ten fields fill the first 40 of the 56 bytes, in file order, so the order of the pointer
// table must match the file's layout.
bool ParseAVIH(QVR_INPUT* in, const ChunkHeader& c, AVI_PARSE_RESULT* r)
{
    uint8_t b[56];
    if (!ReadPrefix(in, c, b, sizeof b)) return false;
    r->avih = {c.size, c.data};
    uint32_t* fields[] = {&r->microSecPerFrame, &r->maxBytesPerSec, &r->paddingGranularity, &r->flags,
                          &r->totalFrames,      &r->initialFrames,  &r->streams,            &r->suggestedBuffer,
                          &r->width,            &r->height};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) *fields[i] = GetUINT32LE(b + 4 * i);
    return true;
}

bool ParseSTRH(QVR_INPUT* in, const ChunkHeader& c, AVI_STREAM* s)
{
    uint8_t b[56];
    if (!ReadPrefix(in, c, b, sizeof b)) return false;
    s->strh = {c.size, c.data};
    s->type = GetUINT32(b);
    s->handler = GetUINT32(b + 4);
    s->flags = GetUINT32LE(b + 8);
    s->priority = GetUINT16LE(b + 12);
    s->language = GetUINT16LE(b + 14);
    uint32_t* fields[] = {&s->initialFrames, &s->scale,   &s->rate,       &s->start,
                          &s->length,        &s->suggestedBuffer, &s->quality, &s->sampleSize};
    // Eight 32-bit fields run from byte 16 to 48; the frame rectangle follows as four 16-bit
    // values: left, top, right, bottom.
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) *fields[i] = GetUINT32LE(b + 16 + 4 * i);
    for (int i = 0; i < 4; ++i) s->frame[i] = int16_t(GetUINT16LE(b + 48 + 2 * i));
    return true;
}

// What the format block means depends on s->type, which ParseSTRH sets, so strh has to come before
// strf. For a type other than video or audio just the position of the block is recorded.
bool ParseSTRF(QVR_INPUT* in, const ChunkHeader& c, AVI_STREAM* s)
{
    uint8_t b[40];
    s->strf = {c.size, c.data};
    if (s->type == Tag("vids")) {
        if (!ReadPrefix(in, c, b, 40)) return false;
        s->biSize = GetUINT32LE(b);
        s->biWidth = GetUINT32LE(b + 4);
        s->biHeight = GetUINT32LE(b + 8);
        s->planes = GetUINT16LE(b + 12);
        s->bitCount = GetUINT16LE(b + 14);
        s->compression = GetUINT32(b + 16);
        s->imageSize = GetUINT32LE(b + 20);
    } else if (s->type == Tag("auds")) {
        if (!ReadPrefix(in, c, b, 20)) return false;
        s->formatTag = GetUINT16LE(b);
        s->channels = GetUINT16LE(b + 2);
        s->samplesPerSec = GetUINT32LE(b + 4);
        s->avgBytesPerSec = GetUINT32LE(b + 8);
        s->blockAlign = GetUINT16LE(b + 12);
        s->bitsPerSample = GetUINT16LE(b + 14);
        s->extraSize = GetUINT16LE(b + 16);
        if (s->formatTag == kFormatAAC) {
            // The two AAC configuration bytes sit behind the 18-byte format header. ReadPrefix
            // would supply zeros for missing ones, so a shorter chunk is refused here.
            if (c.size < 20) return false;
            s->extra[0] = b[18];
            s->extra[1] = b[19];
        }
    }
    return true;
}

bool ParseSTRL(QVR_INPUT* in, uint64_t from, uint64_t end, AVI_STREAM* s)
{
    ChunkHeader c;
    for (uint64_t at = from; ReadChunk(in, at, end, &c); at = c.End()) {
        if (c.tag == Tag("strh") && !ParseSTRH(in, c, s)) return false;
        if (c.tag == Tag("strf") && !ParseSTRF(in, c, s)) {
            s->strf = {};
            return false;
        }
    }
    return true;
}

// Collects the main header and the streams. A strl list that fails to parse fails the whole open;
// other chunks and list types are passed over.
bool ParseHDRL(QVR_INPUT* in, uint64_t from, uint64_t end, AVI_PARSE_RESULT* r)
{
    ChunkHeader c;
    for (uint64_t at = from; ReadChunk(in, at, end, &c); at = c.End()) {
        if (c.tag == Tag("avih") && !ParseAVIH(in, c, r)) {
            r->avih = {};
            return false;
        }
        uint8_t type[4];
        if (c.tag != Tag("LIST") || c.size < 4 || in->ReadAt(c.data, type, 4) != QM_ERR_OK) continue;
        if (GetUINT32(type) != Tag("strl")) continue;
        if (r->streamCount >= AVI_MAX_STREAMS) continue;  // further streams are not kept
        // The slot is filled in place but counts only once streamCount goes up below, after the
        // parse has succeeded.
        AVI_STREAM& s = r->stream[r->streamCount];
        s.strl = {c.size, c.data};
        if (!ParseSTRL(in, c.data + 4, c.End(), &s)) {
            s.strl = {};
            return false;
        }
        // The first video and the first audio stream win; later ones of the same type are kept in
        // the table without becoming the chosen index.
        if (s.type == Tag("vids") && r->videoIndex < 0) r->videoIndex = int(r->streamCount);
        if (s.type == Tag("auds") && r->audioIndex < 0) r->audioIndex = int(r->streamCount);
        ++r->streamCount;
    }
    return true;
}

// STTM holds the start time as a 64-bit number. It becomes the base of the key-frame times, so it
// takes effect there only when INFO comes before idx1. A chunk shorter than 8 bytes gives 0.
bool ParseINFO(QVR_INPUT* in, uint64_t from, uint64_t end, AVI_PARSE_RESULT* r)
{
    ChunkHeader c;
    for (uint64_t at = from; ReadChunk(in, at, end, &c); at = c.End()) {
        if (c.tag != Tag("STTM")) continue;
        uint8_t b[8];
        if (!ReadPrefix(in, c, b, 8)) return false;
        r->sttm = {c.size, c.data};
        r->startTime = c.size >= 8 ? GetUINT64(b) : 0;
    }
    return true;
}

// True when the entry names a chunk of movi with the same fourcc and size.
bool EntryPointsIntoMovi(QVR_INPUT* in, const AVI_PARSE_RESULT& r, uint32_t tag, uint32_t offset, uint32_t size)
{
    const uint64_t moviEnd = r.movi.offset + r.movi.size;
    // Index offsets count from the movi fourcc, which is where r.movi.offset points. The first
    // chunk therefore has offset 4, and anything smaller would land inside the fourcc.
    const uint64_t at = r.movi.offset + offset;
    ChunkHeader c;
    return offset >= 4 && ReadChunk(in, at, moviEnd, &c) && c.tag == tag && c.size == size;
}

// Builds the key-frame table; the index is dropped (not trusted) when a key
// entry does not point at its chunk.
bool ParseIDX1(QVR_INPUT* in, const ChunkHeader& c, AVI_PARSE_RESULT* r)
{
    // Unlike the other regions, which start at their data, this one starts at the chunk header.
    r->idx1 = {c.size, c.data - kHeader};
    // Without a video stream, a whole entry or a movi list seen earlier there is nothing to build.
    // The file still opens, with an empty key table.
    if (r->videoIndex < 0 || c.size < kIndexEntry || !r->movi.Present()) return true;
    const AVI_STREAM& video = r->stream[r->videoIndex];
    std::vector<uint8_t> entries;
    try {
        // Rounds down to whole entries: 40 bytes give 32, two entries.
        entries.resize(c.size / kIndexEntry * kIndexEntry);  // bounded by the file: the chunk lies inside it
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (in->ReadAt(c.data, entries.data(), uint32_t(entries.size())) != QM_ERR_OK) return false;
    uint32_t frames = 0, audio = 0;
    for (size_t i = 0; i < entries.size(); i += kIndexEntry) {
        const uint8_t* e = &entries[i];
        // An entry is fourcc, flags, offset and size, 4 bytes each. The last two fourcc letters
        // tell the kind: "dc" is video, "wb" is sound.
        const bool isVideo = e[2] == 'd' && e[3] == 'c';
        if (isVideo && (GetUINT32LE(e + 4) & kKeyFrameFlag)) {
            const uint32_t offset = GetUINT32LE(e + 8), size = GetUINT32LE(e + 12);
            if (!EntryPointsIntoMovi(in, *r, GetUINT32(e), offset, size)) {
                // One bad key entry empties the table and leaves indexTrusted unset. The open goes
                // on, and AVI_Seek then answers QM_ERR_NOT_SUPPORTED.
                r->keys.clear();
                return true;
            }
            AVI_KEY_ENTRY key;
            // frames counts the video entries before this one, key or not, so it is the zero-based
            // number of this frame and gives its time.
            key.time = AVI_ChunkTime(video.scale, video.rate, frames, r->startTime);
            key.size = size;
            key.position = uint32_t(r->movi.offset + offset);
            key.frame = frames;
            key.audioChunks = audio;
            r->keys.push_back(key);
        }
        // Counted after the key is stored, so that frame and audioChunks cover just what precedes
        // it.
        if (isVideo) ++frames;
        if (e[2] == 'w' && e[3] == 'b') ++audio;
    }
    r->indexTrusted = true;
    return true;
}

// Opening walk over the top-level chunks; false on a failing step.
bool WalkTop(QVR_INPUT* in, uint64_t end, AVI_PARSE_RESULT* r)
{
    ChunkHeader c;
    for (uint64_t at = 12; at + kHeader <= end; at = c.End()) {
        // A chunk that does not fit ends the walk without an error; ParsingResultCheck then
        // decides whether enough was found.
        if (!ReadChunk(in, at, end, &c)) {
            // A movi list cut short (an unfinished file) still holds its chunks.
            if (c.tag == Tag("LIST") && c.data + 4 <= end && !r->movi.Present()) {
                uint8_t type[4];
                if (in->ReadAt(c.data, type, 4) == QM_ERR_OK && GetUINT32(type) == Tag("movi"))
                    r->movi = {uint32_t(end - c.data), c.data};
            }
            return true;
        }
        if (c.tag == Tag("idx1")) {
            if (!ParseIDX1(in, c, r)) return false;
            continue;
        }
        uint8_t type[4];
        if (c.tag != Tag("LIST") || c.size < 4 || in->ReadAt(c.data, type, 4) != QM_ERR_OK) continue;
        const uint32_t listType = GetUINT32(type);
        if (listType == Tag("hdrl")) {
            r->hdrl = {c.size, c.data};
            if (!ParseHDRL(in, c.data + 4, c.End(), r)) return false;
        } else if (listType == Tag("INFO")) {
            r->info = {c.size, c.data};
            if (!ParseINFO(in, c.data + 4, c.End(), r)) return false;
        } else if (listType == Tag("movi")) {
            r->movi = {c.size, c.data};
        }
    }
    return true;
}

// Values the writer patches at the end are required only of a file with an
// index; an unfinished file (no index) is played by its chunks.
bool ParsingResultCheck(const AVI_PARSE_RESULT& r)
{
    // idx1.size is set even when the key table was dropped, so such a file still counts as
    // finished.
    const bool finished = r.idx1.size != 0;
    if (!r.hdrl.Present() || !r.movi.Present() || !r.avih.Present() || r.streamCount == 0) return false;
    if (r.streams == 0 || r.width == 0 || r.height == 0) return false;
    if (finished && (r.microSecPerFrame == 0 || r.totalFrames == 0)) return false;
    for (uint32_t i = 0; i < r.streamCount; ++i) {
        const AVI_STREAM& s = r.stream[i];
        const bool media = s.type == Tag("vids") || s.type == Tag("auds");
        if (s.type == Tag("vids") && (s.handler != Tag("H264") || s.frame[2] == 0 || s.frame[3] == 0)) return false;
        // Timing divides by the rate.
        if (media && (s.rate == 0 || (finished && s.length == 0))) return false;
    }
    return true;
}

// Parameter sets of the first movi chunk: the NAL unit of type 7 and the
// next unit of type 8, each up to the following start code (of three or
// four bytes); a unit the read window cuts off is not taken.
void FindParameterSets(const uint8_t* b, uint32_t n, std::vector<uint8_t>* sps, std::vector<uint8_t>* pps)
{
    UT_H264_NAL_UNIT unit{};
    // Each round resumes behind the unit just found.
    for (uint32_t from = 0; UT_NextH264Unit(b, n, from, &unit); from = unit.unitAt + unit.length) {
        const uint32_t type = UT_GetH264FrameType(b + unit.unitAt, 0);
        // A unit that reaches the end of the window may continue beyond it, so its true length is
        // unknown.
        if (unit.unitAt + unit.length == n) break;
        if (type == UT_H264_FRAME_SPS && sps->empty()) {
            sps->assign(b + unit.unitAt, b + unit.unitAt + unit.length);
        } else if (type == UT_H264_FRAME_PPS && !sps->empty()) {
            pps->assign(b + unit.unitAt, b + unit.unitAt + unit.length);
            return;
        }
    }
    // No complete pair was found: the caller gets both sets or neither, and tests sps alone.
    sps->clear();
}

int DescribeVideo(QVR_INPUT* in, const AVI_PARSE_RESULT* r, uint32_t index, QVRMME_STREAM_INFO* s)
{
    const AVI_STREAM& v = r->stream[index];
    s->type = QM_STREAM_VIDEO;
    s->codec = v.handler == Tag("H264") ? uint32_t{QM_CODEC_H264} : 0u;
    s->width = uint16_t(v.biWidth);
    s->height = uint16_t(v.biHeight);
    if (s->codec != QM_CODEC_H264) return QM_ERR_OK;
    // The parameter sets lead the stream's first chunk; a few sound chunks
    // may come before it.
    uint64_t at = r->movi.offset + 4;
    uint8_t head[kHeader];
    for (uint32_t i = 0;; ++i) {
        // Giving up is not an error: the stream is described without its parameter sets.
        if (i == kChunksBeforeVideo) return QM_ERR_OK;
        if (in->ReadAt(at, head, kHeader) != QM_ERR_OK) return QM_ERR_INVALID_DATA;
        if (head[2] == 'd' && head[3] == 'c' && AVI_StreamNumber(GetUINT32(head)) == int(index)) break;
        const uint32_t size = GetUINT32LE(head + 4);
        // Chunk data is padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += kHeader + uint64_t(size) + (size & 1);
    }
    uint8_t b[kFirstChunkWindow];
    const uint64_t available = in->Size() - (at + kHeader);
    const uint32_t n = uint32_t(std::min<uint64_t>({GetUINT32LE(head + 4), available, kFirstChunkWindow - kHeader}));
    if (n && in->ReadAt(at + kHeader, b, n) != QM_ERR_OK) return QM_ERR_INVALID_DATA;
    std::vector<uint8_t> sps, pps;
    FindParameterSets(b, n, &sps, &pps);
    if (sps.empty()) return QM_ERR_OK;
    // Running out of memory is the one result passed on; any other failure leaves the stream
    // without that blob.
    if (QM_AddStreamConfigBlob(s, sps.data(), uint32_t(sps.size())) == QM_ERR_NO_MEMORY ||
        QM_AddStreamConfigBlob(s, pps.data(), uint32_t(pps.size())) == QM_ERR_NO_MEMORY)
        return QM_ERR_NO_MEMORY;
    return QM_ERR_OK;
}

int DescribeAudio(const AVI_STREAM& a, QVRMME_STREAM_INFO* s)
{
    s->type = QM_STREAM_AUDIO;
    s->codec = a.formatTag == kFormatAAC ? uint32_t{QM_CODEC_AAC} : 0u;
    s->channels = a.channels;
    s->bitsPerSample = a.bitsPerSample;
    s->sampleRate = a.samplesPerSec;
    // Bytes to bits per second, held at the 32-bit maximum: 16000 gives 128000.
    s->bitrate = uint32_t(std::min<uint64_t>(uint64_t(a.avgBytesPerSec) * 8, 0xFFFFFFFFu));
    if (s->codec == QM_CODEC_AAC && a.extraSize != 0 && QM_AddStreamConfigBlob(s, a.extra, 2) == QM_ERR_NO_MEMORY)
        return QM_ERR_NO_MEMORY;
    return QM_ERR_OK;
}

// Average bit rate of movi less the audio; 0 when it cannot be known.
uint32_t VideoBitrate(const AVI_PARSE_RESULT* r, uint32_t audioBitrate)
{
    const uint64_t durationMs = uint64_t(r->totalFrames) * r->microSecPerFrame / 1000;
    if (durationMs == 0) return 0;
    // Bytes times 8000 over milliseconds is bits per second. 250 frames of 40000 µs last 10000 ms;
    // 5000000 bytes give 4000000, and less 64000 of audio 3936000 remain.
    const uint64_t all = uint64_t(r->movi.size) * 8000 / durationMs;
    return all > audioBitrate ? uint32_t(std::min<uint64_t>(all - audioBitrate, 0xFFFFFFFFu)) : 0;
}

}  // namespace

// Time in ms of chunk n, on top of base. With scale 1001 and rate 30000, chunk 30 lies 1001 * 30 *
// 1000 / 30000 = 1001 ms behind base. A zero rate gives base itself.
uint64_t AVI_ChunkTime(uint32_t scale, uint32_t rate, uint32_t n, uint64_t base)
{
    if (rate == 0) return base;
    // The product can need more than 64 bits, hence the wider type; a sum past the 64-bit range is
    // held at its maximum.
    const unsigned __int128 offset = (unsigned __int128)scale * n * 1000 / rate;
    const unsigned __int128 time = offset + base;
    return time > ~uint64_t{0} ? ~uint64_t{0} : uint64_t(time);
}

// The first two fourcc characters as a decimal number: "01wb" gives 1. Returns -1 when either is
// not a digit.
int AVI_StreamNumber(uint32_t fourcc)
{
    const int high = int(fourcc >> 24), low = int((fourcc >> 16) & 0xFF);
    if (high < '0' || high > '9' || low < '0' || low > '9') return -1;
    return (high - '0') * 10 + (low - '0');
}

// The parsers add to r, so it must come in as AVI_Close leaves it. After a failure it may be
// partly filled.
int AVI_Open(QVR_INPUT* in, AVI_PARSE_RESULT* r)
{
    if (!in || !r) return QM_ERR_INVALID_ARG;
    uint8_t head[12];
    const int rc = in->ReadAt(0, head, sizeof head);
    if (rc != QM_ERR_OK) return rc;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "AVI ", 4) != 0) return QM_ERR_INVALID_DATA;
    // The RIFF size leaves out its own 8-byte header. The smaller of that end and the file's size
    // bounds every walk.
    const uint64_t end = std::min<uint64_t>(uint64_t(GetUINT32LE(head + 4)) + 8, in->Size());
    if (!WalkTop(in, end, r) || !ParsingResultCheck(*r)) return QM_ERR_INVALID_DATA;
    return QM_ERR_OK;
}

int AVI_Close(AVI_PARSE_RESULT* r)
{
    if (!r) return QM_ERR_INVALID_ARG;
    *r = AVI_PARSE_RESULT{};
    return QM_ERR_OK;
}

int AVI_GetURLInfo(QVR_INPUT* in, const AVI_PARSE_RESULT* r, QVRMME_URL_INFO* url)
{
    if (!in || !r || !url) return QM_ERR_INVALID_ARG;
    QVRMME_STREAM_INFO* video = nullptr;
    uint32_t audioBitrate = 0;
    for (uint32_t i = 0; i < r->streamCount && url->streamCount < QM_MAX_STREAMS; ++i) {
        QVRMME_STREAM_INFO* s = QM_NewStreamInfo();
        if (!s) return QM_ERR_NO_MEMORY;
        // The entry joins url before it is described, so after an error url still holds it. The
        // count goes up first, which makes stream ids start at 1.
        url->pStream[url->streamCount++] = s;
        s->streamId = url->streamCount;
        const AVI_STREAM& stream = r->stream[i];
        int rc = QM_ERR_OK;
        if (stream.type == Tag("vids")) {
            rc = DescribeVideo(in, r, i, s);
            video = s;
        } else if (stream.type == Tag("auds")) {
            rc = DescribeAudio(stream, s);
            audioBitrate = s->bitrate;
        }
        if (rc != QM_ERR_OK) return rc;
        s->decodable = QM_IsDecodableCodec(s->codec) ? 1 : 0;
    }
    // Done after the loop because the audio stream, whose rate is subtracted, may follow the video
    // stream.
    if (video) video->bitrate = VideoBitrate(r, audioBitrate);
    return QM_ERR_OK;
}

// Finds the last key frame at or before the target. With keys at 0, 1000 and 2000 ms, 1500 gives
// the one at 1000; a target before the first key gives the first, one past the end the last.
int AVI_Seek(const AVI_PARSE_RESULT* r, AVI_SEEK_REQUEST* request)
{
    if (!r || !request) return QM_ERR_INVALID_ARG;
    if (r->keys.empty()) return QM_ERR_NOT_SUPPORTED;
    size_t answer = r->keys.size() - 1;
    for (size_t i = 0; i < r->keys.size(); ++i) {
        if (r->keys[i].time == request->target) { answer = i; break; }
        if (r->keys[i].time > request->target) { answer = i == 0 ? 0 : i - 1; break; }
    }
    const AVI_KEY_ENTRY& k = r->keys[answer];
    request->foundTime = k.time;
    request->foundPosition = k.position;
    request->frame = k.frame;
    request->audioChunks = k.audioChunks;
    return QM_ERR_OK;
}

// Copies a chunk from its first recognised unit to its end, dropping what lies before. node->pData
// must have room: a chunk of 100 bytes whose first unit follows a three-byte start code needs 4 +
// 100 - 3 = 101.
int RemoveVideoHeaderData(const uint8_t* chunk, uint32_t size, UT_BUFFER_NODE* node)
{
    if (!chunk || !node) return QM_ERR_INVALID_ARG;
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    UT_H264_NAL_UNIT unit{};
    uint32_t keptAt = size;  // header byte of the first parameter set or slice
    for (uint32_t from = 0; UT_NextH264Unit(chunk, size, from, &unit); from = unit.unitAt + unit.length) {
        const uint32_t type = UT_GetH264FrameType(chunk + unit.unitAt, 0);
        if (type == UT_FRAME_UNKNOWN) continue;
        keptAt = std::min(keptAt, unit.unitAt);
        // Parameter sets only mark where the copy begins; it takes a slice to trigger it. A chunk
        // without one returns QM_ERR_INVALID_DATA and leaves the node untouched.
        if (type != UT_H264_FRAME_P && type != UT_H264_FRAME_IDR) continue;
        // The node starts with a four-byte start code whatever the chunk had.
        std::memcpy(node->pData, kStartCode, sizeof kStartCode);
        std::memcpy(node->pData + sizeof kStartCode, chunk + keptAt, size - keptAt);
        node->size = sizeof kStartCode + size - keptAt;
        return QM_ERR_OK;
    }
    return QM_ERR_INVALID_DATA;
}
