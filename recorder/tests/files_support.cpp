/*
 * Support for the recorder's file tests: it cuts H.264, G.726 and AAC fixtures into frames, plays
 * them into the recorder's global capture rings, and judges the recordings and side files that
 * come out. The checkers named _fault return "" when all is well and otherwise a text naming the
 * mismatch, so a test compares with "" and prints the reason. The MP4 checks stand on one box
 * walker, and mp4_maker_fault has to run first because it fills the Mp4Maker that mp4_moov_fault
 * takes. External tools go through run(), which gives their output and exit status. RingFeeder
 * lends its own memory to the ring slots, so reset_recorder_state, which replaces those slots,
 * belongs before a feeder is built.
 */
#include "files_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "board_paths.h"
#include "bytes_be.h"
#include "capture_rings.h"
#include "clock.h"
#include "file_format.h"
#include "main_app.h"
#include "video_capture.h"

namespace fs = std::filesystem;

namespace files_test {

namespace {

constexpr uint32_t kVideoStepNum = 1000;  // frame k at start + k * 1000 / 30
constexpr uint32_t kVideoFps = 30;
// The G-sensor step equals the smallest distance between records that sen3g_fault accepts.
constexpr uint64_t kSen3gStepMs = 100;
constexpr uint64_t kGpsStepMs = 1000;

// A half-open byte range without the start code in front or the zero bytes that lead into the next
// one.
struct Nal {
    size_t start;  // offset of the NAL header byte
    size_t end;
};

// Looks only for the 3-byte code 00 00 01; the extra zero of a 4-byte code first counts to the NAL
// before it and is then trimmed. In 00 00 00 01 67 AA 00 00 00 01 68 the codes are found at 1 and
// 7, and the result is {4, 6} and {10, 11}.
std::vector<Nal> split_nals(const std::vector<uint8_t>& d) {
    std::vector<Nal> nals;
    size_t i = 0;
    auto find_code = [&](size_t from) {
        for (size_t k = from; k + 3 <= d.size(); ++k) {
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
                return k;
            }
        }
        return d.size();
    };
    i = find_code(0);
    while (i < d.size()) {
        size_t start = i + 3;
        size_t next = find_code(start);
        size_t end = next;
        // Trimming happens only when another start code follows; the last NAL unit keeps its bytes
        // up to the end of the data.
        while (end > start && next < d.size() && d[end - 1] == 0) {
            --end;
        }
        nals.push_back({start, end});
        i = next;
    }
    return nals;
}

// The first field of a slice header is the number of its first macroblock, and 0 is coded as a
// single 1 bit. A set top bit behind the NAL header therefore means the slice opens a picture;
// further slices of the same picture have it clear.
bool starts_picture(const std::vector<uint8_t>& d, const Nal& n) {
    int type = d[n.start] & 0x1F;
    return (type == 1 || type == 5) && n.end > n.start + 1 && (d[n.start + 1] & 0x80) != 0;
}

}  // namespace

// A file that can't be opened gives an empty vector, the same as an empty file, so callers that
// care must tell the two apart themselves.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string fixture(const std::string& name) { return std::string(TEST_DATA_DIR) + "/" + name; }

// Groups NAL units into access units. Each unit is copied as one stretch from its first NAL header
// to the end of its last NAL, so it lacks its first start code but keeps those between its NAL
// units.
H264Fixture load_h264(const std::string& path) {
    const std::vector<uint8_t> d = read_file(path);
    if (d.empty()) {
        throw std::runtime_error("missing fixture " + path);
    }
    H264Fixture fx;
    const std::vector<Nal> nals = split_nals(d);
    size_t au_begin = nals.front().start;
    bool has_picture = false;
    bool idr = false;
    // Uses au_begin and idr as they stand at the call, so both may be reset only afterwards.
    auto finish = [&](size_t end) {
        fx.frames.push_back({std::vector<uint8_t>(d.begin() + au_begin, d.begin() + end), idr});
    };
    size_t prev_end = 0;
    for (const Nal& n : nals) {
        int type = d[n.start] & 0x1F;
        // Parameter sets, SEI and delimiters belong to the picture behind them, so they open a new
        // unit only once the current one has a slice. The types 7 8 5 1 6 1, each slice opening a
        // picture, give three units: 7 8 5, then 1, then 6 1.
        bool new_unit = has_picture && (type == 6 || type == 7 || type == 8 || type == 9 || starts_picture(d, n));
        if (new_unit) {
            finish(prev_end);
            au_begin = n.start;
            has_picture = false;
            idr = false;
        }
        // The first SPS and PPS are kept for the file header; repeated ones still stay inside the
        // bytes of their frames.
        if (type == 7 && fx.sps.empty()) fx.sps.assign(d.begin() + n.start, d.begin() + n.end);
        if (type == 8 && fx.pps.empty()) fx.pps.assign(d.begin() + n.start, d.begin() + n.end);
        has_picture = has_picture || type == 1 || type == 5;
        idr = idr || type == 5;
        prev_end = n.end;
    }
    // No later NAL unit closes the last access unit, so it is closed here.
    finish(prev_end);
    return fx;
}

