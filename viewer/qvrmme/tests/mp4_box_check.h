/*
 * Parses a finished MP4 held in memory and reports the first rule it breaks. Check wraps the bytes
 * in a Checker, whose Walk splits the top level into boxes, notes where mdat and moov lie, then
 * takes each trak through ReadTrak, ReadEdts and ReadTables. Helpers record a problem through Fail
 * and return false or null, so callers just pass the failure up. The mdat limits have to be stored
 * before the tracks are read, because ReadTables compares sample positions with them. Results
 * gather in one File, whose error must be looked at before the rest is used.
 */
#pragma once

// Strict checker of the MP4 files the engine writes or repairs: box sizes
// nest exactly, the top level is ftyp, free, mdat and moov up to the end of
// the file (behind moov only a free box), and every track's tables agree
// with each other and with mdat. It gives the samples of each track so a
// test can compare them with what was written.

#include <cstdint>
#include <string>
#include <vector>

#include "bytes_be.h"

namespace mp4check {

struct Sample {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint64_t dts = 0;  // media time
    bool key = false;
};

struct Track {
    std::string handler;  // "vide" or "soun"
    std::string entry;    // sample entry four-character code
    uint32_t tkhdDuration = 0;
    uint32_t mdhdDuration = 0;
    uint32_t timescale = 0;
    // In the units stored in elst; ReadTables adds it to the media length without conversion.
    uint32_t emptyEdit = 0;  // length of a leading empty edit
    std::vector<uint8_t> stsd;
    std::vector<Sample> samples;
};

// After a failure the fields read so far stay filled, and tracks holds just those that passed
// ReadTrak.
struct File {
    std::string error;  // empty when the file passed
    uint64_t mdatPayload = 0;
    uint64_t mdatEnd = 0;
    uint64_t moovStart = 0;
    uint64_t moovEnd = 0;
    uint32_t mvhdDuration = 0;
    std::vector<Track> tracks;
};

// Positions are absolute: a box of size 20 at 100 has its payload at 108 and its end, one past the
// last byte, at 120.
struct Box {
    std::string type;
    uint64_t start = 0;
    uint64_t payload = 0;
    uint64_t end = 0;
};

class Checker {
public:
    explicit Checker(const std::vector<uint8_t>& bytes) : b_(bytes) {}

    File Run()
    {
        Walk();
        return file_;
    }

private:
    // Keeps the first message, as later ones may only follow from it. Returns false so that a
    // check can end in one statement; Walk also calls it without stopping.
    bool Fail(const std::string& why)
    {
        if (file_.error.empty()) file_.error = why;
        return false;
    }

    uint32_t U32(uint64_t at) const { return GetUINT32(&b_[at]); }

    // Children of [from, to): every box at least 8 bytes, inside its parent.
    bool Children(uint64_t from, uint64_t to, std::vector<Box>* boxes)
    {
        for (uint64_t at = from; at < to;) {
            if (to - at < 8) return Fail("a box header is cut at " + std::to_string(at));
            const uint32_t size = U32(at);
            // The sum is taken in 64 bits, so a size near 4 GiB can't wrap round. Sizes 0 and 1,
            // which MP4 uses for open-ended and 64-bit boxes, fail here too, and the lower limit
            // keeps the loop moving forward.
            if (size < 8 || at + size > to) return Fail("box size " + std::to_string(size) + " at " + std::to_string(at));
            boxes->push_back({std::string(reinterpret_cast<const char*>(&b_[at + 4]), 4), at, at + 8, at + size});
            at += size;
        }
        return true;
    }

    // Gives the first match as a pointer into the vector, which must stay unchanged while the
    // pointer is in use. Absence is recorded as an error, so the optional edts is looked for with
    // a plain loop instead.
    const Box* Find(const std::vector<Box>& boxes, const char* type)
    {
        for (const Box& box : boxes)
            if (box.type == type) return &box;
        Fail(std::string("missing ") + type);
        return nullptr;
    }

    void Walk()
    {
        std::vector<Box> top;
        if (!Children(0, b_.size(), &top)) return;
        const Box* moov = nullptr;
        const Box* mdat = nullptr;
        for (size_t i = 0; i < top.size(); ++i) {
            const Box& box = top[i];
            if (box.type == "moov") {
                moov = &box;
                const bool lastOrFree = i + 1 == top.size() || (i + 2 == top.size() && top[i + 1].type == "free");
                if (!lastOrFree) Fail("moov is followed by more than a free box");
            } else if (box.type == "mdat") {
                mdat = &box;
            } else if (box.type != "ftyp" && box.type != "free") {
                Fail("unexpected top-level box " + box.type);
            }
        }
        if (!mdat || !moov) {
            Fail("mdat or moov missing");
            return;
        }
        file_.mdatPayload = mdat->payload;
        file_.mdatEnd = mdat->end;
        file_.moovStart = moov->start;
        file_.moovEnd = moov->end;
        std::vector<Box> moovChildren;
        if (!Children(moov->payload, moov->end, &moovChildren)) return;
        const Box* mvhd = Find(moovChildren, "mvhd");
        if (!mvhd) return;
        // 108 bytes is the version 0 layout with 32-bit times. The offset below relies on it:
        // version and flags, two times and the timescale put the duration at 16.
        if (mvhd->end - mvhd->start != 108) Fail("mvhd size");
        file_.mvhdDuration = U32(mvhd->payload + 16);
        uint32_t longest = 0;
        for (const Box& box : moovChildren)
            if (box.type == "trak") {
                Track track;
                if (!ReadTrak(box, &track)) return;
                if (track.tkhdDuration > longest) longest = track.tkhdDuration;
                file_.tracks.push_back(track);
            }
        if (file_.tracks.empty()) Fail("no trak");
        if (file_.mvhdDuration != longest) Fail("mvhd duration is not the longest track's");
    }

