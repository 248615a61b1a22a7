/*
 * Turns the box tree of an MP4 file into an MP4_PARSE_RESULT and answers questions from it
 * afterwards. MP4P_Open walks the top level; below it WalkChildren hands the children of each
 * container to the parser for their type, from moov through trak, mdia, minf and stbl down to the
 * sample entries. Sample tables are only checked, counted and located, so their entries stay in
 * the file. Stream listing, the sound and video track lookups and the cache windows consider
 * complete tracks only, while queries by track ID take the first track with that ID. MP4P_Open has
 * to fill the result before the queries mean anything.
 */
#include "MP4_Parser.h"

#include "ML_MP4_Tables.h"
#include "UT_FileCache.h"

namespace {

constexpr uint32_t kMaxConfigRecords = 2;
// Each table window is requested as 3 blocks of 131072 bytes, 393216 bytes in all, and the mdat
// window as 2 blocks of 2048000.
constexpr uint32_t kTableBlockBytes = 131072;
constexpr uint32_t kTableBlocks = 3;
constexpr uint32_t kMdatBlockBytes = 2048000;
constexpr uint32_t kMdatBlocks = 2;

// The size includes the 8-byte header but the offset points behind it: a box at 100 with size 24
// gives size 24 and offset 108. A walked box has a size of at least 8, so size 0 can stand for a
// box that was not found.
MP4_LOCATION LocationOf(const MP4_BOX& box)
{
    return {box.size, box.offset};
}

// Version and flags of a full box.
void ReadFullBox(MP4_BOX_READER& r, uint8_t* version, uint32_t* flags = nullptr)
{
    *version = r.U8();
    // Read even when the caller wants no flags, because the reader has to move past these three
    // bytes to reach the first field.
    const uint32_t f = r.U24();
    if (flags) *flags = f;
}

// Walks the children of a box and hands each to parse(child); the first
// failing child ends the walk with its code. A header that breaks the walk
// (a size running past the parent, a 64-bit size) is invalid data; a size
// below 8 ends the walk with success.
template <class Parse>
uint32_t WalkChildren(QVR_INPUT* in, const MP4_BOX& parent, Parse parse)
{
    MP4_BOX_WALKER walker(in, parent);
    MP4_BOX child;
    uint32_t rc;
    while ((rc = walker.Next(&child)) == QM_ERR_OK) {
        // The walker already stands behind the whole child, so a parser may read as little of it
        // as it likes, and returning QM_ERR_OK skips an unknown type.
        const uint32_t childRc = parse(child);
        if (childRc != QM_ERR_OK) return childRc;
    }
    return rc == QM_ERR_NO_MORE ? uint32_t{QM_ERR_OK} : rc;
}

// ---- movie and track headers --------------------------------------------------------------

uint32_t ParseMVHD(QVR_INPUT* in, const MP4_BOX& box, MP4_PARSE_RESULT* result)
{
    auto& m = result->mvhd;
    MP4_BOX_READER r(in, box);
    ReadFullBox(r, &m.version, &m.flags);
    // Version 1 stores creation, modification and duration in 64 bits, other versions are read
    // with 32. The time scale has 32 bits in both, so a wrong choice would shift every field
    // behind the version.
    const bool v1 = m.version == 1;
    m.creation = v1 ? r.U64() : r.U32();
    m.modification = v1 ? r.U64() : r.U32();
    m.timescale = r.U32();
    m.duration = v1 ? r.U64() : r.U32();
    r.Skip(4 + 2 + 10 + 36 + 24);  // rate, volume, reserved, matrix, pre-defined
    m.nextTrackId = r.U32();
    if (r.Result() != QM_ERR_OK || m.timescale == 0) {
        // Clearing also drops the location, so ParsingResultCheck refuses the file even if values
        // had been read before the failure.
        m = {};
        return QM_ERR_INVALID_DATA;
    }
    m.location = LocationOf(box);
    return QM_ERR_OK;
}

// A failure here travels up through ParseTRAK and costs the file this one track, not the whole
// parse.
uint32_t ParseTKHD(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* track)
{
    auto& t = track->tkhd;
    MP4_BOX_READER r(in, box);
    ReadFullBox(r, &t.version, &t.flags);
    const bool v1 = t.version == 1;
    t.creation = v1 ? r.U64() : r.U32();
    t.modification = v1 ? r.U64() : r.U32();
    t.trackId = r.U32();
    r.Skip(4);
    t.duration = v1 ? r.U64() : r.U32();
    r.Skip(8 + 2 + 2 + 2 + 2 + 36);  // reserved, layer, alternate group, volume, reserved, matrix
    // Width and height are 16.16 fixed point and only the whole part is kept: 0x01400000 becomes
    // 320.
    t.width = static_cast<uint16_t>(r.U32() >> 16);
    t.height = static_cast<uint16_t>(r.U32() >> 16);
    if (r.Result() != QM_ERR_OK) return r.Result();
    // Set only after every read succeeded, so a header that was cut short never counts as present.
    t.location = LocationOf(box);
    return QM_ERR_OK;
}

uint32_t ParseELST(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* track)
{
    auto& e = track->elst;
    MP4_BOX_READER r(in, box);
    ReadFullBox(r, &e.version);
    const uint32_t count = r.U32();
    // Version 1 entries take 8 + 8 + 2 + 2 bytes, version 0 entries 4 + 4 + 2 + 2.
    const uint32_t entryBytes = e.version == 1 ? 20 : 12;
    // Checked before the resize, so the count in the file cannot ask for more memory than the box
    // has entries for: 30 bytes left at version 0 allow 2 entries.
    if (r.Result() != QM_ERR_OK || count > r.Left() / entryBytes) return QM_ERR_INVALID_DATA;
    e.entries.resize(count);
    for (MP4_ELST_ENTRY& entry : e.entries) {
        entry.segmentDuration = e.version == 1 ? r.U64() : r.U32();
        // The version 0 value is sign-extended: 0xFFFFFFFF becomes -1, which marks an empty edit,
        // and not 4294967295.
        entry.mediaTime = e.version == 1 ? static_cast<int64_t>(r.U64()) : static_cast<int32_t>(r.U32());
        entry.rateInteger = static_cast<int16_t>(r.U16());
        entry.rateFraction = static_cast<int16_t>(r.U16());
    }
    if (r.Result() != QM_ERR_OK) return r.Result();
    e.location = LocationOf(box);
    return QM_ERR_OK;
}

uint32_t ParseMDHD(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* track)
{
    auto& m = track->mdhd;
    MP4_BOX_READER r(in, box);
    ReadFullBox(r, &m.version);
    const bool v1 = m.version == 1;
    m.creation = v1 ? r.U64() : r.U32();
    m.modification = v1 ? r.U64() : r.U32();
    m.timescale = r.U32();
    m.duration = v1 ? r.U64() : r.U32();
    m.language = r.U16();
    // A time scale of 0 gives the samples no time.
    if (r.Result() != QM_ERR_OK || m.timescale == 0) return QM_ERR_INVALID_DATA;
    m.location = LocationOf(box);
    return QM_ERR_OK;
}

// The handler type read here decides which sample formats count for the track, see
// MP4P_IsKnownFormat.
uint32_t ParseHDLR(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* track)
{
    MP4_BOX_READER r(in, box);
    uint8_t version = 0;
    ReadFullBox(r, &version);
    r.Skip(4);
    track->handlerType = r.U32();
    if (r.Result() != QM_ERR_OK) return r.Result();
    track->hdlr = LocationOf(box);
    return QM_ERR_OK;
}

// ---- sample descriptions --------------------------------------------------------------------

// A length-prefixed list of parameter sets inside avcC.
void ReadParameterSets(MP4_BOX_READER& r, uint32_t count, std::vector<MP4_BYTES>* sets)
{
    // A failed read gives length 0, so without the check on the result a box cut short would add
    // an empty set for each remaining count.
    for (uint32_t i = 0; i < count && r.Result() == QM_ERR_OK; ++i) {
        const uint16_t length = r.U16();
        // Compared before the allocation; the skip below must fail, which sets the reader's result
        // for the caller to see, as this function returns nothing.
        if (length > r.Left()) {
            r.Skip(length);  // marks the box as cut short
            return;
        }
        MP4_BYTES set(length);
        r.Bytes(set.data(), length);
        sets->push_back(std::move(set));
    }
}

uint32_t ParseAVCC(QVR_INPUT* in, const MP4_BOX& box, MP4_AVCC* avcC)
{
    MP4_BOX_READER r(in, box);
    avcC->configurationVersion = r.U8();
    avcC->profile = r.U8();
    avcC->compatibility = r.U8();
    avcC->level = r.U8();
    // Only the low two bits hold the value: 3 means that 4-byte lengths precede the NAL units.
    avcC->nalLengthSizeMinusOne = r.U8() & 0x03;
    // The count is the low five bits, so 0xE1 means one set. The argument is evaluated before the
    // call, which puts the reader on the first length. The count of picture parameter sets below
    // uses its whole byte.
    ReadParameterSets(r, r.U8() & 0x1F, &avcC->sps);
    ReadParameterSets(r, r.U8(), &avcC->pps);
    if (r.Result() != QM_ERR_OK) return r.Result();
    avcC->location = LocationOf(box);
    return QM_ERR_OK;
}

uint32_t ParseBTRT(QVR_INPUT* in, const MP4_BOX& box, MP4_BTRT* btrt)
{
    MP4_BOX_READER r(in, box);
    btrt->bufferSize = r.U32();
    btrt->maxBitrate = r.U32();
    btrt->avgBitrate = r.U32();
    if (r.Result() != QM_ERR_OK) return r.Result();
    btrt->location = LocationOf(box);
    return QM_ERR_OK;
}

// Descriptor length: 7 bits per byte while the top bit is set, at most 4 bytes.
uint32_t SizeOfClass(MP4_BOX_READER& r)
{
    // The bytes 0x81 0x00 give 1 << 7 | 0 = 128, and 0x80 0x80 0x80 0x05 give 5. Four bytes carry
    // at most 28 bits, so the shift cannot overflow. Past the end of the box the reader supplies
    // zeros, which end the loop.
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = r.U8();
        size = size << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) return size;
    }
    return size;
}