std::vector<std::vector<uint8_t>> load_g726_frames(const std::string& path) {
    const std::vector<uint8_t> d = read_file(path);
    std::vector<std::vector<uint8_t>> frames;
    // A remainder shorter than one payload at the end of the file is dropped.
    for (size_t off = 0; off + QVR_G726_PAYLOAD <= d.size(); off += QVR_G726_PAYLOAD) {
        frames.emplace_back(d.begin() + off, d.begin() + off + QVR_G726_PAYLOAD);
    }
    return frames;
}

std::vector<std::vector<uint8_t>> load_aac_frames(const std::string& path) {
    const std::vector<uint8_t> d = read_file(path);
    std::vector<std::vector<uint8_t>> frames;
    size_t off = 0;
    // ADTS frames start with twelve set bits, and seven bytes must be there before the length
    // fields can be read.
    while (off + 7 <= d.size() && d[off] == 0xFF && (d[off + 1] & 0xF0) == 0xF0) {
        // The 13-bit length counts the header too: two bits from byte 3, eight from byte 4, three
        // from byte 5. Bytes 80 1F FC give 0 + 248 + 7 = 255, which leaves 248 bytes of sound
        // behind a 7-byte header.
        const size_t length = ((d[off + 3] & 0x03u) << 11) | (d[off + 4] << 3) | (d[off + 5] >> 5);
        const size_t header = (d[off + 1] & 0x01) ? 7 : 9;  // without or with CRC
        // A length that doesn't pass the header would give a reversed range, and a length of 0
        // would keep the loop in place.
        if (length <= header || off + length > d.size()) break;
        frames.emplace_back(d.begin() + off + header, d.begin() + off + length);
        off += length;
    }
    if (frames.empty()) throw std::runtime_error("no AAC frames in " + path);
    return frames;
}

namespace {

// Where a box's children begin, for the boxes that hold boxes.
size_t content_offset(const std::string& type) {
    // Behind the 8-byte box header these two hold version and flags and an entry count, 4 bytes
    // each, before the first child.
    if (type == "stsd" || type == "dref") return 16;
    // The sample entries have fixed fields before their child boxes: 78 bytes for video and, on
    // the next line, 28 for sound, each behind the 8-byte header.
    if (type == "avc1") return 86;
    if (type == "mp4a") return 36;
    return 8;
}

}  // namespace

// A parent of size 0 stands for the file itself, whose boxes start at offset 0.
std::vector<Mp4Box> mp4_children(const std::vector<uint8_t>& file, const Mp4Box& parent) {
    std::vector<Mp4Box> boxes;
    size_t at = parent.size ? parent.at + content_offset(parent.type) : 0;
    const size_t end = parent.size ? parent.end() : file.size();
    while (at + 8 <= end) {
        Mp4Box b{at, GetUINT32(&file[at]), std::string(reinterpret_cast<const char*>(&file[at + 4]), 4)};
        // A size below 8 would not move the walk past the box header, and a box may not reach
        // beyond its parent. The mdat of an unfinished recording has size 0 and so ends the list:
        // neither it nor anything behind it is returned.
        if (b.size < 8 || b.end() > end) break;
        boxes.push_back(b);
        at = b.end();
    }
    return boxes;
}

// Walks a path such as "moov/trak[1]/mdia"; the index counts from 0 among children of the same
// type, and no index means the first. A box that isn't there comes back with size 0.
Mp4Box mp4_find(const std::vector<uint8_t>& file, const std::string& path) {
    Mp4Box current;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        size_t nth = 0;
        if (const size_t bracket = part.find('['); bracket != std::string::npos) {
            nth = std::stoul(part.substr(bracket + 1));
            part = part.substr(0, bracket);
        }
        Mp4Box found;
        for (const Mp4Box& b : mp4_children(file, current)) {
            // The count goes down only on a matching type, since && skips the right side
            // otherwise. For trak[1] the first trak lowers it from 1 to 0 and the second one
            // matches.
            if (b.type == part && nth-- == 0) {
                found = b;
                break;
            }
        }
        // The search has to stop here: a box of size 0 used as the next parent would mean the
        // whole file again.
        if (found.size == 0) return found;
        current = found;
    }
    return current;
}

// header_words is the number of 32-bit words to skip behind the box header: 1 leaves the entry
// count in the result, 2 skips it as well, and 3 suits stsz, which has one more field. A missing
// box gives an empty list, because the start then lies past its end.
std::vector<uint32_t> mp4_table(const std::vector<uint8_t>& file, const Mp4Box& box, size_t header_words) {
    std::vector<uint32_t> values;
    for (size_t at = box.at + 8 + 4 * header_words; at + 4 <= box.end(); at += 4) values.push_back(GetUINT32(&file[at]));
    return values;
}

namespace {

std::string text_at(const std::vector<uint8_t>& file, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(&file[at]), n);
}

