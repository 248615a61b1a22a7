#pragma once

// Reader of the recorder's chunked container (magic "QVR1"): walks the
// chunks, checks the recording is complete, describes its tracks, looks up
// key frames in its index and reads the record headers of its DATA chunk.
// The reader is shared by the QVR file source, the AVI export and the repair.

#include <cstdint>
#include <string>
#include <vector>

#include "QVRMME_Types.h"
#include "qvr_header.h"

// Random-access byte input the reader works on (a file cache, a plain file,
// or memory for tests and fuzzing). ReadAt answers 0 for a complete read and
// a non-zero result code otherwise.
class QVR_INPUT {
public:
    virtual ~QVR_INPUT() = default;
    virtual int ReadAt(uint64_t offset, void* buffer, uint32_t length) = 0;
    virtual uint64_t Size() const = 0;
};

// Input over bytes held in memory (not copied).
class QVR_MEMORY_INPUT : public QVR_INPUT {
public:
    QVR_MEMORY_INPUT(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    int ReadAt(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t Size() const override { return size_; }

private:
    const uint8_t* data_;
    uint64_t size_;
};

// Input over an open file descriptor, read through one 4 KiB block so
// that a walk over many small records costs few system calls.
class QVR_FD_INPUT : public QVR_INPUT {
public:
    explicit QVR_FD_INPUT(int fd);
    int ReadAt(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t Size() const override { return size_; }

private:
    static constexpr uint32_t kBlockBytes = 4096;
    int ReadDirect(uint64_t offset, uint8_t* bytes, uint32_t length);

    int fd_;
    uint64_t size_;
    std::vector<uint8_t> block_;
    uint64_t blockStart_ = 0;
};

struct UT_FileCache;

// Input through the engine's file cache (seek, then read).
class QVR_CACHE_INPUT : public QVR_INPUT {
public:
    explicit QVR_CACHE_INPUT(UT_FileCache* cache);
    int ReadAt(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t Size() const override { return size_; }

private:
    UT_FileCache* cache_;
    uint64_t size_;
};

// Location of a chunk: its own size field (header included) and the file
// offset just behind its 8-byte header. Both 0 when the chunk is absent.
struct QVR_LOCATION {
    uint32_t size = 0;
    uint64_t offset = 0;
    bool Present() const { return size != 0 && offset != 0; }
};

enum : uint32_t { QVR_KIND_OTHER = 0, QVR_KIND_VIDEO = 1, QVR_KIND_AUDIO = 2 };

struct QVR_TRACK {
    QVR_LOCATION location;
    uint16_t trackNumber = 0;
    uint32_t kind = QVR_KIND_OTHER;
    uint32_t codecTag = 0;       // the TRAK's codec four-character code
    uint32_t codec = 0;          // engine codec id, 0 when not recognised
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t bitrate = 0;
    uint32_t declaredConfigCount = 0;  // as stored in the TRAK
    std::vector<std::vector<uint8_t>> config;  // at most two records kept
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
};

struct QVR_PARSE_RESULT {
    QVR_LOCATION info;
    uint32_t trackCount = 0;
    QVR_LOCATION snum;
    std::string serial;
    QVR_LOCATION sttm;
    uint64_t startTime = 0;
    QVR_LOCATION name;
    std::string deviceName;
    QVR_LOCATION dura;
    uint32_t duration = 0;
    QVR_TRACK track[2];
    bool trackPresent[2] = {false, false};
    // The number of a video TRAK that could not be read (a damaged
    // configuration record), 0 for none: the URL lists it as a video stream
    // that cannot be decoded, so that a player can say why no picture comes.
    uint16_t damagedVideoTrack = 0;
    QVR_LOCATION data;
    QVR_LOCATION indx;
    std::vector<uint8_t> indexEntries;  // big-endian {u32 time, u32 offset} pairs
    bool indexLoaded = false;
};

struct QVR_SEEK_REQUEST {
    uint64_t target = 0;
    uint64_t foundTime = 0;
    uint32_t foundOffset = 0;
};

// 12-byte record header of the DATA chunk.
struct QVR_RECORD_HEADER {
    uint32_t recordSize = 0;
    uint16_t headerSize = 0;
    uint16_t streamId = 0;
    uint32_t timeStamp = 0;
};

constexpr uint32_t QVR_RECORD_HEADER_SIZE = kQvrRecordHeaderSize;
constexpr uint32_t QVR_INDEX_ENTRY_SIZE = kQvrIndexEntrySize;

int QVR_Open(QVR_INPUT* input, QVR_PARSE_RESULT* result, uint8_t needIndex);
int QVR_Close(QVR_PARSE_RESULT* result);
// Describes the tracks as the URL's streams and sets its duration: each
// stream's id is its TRAK's number (1 or 2, which its records carry), or
// its place in INFO when the numbers are not 1 and 2 and distinct; 0, or 5
// when a record cannot be allocated.
int QVR_GetURLInfo(const QVR_PARSE_RESULT* result, QVRMME_URL_INFO* url);
// Index entries whose time lies outside the recording are passed over;
// 7 when no entry is left.
int QVR_Seek(const QVR_PARSE_RESULT* result, QVR_SEEK_REQUEST* request, uint64_t startTime);

// Whether a record or index time (ms from the start time) lies inside the
// recording: DURA is the time of the last picture, and sound may follow it
// by a second. A time past that is no time of the recording but a damaged
// header: its record is still read, and takes the time of the record
// before it.
bool QVR_TimeInSpan(const QVR_PARSE_RESULT* result, uint32_t time);

// Reads the record header at offset; 0 or the input's result code.
int QVR_ReadRecordHeader(QVR_INPUT* input, uint64_t offset, QVR_RECORD_HEADER* header);

uint32_t QVR_FourCC(const char tag[4]);
