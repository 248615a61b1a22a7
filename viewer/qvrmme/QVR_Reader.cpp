/*
 * Turns the bytes of a recording into a QVR_PARSE_RESULT and answers questions from it. QVR_Open
 * checks the magic and walks the top-level chunks, handing INFO and INDX to their own parsers;
 * INFO in turn hands its TRAK sub-chunks to QVR_ParseTRAK. Reads go through a QVR_INPUT, whose
 * implementations here refuse a range outside their size. QVR_GetURLInfo, QVR_Seek and
 * QVR_TimeInSpan work on the filled result alone and need no input, while QVR_ReadRecordHeader
 * needs only the input. Parsers can stop early and leave what they had gathered, so the final
 * check in QVR_Open decides whether that is enough.
 */
#include "QVR_Reader.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <sys/stat.h>

#include "QVRMME_Types.h"
#include "UT_FileCache.h"
#include "bytes_be.h"

namespace {

// A chunk's size field counts these 8 bytes too, so a payload is size minus 8 bytes long. The size
// must be known to be at least 8 before that subtraction.
constexpr uint32_t kChunkHeader = 8;
// Must not exceed the length of the track and trackPresent arrays in QVR_PARSE_RESULT.
constexpr uint32_t kMaxTracks = 2;
constexpr uint32_t kMaxConfigSlots = 2;
constexpr uint32_t kSoundAfterLastPictureMs = 1000;

struct ChunkHeader {
    uint32_t size;
    uint32_t tag;
};

// Reads the size first, then the tag. The size is not judged here: callers must refuse one below 8
// before they step by it. On a failed read the header stays unset.
int ReadChunkHeader(QVR_INPUT* input, uint64_t start, ChunkHeader* header)
{
    uint8_t bytes[kChunkHeader];
    int rc = input->ReadAt(start, bytes, kChunkHeader);
    if (rc != QM_ERR_OK) return rc;
    header->size = GetUINT32(bytes);
    header->tag = GetUINT32(bytes + 4);
    return QM_ERR_OK;
}

// The bit rate must match exactly: 32768 gives a codec, 32000 gives 0. A track with codec 0 is
// still kept and listed.
uint32_t MapAudioCodec(uint32_t tag, uint32_t bitrate)
{
    if (tag != QVR_FourCC("G726")) return 0;
    switch (bitrate) {
    case 16384: return QM_CODEC_G726_16;
    case 24576: return QM_CODEC_G726_24;
    case 32768: return QM_CODEC_G726_32;
    case 40960: return QM_CODEC_G726_40;
    default: return 0;
    }
}

// Reads the track's configuration records that follow its fixed fields.
int ParseTrackConfigs(QVR_INPUT* input, uint64_t position, uint64_t end, QVR_TRACK* track)
{
    // Each record is a 2-byte length and that many bytes: a length of 5 at position 100 covers 102
    // to 106, and the next record starts at 107. The end is tested before each read, so a damaged
    // count or length fails the track instead of reading into the next chunk.
    for (uint32_t i = 0; i < track->declaredConfigCount; ++i) {
        uint8_t lengthBytes[2];
        if (position + 2 > end) return QM_ERR_INVALID_DATA;
        int rc = input->ReadAt(position, lengthBytes, 2);
        if (rc != QM_ERR_OK) return rc;
        uint16_t length = GetUINT16(lengthBytes);
        position += 2;
        if (position + length > end) return QM_ERR_INVALID_DATA;
        // Records past the second are not stored, but their lengths are still checked, so a
        // damaged third one fails the track as well.
        if (i < kMaxConfigSlots) {
            std::vector<uint8_t> record(length);
            // An empty record keeps its slot, so the order of the stored records stays that of the
            // file.
            if (length) {
                rc = input->ReadAt(position, record.data(), length);
                if (rc != QM_ERR_OK) return rc;
            }
            track->config.push_back(std::move(record));
        }
        position += length;
    }
    return QM_ERR_OK;
}

// Fills the track from a 2-byte number, a 4-byte kind tag and the fields of that kind. On failure
// the track may be partly filled, and ParseInfoItem relies on this: the number and kind tell it
// that a video track was lost. The location's size must be at least 8, which the INFO walk has
// checked.
int QVR_ParseTRAK(QVR_INPUT* input, const QVR_LOCATION& location, QVR_TRACK* track)
{
    const uint64_t end = location.offset + (location.size - kChunkHeader);
    uint8_t head[6];
    if (location.offset + sizeof head > end) return QM_ERR_INVALID_DATA;
    int rc = input->ReadAt(location.offset, head, sizeof head);
    if (rc != QM_ERR_OK) return rc;
    track->location = location;
    track->trackNumber = GetUINT16(head);
    const uint32_t kindTag = GetUINT32(head + 2);
    uint64_t position = location.offset + sizeof head;
    uint8_t fields[16];
    if (kindTag == QVR_FourCC("SOUN")) {
        // Sound has 16 bytes of fixed fields: codec tag 4, channels 2, sample rate 4, bit rate 4,
        // configuration count 2.
        if (position + 16 > end) return QM_ERR_INVALID_DATA;
        rc = input->ReadAt(position, fields, 16);
        if (rc != QM_ERR_OK) return rc;
        track->kind = QVR_KIND_AUDIO;
        track->codecTag = GetUINT32(fields);
        track->channels = GetUINT16(fields + 4);
        track->sampleRate = GetUINT32(fields + 6);
        track->bitrate = GetUINT32(fields + 10);
        track->declaredConfigCount = GetUINT16(fields + 14);
        track->codec = MapAudioCodec(track->codecTag, track->bitrate);
        return ParseTrackConfigs(input, position + 16, end, track);
    }
    if (kindTag == QVR_FourCC("VIDE")) {
        // Video has 14 bytes: codec tag 4, width 2, height 2, bit rate 4, configuration count 2.
        if (position + 14 > end) return QM_ERR_INVALID_DATA;
        rc = input->ReadAt(position, fields, 14);
        if (rc != QM_ERR_OK) return rc;
        // Set before the configuration records are read, so that a failure in them still shows as
        // a damaged video track.
        track->kind = QVR_KIND_VIDEO;
        track->codecTag = GetUINT32(fields);
        track->width = GetUINT16(fields + 4);
        track->height = GetUINT16(fields + 6);
        track->bitrate = GetUINT32(fields + 8);
        track->declaredConfigCount = GetUINT16(fields + 12);
        track->codec = track->codecTag == QVR_FourCC("H264") ? uint32_t{QM_CODEC_H264} : 0u;
        return ParseTrackConfigs(input, position + 14, end, track);
    }
    // An unknown kind is no error: the track takes a slot with codec 0, and its remaining bytes
    // are not looked at.
    track->kind = QVR_KIND_OTHER;
    return QM_ERR_OK;
}

// Takes the whole payload as text, zero bytes included. A chunk of size 8 gives an empty text
// without a read.
int ReadText(QVR_INPUT* input, const QVR_LOCATION& location, std::string* text)
{
    text->assign(location.size - kChunkHeader, '\0');
    if (text->empty()) return QM_ERR_OK;
    return input->ReadAt(location.offset, text->data(), static_cast<uint32_t>(text->size()));
}

// Parses one INFO sub-chunk; a non-zero answer ends the INFO walk.
int ParseInfoItem(QVR_INPUT* input, const ChunkHeader& header, const QVR_LOCATION& location,
                  QVR_PARSE_RESULT* result)
{
    uint8_t value[8];
    if (header.tag == QVR_FourCC("SNUM") || header.tag == QVR_FourCC("NAME")) {
        const bool isSerial = header.tag == QVR_FourCC("SNUM");
        QVR_LOCATION& where = isSerial ? result->snum : result->name;
        std::string& text = isSerial ? result->serial : result->deviceName;
        where = location;
        // On failure the location and the text are both reset, so that a half-read item looks
        // absent.
        if (ReadText(input, location, &text) != QM_ERR_OK) {
            where = {};
            text.clear();
            return QM_ERR_INVALID_DATA;
        }
    } else if (header.tag == QVR_FourCC("DURA")) {
        result->dura = location;
        // 12 is the 8-byte header and a 4-byte value. A longer chunk is accepted and its further
        // bytes are ignored. After a failure here the location is empty, which makes
        // QVR_ParsingResultCheck refuse the recording.
        if (header.size < 12 || input->ReadAt(location.offset, value, 4) != QM_ERR_OK) {
            result->dura = {};
            result->duration = 0;
            return QM_ERR_INVALID_DATA;
        }
        result->duration = GetUINT32(value);
    } else if (header.tag == QVR_FourCC("STTM")) {
        result->sttm = location;
        // 16 is the 8-byte header and an 8-byte value. The start time is not required by the final
        // check, so its loss alone does not refuse a recording.
        if (header.size < 16 || input->ReadAt(location.offset, value, 8) != QM_ERR_OK) {
            result->sttm = {};
            result->startTime = 0;
            return QM_ERR_INVALID_DATA;
        }
        result->startTime = GetUINT64(value);
    } else if (header.tag == QVR_FourCC("TRAK")) {
        // Ends the INFO walk, and with it the chunk walk of QVR_Open, so what follows this TRAK is
        // not read.
        if (result->trackCount >= kMaxTracks) return QM_ERR_NOT_SUPPORTED;
        // Parsed into a local, so that a failed TRAK leaves no half-filled slot and the used slots
        // stay 0 to trackCount - 1.
        QVR_TRACK track;
        if (QVR_ParseTRAK(input, location, &track) == QM_ERR_OK) {
            result->track[result->trackCount] = std::move(track);
            result->trackPresent[result->trackCount] = true;
            ++result->trackCount;
        } else if (track.kind == QVR_KIND_VIDEO && result->damagedVideoTrack == 0) {
            // Only the first damaged video track is remembered. Number 0 is raised to 1, because 0
            // stands for none.
            result->damagedVideoTrack = std::max<uint16_t>(track.trackNumber, 1);
        }
    }
    return QM_ERR_OK;
}

// Walks the sub-chunks by their sizes: one at 100 with size 20 has its payload at 108 and is
// followed by the next at 120. Whatever was read before an error stays in the result.
int QVR_ParseINFO(QVR_INPUT* input, QVR_PARSE_RESULT* result)
{
    if (result->info.size <= kChunkHeader) return QM_ERR_OK;
    // Every sub-chunk, and so every allocation for one, lies inside the file.
    const uint64_t end = std::min<uint64_t>(result->info.offset + (result->info.size - kChunkHeader), input->Size());
    uint64_t start = result->info.offset;
    while (start + kChunkHeader <= end) {
        ChunkHeader header;
        int rc = ReadChunkHeader(input, start, &header);
        if (rc != QM_ERR_OK) return rc;
        // Such a size cannot lead to a next sub-chunk, and 0 would repeat this one forever. The
        // walk ends without an error, so the chunks behind INFO are still read.
        if (header.size < kChunkHeader) return QM_ERR_OK;
        if (start + header.size > end) return QM_ERR_INVALID_DATA;  // sub-chunk overruns INFO
        const QVR_LOCATION location{header.size, start + kChunkHeader};
        rc = ParseInfoItem(input, header, location, result);
        if (rc != QM_ERR_OK) return rc;
        start += header.size;
    }
    return QM_ERR_OK;
}

// Loads the raw index entries. On failure the entries are empty and indexLoaded stays false, but
// the chunk's location remains, so an open that does not need the index can still succeed.
int QVR_ParseINDX(QVR_INPUT* input, QVR_PARSE_RESULT* result)
{
    const QVR_LOCATION& indx = result->indx;
    if (indx.size < 9) return QM_ERR_INVALID_DATA;
    const uint64_t bytes = indx.size - kChunkHeader;
    // Tested before the allocation, so that a damaged size cannot ask for more memory than the
    // file has bytes.
    if (indx.offset + bytes > input->Size()) return QM_ERR_INVALID_DATA;  // index points outside the file
    result->indexEntries.assign(bytes, 0);
    int rc = input->ReadAt(indx.offset, result->indexEntries.data(), static_cast<uint32_t>(bytes));
    if (rc != QM_ERR_OK) {
        result->indexEntries.clear();
        return rc;
    }
    result->indexLoaded = true;
    return QM_ERR_OK;
}

// The records name their stream by the number of its TRAK, which the
// writers give as the track's place in INFO. A TRAK that could not be read
// (a damaged tag or configuration record) leaves the next track in its
// place: its number still names its records, so that the damaged track's
// records are left out rather than fed to a decoder of another kind. Files
// whose numbers are not 1 or 2 and distinct are matched by place.
bool TracksNumbered(const QVR_PARSE_RESULT* result)
{
    for (uint32_t i = 0; i < result->trackCount; ++i) {
        const uint16_t number = result->track[i].trackNumber;
        if (number < 1 || number > kMaxTracks) return false;
        // Compares with the earlier tracks only, which covers each pair once. A lone track
        // numbered 2 passes, while two tracks numbered 1 do not.
        for (uint32_t k = 0; k < i; ++k)
            if (result->track[k].trackNumber == number) return false;
    }
    return true;
}

// Presence needs a non-zero size, so a DATA chunk of size 0 fails here although its place was
// kept. A missing serial, name or start time does not matter.
bool QVR_ParsingResultCheck(const QVR_PARSE_RESULT* result, uint8_t needIndex)
{
    return result->info.Present() && result->trackCount >= 1 && result->trackPresent[0] &&
           result->track[0].location.Present() && result->data.Present() &&
           result->dura.Present() && result->duration != 0 && result->indx.Present() &&
           (needIndex != 1 || result->indexLoaded);
}

}  // namespace

