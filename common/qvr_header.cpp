#include "qvr_header.h"

#include "bytes_be.h"

namespace {

void PutText(BeBytes& o, const char* tag, const std::string& text)
{
    const size_t chunk = o.open(tag);
    o.bytes(text.data(), text.size());
    o.close(chunk);
}

void PutTrack(BeBytes& o, const QvrTrackFields& t)
{
    const size_t start = o.open("TRAK");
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
    o.records(t.config);
    o.close(start);
}

}  // namespace

QvrHeader BuildQvrHeader(const QvrInfoFields& f)
{
    BeBytes o;
    o.tag("QVR1");
    o.u32(0);  // INFO size, below
    o.tag("INFO");
    if (f.serial) PutText(o, "SNUM", *f.serial);
    if (f.startLocalMs) {
        o.u32(16);
        o.tag("STTM");
        o.u64(*f.startLocalMs);
    }
    if (f.name) PutText(o, "NAME", *f.name);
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