// "" when the box is there with the size given.
std::string box_fault(const Mp4Box& box, const std::string& path, uint32_t size) {
    if (box.size == 0) return path + " is missing";
    if (box.size != size) return path + " has size " + std::to_string(box.size) + ", not " + std::to_string(size);
    return "";
}

// Reads {u16 length, bytes} at `at`.
std::vector<uint8_t> parameter_set(const std::vector<uint8_t>& file, size_t at) {
    const size_t n = GetUINT16(&file[at]);
    return std::vector<uint8_t>(file.begin() + long(at + 2), file.begin() + long(at + 2 + n));
}

// File offsets of a track's samples, from its stco, stsc and stsz tables.
std::vector<std::pair<uint32_t, uint32_t>> track_samples(const std::vector<uint8_t>& file, const std::string& trak) {
    // Each stsc entry is three words, of which the first chunk and the samples per chunk are used.
    // An entry is taken as exactly one chunk, without spreading it over following chunks, so the
    // writer's tables match only if each chunk has its own entry.
    const std::string stbl = trak + "/mdia/minf/stbl/";
    const std::vector<uint32_t> stco = mp4_table(file, mp4_find(file, stbl + "stco"), 2);
    const std::vector<uint32_t> stsc = mp4_table(file, mp4_find(file, stbl + "stsc"), 2);
    const std::vector<uint32_t> stsz = mp4_table(file, mp4_find(file, stbl + "stsz"), 3);
    std::vector<std::pair<uint32_t, uint32_t>> samples;
    size_t k = 0;
    for (size_t e = 0; e + 2 < stsc.size(); e += 3) {
        // Chunk numbers count from 1. A chunk that stco lacks gets offset 0, which then shows as a
        // mismatch in mp4_moov_fault.
        const uint32_t chunk = stsc[e] - 1;
        uint32_t at = chunk < stco.size() ? stco[chunk] : 0;
        // k runs on across chunks because stsz is one list for the track. With stco {1000}, stsc
        // {1, 2, 1} and stsz {10, 6} the samples are (1000, 10) and (1010, 6).
        for (uint32_t i = 0; i < stsc[e + 1] && k < stsz.size(); ++i, ++k) {
            samples.emplace_back(at, stsz[k]);
            at += stsz[k];
        }
    }
    return samples;
}

}  // namespace

std::vector<Mp4Meta> mp4_meta_entries(const std::vector<uint8_t>& file) {
    std::vector<Mp4Meta> entries;
    const Mp4Box qvme = mp4_find(file, "free/qvrc/qvme");
    if (qvme.size == 0) return entries;
    for (size_t at = qvme.at + 8; at + 16 <= qvme.end(); at += 16) {
        Mp4Meta m{GetUINT16(&file[at]), GetUINT16(&file[at + 2]), GetUINT32(&file[at + 4]), GetUINT32(&file[at + 8]),
                  GetUINT32(&file[at + 12])};
        // The table has a fixed size, room for 788480 / 16 = 49280 entries, and its unused part is
        // zero, so the first entry of size 0 ends the list.
        if (m.size == 0) break;
        entries.push_back(m);
    }
    return entries;
}

