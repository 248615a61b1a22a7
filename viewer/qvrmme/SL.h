#pragma once

// Source layer: one source object per URL. SL_Open picks the source type
// from the source string and the file's first bytes and opens the typed
// source; the other calls forward to it.

#include <cstdint>

struct SL_CTX;
struct QVRMME_CTX;
struct IL_URL_CTX;
struct UT_MSGQ;

enum : uint32_t {
    SL_TYPE_NONE = 0,
    SL_TYPE_MP4 = 1,
    SL_TYPE_QVR = 2,
    SL_TYPE_AVI = 3,
    SL_TYPE_RTSP = 5,
    SL_TYPE_IPCAM = 7,
};

// Parsed source string.
struct UT_URL {
    uint32_t kind;  // 1 file, 2 rtsp, 3 ipca; 0 after a failed parse
    char* user;
    char* password;
    char* host;
    uint32_t port;
    char* path;
};

uint32_t UT_URLParse(const char* source, UT_URL* url);
void UT_URLFree(UT_URL* url);

uint32_t SL_Create(SL_CTX** outSource, QVRMME_CTX* engine, UT_MSGQ* engineQueue);
uint32_t SL_Open(SL_CTX* source, IL_URL_CTX* url);
uint32_t SL_Play(SL_CTX* source);
uint32_t SL_Pause(SL_CTX* source);
uint32_t SL_Stop(SL_CTX* source);
uint32_t SL_Seek(SL_CTX* source, uint64_t target);
// Asks the typed source to close; it answers 308. False from
// SL_HasTypedSource means nothing answers: the caller finishes at once.
uint32_t SL_Close(SL_CTX* source);
bool SL_HasTypedSource(const SL_CTX* source);
uint32_t SL_Delete(SL_CTX* source);
// Source type found by SL_Open (0 before); safe from any thread.
uint32_t SL_GetType(const SL_CTX* source);
// True for sources that can pause and seek.
bool SL_IsSeekable(const SL_CTX* source);