    bool ReadTrak(const Box& trak, Track* track)
    {
        std::vector<Box> children;
        if (!Children(trak.payload, trak.end, &children)) return false;
        const Box* tkhd = Find(children, "tkhd");
        const Box* mdia = Find(children, "mdia");
        if (!tkhd || !mdia) return false;
        if (tkhd->end - tkhd->start != 92) return Fail("tkhd size");
        track->tkhdDuration = U32(tkhd->payload + 20);
        // This has to run before ReadTables, which needs emptyEdit.
        for (const Box& box : children)
            if (box.type == "edts" && !ReadEdts(box, track)) return false;
        std::vector<Box> mdiaChildren, minfChildren, stblChildren;
        if (!Children(mdia->payload, mdia->end, &mdiaChildren)) return false;
        const Box* mdhd = Find(mdiaChildren, "mdhd");
        const Box* hdlr = Find(mdiaChildren, "hdlr");
        const Box* minf = Find(mdiaChildren, "minf");
        if (!mdhd || !hdlr || !minf) return false;
        if (mdhd->end - mdhd->start != 32) return Fail("mdhd size");
        track->timescale = U32(mdhd->payload + 12);
        track->mdhdDuration = U32(mdhd->payload + 16);
        if (track->timescale == 0) return Fail("mdhd timescale 0");
        // Compared as stored, without converting between timescales.
        if (track->mdhdDuration != track->tkhdDuration) return Fail("mdhd and tkhd durations differ");
        track->handler = std::string(reinterpret_cast<const char*>(&b_[hdlr->payload + 8]), 4);
        if (b_[hdlr->end - 1] != 0) return Fail("hdlr name without its NUL");
        if (!Children(minf->payload, minf->end, &minfChildren)) return false;
        const Box* stbl = Find(minfChildren, "stbl");
        if (!stbl || !Find(minfChildren, "dinf")) return false;
        if (!Find(minfChildren, track->handler == "vide" ? "vmhd" : "smhd")) return false;
        if (!Children(stbl->payload, stbl->end, &stblChildren)) return false;
        return ReadTables(stblChildren, track);
    }

    bool ReadEdts(const Box& edts, Track* track)
    {
        std::vector<Box> children;
        if (!Children(edts.payload, edts.end, &children)) return false;
        const Box* elst = Find(children, "elst");
        if (!elst) return false;
        const uint32_t count = U32(elst->payload + 4);
        // Version 0 entries are 12 bytes: duration, media time and rate. Two entries need a
        // payload of 8 + 24 = 32 bytes.
        if (elst->payload + 8 + uint64_t(count) * 12 != elst->end) return Fail("elst size");
        // A media time of -1 marks an empty edit, which delays the start of the track. Just the
        // first entry is examined.
        if (count >= 1 && U32(elst->payload + 12) == 0xFFFFFFFFu) track->emptyEdit = U32(elst->payload + 8);
        return true;
    }

    // The count field at payload + 4 must match the box size exactly.
    bool CountedTable(const Box* box, uint32_t headerBytes, uint32_t entryBytes, uint32_t countAt, uint32_t* count)
    {
        // A null box comes from a failed Find, which has already recorded the error.
        if (!box) return false;
        if (box->end - box->payload < headerBytes) return Fail(box->type + " too short");
        *count = U32(box->payload + countAt);
        // stsz has a 12-byte header and 4-byte entries, so 3 samples need a payload of exactly 24
        // bytes. The 64-bit product keeps a huge count from wrapping to a matching size.
        if (box->payload + headerBytes + uint64_t(*count) * entryBytes != box->end) return Fail(box->type + " size");
        return true;
    }

