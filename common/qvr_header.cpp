#include "qvr_header.h"

#include <cstring>

#include "bytes_be.h"

namespace {

struct Out {
    std::vector<uint8_t> b;
    void u16(uint16_t v) { uint8_t t[2]; SetUINT16(t, v); b.insert(b.end(), t, t + 2); }
    void u32(uint32_t v) { uint8_t t[4]; SetUINT32(t, v); b.insert(b.end(), t, t + 4); }
    void u64(uint64_t v) { uint8_t t[8]; SetUINT64(t, v); b.insert(b.end(), t, t + 8); }
    void tag(const char* t) { b.insert(b.end(), t, t + 4); }
    void bytes(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        b.insert(b.end(), p, p + size);
    }
    void text(const char* t, const std::string& s)
    {
        u32(uint32_t(8 + s.size()));
        tag(t);
        bytes(s.data(), s.size());
    }
};

void PutTrack(Out& o, const QvrTrackFields& t)
{
    const size_t start = o.b.size();
    o.u32(0);
    o.tag("TRAK");
    o.u16(t.trackId);
    o.tag(t.video ? "VIDE" : "SOUN");
    o.tag(t.codec);
    if (t.video) {
        o.u16(t.width);
        o.u16(t.height);
        o.u32(t.bitrate);
    } else {
        o.u16(t.channels);
        o.u32(t.sampleRate);
        o.u32(t.bitrate);
    }
    o.u16(uint16_t(t.config.size()));
    for (const auto& record : t.config) {
        o.u16(uint16_t(record.size()));
        o.bytes(record.data(), record.size());
    }
    SetUINT32(o.b.data() + start, uint32_t(o.b.size() - start));
}

}  // namespace

QvrHeader BuildQvrHeader(const QvrInfoFields& f)
{
    Out o;
    o.tag("QVR1");
    o.u32(0);  // INFO size, below
    o.tag("INFO");
    if (f.serial) o.text("SNUM", *f.serial);
    if (f.startLocalMs) {
        o.u32(16);
        o.tag("STTM");
        o.u64(*f.startLocalMs);
    }
    if (f.name) o.text("NAME", *f.name);
    o.u32(12);
    o.tag("DURA");
    QvrHeader header;
    header.durationOffset = uint32_t(o.b.size());
    o.u32(0);
    for (const QvrTrackFields& t : f.tracks) PutTrack(o, t);
    SetUINT32(o.b.data() + 4, uint32_t(o.b.size() - 4));
    header.dataOffset = uint32_t(o.b.size());
    o.u32(0);
    o.tag("DATA");
    header.bytes = std::move(o.b);
    return header;
}
