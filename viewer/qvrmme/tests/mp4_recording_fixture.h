#pragma once

// Test-side writer of MP4 recordings in the two layouts the repair knows,
// from the packets of an MP4 that ffmpeg made (baseline H.264, AAC-LC):
// - the engine's own recordings: ftyp, free {sttm, qvrh {qvvi, qvso}}, mdat
//   with a 16-byte recovery header before every sample, moov;
// - the recorder's recordings: ftyp, free {cprt, sttm, qvrc {qvvi, qvso,
//   qvme}}, mdat with the samples, moov; qvme holds one 16-byte entry per
//   sample in writing order, zeros behind them.
// Video frames are 1000/30 ms apart from 0, audio frames 128 ms apart from
// 20 ms; both are written in time order.

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ML_MP4_Tables.h"
#include "QVRMME_Types.h"
#include "bytes_be.h"

namespace mp4rec {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint16_t type = 1;  // 1 video, 2 audio
    bool key = false;
    uint32_t time = 0;  // ms from the first frame
    Bytes data;         // video: 4-byte NAL lengths and NAL units
};

struct Media {
    Bytes sps, pps;
    uint16_t width = 0, height = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    std::vector<Packet> packets;
};

inline Media LoadMedia(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) throw std::runtime_error("open " + path);
    avformat_find_stream_info(format, nullptr);
    Media media;
    std::vector<Packet> video, audio;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            media.width = uint16_t(par->width);
            media.height = uint16_t(par->height);
            // avcC: one SPS, then one PPS.
            const uint8_t* x = par->extradata;
            const uint16_t spsLength = GetUINT16(x + 6);
            media.sps.assign(x + 8, x + 8 + spsLength);
            const uint8_t* p = x + 8 + spsLength + 1;
            media.pps.assign(p + 2, p + 2 + GetUINT16(p));
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            media.channels = uint16_t(par->ch_layout.nb_channels);
            media.sampleRate = uint32_t(par->sample_rate);
        }
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) == 0) {
        const bool isVideo = format->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        std::vector<Packet>& list = isVideo ? video : audio;
        Packet p;
        p.type = isVideo ? 1 : 2;
        p.key = isVideo && (packet->flags & AV_PKT_FLAG_KEY);
        p.time = isVideo ? uint32_t(video.size() * 1000 / 30) : uint32_t(20 + 128 * audio.size());
        p.data.assign(packet->data, packet->data + packet->size);
        list.push_back(std::move(p));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    // Time order, video first at equal times.
    size_t v = 0, a = 0;
    while (v < video.size() || a < audio.size()) {
        const bool takeVideo = a == audio.size() || (v < video.size() && video[v].time <= audio[a].time);
        media.packets.push_back(takeVideo ? video[v++] : audio[a++]);
    }
    return media;
}

// The media played `times` times in a row, with times running on.
inline Media Repeat(const Media& m, int times)
{
    Media out = m;
    out.packets.clear();
    uint32_t video = 0, audio = 0;
    for (int i = 0; i < times; ++i)
        for (Packet p : m.packets) {
            p.time = p.type == 1 ? uint32_t(uint64_t(video++) * 1000 / 30) : 20 + 128 * audio++;
            out.packets.push_back(std::move(p));
        }
    return out;
}

enum class Kind { Engine, Recorder };

struct Options {
    Kind kind = Kind::Engine;
    bool withAudioDescription = true;  // qvso
    const char* videoCodec = "avc1";
};

struct Layout {
    Bytes file;  // finished: mdat size set, moov at the end
    uint64_t mdatStart = 0;
    uint64_t qvmeStart = 0;  // first MetaEntry
    uint64_t moovStart = 0;
    std::vector<uint64_t> sampleStarts;  // in writing order
    std::vector<uint64_t> sampleEnds;
    std::vector<uint16_t> types;
};