// The three descriptors lie inside each other, tags 3, 4 and 5, and are read straight through. The
// lengths of the outer two are read only to get past them; just the innermost length is used, for
// the decoder-specific bytes.
uint32_t ParseESDS(QVR_INPUT* in, const MP4_BOX& box, MP4_ESDS* esds)
{
    MP4_BOX_READER r(in, box);
    uint8_t version = 0;
    ReadFullBox(r, &version);
    if (r.U8() != 3) return QM_ERR_INVALID_DATA;  // ES descriptor
    SizeOfClass(r);
    esds->esId = r.U16();
    const uint8_t flags = r.U8();
    if (flags & 0x80) r.Skip(2);   // depends-on ES id
    // The inner read takes the length byte first, then the skip passes that many characters.
    if (flags & 0x40) r.Skip(r.U8());  // URL
    if (flags & 0x20) r.Skip(2);   // OCR ES id
    if (r.U8() != 4) return QM_ERR_INVALID_DATA;  // decoder configuration
    SizeOfClass(r);
    esds->objectType = r.U8();
    // The stream type is the upper six bits of the byte: 0x15 gives 5, an audio stream.
    esds->streamType = r.U8() >> 2;
    esds->bufferSize = r.U24();
    esds->maxBitrate = r.U32();
    esds->avgBitrate = r.U32();
    if (r.U8() != 5) return QM_ERR_INVALID_DATA;  // decoder-specific information
    const uint32_t length = SizeOfClass(r);
    // A descriptor length can claim up to 268435455 bytes, so it is held against the rest of the
    // box before the buffer is sized.
    if (r.Result() != QM_ERR_OK || length > r.Left()) return QM_ERR_INVALID_DATA;
    esds->decoderSpecific.resize(length);
    r.Bytes(esds->decoderSpecific.data(), length);
    if (r.Result() != QM_ERR_OK) return r.Result();
    esds->location = LocationOf(box);
    return QM_ERR_OK;
}

