#pragma once

// The engine's one AVI writer. Both the AVI export of a recording and the
// record layer's ".avi" path write the same RIFF layout: a fixed header
// (hdrl, an INFO list with the start time and the writing software, the
// movi list header), one chunk per sample ("00dc" video chunks that carry
// the parameter sets in front of every frame, "01wb" audio chunks, a pad
// byte after odd sizes), then idx1 and the header values computed from what
// was written (a sound stream that got no chunk is left out of the header
// then). Every write is checked; a failure is returned with the file
// cache's code and nothing more is written.

#include <cstdint>
#include <vector>

struct UT_FileCache;
struct UT_LOG;

enum AVI_FORM : uint8_t {
    AVI_FORM_RECORD = 0,  // the record layer's writer
    AVI_FORM_EXPORT = 1,  // the export of a recording
};

struct AVI_LAYOUT {
    AVI_FORM form = AVI_FORM_RECORD;
    bool hasVideo = false;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<std::vector<uint8_t>> parameterSets;  // SPS, PPS: written before every frame
    bool hasAudio = false;
    uint32_t audioCodec = 0;  // QM_CODEC_AAC or one of the G.726 ids
    uint16_t channels = 1;
    uint32_t sampleRate = 8000;
    uint16_t bitsPerSample = 16;
    uint32_t audioBitrate = 0;  // AAC: declared bytes per second = bit rate / 8 until patched
    uint64_t timeBase = 0;      // sample times are counted from here; STTM = base + first chunk time
};

struct AVI_STREAM_TOTALS {
    uint32_t chunks = 0;
    uint64_t firstTime = 0;  // relative to the time base
    uint64_t lastTime = 0;   // the latest
    uint32_t largest = 0;
    uint64_t bytes = 0;
};

// AVI sizes are 32-bit fields that readers take as signed.
constexpr uint64_t kAviFileLimit = 0x7FFFFFFF;

struct AVI_WRITER {
    UT_FileCache* file = nullptr;
    AVI_LAYOUT layout;
    bool headerWritten = false;
    uint32_t failed = 0;          // first write failure; later writes are refused with it
    uint64_t fileLimit = kAviFileLimit;  // the file with its idx1 stays within this
    uint64_t position = 0;        // end of what was written
    uint32_t moviFourcc = 0;      // file offset of the "movi" fourcc
    uint32_t audioStrhValues = 0; // file offset of the audio strh values
    uint32_t sttmValue = 0;       // file offset of the STTM value
    std::vector<uint8_t> index;   // idx1 entries
    std::vector<uint64_t> times;  // time of each indexed chunk
    std::vector<uint8_t> chunk;   // work bytes of one chunk
    AVI_STREAM_TOTALS video, audio;
    UT_LOG* log = nullptr;        // the engine's log, for the finishing's lines
};

// Writes the header at the start of the file and reserves the index for
// the given number of entries (it grows beyond that). 0, 5 without memory,
// else the file cache's code.
uint32_t AVI_WriterBegin(AVI_WRITER* writer, UT_FileCache* file, const AVI_LAYOUT& layout, uint32_t indexEntries);
// One video chunk: the parameter sets, then the frame (NAL units, the first
// without start code). time is relative to the time base. A chunk that
// would take the file with its idx1 past fileLimit is refused with 5 and
// the writer stays able to finish.
uint32_t AVI_WriterPushVideo(AVI_WRITER* writer, const uint8_t* frame, uint32_t size, uint64_t time, bool keyFrame);
// One audio chunk with the bytes as given; the same limit.
uint32_t AVI_WriterPushAudio(AVI_WRITER* writer, const uint8_t* data, uint32_t size, uint64_t time);
// Writes idx1 and patches the header values. 4 without a header.
uint32_t AVI_WriterFinish(AVI_WRITER* writer);
// After a write failure (of a chunk, of the finishing or of the close that
// wrote back the cache), of the closed file at path: keeps the chunks that
// lie whole in it with room for their idx1 behind them, cuts the file
// there, opens it again into file (read and write), finishes it over them
// and closes it. 0, 4 when the file holds not even the header, or the
// failure of that.
uint32_t AVI_WriterFinishCut(AVI_WRITER* writer, UT_FileCache* file, const char* path);

// Bytes the file holds plus the given count (the size limit test).
uint64_t CalculateAVIFileSize(const AVI_WRITER* writer, uint32_t bytes);

// ---- The record layer's AVI writer ------------------------------------------
// Called in this order: Create, Open, SetStream per stream, PushSample per
// compressed sample (from the decode threads), Close, Delete. Nothing is
// written before the first video key frame, whose time becomes the time base
// and the URL's recordFirstTime. A limit of 0 (bytes or seconds) means none.

struct ML_AVI;
struct QVRMME_CTX;
struct UT_MSGQ;
struct UT_BUFFER_NODE;
struct QVRMME_URL_INFO;

// 5 without memory, 6 when the lock or the semaphore cannot be made.
uint32_t ML_AVI_Create(ML_AVI** outWriter, QVRMME_CTX* engine, UT_MSGQ* queue);
// Creates (or empties) url->pRecordPath; posts 602 with the URL handle and
// the result whatever it is.
uint32_t ML_AVI_Open(ML_AVI* writer, QVRMME_URL_INFO* url);
// Codec 3: the video stream (its parameter sets are the URL's video
// stream's; fewer than two are refused with 4); 101 or 112-115: AAC or
// G.726 sound; 1 and 2: 7; other codecs: 2.
uint32_t ML_AVI_SetStream(ML_AVI* writer, uint16_t streamId, uint32_t codec, uint16_t width, uint16_t height,
                          uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample, uint8_t profile,
                          uint8_t level, uint8_t nalLengthSize, uint32_t timescale);
// One chunk: 0 (also for samples dropped before the first key frame, older
// than the time base or after Close began), 2 unknown stream, 13 the
// time limit, 5 the size limit or a file that could not grow, else the
// file's failure code.
uint32_t ML_AVI_PushSample(ML_AVI* writer, uint16_t streamId, const UT_BUFFER_NODE* node);
// Finishes the file on a thread of its own and waits for it: idx1, the
// patched header, the file closed; after a failed write the file is
// finished over the chunks it holds whole. Posts 603 with the URL handle
// and the result. 0, 4 when no key frame was ever written (the file stays
// empty), 5 when the file could not grow, the file's failure code, or 6
// when the thread cannot start.
uint32_t ML_AVI_Close(ML_AVI* writer);
uint32_t ML_AVI_Delete(ML_AVI* writer);
