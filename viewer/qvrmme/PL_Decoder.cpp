#include "PL_Decoder.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}
#include <neaacdec.h>
#include <xvid.h>

#include "PL_File.h"
#include "bytes_be.h"
#include "g726.h"
#include "h264_units.h"

// ---- Decoder records -----------------------------------------------------------

// Which sample a picture came from: its time, and whether it is shown.
struct PL_PICTURE_ORIGIN {
    uint64_t timestamp;
    bool decodeOnly;
};

// Buffers of one picture size for the H.264 decoder's pictures, one pool
// per plane.
struct PL_PICTURE_POOL {
    AVBufferPool* planes[4];
    int linesize[4];
    int width;
    int height;
    int format;
};

// How the MPEG-4 decoder gives pictures out: not known before its first
// picture; each one from the sample that carries it; or, with B-frames,
// each reference picture one reference sample late.
enum PL_MPEG4_ORDER : uint8_t { PL_MPEG4_ORDER_UNKNOWN, PL_MPEG4_ORDER_AT_ONCE, PL_MPEG4_ORDER_DELAYED };

struct PL_DEC_VIDEO {
    uint32_t codec;
    // MPEG-4
    uint32_t width;
    uint32_t height;
    int8_t lastFrameType;
    uint8_t flags;
    void* xvidHandle;
    uint32_t volWidth;   // picture size the stream declared in its VOL header
    uint32_t volHeight;
    int8_t pictureType;  // coding type of the last picture that came out, written or not
    PL_MPEG4_ORDER order;
    PL_PICTURE_ORIGIN heldOrigin;  // of the reference picture the decoder holds back (delayed order)
    // H.264
    AVCodecContext* codecContext;
    AVFrame* picture;
    AVPacket* packet;
    PL_PICTURE_POOL pictures;
    bool draining;
    uint8_t* annexB;  // samples with 1- or 2-byte NAL lengths, rewritten with start codes
    uint32_t annexBRoom;
};

struct PL_DEC_AUDIO {
    uint32_t codec;
    uint32_t sampleRate;
    uint16_t channels;
    uint16_t bitsPerSample;
    NeAACDecHandle aacHandle;
    void* g726Handle;
};

namespace {

// ---- Diagnostic lines ------------------------------------------------------------

struct MessageSink {
    PL_DEC_MESSAGE_SINK sink = nullptr;
    void* user = nullptr;