// The AMR box has a mode set and a mode change period between the decoder version and the frames
// per sample; the other two speech boxes go straight on, so amr has to match the box type.
uint32_t ParseSpeechConfig(QVR_INPUT* in, const MP4_BOX& box, bool amr, MP4_SPEECH_CONFIG* speech)
{
    MP4_BOX_READER r(in, box);
    speech->vendor = r.U32();
    speech->decoderVersion = r.U8();
    if (amr) {
        speech->modeSet = r.U16();
        speech->modeChangePeriod = r.U8();
    }
    speech->framesPerSample = r.U8();
    if (r.Result() != QM_ERR_OK) return r.Result();
    speech->location = LocationOf(box);
    return QM_ERR_OK;
}

// The answer also selects the layout in ParseSampleEntry: a format added here is read with the
// visual entry's fixed fields, one added to IsAudioFormat with the sound entry's.
bool IsVisualFormat(uint32_t format)
{
    return format == MP4_FourCC("avc1") || format == MP4_FourCC("mp4v") || format == MP4_FourCC("s263");
}

bool IsAudioFormat(uint32_t format)
{
    constexpr uint32_t kAudio[] = {MP4_FourCC("mp4a"), MP4_FourCC("samr"), MP4_FourCC("sawb"), MP4_FourCC("sevc"),
                                   MP4_FourCC("secb"), MP4_FourCC("secw"), MP4_FourCC("sqcp"), MP4_FourCC("ssmv")};
    for (uint32_t f : kAudio)
        if (format == f) return true;
    return false;
}

// The child boxes of a sample entry start behind its fixed fields.
uint32_t ParseEntryChildren(QVR_INPUT* in, uint64_t begin, const MP4_BOX& entryBox, MP4_SAMPLE_ENTRY* entry)
{
    // A parent made up for the walker, whose body runs from begin to the end of the entry. With
    // begin at 186 and the entry ending at 250, it has size 72 and start 178, so End() is 250
    // again.
    const MP4_BOX rest{entryBox.type, static_cast<uint32_t>(entryBox.End() - begin + MP4_BOX_HEADER_SIZE),
                       begin - MP4_BOX_HEADER_SIZE, begin};
    return WalkChildren(in, rest, [&](const MP4_BOX& child) -> uint32_t {
        // A configuration box is read only below the format it belongs to; an esds inside an avc1
        // entry, for instance, is passed over. A matching box that fails to parse fails the entry
        // and with it the track.
        const uint32_t f = entry->format;
        if (f == MP4_FourCC("avc1") && child.type == MP4_FourCC("avcC")) return ParseAVCC(in, child, &entry->avcC);
        if (f == MP4_FourCC("avc1") && child.type == MP4_FourCC("btrt")) return ParseBTRT(in, child, &entry->btrt);
        if ((f == MP4_FourCC("mp4v") || f == MP4_FourCC("mp4a")) && child.type == MP4_FourCC("esds"))
            return ParseESDS(in, child, &entry->esds);
        if (f == MP4_FourCC("samr") && child.type == MP4_FourCC("damr"))
            return ParseSpeechConfig(in, child, true, &entry->speech);
        if ((f == MP4_FourCC("sevc") && child.type == MP4_FourCC("devc")) ||
            (f == MP4_FourCC("sqcp") && child.type == MP4_FourCC("dqcp")))
            return ParseSpeechConfig(in, child, false, &entry->speech);
        return QM_ERR_OK;
    });
}

