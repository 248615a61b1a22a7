// QVR reader: opening, stream description, key-frame lookup and damaged
// input, on recordings made by the test-side container writer.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "QVR_Reader.h"
#include "qvr_fixture.h"

namespace {

using qvrfix::Bytes;

// Each test gets a container image in memory, opens it through Parse and checks either the return
// code or what the reader answers from the result. Undamaged bytes come from one shared recording
// that is built once; tests that need damage copy its bytes and overwrite fields at offsets the
// layout or a small box walk supplies. Stream descriptions are held in a guard that frees them,
// and seeks are checked by reading the record header at the offset they return.
struct Parsed {
    int rc;
    QVR_PARSE_RESULT result;
};

// The input object ends with this call, and a temporary file passed in ends with the caller's
// statement, so the tests go on to describe streams and seek with neither of them alive.
Parsed Parse(const Bytes& file, uint8_t needIndex = 1)
{
    QVR_MEMORY_INPUT input(file.data(), file.size());
    Parsed p{};
    p.rc = QVR_Open(&input, &p.result, needIndex);
    return p;
}

// Frees the description also when an ASSERT leaves the test early. The info starts zeroed because
// the guard may be destroyed without ever being filled, as for a refused file. Don't copy it: both
// copies would free the same streams.
struct UrlInfo {
    QVRMME_URL_INFO info{};
    ~UrlInfo() { QM_FreeURLInfo(&info); }
};

const qvrfix::Layout& Recording()
{
    // Built on first use and then shared, hence const: a test that changes bytes must take its own
    // copy of the file.
    static const qvrfix::Layout layout = qvrfix::MakeRecording();
    return layout;
}

TEST(QvrReader, FinishedRecordingDescribesVideoAndSound)
{
    Parsed p = Parse(Recording().file);
    ASSERT_EQ(p.rc, QM_ERR_OK);
    EXPECT_EQ(p.result.serial, "SN0001");
    EXPECT_EQ(p.result.deviceName, "Stavik");
    EXPECT_EQ(p.result.startTime, 1700000000000ULL);
    UrlInfo url;
    ASSERT_EQ(QVR_GetURLInfo(&p.result, &url.info), QM_ERR_OK);
    ASSERT_EQ(url.info.streamCount, 2);
    // A lower bound in ms for a recording of about 4 s.
    EXPECT_GT(url.info.duration, 3900u);
    const QVRMME_STREAM_INFO& video = *url.info.pStream[0];
    EXPECT_EQ(video.streamId, 1);
    EXPECT_EQ(video.type, QM_STREAM_VIDEO);
    EXPECT_EQ(video.codec, QM_CODEC_H264);
    EXPECT_EQ(video.width, 640);
    EXPECT_EQ(video.height, 480);
    ASSERT_EQ(video.configCount, 2u);
    // The low five bits of an H.264 NAL unit's first byte are its type: 7 is the sequence
    // parameter set, 8 the picture parameter set. A first byte of 0x67, for example, gives 7.
    EXPECT_EQ(video.pConfig[0]->data[0] & 0x1F, 7);
    EXPECT_EQ(video.pConfig[1]->data[0] & 0x1F, 8);
    EXPECT_EQ(video.decodable, 1);
    const QVRMME_STREAM_INFO& audio = *url.info.pStream[1];
    EXPECT_EQ(audio.streamId, 2);
    EXPECT_EQ(audio.codec, QM_CODEC_G726_32);
    EXPECT_EQ(audio.sampleRate, 8000u);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.bitsPerSample, 16);
    EXPECT_EQ(audio.decodable, 1);
}

TEST(QvrReader, StreamIdsFollowTrackOrderAndBitRateNamesTheAudioCodec)
{
    qvrfix::Options o;
    o.audioTrakFirst = true;
    o.audioBitrate = 16384;
    Parsed p = Parse(qvrfix::MakeRecording(o).file);
    ASSERT_EQ(p.rc, QM_ERR_OK);
    UrlInfo url;
    ASSERT_EQ(QVR_GetURLInfo(&p.result, &url.info), QM_ERR_OK);
    EXPECT_EQ(url.info.pStream[0]->type, QM_STREAM_AUDIO);
    EXPECT_EQ(url.info.pStream[0]->codec, QM_CODEC_G726_16);
    // The codec is recognised, yet the stream is marked as one that cannot be decoded: naming a
    // codec and being able to play it are separate answers.
    EXPECT_EQ(url.info.pStream[0]->decodable, 0);
    EXPECT_EQ(url.info.pStream[1]->type, QM_STREAM_VIDEO);
}