    void put(const char* line) const
    {
        if (sink != nullptr) {
            sink(line, user);
        }
    }
};

// A decoder record belongs to the thread that uses it: so do its lines.
thread_local MessageSink t_decoderSink;
thread_local MessageSink t_librarySink;

[[gnu::format(printf, 1, 2)]] void debug_print(const char* format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    t_decoderSink.put(line);
}

// The codec library's log callback: its lines, at the levels it would
// print itself, go to the calling thread's library sink instead of
// standard error.
void library_line(void* context, int level, const char* format, va_list args)
{
    if (level > av_log_get_level() || t_librarySink.sink == nullptr) {
        return;
    }
    thread_local int printPrefix = 1;
    char line[256];
    av_log_format_line2(context, level, format, args, line, sizeof(line), &printPrefix);
    t_librarySink.put(line);
}

const QVRMME_BLOB* config_blob(QVRMME_BLOB* const* config, int index)
{
    if (config == nullptr || config[index] == nullptr || config[index]->data == nullptr ||
        config[index]->length == 0) {
        return nullptr;
    }
    return config[index];
}

uint32_t picture_bytes(uint32_t width, uint32_t height)
{
    return width * height + 2 * ((width / 2) * (height / 2));
}

// ---- H.264 -----------------------------------------------------------------------

void print_profile(const QVRMME_BLOB* sps)
{
    if (sps == nullptr || sps->length < 4) {
        return;
    }
    const unsigned profile = sps->data[1];
    const unsigned level = sps->data[3];
    switch (profile) {
    case 66:
        debug_print("Profile:Baseline, Level:%u\n", level);
        break;
    case 77:
        debug_print("Profile:Main or High %u, Level:%u\n", profile, level);
        break;
    case 88:
        debug_print("Profile:Extended, Level:%u\n", level);
        break;
    case 100:
    case 110:
    case 122:
    case 144:
        debug_print("Profile:High %u, Level:%u\n", profile, level);
        break;
    default:
        break;
    }
}

// The stream's parameter sets, each behind a start code, as the decoder's
// extra data: the decoder reads them when it opens, without taking them
// for a picture.
bool set_parameter_sets(AVCodecContext* ctx, QVRMME_BLOB* const* config)
{
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    const QVRMME_BLOB* sets[2] = {config_blob(config, 0), config_blob(config, 1)};
    size_t bytes = 0;
    for (const QVRMME_BLOB* set : sets) {
        bytes += set != nullptr ? sizeof(kStartCode) + set->length : 0;
    }
    if (bytes == 0) {
        return true;
    }
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(bytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata == nullptr) {
        return false;
    }
    uint8_t* out = ctx->extradata;
    for (const QVRMME_BLOB* set : sets) {
        if (set != nullptr) {
            std::memcpy(out, kStartCode, sizeof(kStartCode));
            std::memcpy(out + sizeof(kStartCode), set->data, set->length);
            out += sizeof(kStartCode) + set->length;
        }
    }
    ctx->extradata_size = static_cast<int>(bytes);
    return true;
}

// The widest alignment the library's vector code asks of a picture row.
constexpr int kStrideAlign = 64;

void free_picture_pool(PL_PICTURE_POOL* pool)
{
    for (AVBufferPool*& plane : pool->planes) {
        av_buffer_pool_uninit(&plane);  // buffers still in use are freed when they come back
    }
    std::memset(pool, 0, sizeof(*pool));
}

// Rows as the library lays out its own picture buffers: the picture
// enlarged to what the decoder writes, each row aligned for its vector code.
bool make_picture_pool(AVCodecContext* ctx, const AVFrame* frame, PL_PICTURE_POOL* pool)
{
    const auto format = static_cast<AVPixelFormat>(frame->format);
    int width = frame->width;
    int height = frame->height;
    int rowAlign[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(ctx, &width, &height, rowAlign);
    int linesize[4];
    for (bool aligned = false; !aligned; width += width & ~(width - 1)) {
        if (av_image_fill_linesizes(linesize, format, width) < 0) {
            return false;
        }
        aligned = true;
        for (int i = 0; i < 4; ++i) {
            aligned = aligned && (rowAlign[i] <= 0 || linesize[i] % rowAlign[i] == 0);
        }
    }
    const ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    size_t bytes[4];
    if (av_image_fill_plane_sizes(bytes, format, height, strides) < 0) {
        return false;
    }
    free_picture_pool(pool);
    for (int i = 0; i < 4; ++i) {
        pool->linesize[i] = linesize[i];
        if (bytes[i] == 0) {
            continue;
        }
        if (bytes[i] > size_t(INT_MAX - (16 + kStrideAlign - 1))) {
            return false;
        }
        pool->planes[i] = av_buffer_pool_init(bytes[i] + 16 + kStrideAlign - 1, av_buffer_alloc);
        if (pool->planes[i] == nullptr) {
            return false;
        }
    }
    pool->width = frame->width;
    pool->height = frame->height;
    pool->format = frame->format;
    return true;
}

// The library's own pools clear every picture buffer they make, which the
// decoding then writes over: these buffers are taken as they come.
int get_picture_buffer(AVCodecContext* ctx, AVFrame* frame, int flags)
{
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
        return avcodec_default_get_buffer2(ctx, frame, flags);
    }
    PL_PICTURE_POOL* pool = &static_cast<PL_DEC_VIDEO*>(ctx->opaque)->pictures;
    const bool sameSize = pool->width == frame->width && pool->height == frame->height && pool->format == frame->format;
    if (!sameSize && !make_picture_pool(ctx, frame, pool)) {
        free_picture_pool(pool);
        return AVERROR(ENOMEM);
    }
    for (int i = 0; i < 4 && pool->planes[i] != nullptr; ++i) {
        frame->buf[i] = av_buffer_pool_get(pool->planes[i]);
        if (frame->buf[i] == nullptr) {
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        frame->data[i] = frame->buf[i]->data;
        frame->linesize[i] = pool->linesize[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

void close_h264(PL_DEC_VIDEO* dec)
{
    avcodec_free_context(&dec->codecContext);
    av_frame_free(&dec->picture);
    av_packet_free(&dec->packet);
    free_picture_pool(&dec->pictures);
    PL_MemFree(dec->annexB);
    dec->annexB = nullptr;
    dec->annexBRoom = 0;
}

bool open_h264(PL_DEC_VIDEO* dec, QVRMME_BLOB* const* config, uint16_t width, uint16_t height)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return false;
    }
    dec->codecContext = avcodec_alloc_context3(codec);
    dec->picture = av_frame_alloc();
    dec->packet = av_packet_alloc();
    if (dec->codecContext == nullptr || dec->picture == nullptr || dec->packet == nullptr) {
        close_h264(dec);
        return false;
    }
    AVCodecContext* ctx = dec->codecContext;
    // One thread: every packet gives its own picture back at once, so each
    // picture keeps the time of the sample it came from.
    ctx->thread_count = 1;
    ctx->opaque = dec;
    ctx->get_buffer2 = get_picture_buffer;
    ctx->width = ctx->coded_width = width;
    ctx->height = ctx->coded_height = height;
    if (!set_parameter_sets(ctx, config) || avcodec_open2(ctx, codec, nullptr) < 0) {
        close_h264(dec);
        return false;
    }
    print_profile(config_blob(config, 0));
    return true;
}

// Turns every 4-byte NAL length of a sample into a start code, in place. The
// walk stops at the first length that would run past the sample, which
// becomes a start code too.
void lengths_to_start_codes(uint8_t* data, uint32_t length)
{
    const uint32_t end = UT_ForEachH264LengthUnit(data, length, 4, [&](const uint8_t* unit, uint32_t) {
        SetUINT32(data + (unit - data) - 4, 1);  // the unit's length field
        return false;
    });
    if (length - end >= 4) SetUINT32(data + end, 1);
}

// Copies a sample with 1- or 2-byte NAL lengths into the decoder's own
// buffer with a start code before each NAL unit; the copy stops at the
// first length that would run past the sample.
bool short_lengths_to_start_codes(PL_DEC_VIDEO* dec, PL_DEC_IO* io, uint8_t size)
{
    // Each NAL unit grows by at most 4 - size bytes, and has at least one byte.
    const uint64_t room = uint64_t(io->inputLength) / (size + 1) * (4 - size) + io->inputLength + 4;
    if (room > dec->annexBRoom) {
        PL_MemFree(dec->annexB);
        dec->annexB = static_cast<uint8_t*>(PL_MemAlloc(static_cast<uint32_t>(room)));
        dec->annexBRoom = dec->annexB != nullptr ? static_cast<uint32_t>(room) : 0;
        if (dec->annexB == nullptr) {
            return false;
        }
    }
    uint32_t out = 0;
    UT_ForEachH264LengthUnit(io->pInput, io->inputLength, size, [&](const uint8_t* unit, uint32_t nal) {
        SetUINT32(dec->annexB + out, 1);
        std::memcpy(dec->annexB + out + 4, unit, nal);
        out += 4 + nal;
        return false;
    });
    dec->packet->data = dec->annexB;
    dec->packet->size = static_cast<int>(out);
    return true;
}

// Points the packet at the sample as the library takes it: NAL units behind
// start codes.
bool set_packet_data(PL_DEC_VIDEO* dec, PL_DEC_IO* io)
{
    if (io->nalLengthSize == 1 || io->nalLengthSize == 2) {
        return short_lengths_to_start_codes(dec, io, io->nalLengthSize);
    }
    if (io->nalLengthSize == 4) {
        lengths_to_start_codes(io->pInput, io->inputLength);
    }
    // Not reference counted: the library copies the bytes into a padded
    // buffer of its own.
    dec->packet->data = io->pInput;
    dec->packet->size = static_cast<int>(io->inputLength);
    return true;
}

// Tells the caller the size of the picture that came out, whether or not
// it fits the output.
void note_picture_size(PL_DEC_IO* io, uint32_t width, uint32_t height)
{
    io->pictureWidth = static_cast<uint16_t>(std::min<uint32_t>(width, UINT16_MAX));
    io->pictureHeight = static_cast<uint16_t>(std::min<uint32_t>(height, UINT16_MAX));
}

bool copy_picture(const AVFrame* frame, PL_DEC_IO* io)
{
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
        return false;
    }
    const uint32_t width = static_cast<uint32_t>(frame->width);
    const uint32_t height = static_cast<uint32_t>(frame->height);
    note_picture_size(io, width, height);
    if (picture_bytes(width, height) > io->outputLength) {
        return false;
    }
    uint8_t* out = io->pOutput;
    const uint32_t planeWidth[3] = {width, width / 2, width / 2};
    const uint32_t planeHeight[3] = {height, height / 2, height / 2};
    for (int plane = 0; plane < 3; ++plane) {
        const uint8_t* row = frame->data[plane];
        if (static_cast<uint32_t>(frame->linesize[plane]) == planeWidth[plane]) {
            std::memcpy(out, row, planeWidth[plane] * planeHeight[plane]);
            out += planeWidth[plane] * planeHeight[plane];
            continue;
        }
        for (uint32_t y = 0; y < planeHeight[plane]; ++y) {
            std::memcpy(out, row, planeWidth[plane]);
            out += planeWidth[plane];
            row += frame->linesize[plane];
        }
    }
    return true;
}

// Pictures an H.264 decoder can hold back for reordering (its largest
// decoded picture buffer).
constexpr int kMaxHeldPictures = 16;

// Sends the sample (or, for an empty one, the end of the stream) and takes
// the picture that comes out, if any.
uint8_t decode_h264(PL_DEC_VIDEO* dec, PL_DEC_IO* io)
{
    AVCodecContext* ctx = dec->codecContext;
    if (io->inputLength == 0) {
        if (!dec->draining) {
            avcodec_send_packet(ctx, nullptr);
            dec->draining = true;
        }
    } else {
        if (dec->draining) {
            avcodec_flush_buffers(ctx);
            dec->draining = false;
        }
        if (!set_packet_data(dec, io)) {
            return 0;
        }
        dec->packet->pts = static_cast<int64_t>(io->timestamp);
        // The library decodes a discarded packet but drops its picture,
        // whenever reordering lets it out.
        dec->packet->flags = io->decodeOnly != 0 ? AV_PKT_FLAG_DISCARD : 0;
        const int sent = avcodec_send_packet(ctx, dec->packet);
        dec->packet->data = nullptr;
        dec->packet->size = 0;
        dec->packet->flags = 0;
        if (sent < 0) {
            debug_print("DEC_ERROR:%" PRIu64 ", %u\n", io->timestamp, io->inputLength);
            return 0;
        }
    }
    int received = avcodec_receive_frame(ctx, dec->picture);
    // While draining, a picture the library drops (of a discarded packet)
    // answers "again": the pictures behind it are still to come.
    for (int dropped = 0; dec->draining && received == AVERROR(EAGAIN) && dropped < kMaxHeldPictures; ++dropped) {
        received = avcodec_receive_frame(ctx, dec->picture);
    }
    if (received < 0) {
        if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
            debug_print("DEC_ERROR:%" PRIu64 ", %u\n", io->timestamp, io->inputLength);
        }
        return 0;
    }
    if (dec->picture->pts != AV_NOPTS_VALUE) {
        io->timestamp = static_cast<uint64_t>(dec->picture->pts);
    }
    const bool copied = copy_picture(dec->picture, io);
    av_frame_unref(dec->picture);
    return copied ? 1 : 0;
}

// ---- MPEG-4 Part 2 -----------------------------------------------------------------

std::once_flag g_xvidInit;

bool myXVIDinit(PL_DEC_VIDEO* dec)
{
    std::call_once(g_xvidInit, [] {
        xvid_gbl_init_t init;
        std::memset(&init, 0, sizeof(init));
        init.version = XVID_VERSION;
        xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    });
    xvid_dec_create_t create;
    std::memset(&create, 0, sizeof(create));
    create.version = XVID_VERSION;
    if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) != 0) {
        return false;
    }
    dec->xvidHandle = create.handle;
    return true;
}