// Checks the header against a layout in which just the name length N and the summed parameter set
// length R vary. The name and parameter sets are stored in maker before the layout is proved, so
// after a fault it may be partly filled.
std::string mp4_maker_fault(const std::vector<uint8_t>& file, Mp4Maker* maker) {
    // The expected text holds zero bytes, so its length of 20 is given; without it the string
    // would end at the first zero.
    if (file.size() < 24 || GetUINT32(&file[0]) != 24 || text_at(file, 4, 20) != std::string("ftypmp42\0\0\0\1mp42mp42", 20)) {
        return "ftyp is not {24, mp42, 1, mp42, mp42}";
    }
    const Mp4Box cprt = mp4_find(file, "free/cprt");
    const Mp4Box qvvi = mp4_find(file, "free/qvrc/qvvi");
    // These minimum sizes must hold before the lengths are derived: a cprt below 28 would make the
    // unsigned subtraction below wrap.
    if (cprt.size < 28 || qvvi.size < 24) return "cprt or qvvi is missing";
    // The name sits behind 27 bytes and is followed by one more, so a 30-byte cprt means a name of
    // two characters.
    const size_t n = cprt.size - 28;
    maker->name = text_at(file, cprt.at + 27, n);
    maker->sps = parameter_set(file, qvvi.at + 20);
    // The SPS length is at 20 and its bytes at 22, so the PPS length follows at 22 plus the SPS
    // size.
    maker->pps = parameter_set(file, qvvi.at + 22 + maker->sps.size());
    const size_t r = maker->sps.size() + maker->pps.size();
    const Mp4Box free_box = mp4_find(file, "free");
    const Mp4Box sttm = mp4_find(file, "free/sttm");
    const Mp4Box qvso = mp4_find(file, "free/qvrc/qvso");
    const Mp4Box qvme = mp4_find(file, "free/qvrc/qvme");
    // The sizes nest: qvrc is 8 + (24 + R) + 24 + 788488 = 788544 + R, and free is 8 + (28 + N) +
    // 16 + (788544 + R) = 788596 + N + R. A change to one box has to be carried into each box
    // around it.
    for (const std::string& f :
         {free_box.at == 24 ? box_fault(free_box, "free", uint32_t(788596 + n + r)) : "free is not at 24",
          box_fault(sttm, "sttm", 16), box_fault(mp4_find(file, "free/qvrc"), "qvrc", uint32_t(788544 + r)),
          box_fault(qvvi, "qvvi", uint32_t(24 + r)), box_fault(qvso, "qvso", 24), box_fault(qvme, "qvme", 788488)}) {
        if (!f.empty()) return f;
    }
    // free starts at 24, so cprt is at 32 and sttm at 32 + 28 + N = 60 + N; sttm's 16 bytes and
    // qvrc's 8-byte header then put qvvi at 84 + N.
    if (sttm.at != 60 + n || qvvi.at != 84 + n) return "sttm or qvvi is not where the layout puts it";
    maker->start_local_ms = GetUINT64(&file[sttm.at + 8]);
    if (GetUINT16(&file[qvvi.at + 8]) != 1 || text_at(file, qvvi.at + 10, 4) != "avc1" ||
        GetUINT16(&file[qvvi.at + 18]) != 2) {
        return "qvvi is not {1, avc1, w, h, 2, ...}";
    }
    const uint8_t so[16] = {0, 2, 'm', 'p', '4', 'a', 0, 1, 0, 16, 0, 0, 0x1F, 0x40, 0, 0};
    if (memcmp(&file[qvso.at + 8], so, sizeof so) != 0) return "qvso is not {2, mp4a, 1, 16, 8000, 0}";
    // mdat, whose size stays 0 until the close.
    const size_t mdat = free_box.end();
    // mdat is checked by offset, not with mp4_find, which doesn't return a box whose size is still
    // 0. With N = 2 and R = 14 it has to be at 788636.
    if (mdat != 788620 + n + r || mdat + 8 > file.size() || text_at(file, mdat + 4, 4) != "mdat") {
        return "mdat is not at 788620 + N + R";
    }
    return "";
}

// Samples have to fill mdat back to back, in the order of the qvme entries, so each one's end is
// the offset expected of the next.
std::string mp4_samples_fault(const std::vector<uint8_t>& file, const std::vector<Mp4Meta>& entries) {
    // mdat follows free, also while its size is still 0.
    size_t expected = mp4_find(file, "free").end() + 8;
    for (size_t k = 0; k < entries.size(); ++k) {
        const Mp4Meta& m = entries[k];
        const std::string where = "entry " + std::to_string(k);
        if (m.offset != expected) return where + " is not right behind the previous sample";
        // The sum is made in size_t so that a large 32-bit offset plus size doesn't wrap.
        if (size_t(m.offset) + m.size > file.size()) return where + " ends past the file";
        if (m.stream_type == 1) {
            // Hops from one 4-byte NAL length to the next and has to land exactly on the sample's
            // end. A 12-byte sample with two NAL units of 2 bytes goes 0, 6, 12.
            size_t at = m.offset;
            while (at + 4 <= size_t(m.offset) + m.size) at += 4 + GetUINT32(&file[at]);
            if (at != size_t(m.offset) + m.size) return where + ": NAL lengths do not add up to the sample";
        } else if (m.stream_type != 2 || m.key != 0) {
            // A sound entry marked as a key frame ends here too, although the text names only its
            // type.
            return where + " has stream type " + std::to_string(m.stream_type);
        }
        expected = size_t(m.offset) + m.size;
    }
    // A recording without entries is a fault as well, and the size test must come before
    // entries[0] is read.
    if (entries.empty() || entries[0].stream_type != 1 || entries[0].key != 1 || entries[0].time != 0) {
        return "the first sample is not a key frame at time 0";
    }
    return "";
}

