#pragma once

#include <cstdint>

// G.726 ADPCM adapter over libavcodec's "g726" codec: 2 to 5-bit codes at
// 8000 Hz, packed most significant bit first. One direction per context.

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

struct G726Context {
    AVCodecContext* codec;
    AVFrame* frame;
    AVPacket* packet;
    int code_size;
    int encode;
};

// Recorder form: the caller owns the context (zeroed before g726_init).
int g726_init(G726Context* pContext, int sample_rate, int bit_rate, int channels, int bEncode);
int g726_close(G726Context* pContext);
int g726_encode_frame(G726Context* pContext, uint8_t* dst, int buf_size, const int16_t* data);
int g726_decode_frame(G726Context* pContext, int16_t* data, int* data_size, const uint8_t* buf, int buf_size);

// Viewer form: the adapter owns the state and hands out a handle.
int DorqaG726_Init(void** handle, int sample_rate, int bit_rate, int channels, int bEncode);
int DorqaG726_Close(void* handle);
int DorqaG726_encode_frame(void* handle, uint8_t* dst, int buf_size, const int16_t* data);
int DorqaG726_decode_frame(void* handle, int16_t* data, int* data_size, const uint8_t* buf, int buf_size);