void myXVIDClose(PL_DEC_VIDEO* dec)
{
    if (dec->xvidHandle != nullptr) {
        xvid_decore(dec->xvidHandle, XVID_DEC_DESTROY, nullptr, nullptr);
        dec->xvidHandle = nullptr;
    }
}

// One call of the library. The picture goes to the caller's buffer only
// when the size of the stream's VOL fits it; otherwise nothing is written.
int xvid_step(PL_DEC_VIDEO* dec, PL_DEC_IO* io, uint8_t* bitstream, int length,
              xvid_dec_stats_t* stats)
{
    xvid_dec_frame_t frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.version = XVID_VERSION;
    frame.bitstream = bitstream;
    frame.length = length;
    const bool fits = dec->volWidth > 0 &&
                      picture_bytes(dec->volWidth, dec->volHeight) <= io->outputLength;
    if (fits) {
        frame.output.csp = XVID_CSP_I420;
        frame.output.plane[0] = io->pOutput;
        frame.output.stride[0] = static_cast<int>(dec->volWidth);
    } else {
        frame.output.csp = XVID_CSP_NULL;
    }
    std::memset(stats, 0, sizeof(*stats));
    stats->version = XVID_VERSION;
    const int used = xvid_decore(dec->xvidHandle, XVID_DEC_DECODE, &frame, stats);
    dec->lastFrameType = static_cast<int8_t>(stats->type);
    if (stats->type == XVID_TYPE_VOL) {
        dec->volWidth = static_cast<uint32_t>(stats->data.vol.width);
        dec->volHeight = static_cast<uint32_t>(stats->data.vol.height);
    } else if (stats->type > 0) {
        dec->pictureType = static_cast<int8_t>(stats->type);
        note_picture_size(io, dec->volWidth, dec->volHeight);
        if (!fits) {
            dec->lastFrameType = XVID_TYPE_NOTHING;
        }
    }
    return used;
}