// The records carry their TRAK's number: a TRAK that cannot be read leaves
// the other track the id its records name; numbers other than 1 and 2 (or
// twice the same) give ids by place.
TEST(QvrReader, StreamIdsAreTheNumbersOfTheTraksTheRecordsCarry)
{
    const auto traks = [](const Bytes& f) {
        std::vector<size_t> at;
        // INFO's size field lies at 4, behind the magic, and counts from there, so the box ends at
        // 4 plus that size; its inner boxes start at 12. Each step adds a box's own size, so a
        // size of 0 would never advance: walk only undamaged bytes.
        for (size_t k = 12; k + 8 <= 4 + GetUINT32(&f[4]); k += GetUINT32(&f[k]))
            if (std::memcmp(&f[k + 4], "TRAK", 4) == 0) at.push_back(k);
        return at;
    };
    const struct {
        const char* name;
        // Offsets are from the TRAK's size field: 8 bytes of size and tag, then the 16-bit track
        // number at 8; the length of the first configuration record is at 8 + 20.
        void (*change)(Bytes& f, const std::vector<size_t>& trak);
        std::vector<std::pair<uint32_t, uint16_t>> streams;  // type and id, in order
    } cases[] = {
        {"intact", [](Bytes&, const std::vector<size_t>&) {}, {{QM_STREAM_VIDEO, 1}, {QM_STREAM_AUDIO, 2}}},
        {"video TRAK tag damaged", [](Bytes& f, const std::vector<size_t>& t) { std::memcpy(&f[t[0] + 4], "TRAX", 4); },
         {{QM_STREAM_AUDIO, 2}}},
        {"video configuration record past its TRAK: listed as a video stream no decoder takes",
         [](Bytes& f, const std::vector<size_t>& t) { SetUINT16(&f[t[0] + 8 + 20], 0xFFFF); },
         {{QM_STREAM_AUDIO, 2}, {QM_STREAM_VIDEO, 1}}},
        {"numbers 7 and 9", [](Bytes& f, const std::vector<size_t>& t) {
             SetUINT16(&f[t[0] + 8], 7);
             SetUINT16(&f[t[1] + 8], 9);
         }, {{QM_STREAM_VIDEO, 1}, {QM_STREAM_AUDIO, 2}}},
        {"both numbered 2", [](Bytes& f, const std::vector<size_t>& t) { SetUINT16(&f[t[0] + 8], 2); },
         {{QM_STREAM_VIDEO, 1}, {QM_STREAM_AUDIO, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = Recording().file;
        // The TRAK offsets are collected before the change runs, so a damaged tag or length can't
        // mislead the walk.
        c.change(f, traks(f));
        Parsed p = Parse(f);
        ASSERT_EQ(p.rc, QM_ERR_OK);
        UrlInfo url;
        ASSERT_EQ(QVR_GetURLInfo(&p.result, &url.info), QM_ERR_OK);
        ASSERT_EQ(url.info.streamCount, c.streams.size());
        for (size_t i = 0; i < c.streams.size(); ++i) {
            EXPECT_EQ(url.info.pStream[i]->type, c.streams[i].first);
            EXPECT_EQ(url.info.pStream[i]->streamId, c.streams[i].second);
            // Holds for these cases only, where the sound is G.726 at 32 kbit/s; at 16 kbit/s a
            // stream has a codec and is still not decodable.
            EXPECT_EQ(url.info.pStream[i]->decodable, url.info.pStream[i]->codec != 0);
        }
    }
}

TEST(QvrReader, IncompleteOrForeignFilesAreInvalid)
{
    qvrfix::Options unfinished;
    unfinished.finished = false;
    qvrfix::Options threeTracks;
    threeTracks.thirdTrak = true;
    Bytes wrongMagic = Recording().file;
    wrongMagic[3] = '2';
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"magic only", Bytes{'Q', 'V', 'R', '1'}},
        {"wrong magic", wrongMagic},
        {"unfinished", qvrfix::MakeRecording(unfinished).file},
        {"third TRAK", qvrfix::MakeRecording(threeTracks).file},
    };
    for (const auto& c : cases) {
        // The refusal must not depend on whether the index was asked for.
        for (uint8_t needIndex : {0, 1}) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Parse(c.file, needIndex).rc, QM_ERR_INVALID_DATA);
        }
    }
}