// Expects a finished recording and the maker that mp4_maker_fault read from the same file, as
// several sizes depend on its parameter sets.
std::string mp4_moov_fault(const std::vector<uint8_t>& file, const Mp4Maker& maker) {
    const Mp4Box mdat = mp4_find(file, "mdat");
    const Mp4Box moov = mp4_find(file, "moov");
    if (moov.size == 0 || moov.at != mdat.end() || moov.end() != file.size()) {
        return "moov does not follow mdat to the end of the file";
    }
    const uint32_t r = uint32_t(maker.sps.size() + maker.pps.size());
    const std::string v = "moov/trak[0]", a = "moov/trak[1]";
    // The stsd sizes are sums of what they hold: for video 16 + 86 + avcC of 19 + R = 121 + R, for
    // sound 16 + 36 + esds of 39 = 91.
    const std::pair<std::string, uint32_t> fixed[] = {
        {"moov/mvhd", 108},
        {v + "/tkhd", 92},
        {a + "/tkhd", 92},
        {v + "/mdia/mdhd", 32},
        {v + "/mdia/hdlr", 61},
        {a + "/mdia/hdlr", 61},
        {v + "/mdia/minf/vmhd", 20},
        {a + "/mdia/minf/smhd", 16},
        {v + "/mdia/minf/dinf", 36},
        {v + "/mdia/minf/stbl/stsd", 121 + r},
        {a + "/mdia/minf/stbl/stsd", 91},
        {a + "/mdia/minf/stbl/stsd/mp4a/esds", 39},
    };
    for (const auto& [path, size] : fixed) {
        if (std::string f = box_fault(mp4_find(file, path), path, size); !f.empty()) return f;
    }
    const Mp4Box avcc = mp4_find(file, v + "/mdia/minf/stbl/stsd/avc1/avcC");
    // Behind the 8-byte header and a version byte, avcC repeats the three SPS bytes that follow
    // its NAL header. The length test comes first so that the comparison stays inside the SPS.
    if (avcc.size != 19 + r || maker.sps.size() < 4 || memcmp(&file[avcc.at + 9], &maker.sps[1], 3) != 0) {
        return "avcC does not carry the SPS's profile, compatibility and level";
    }
    const Mp4Box esds = mp4_find(file, a + "/mdia/minf/stbl/stsd/mp4a/esds");
    // Bytes 15 88 are the bits 00010 1011 0001 000: object type 2 (AAC LC), rate index 11 (8000
    // Hz), one channel. Both offsets lie inside esds because its size of 39 was checked above.
    if (file[esds.at + 34] != 0x15 || file[esds.at + 35] != 0x88) return "esds does not say AAC LC 8000 Hz mono";
    // Each track's tables walk the same samples, in the same order, as qvme.
    const std::vector<Mp4Meta> entries = mp4_meta_entries(file);
    for (int track = 0; track < 2; ++track) {
        std::vector<std::pair<uint32_t, uint32_t>> listed;
        std::vector<uint32_t> keys;
        for (const Mp4Meta& m : entries) {
            // Stream type 1 is the video in trak[0], type 2 the sound in trak[1].
            if (m.stream_type != track + 1) continue;
            listed.emplace_back(m.offset, m.size);
            // stss counts samples from 1 within the track, so the number is the list's size after
            // the sample went in.
            if (m.key) keys.push_back(uint32_t(listed.size()));
        }
        const std::string trak = track == 0 ? v : a;
        if (track_samples(file, trak) != listed) return trak + " tables do not walk the qvme samples";
        uint32_t timed = 0;
        const std::vector<uint32_t> stts = mp4_table(file, mp4_find(file, trak + "/mdia/minf/stbl/stts"), 2);
        // stts holds {count, delta} pairs, and only the counts are summed: {3, 33, 1, 34, 1, 33}
        // times 5 samples.
        for (size_t e = 0; e + 1 < stts.size(); e += 2) timed += stts[e];
        if (timed != listed.size()) return trak + " stts does not time every sample";
        if (track == 0 && mp4_table(file, mp4_find(file, v + "/mdia/minf/stbl/stss"), 2) != keys) {
            return "stss does not list the key frames";
        }
    }
    if (GetUINT32(&file[mdat.at]) != moov.at - mdat.at) return "mdat size is not patched";
    return "";
}

DecodedFrames decode_mp4(const std::string& file) {
    DecodedFrames d;
    RunResult r = run(std::string(FFMPEG_EXECUTABLE) + " -nostdin -v error -xerror -i '" + file + "' -vsync passthrough -f framemd5 -");
    d.output = r.output;
    // run() merges stderr into the output, and "rror" matches both "Error" and "error". A failure
    // leaves the counts at the defaults of DecodedFrames, since they are set to 0 only below.
    if (r.status != 0 || r.output.find("rror") != std::string::npos) return d;
    d.pictures = d.sound = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // A framemd5 line starts with its stream number, here 0 for pictures and 1 for sound,
        // while header lines start with '#'.
        d.pictures += line.rfind("0,", 0) == 0;
        d.sound += line.rfind("1,", 0) == 0;
    }
    return d;
}

long count_entries(const std::vector<Mp4Meta>& entries, uint16_t stream_type) {
    return std::count_if(entries.begin(), entries.end(), [&](const Mp4Meta& m) { return m.stream_type == stream_type; });
}

std::string ffprobe_warnings(const std::string& file) {
    // The parentheses keep the discarded stdout apart from the "2>&1" that run() appends. Without
    // them the shell would send the warnings to /dev/null as well.
    RunResult r = run("(" + std::string(FFPROBE_EXECUTABLE) + " -v warning -show_streams -of compact '" + file +
                      "' >/dev/null)");
    return r.status == 0 ? r.output : "ffprobe failed: " + r.output;
}