// Entries of other formats succeed with just their format, location and data reference index; they
// stay in the list but do not make a track usable.
uint32_t ParseSampleEntry(QVR_INPUT* in, const MP4_BOX& box, MP4_SAMPLE_ENTRY* entry)
{
    entry->format = box.type;
    entry->location = LocationOf(box);
    MP4_BOX_READER r(in, box);
    r.Skip(6);
    entry->dataReferenceIndex = r.U16();
    if (IsVisualFormat(entry->format)) {
        // If r failed, fewer than 8 bytes are left from its position, so the 16-byte skip fails
        // too and the entry is refused without a check on r. The sound branch relies on the same
        // with its 8-byte skip.
        MP4_BOX_READER v(in, r.Position(), box.End());
        v.Skip(16);
        entry->width = v.U16();
        entry->height = v.U16();
        // The fixed fields behind the data reference index take 70 bytes, of which 16 + 2 + 2 are
        // consumed. The children therefore start 8 + 8 + 70 = 86 bytes from the start of the
        // entry.
        v.Skip(70 - 20);
        if (v.Result() != QM_ERR_OK) return v.Result();
        return ParseEntryChildren(in, v.Position(), box, entry);
    }
    if (IsAudioFormat(entry->format)) {
        MP4_BOX_READER a(in, r.Position(), box.End());
        a.Skip(8);
        entry->channels = a.U16();
        entry->sampleSize = a.U16();
        a.Skip(4);
        // The rate is 16.16 fixed point: 0xBB800000 becomes 48000. These are the last of the 20
        // fixed bytes, so the children start here.
        entry->sampleRate = a.U32() >> 16;
        if (a.Result() != QM_ERR_OK) return a.Result();
        return ParseEntryChildren(in, a.Position(), box, entry);
    }
    return r.Result();
}

uint32_t ParseSTSD(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* track)
{
    MP4_BOX_READER r(in, box);
    uint8_t version = 0;
    ReadFullBox(r, &version);
    const uint32_t count = r.U32();
    // Every entry has at least its 8-byte header and 8 bytes of fields.
    if (r.Result() != QM_ERR_OK || count == 0 || count > r.Left() / 16) return QM_ERR_INVALID_DATA;
    MP4_BOX_WALKER walker(in, r.Position(), box.End());
    MP4_BOX entryBox;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t rc = walker.Next(&entryBox);
        // A walk that ends before the declared count is accepted with the entries found so far; a
        // broken box header is not.
        if (rc == QM_ERR_NO_MORE) break;
        if (rc != QM_ERR_OK) return rc;
        MP4_SAMPLE_ENTRY entry;
        const uint32_t entryRc = ParseSampleEntry(in, entryBox, &entry);
        if (entryRc != QM_ERR_OK) return entryRc;
        track->sampleEntries.push_back(std::move(entry));
    }
    track->stsd = LocationOf(box);
    return QM_ERR_OK;
}

// A table's entry count and version; the entries must fit in the box.
uint32_t ParseTable(QVR_INPUT* in, const MP4_BOX& box, uint32_t entryBytes, bool emptyAllowed, MP4_TABLE* table)
{
    MP4_BOX_READER r(in, box);
    uint8_t version = 0;
    ReadFullBox(r, &version);
    const uint32_t count = r.U32();
    // Dividing what is left avoids a product that could wrap: 0x20000000 entries of 8 bytes would
    // come to 0 in 32 bits. The readers of the table can rely on entryCount entries lying inside
    // the box.
    if (r.Result() != QM_ERR_OK || (count == 0 && !emptyAllowed) || count > r.Left() / entryBytes)
        return QM_ERR_INVALID_DATA;
    table->location = LocationOf(box);
    table->entryCount = count;
    table->version = version;
    return QM_ERR_OK;
}

uint32_t ParseSTSZ(QVR_INPUT* in, const MP4_BOX& box, MP4_STSZ* stsz)
{
    MP4_BOX_READER r(in, box);
    uint8_t version = 0;
    ReadFullBox(r, &version);
    stsz->sampleSize = r.U32();
    stsz->sampleCount = r.U32();
    // With a sample size other than 0 all samples share it and no table follows, so the count is
    // held against the box only when the size is 0.
    if (r.Result() != QM_ERR_OK || (stsz->sampleSize == 0 && stsz->sampleCount > r.Left() / 4))
        return QM_ERR_INVALID_DATA;
    stsz->location = LocationOf(box);
    return QM_ERR_OK;
}

uint32_t ParseSTBL(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* t)
{
    t->stbl = LocationOf(box);
    return WalkChildren(in, box, [&](const MP4_BOX& child) -> uint32_t {
        switch (child.type) {
        case MP4_FourCC("stsd"): return ParseSTSD(in, child, t);
        case MP4_FourCC("stts"): return ParseTable(in, child, 8, false, &t->stts);
        case MP4_FourCC("stsc"): return ParseTable(in, child, 12, false, &t->stsc);
        case MP4_FourCC("stco"): return ParseTable(in, child, 4, false, &t->stco);
        // Sync samples and composition offsets may have no entries. The time, chunk and offset
        // tables above may not: an empty one fails the track.
        case MP4_FourCC("stss"): return ParseTable(in, child, 4, true, &t->stss);
        case MP4_FourCC("ctts"): return ParseTable(in, child, 8, true, &t->ctts);
        case MP4_FourCC("stsz"): return ParseSTSZ(in, child, &t->stsz);
        default: return QM_ERR_OK;  // no 64-bit offsets or compact sizes
        }
    });
}