bool is_picture_type(int type)
{
    return type >= XVID_TYPE_IVOP && type <= XVID_TYPE_SVOP;
}

// Decodes from the start of the sample until a picture comes out. Stream
// headers (VOL) and calls that give nothing (a reference frame held back
// for the B-frames that follow it) go on with the rest of the sample.
uint8_t xvid_decode_sample(PL_DEC_VIDEO* dec, PL_DEC_IO* io)
{
    xvid_dec_stats_t stats;
    uint32_t pos = 0;
    while (pos < io->inputLength) {
        const int used = xvid_step(dec, io, io->pInput + pos,
                                   static_cast<int>(io->inputLength - pos), &stats);
        if (used <= 0) {
            return 0;
        }
        if (is_picture_type(dec->lastFrameType)) {
            return 1;
        }
        pos += static_cast<uint32_t>(used);
    }
    return 0;
}

// Flush: the reference frame held back for reordering comes out.
uint8_t xvid_flush(PL_DEC_VIDEO* dec, PL_DEC_IO* io)
{
    xvid_dec_stats_t stats;
    const int result = xvid_step(dec, io, nullptr, -1, &stats);
    return result == 0 && is_picture_type(dec->lastFrameType) ? 1 : 0;
}

// The sample the picture that came out belongs to. A B-frame's picture
// comes out with its own sample. With B-frames each reference picture
// comes out only when the next reference sample goes in, or at the flush:
// its sample's origin waits until then. Which order the stream has shows
// at its first sample: its picture comes out at once, or the decoder holds
// it. A sample that gives no picture in the delayed order is the one held
// (the first one again after a flush).
PL_PICTURE_ORIGIN mpeg4_picture_origin(PL_DEC_VIDEO* dec, const PL_PICTURE_ORIGIN& sample, bool flush)
{
    if (dec->pictureType == XVID_TYPE_NOTHING) {
        if (!flush && dec->order != PL_MPEG4_ORDER_AT_ONCE) {
            dec->order = PL_MPEG4_ORDER_DELAYED;
            dec->heldOrigin = sample;
        }
        return sample;
    }
    if (dec->order == PL_MPEG4_ORDER_UNKNOWN) {
        dec->order = PL_MPEG4_ORDER_AT_ONCE;
    }
    if (dec->order != PL_MPEG4_ORDER_DELAYED || dec->pictureType == XVID_TYPE_BVOP) {
        return sample;
    }
    const PL_PICTURE_ORIGIN held = dec->heldOrigin;
    dec->heldOrigin = sample;
    return held;
}

