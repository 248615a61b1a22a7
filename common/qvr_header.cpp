/*
 * Builds the big-endian pieces of a recording: the file header in a growing buffer, record headers
 * in the caller's memory and the index as already encoded entries. Values unknown at first are
 * written as zero: BuildQvrHeader fills the INFO size itself, while the duration and DATA size
 * wait for QvrFinishPatches, which needs the offsets returned with the header.
 */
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
        // 4 bytes of size, 4 of tag and 8 of value.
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
    // INFO starts behind the 4-byte "QVR1" tag. This has to run before the DATA header is
    // appended, or those bytes would count as INFO.
    SetUINT32(o.b.data() + 4, uint32_t(o.b.size() - 4));
    header.dataOffset = uint32_t(o.b.size());
    o.u32(0);
    o.tag("DATA");
    header.bytes = std::move(o.b);
    return header;
}

void PutQvrRecordHeader(uint8_t* out, uint32_t payloadSize, uint16_t stream, uint32_t time, uint16_t extensionSize)
{
    const uint32_t headerSize = kQvrRecordHeaderSize + extensionSize;
    // 100 payload bytes behind 4 extension bytes give a header size of 16 and a record size of
    // 116.
    SetUINT32(out, headerSize + payloadSize);
    SetUINT16(out + 4, uint16_t(headerSize));
    SetUINT16(out + 6, stream);
    SetUINT32(out + 8, time);
}

void QvrIndex::Add(uint32_t time, uint32_t recordOffset)
{
    uint8_t entry[kQvrIndexEntrySize];
    SetUINT32(entry, time);
    SetUINT32(entry + 4, recordOffset);
    entries_.insert(entries_.end(), entry, entry + kQvrIndexEntrySize);
}

void QvrIndex::RetimeLast(uint32_t time)
{
    // Replaces the first four bytes of the last entry and keeps its record offset.
    if (!entries_.empty()) SetUINT32(&entries_[entries_.size() - kQvrIndexEntrySize], time);
}

std::vector<uint8_t> QvrIndex::Chunk() const
{
    BeBytes o;
    o.u32(uint32_t(ChunkSize()));
    o.tag("INDX");
    o.bytes(entries_.data(), entries_.size());
    return std::move(o.b);
}

std::array<QvrPatch, 2> QvrFinishPatches(uint32_t durationOffset, uint32_t dataOffset, uint32_t lastTime,
                                         uint64_t dataEnd)
{
    // With dataOffset 200 and dataEnd 1200 the DATA size is 1000, its own header included.
    return {{{durationOffset, lastTime ? lastTime : 1}, {dataOffset, uint32_t(dataEnd - dataOffset)}}};
}
