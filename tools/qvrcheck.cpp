// qvrcheck: strict structural check of a QVR file, as the recorder or the
// viewer's engine writes it, and extraction of its video (Annex B with the
// track's SPS/PPS) and G.726 sound.
//
//   qvrcheck FILE [--extract-h264 OUT] [--extract-g726 OUT] [--dura-slack MS]
//
// Prints one "key=value ..." summary line and one "error: ..." line per
// fault. Exit status: 0 a finished file, 2 an unfinished file (power cut:
// DURA and DATA still 0, no INDX) whose complete records are sound, 1 a
// broken file, 64 bad usage.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bytes_be.h"

namespace {

// Reads a whole recording into memory, walks its chunks from the front and prints what it found. A
// chunk is a 32-bit size that counts its own 8-byte header, then a four-letter tag, so each step's
// end is the next step's start. The INFO walk must succeed before DATA can be located, and the
// records collected from DATA are what the index check, the duration check and the extraction work
// on. Faults gather in one shared report instead of being thrown, and an empty fault list is what
// permits extraction and an exit status other than 1.
struct Options {
    std::string file;
    std::string h264_out;
    std::string g726_out;
    // Largest accepted distance in ms between DURA and the last record time; a distance equal to
    // it still passes.
    uint32_t dura_slack_ms = 100;
};

struct Record {
    // Counted from the start of the file, not of DATA: index entries are matched against it and
    // extraction uses it to find the payload again.
    uint32_t offset;
    uint32_t size;
    uint16_t stream;
    uint32_t time;
    // Set for stream 1 alone; audio records keep false.
    bool idr;
};

struct Report {
    std::vector<std::string> errors;
    // Becomes "unfinished" when the DATA size is 0. It says nothing about faults: a broken file
    // can carry either state.
    std::string state = "finished";
    uint32_t width = 0, height = 0, bitrate = 0, duration = 0;
    uint64_t start_ms = 0;
    std::vector<uint8_t> sps, pps;
    // Complete records in file order. After a fault that stops the walk, the ones before it remain
    // here.
    std::vector<Record> records;
    uint32_t index_entries = 0;
    bool partial_tail = false;

    // Recording a fault does not stop anything by itself; the caller decides whether what follows
    // can still be read.
    void fail(const std::string& what) { errors.push_back(what); }
};

// Gives an empty string when fewer than four bytes remain, so comparing with a tag doubles as a
// bounds check. A match at off + 4 proves that the size field at off can be read too.
std::string tag_at(const std::vector<uint8_t>& d, size_t off) {
    return off + 4 <= d.size() ? std::string(reinterpret_cast<const char*>(&d[off]), 4) : std::string();
}

// Looks for the first slice among the NAL units of one record. The payload starts directly with a
// NAL header, and further units follow 00 00 01 start codes. For 06 .. 00 00 01 65 .. the first
// type is 6, which is skipped, and 0x65 & 0x1F = 5 gives true.
bool is_idr(const uint8_t* p, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        int type = p[pos] & 0x1F;
        if (type == 5) {
            return true;
        }
        // Another kind of slice settles the answer, so the rest of a large picture is not scanned.
        if (type >= 1 && type <= 4) {
            return false;
        }
        size_t i = pos + 1;
        while (i + 3 <= n && !(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)) {
            ++i;
        }
        if (i + 3 > n) {
            return false;
        }
        pos = i + 3;
    }
    return false;
}

// One sub-chunk of INFO with its expected tag; returns the next offset.
size_t check_sub(const std::vector<uint8_t>& d, size_t off, const char* tag, Report& r) {
    // The size field is read only after this test has shown that the 8-byte header lies in the
    // file.
    if (off + 8 > d.size() || tag_at(d, off + 4) != tag) {
        r.fail(std::string("INFO: expected ") + tag + " at offset " + std::to_string(off));
        return 0;
    }
    uint32_t size = GetUINT32(&d[off]);
    // A size below 8 could not cover its own header, and 0 would leave the walk on the same spot.
    if (size < 8 || off + size > d.size()) {
        r.fail(std::string(tag) + ": bad size " + std::to_string(size));
        return 0;
    }
    return off + size;
}