// One sample, or the flush of an empty input; the picture that comes out
// carries the time of the sample it belongs to, and one of a sample decoded
// only for others is not given out.
uint8_t myXVIDDecode(PL_DEC_VIDEO* dec, PL_DEC_IO* io)
{
    if (dec->xvidHandle == nullptr) {
        return 0;  // a flush could not make a new decoder
    }
    const PL_PICTURE_ORIGIN sample{io->timestamp, io->decodeOnly != 0};
    const bool flush = io->inputLength == 0;
    dec->pictureType = XVID_TYPE_NOTHING;
    const uint8_t written = flush ? xvid_flush(dec, io) : xvid_decode_sample(dec, io);
    const PL_PICTURE_ORIGIN origin = mpeg4_picture_origin(dec, sample, flush);
    io->timestamp = origin.timestamp;
    return written != 0 && !origin.decodeOnly ? 1 : 0;
}

// ---- AAC ---------------------------------------------------------------------------

bool open_aac(PL_DEC_AUDIO* dec, QVRMME_BLOB* const* config)
{
    const QVRMME_BLOB* asc = config_blob(config, 0);
    if (asc == nullptr) {
        return false;
    }
    dec->aacHandle = NeAACDecOpen();
    if (dec->aacHandle == nullptr) {
        return false;
    }
    NeAACDecConfigurationPtr settings = NeAACDecGetCurrentConfiguration(dec->aacHandle);
    settings->outputFormat = FAAD_FMT_16BIT;
    // The recorder's 8 kHz streams would otherwise come out at 16 kHz.
    settings->dontUpSampleImplicitSBR = 1;
    NeAACDecSetConfiguration(dec->aacHandle, settings);
    unsigned long rate = 0;
    unsigned char channels = 0;
    if (NeAACDecInit2(dec->aacHandle, asc->data, asc->length, &rate, &channels) < 0) {
        NeAACDecClose(dec->aacHandle);
        dec->aacHandle = nullptr;
        return false;
    }
    return true;
}