    // Builds the samples in steps that depend on each other: stsz fixes their number and sizes,
    // stts gives the times, stsc and stco turn sizes into offsets, and stss marks the key samples
    // of video.
    bool ReadTables(const std::vector<Box>& stbl, Track* track)
    {
        const Box* stsd = Find(stbl, "stsd");
        uint32_t stts = 0, stsz = 0, stco = 0, stsc = 0, stss = 0;
        const Box* sttsBox = Find(stbl, "stts");
        const Box* stszBox = Find(stbl, "stsz");
        const Box* stcoBox = Find(stbl, "stco");
        const Box* stscBox = Find(stbl, "stsc");
        if (!stsd || !CountedTable(sttsBox, 8, 8, 4, &stts) || !CountedTable(stszBox, 12, 4, 8, &stsz) ||
            !CountedTable(stcoBox, 8, 4, 4, &stco) || !CountedTable(stscBox, 8, 12, 4, &stsc))
            return false;
        if (U32(stszBox->payload + 4) != 0) return Fail("stsz with a common size");
        track->stsd.assign(b_.begin() + long(stsd->start), b_.begin() + long(stsd->end));
        if (U32(stsd->payload + 4) != 1 || stsd->end - stsd->payload < 16) return Fail("stsd entry count");
        const uint32_t entrySize = U32(stsd->payload + 8);
        if (stsd->payload + 8 + entrySize != stsd->end) return Fail("stsd entry size");
        track->entry = std::string(reinterpret_cast<const char*>(&b_[stsd->payload + 12]), 4);

        track->samples.resize(stsz);
        for (uint32_t i = 0; i < stsz; ++i) track->samples[i].size = U32(stszBox->payload + 12 + 4 * i);
        // stts covers every sample exactly.
        uint64_t sample = 0, dts = 0;
        // Runs {2, 100} and {1, 50} give the times 0, 100 and 200 and leave dts at 250, the whole
        // media length.
        for (uint32_t i = 0; i < stts; ++i) {
            const uint32_t count = U32(sttsBox->payload + 8 + 8 * i), delta = U32(sttsBox->payload + 12 + 8 * i);
            if (count == 0) return Fail("stts run of 0 samples");
            for (uint32_t k = 0; k < count; ++k, ++sample) {
                // Tested before the write, so an oversized run can't index past samples.
                if (sample >= stsz) return Fail("stts covers more samples than stsz");
                track->samples[sample].dts = dts;
                dts += delta;
            }
        }
        if (sample != stsz) return Fail("stts covers fewer samples than stsz");
        // The duration may exceed the media by no more than the empty edit: 4000 of media with an
        // empty edit of 500 allows up to 4500.
        if (stsz && track->mdhdDuration > dts + track->emptyEdit) return Fail("mdhd duration past the media");
        // stsc expands over the stco chunks to exactly the stsz samples.
        sample = 0;
        uint32_t previousFirst = 0;
        for (uint32_t i = 0; i < stsc; ++i) {
            const uint32_t first = U32(stscBox->payload + 8 + 12 * i);
            const uint32_t perChunk = U32(stscBox->payload + 12 + 12 * i);
            // An entry holds until the next one's first chunk, and the last runs to the end of
            // stco. With 5 chunks and entries starting at 1 and 4, the ranges are 1 to 3 and 4 to
            // 5.
            const uint32_t next = i + 1 < stsc ? U32(stscBox->payload + 20 + 12 * i) : stco + 1;
            // previousFirst starts at 0, so a first chunk of 0 is refused as well, and the limit
            // on next keeps chunk - 1 inside stco.
            if (first <= previousFirst || next <= first || next > stco + 1 || perChunk == 0)
                return Fail("stsc entries out of order");
            if (U32(stscBox->payload + 16 + 12 * i) != 1) return Fail("stsc sample description index");
            previousFirst = first;
            for (uint32_t chunk = first; chunk < next; ++chunk) {
                // Samples lie back to back in a chunk: offset 1000 with sizes 10 and 20 puts them
                // at 1000 and 1010.
                uint64_t at = U32(stcoBox->payload + 8 + 4 * (chunk - 1));
                for (uint32_t k = 0; k < perChunk; ++k, ++sample) {
                    if (sample >= stsz) return Fail("stsc describes more samples than stsz");
                    track->samples[sample].offset = at;
                    at += track->samples[sample].size;
                }
            }
        }
        if (sample != stsz) return Fail("stsc describes fewer samples than stsz");
        // The ranges join up without gaps, so starting at chunk 1 means that no chunk is left out.
        if (stsc && U32(stscBox->payload + 8) != 1) return Fail("stsc does not start at chunk 1");
        for (const Sample& s : track->samples)
            if (s.offset < file_.mdatPayload || s.offset + s.size > file_.mdatEnd) return Fail("a sample lies outside mdat");
        if (track->handler == "vide") {
            const Box* stssBox = Find(stbl, "stss");
            if (!CountedTable(stssBox, 8, 4, 4, &stss)) return false;
            uint32_t previous = 0;
            for (uint32_t i = 0; i < stss; ++i) {
                const uint32_t number = U32(stssBox->payload + 8 + 4 * i);
                // Sample numbers count from 1, so 0 fails, as do repeats and numbers beyond the
                // last sample.
                if (number <= previous || number > stsz) return Fail("stss numbers out of order");
                track->samples[number - 1].key = true;
                previous = number;
            }
        }
        return true;
    }

    // A reference, so the bytes must outlive the Checker; the File it returns holds its own
    // copies.
    const std::vector<uint8_t>& b_;
    File file_;
};

inline File Check(const std::vector<uint8_t>& bytes)
{
    return Checker(bytes).Run();
}

}  // namespace mp4check
