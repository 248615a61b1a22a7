// AVI writer and reader together: the layouts other players read, the
// reader's description, key-frame table and stripping, damaged files, and
// the engine playing and seeking in its own AVI files.

#include <gtest/gtest.h>

#include "AVI_Reader.h"
#include "IL.h"
#include "ML_AVI.h"
#include "QVRMME.h"
#include "SL_Export.h"
#include "UT_BUFFER.h"
#include "UT_FileCache.h"
#include "UT_MSGQ.h"
#include "avi_test_support.h"
#include "engine_client.h"

namespace {

using avitest::RunCommand;
using qvrfix::Bytes;

// In milliseconds: picture n is at kStart + n * 1000 / 30. The tests expect this value back as the
// start time of both the recorded and the exported file.
constexpr uint64_t kStart = 1700000000000ULL;

// The fixture is read and split on the first call and then shared by all tests. The object lives
// until the program ends, so callers can keep references to its units and parameter sets.
const qvrfix::H264Stream& Video()
{
    static const qvrfix::H264Stream h =
        qvrfix::SplitAnnexB(qvrfix::ReadFile(std::string(TEST_DATA_DIR) + "/h264_640x480.h264"));
    return h;
}

// Raw AAC frames of the fixture's ADTS stream.
std::vector<Bytes> AacFrames()
{
    const Bytes adts = qvrfix::ReadFile(std::string(TEST_DATA_DIR) + "/tone_8k.aac");
    std::vector<Bytes> frames;
    for (size_t at = 0; at + 7 <= adts.size();) {
        // The 13-bit length is spread over three bytes: two low bits of byte 3, all of byte 4,
        // three high bits of byte 5. With 0x40, 0x0B, 0x60 that is 0 + 88 + 3 = 91 bytes, header
        // included.
        const size_t length = ((adts[at + 3] & 3u) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
        // The low bit of byte 1 says that no CRC follows; when it is clear, two CRC bytes lengthen
        // the header from 7 to 9.
        const size_t header = (adts[at + 1] & 1) ? 7 : 9;
        // A length that leaves no payload ends the loop, which also keeps a length of 0 from
        // looping forever. A last frame cut short by the end of the file is dropped.
        if (length <= header || at + length > adts.size()) break;
        frames.emplace_back(adts.begin() + long(at + header), adts.begin() + long(at + length));
        at += length;
    }
    return frames;
}

// Writes the fixture in the record layer's AVI layout: video with AAC
// sound, or only the first `frames` pictures; soundFirst puts the sound
// of time 0 before the first picture.
void WriteRecordAvi(const std::string& path, size_t frames = SIZE_MAX, bool withAudio = true, bool soundFirst = false)
{
    AVI_LAYOUT layout;
    layout.form = AVI_FORM_RECORD;
    layout.hasVideo = true;
    layout.width = 640;
    layout.height = 480;
    layout.parameterSets = {Video().sps, Video().pps};
    layout.hasAudio = withAudio;
    layout.audioCodec = QM_CODEC_AAC;
    layout.audioBitrate = 16000;
    layout.timeBase = kStart;
    UT_FileCache* file = nullptr;
    // The ASSERT macros return from this function only, so it has to stay void, and a caller
    // carries on after a failure in here.
    ASSERT_EQ(UT_FileCache_Create(&file, 1), 0u);
    ASSERT_EQ(UT_FileCache_Open(file, path.c_str(), 4), 0u);
    ASSERT_EQ(UT_FileCache_AddPartition(file, 0, UT_FILECACHE_WHOLE_FILE, 2048000, 2), 0u);
    AVI_WRITER writer;
    ASSERT_EQ(AVI_WriterBegin(&writer, file, layout, 1000), 0u);
    const std::vector<Bytes> aac = withAudio ? AacFrames() : std::vector<Bytes>{};
    size_t a = 0;
    for (size_t v = 0; v < Video().units.size() && v < frames; ++v) {
        const uint64_t vt = v * 1000 / 30;
        // An AAC frame holds 1024 samples, 128 ms at 8000 Hz. Sound goes in before the first
        // picture that is later than it: frame 1 (128 ms) is pushed just before picture 4 (133
        // ms). At equal times the picture goes first, unless soundFirst is set.
        for (; a < aac.size() && (a * 128 < vt || (soundFirst && a * 128 == vt)); ++a)
            ASSERT_EQ(AVI_WriterPushAudio(&writer, aac[a].data(), uint32_t(aac[a].size()), a * 128), 0u);
        const Bytes& unit = Video().units[v].payload;
        ASSERT_EQ(AVI_WriterPushVideo(&writer, unit.data(), uint32_t(unit.size()), vt, Video().units[v].idr), 0u);
    }
    // The writer has to finish while the file is still open. The close that follows reports
    // success with 1, where the other calls here return 0.
    ASSERT_EQ(AVI_WriterFinish(&writer), 0u);
    ASSERT_EQ(UT_FileCache_Close(file), 1u);
    UT_FileCache_Delete(file);
}

// The export runs once, in the initialiser of the static, and all later calls get the same path.
// Tests must therefore damage copies of the bytes, not the file. The lambda returns a value, so it
// can use EXPECT but not ASSERT.
const std::string& ExportedAvi()
{
    static const std::string path = [] {
        const std::string dir = avitest::ScratchDir("avi_reader_export", true);
        qvrfix::WriteFile(dir + "/rec.qvr", qvrfix::MakeRecording().file);
        EXPECT_EQ(SL_Export_File((dir + "/rec.qvr").c_str(), 0, 0x0FFFFFFF, (dir + "/rec.avi").c_str(), nullptr), 0u);
        return dir + "/rec.avi";
    }();
    return path;
}

// The input is gone when this returns. Afterwards only calls that need nothing but the parse
// result, such as AVI_Seek, can follow; tests that call AVI_GetURLInfo keep an input of their own.
int OpenBytes(const Bytes& bytes, AVI_PARSE_RESULT* parse)
{
    QVR_MEMORY_INPUT input(bytes.data(), bytes.size());
    return AVI_Open(&input, parse);
}

// One full recording is checked from three sides: by ffprobe and picture hashes, by the test's own
// parse of chunks and index, and by the AVI reader from open to seek and stripping.
TEST(AviRecordLayout, OtherPlayersAndTheReaderAgreeOnIt)
{
    const std::string dir = avitest::ScratchDir("avi_record");
    const std::string path = dir + "/rec.avi";
    WriteRecordAvi(path);
    // stderr is folded into the output, so an empty string means ffprobe had not a single warning.
    EXPECT_EQ(RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v warning " + path + " 2>&1"), "");
    // The last picture is at 119 * 1000 / 30 = 3966 ms. Sound frames 0 to 30 (3840 ms) come before
    // it, while a frame 31 would be at 3968 ms, hence 31. The sound's format tag is 0x00FF, which
    // ffprobe prints byte by byte.
    EXPECT_EQ(RunCommand(std::string(FFPROBE_EXECUTABLE) +
                  " -v error -show_entries stream=codec_name,codec_tag_string,nb_frames -of csv=p=0 " + path),
              "h264,H264,120\naac,[255][0][0][0],31\n");
    EXPECT_EQ(avitest::FrameMd5(path), avitest::FrameMd5(std::string(TEST_DATA_DIR) + "/h264_640x480.h264"));

    // Odd-sized AAC chunks are padded and the index follows the pads.
    const avitest::AviFile f = avitest::ParseAvi(path);
    // One index entry per chunk, in the same order; the loop below relies on it when it uses one
    // subscript for both lists.
    ASSERT_EQ(f.index.size(), f.chunks.size());
    bool sawOdd = false;
    for (size_t i = 0; i < f.chunks.size(); ++i) {
        // Index offsets count from the "movi" FourCC and not from the start of the file, so its
        // position is added before comparing.
        EXPECT_EQ(f.index[i].offset + f.moviFourcc, f.chunks[i].offset);
        sawOdd |= (f.chunks[i].size & 1) != 0;
    }
    // Without at least one odd-sized chunk the loop would pass with no pad byte ever tested.
    EXPECT_TRUE(sawOdd);
    EXPECT_EQ(f.index.front().offset, 4u);  // the first chunk is the key frame right behind "movi"
    EXPECT_EQ(f.software, "Dorquanex Co., Ltd.");
    EXPECT_EQ(f.sttm, kStart);

    const Bytes bytes = qvrfix::ReadFile(path);
    QVR_MEMORY_INPUT input(bytes.data(), bytes.size());
    AVI_PARSE_RESULT parse;
    ASSERT_EQ(AVI_Open(&input, &parse), 0);
    EXPECT_EQ(parse.startTime, kStart);
    // Seeking depends on this flag: the damaged files further down open with it false, and
    // AVI_Seek refuses them.
    EXPECT_TRUE(parse.indexTrusted);
    QVRMME_URL_INFO info{};
    ASSERT_EQ(AVI_GetURLInfo(&input, &parse, &info), 0);
    ASSERT_EQ(info.streamCount, 2);
    const QVRMME_STREAM_INFO& v = *info.pStream[0];
    EXPECT_EQ(v.codec, uint32_t{QM_CODEC_H264});
    EXPECT_EQ(v.decodable, 1);
    EXPECT_EQ(v.width, 640);
    ASSERT_EQ(v.configCount, 2u);
    EXPECT_EQ(Bytes(v.pConfig[0]->data, v.pConfig[0]->data + v.pConfig[0]->length), Video().sps);
    EXPECT_EQ(Bytes(v.pConfig[1]->data, v.pConfig[1]->data + v.pConfig[1]->length), Video().pps);
    const QVRMME_STREAM_INFO& a = *info.pStream[1];
    EXPECT_EQ(a.codec, uint32_t{QM_CODEC_AAC});
    EXPECT_EQ(a.decodable, 1);
    ASSERT_EQ(a.configCount, 1u);
    // The two bytes are bit fields: 5 bits object type 2, 4 bits rate index 11, 4 bits channel
    // count 1, then three zero bits. 00010 1011 0001 000 regroups to 0x15 0x88.
    EXPECT_EQ(a.pConfig[0]->data[0], 0x15);  // AAC-LC, 8000 Hz, mono
    EXPECT_EQ(a.pConfig[0]->data[1], 0x88);
    // v and a refer to streams held by info and must not be used after this.
    QM_FreeURLInfo(&info);

    // One key-frame entry per group of pictures, timed by the patched rate.
    ASSERT_EQ(parse.keys.size(), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(parse.keys[k].frame, 30 * k);
        EXPECT_EQ(parse.keys[k].time, AVI_ChunkTime(parse.stream[0].scale, parse.stream[0].rate, 30 * k, kStart));
    }
    AVI_SEEK_REQUEST request;
    // A target halfway between key frames 1 and 2 must fall back to the earlier one, picture 30,
    // since decoding can't start in the middle of a group.
    request.target = (parse.keys[1].time + parse.keys[2].time) / 2;
    ASSERT_EQ(AVI_Seek(&parse, &request), 0);
    EXPECT_EQ(request.frame, 30u);
    EXPECT_EQ(request.foundPosition, parse.keys[1].position);
    EXPECT_GT(request.audioChunks, 0u);

    // The chunk keeps its parameter sets in front of the slice, for the
    // decoder and its size check.
    const uint32_t keyAt = parse.keys[1].position;
    // A key's position is the file offset of its chunk head: FourCC at 0, little-endian size at 4,
    // payload from 8.
    const uint32_t size = GetUINT32LE(&bytes[keyAt + 4]);
    std::vector<uint8_t> out(size + 1);
    UT_BUFFER_NODE node{};
    node.pData = out.data();
    ASSERT_EQ(RemoveVideoHeaderData(&bytes[keyAt + 8], size, &node), 0);
    const Bytes& slice = Video().units[30].payload;
    // The fixture's units carry no start codes, so the expected chunk is built by putting a
    // four-byte one before the SPS, the PPS and the slice of picture 30.
    Bytes expected;
    for (const Bytes* unit : {&Video().sps, &Video().pps, &slice}) {
        expected.insert(expected.end(), {0, 0, 0, 1});
        expected.insert(expected.end(), unit->begin(), unit->end());
    }
    EXPECT_EQ(Bytes(out.begin(), out.begin() + node.size), expected);
    // What comes before the first parameter set (a delimiter, SEI) goes; a
    // three-byte start code becomes a four-byte one.
    const uint8_t delimited[] = {0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 7};
    // The low five bits of a unit's first byte are its type: 0x09 is a delimiter, 0x06 SEI, 0x67
    // an SPS, 0x65 a key-frame slice. The first two units, 10 of the 21 bytes, are dropped and one
    // zero is added, which leaves 12. Only the first start code grows; the one before the slice
    // stays at three bytes.
    ASSERT_EQ(RemoveVideoHeaderData(delimited, sizeof delimited, &node), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + node.size), (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 7}));
    const uint8_t onlySets[] = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3};
    // Parameter sets with no slice behind them hold no picture, so the call must fail instead of
    // handing on a node with nothing to decode.
    EXPECT_EQ(RemoveVideoHeaderData(onlySets, sizeof onlySets, &node), int{QM_ERR_INVALID_DATA});
}