void store_sample(uint8_t* out, int16_t value)
{
    std::memcpy(out, &value, sizeof(value));
}

// Copies decoded frames into the caller's buffer with the stream's channel
// count: two library channels fold to their mean for a mono stream, a mono
// library output is doubled for a stereo stream.
uint32_t fold_channels(const int16_t* in, uint32_t frames, uint32_t inChannels,
                       uint32_t outChannels, uint8_t* out)
{
    for (uint32_t f = 0; f < frames; ++f) {
        const int16_t* src = in + f * inChannels;
        for (uint32_t c = 0; c < outChannels; ++c) {
            int16_t value;
            if (outChannels == 1 && inChannels >= 2) {
                value = static_cast<int16_t>((src[0] + src[1]) / 2);
            } else {
                value = src[std::min(c, inChannels - 1)];
            }
            store_sample(out, value);
            out += 2;
        }
    }
    return frames * outChannels * 2;
}

uint8_t decode_aac(PL_DEC_AUDIO* dec, PL_DEC_IO* io)
{
    NeAACDecFrameInfo info;
    std::memset(&info, 0, sizeof(info));
    void* samples = NeAACDecDecode(dec->aacHandle, &info, io->pInput, io->inputLength);
    if (samples == nullptr || info.error != 0 || info.channels == 0) {
        debug_print("AACDec Errror\n");
        return 0;
    }
    if (info.samples == 0) {
        return 0;  // the first frame only primes the decoder
    }
    const uint32_t inChannels = info.channels;
    const uint32_t outChannels = (dec->channels == 1 || dec->channels == 2) ? dec->channels
                                                                              : inChannels;
    const uint32_t frames = std::min(static_cast<uint32_t>(info.samples / inChannels),
                                     io->outputLength / (outChannels * 2));
    if (frames == 0) {
        return 0;
    }
    io->outputLength = fold_channels(static_cast<const int16_t*>(samples), frames, inChannels,
                                     outChannels, io->pOutput);
    return 1;
}