inline void Put16(Bytes& b, uint16_t v) { uint8_t t[2]; SetUINT16(t, v); b.insert(b.end(), t, t + 2); }
inline void Put32(Bytes& b, uint32_t v) { uint8_t t[4]; SetUINT32(t, v); b.insert(b.end(), t, t + 4); }
inline void Put64(Bytes& b, uint64_t v) { uint8_t t[8]; SetUINT64(t, v); b.insert(b.end(), t, t + 8); }
inline void PutTag(Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

inline Bytes Box(const char* tag, const Bytes& body)
{
    Bytes b;
    Put32(b, uint32_t(8 + body.size()));
    PutTag(b, tag);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes TrackDescriptions(const Media& m, const Options& o)
{
    Bytes qvvi;
    Put16(qvvi, 1);
    PutTag(qvvi, o.videoCodec);
    Put16(qvvi, m.width);
    Put16(qvvi, m.height);
    Put16(qvvi, 2);
    for (const Bytes* set : {&m.sps, &m.pps}) {
        Put16(qvvi, uint16_t(set->size()));
        qvvi.insert(qvvi.end(), set->begin(), set->end());
    }
    Bytes out = Box("qvvi", qvvi);
    if (o.withAudioDescription) {
        Bytes qvso;
        Put16(qvso, 2);
        PutTag(qvso, "mp4a");
        Put16(qvso, m.channels);
        Put16(qvso, 16);
        Put32(qvso, m.sampleRate);
        Put16(qvso, 0);
        const Bytes box = Box("qvso", qvso);
        out.insert(out.end(), box.begin(), box.end());
    }
    return out;
}

// The recorder's table: 788480 bytes (room for ten minutes), more when a
// longer recording is made.
inline uint32_t QvmeBytes(size_t samples)
{
    const size_t blocks = (samples * 16 + 10239) / 10240;
    return uint32_t(std::max<size_t>(788480, blocks * 10240));
}

inline Layout MakeLayout(const Media& m, const Options& o = {})
{
    Layout l;
    Bytes& f = l.file;
    const uint8_t ftyp[24] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 1,
                              'm', 'p', '4', '2', 'm', 'p', '4', '2'};
    f.assign(ftyp, ftyp + 24);
    Bytes sttm;
    Put64(sttm, 1700000000000ull);
    Bytes free;
    if (o.kind == Kind::Recorder) {
        const Bytes cprt = Box("cprt", Bytes(22, 'C'));  // 30 bytes for a two-character name
        free.insert(free.end(), cprt.begin(), cprt.end());
    }
    const Bytes sttmBox = Box("sttm", sttm);
    free.insert(free.end(), sttmBox.begin(), sttmBox.end());
    Bytes maker = TrackDescriptions(m, o);
    size_t qvmeInMaker = 0;
    if (o.kind == Kind::Recorder) {
        qvmeInMaker = maker.size() + 8;
        const Bytes qvme = Box("qvme", Bytes(QvmeBytes(m.packets.size()), 0));
        maker.insert(maker.end(), qvme.begin(), qvme.end());
    }
    const size_t makerAt = free.size();
    const Bytes makerBox = Box(o.kind == Kind::Recorder ? "qvrc" : "qvrh", maker);
    free.insert(free.end(), makerBox.begin(), makerBox.end());
    const size_t freeAt = f.size();
    const Bytes freeBox = Box("free", free);
    f.insert(f.end(), freeBox.begin(), freeBox.end());
    if (o.kind == Kind::Recorder) l.qvmeStart = freeAt + 8 + makerAt + 8 + qvmeInMaker;

    l.mdatStart = f.size();
    f.insert(f.end(), {0, 0, 0, 0, 'm', 'd', 'a', 't'});
    ML_MP4_MOOV moov;
    moov.videoDesc.codec = QM_CODEC_H264;
    moov.videoDesc.width = m.width;
    moov.videoDesc.height = m.height;
    moov.videoDesc.config = {m.sps, m.pps};
    moov.audioDesc.channels = m.channels;
    moov.audioDesc.sampleRate = m.sampleRate;
    CreateFixedSizeTrakMemory(&moov.video, 60, 40, true);
    CreateFixedSizeTrakMemory(&moov.audio, 60, 50, false);
    for (size_t k = 0; k < m.packets.size(); ++k) {
        const Packet& p = m.packets[k];
        if (o.kind == Kind::Engine) {
            Put16(f, p.type);
            Put16(f, p.key);
            Put32(f, p.time);
            Put32(f, uint32_t(p.data.size()));
            Put32(f, 0);
        }
        const uint64_t at = f.size();
        f.insert(f.end(), p.data.begin(), p.data.end());
        if (o.kind == Kind::Recorder) {
            uint8_t* entry = &f[l.qvmeStart + 16 * k];
            SetUINT16(entry, p.type);
            SetUINT16(entry + 2, p.key);
            SetUINT32(entry + 4, p.time);
            SetUINT32(entry + 8, uint32_t(p.data.size()));
            SetUINT32(entry + 12, uint32_t(at));
        }
        l.sampleStarts.push_back(o.kind == Kind::Engine ? at - 16 : at);
        l.sampleEnds.push_back(at + p.data.size());
        l.types.push_back(p.type);
        PushMoovData(&moov, p.type, uint32_t(at), uint32_t(p.data.size()), p.time, p.key);
    }
    l.moovStart = f.size();
    SetUINT32(&f[l.mdatStart], uint32_t(l.moovStart - l.mdatStart));
    Bytes box;
    WriteMoovBox(&moov, 1700000000, &box);
    DeleteMoovTables(&moov);
    f.insert(f.end(), box.begin(), box.end());
    return l;
}

// The file as a power loss at `cut` leaves it: nothing from `cut` on, mdat
// size 0, and (recorder) table entries only for samples written in full.
inline Bytes PowerLossAt(const Layout& l, uint64_t cut)
{
    Bytes f(l.file.begin(), l.file.begin() + long(cut));
    if (cut >= l.mdatStart + 4) SetUINT32(&f[l.mdatStart], 0);
    if (l.qvmeStart)
        for (size_t k = 0; k < l.sampleEnds.size(); ++k)
            if (l.sampleEnds[k] > cut && l.qvmeStart + 16 * (k + 1) <= f.size())
                std::fill_n(f.begin() + long(l.qvmeStart + 16 * k), 16, 0);
    return f;
}

// Samples complete before `cut`, in writing order.
inline size_t CompleteSamples(const Layout& l, uint64_t cut)
{
    size_t n = 0;
    while (n < l.sampleEnds.size() && l.sampleEnds[n] <= cut) ++n;
    return n;
}

}  // namespace mp4rec
