#pragma once

#include <cstdint>

#include "codec_ids.h"

// Records, codes and callbacks that cross the engine's public interface and
// that every engine layer shares. Times are u64 milliseconds; strings are
// NUL-terminated heap copies; the engine owns what it creates and a record
// handed to a client is a deep copy the client gives back to be freed.
//
// Words that carry a pointer or a handle (stream-config words, callback user
// values) are pointer-sized so the records hold on 64-bit machines.

struct QVRMME_CTX;  // the engine, opaque to clients

// ---- Stream types and codec ids --------------------------------------------

enum QM_STREAM_TYPE : uint32_t {
    QM_STREAM_NONE = 0,
    QM_STREAM_VIDEO = 1,
    QM_STREAM_AUDIO = 2,
};


// ---- URL states ------------------------------------------------------------

enum : uint32_t {
    QM_URL_STATE_NEW = 0,
    QM_URL_STATE_OPENED = 1,
    QM_URL_STATE_BUFFERING = 2,
    QM_URL_STATE_PLAYING = 3,
    QM_URL_STATE_PAUSED = 4,
    QM_URL_STATE_STOPPED = 5,
};

// ---- Sync (buffering) modes --------------------------------------------------

enum : uint32_t {
    QM_SYNC_NONE = 0,
    QM_SYNC_PRE_DECODE = 1,
    QM_SYNC_POST_DECODE = 2,
};

// ---- Acknowledgement codes (top byte of the callback code) -------------------

enum : uint32_t {
    QM_CMD_ACK_CREATE = 1,
    QM_CMD_ACK_URLOPEN = 2,
    QM_CMD_ACK_URLCLOSE = 3,
    QM_CMD_ACK_SETSTREAMCONFIG = 4,
    QM_CMD_ACK_URLPLAY = 5,
    QM_CMD_ACK_URLSTOP = 7,
    QM_CMD_ACK_URLPAUSE = 8,
    QM_CMD_ACK_URLRESUME = 9,
    QM_CMD_ACK_URLSEEK = 10,
    QM_CMD_ACK_URLPLAYEND = 11,
    QM_CMD_ACK_CURRENTFRAME = 12,
    QM_CMD_ACK_RECORDSTART = 13,
    QM_CMD_ACK_RECORDEND = 14,
    QM_CMD_ACK_NEXTFRAME = 15,
    QM_CMD_ACK_PREVFRAME = 16,
    QM_CMD_ACK_EXCEPTION = 17,
    QM_CMD_ACK_NOTIFYSETUP = 18,
    QM_CMD_ACK_IPCAMSEARCH_END = 19,
    QM_CMD_ACK_EXPORT_END = 20,
    QM_CMD_ACK_RECOVERQVR_END = 21,
    QM_CMD_ACK_RECOVERMP4_END = 22,
};

// ---- Result codes ------------------------------------------------------------

enum : uint32_t {
    QM_ERR_OK = 0,
    QM_ERR_FILE_NOT_FOUND = 1,
    QM_ERR_INVALID_ARG = 2,
    QM_ERR_INVALID_STATE = 3,
    QM_ERR_INVALID_DATA = 4,
    QM_ERR_NO_MEMORY = 5,
    QM_ERR_SYSTEM = 6,
    QM_ERR_NOT_SUPPORTED = 7,
    QM_ERR_ALREADY_OPEN = 8,
    QM_ERR_UNAUTHORIZED = 9,
    QM_ERR_AUTH_FAILED = 10,
    QM_ERR_NOT_CONNECTED = 11,
    QM_ERR_CONNECTION_CLOSED = 12,
    QM_ERR_TIMEOUT = 13,
    QM_ERR_NO_MORE = 15,
    QM_ERR_NEW_CONNECTION = 17,
    QM_ERR_VERSION_MISMATCH = 18,
    QM_ERR_RECOVERY_IMPOSSIBLE = 19,
    QM_ERR_REGULAR_FILE = 20,
    QM_ERR_BAD_RESPONSE = 21,
};

// Acknowledgement code and param words as the callback receives them.
constexpr uint32_t QM_ACK_CODE(uint32_t ack, uint32_t result)
{
    return (ack << 24) | (result & 0xFFu);
}
constexpr uint32_t QM_ACK_PARAM(uint16_t urlHandle, uint16_t streamId)
{
    return (uint32_t(urlHandle) << 16) | streamId;
}

// ---- Callbacks -----------------------------------------------------------------

// Outcome of a command: code = (ack << 24) | result, param = (handle << 16) |
// stream id, value as the acknowledgement defines it. Called on engine threads.
typedef void (*QVRMME_ACK_CALLBACK)(QVRMME_CTX* engine, void* user, uint32_t code,
                                    uint32_t param, uint64_t value);

// A compressed or decoded sample handed to the client; user is the stream's
// render target (config word 5).
typedef void (*QVRMME_SAMPLE_CALLBACK)(uint16_t urlHandle, uint16_t streamId, void* data,
                                       uint32_t size, uint64_t time, void* user);

// A video sample queued by a live source, with its motion flag.
typedef void (*QVRMME_MOD_CALLBACK)(QVRMME_CTX* engine, void* user, uint16_t urlHandle,
                                    QM_STREAM_TYPE type, uint64_t time, uint8_t motion);