// ---- G.726 ---------------------------------------------------------------------------

constexpr uint32_t kG726BytesPerCode = 4;  // one input byte holds two 4-bit codes

uint8_t decode_g726(PL_DEC_AUDIO* dec, PL_DEC_IO* io)
{
    const uint32_t codes = std::min(io->inputLength, io->outputLength / kG726BytesPerCode);
    int written = 0;
    const int used = DorqaG726_decode_frame(dec->g726Handle, reinterpret_cast<int16_t*>(io->pOutput),
                                            &written, io->pInput, static_cast<int>(codes));
    if (used < 0 || written <= 0) {
        return 0;
    }
    io->outputLength = static_cast<uint32_t>(written);
    io->consumed = static_cast<uint32_t>(used);
    return 1;
}

bool is_g726(uint32_t codec)
{
    return codec >= QM_CODEC_G726_16 && codec <= QM_CODEC_G726_40;
}

template <typename Record>
Record* new_record()
{
    auto* record = static_cast<Record*>(PL_MemAlloc(sizeof(Record)));
    if (record != nullptr) {
        PL_MemSet(record, 0, sizeof(Record));
    }
    return record;
}

}  // namespace

// ---- Interface ---------------------------------------------------------------------

uint8_t PL_IsSupportCodecType(uint32_t codec)
{
    return codec == QM_CODEC_MPEG4 || codec == QM_CODEC_H264 || codec == QM_CODEC_AAC ||
                   codec == QM_CODEC_G726_32
               ? 1
               : 0;
}

uint8_t PL_DecVideoCreate(PL_DEC_VIDEO** outDecoder, uint32_t codec, QVRMME_BLOB* const* config,
                          uint16_t width, uint16_t height)
{
    if (outDecoder == nullptr || (codec != QM_CODEC_H264 && codec != QM_CODEC_MPEG4)) {
        return 0;
    }
    PL_DEC_VIDEO* dec = new_record<PL_DEC_VIDEO>();
    if (dec == nullptr) {
        return 0;
    }
    dec->codec = codec;
    dec->width = width;
    dec->height = height;
    const bool opened = codec == QM_CODEC_H264 ? open_h264(dec, config, width, height)
                                               : myXVIDinit(dec);
    if (!opened) {
        PL_MemFree(dec);
        return 0;
    }
    *outDecoder = dec;
    return 1;
}

uint8_t PL_DecVideoConfig(PL_DEC_VIDEO* decoder, QVRMME_BLOB* const* config, uint16_t width,
                          uint16_t height)
{
    if (decoder == nullptr) {
        return 0;
    }
    if (decoder->codec == QM_CODEC_MPEG4) {
        decoder->width = width;
        decoder->height = height;
        return 1;
    }
    if (decoder->codec != QM_CODEC_H264) {
        return 0;
    }
    // New parameter sets (a new picture size): the decoder starts again on them.
    close_h264(decoder);
    return open_h264(decoder, config, width, height) ? 1 : 0;
}