// An INFO sub-chunk that may be absent (recordings the viewer's engine
// writes have no STTM, and SNUM and NAME only when their source gave a
// serial and a name): the offset behind it, off when it is absent, 0 on a
// fault.
size_t optional_sub(const std::vector<uint8_t>& d, size_t off, const char* tag, Report& r) {
    // A missing chunk yields off unchanged, so callers compare the result with off to tell absent
    // from present. An unexpected tag is therefore reported by the next mandatory check_sub, not
    // here.
    return tag_at(d, off + 4) == tag ? check_sub(d, off, tag, r) : off;
}

void parse_video_trak(const std::vector<uint8_t>& d, size_t off, size_t end, Report& r) {
    size_t p = off + 8;
    // 32 is the smallest possible track: 8 bytes of header, 20 of fixed fields and two 2-byte
    // lengths. This test comes first because the reads behind it rely on that room.
    if (end - off < 32 || GetUINT16(&d[p]) != 1 || tag_at(d, p + 2) != "VIDE" || tag_at(d, p + 6) != "H264") {
        r.fail("video TRAK: expected track 1 VIDE H264");
        return;
    }
    r.width = GetUINT16(&d[p + 10]);
    r.height = GetUINT16(&d[p + 12]);
    r.bitrate = GetUINT32(&d[p + 14]);
    if (GetUINT16(&d[p + 18]) != 2) {
        r.fail("video TRAK: expected 2 parameter sets");
        return;
    }
    size_t q = p + 20;
    uint16_t sps_len = GetUINT16(&d[q]);
    // The extra 2 keeps room for the PPS length, which is read next.
    if (q + 2 + sps_len + 2 > end) {
        r.fail("video TRAK: SPS runs past the track");
        return;
    }
    r.sps.assign(&d[q + 2], &d[q + 2] + sps_len);
    q += 2 + sps_len;
    uint16_t pps_len = GetUINT16(&d[q]);
    // Demands an exact fit, so stray bytes behind the PPS are a fault too. With an SPS of 20 bytes
    // and a PPS of 4 the track must be 32 + 20 + 4 = 56 bytes.
    if (q + 2 + pps_len != end) {
        r.fail("video TRAK: size is not 32 + SPS + PPS");
        return;
    }
    r.pps.assign(&d[q + 2], &d[q + 2] + pps_len);
    // The low five bits of a NAL header are its type: 7 is an SPS, 8 a PPS. The length tests come
    // first because an empty set has no byte 0.
    if (sps_len == 0 || (r.sps[0] & 0x1F) != 7 || pps_len == 0 || (r.pps[0] & 0x1F) != 8) {
        r.fail("video TRAK: parameter sets are not an SPS and a PPS");
    }
}

void check_audio_trak(const std::vector<uint8_t>& d, size_t off, size_t end, Report& r) {
    size_t p = off + 8;
    // The length is tested first, since the last field read ends exactly at byte 30 of the track.
    if (end - off != 30 || GetUINT16(&d[p]) != 2 || tag_at(d, p + 2) != "SOUN" || tag_at(d, p + 6) != "G726" ||
        GetUINT16(&d[p + 10]) != 1 || GetUINT32(&d[p + 12]) != 8000 || GetUINT16(&d[p + 20]) != 0) {
        r.fail("audio TRAK: expected 30 bytes, track 2 SOUN G726 mono 8000 Hz, no configuration");
    }
}