// One decoded picture to show: reserved (always 0), width, height, contiguous
// planar 4:2:0 picture, the display record's user value, flags (0 or 2) and
// the picture's time. The picture is valid only during the call.
typedef void (*QVRMME_DISPLAY_CALLBACK)(uint32_t reserved, int width, int height, void* picture,
                                        void* user, int flags, uint64_t time);

// ---- Records -------------------------------------------------------------------

struct QVRMME_BLOB {
    uint8_t* data;
    uint32_t length;
};

// Six words given to QVRMME_SetStreamConfig, in this order.
struct QVRMME_STREAM_CONFIG {
    uint32_t playMode;                 // 0 decode and render, 2 no decoding, other: no rendering
    uint32_t callbackKind;             // 1 compressed-sample callback, 2 decoded-sample callback
    QVRMME_SAMPLE_CALLBACK pfnSample;  // word 2
    uintptr_t reserved;                // word 3, kept but not read
    QVRMME_MOD_CALLBACK pfnMotion;     // word 4
    void* pRenderTarget;               // word 5: PL_DISPLAY_PARAM* or PL_SOUND_PARAM*
};

enum { QM_MAX_CONFIG_BLOBS = 2, QM_MAX_STREAMS = 4 };

struct QVRMME_STREAM_INFO {
    uint16_t streamId;  // 1-based, unique within the URL
    QM_STREAM_TYPE type;
    uint32_t codec;
    QVRMME_BLOB* pConfig[QM_MAX_CONFIG_BLOBS];  // SPS/PPS without start codes, or AAC config
    uint32_t configCount;
    uint64_t timestamp;    // time of the sample last rendered
    uint64_t startTime;    // buffer head when buffering ended
    uint64_t renderClock;  // play clock at the renderer's last pass
    uint64_t frameCount;
    uint32_t framesLastSecond;
    uint32_t lateDrops;
    uint32_t preDecodeBytes;
    uint32_t sampleRate;
    uint16_t channels;
    uint16_t bitsPerSample;
    uint16_t width;
    uint16_t height;
    uint32_t bitrate;
    uint8_t nalLengthSize;  // bytes of each NAL length prefix, 0 for start codes
    uint8_t decodable;
    QVRMME_STREAM_CONFIG config;
    uint32_t lateToleranceMs;
    uint32_t secondLimit;
};

struct QVRMME_URL_INFO {
    char* pURL;
    uint32_t urlLen;  // bytes of the text kept (NUL counted)
    uint16_t handle;  // never 0
    uint16_t streamCount;
    uint64_t duration;
    uint32_t openMode;
    uint32_t state;
    uint16_t videoFillPercent;
    uint16_t audioFillPercent;
    char* pRecordPath;
    uint32_t recordPathLen;
    uint32_t recordMaxBytes;
    uint32_t recordMaxSec;
    uint8_t keyFrameOnly;
    uint8_t speedChanged;
    uint32_t syncMode;
    uint32_t bufferingPercent;
    uint32_t preRecordSec;
    uint64_t recordFirstTime;
    uint64_t recordLastTime;
    QVRMME_STREAM_INFO* pStream[QM_MAX_STREAMS];
    char* pName;
    char* pSerial;
    uint8_t authType;  // 0 administrator, 1 viewer, 2 other
    char* pUserAgent;
    uint32_t discReason;
    char* pFirmware;
    char* pModel;
};

// One camera found by discovery.
struct QVRMME_IPCAM_INFO {
    char address[32];
    char model[100];
    char name[100];
    char cameraId[13];
    uint8_t guest;
};
static_assert(sizeof(QVRMME_IPCAM_INFO) == 246);

// ---- Deep copies -----------------------------------------------------------------

// True for the codecs the engine can decode (1, 3, 101, 114).
bool QM_IsDecodableCodec(uint32_t codec);

// Makes a zeroed stream record; 0 without memory.
QVRMME_STREAM_INFO* QM_NewStreamInfo();

// Appends a copy of bytes as the stream's next configuration blob:
// 2 for null arguments or when both slots are used, 5 without memory.
uint32_t QM_AddStreamConfigBlob(QVRMME_STREAM_INFO* stream, const uint8_t* data, uint32_t length);

// Deep copy for clients: the source string, every scalar field, each stream
// record with its blobs, and the name, serial, user-agent, firmware and model
// texts. Not copied: the recording path and its length, the fill percents, and
// per stream nalLengthSize, the config words, lateToleranceMs and secondLimit.
// dst is overwritten; on failure (5) nothing is left allocated and dst is zero.
uint32_t QM_CopyURLInfo(QVRMME_URL_INFO* dst, const QVRMME_URL_INFO* src);

// The stream fields a client may read: type, codec, timestamp through bitrate
// and decodable. Blobs, configCount, nalLengthSize and the config words stay.
void QM_CopyStreamInfo(QVRMME_STREAM_INFO* dst, const QVRMME_STREAM_INFO* src);

// Frees one stream record with its blobs; null: nothing.
void QM_FreeStreamInfo(QVRMME_STREAM_INFO* stream);

// Frees every string, blob and stream record the record holds, then zeroes
// it. Serves both a client's copy and the engine's own URL record. Null:
// nothing.
void QM_FreeURLInfo(QVRMME_URL_INFO* info);
