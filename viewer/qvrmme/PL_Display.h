#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "QVRMME_Types.h"

// Platform display output. The engine never draws: for every decoded
// picture the display optionally removes the barrel distortion of the
// camera's wide-angle lens (rectification) and hands the picture to the
// client's display callback, on the render thread.

struct UT_BUFFER_NODE;

struct PL_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// Filled and owned by the client; the render target of a video stream's
// configuration.
struct PL_DISPLAY_PARAM {
    QVRMME_DISPLAY_CALLBACK pfnDisplay;  // called for every picture; null: no output
    uint32_t brightBoost;                // client's own
    uint32_t reserved[2];
    uint32_t surfaceKind;                // client's own
    uint32_t zoomStep;                   // client's own
    PL_RECT rcSource;                    // client's own
    PL_RECT rcZoom;                      // client's own
    uint32_t clientWord;                 // client's own
    // Non-zero: rectify each picture. The client may change it at any time;
    // it is read once per picture.
    std::atomic<uint32_t> rectify{0};
    PL_RECT rcDest;  // right and bottom set by the display when it opens
    void* hWnd;      // client's own
    void* pUser;     // passed to pfnDisplay
};

// Largest picture that can be rectified: 1920 x 1080 planar 4:2:0.
enum : uint32_t { PL_DISPLAY_BUFFER_BYTES = 3110400 };

// The lens distortion factor the engine uses.
constexpr double PL_RECTIFY_K = -7.5e-7;

// Remapping tables for one picture size, immutable once built. Entry i of
// each table belongs to output sample i of its plane (row-major): the index
// of the top-left source sample and the fractions (x 32767) toward the
// sample to the right and the one below. One chroma set serves Cb and Cr.
struct PL_RECTIFY_TABLES {
    uint32_t width;
    uint32_t height;
    uint32_t* LumaIntMapTableXY;
    int16_t* LumaFractMapTableX;
    int16_t* LumaFractMapTableY;
    uint32_t* ChromaIntMapTableXY;
    int16_t* ChromaFractMapTableX;
    int16_t* ChromaFractMapTableY;
};

struct PL_DISPLAY {
    uint16_t urlHandle;
    uint16_t streamId;
    uint16_t width;
    uint16_t height;
    PL_DISPLAY_PARAM* param;
    uint8_t* rectified;  // PL_DISPLAY_BUFFER_BYTES
    // Tables for the size last rectified, shared with every display of that
    // size; taken on the first rectified picture.
    std::shared_ptr<const PL_RECTIFY_TABLES> tables;
};

// 1 and the record, with rcDest's right and bottom set from the size; 0 for
// a null out word or parameter record or when memory is short.
uint8_t PL_DisplayOpen(PL_DISPLAY** outDisplay, PL_DISPLAY_PARAM* param, uint16_t urlHandle,
                       uint16_t streamId, uint16_t width, uint16_t height);
// Rectifies when asked and when the picture allows it (sides multiples of
// 4, at most PL_DISPLAY_BUFFER_BYTES), then calls pfnDisplay with the
// picture, its flags masked with 2 and its time. A null display or node
// does nothing.
void PL_DisplayOut(PL_DISPLAY* display, const UT_BUFFER_NODE* node);
// Takes the new size for later pictures; 1 (0 for null).
uint8_t PL_DisplayConfig(PL_DISPLAY* display, uint16_t width, uint16_t height);
// Frees the record; 1 (0 for null).
uint8_t PL_DisplayClose(PL_DISPLAY* display);

// Builds the tables for a width x height picture with distortion factor k:
// 0, or -1 for a size that cannot be rectified or without memory.
int InitRectify(PL_RECTIFY_TABLES* tables, uint32_t width, uint32_t height, double k);
void FreeRectify(PL_RECTIFY_TABLES* tables);
// The engine's tables for a size (factor PL_RECTIFY_K), built once and
// shared while any display holds them; null for a size that cannot be
// rectified.
std::shared_ptr<const PL_RECTIFY_TABLES> PL_GetRectifyTables(uint32_t width, uint32_t height);
// Remaps the luma plane, then both chroma planes, of src into dst: 0, or
// -1 when the tables belong to another size.
int RectifyOneFrame(const PL_RECTIFY_TABLES* tables, const uint8_t* src, uint8_t* dst,
                    uint32_t width, uint32_t height);