uint8_t PL_DecVideoDecode(PL_DEC_VIDEO* decoder, PL_DEC_IO* io)
{
    if (decoder == nullptr || io == nullptr || io->pOutput == nullptr ||
        (io->inputLength > 0 && io->pInput == nullptr)) {
        return 0;
    }
    return decoder->codec == QM_CODEC_H264 ? decode_h264(decoder, io) : myXVIDDecode(decoder, io);
}

uint8_t PL_DecVideoFlush(PL_DEC_VIDEO* decoder)
{
    if (decoder == nullptr) {
        return 0;
    }
    if (decoder->codec == QM_CODEC_H264) {
        avcodec_flush_buffers(decoder->codecContext);
        decoder->draining = false;
        return 1;
    }
    // The MPEG-4 library cannot drop its reference pictures: a new decoder
    // starts without them.
    myXVIDClose(decoder);
    decoder->order = PL_MPEG4_ORDER_UNKNOWN;
    return myXVIDinit(decoder) ? 1 : 0;
}

uint8_t PL_DecVideoRelease(PL_DEC_VIDEO* decoder)
{
    if (decoder == nullptr) {
        return 0;
    }
    close_h264(decoder);
    myXVIDClose(decoder);
    PL_MemFree(decoder);
    return 1;
}

uint8_t PL_DecAudioCreate(PL_DEC_AUDIO** outDecoder, uint32_t codec, QVRMME_BLOB* const* config,
                          uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample)
{
    if (outDecoder == nullptr || (codec != QM_CODEC_AAC && !is_g726(codec))) {
        return 0;
    }
    PL_DEC_AUDIO* dec = new_record<PL_DEC_AUDIO>();
    if (dec == nullptr) {
        return 0;
    }
    dec->codec = codec;
    dec->sampleRate = sampleRate;
    dec->channels = channels;
    dec->bitsPerSample = bitsPerSample;
    // Every G.726 id gets the 32 kbit/s decoder the recorder's streams use.
    const bool opened = codec == QM_CODEC_AAC
                            ? open_aac(dec, config)
                            : DorqaG726_Init(&dec->g726Handle, 8000, 32000, 1, 0) == 0;
    if (!opened) {
        PL_MemFree(dec);
        return 0;
    }
    *outDecoder = dec;
    return 1;
}

uint8_t PL_DecAudioConfig(PL_DEC_AUDIO*, QVRMME_BLOB* const*, uint32_t, uint16_t, uint16_t)
{
    return 1;
}

uint8_t PL_DecAudioDecode(PL_DEC_AUDIO* decoder, PL_DEC_IO* io)
{
    if (decoder == nullptr || io == nullptr || io->pInput == nullptr || io->pOutput == nullptr ||
        io->inputLength == 0) {
        return 0;
    }
    return decoder->codec == QM_CODEC_AAC ? decode_aac(decoder, io) : decode_g726(decoder, io);
}

uint8_t PL_DecAudioRelease(PL_DEC_AUDIO* decoder)
{
    if (decoder == nullptr) {
        return 0;
    }
    if (decoder->aacHandle != nullptr) {
        NeAACDecClose(decoder->aacHandle);
    }
    if (decoder->g726Handle != nullptr) {
        DorqaG726_Close(decoder->g726Handle);
    }
    PL_MemFree(decoder);
    return 1;
}

void PL_DecSetMessageSink(PL_DEC_MESSAGE_SINK sink, void* user)
{
    t_decoderSink = {sink, user};
}

void PL_DecSetLibrarySink(PL_DEC_MESSAGE_SINK sink, void* user)
{
    static std::once_flag routed;
    std::call_once(routed, [] { av_log_set_callback(library_line); });
    t_librarySink = {sink, user};
}