// Walks INFO; returns the offset just behind it, or 0.
size_t check_info(const std::vector<uint8_t>& d, Report& r) {
    if (tag_at(d, 0) != "QVR1") {
        r.fail("magic is not QVR1");
        return 0;
    }
    if (tag_at(d, 8) != "INFO") {
        r.fail("first chunk is not INFO");
        return 0;
    }
    // The magic takes the first 4 bytes, so INFO starts at offset 4 and its size counts from
    // there.
    const size_t info_end = 4 + GetUINT32(&d[4]);
    if (info_end > d.size()) {
        r.fail("INFO runs past the file");
        return 0;
    }
    size_t off = 12;
    size_t next = optional_sub(d, off, "SNUM", r);
    if (!next) return 0;
    off = next;
    if (!(next = optional_sub(d, off, "STTM", r))) return 0;
    // 8 bytes of header and one 64-bit time make 16. When the chunk is absent start_ms stays 0.
    if (next != off && next - off != 16) {
        r.fail("STTM size is not 16");
        return 0;
    }
    if (next != off) {
        r.start_ms = GetUINT64(&d[off + 8]);
    }
    off = next;
    if (!(next = optional_sub(d, off, "NAME", r))) return 0;
    off = next;
    if (!(next = check_sub(d, off, "DURA", r))) return 0;
    if (next - off != 12) {
        r.fail("DURA size is not 12");
        return 0;
    }
    r.duration = GetUINT32(&d[off + 8]);
    off = next;
    if (!(next = check_sub(d, off, "TRAK", r))) return 0;
    // Its faults do not end the walk, because the track's size already tells where the next chunk
    // begins.
    parse_video_trak(d, off, next, r);
    // A recording without sound has no audio TRAK.
    if (next != info_end) {
        off = next;
        if (!(next = check_sub(d, off, "TRAK", r))) return 0;
        check_audio_trak(d, off, next, r);
    }
    if (next != info_end) {
        r.fail("INFO size does not equal the sum of its sub-chunks");
        return 0;
    }
    return info_end;
}

// Walks the records from `begin` to `end`; an unfinished file may end in
// a partial record.
void walk_records(const std::vector<uint8_t>& d, size_t begin, size_t end, bool unfinished, Report& r) {
    std::map<uint16_t, uint32_t> last_time;
    size_t off = begin;
    while (off < end) {
        // Both tests precede any other use of the record: the first makes its 12-byte header
        // readable, the second its payload.
        if (off + 12 > end || off + GetUINT32(&d[off]) > end) {
            if (unfinished) {
                r.partial_tail = true;
            } else {
                r.fail("record at " + std::to_string(off) + " runs past DATA");
            }
            return;
        }
        Record rec{static_cast<uint32_t>(off), GetUINT32(&d[off]), GetUINT16(&d[off + 6]), GetUINT32(&d[off + 8]),
                   false};
        // Ends the walk, because the size can no longer be relied on to find the next record; a
        // size of 0 would repeat this one forever.
        if (rec.size < 12 || GetUINT16(&d[off + 4]) != 12 || (rec.stream != 1 && rec.stream != 2)) {
            r.fail("record at " + std::to_string(off) + ": bad size, header size or stream id");
            return;
        }
        // 12 bytes of header and 256 of sound. The size still leads to the next record, so the
        // walk goes on.
        if (rec.stream == 2 && rec.size != 268) {
            r.fail("audio record at " + std::to_string(off) + " is not 268 bytes");
        }
        if (rec.stream == 1) {
            rec.idr = is_idr(&d[off + 12], rec.size - 12);
        }
        auto it = last_time.find(rec.stream);
        // Times are compared within one stream only, so sound and video may interleave with times
        // that step back between them. Equal times pass.
        if (it != last_time.end() && rec.time < it->second) {
            r.fail("record at " + std::to_string(off) + ": time goes back");
        }
        last_time[rec.stream] = rec.time;
        r.records.push_back(rec);
        off += rec.size;
    }
}