uint32_t ParseMINF(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* t)
{
    t->minf = LocationOf(box);
    return WalkChildren(in, box, [&](const MP4_BOX& child) -> uint32_t {
        switch (child.type) {
        case MP4_FourCC("dinf"): t->dinf = LocationOf(child); return QM_ERR_OK;
        case MP4_FourCC("vmhd"):
        case MP4_FourCC("smhd"):
        case MP4_FourCC("hmhd"):
        // All four media header types are treated alike; only the type is kept, and the last one
        // found wins.
        case MP4_FourCC("nmhd"): t->mediaHeaderType = child.type; return QM_ERR_OK;
        case MP4_FourCC("stbl"): return ParseSTBL(in, child, t);
        default: return QM_ERR_OK;
        }
    });
}

uint32_t ParseMDIA(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* t)
{
    t->mdia = LocationOf(box);
    return WalkChildren(in, box, [&](const MP4_BOX& child) -> uint32_t {
        switch (child.type) {
        case MP4_FourCC("mdhd"): return ParseMDHD(in, child, t);
        case MP4_FourCC("hdlr"): return ParseHDLR(in, child, t);
        case MP4_FourCC("minf"): return ParseMINF(in, child, t);
        default: return QM_ERR_OK;
        }
    });
}

uint32_t ParseTRAK(QVR_INPUT* in, const MP4_BOX& box, MP4_TRACK* t)
{
    // Container locations are set before the children are parsed. If a child fails, ParseMOOV
    // throws the track away together with them, so a half-parsed track never reaches the result.
    t->location = LocationOf(box);
    return WalkChildren(in, box, [&](const MP4_BOX& child) -> uint32_t {
        switch (child.type) {
        case MP4_FourCC("tkhd"): return ParseTKHD(in, child, t);
        case MP4_FourCC("tref"): t->tref = LocationOf(child); return QM_ERR_OK;
        case MP4_FourCC("mdia"): return ParseMDIA(in, child, t);
        case MP4_FourCC("edts"):
            t->edts = LocationOf(child);
            return WalkChildren(in, child, [&](const MP4_BOX& e) -> uint32_t {
                // An edit list that cannot be read fails the whole track, while other children of
                // edts are ignored.
                return e.type == MP4_FourCC("elst") ? ParseELST(in, e, t) : uint32_t{QM_ERR_OK};
            });
        default: return QM_ERR_OK;
        }
    });
}

// A failing trak is dropped; a 17th ends the walk with 7.
uint32_t ParseMOOV(QVR_INPUT* in, const MP4_BOX& box, MP4_PARSE_RESULT* result)
{
    result->moov = LocationOf(box);
    return WalkChildren(in, box, [&](const MP4_BOX& child) -> uint32_t {
        if (child.type == MP4_FourCC("mvhd")) return ParseMVHD(in, child, result);
        if (child.type != MP4_FourCC("trak")) return QM_ERR_OK;
        // Only kept tracks count towards the limit, since failing ones never enter the list. The
        // tracks kept so far stay in the result when the walk ends here.
        if (result->tracks.size() >= MP4_MAX_TRACKS) return QM_ERR_NOT_SUPPORTED;
        auto track = std::make_unique<MP4_TRACK>();
        if (ParseTRAK(in, child, track.get()) == QM_ERR_OK) result->tracks.push_back(std::move(track));
        return QM_ERR_OK;
    });
}

// ---- the maker's boxes --------------------------------------------------------------------

// qvvi (video) or qvso (sound): fixed fields, then at most two
// configuration records; a box that declares more, or is cut short, is
// left out (cleared).
uint32_t ParseQvrStream(QVR_INPUT* in, const MP4_BOX& box, bool video, MP4_QVR_STREAM* out)
{
    // Parsed into a local, so that the caller's stream is either complete or cleared, never half
    // filled. Clearing first also means that a later damaged box removes what an earlier one of
    // the same type had set.
    MP4_QVR_STREAM parsed;
    MP4_QVR_STREAM* s = &parsed;
    *out = {};
    MP4_BOX_READER r(in, box);
    s->trackId = r.U16();
    const uint32_t tag = r.U32();
    if (video) {
        s->width = r.U16();
        s->height = r.U16();
        // The tag goes through the same table as the sample formats, and a sound codec in a video
        // box is turned into 0.
        const uint32_t codec = MP4P_CodecOf(tag);
        s->codec = codec == QM_CODEC_H264 || codec == QM_CODEC_MPEG4 || codec == QM_CODEC_H263 ? codec : 0;
    } else {
        s->channels = r.U16();
        s->bitsPerSample = r.U16();
        s->sampleRate = r.U32();
        s->codec = MP4P_CodecOf(tag);
    }
    const uint16_t count = r.U16();
    // A failed read gives a count of 0, so the result has to be checked along with the limit.
    if (r.Result() != QM_ERR_OK || count > kMaxConfigRecords) return QM_ERR_INVALID_DATA;
    ReadParameterSets(r, count, &s->config);
    if (r.Result() != QM_ERR_OK) return r.Result();
    s->location = LocationOf(box);
    *out = std::move(parsed);
    return QM_ERR_OK;
}