TEST(QvrReader, SeekAnswersTheKeyFrameAtOrBeforeTheTarget)
{
    Parsed p = Parse(Recording().file);
    ASSERT_EQ(p.rc, QM_ERR_OK);
    const uint64_t base = p.result.startTime;
    // Key frames lie 1 s apart, so base + 1500 falls back to base + 1000. A target before the
    // start gets the first key frame, one past the end the last, at base + 3000.
    const struct {
        uint64_t target, expected;
    } cases[] = {
        {base + 1000, base + 1000}, {base + 1500, base + 1000}, {base + 2500, base + 2000},
        {base, base},               {0, base},                  {base + 99999, base + 3000},
    };
    for (const auto& c : cases) {
        QVR_SEEK_REQUEST request{c.target, 0, 0};
        ASSERT_EQ(QVR_Seek(&p.result, &request, base), QM_ERR_OK);
        EXPECT_EQ(request.foundTime, c.expected) << c.target;
        QVR_RECORD_HEADER header;
        QVR_MEMORY_INPUT input(Recording().file.data(), Recording().file.size());
        ASSERT_EQ(QVR_ReadRecordHeader(&input, request.foundOffset, &header), QM_ERR_OK);
        EXPECT_EQ(header.streamId, 1);
        // Record times count from the start of the recording while seek times are absolute, so the
        // base is added before comparing.
        EXPECT_EQ(header.timeStamp + base, c.expected);
    }
    QVR_PARSE_RESULT empty;
    // The 7 and 9 are markers: a seek without an index must leave the found time as it was.
    QVR_SEEK_REQUEST request{5, 7, 9};
    EXPECT_EQ(QVR_Seek(&empty, &request, 0), QM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(request.foundTime, 7u);
}

// Damaged copies never crash the reader; an open either fails with 4 or
// describes what is intact.
TEST(QvrReader, DamagedFilesFailCleanly)
{
    const qvrfix::Layout& l = Recording();
    std::vector<Bytes> damaged;
    // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int i = 0; i < 200; ++i) {
        const size_t cut = rng() % l.file.size();
        damaged.emplace_back(l.file.begin(), l.file.begin() + static_cast<long>(cut));
    }
    const uint64_t hugeAt[] = {4, 12, 4 + 8 + 36 + 8, l.indxOffset, l.dataHeaderOffset};
    for (uint64_t at : hugeAt) {
        // Sizes that overflow 32-bit sums, that are huge but positive as signed values, that
        // barely exceed an 8-byte box header, and that would keep a walk from advancing.
        for (uint32_t value : {0xFFFFFFFFu, 0x7FFFFFF8u, 9u, 0u}) {
            Bytes b = l.file;
            SetUINT32(&b[at], value);
            damaged.push_back(b);
        }
    }
    Bytes hugeText = l.file;  // an INFO and a serial text both claiming gigabytes
    // The outer size is raised too, so that the text's claim still fits inside its parent and the
    // parent's bound alone doesn't refuse it.
    SetUINT32(&hugeText[4], 0xFFFFFFF0u);
    SetUINT32(&hugeText[12], 0x7FFFFFF0u);
    damaged.push_back(hugeText);
    Bytes outside = l.file;
    SetUINT32(&outside[l.indxOffset], static_cast<uint32_t>(outside.size()));  // runs past the end
    damaged.push_back(outside);
    for (int i = 0; i < 300; ++i) {
        Bytes b = l.file;
        // Flips a single bit within the first 400 bytes.
        b[rng() % 400] ^= static_cast<uint8_t>(1u << (rng() % 8));
        damaged.push_back(b);
    }
    for (const Bytes& b : damaged) {
        Parsed p = Parse(b);
        ASSERT_TRUE(p.rc == QM_ERR_OK || p.rc == QM_ERR_INVALID_DATA) << p.rc;
        UrlInfo url;
        if (p.rc == QM_ERR_OK) {
            EXPECT_EQ(QVR_GetURLInfo(&p.result, &url.info), QM_ERR_OK);
            QVR_SEEK_REQUEST request{1000, 0, 0};
            // The answer is ignored, since damage may have cost the index; the call only has to
            // return.
            QVR_Seek(&p.result, &request, 0);
        }
    }
}

}  // namespace