// True when the file ends at end, or with a SKIP chunk from end to its
// last byte (a repair covers what a cut left behind the index with it).
bool ends_at(const std::vector<uint8_t>& d, size_t end) {
    if (end == d.size()) {
        return true;
    }
    return end + 8 <= d.size() && tag_at(d, end + 4) == "SKIP" && end + GetUINT32(&d[end]) == d.size();
}

void check_index(const std::vector<uint8_t>& d, size_t off, Report& r) {
    if (tag_at(d, off + 4) != "INDX") {
        r.fail("INDX does not follow DATA");
        return;
    }
    const uint32_t size = GetUINT32(&d[off]);
    // Entries take 8 bytes each behind the 8-byte header and at least one is required: a size of
    // 32 means (32 - 8) / 8 = 3 entries.
    if (size < 16 || (size - 8) % 8 != 0 || off + size > d.size() || !ends_at(d, off + size)) {
        r.fail("INDX size is wrong or the file does not end with it");
        return;
    }
    // Holds pointers into r.records, which must not grow while this map is in use.
    std::map<uint32_t, const Record*> by_offset;
    size_t idr_count = 0;
    for (const Record& rec : r.records) {
        by_offset[rec.offset] = &rec;
        idr_count += rec.idr ? 1 : 0;
    }
    r.index_entries = (size - 8) / 8;
    for (uint32_t i = 0; i < r.index_entries; ++i) {
        uint32_t t = GetUINT32(&d[off + 8 + 8 * i]);
        uint32_t at = GetUINT32(&d[off + 12 + 8 * i]);
        auto it = by_offset.find(at);
        if (it == by_offset.end() || it->second->stream != 1 || !it->second->idr || it->second->time != t) {
            r.fail("index entry " + std::to_string(i) + " does not point at an IDR record of the same time");
        }
    }
    if (r.index_entries != idr_count) {
        r.fail("index has " + std::to_string(r.index_entries) + " entries for " + std::to_string(idr_count) +
               " IDR records");
    }
}

void check_duration(const Options& o, Report& r) {
    uint32_t last = 0;
    for (const Record& rec : r.records) {
        last = std::max(last, rec.time);
    }
    // When all times are 0 a duration of 1 is expected, as 0 is the DURA of an unfinished file.
    const uint32_t expected = last == 0 ? 1 : last;
    // Subtracts the smaller from the larger because the values are unsigned. DURA 5000 against a
    // last time of 5080 gives 80, which the default slack accepts.
    const uint32_t diff = r.duration > expected ? r.duration - expected : expected - r.duration;
    if (diff > o.dura_slack_ms) {
        r.fail("DURA " + std::to_string(r.duration) + " is not the last record time " + std::to_string(last));
    }
}