uint32_t ParseMakerBox(QVR_INPUT* in, const MP4_BOX& box, bool withMeta, MP4_MAKER_BOX* maker)
{
    maker->location = LocationOf(box);
    // The results of the stream parsers are dropped on purpose of the walk: a damaged qvvi stays
    // cleared while the qvso next to it is still read.
    const uint32_t rc = WalkChildren(in, box, [&](const MP4_BOX& child) -> uint32_t {
        if (child.type == MP4_FourCC("qvvi")) ParseQvrStream(in, child, true, &maker->qvvi);
        else if (child.type == MP4_FourCC("qvso")) ParseQvrStream(in, child, false, &maker->qvso);
        else if (withMeta && child.type == MP4_FourCC("qvme")) maker->qvme = LocationOf(child);
        return QM_ERR_OK;
    });
    // When the box structure itself breaks, streams already read are discarded too, and location
    // goes back to unset.
    if (rc != QM_ERR_OK) *maker = {};
    return rc;
}

void ParseFREE(QVR_INPUT* in, const MP4_BOX& box, MP4_PARSE_RESULT* result)
{
    // The walk's result is ignored, because a free box may hold arbitrary filler that does not
    // parse as boxes. Whatever was found before the break is kept.
    WalkChildren(in, box, [&](const MP4_BOX& child) -> uint32_t {
        if (child.type == MP4_FourCC("sttm")) {
            MP4_BOX_READER r(in, child);
            const uint64_t start = r.U64();
            // Both fields are set together, so a present sttm location means that startTime came
            // from the file.
            if (r.Result() == QM_ERR_OK) {
                result->sttm = LocationOf(child);
                result->startTime = start;
            }
        } else if (child.type == MP4_FourCC("qvrc")) {
            ParseMakerBox(in, child, true, &result->qvrc);
        } else if (child.type == MP4_FourCC("qvrh")) {
            ParseMakerBox(in, child, false, &result->qvrh);
        }
        return QM_ERR_OK;
    });
}

bool HasUsableTrack(const MP4_PARSE_RESULT* result)
{
    for (const auto& track : result->tracks) {
        if (!track->Complete()) continue;
        for (const MP4_SAMPLE_ENTRY& entry : track->sampleEntries)
            if (MP4P_IsKnownFormat(track->handlerType, entry.format)) return true;
    }
    return false;
}

bool ParsingResultCheck(const MP4_PARSE_RESULT* result)
{
    // The first kept track must have a tkhd, while the usable track may be any of them.
    return result->moov.size != 0 && result->mdat.size != 0 && result->mvhd.location.Present() &&
           !result->tracks.empty() && result->tracks[0]->tkhd.location.size != 0 && HasUsableTrack(result);
}

// The entry belongs to the track, so the pointer lasts only as long as the parse result is neither
// closed nor opened again.
const MP4_SAMPLE_ENTRY* FirstKnownEntry(const MP4_TRACK& track)
{
    for (const MP4_SAMPLE_ENTRY& entry : track.sampleEntries)
        if (MP4P_IsKnownFormat(track.handlerType, entry.format)) return &entry;
    return nullptr;
}

// AAC sampling-frequency indexes from 12 on leave the rate to the sample entry.
constexpr uint32_t kFirstIndexOfEntryRate = 12;

uint32_t DescribeStream(const MP4_TRACK& track, const MP4_SAMPLE_ENTRY& entry, QVRMME_STREAM_INFO* s)
{
    s->codec = MP4P_CodecOf(entry.format);
    if (track.handlerType == MP4_HANDLER_VIDE) {
        s->type = QM_STREAM_VIDEO;
        s->width = entry.width;
        s->height = entry.height;
        // The file stores the length size less one, so 3 becomes 4 bytes.
        if (entry.format == MP4_FourCC("avc1")) s->nalLengthSize = uint8_t(entry.avcC.nalLengthSizeMinusOne + 1);
    } else {
        s->type = QM_STREAM_AUDIO;
        if (entry.format == MP4_FourCC("mp4a")) {
            const MP4_BYTES& asc = entry.esds.decoderSpecific;
            // The configuration starts with five bits of object type, four of frequency index and
            // four of channels, so the index spans two bytes. For 0x12 0x10 it is 2 << 1 | 0 = 4,
            // and the channels are 0x10 >> 3 = 2. With fewer than two bytes, 15 selects the rate
            // of the sample entry.
            const uint32_t index = asc.size() >= 2 ? ((asc[0] & 0x07u) << 1 | asc[1] >> 7) : 15;
            s->sampleRate = index < kFirstIndexOfEntryRate ? ML_AacSamplingRate(index) : entry.sampleRate;
            s->channels = asc.size() >= 2 ? static_cast<uint16_t>((asc[1] >> 3) & 0x0F) : entry.channels;
            s->bitsPerSample = entry.sampleSize;
        } else if (s->codec == QM_CODEC_SAMR || s->codec == QM_CODEC_SEVC || s->codec == QM_CODEC_SQCP) {
            // These speech codecs run at a fixed 8000 Hz in mono, so the fields of the sample
            // entry are not used.
            s->sampleRate = 8000;
            s->bitsPerSample = 16;
            s->channels = 1;
        }
    }
    s->decodable = QM_IsDecodableCodec(s->codec) ? 1 : 0;
    return QM_ERR_OK;
}

}  // namespace