// Runs the command through the shell, so callers quote their paths. The status is -1 when the
// shell can't be started or the command doesn't exit normally, for example when a signal ends it.
RunResult run(const std::string& command) {
    RunResult r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    std::array<char, 4096> buf;
    size_t n;
    // Reading to the end before pclose keeps a command with much output from blocking on a full
    // pipe.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        r.output.append(buf.data(), n);
    }
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A missing key gives -1, so a check for a positive count fails; a value that isn't a number makes
// std::stol throw.
long QvrCheck::num(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? -1 : std::stol(it->second);
}

QvrCheck qvrcheck(const std::string& file, const std::string& extra_args) {
    RunResult r = run(std::string(BIN_DIR) + "/qvrcheck '" + file + "' " + extra_args);
    QvrCheck c{r.status, {}, r.output};
    // Only the first output line is parsed, as key=value words split at the first '='; words
    // without one are skipped.
    std::istringstream first_line(r.output.substr(0, r.output.find('\n')));
    std::string token;
    while (first_line >> token) {
        size_t eq = token.find('=');
        if (eq != std::string::npos) {
            c.fields[token.substr(0, eq)] = token.substr(eq + 1);
        }
    }
    return c;
}

long decoded_h264_frames(const std::string& h264) {
    RunResult r = run(std::string(FFMPEG_EXECUTABLE) + " -nostdin -hide_banner -v error -xerror -f h264 -i '" +
                      h264 + "' -f framemd5 -");
    if (r.status != 0 || r.output.find("rror") != std::string::npos) {
        return -1;
    }
    long frames = 0;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The input has a single stream, so each line that isn't a '#' header stands for one
        // decoded frame.
        frames += !line.empty() && line[0] != '#';
    }
    return frames;
}

long g726_decoded_samples(const std::string& g726) {
    const std::string pcm = g726 + ".s16";
    RunResult r = run(std::string(FFMPEG_EXECUTABLE) + " -nostdin -hide_banner -v error -y -f g726 -code_size 4 " +
                      "-sample_rate 8000 -i '" + g726 + "' -f s16le '" + pcm + "'");
    if (r.status != 0) {
        return -1;
    }
    // The PCM has two bytes per sample, so 1024 bytes count as 512 samples. The .s16 file stays
    // beside the input for the caller to remove.
    return static_cast<long>(std::filesystem::file_size(pcm) / 2);
}

namespace {

std::string sen3g_fault(const std::vector<uint8_t>& g, bool need_content) {
    if (g.size() % SEN3G_RECORD_SIZE != 0) return ".3gf is not whole records";
    // An empty file passes the size test above, so it has to leave here before the first record is
    // read.
    if (g.empty()) return need_content ? ".3gf is empty" : "";
    if (GetUINT32(g.data()) != 0) return ".3gf does not start at time 0";
    for (size_t off = SEN3G_RECORD_SIZE; off < g.size(); off += SEN3G_RECORD_SIZE) {
        // A distance of exactly 100 ms passes and 99 fails.
        if (GetUINT32(&g[off]) - GetUINT32(&g[off - SEN3G_RECORD_SIZE]) < 100) {
            return ".3gf records closer than 100 ms at " + std::to_string(off);
        }
    }
    return "";
}

std::string gps_fault(const std::string& text, bool need_content) {
    uint64_t previous = 0;
    size_t lines = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // The stamp is '[', 13 digits and ']', so the first character from index 1 that isn't a
        // digit must be at 14. The length of 16 makes sure there is a character at 15 for the '$'
        // test.
        const bool stamped = line.size() >= 16 && line[0] == '[' && line[14] == ']' &&
                             line.find_first_not_of("0123456789", 1) == 14;
        if (!stamped || line.compare(15, 1, "$") != 0) return ".gps line is not a stamped sentence: " + line;
        const uint64_t stamp = std::stoull(line.substr(1, 13));
        // Equal stamps are fine: RingFeeder, for one, gives both sentences of a GPS sample the
        // same time.
        if (stamp < previous) return ".gps stamps go back at: " + line;
        previous = stamp;
        ++lines;
    }
    return need_content && lines == 0 ? ".gps is empty" : "";
}

}  // namespace

std::string side_file_fault(const std::string& stem, bool need_content) {
    // Tested first because read_file can't tell a missing side file from an empty one, which is
    // allowed when need_content is false.
    if (!std::filesystem::exists(stem + ".3gf") || !std::filesystem::exists(stem + ".gps")) {
        return "a side file is missing";
    }
    std::string fault = sen3g_fault(read_file(stem + ".3gf"), need_content);
    if (fault.empty()) {
        const std::vector<uint8_t> gps = read_file(stem + ".gps");
        fault = gps_fault(std::string(gps.begin(), gps.end()), need_content);
    }
    return fault;
}

std::string make_temp_dir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/files_" + tag + "_XXXXXX";
    // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer ending in a
    // zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return buf.data();
}

