#pragma once

// Test-side writer of recordings in the recorder's container layout: an
// INFO chunk (SNUM, STTM, NAME, DURA, video and audio TRAK), a DATA chunk of
// records in time order (video before audio of the same time) and, when the
// recording is finished, the INDX chunk with one entry per IDR frame.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytes_be.h"

namespace qvrfix {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// False when the file could not be written whole.
inline bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

struct AccessUnit {
    Bytes payload;  // NAL units of one picture; the first without start code
    bool idr = false;
};

struct H264Stream {
    Bytes sps, pps;
    std::vector<AccessUnit> units;
};

// Splits an Annex B stream into pictures. Parameter sets go to the TRAK,
// delimiters are dropped, slices of one picture stay together. SEI is
// dropped too, or with keepSei opens the picture that follows it, behind
// the stream's own start code (of three bytes, as the encoder writes it).
inline H264Stream SplitAnnexB(const Bytes& es, bool keepSei = false)
{
    std::vector<std::pair<size_t, size_t>> nals;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= es.size()) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && es[end - 1] == 0) --end;
                nals.push_back({start, end});
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX) nals.push_back({start, es.size()});

    H264Stream out;
    bool seiFirst = false;  // the last unit holds an SEI that waits for its picture
    size_t previousEnd = 0;
    for (auto [b, e] : nals) {
        const int type = es[b] & 0x1F;
        Bytes nal(es.begin() + static_cast<long>(b), es.begin() + static_cast<long>(e));
        if (type == 7) out.sps = nal;
        else if (type == 8) out.pps = nal;
        else if (type == 6 && keepSei) {
            out.units.push_back({nal, false});
            seiFirst = true;
        } else if (type == 1 || type == 5) {
            const bool firstSlice = (es[b + 1] & 0x80) != 0;  // first_mb_in_slice == 0
            if (seiFirst) {
                Bytes& p = out.units.back().payload;
                p.insert(p.end(), es.begin() + static_cast<long>(previousEnd), es.begin() + static_cast<long>(e));
                out.units.back().idr = type == 5;
                seiFirst = false;
            } else if (firstSlice || out.units.empty()) {
                out.units.push_back({nal, type == 5});
            } else {
                Bytes& p = out.units.back().payload;
                const uint8_t sc[4] = {0, 0, 0, 1};
                p.insert(p.end(), sc, sc + 4);
                p.insert(p.end(), nal.begin(), nal.end());
            }
        }
        previousEnd = e;
    }
    return out;
}

struct Record {
    uint16_t streamId;
    uint32_t time;
    Bytes payload;
    bool idr = false;
};

struct Options {
    std::string serial = "SN0001";
    std::string name = "Stavik";
    uint64_t startTime = 1700000000000ULL;
    uint16_t width = 640, height = 480;
    uint32_t videoBitrate = 2000000;
    uint32_t audioBitrate = 32768;
    std::string audioCodec = "G726";  // codec tag of the audio TRAK
    bool withAudio = true;
    bool audioTrakFirst = false;
    bool thirdTrak = false;
    bool finished = true;
    bool keepSei = false;  // the encoder's SEI opens its picture's record
};

struct Layout {
    Bytes file;
    uint64_t duraOffset = 0;
    uint64_t dataHeaderOffset = 0;
    std::vector<uint64_t> recordOffsets;  // start of each record, in file order
    std::vector<bool> idr;                // of each record: an IDR picture
    uint64_t indxOffset = 0;              // start of the INDX chunk header
};

inline void Put16(Bytes& b, uint16_t v) { uint8_t t[2]; SetUINT16(t, v); b.insert(b.end(), t, t + 2); }
inline void Put32(Bytes& b, uint32_t v) { uint8_t t[4]; SetUINT32(t, v); b.insert(b.end(), t, t + 4); }
inline void Put64(Bytes& b, uint64_t v) { uint8_t t[8]; SetUINT64(t, v); b.insert(b.end(), t, t + 8); }
inline void PutTag(Bytes& b, const char* tag)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag[i]));
}
inline void PutChunk(Bytes& b, const char* tag, const Bytes& body)
{
    Put32(b, static_cast<uint32_t>(8 + body.size()));
    PutTag(b, tag);
    b.insert(b.end(), body.begin(), body.end());
}

// One record of DATA: the 12-byte header, then the payload.
inline void PutRecord(Bytes& b, const Record& r, uint16_t streamId)
{
    Put32(b, static_cast<uint32_t>(12 + r.payload.size()));
    Put16(b, 12);
    Put16(b, streamId);
    Put32(b, r.time);
    b.insert(b.end(), r.payload.begin(), r.payload.end());
}