bool MP4_TRACK::Complete() const
{
    // tkhd, stss and ctts are not asked for, so code that works on a complete track still has to
    // allow for their absence.
    return mdia.Present() && minf.Present() && stbl.Present() && stsd.Present() && stts.location.Present() &&
           stsz.location.Present() && stco.location.Present() && stsc.location.Present() && mdhd.location.Present();
}

bool MP4P_IsKnownFormat(uint32_t handler, uint32_t format)
{
    // The format must suit the handler: avc1 in a sound track is unknown, as is any format under a
    // third handler type.
    if (handler == MP4_HANDLER_VIDE) return IsVisualFormat(format);
    if (handler == MP4_HANDLER_SOUN) return IsAudioFormat(format);
    return false;
}

uint32_t MP4P_CodecOf(uint32_t format)
{
    switch (format) {
    case MP4_FourCC("avc1"): return QM_CODEC_H264;
    case MP4_FourCC("mp4v"): return QM_CODEC_MPEG4;
    case MP4_FourCC("s263"): return QM_CODEC_H263;
    case MP4_FourCC("mp4a"): return QM_CODEC_AAC;
    case MP4_FourCC("samr"): return QM_CODEC_SAMR;
    case MP4_FourCC("sawb"): return QM_CODEC_SAWB;
    case MP4_FourCC("sevc"): return QM_CODEC_SEVC;
    case MP4_FourCC("sqcp"): return QM_CODEC_SQCP;
    case MP4_FourCC("ssmv"): return QM_CODEC_SSMV;
    // secb and secw end up here although they are known sound formats, so their streams carry
    // codec 0.
    default: return 0;
    }
}

uint32_t MP4P_Open(QVR_INPUT* input, MP4_PARSE_RESULT* result)
{
    if (!input || !result) return QM_ERR_INVALID_ARG;
    // Starts from an empty result, so nothing of an earlier file survives; pointers taken from it
    // before are no longer valid.
    MP4P_Close(result);
    MP4_BOX_WALKER walker(input, 0, input->Size());
    MP4_BOX box;
    // A box that breaks the walk ends it; the check decides on what was found.
    while (walker.Next(&box) == QM_ERR_OK) {
        if (box.type == MP4_FourCC("ftyp")) {
            MP4_BOX_READER r(input, box);
            result->ftyp.majorBrand = r.U32();
            result->ftyp.minorVersion = r.U32();
            result->ftyp.location = LocationOf(box);
            if (r.Result() != QM_ERR_OK) break;
        } else if (box.type == MP4_FourCC("moov")) {
            // A failing moov ends the top-level walk, so boxes behind it, such as a trailing mdat,
            // are not found. The tracks kept before the failure still go into the check.
            if (ParseMOOV(input, box, result) != QM_ERR_OK) break;
        } else if (box.type == MP4_FourCC("mdat")) {
            // With several mdat boxes the last one found is kept.
            result->mdat = LocationOf(box);
        } else if (box.type == MP4_FourCC("free")) {
            ParseFREE(input, box, result);
        }
    }
    // On failure the result keeps what was found; MP4P_Close or the next MP4P_Open clears it.
    return ParsingResultCheck(result) ? uint32_t{QM_ERR_OK} : uint32_t{QM_ERR_INVALID_DATA};
}

uint32_t MP4P_Close(MP4_PARSE_RESULT* result)
{
    if (!result) return QM_ERR_INVALID_ARG;
    *result = MP4_PARSE_RESULT{};
    return QM_ERR_OK;
}

uint64_t MP4P_GetMOOVDuration(const MP4_PARSE_RESULT* result)
{
    if (!result || result->mvhd.timescale == 0) return 0;
    // Milliseconds: a duration of 90000 at a time scale of 600 gives 150000. Floating point keeps
    // the factor of 1000 from overflowing 64 bits with a large duration, and the fraction is cut
    // off.
    return static_cast<uint64_t>(double(result->mvhd.duration) / result->mvhd.timescale * 1000.0);
}

uint32_t MP4P_GetURLInfo(const MP4_PARSE_RESULT* result, QVRMME_URL_INFO* info)
{
    if (!result || !info) return QM_ERR_INVALID_ARG;
    info->duration = MP4P_GetMOOVDuration(result);
    for (const auto& track : result->tracks) {
        if (!track->Complete()) continue;
        // Every known entry becomes a stream of its own, so a track with two of them adds two
        // streams.
        for (const MP4_SAMPLE_ENTRY& entry : track->sampleEntries) {
            if (!MP4P_IsKnownFormat(track->handlerType, entry.format)) continue;
            // Streams added before this limit or a failed allocation stay in info, and streamCount
            // covers them.
            if (info->streamCount >= QM_MAX_STREAMS) return QM_ERR_NOT_SUPPORTED;
            QVRMME_STREAM_INFO* stream = QM_NewStreamInfo();
            if (!stream) return QM_ERR_NO_MEMORY;
            // Stream IDs are the place in pStream counted from 1, not the track IDs of the file,
            // which the queries by track expect.
            stream->streamId = static_cast<uint16_t>(info->streamCount + 1);
            DescribeStream(*track, entry, stream);
            info->pStream[info->streamCount++] = stream;
        }
    }
    return QM_ERR_OK;
}

