/*
 * Builds, deep-copies and frees the URL and stream records that the engine shares with its
 * clients. A URL copy descends from the record to its texts, streams and configuration blobs. The
 * copy helpers share one failure flag that they set but never clear, so the caller can run every
 * copy and test once at the end. Freeing follows the same tree and is also how a half-built copy
 * is undone.
 */
#include "QVRMME_Types.h"

#include <initializer_list>

#include "PL_File.h"

namespace {

// Heap copy of length bytes plus a NUL; 0 for a null source.
char* CopyBytes(const char* source, uint32_t length, bool* failed)
{
    if (!source) return nullptr;
    char* copy = static_cast<char*>(PL_MemAlloc(length + 1));
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    PL_MemCpy(copy, source, length);
    copy[length] = '\0';
    return copy;
}

char* CopyText(const char* source, bool* failed)
{
    return source ? CopyBytes(source, PL_Strlen(source), failed) : nullptr;
}

// An empty source gives a blob whose data field is not written here, so FreeBlob depends on
// PL_MemAlloc returning zeroed memory.
QVRMME_BLOB* CopyBlob(const QVRMME_BLOB* source, bool* failed)
{
    if (!source) return nullptr;
    auto* blob = static_cast<QVRMME_BLOB*>(PL_MemAlloc(sizeof(QVRMME_BLOB)));
    if (!blob) {
        *failed = true;
        return nullptr;
    }
    blob->length = source->length;
    if (source->data && source->length) {
        blob->data = static_cast<uint8_t*>(PL_MemAlloc(source->length));
        if (!blob->data) {
            PL_MemFree(blob);
            *failed = true;
            return nullptr;
        }
        PL_MemCpy(blob->data, source->data, source->length);
    }
    return blob;
}

void FreeBlob(QVRMME_BLOB* blob)
{
    if (!blob) return;
    PL_MemFree(blob->data);
    PL_MemFree(blob);
}

QVRMME_STREAM_INFO* CopyStreamForClient(const QVRMME_STREAM_INFO* source, bool* failed)
{
    if (!source) return nullptr;
    QVRMME_STREAM_INFO* stream = QM_NewStreamInfo();
    if (!stream) {
        *failed = true;
        return nullptr;
    }
    stream->streamId = source->streamId;
    QM_CopyStreamInfo(stream, source);
    stream->configCount = source->configCount;
    // A failed blob leaves a null slot but the stream is still returned, so the caller can reach
    // it and free what was built.
    for (int i = 0; i < QM_MAX_CONFIG_BLOBS; ++i) stream->pConfig[i] = CopyBlob(source->pConfig[i], failed);
    return stream;
}

}  // namespace

bool QM_IsDecodableCodec(uint32_t codec)
{
    return codec == QM_CODEC_MPEG4 || codec == QM_CODEC_H264 || codec == QM_CODEC_AAC ||
           codec == QM_CODEC_G726_32;
}

QVRMME_STREAM_INFO* QM_NewStreamInfo()
{
    return static_cast<QVRMME_STREAM_INFO*>(PL_MemAlloc(sizeof(QVRMME_STREAM_INFO)));
}

uint32_t QM_AddStreamConfigBlob(QVRMME_STREAM_INFO* stream, const uint8_t* data, uint32_t length)
{
    // Null data is accepted with length 0; it yields an empty blob that still uses up a slot.
    if (!stream || (!data && length) || stream->configCount >= QM_MAX_CONFIG_BLOBS) return QM_ERR_INVALID_ARG;
    const QVRMME_BLOB source{const_cast<uint8_t*>(data), length};
    bool failed = false;
    QVRMME_BLOB* blob = CopyBlob(&source, &failed);
    if (failed) return QM_ERR_NO_MEMORY;
    // The count moves only after a successful copy, so a failure leaves the stream unchanged.
    stream->pConfig[stream->configCount++] = blob;
    return QM_ERR_OK;
}

uint32_t QM_CopyURLInfo(QVRMME_URL_INFO* dst, const QVRMME_URL_INFO* src)
{
    if (!dst || !src) return QM_ERR_INVALID_ARG;
    // Until replaced below, the pointers in this shallow copy still belong to src. Every pointer
    // field must be overwritten before the cleanup, or QM_FreeURLInfo would free the source's
    // memory; a pointer added to the record needs the same treatment.
    QVRMME_URL_INFO copy = *src;
    copy.pRecordPath = nullptr;
    copy.recordPathLen = 0;
    copy.videoFillPercent = 0;
    copy.audioFillPercent = 0;

    bool failed = false;
    // Copied by stored length, which already counts the NUL: a 10-character URL has urlLen 11 and
    // takes 12 bytes here.
    copy.pURL = CopyBytes(src->pURL, src->urlLen, &failed);
    copy.pName = CopyText(src->pName, &failed);
    copy.pSerial = CopyText(src->pSerial, &failed);
    copy.pUserAgent = CopyText(src->pUserAgent, &failed);
    copy.pFirmware = CopyText(src->pFirmware, &failed);
    copy.pModel = CopyText(src->pModel, &failed);
    for (int i = 0; i < QM_MAX_STREAMS; ++i) copy.pStream[i] = CopyStreamForClient(src->pStream[i], &failed);

    // Tested only now because returning after the first failure would leave later fields pointing
    // into src.
    if (failed) {
        QM_FreeURLInfo(&copy);
        PL_MemSet(dst, 0, sizeof(*dst));
        return QM_ERR_NO_MEMORY;
    }
    *dst = copy;
    return QM_ERR_OK;
}

// Leaves streamId alone too, which is why CopyStreamForClient sets it separately.
void QM_CopyStreamInfo(QVRMME_STREAM_INFO* dst, const QVRMME_STREAM_INFO* src)
{
    if (!dst || !src) return;
    dst->type = src->type;
    dst->codec = src->codec;
    dst->timestamp = src->timestamp;
    dst->startTime = src->startTime;
    dst->renderClock = src->renderClock;
    dst->frameCount = src->frameCount;
    dst->framesLastSecond = src->framesLastSecond;
    dst->lateDrops = src->lateDrops;
    dst->preDecodeBytes = src->preDecodeBytes;
    dst->sampleRate = src->sampleRate;
    dst->channels = src->channels;
    dst->bitsPerSample = src->bitsPerSample;
    dst->width = src->width;
    dst->height = src->height;
    dst->bitrate = src->bitrate;
    dst->decodable = src->decodable;
}

void QM_FreeStreamInfo(QVRMME_STREAM_INFO* stream)
{
    if (!stream) return;
    for (QVRMME_BLOB* blob : stream->pConfig) FreeBlob(blob);
    PL_MemFree(stream);
}

// The record itself is not freed and stays with the caller. Absent texts reach PL_MemFree as null.
void QM_FreeURLInfo(QVRMME_URL_INFO* info)
{
    if (!info) return;
    for (char* text : {info->pURL, info->pRecordPath, info->pName, info->pSerial, info->pUserAgent,
                       info->pFirmware, info->pModel})
        PL_MemFree(text);
    for (QVRMME_STREAM_INFO* stream : info->pStream) QM_FreeStreamInfo(stream);
    PL_MemSet(info, 0, sizeof(*info));
}
