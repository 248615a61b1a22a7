/*
 * Encodes 16-bit PCM into raw AAC frames through libavcodec. InitAACEnc allocates the record and
 * its handle, then SetConfigAACEnc opens the codec by way of aac_enc_apply; only after that can
 * EncodeAAC work. A call to EncodeAAC converts the samples into the handle's one reused frame,
 * sends it and fetches at most one packet, which it copies to the caller's buffer. ReleaseAACEnc
 * frees everything and also serves as the clean-up of a failed InitAACEnc.
 */
#include "AACCoder_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

// Owns the codec context, frame and packet, which aac_enc_close frees. codec stays null until a
// configuration has been applied, and next_pts counts samples per channel since then.
struct AACEncHandle {
    int sample_rate;
    int channels;
    AACEncConfiguration config;
    AVCodecContext* codec;
    AVFrame* frame;
    AVPacket* packet;
    int64_t next_pts;
};

namespace {

constexpr long kDefaultQuantQuality = 100;
constexpr int kInputInt16 = 4;
constexpr int kObjectTypeLow = 1;
constexpr int kMpeg4 = 0;
constexpr int kOutputRaw = 0;

AACEncHandle* aac_enc_open(int sample_rate, int channels) {
    // The zeroed memory matters: codec starts as null, so closing a handle that was never
    // configured is harmless.
    auto* handle = static_cast<AACEncHandle*>(std::calloc(1, sizeof(AACEncHandle)));
    if (handle == nullptr) {
        return nullptr;
    }
    handle->sample_rate = sample_rate;
    handle->channels = channels;
    handle->config.quantqual = kDefaultQuantQuality;
    handle->config.inputFormat = kInputInt16;
    handle->config.aacObjectType = kObjectTypeLow;
    handle->config.bandWidth = kAACBandwidth;
    handle->frame = av_frame_alloc();
    handle->packet = av_packet_alloc();
    if (handle->frame == nullptr || handle->packet == nullptr) {
        // Either allocation may have succeeded; the libav free functions accept a null pointer
        // behind the address, so both can be called.
        av_frame_free(&handle->frame);
        av_packet_free(&handle->packet);
        std::free(handle);
        return nullptr;
    }
    return handle;
}

void aac_enc_close(AACEncHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    avcodec_free_context(&handle->codec);
    av_frame_free(&handle->frame);
    av_packet_free(&handle->packet);
    std::free(handle);
}

// bitRate is only tested for being non-zero. useTns and allowMidside are not tested, as both
// values of each can be passed on to the codec.
bool configuration_supported(const AACEncConfiguration& config) {
    return config.bitRate != 0 && config.outputFormat == kOutputRaw && config.inputFormat == kInputInt16 &&
           config.aacObjectType == kObjectTypeLow && config.mpegVersion == kMpeg4 && config.useLfe == 0;
}

// Opens libavcodec's AAC encoder with the handle's settings; the encoder is
// reopened on every configuration so that no state of an older one remains.
bool aac_enc_apply(AACEncHandle* handle, const AACEncConfiguration& config) {
    if (!configuration_supported(config)) {
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) {
        return false;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) {
        return false;
    }
    ctx->sample_rate = handle->sample_rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, handle->channels);
    ctx->profile = FF_PROFILE_AAC_LOW;
    // The requested bitRate does not enter here. The product is formed in 64 bits before the
    // division: 13786 * 8000 / 8000 * 1 gives 13786 bit/s.
    ctx->bit_rate = static_cast<int64_t>(kAACOwnBitRate) * handle->sample_rate / kAACSampleRate * handle->channels;
    ctx->cutoff = config.bandWidth;
    // One tick is one sample, which lets fill_frame use plain sample counts as timestamps.
    ctx->time_base = AVRational{1, handle->sample_rate};
    av_opt_set_int(ctx->priv_data, "aac_tns", config.useTns ? 1 : 0, 0);
    av_opt_set_int(ctx->priv_data, "aac_ms", config.allowMidside ? 1 : 0, 0);
    // fill_frame always builds frames of kAACFrameSamples, so a codec that settles on another
    // frame size is refused.
    if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != kAACFrameSamples) {
        avcodec_free_context(&ctx);
        return false;
    }
    // The old context is replaced only now that the new one is open; a failure above leaves the
    // handle with its former codec and settings.
    avcodec_free_context(&handle->codec);
    handle->codec = ctx;
    handle->config = config;
    handle->next_pts = 0;
    return true;
}

// Needs an open codec, so it may run only after aac_enc_apply has succeeded. The integer division
// prints 13786 bit/s as 13 kbps.
void print_settings(const AACEncHandle* handle) {
    const AACEncConfiguration& config = handle->config;
    std::printf("Average bitrate: %d kbps\n", static_cast<int>(handle->codec->bit_rate / 1000));
    std::printf("Quantization quality: %ld\n", config.quantqual);
    std::printf("Bandwidth: %d Hz\n", config.bandWidth);
    std::printf("Object type: Low Complexity(MPEG-4)%s\n", config.useTns ? " + TNS" : "");
    std::printf("File format: Headerless AAC (RAW)\n");
}