const MP4_TRACK* MP4P_FindTrack(const MP4_PARSE_RESULT* result, uint32_t trackId)
{
    if (!result) return nullptr;
    // With duplicate track IDs the first track wins. Incomplete tracks are found too, so callers
    // that need the tables check Complete() themselves.
    for (const auto& track : result->tracks)
        if (track->tkhd.trackId == trackId) return track.get();
    return nullptr;
}

uint32_t MP4P_GetConfigString(const MP4_PARSE_RESULT* result, uint32_t trackId, QVRMME_STREAM_INFO* stream,
                              uint32_t* kind)
{
    // A null result yields no track, so the check below covers it as well.
    const MP4_TRACK* track = MP4P_FindTrack(result, trackId);
    if (!track || !stream || !kind) return QM_ERR_INVALID_ARG;
    const MP4_SAMPLE_ENTRY* entry = FirstKnownEntry(*track);
    *kind = entry ? MP4P_CodecOf(entry->format) : 0;
    // A track without a known entry is not an error: the kind is 0 and the stream gets no
    // configuration.
    if (!entry) return QM_ERR_OK;
    auto add = [stream](const MP4_BYTES& bytes) {
        return QM_AddStreamConfigBlob(stream, bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
    if (*kind == QM_CODEC_H264) {
        // Both kinds are required before anything is added, so a missing picture parameter set
        // does not leave the stream with a lone sequence parameter set.
        if (entry->avcC.sps.empty() || entry->avcC.pps.empty()) return QM_ERR_INVALID_DATA;
        // The sequence parameter set goes first, then the picture parameter set that refers to it;
        // further sets in the entry are not added.
        uint32_t rc = add(entry->avcC.sps.front());
        return rc == QM_ERR_OK ? add(entry->avcC.pps.front()) : rc;
    }
    if (*kind == QM_CODEC_AAC || *kind == QM_CODEC_MPEG4) return add(entry->esds.decoderSpecific);
    return QM_ERR_OK;
}

uint32_t MP4P_GetBitrate(const MP4_PARSE_RESULT* result, uint32_t trackId, uint32_t* bitrate)
{
    const MP4_TRACK* track = MP4P_FindTrack(result, trackId);
    if (!track || !bitrate) return QM_ERR_INVALID_ARG;
    *bitrate = 0;
    // The first entry of one of these three formats decides; others are passed over, and a track
    // without any gives success with 0.
    for (const MP4_SAMPLE_ENTRY& entry : track->sampleEntries) {
        if (entry.format == MP4_FourCC("mp4a") || entry.format == MP4_FourCC("mp4v")) {
            *bitrate = entry.esds.avgBitrate;
            break;
        }
        if (entry.format == MP4_FourCC("avc1")) {
            *bitrate = entry.btrt.avgBitrate;
            break;
        }
    }
    return QM_ERR_OK;
}

uint32_t MP4P_GetNalLengthSize(const MP4_PARSE_RESULT* result, uint32_t trackId, uint8_t* size)
{
    const MP4_TRACK* track = MP4P_FindTrack(result, trackId);
    if (!track || !size) return QM_ERR_INVALID_ARG;
    *size = 0;
    // Only the first sample entry is looked at. Size 0 tells the caller that it is not avc1 in a
    // video track, since a real length size is at least 1.
    if (track->handlerType == MP4_HANDLER_VIDE && !track->sampleEntries.empty() &&
        track->sampleEntries.front().format == MP4_FourCC("avc1"))
        *size = uint8_t(track->sampleEntries.front().avcC.nalLengthSizeMinusOne + 1);
    return QM_ERR_OK;
}

namespace {

uint32_t FirstTrackOf(const MP4_PARSE_RESULT* result, uint32_t handler)
{
    if (!result) return 0;
    // Takes the first complete track with this handler and a known format, in file order; 0 means
    // that there is none.
    for (const auto& track : result->tracks)
        if (track->Complete() && track->handlerType == handler && FirstKnownEntry(*track))
            return track->tkhd.trackId;
    return 0;
}

}  // namespace

uint32_t MP4P_GetSoundTrackID(const MP4_PARSE_RESULT* result)
{
    return FirstTrackOf(result, MP4_HANDLER_SOUN);
}

uint32_t MP4P_GetVideoTrackID(const MP4_PARSE_RESULT* result)
{
    return FirstTrackOf(result, MP4_HANDLER_VIDE);
}

void MP4P_AddCacheWindows(const MP4_PARSE_RESULT* result, UT_FileCache* cache)
{
    if (!result || !cache) return;
    auto window = [cache](const MP4_LOCATION& location, uint32_t blockBytes, uint32_t blocks) {
        // The cache takes 32-bit offsets, so a box that ends beyond them gets no window; a cast
        // would point it at the wrong bytes.
        if (!location.Present() || location.End() > UINT32_MAX) return;
        UT_FileCache_AddPartition(cache, static_cast<uint32_t>(location.offset), static_cast<uint32_t>(location.End()),
                                  blockBytes, blocks);
    };
    for (const auto& track : result->tracks) {
        if (!track->Complete()) continue;
        // Tables the track does not have, such as stss or ctts, are dropped by the presence check
        // in window.
        for (const MP4_LOCATION* table : {&track->stts.location, &track->stsz.location, &track->stsc.location,
                                          &track->stco.location, &track->stss.location, &track->ctts.location})
            window(*table, kTableBlockBytes, kTableBlocks);
    }
    window(result->mdat, kMdatBlockBytes, kMdatBlocks);
}