TEST(AviRecordLayout, OnePictureStillReadsCleanly)
{
    // Without sound, and with a sound stream that never got a sample (a
    // recording ended, or cut, before its first sound): that stream is left
    // out, so that the engine, which needs each stream's length, plays the
    // file too.
    for (const bool withAudio : {false, true}) {
        SCOPED_TRACE(withAudio);
        const std::string path = avitest::ScratchDir("avi_one_frame") + "/one.avi";
        // The only picture is at time 0 and no sound frame is earlier than that. With withAudio
        // the layout thus declares a sound stream, but no sample is ever pushed to it.
        WriteRecordAvi(path, 1, withAudio);
        EXPECT_EQ(RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v warning " + path + " 2>&1"), "");
        const std::string streams = " -v error -show_entries stream=codec_type -of csv=p=0 ";
        EXPECT_EQ(RunCommand(std::string(FFPROBE_EXECUTABLE) + streams + path), "video\n");
        const std::vector<std::string> pictures = avitest::FrameMd5(path);
        EXPECT_EQ(pictures.size(), 1u);
        EXPECT_EQ(engine_test::FramemdHashes(
                      RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --framemd5 2>/dev/null")),
                  pictures);
    }
}

TEST(AviReader, ParameterSetsComeFromTheVideoStreamsFirstChunk)
{
    const std::string path = avitest::ScratchDir("avi_sound_first") + "/rec.avi";
    // soundFirst puts sound frame 0 ahead of picture 0, both at time 0.
    WriteRecordAvi(path, 31, true, true);
    const Bytes bytes = qvrfix::ReadFile(path);
    // The test proves something only if the file really begins with a chunk of stream 1, the
    // sound. A reader that took the first chunk of any stream would then find no SPS or PPS.
    ASSERT_EQ(avitest::ParseAvi(path).chunks.front().tag, "01wb");
    QVR_MEMORY_INPUT input(bytes.data(), bytes.size());
    AVI_PARSE_RESULT parse;
    ASSERT_EQ(AVI_Open(&input, &parse), 0);
    QVRMME_URL_INFO info{};
    ASSERT_EQ(AVI_GetURLInfo(&input, &parse, &info), 0);
    ASSERT_EQ(info.pStream[0]->configCount, 2u);
    EXPECT_EQ(Bytes(info.pStream[0]->pConfig[0]->data, info.pStream[0]->pConfig[0]->data + info.pStream[0]->pConfig[0]->length),
              Video().sps);
    QM_FreeURLInfo(&info);
}

TEST(AviReader, ExportOpensWithItsSoundAsATrackNotPlayed)
{
    const Bytes bytes = qvrfix::ReadFile(ExportedAvi());
    QVR_MEMORY_INPUT input(bytes.data(), bytes.size());
    AVI_PARSE_RESULT parse;
    ASSERT_EQ(AVI_Open(&input, &parse), 0);
    EXPECT_EQ(parse.startTime, kStart);
    QVRMME_URL_INFO info{};
    ASSERT_EQ(AVI_GetURLInfo(&input, &parse, &info), 0);
    ASSERT_EQ(info.streamCount, 2);
    EXPECT_EQ(info.pStream[0]->decodable, 1);
    EXPECT_EQ(info.pStream[1]->type, QM_STREAM_AUDIO);
    // The sound is still listed as a stream, but with codec 0 and not decodable, so a client can
    // see the track although it can't be played.
    EXPECT_EQ(info.pStream[1]->codec, 0u);
    EXPECT_EQ(info.pStream[1]->decodable, 0);
    QM_FreeURLInfo(&info);
}

void PutU32(Bytes& b, size_t at, uint32_t v)
{
    SetUINT32LE(&b[at], v);
}

// Damage to the headers must make the open fail; damage to the index alone must leave a file that
// opens and plays but can't seek.
TEST(AviReader, DamagedFilesFailOrPlayWhatIsSound)
{
    const Bytes good = qvrfix::ReadFile(ExportedAvi());
    AVI_PARSE_RESULT parse;
    ASSERT_EQ(OpenBytes(good, &parse), 0);
    const avitest::AviFile f = avitest::ParseAvi(ExportedAvi());
    // This is the idx1 chunk head: its size is at +4 and the 16-byte entries start at +8. The
    // offset field lies 8 bytes into an entry, so idx1 + 8 + 8 is the offset of the first entry.
    const size_t idx1 = parse.idx1.offset;
    // Start of the strh data: RIFF head 12, hdrl list head 12, avih 8 + 56, strl list head 12,
    // strh head 8, together 108. The handler is at +4 and the rate at +24. Any change to the
    // header layout in front of it moves this number.
    const size_t videoStrh = 108;

    // result is what AVI_Open must return. For QM_ERR_OK the loop also expects the index to be
    // rejected and a seek to be refused.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        int result;
    } cases[] = {
        {"video rate 0", [&](Bytes& b) { PutU32(b, videoStrh + 24, 0); }, QM_ERR_INVALID_DATA},
        {"handler not H264", [&](Bytes& b) { std::memcpy(&b[videoStrh + 4], "XVID", 4); }, QM_ERR_INVALID_DATA},
        {"hdrl larger than the file", [&](Bytes& b) { PutU32(b, 16, 0xFFFFFFF0u); }, QM_ERR_INVALID_DATA},
        {"RIFF head wrong", [&](Bytes& b) { b[0] = 'X'; }, QM_ERR_INVALID_DATA},
        {"key entry outside movi", [&](Bytes& b) { PutU32(b, idx1 + 8 + 8, 0x7FFFFFF0u); }, QM_ERR_OK},
        {"key entry at a wrong chunk",
         [&](Bytes& b) { PutU32(b, idx1 + 8 + 8, f.chunks[1].offset - f.moviFourcc); }, QM_ERR_OK},
        {"idx1 size past the file", [&](Bytes& b) { PutU32(b, idx1 + 4, 0x7FFFFFF0u); }, QM_ERR_OK},
        {"no index", [&](Bytes& b) { b.resize(idx1); }, QM_ERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps the damages from adding up.
        Bytes bytes = good;
        c.damage(bytes);
        AVI_PARSE_RESULT damaged;
        ASSERT_EQ(OpenBytes(bytes, &damaged), c.result);
        if (c.result != QM_ERR_OK) continue;
        EXPECT_FALSE(damaged.indexTrusted);
        AVI_SEEK_REQUEST request;
        EXPECT_EQ(AVI_Seek(&damaged, &request), int{QM_ERR_NOT_SUPPORTED});
    }
    // Cut anywhere: open fails cleanly or reads what is there.
    for (size_t cut = 0; cut < good.size(); cut += 997) {
        AVI_PARSE_RESULT cutParse;
        const int rc = OpenBytes(Bytes(good.begin(), good.begin() + long(cut)), &cutParse);
        EXPECT_TRUE(rc == QM_ERR_OK || rc == QM_ERR_INVALID_DATA) << cut << ": " << rc;
    }
    // The product of scale, frame and 1000 doesn't fit in 64 bits here. The time must stop at the
    // largest value and not wrap round to a small one that looks valid.
    EXPECT_EQ(AVI_ChunkTime(0xFFFFFFFFu, 1, 0xFFFFFFFFu, kStart), ~uint64_t{0});
    EXPECT_EQ(AVI_StreamNumber(QVR_FourCC("01wb")), 1);
    // The stream number is read from the two leading digits, so a tag without them gives -1.
    EXPECT_EQ(AVI_StreamNumber(QVR_FourCC("x1wb")), -1);
}

// The engine plays its own export with the same pictures, and an
// unfinished copy (no index) in file order.
TEST(AviPlayback, EnginePlaysItsOwnAviWithTheSamePictures)
{
    const std::string dir = avitest::ScratchDir("avi_playback");
    const Bytes bytes = qvrfix::ReadFile(ExportedAvi());
    AVI_PARSE_RESULT parse;
    ASSERT_EQ(OpenBytes(bytes, &parse), 0);
    const std::string unfinished = dir + "/unfinished.avi";
    // Only the index is cut off; the headers keep the values of the finished file. The reader has
    // to find the chunks by walking movi.
    qvrfix::WriteFile(unfinished, Bytes(bytes.begin(), bytes.begin() + long(parse.idx1.offset)));

    const auto source = avitest::FrameMd5(std::string(TEST_DATA_DIR) + "/h264_640x480.h264");
    for (const std::string& file : {ExportedAvi(), unfinished}) {
        SCOPED_TRACE(file);
        // Starting at -1 keeps a status that was never filled in from passing as success.
        int status = -1;
        const std::string out =
            RunCommand(std::string(BIN_DIR) + "/qvrplay " + file + " --free-run --framemd5 2>/dev/null", &status);
        EXPECT_EQ(status, 0);
        std::vector<std::string> md5;
        std::istringstream lines(out);
        // Lines of stream 0 begin with "0,", and the hash is whatever follows the last space.
        // Everything else in the output is passed over.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("0,", 0) == 0) md5.push_back(line.substr(line.rfind(' ') + 1));
        EXPECT_EQ(md5, source);
    }
}

// The bytes are parsed here as well, so that the seek targets come from the same key table and
// clock as the file the engine opens.
TEST(AviPlayback, SeekLandsOnTheKeyFrameOfTheIndexAndShowsTheTarget)
{
    const Bytes bytes = qvrfix::ReadFile(ExportedAvi());
    AVI_PARSE_RESULT parse;
    ASSERT_EQ(OpenBytes(bytes, &parse), 0);
    ASSERT_EQ(parse.keys.size(), 4u);
    const AVI_STREAM& v = parse.stream[0];
    const auto source = avitest::FrameMd5(std::string(TEST_DATA_DIR) + "/h264_640x480.h264");

    engine_test::Client c;
    ASSERT_EQ(c.Open(ExportedAvi()), 0u);
    c.ConfigureAll();
    // The targets are a key frame (60), a picture inside a group (45), which can only be decoded
    // from key frame 30 on, and the start. After the first seek, the others go backwards.
    struct Target {
        uint64_t time;
        uint32_t frame;  // picture shown
    } targets[] = {{parse.keys[2].time, 60}, {AVI_ChunkTime(v.scale, v.rate, 45, kStart), 45}, {kStart, 0}};
    for (const Target& t : targets) {
        SCOPED_TRACE(t.frame);
        // Without this, frames.back() could be a picture left over from the seek before.
        c.ClearFrames();
        engine_test::Ack a;
        ASSERT_EQ(c.Do(QVRMME_URLSeek(c.engine, c.handle, t.time), QM_CMD_ACK_URLSEEK, &a), 0u);
        // The acknowledgement carries the time asked for, not the time of the key frame where
        // decoding began.
        EXPECT_EQ(a.value, t.time);
        const auto frames = c.Frames();
        ASSERT_FALSE(frames.empty());
        // Only the last picture is compared, so pictures delivered on the way to the target don't
        // matter.
        EXPECT_EQ(frames.back().md5, source[t.frame]);
    }
    // Play and stop must still work after a series of seeks.
    EXPECT_EQ(c.Do(QVRMME_URLPlay(c.engine, c.handle), QM_CMD_ACK_URLPLAY), 0u);
    EXPECT_EQ(c.Do(QVRMME_URLStop(c.engine, c.handle), QM_CMD_ACK_URLSTOP), 0u);
    EXPECT_EQ(c.Close(), 0u);
}

// The record layer's writer fed with nodes as the decode threads hand them.
class RecordWriter {
public:
    // Sets up the queue, the URL description and the writer, but leaves ML_AVI_Open and
    // ML_AVI_SetStream to the test. A limit of 0 means no limit.
    explicit RecordWriter(const std::string& path, uint32_t maxSec = 60, uint32_t maxBytes = 0)
    {
        UT_MSGQ_Create(&queue);
        path_ = path;
        // url only borrows the characters of path_, which therefore has to be a member that lives
        // as long as url.
        url.pRecordPath = path_.data();
        url.handle = 7;
        url.recordMaxSec = maxSec;
        url.recordMaxBytes = maxBytes;
        QVRMME_STREAM_INFO* v = QM_NewStreamInfo();
        v->type = QM_STREAM_VIDEO;
        // SPS and PPS reach the writer only this way: ML_AVI_SetStream has no argument for them
        // and the pushed pictures are bare slices.
        QM_AddStreamConfigBlob(v, Video().sps.data(), uint32_t(Video().sps.size()));
        QM_AddStreamConfigBlob(v, Video().pps.data(), uint32_t(Video().pps.size()));
        url.pStream[url.streamCount++] = v;
        EXPECT_EQ(ML_AVI_Create(&writer, nullptr, queue), 0u);
    }
    ~RecordWriter()
    {
        // The writer goes first, because it still uses the queue and the URL description.
        ML_AVI_Delete(writer);
        // The path belongs to path_, so the pointer is cleared before QM_FreeURLInfo could release
        // it.
        url.pRecordPath = nullptr;
        QM_FreeURLInfo(&url);
        UT_MSGQ_Delete(queue);
    }
    // Video is pushed with a start code in front, AAC without. The node points to a local buffer
    // that ends with this call, so the writer must be done with the bytes, or have its own copy,
    // when ML_AVI_PushSample returns.
    uint32_t Push(uint16_t id, const Bytes& payload, uint64_t time, bool startCode)
    {
        Bytes data = startCode ? Bytes{0, 0, 0, 1} : Bytes{};
        data.insert(data.end(), payload.begin(), payload.end());
        UT_BUFFER_NODE node{};
        node.pData = data.data();
        node.size = uint32_t(data.size());
        node.timestamp = time;
        return ML_AVI_PushSample(writer, id, &node);
    }
    // The next message of the writer: id and result.
    std::pair<uint32_t, uint32_t> Next()
    {
        UT_MSG msg{};
        UT_MSGQ_Read(queue, &msg, 1);
        return {msg.id, msg.p0};
    }

    UT_MSGQ* queue = nullptr;
    ML_AVI* writer = nullptr;
    QVRMME_URL_INFO url{};

private:
    std::string path_;
};

// Multiplying before dividing keeps the rounding from adding up: pictures 1, 2 and 3 are at 33, 66
// and 100 ms.
uint64_t VideoTime(size_t frame)
{
    return kStart + frame * 1000 / 30;
}

TEST(MlAvi, RecordsFromTheFirstKeyFrameAndPlaysBack)
{
    const std::string path = avitest::ScratchDir("ml_avi_record") + "/rec.avi";
    RecordWriter r(path);
    ASSERT_EQ(ML_AVI_Open(r.writer, &r.url), 0u);
    EXPECT_EQ(r.Next(), std::make_pair(uint32_t{ML_MSG_OPENED}, 0u));
    ASSERT_EQ(ML_AVI_SetStream(r.writer, 1, QM_CODEC_H264, 640, 480, 0, 0, 0, 66, 30, 0, 90000), 0u);
    ASSERT_EQ(ML_AVI_SetStream(r.writer, 2, QM_CODEC_AAC, 0, 0, 8000, 1, 16, 0, 0, 0, 8000), 0u);
    const std::vector<Bytes> aac = AacFrames();
    size_t a = 0;
    // Pictures 15 to 29 can't be decoded without key frame 0, so the writer must accept and drop
    // them until picture 30. The sound pushed from time 0 on must not get in front of that picture
    // either.
    for (size_t v = 15; v < Video().units.size(); ++v) {  // starts inside a group of pictures
        for (; a < aac.size() && kStart + a * 128 < VideoTime(v); ++a)
            ASSERT_EQ(r.Push(2, aac[a], kStart + a * 128, false), 0u);
        ASSERT_EQ(r.Push(1, Video().units[v].payload, VideoTime(v), true), 0u);
    }
    // Picture 30 is at kStart + 1000, the time of the first picture kept and not of the first one
    // pushed.
    EXPECT_EQ(r.url.recordFirstTime, VideoTime(30));
    EXPECT_EQ(ML_AVI_Close(r.writer), 0u);
    EXPECT_EQ(r.Next(), std::make_pair(uint32_t{ML_MSG_FINISHED}, 0u));
    // The return value is 0 although nothing is stored. The file is examined only after this push,
    // so a picture added late would show up in the comparisons below.
    EXPECT_EQ(r.Push(1, Video().units[30].payload, VideoTime(30), true), 0u);  // ignored once closing

    EXPECT_EQ(RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v warning " + path + " 2>&1"), "");
    const auto source = avitest::FrameMd5(std::string(TEST_DATA_DIR) + "/h264_640x480.h264");
    const std::vector<std::string> fromKey(source.begin() + 30, source.end());
    EXPECT_EQ(avitest::FrameMd5(path), fromKey);
    const avitest::AviFile f = avitest::ParseAvi(path);
    ASSERT_FALSE(f.index.empty());
    EXPECT_EQ(f.index.front().tag, "00dc");
    // Offset 4 is directly behind the "movi" FourCC: neither sound nor a dropped picture comes
    // before the key frame.
    EXPECT_EQ(f.index.front().offset, 4u);
    EXPECT_EQ(f.sttm, VideoTime(30));

    int status = -1;
    const std::string played =
        RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --framemd5 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> md5;
    std::istringstream lines(played);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0,", 0) == 0) md5.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(md5, fromKey);
}

TEST(MlAvi, LimitsStreamsAndAnEmptyRecording)
{
    const std::string dir = avitest::ScratchDir("ml_avi_limits");
    {
        RecordWriter r(dir + "/streams.avi");
        EXPECT_EQ(ML_AVI_SetStream(r.writer, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), uint32_t{QM_ERR_INVALID_ARG});
        EXPECT_EQ(ML_AVI_SetStream(r.writer, 1, QM_CODEC_H263, 0, 0, 0, 0, 0, 0, 0, 0, 0), uint32_t{QM_ERR_NOT_SUPPORTED});
        EXPECT_EQ(ML_AVI_SetStream(r.writer, 1, QM_CODEC_SAMR, 0, 0, 0, 0, 0, 0, 0, 0, 0), uint32_t{QM_ERR_INVALID_ARG});
        QM_FreeStreamInfo(r.url.pStream[0]);
        // The freed stream was the one with the SPS and PPS, so H.264 has none to draw on.
        // Clearing the slot and the count also keeps the destructor from freeing the stream a
        // second time.
        r.url.pStream[0] = nullptr;
        r.url.streamCount = 0;
        EXPECT_EQ(ML_AVI_SetStream(r.writer, 1, QM_CODEC_H264, 640, 480, 0, 0, 0, 0, 0, 0, 0),
                  uint32_t{QM_ERR_INVALID_DATA});
    }
    {
        RecordWriter r(dir + "/empty.avi");
        ASSERT_EQ(ML_AVI_Open(r.writer, &r.url), 0u);
        ASSERT_EQ(ML_AVI_SetStream(r.writer, 1, QM_CODEC_H264, 640, 480, 0, 0, 0, 0, 0, 0, 0), 0u);
        // Picture 1 is no key frame: it is dropped, but waiting for a key frame is not an error
        // for the caller.
        EXPECT_EQ(r.Push(1, Video().units[1].payload, VideoTime(1), true), 0u);  // no key frame yet
        // Id 3 was never set up with ML_AVI_SetStream, so even a key frame is refused.
        EXPECT_EQ(r.Push(3, Video().units[0].payload, VideoTime(0), true), uint32_t{QM_ERR_INVALID_ARG});
        // Nothing was ever written, so the close fails, and the finished message carries the same
        // code.
        EXPECT_EQ(ML_AVI_Close(r.writer), uint32_t{QM_ERR_INVALID_DATA});
        // Skips the opened message; the finished one is next in the queue.
        r.Next();
        EXPECT_EQ(r.Next(), std::make_pair(uint32_t{ML_MSG_FINISHED}, uint32_t{QM_ERR_INVALID_DATA}));
        EXPECT_TRUE(qvrfix::ReadFile(dir + "/empty.avi").empty());
    }
    // Each case sets one limit and leaves the other at 0, so the result code shows which limit
    // ended the recording.
    struct Limit {
        const char* name;
        uint32_t maxSec, maxBytes, result;
    } limits[] = {{"time", 1, 0, QM_ERR_TIMEOUT}, {"size", 0, 200000, QM_ERR_NO_MEMORY}};
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.name);
        RecordWriter r(dir + "/" + l.name + ".avi", l.maxSec, l.maxBytes);
        ASSERT_EQ(ML_AVI_Open(r.writer, &r.url), 0u);
        ASSERT_EQ(ML_AVI_SetStream(r.writer, 1, QM_CODEC_H264, 640, 480, 0, 0, 0, 0, 0, 0, 0), 0u);
        uint32_t rc = 0;
        size_t v = 0;
        // ++v also runs after the push that fails, so the refused picture is v - 1.
        for (; v < Video().units.size() && rc == 0; ++v) rc = r.Push(1, Video().units[v].payload, VideoTime(v), true);
        EXPECT_EQ(rc, l.result);
        // Reaching a limit ends the recording but doesn't spoil it: the close succeeds and ffprobe
        // finds nothing to warn about.
        EXPECT_EQ(ML_AVI_Close(r.writer), 0u);
        EXPECT_EQ(RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v warning " + dir + "/" + l.name + ".avi 2>&1"), "");
        if (l.maxSec) {
            EXPECT_EQ(v - 1, 30u);  // the picture at 1000 ms is the first past the limit
        }
    }
}

// ffmpeg writes H.264 in AVI with its slices behind three-byte start codes:
// the engine plays ffmpeg's pictures.
TEST(AviPlayback, AnFfmpegH264AviShowsFfmpegsPictures)
{
    const std::string path = std::string(TEST_DATA_DIR) + "/ff_h264_aac.avi";
    int status = -1;
    const std::string played =
        RunCommand(std::string(BIN_DIR) + "/qvrplay " + path + " --free-run --framemd5 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << played;
    const auto expected = avitest::FrameMd5(path);
    // A fixed count makes sure the comparison below isn't between two empty lists.
    ASSERT_EQ(expected.size(), 60u);
    EXPECT_EQ(engine_test::FramemdHashes(played), expected);
}

// At the writer's own size cap the next chunk is refused and the file is
// still finished, idx1 and all, within the cap.
TEST(MlAvi, TheSizeCapRefusesTheNextChunkAndTheFileIsFinished)
{
    const std::string path = avitest::ScratchDir("ml_avi_cap") + "/cap.avi";
    UT_FileCache* file = nullptr;
    ASSERT_EQ(UT_FileCache_Create(&file, 1), 0u);
    ASSERT_EQ(UT_FileCache_Open(file, path.c_str(), 4), 0u);
    AVI_LAYOUT layout;
    layout.hasVideo = true;
    layout.width = 640;
    layout.height = 480;
    layout.parameterSets = {Video().sps, Video().pps};
    AVI_WRITER writer;
    // The cap has to be in place before AVI_WriterBegin and must survive that call.
    writer.fileLimit = 150000;
    ASSERT_EQ(AVI_WriterBegin(&writer, file, layout, 100), 0u);
    uint32_t rc = 0;
    size_t v = 0;
    for (; v < Video().units.size() && rc == 0; ++v)
        rc = AVI_WriterPushVideo(&writer, Video().units[v].payload.data(), uint32_t(Video().units[v].payload.size()),
                                 VideoTime(v) - kStart, Video().units[v].idr);
    EXPECT_EQ(rc, uint32_t{QM_ERR_NO_MEMORY});
    // Finishing must still work after a refused chunk, since the index is written only now.
    EXPECT_EQ(AVI_WriterFinish(&writer), 0u);
    EXPECT_EQ(UT_FileCache_Close(file), 1u);
    UT_FileCache_Delete(file);
    // The whole file counts towards the cap, headers and index included, not just the picture
    // data.
    EXPECT_LE(qvrfix::ReadFile(path).size(), 150000u);
    EXPECT_EQ(RunCommand(std::string(FFPROBE_EXECUTABLE) + " -v warning " + path + " 2>&1"), "");
    const auto source = avitest::FrameMd5(std::string(TEST_DATA_DIR) + "/h264_640x480.h264");
    // v - 1 pictures were accepted before the refusal, and exactly those must be in the file, with
    // no part of the refused one.
    EXPECT_EQ(avitest::FrameMd5(path), std::vector<std::string>(source.begin(), source.begin() + long(v - 1)));
}

}  // namespace
