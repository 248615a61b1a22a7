#pragma once

// Decode layer: one decoder thread per playable stream, from the stream's
// pre-decode buffer to its post-decode buffer, plus the picture-size and
// MPEG-4 frame-type helpers that the sources and writers share. The H.264
// unit helpers come from the common module.

#include <cstdint>

#include "h264_units.h"

// Frame types of MPEG-4 Part 2 pictures (0: UT_FRAME_UNKNOWN).
enum : uint32_t {
    UT_MPEG4_FRAME_P = 1,
    UT_MPEG4_FRAME_I = 2,
};

// Picture size that the sequence parameter set in an H.264 sample (in
// front of its first slice) gives; false when the sample carries none.
bool UT_GetH264SamplePictureSize(const uint8_t* bytes, uint32_t length, uint8_t nalLengthSize, uint16_t* width,
                                 uint16_t* height);
// True for a picture size the decode layer makes room for: both sides set
// and no larger than the largest H.264 frame.
bool UT_CanHoldPicture(uint32_t width, uint32_t height);
// Coding type of the first VOP: 2 intra, 1 other, 0 without a VOP start code.
uint32_t UT_GetMPEG4FrameType(const uint8_t* bytes, int32_t length);
// Picture size that the MPEG-4 Part 2 video object layer header in the
// bytes (in front of the first picture) gives; false when they carry none
// or its shape is not rectangular.
bool UT_GetMPEG4SamplePictureSize(const uint8_t* bytes, uint32_t length, uint16_t* width, uint16_t* height);

struct CL_CTX;
struct QVRMME_CTX;
struct IL_URL_CTX;
struct UT_MSGQ;

uint32_t CL_Create(CL_CTX** outDecoder, QVRMME_CTX* engine, UT_MSGQ* engineQueue, uint32_t codec,
                   uint16_t urlHandle, uint16_t streamId);
// Waits for the decoder thread to end, then frees the record.
uint32_t CL_Delete(CL_CTX* decoder);
uint32_t CL_Open(CL_CTX* decoder, IL_URL_CTX* url);
uint32_t CL_Close(CL_CTX* decoder);
uint32_t CL_Run(CL_CTX* decoder);
uint32_t CL_Pause(CL_CTX* decoder);
uint32_t CL_Stop(CL_CTX* decoder);
uint32_t CL_Reset(CL_CTX* decoder);