bool fill_frame(AACEncHandle* handle, const int16_t* samples, int count) {
    AVFrame* frame = handle->frame;
    // Drops the previous buffer and resets the frame's fields, which is why format, rate and
    // layout are set again for each frame. av_frame_get_buffer needs them to size the new buffer.
    av_frame_unref(frame);
    frame->nb_samples = kAACFrameSamples;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = handle->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &handle->codec->ch_layout) < 0 ||
        av_frame_get_buffer(frame, 0) < 0) {
        return false;
    }
    for (int ch = 0; ch < handle->channels; ++ch) {
        auto* plane = reinterpret_cast<float*>(frame->data[ch]);
        for (int i = 0; i < kAACFrameSamples; ++i) {
            // Interleaved input is split into one float plane per channel and scaled to -1.0 up to
            // just below 1.0: -32768 becomes -1.0 and 16384 becomes 0.5. With a count of 500,
            // entries 500 to 1023 are silence.
            plane[i] = i < count ? samples[i * handle->channels + ch] / 32768.0f : 0.0f;
        }
    }
    // Successive frames get 0, 1024, 2048 and so on.
    frame->pts = handle->next_pts;
    handle->next_pts += kAACFrameSamples;
    return true;
}

}  // namespace

AACEncoder* InitAACEnc() {
    auto* encoder = static_cast<AACEncoder*>(std::calloc(1, sizeof(AACEncoder)));
    if (encoder == nullptr) {
        return nullptr;
    }
    encoder->pcmfileInfo = PCMFileInfo{nullptr, kAACChannels, 2, kAACSampleRate, kAACFrameSamples,
                                       kAACSampleRate / kAACFrameSamples, 0};
    encoder->hEncoder = aac_enc_open(kAACSampleRate, kAACChannels);
    // The handle is checked first because SetConfigAACEnc dereferences it. The rate of 1 merely
    // passes the non-zero test.
    if (encoder->hEncoder == nullptr || SetConfigAACEnc(encoder, 1, 1) != 0) {
        ReleaseAACEnc(encoder);
        return nullptr;
    }
    return encoder;
}

int SetConfigAACEnc(AACEncoder* encoder, int useTns, unsigned long bitRate) {
    AACEncHandle* handle = encoder->hEncoder;
    // Starting from a copy keeps the quality and bandwidth set by aac_enc_open, and the handle's
    // own settings stay untouched if the codec refuses.
    AACEncConfiguration config = handle->config;
    config.useTns = useTns;
    config.bitRate = bitRate;
    config.outputFormat = kOutputRaw;
    config.inputFormat = kInputInt16;
    config.aacObjectType = kObjectTypeLow;
    config.mpegVersion = kMpeg4;
    config.shortctl = 0;
    config.useLfe = 0;
    config.allowMidside = 0;
    if (!aac_enc_apply(handle, config)) {
        std::fprintf(stderr, "Unsupported output format!\n");
        return 1;
    }
    print_settings(handle);
    return 0;
}

int EncodeAAC(AACEncHandle* hEncoder, const int16_t* samples, int count, uint8_t* output) {
    if (hEncoder == nullptr || hEncoder->codec == nullptr) {
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    // count covers all channels together. Samples beyond 1024 per channel are not encoded, so a
    // caller with more must split them over several calls.
    const int frame_samples = count / hEncoder->channels;
    if (!fill_frame(hEncoder, samples, frame_samples < kAACFrameSamples ? frame_samples : kAACFrameSamples) ||
        avcodec_send_frame(hEncoder->codec, hEncoder->frame) < 0) {
        return -1;
    }
    AVPacket* packet = hEncoder->packet;
    const int received = avcodec_receive_packet(hEncoder->codec, packet);
    // EAGAIN means the codec wants more input before it gives a packet; the samples were accepted
    // and must not be sent again.
    if (received == AVERROR(EAGAIN)) {
        return 0;
    }
    if (received < 0) {
        return -1;
    }
    const int bytes = packet->size;
    // Checked before the copy, since output is only required to hold kAACMaxFrameBytes.
    if (bytes > kAACMaxFrameBytes) {
        av_packet_unref(packet);
        return -1;
    }
    std::memcpy(output, packet->data, static_cast<size_t>(bytes));
    av_packet_unref(packet);
    return bytes;
}

void ReleaseAACEnc(AACEncoder* encoder) {
    if (encoder == nullptr) {
        return;
    }
    // hEncoder may be null here when InitAACEnc could not open a handle; aac_enc_close then
    // returns at once.
    aac_enc_close(encoder->hEncoder);
    std::free(encoder);
}
