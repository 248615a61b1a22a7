#pragma once

// Test-side writer of small MP4 files: ftyp, an optional free box with the
// maker's sttm, mdat with made-up sample bytes, and a moov whose tracks are
// described by their sample tables as given (so that a test can state
// exactly the tables a reader has to walk).

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytes_be.h"

namespace mp4fix {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) { uint8_t t[2]; SetUINT16(t, uint16_t(v)); b.insert(b.end(), t, t + 2); }
inline void Put32(Bytes& b, uint32_t v) { uint8_t t[4]; SetUINT32(t, v); b.insert(b.end(), t, t + 4); }
inline void Put64(Bytes& b, uint64_t v) { uint8_t t[8]; SetUINT64(t, v); b.insert(b.end(), t, t + 8); }
inline void PutZeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

inline Bytes Box(const char* type, const Bytes& body)
{
    Bytes out;
    Put32(out, uint32_t(8 + body.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes FullBox(const char* type, uint32_t versionFlags, const Bytes& body)
{
    Bytes b;
    Put32(b, versionFlags);
    b.insert(b.end(), body.begin(), body.end());
    return Box(type, b);
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Track {
    bool video = true;
    uint32_t trackId = 1;
    uint32_t timescale = 30000;
    std::vector<std::pair<uint32_t, uint32_t>> stts;            // {count, delta}
    std::vector<std::array<uint32_t, 3>> stsc = {{1, 1, 1}};    // {first chunk, samples per chunk, description}
    std::vector<uint32_t> sizes;                                // per sample (constantSize 0)
    uint32_t constantSize = 0;
    uint32_t sampleCount = 0;                                   // with constantSize
    std::vector<uint32_t> chunkOffsets;                         // filled by Build when empty
    std::vector<uint32_t> sync;                                 // stss; none when empty
    std::vector<std::pair<int64_t, uint64_t>> edits;            // {media time, segment duration}
    std::vector<int32_t> ctts;                                  // composition offset per sample; none when empty
    uint8_t cttsVersion = 0;                                    // 1: signed offsets
};

inline Bytes SampleEntry(const Track& t)
{
    Bytes e;
    PutZeros(e, 6);
    Put16(e, 1);
    if (t.video) {
        PutZeros(e, 16);
        Put16(e, 64);
        Put16(e, 48);
        Put32(e, 0x00480000);
        Put32(e, 0x00480000);
        PutZeros(e, 4);
        Put16(e, 1);
        PutZeros(e, 32);
        Put16(e, 0x18);
        Put16(e, 0xFFFF);
        const Bytes avcC = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
        return Box("avc1", Cat({e, Box("avcC", avcC)}));
    }
    PutZeros(e, 8);
    Put16(e, 1);
    Put16(e, 16);
    PutZeros(e, 4);
    Put32(e, 8000u << 16);
    // ES descriptor with an AudioSpecificConfig of AAC-LC, 8000 Hz, mono.
    const Bytes esds = {3, 25, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0x3E, 0x80, 0, 0, 0x3E, 0x80, 5, 2, 0x15, 0x88, 6, 1, 2};
    Bytes esdsBody;
    Put32(esdsBody, 0);
    esdsBody.insert(esdsBody.end(), esds.begin(), esds.end());
    return Box("mp4a", Cat({e, Box("esds", esdsBody)}));
}

inline uint32_t SampleCount(const Track& t)
{
    return t.constantSize ? t.sampleCount : uint32_t(t.sizes.size());
}

inline Bytes Trak(const Track& t, uint64_t durationMs)
{
    Bytes tkhd;
    PutZeros(tkhd, 8);
    Put32(tkhd, t.trackId);
    PutZeros(tkhd, 4);
    Put32(tkhd, uint32_t(durationMs));
    PutZeros(tkhd, 8 + 8 + 36);
    Put32(tkhd, t.video ? 64u << 16 : 0);
    Put32(tkhd, t.video ? 48u << 16 : 0);
    Bytes mdhd;
    PutZeros(mdhd, 8);
    Put32(mdhd, t.timescale);
    Put32(mdhd, 0);
    Put16(mdhd, 0);
    Put16(mdhd, 0);
    Bytes hdlr;
    Put32(hdlr, 0);
    hdlr.insert(hdlr.end(), t.video ? "vide" : "soun", (t.video ? "vide" : "soun") + 4);
    PutZeros(hdlr, 13);
    Bytes stsd;
    Put32(stsd, 1);
    const Bytes entry = SampleEntry(t);
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    Bytes stts;
    Put32(stts, uint32_t(t.stts.size()));
    for (auto [count, delta] : t.stts) { Put32(stts, count); Put32(stts, delta); }
    Bytes stsc;
    Put32(stsc, uint32_t(t.stsc.size()));
    for (const auto& e : t.stsc) for (uint32_t v : e) Put32(stsc, v);
    Bytes stsz;
    Put32(stsz, t.constantSize);
    Put32(stsz, SampleCount(t));
    if (!t.constantSize) for (uint32_t s : t.sizes) Put32(stsz, s);
    Bytes stco;
    Put32(stco, uint32_t(t.chunkOffsets.size()));
    for (uint32_t o : t.chunkOffsets) Put32(stco, o);
    Bytes stbl = Cat({FullBox("stsd", 0, stsd), FullBox("stts", 0, stts), FullBox("stsc", 0, stsc),
                      FullBox("stsz", 0, stsz), FullBox("stco", 0, stco)});
    if (!t.ctts.empty()) {
        Bytes ctts;
        Put32(ctts, uint32_t(t.ctts.size()));
        for (int32_t offset : t.ctts) { Put32(ctts, 1); Put32(ctts, uint32_t(offset)); }
        stbl = Cat({stbl, FullBox("ctts", uint32_t(t.cttsVersion) << 24, ctts)});
    }
    if (!t.sync.empty()) {
        Bytes stss;
        Put32(stss, uint32_t(t.sync.size()));
        for (uint32_t s : t.sync) Put32(stss, s);
        stbl = Cat({stbl, FullBox("stss", 0, stss)});
    }
    const Bytes minf = Box("minf", Cat({FullBox(t.video ? "vmhd" : "smhd", 0, Bytes(t.video ? 8 : 4, 0)),
                                         Box("stbl", stbl)}));
    Bytes trak = Cat({FullBox("tkhd", 3, tkhd)});
    if (!t.edits.empty()) {
        Bytes elst;
        Put32(elst, uint32_t(t.edits.size()));
        for (auto [media, duration] : t.edits) {
            Put32(elst, uint32_t(duration));
            Put32(elst, uint32_t(int32_t(media)));
            Put32(elst, 0x00010000);
        }
        trak = Cat({trak, Box("edts", FullBox("elst", 0, elst))});
    }
    return Box("trak", Cat({trak, Box("mdia", Cat({FullBox("mdhd", 0, mdhd), FullBox("hdlr", 0, hdlr), minf}))}));
}

struct Movie {
    std::vector<Track> tracks;
    uint64_t startTime = 0;  // sttm, written when non-zero
    uint64_t durationMs = 4000;
    bool moovFirst = false;
    size_t mdatBytes = 0;  // at least this much sample data (padding after the samples)
};

// The file, with chunk offsets filled in where the test left them empty
// (one chunk per stsc run entry layout is up to the test: here every
// chunk of every track gets its bytes in mdat, tracks one after another).
inline Bytes Build(Movie m)
{
    const Bytes ftyp = Box("ftyp", Cat({Bytes{'i', 's', 'o', 'm'}, Bytes{0, 0, 2, 0}, Bytes{'i', 's', 'o', 'm'}}));
    Bytes free;
    if (m.startTime) {
        Bytes sttm;
        Put64(sttm, m.startTime);
        free = Box("free", Box("sttm", sttm));
    }
    // Sample bytes: each sample is filled with its own number's low byte.
    Bytes payload;
    std::vector<std::vector<uint32_t>> offsets(m.tracks.size());
    std::vector<Bytes> samples(m.tracks.size());
    for (size_t i = 0; i < m.tracks.size(); ++i) {
        Track& t = m.tracks[i];
        const uint32_t count = SampleCount(t);
        uint32_t sample = 0;
        const bool given = !t.chunkOffsets.empty();
        for (uint32_t chunk = 1; sample < count; ++chunk) {
            uint32_t perChunk = 0;
            for (const auto& e : t.stsc) if (e[0] <= chunk) perChunk = e[1];
            if (!given) offsets[i].push_back(uint32_t(payload.size()));
            for (uint32_t k = 0; k < perChunk && sample < count; ++k, ++sample) {
                const uint32_t size = t.constantSize ? t.constantSize : t.sizes[sample];
                payload.insert(payload.end(), size, uint8_t(sample + 1));
            }
        }
    }
    if (payload.size() < m.mdatBytes) payload.resize(m.mdatBytes);
    auto moovWith = [&](uint32_t mdatBody) {
        Bytes mvhd;
        PutZeros(mvhd, 8);
        Put32(mvhd, 1000);
        Put32(mvhd, uint32_t(m.durationMs));
        Put32(mvhd, 0x00010000);
        Put16(mvhd, 0x0100);
        PutZeros(mvhd, 10 + 36 + 24);
        Put32(mvhd, uint32_t(m.tracks.size() + 1));
        Bytes body = FullBox("mvhd", 0, mvhd);
        for (size_t i = 0; i < m.tracks.size(); ++i) {
            Track t = m.tracks[i];
            if (t.chunkOffsets.empty())
                for (uint32_t o : offsets[i]) t.chunkOffsets.push_back(o + mdatBody);
            body = Cat({body, Trak(t, m.durationMs)});
        }
        return Box("moov", body);
    };
    const size_t head = ftyp.size() + free.size();
    if (m.moovFirst) {
        const size_t moovSize = moovWith(0).size();
        return Cat({ftyp, free, moovWith(uint32_t(head + moovSize + 8)), Box("mdat", payload)});
    }
    return Cat({ftyp, free, Box("mdat", payload), moovWith(uint32_t(head + 8))});
}

}  // namespace mp4fix
