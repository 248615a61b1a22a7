/*
 * Converts between 16-bit mono PCM and G.726 codes through libavcodec. The DorqaG726 functions
 * wrap the g726 ones, adding the allocation of the context and a limit on the encoded size. The
 * ADPCM state carries over from call to call inside the codec context, so each stream needs its
 * own context and its blocks in order. Sizes differ by direction: the encoder's buf_size counts
 * samples, the decoder's counts bytes.
 */
#include "g726.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr int kMaxEncodedBytes = 1 << 20;

// The code size implied by the stream parameters, or -1 when the adapter
// does not support them.
int code_size_for(int sample_rate, int bit_rate, int channels, int bEncode) {
    if (sample_rate <= 0) {
        return -1;
    }
    // Rounds to the nearest whole number of bits per sample: 32000 at 8000 Hz gives (32000 + 4000)
    // / 8000 = 4. Decoding accepts a rate slightly off, such as 31800, which also gives 4;
    // encoding insists on an exact multiple.
    const int code_size = (bit_rate + sample_rate / 2) / sample_rate;
    if (bEncode && bit_rate % sample_rate != 0) {
        return -1;
    }
    if (channels != 1 || code_size < 2 || code_size > 5) {
        return -1;
    }
    return code_size;
}

AVCodecContext* open_codec(int sample_rate, int code_size, bool encode) {
    const AVCodec* codec = encode ? avcodec_find_encoder_by_name("g726")
                                  : avcodec_find_decoder_by_name("g726");
    if (codec == nullptr) {
        return nullptr;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->sample_rate = sample_rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    // The encoder works out its code size from the bit rate and the decoder takes it from
    // bits_per_coded_sample, so both are set and agree.
    ctx->bit_rate = static_cast<int64_t>(code_size) * sample_rate;
    ctx->bits_per_coded_sample = code_size;
    // Lets the encoder open at sample rates other than 8000 Hz, which it refuses at the default
    // compliance.
    ctx->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    return ctx;
}

// Each of these calls accepts a null member and leaves it null, so this also clears a half-built
// context and may run twice.
void release(G726Context* c) {
    avcodec_free_context(&c->codec);
    av_frame_free(&c->frame);
    av_packet_free(&c->packet);
}

}  // namespace

int g726_init(G726Context* pContext, int sample_rate, int bit_rate, int channels, int bEncode) {
    if (pContext == nullptr) {
        return -1;
    }
    const int code_size = code_size_for(sample_rate, bit_rate, channels, bEncode);
    if (code_size < 0) {
        return -1;
    }
    // Overwrites the pointers without freeing them, so a context already in use has to be closed
    // first.
    std::memset(pContext, 0, sizeof(*pContext));
    pContext->code_size = code_size;
    pContext->encode = bEncode ? 1 : 0;
    pContext->codec = open_codec(sample_rate, code_size, bEncode != 0);
    pContext->frame = av_frame_alloc();
    pContext->packet = av_packet_alloc();
    if (pContext->codec == nullptr || pContext->frame == nullptr || pContext->packet == nullptr) {
        release(pContext);
        return -1;
    }
    return 0;
}

int g726_close(G726Context* pContext) {
    if (pContext != nullptr) {
        release(pContext);
    }
    return 0;
}

int g726_encode_frame(G726Context* pContext, uint8_t* dst, int buf_size, const int16_t* data) {
    if (pContext == nullptr || pContext->codec == nullptr || !pContext->encode || buf_size < 0) {
        return -1;
    }
    if (buf_size == 0) {
        return 0;
    }
    AVCodecContext* ctx = pContext->codec;
    AVFrame* frame = pContext->frame;
    // The codec takes any number of samples per frame; the frame size only
    // tells the generic encoder how many this call brings.
    ctx->frame_size = buf_size;
    // Drops the last call's samples and resets the frame's fields, which is why format, rate and
    // layout are filled in again each time.
    av_frame_unref(frame);
    frame->nb_samples = buf_size;
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = ctx->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 ||
        av_frame_get_buffer(frame, 0) < 0) {
        return -1;
    }
    std::memcpy(frame->data[0], data, static_cast<size_t>(buf_size) * sizeof(int16_t));
    if (avcodec_send_frame(ctx, frame) < 0) {
        return -1;
    }
    AVPacket* packet = pContext->packet;
    if (avcodec_receive_packet(ctx, packet) < 0) {
        return -1;
    }
    const int bytes = packet->size;
    // dst needs room for the packed codes: 160 samples at 4 bits take 80 bytes.
    std::memcpy(dst, packet->data, static_cast<size_t>(bytes));
    av_packet_unref(packet);
    return bytes;
}

int g726_decode_frame(G726Context* pContext, int16_t* data, int* data_size, const uint8_t* buf, int buf_size) {
    if (pContext == nullptr || pContext->codec == nullptr || pContext->encode || data_size == nullptr ||
        buf_size < 0) {
        return -1;
    }
    *data_size = 0;
    if (buf_size == 0 || buf_size * 8 < pContext->code_size) {
        return buf_size;
    }
    AVPacket* packet = pContext->packet;
    // The input is copied because libavcodec wants padding after the data, which av_new_packet
    // provides and the caller's buffer may lack.
    if (av_new_packet(packet, buf_size) < 0) {
        return -1;
    }
    std::memcpy(packet->data, buf, static_cast<size_t>(buf_size));
    const int sent = avcodec_send_packet(pContext->codec, packet);
    // Released before the result is checked, so a failed send leaves nothing behind; the decoder
    // holds its own reference.
    av_packet_unref(packet);
    if (sent < 0) {
        return -1;
    }
    AVFrame* frame = pContext->frame;
    if (avcodec_receive_frame(pContext->codec, frame) < 0) {
        return -1;
    }
    const int bytes = frame->nb_samples * static_cast<int>(sizeof(int16_t));
    std::memcpy(data, frame->data[0], static_cast<size_t>(bytes));
    *data_size = bytes;
    av_frame_unref(frame);
    return buf_size;
}

int DorqaG726_Init(void** handle, int sample_rate, int bit_rate, int channels, int bEncode) {
    if (handle == nullptr) {
        return -1;
    }
    auto* context = static_cast<G726Context*>(std::calloc(1, sizeof(G726Context)));
    if (context == nullptr) {
        return -1;
    }
    // On failure g726_init has already released its parts, so only the context itself is left to
    // free, and *handle is not touched.
    if (g726_init(context, sample_rate, bit_rate, channels, bEncode) != 0) {
        std::free(context);
        return -1;
    }
    *handle = context;
    return 0;
}

int DorqaG726_Close(void* handle) {
    if (handle == nullptr) {
        return -1;
    }
    g726_close(static_cast<G726Context*>(handle));
    std::free(handle);
    return 0;
}

int DorqaG726_encode_frame(void* handle, uint8_t* dst, int buf_size, const int16_t* data) {
    if (handle == nullptr) {
        return -1;
    }
    auto* context = static_cast<G726Context*>(handle);
    // Rounded up to whole bytes, and computed in 64 bits so that a large sample count cannot wrap
    // and slip under the limit.
    const int64_t out_bytes = (static_cast<int64_t>(buf_size) * context->code_size + 7) / 8;
    if (out_bytes > kMaxEncodedBytes) {
        return -1;
    }
    return g726_encode_frame(context, dst, buf_size, data);
}

int DorqaG726_decode_frame(void* handle, int16_t* data, int* data_size, const uint8_t* buf, int buf_size) {
    if (handle == nullptr) {
        return -1;
    }
    return g726_decode_frame(static_cast<G726Context*>(handle), data, data_size, buf, buf_size);
}