inline Bytes VideoTrak(const H264Stream& h, const Options& o, uint16_t id)
{
    Bytes t;
    Put16(t, id); PutTag(t, "VIDE"); PutTag(t, "H264");
    Put16(t, o.width); Put16(t, o.height); Put32(t, o.videoBitrate); Put16(t, 2);
    Put16(t, static_cast<uint16_t>(h.sps.size())); t.insert(t.end(), h.sps.begin(), h.sps.end());
    Put16(t, static_cast<uint16_t>(h.pps.size())); t.insert(t.end(), h.pps.begin(), h.pps.end());
    return t;
}

inline Bytes AudioTrak(const Options& o, uint16_t id)
{
    Bytes t;
    Put16(t, id); PutTag(t, "SOUN"); PutTag(t, o.audioCodec.c_str());
    Put16(t, 1); Put32(t, 8000); Put32(t, o.audioBitrate); Put16(t, 0);
    return t;
}

// Interleaves video at 30 fps and 256-byte audio blocks (64 ms) by time.
inline std::vector<Record> Interleave(const H264Stream& h, const Bytes& g726, bool withAudio)
{
    std::vector<Record> recs;
    size_t a = 0;
    const size_t audioBlocks = withAudio ? g726.size() / 256 : 0;
    for (size_t v = 0; v < h.units.size() || a < audioBlocks;) {
        const uint32_t vt = static_cast<uint32_t>(v * 1000 / 30);
        const uint32_t at = static_cast<uint32_t>(a * 64);
        if (v < h.units.size() && (a >= audioBlocks || vt <= at)) {
            recs.push_back({1, vt, h.units[v].payload, h.units[v].idr});
            ++v;
        } else {
            Bytes block(g726.begin() + static_cast<long>(a * 256), g726.begin() + static_cast<long>((a + 1) * 256));
            recs.push_back({2, at, block, false});
            ++a;
        }
    }
    return recs;
}

inline Layout Build(const H264Stream& h, const std::vector<Record>& recs, const Options& o)
{
    Layout l;
    Bytes& f = l.file;
    PutTag(f, "QVR1");
    const uint16_t videoId = o.audioTrakFirst ? 2 : 1;
    Bytes info;
    PutChunk(info, "SNUM", Bytes(o.serial.begin(), o.serial.end()));
    Bytes sttm; Put64(sttm, o.startTime); PutChunk(info, "STTM", sttm);
    PutChunk(info, "NAME", Bytes(o.name.begin(), o.name.end()));
    const size_t duraInInfo = info.size() + 8;
    Bytes dura; Put32(dura, 0); PutChunk(info, "DURA", dura);
    if (o.audioTrakFirst && o.withAudio) PutChunk(info, "TRAK", AudioTrak(o, 1));
    PutChunk(info, "TRAK", VideoTrak(h, o, videoId));
    if (!o.audioTrakFirst && o.withAudio) PutChunk(info, "TRAK", AudioTrak(o, 2));
    if (o.thirdTrak) PutChunk(info, "TRAK", AudioTrak(o, 3));
    PutChunk(f, "INFO", info);
    l.duraOffset = 4 + 8 + duraInInfo;
    l.dataHeaderOffset = f.size();
    Put32(f, 0); PutTag(f, "DATA");

    Bytes index;
    uint32_t lastTime = 0;
    for (const Record& r : recs) {
        l.recordOffsets.push_back(f.size());
        l.idr.push_back(r.streamId == 1 && r.idr);
        if (r.streamId == 1 && r.idr) { Put32(index, r.time); Put32(index, static_cast<uint32_t>(f.size())); }
        PutRecord(f, r, r.streamId == 1 ? videoId : static_cast<uint16_t>(videoId == 1 ? 2 : 1));
        lastTime = r.time;
    }
    if (!o.finished) return l;
    l.indxOffset = f.size();
    PutChunk(f, "INDX", index);
    SetUINT32(&f[l.duraOffset], lastTime ? lastTime : 1);
    SetUINT32(&f[l.dataHeaderOffset], static_cast<uint32_t>(l.indxOffset - l.dataHeaderOffset));
    return l;
}

#ifdef TEST_DATA_DIR
inline std::string DataDir() { return TEST_DATA_DIR; }

// The shared fixture recording: 4 s of 640x480 H.264 with G.726-32 sound.
inline Layout MakeRecording(const Options& o = {}, std::string h264 = "h264_640x480.h264")
{
    const H264Stream h = SplitAnnexB(ReadFile(DataDir() + "/" + h264), o.keepSei);
    const Bytes g726 = ReadFile(DataDir() + "/tone_8k.g726");
    return Build(h, Interleave(h, g726, o.withAudio), o);
}

#endif

}  // namespace qvrfix