// Reads the tag's characters the same way as tags from the file, so both compare equal on a
// machine of either byte order.
uint32_t QVR_FourCC(const char tag[4])
{
    return GetUINT32(reinterpret_cast<const uint8_t*>(tag));
}

int QVR_MEMORY_INPUT::ReadAt(uint64_t offset, void* buffer, uint32_t length)
{
    // The offset is tested first, so that the subtraction cannot wrap; the sum of offset and
    // length could overflow.
    if (offset > size_ || length > size_ - offset) return QM_ERR_INVALID_DATA;
    // The data pointer may be null when the size is 0, and memcpy must not be given a null pointer
    // even for no bytes.
    if (length) std::memcpy(buffer, data_ + offset, length);
    return QM_ERR_OK;
}

// The size is taken once, so bytes appended later are not seen. If fstat fails the size stays 0
// and every non-empty read is refused. The descriptor is not closed here and must stay open while
// the input is in use.
QVR_FD_INPUT::QVR_FD_INPUT(int fd) : fd_(fd), size_(0)
{
    struct stat st;
    if (fstat(fd, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

int QVR_FD_INPUT::ReadDirect(uint64_t offset, uint8_t* bytes, uint32_t length)
{
    uint32_t done = 0;
    while (done < length) {
        // pread may deliver fewer bytes than asked for, so the loop goes on from where it stopped.
        // It leaves the descriptor's own file position alone.
        ssize_t n = pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) return QM_ERR_INVALID_DATA;
        done += static_cast<uint32_t>(n);
    }
    return QM_ERR_OK;
}

int QVR_FD_INPUT::ReadAt(uint64_t offset, void* buffer, uint32_t length)
{
    if (offset > size_ || length > size_ - offset) return QM_ERR_INVALID_DATA;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // A read larger than the block goes straight to the caller's buffer and leaves the block as it
    // is.
    if (length > kBlockBytes) return ReadDirect(offset, bytes, length);
    // A block from 1000 to 5096 serves 12 bytes at 5000, but 12 bytes at 5090 would end at 5102,
    // so the block is loaded again from 5090.
    const bool inBlock = offset >= blockStart_ && offset + length <= blockStart_ + block_.size();
    if (!inBlock) {
        // Near the end of the file the block is shorter. It still covers the request, whose length
        // was checked against both limits.
        block_.resize(static_cast<size_t>(std::min<uint64_t>(kBlockBytes, size_ - offset)));
        blockStart_ = offset;
        if (ReadDirect(offset, block_.data(), static_cast<uint32_t>(block_.size())) != QM_ERR_OK) {
            // The old bytes may be partly overwritten, so the block is emptied and later reads
            // cannot be served from it.
            block_.clear();
            return QM_ERR_INVALID_DATA;
        }
    }
    std::memcpy(bytes, block_.data() + (offset - blockStart_), length);
    return QM_ERR_OK;
}

// A null cache gives size 0, so ReadAt refuses a non-empty read before it touches the cache.
QVR_CACHE_INPUT::QVR_CACHE_INPUT(UT_FileCache* cache)
    : cache_(cache), size_(cache ? UT_FileCache_GetLength(cache) : 0)
{
}

int QVR_CACHE_INPUT::ReadAt(uint64_t offset, void* buffer, uint32_t length)
{
    if (offset > size_ || length > size_ - offset) return QM_ERR_INVALID_DATA;
    // The read continues from the position set here, so nothing else may move the cache's position
    // between the two calls.
    const uint32_t rc = UT_FileCache_Seek(cache_, static_cast<int64_t>(offset), 0);
    if (rc != QM_ERR_OK) return static_cast<int>(rc);
    return static_cast<int>(UT_FileCache_Read(cache_, buffer, length));
}

// The result must start out empty, as a new one or after QVR_Close, because tracks are added
// behind those it already counts. On an error it keeps what was parsed, including the place of
// DATA.
int QVR_Open(QVR_INPUT* input, QVR_PARSE_RESULT* result, uint8_t needIndex)
{
    if (!input || !result) return QM_ERR_INVALID_ARG;
    uint8_t magic[4];
    int rc = input->ReadAt(0, magic, 4);
    if (rc != QM_ERR_OK) return rc;
    if (std::memcmp(magic, "QVR1", 4) != 0) return QM_ERR_INVALID_DATA;

    uint64_t start = 4;
    while (start + kChunkHeader <= input->Size()) {
        ChunkHeader header;
        // A failed read or a damaged chunk ends the walk but not the open: the check at the end
        // decides whether the chunks found so far suffice.
        if (ReadChunkHeader(input, start, &header) != QM_ERR_OK) break;
        const QVR_LOCATION location{header.size, start + kChunkHeader};
        // An unfinished recording still has DATA size 0: its place is kept.
        if (header.tag == QVR_FourCC("DATA")) result->data = location;
        // Stands behind the DATA test, so that a DATA size of 0 is recorded before it ends the
        // walk.
        if (header.size < kChunkHeader) break;
        if (header.tag == QVR_FourCC("INDX")) {
            result->indx = location;
            if (QVR_ParseINDX(input, result) != QM_ERR_OK) break;
        } else if (header.tag == QVR_FourCC("INFO")) {
            result->info = location;
            if (QVR_ParseINFO(input, result) != QM_ERR_OK) break;
        }
        // Steps over DATA without reading its records, and over chunks with an unknown tag.
        start += header.size;
    }
    return QVR_ParsingResultCheck(result, needIndex) ? QM_ERR_OK : QM_ERR_INVALID_DATA;
}

// Returns the result to its initial state, which also makes it fit for another QVR_Open. The input
// is not touched.
int QVR_Close(QVR_PARSE_RESULT* result)
{
    if (!result) return QM_ERR_INVALID_ARG;
    *result = QVR_PARSE_RESULT{};
    return QM_ERR_OK;
}

namespace {

// A damaged video track is listed as a video stream no decoder takes (codec
// 0), under its own number when no other stream has it; its records are
// then fed to no decoder.
int ListDamagedVideoTrack(const QVR_PARSE_RESULT* result, QVRMME_URL_INFO* url)
{
    if (result->damagedVideoTrack == 0 || url->streamCount >= QM_MAX_STREAMS) return QM_ERR_OK;
    uint16_t id = result->damagedVideoTrack;
    for (uint32_t i = 0; i < url->streamCount; ++i) {
        // A readable video stream already stands for the picture, so the damaged one is not listed
        // beside it.
        if (url->pStream[i]->type == QM_STREAM_VIDEO) return QM_ERR_OK;
        // With one sound stream of id 1 and a damaged track numbered 1, the damaged track gets id
        // 2.
        if (url->pStream[i]->streamId == id) id = static_cast<uint16_t>(url->streamCount + 1);
    }
    QVRMME_STREAM_INFO* stream = QM_NewStreamInfo();
    if (!stream) return QM_ERR_NO_MEMORY;
    url->pStream[url->streamCount++] = stream;
    stream->streamId = id;
    stream->type = QM_STREAM_VIDEO;
    stream->decodable = 0;
    return QM_ERR_OK;
}

}  // namespace

// Streams are added behind those the URL already holds, up to QM_MAX_STREAMS. On a lack of memory
// the URL keeps the streams added so far.
int QVR_GetURLInfo(const QVR_PARSE_RESULT* result, QVRMME_URL_INFO* url)
{
    if (!result || !url) return QM_ERR_INVALID_ARG;
    url->duration = result->duration;
    const bool numbered = TracksNumbered(result);
    for (uint32_t slot = 0; slot < result->trackCount && url->streamCount < QM_MAX_STREAMS; ++slot) {
        const QVR_TRACK& track = result->track[slot];
        QVRMME_STREAM_INFO* stream = QM_NewStreamInfo();
        if (!stream) return QM_ERR_NO_MEMORY;
        // The stream is hung on the URL before it is filled, so that an early return below does
        // not lose it.
        url->pStream[url->streamCount++] = stream;
        // The count was raised just above, so in a URL that began empty the first track gets id 1
        // by place.
        stream->streamId = numbered ? track.trackNumber : static_cast<uint16_t>(url->streamCount);
        // The cast needs the QVR_KIND values and QM_STREAM_TYPE to number the kinds alike.
        stream->type = static_cast<QM_STREAM_TYPE>(track.kind);
        stream->codec = track.codec;
        stream->decodable = QM_IsDecodableCodec(track.codec) ? 1 : 0;
        stream->nalLengthSize = 0;
        stream->width = track.width;
        stream->height = track.height;
        stream->channels = track.channels;
        // The TRAK has no field for the sample width, so this is fixed, for video streams too.
        stream->bitsPerSample = 16;
        stream->sampleRate = track.sampleRate;
        stream->bitrate = track.bitrate;
        for (const auto& record : track.config) {
            // Only a lack of memory ends the listing; with another refusal the stream stays listed
            // and the loop goes on.
            if (QM_AddStreamConfigBlob(stream, record.data(), static_cast<uint32_t>(record.size())) ==
                QM_ERR_NO_MEMORY)
                return QM_ERR_NO_MEMORY;
        }
    }
    return ListDamagedVideoTrack(result, url);
}

bool QVR_TimeInSpan(const QVR_PARSE_RESULT* result, uint32_t time)
{
    // Widened to 64 bits so that a duration near the 32-bit limit cannot wrap. With a duration of
    // 60000, time 61000 is inside and 61001 is not.
    return uint64_t(time) <= uint64_t(result->duration) + kSoundAfterLastPictureMs;
}

// Scans the entries in stored order and so expects rising times. Target and found time both
// include the start time, while the entries do not. The request is changed only on success.
int QVR_Seek(const QVR_PARSE_RESULT* result, QVR_SEEK_REQUEST* request, uint64_t startTime)
{
    if (!result || !request) return QM_ERR_INVALID_ARG;
    // The division drops an incomplete last entry. The count is 0 when the index was not loaded.
    const size_t count = result->indexEntries.size() / QVR_INDEX_ENTRY_SIZE;
    if (result->indx.size < 16 || count == 0) return QM_ERR_NOT_SUPPORTED;
    const uint8_t* entries = result->indexEntries.data();
    auto timeOf = [&](size_t i) { return GetUINT32(entries + i * QVR_INDEX_ENTRY_SIZE); };
    // The last entry at or before the target; before the first, the first.
    size_t answer = count;
    for (size_t i = 0; i < count; ++i) {
        // A damaged time is neither an answer nor a reason to stop the scan.
        if (!QVR_TimeInSpan(result, timeOf(i))) continue;
        // With start time 0, entries at 0, 2000 and 4000 and target 3000, the scan stops at 4000
        // and answers 2000. The test is skipped until an answer exists, so a target of 500 before
        // a first entry at 1000 gets that entry.
        if (answer != count && timeOf(i) + startTime > request->target) break;
        answer = i;
        if (timeOf(i) + startTime >= request->target) break;
    }
    if (answer == count) return QM_ERR_NOT_SUPPORTED;
    request->foundTime = timeOf(answer) + startTime;
    request->foundOffset = GetUINT32(entries + answer * QVR_INDEX_ENTRY_SIZE + 4);
    return QM_ERR_OK;
}

// Decodes the 12 bytes as record size 4, header size 2, stream id 2 and time stamp 4. The values
// are not checked: a caller that walks the records must make sure that the header size is at least
// 12 and no larger than the record size before it steps on.
int QVR_ReadRecordHeader(QVR_INPUT* input, uint64_t offset, QVR_RECORD_HEADER* header)
{
    uint8_t bytes[QVR_RECORD_HEADER_SIZE];
    int rc = input->ReadAt(offset, bytes, QVR_RECORD_HEADER_SIZE);
    if (rc != QM_ERR_OK) return rc;
    header->recordSize = GetUINT32(bytes);
    header->headerSize = GetUINT16(bytes + 4);
    header->streamId = GetUINT16(bytes + 6);
    header->timeStamp = GetUINT32(bytes + 8);
    return QM_ERR_OK;
}