Report check(const std::vector<uint8_t>& d, const Options& o) {
    Report r;
    if (d.size() < 12) {
        r.fail("file too short");
        return r;
    }
    const size_t data_off = check_info(d, r);
    if (data_off == 0) {
        return r;
    }
    if (tag_at(d, data_off + 4) != "DATA") {
        r.fail("DATA does not follow INFO");
        return r;
    }
    const uint32_t data_size = GetUINT32(&d[data_off]);
    // A zero size marks a file that was never closed. Its records are then walked to the end of
    // the file, and the first-record, index and duration checks are left out.
    const bool unfinished = data_size == 0;
    if (unfinished) {
        r.state = "unfinished";
        if (r.duration != 0) {
            r.fail("DATA size is 0 but DURA is set");
        }
        walk_records(d, data_off + 8, d.size(), true, r);
        return r;
    }
    if (data_size < 8 || data_off + data_size > d.size()) {
        r.fail("DATA size runs past the file");
        return r;
    }
    walk_records(d, data_off + 8, data_off + data_size, false, r);
    // Emptiness is tested first, as front() needs a record.
    if (r.records.empty() || r.records.front().stream != 1 || !r.records.front().idr) {
        r.fail("the first record is not an IDR video frame");
    }
    check_index(d, data_off + data_size, r);
    check_duration(o, r);
    return r;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Needs the same bytes the report was made from, and a report without faults, since the offsets
// and sizes are used unchecked.
bool extract(const std::vector<uint8_t>& d, const Report& r, const Options& o) {
    static const uint8_t start_code[4] = {0, 0, 0, 1};
    std::vector<uint8_t> h264, g726;
    auto append_nal = [&](const uint8_t* p, size_t n) {
        h264.insert(h264.end(), start_code, start_code + 4);
        h264.insert(h264.end(), p, p + n);
    };
    append_nal(r.sps.data(), r.sps.size());
    append_nal(r.pps.data(), r.pps.size());
    for (const Record& rec : r.records) {
        const uint8_t* payload = &d[rec.offset + 12];
        if (rec.stream == 1) {
            // The payload lacks only the start code of its first NAL unit; any inside it are
            // copied as they are.
            append_nal(payload, rec.size - 12);
        } else {
            g726.insert(g726.end(), payload, payload + rec.size - 12);
        }
    }
    bool ok = true;
    if (!o.h264_out.empty()) ok = write_file(o.h264_out, h264) && ok;
    // The write stands before && so that the second file is attempted even when the first one
    // failed.
    if (!o.g726_out.empty()) ok = write_file(o.g726_out, g726) && ok;
    return ok;
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last without its value matches no branch below and is refused as bad
        // usage.
        bool has_value = i + 1 < argc;
        if (a == "--extract-h264" && has_value) {
            o.h264_out = argv[++i];
        } else if (a == "--extract-g726" && has_value) {
            o.g726_out = argv[++i];
        } else if (a == "--dura-slack" && has_value) {
            o.dura_slack_ms = static_cast<uint32_t>(std::stoul(argv[++i]));
        } else if (!a.empty() && a[0] != '-' && o.file.empty()) {
            o.file = a;
        } else {
            return false;
        }
    }
    return !o.file.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        fprintf(stderr, "usage: qvrcheck FILE [--extract-h264 OUT] [--extract-g726 OUT] [--dura-slack MS]\n");
        return 64;
    }
    std::error_code ec;
    std::ifstream in(o.file, std::ios::binary);
    // The error_code overload reports trouble by returning false instead of throwing; the type
    // test also turns away directories.
    if (!std::filesystem::is_regular_file(o.file, ec) || !in) {
        fprintf(stderr, "qvrcheck: cannot open %s\n", o.file.c_str());
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Report r = check(d, o);
    size_t video = 0, idr = 0;
    uint32_t last = 0;
    for (const Record& rec : r.records) {
        video += rec.stream == 1;
        idr += rec.idr;
        last = std::max(last, rec.time);
    }
    // Printed for broken files too, with whatever was read before the fault. Audio is the
    // remainder because the walk admits only streams 1 and 2.
    printf("state=%s video_records=%zu audio_records=%zu idr_records=%zu index_entries=%u duration=%u "
           "last_time=%u width=%u height=%u bitrate=%u start_ms=%llu sps_len=%zu pps_len=%zu partial_tail=%d\n",
           r.state.c_str(), video, r.records.size() - video, idr, r.index_entries, r.duration, last, r.width,
           r.height, r.bitrate, static_cast<unsigned long long>(r.start_ms), r.sps.size(), r.pps.size(),
           r.partial_tail ? 1 : 0);
    for (const std::string& e : r.errors) {
        printf("error: %s\n", e.c_str());
    }
    // An unfinished file without faults is extracted as well, up to its last complete record.
    if (r.errors.empty() && (!o.h264_out.empty() || !o.g726_out.empty()) && !extract(d, r, o)) {
        printf("error: cannot write the extracted streams\n");
        return 1;
    }
    if (!r.errors.empty()) {
        return 1;
    }
    return r.state == "finished" ? 0 : 2;
}