// Directory order isn't defined, so the paths are sorted; names that begin with date and time then
// come out oldest first. An empty suffix lists all entries.
std::vector<std::string> list_files(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(e.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

RingFeeder::RingFeeder(const H264Fixture& video, const std::vector<std::vector<uint8_t>>& audio, uint64_t start_ms,
                       uint64_t audio_step_ms)
    : video_(video),
      audio_(audio),
      start_(start_ms),
      audio_step_(audio_step_ms),
      video_blocks_(VIDEO_BUF_COUNT),
      audio_blocks_(AUDIO_BUF_COUNT) {
    // Slots are as large as the biggest access unit, so produce_video can copy a frame of the
    // fixture into whichever slot is next.
    size_t biggest = 0;
    for (const AccessUnit& au : video.frames) {
        biggest = std::max(biggest, au.bytes.size());
    }
    for (long i = 0; i < VIDEO_BUF_COUNT; ++i) {
        video_blocks_[i].resize(biggest);
        video_buf[i].pVideoData = video_blocks_[i].data();
    }
    for (long i = 0; i < AUDIO_BUF_COUNT; ++i) {
        // A slot takes either kind of sound, a G.726 payload or an AAC frame.
        audio_blocks_[i].resize(std::max<size_t>(QVR_G726_PAYLOAD, AUDIO_AAC_SLOT_BYTES));
        audio_buf[i].pAudioData = audio_blocks_[i].data();
    }
}

// The slots point into this object's blocks, so the pointers are cleared before that memory goes.
// Whatever reads the rings has to be done with them by then.
RingFeeder::~RingFeeder() {
    for (long i = 0; i < VIDEO_BUF_COUNT; ++i) video_buf[i].pVideoData = nullptr;
    for (long i = 0; i < AUDIO_BUF_COUNT; ++i) audio_buf[i].pAudioData = nullptr;
}

uint64_t RingFeeder::video_time(long frame) const {
    // Multiplying before dividing keeps rounding from adding up: frames 1, 2 and 3 come 33, 66 and
    // 100 ms after the start.
    return start_ + static_cast<uint64_t>(frame) * kVideoStepNum / kVideoFps;
}

// Video falls on 0, 33 or 66 ms within each tenth of a second, so the offsets 7 and 13 keep
// G-sensor and GPS samples from sharing a time with a frame or with each other. produce_next
// relies on these same formulas to tell which source is due.
uint64_t RingFeeder::next_time() const {
    return std::min({video_time(video_count_), start_ + audio_count_ * audio_step_,
                     start_ + sen3g_count_ * kSen3gStepMs + 7, start_ + gps_count_ * kGpsStepMs + 13});
}

void RingFeeder::produce_in_time(uint64_t until_ms) {
    constexpr uint32_t kBusyRetryMs = 10;
    // until_ms itself is excluded. When the clock is already past t, the sample goes out at once,
    // so a late feeder catches up.
    for (uint64_t t = next_time(); t < until_ms; t = next_time()) {
        const uint64_t now = clock_now_ms();
        if (t > now) clock_sleep_ms(static_cast<uint32_t>(t - now));
        while (!produce_next()) clock_sleep_ms(kBusyRetryMs);
    }
}

// False means the slot was busy and no count moved, so the next call tries the same sample with
// the same time stamp. When video and sound are due together, video goes first and the sound
// follows on the next call.
bool RingFeeder::produce_next() {
    const uint64_t t = next_time();
    last_was_video_ = false;
    if (t == video_time(video_count_)) {
        last_was_video_ = true;
        return produce_video();
    }
    if (t == start_ + audio_count_ * audio_step_) return produce_audio();
    if (t == start_ + sen3g_count_ * kSen3gStepMs + 7) return produce_3g();
    return produce_gps();
}

bool RingFeeder::produce_video() {
    // The video ring may use fewer slots than the array has, so the position wraps at this count.
    const long used = static_cast<long>(main_rk.maxVidFrameBufCnt);
    const long i = video_pos_;
    pthread_mutex_lock(&video_mutex[i]);
    if (video_buf[i].buffer_status != 0) {
        pthread_mutex_unlock(&video_mutex[i]);
        return false;
    }
    // The fixture repeats from its first frame when it runs out, while the time stamps go on
    // rising.
    const AccessUnit& au = video_.frames[video_count_ % video_.frames.size()];
    memcpy(video_buf[i].pVideoData, au.bytes.data(), au.bytes.size());
    video_buf[i].frame_size = static_cast<uint32_t>(au.bytes.size());
    video_buf[i].timeStamp = video_time(video_count_);
    // The status is set last, still under the mutex, so a reader that takes the lock never sees a
    // slot marked full with half its data.
    video_buf[i].buffer_status = capture_slot_status();
    pthread_mutex_unlock(&video_mutex[i]);
    // The index names the slot just filled and is set before the writer is woken.
    currVideoBufIdx = i;
    wake_writer();
    video_pos_ = ring_next(i, used);
    ++video_count_;
    return true;
}

bool RingFeeder::produce_audio() {
    const long i = audio_pos_;
    pthread_mutex_lock(&audio_mutex[i]);
    if (audio_buf[i].buffer_status != 0) {
        pthread_mutex_unlock(&audio_mutex[i]);
        return false;
    }
    const std::vector<uint8_t>& frame = audio_[audio_count_ % audio_.size()];
    // Frames have to fit the slot size chosen in the constructor; nothing here cuts a longer one.
    memcpy(audio_buf[i].pAudioData, frame.data(), frame.size());
    audio_buf[i].frame_size = static_cast<uint32_t>(frame.size());
    audio_buf[i].timeStamp = start_ + audio_count_ * audio_step_;
    audio_buf[i].buffer_status = capture_slot_status();
    pthread_mutex_unlock(&audio_mutex[i]);
    currAudioBufIdx = i;
    wake_writer();
    audio_pos_ = ring_next(i, AUDIO_BUF_COUNT);
    ++audio_count_;
    return true;
}

// G-sensor and GPS producers drop a sample whose slot is still busy.
bool RingFeeder::produce_3g() {
    const long i = sen3g_pos_;
    pthread_mutex_lock(&sen_3g_mutex[i]);
    const bool stored = sen_3g_buf[i].buffer_status == 0;
    if (stored) {
        int16_t axis[3] = {static_cast<int16_t>(sen3g_count_ % 50), -20, 1000};
        for (int k = 0; k < 3; ++k) SetUINT16(sen_3g_buf[i].axisData + 2 * k, static_cast<uint16_t>(axis[k]));
        sen_3g_buf[i].timeStamp = start_ + sen3g_count_ * kSen3gStepMs + 7;
        sen_3g_buf[i].buffer_status = 1;
        curr3GBufIdx = i;
        sen3g_pos_ = ring_next(i, SEN3G_BUF_COUNT);
    }
    pthread_mutex_unlock(&sen_3g_mutex[i]);
    if (stored) wake_writer();
    // The count goes up even when the sample was dropped, so time moves on, while the ring
    // position stays on the busy slot.
    ++sen3g_count_;
    return true;
}

bool RingFeeder::produce_gps() {
    const long i = gps_pos_;
    pthread_mutex_lock(&gps_mutex[i]);
    const bool stored = gps_buf[i].buffer_status == 0;
    if (stored) {
        const uint64_t t = start_ + gps_count_ * kGpsStepMs + 13;
        char text[GPS_TEXT_SIZE];
        // snprintf returns the full length even when it cuts the text, and n is used as the copy
        // size below, so both sentences together have to stay shorter than GPS_TEXT_SIZE.
        int n = snprintf(text, sizeof text,
                         "[%llu]$GPRMC,120000.000,A,3733.0000,N,12658.0000,E,10.0,0.0,010124,,,A*00\n\n"
                         "[%llu]$GPGGA,120000.000,3733.0000,N,12658.0000,E,1,08,1.0,10.0,M,0.0,M,,*00\n\n",
                         static_cast<unsigned long long>(t), static_cast<unsigned long long>(t));
        // Clearing first keeps the end of a longer, older text from staying behind the new one.
        memset(gps_buf[i].axisData, 0, GPS_TEXT_SIZE);
        memcpy(gps_buf[i].axisData, text, static_cast<size_t>(n));
        gps_buf[i].size = static_cast<uint32_t>(n);
        gps_buf[i].timeStamp = t;
        gps_buf[i].buffer_status = 1;
        gps_pos_ = ring_next(i, GPS_BUF_COUNT);
        // Unlike the other rings, the GPS indices name the slot after the one just filled.
        gpsBufIdx = gps_pos_;
        currGPSBufIdx = gps_pos_;
    }
    pthread_mutex_unlock(&gps_mutex[i]);
    if (stored) wake_writer();
    ++gps_count_;
    return true;
}

// These globals outlive a single test, so each test starts by setting them back. The slots are
// replaced without taking their mutexes, so no thread may be using the rings meanwhile.
void reset_recorder_state(const std::string& board_root, uint32_t video_slots) {
    set_board_root(board_root);
    fs::create_directories(card_root() + "/Record");
    fs::create_directories(card_root() + "/System");
    for (auto& s : video_buf) s = VcaptBuf{};
    for (auto& s : audio_buf) s = AcaptBuf{};
    for (auto& s : sen_3g_buf) s = Sen3GBuf{};
    for (auto& s : gps_buf) s = GPSBuf{};
    currVideoBufIdx = currAudioBufIdx = curr3GBufIdx = gpsBufIdx = currGPSBufIdx = 0;
    captureV_stop_flag = captureA_stop_flag = 0;
    bootingskip_t = 0;
    closeapp_flag = 0;
    power_status_flag = 0;
    mod_mode_flag = 0;
    mod_status_flag = 0;
    sen_3g_event_flag = 0;
    recording_type = REC_NONE;
    // video_slots may not exceed VIDEO_BUF_COUNT, the number of slots that RingFeeder gives memory
    // to.
    main_rk.maxVidFrameBufCnt = video_slots;
    rk_ff = RKFileFormat{};
}

}  // namespace files_test
