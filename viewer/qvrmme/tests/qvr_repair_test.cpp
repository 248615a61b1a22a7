// Repair of recordings a power loss left unfinished: cut copies of a
// recording are repaired in place and must then hold exactly the complete
// records before the cut; files that need no repair, or cannot have one,
// are left untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "QVRMME.h"
#include "QVR_Reader.h"
#include "SL_RecoverQVR.h"
#include "qvr_fixture.h"

namespace {

using qvrfix::Bytes;

std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("qvr_repair_" + std::to_string(getpid()) + "_" + name)).string();
}

const qvrfix::Layout& Unfinished()
{
    static const qvrfix::Layout l = [] {
        qvrfix::Options o;
        o.finished = false;
        return qvrfix::MakeRecording(o);
    }();
    return l;
}

// The same with the encoder's SEI in front of the first key frame: that
// record opens with the SEI, its slice follows a three-byte start code.
const qvrfix::Layout& UnfinishedWithSei()
{
    static const qvrfix::Layout l = [] {
        qvrfix::Options o;
        o.finished = false;
        o.keepSei = true;
        return qvrfix::MakeRecording(o);
    }();
    return l;
}

const qvrfix::Layout& Finished()
{
    static const qvrfix::Layout l = qvrfix::MakeRecording();
    return l;
}

struct Repaired {
    uint32_t rc;
    Bytes file;
};

Repaired Repair(const Bytes& input, bool stop = false, decltype(&QVR_RepairFile) repair = QVR_RepairFile)
{
    const std::string path = TempPath("file.qvr");
    qvrfix::WriteFile(path, input);
    std::atomic<bool> stopFlag{stop};
    Repaired r{repair(path.c_str(), &stopFlag), qvrfix::ReadFile(path)};
    std::filesystem::remove(path);
    return r;
}

uint32_t RepairWithinSize(const char* path, const std::atomic<bool>*)
{
    return QVR_RepairFileWithinSize(path, nullptr);
}

uint64_t RecordsEnd(const qvrfix::Layout& l, size_t records)
{
    return records < l.recordOffsets.size() ? l.recordOffsets[records] : (l.indxOffset ? l.indxOffset : l.file.size());
}

// Records that lie complete before the cut, by their start offsets.
size_t CompleteRecords(const qvrfix::Layout& l, size_t cut)
{
    size_t n = 0;
    while (n < l.recordOffsets.size() && RecordsEnd(l, n + 1) <= cut) ++n;
    return n;
}

// The index entries of the key frames among the first records.
Bytes KeyFrameIndex(const qvrfix::Layout& l, size_t records)
{
    Bytes index;
    for (size_t i = 0; i < records; ++i) {
        if (!l.idr[i]) continue;
        qvrfix::Put32(index, GetUINT32(&l.file[l.recordOffsets[i] + 8]));
        qvrfix::Put32(index, uint32_t(l.recordOffsets[i]));
    }
    return index;
}

// The repaired file opens; its DATA holds exactly `records` records, its
// index an entry for each key frame among them, and DURA the last one's time.
void ExpectRepairedTo(const qvrfix::Layout& l, const Bytes& repaired, size_t records)
{
    QVR_MEMORY_INPUT input(repaired.data(), repaired.size());
    QVR_PARSE_RESULT parse;
    ASSERT_EQ(QVR_Open(&input, &parse, 1), QM_ERR_OK);
    const uint64_t goodEnd = RecordsEnd(l, records);
    EXPECT_EQ(parse.data.offset + parse.data.size - 8, goodEnd);
    EXPECT_EQ(parse.indx.offset - 8, goodEnd);
    // Bytes before the good end are unchanged but for DURA and the DATA size.
    Bytes expected(l.file.begin(), l.file.begin() + long(goodEnd));
    Bytes got(repaired.begin(), repaired.begin() + long(goodEnd));
    for (uint64_t at : {l.duraOffset, l.dataHeaderOffset})
        for (int k = 0; k < 4; ++k) got[at + k] = expected[at + k];
    EXPECT_TRUE(got == expected);
    const uint32_t lastTime = GetUINT32(&l.file[l.recordOffsets[records - 1] + 8]);
    EXPECT_EQ(parse.duration, lastTime ? lastTime : 1);
    EXPECT_TRUE(parse.indexEntries == KeyFrameIndex(l, records));
}

// Cuts through the recording.
std::vector<size_t> Cuts(const qvrfix::Layout& u)
{
    std::vector<size_t> cuts;
    for (size_t i = 31; i < u.recordOffsets.size(); i += 37) {
        cuts.push_back(u.recordOffsets[i]);                               // on a record boundary
        cuts.push_back(u.recordOffsets[i] + 5);                           // inside a header
        cuts.push_back((u.recordOffsets[i] + u.recordOffsets[i + 1]) / 2);  // mid-payload
    }
    cuts.push_back(u.file.size());
    return cuts;
}

TEST(QvrRepair, CutRecordingsKeepExactlyTheCompleteRecords)
{
    const qvrfix::Layout& u = Unfinished();
    for (size_t cut : Cuts(u)) {
        SCOPED_TRACE(cut);
        const Repaired r = Repair(Bytes(u.file.begin(), u.file.begin() + long(cut)));
        ASSERT_EQ(r.rc, QM_ERR_OK);
        const size_t records = CompleteRecords(u, cut);
        ExpectRepairedTo(u, r.file, records);
        const uint64_t goodEnd = RecordsEnd(u, records);
        QVR_MEMORY_INPUT input(r.file.data(), r.file.size());
        QVR_PARSE_RESULT parse;
        QVR_Open(&input, &parse, 1);
        const uint64_t indxEnd = goodEnd + parse.indx.size;
        if (indxEnd == cut) {
            EXPECT_EQ(r.file.size(), cut);  // no filler needed
        } else if (cut - std::min<uint64_t>(cut, indxEnd) >= 8 || indxEnd > cut) {
            EXPECT_EQ(r.file.size(), std::max<uint64_t>(cut, indxEnd));
        } else {
            EXPECT_EQ(r.file.size(), indxEnd + 8);  // the filler header reaches past the old end
            EXPECT_EQ(GetUINT32(&r.file[indxEnd]), 8u);
        }
    }
}

// A key frame whose record opens with the encoder's SEI is indexed as the
// writers index it, also when the recording is cut before the next one.
TEST(QvrRepair, AKeyFrameThatOpensWithAnSeiIsIndexed)
{
    const qvrfix::Layout& u = UnfinishedWithSei();
    ASSERT_EQ(u.file[u.recordOffsets[0] + 12] & 0x1F, 6);
    const size_t secondKey = size_t(std::find(u.idr.begin() + 1, u.idr.end(), true) - u.idr.begin());
    for (size_t cut : {size_t(u.recordOffsets[secondKey]), u.file.size()}) {
        SCOPED_TRACE(cut);
        const Repaired r = Repair(Bytes(u.file.begin(), u.file.begin() + long(cut)));
        ASSERT_EQ(r.rc, QM_ERR_OK);
        ExpectRepairedTo(u, r.file, CompleteRecords(u, cut));
    }
}

// A file that cannot grow (the writer's own, cut by a full file system or
// a size limit) keeps its size: of its complete records only those after
// which the index and the filler still fit in it are kept.
TEST(QvrRepair, AFileThatCannotGrowKeepsTheRecordsItsIndexFitsBehind)
{
    const qvrfix::Layout& u = UnfinishedWithSei();
    const auto indexEnd = [&](size_t records) { return RecordsEnd(u, records) + 8 + KeyFrameIndex(u, records).size(); };
    std::vector<size_t> cuts = Cuts(u);
    cuts.push_back(indexEnd(40) + 3);  // no room for a filler behind the index
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const Repaired r = Repair(Bytes(u.file.begin(), u.file.begin() + long(cut)), false, RepairWithinSize);
        ASSERT_EQ(r.rc, QM_ERR_OK);
        EXPECT_EQ(r.file.size(), cut);
        size_t records = CompleteRecords(u, cut);
        while (indexEnd(records) != cut && indexEnd(records) + 8 > cut) --records;
        ExpectRepairedTo(u, r.file, records);
    }
    // Without room for the index behind the first key frame nothing is kept.
    const Bytes firstRecord(u.file.begin(), u.file.begin() + long(u.recordOffsets[1]));
    const Repaired none = Repair(firstRecord, false, RepairWithinSize);
    EXPECT_EQ(none.rc, QM_ERR_INVALID_DATA);
    EXPECT_TRUE(none.file == firstRecord);
}

// A record whose time alone went far ahead of its stream (a damaged
// header) neither ends the walk nor becomes the recording's length: every
// record is kept, DURA is the last record's time, and a damaged key frame's
// index entry takes the time of the picture before it. A time that goes
// back behind the record before the jump still ends the walk there.
TEST(QvrRepair, ADamagedRecordTimeKeepsTheRecordsAndTheLength)
{
    const qvrfix::Layout& u = Unfinished();
    const size_t records = u.recordOffsets.size();
    const auto timeOf = [&](size_t k) { return GetUINT32(&u.file[u.recordOffsets[k] + 8]); };
    const auto streamOf = [&](size_t k) { return GetUINT16(&u.file[u.recordOffsets[k] + 6]); };
    size_t picture = records / 2;  // a picture the next record of which is a picture too
    while (!(streamOf(picture) == 1 && streamOf(picture + 1) == 1 && !u.idr[picture])) ++picture;
    const size_t key = size_t(std::find(u.idr.begin() + long(records / 2), u.idr.end(), true) - u.idr.begin());
    size_t pictureBefore = key - 1;
    while (streamOf(pictureBefore) != 1) --pictureBefore;
    for (size_t damaged : {picture, key}) {
        SCOPED_TRACE(damaged);
        Bytes file = u.file;
        SetUINT32(&file[u.recordOffsets[damaged] + 8], 0xFFFFFFFF);
        const Repaired r = Repair(file);
        ASSERT_EQ(r.rc, QM_ERR_OK);
        QVR_MEMORY_INPUT input(r.file.data(), r.file.size());
        QVR_PARSE_RESULT parse;
        ASSERT_EQ(QVR_Open(&input, &parse, 1), QM_ERR_OK);
        EXPECT_EQ(parse.indx.offset - 8, RecordsEnd(u, records));
        EXPECT_EQ(parse.duration, timeOf(records - 1));
        Bytes index = KeyFrameIndex(u, records);
        if (damaged == key) {
            const size_t entry = size_t(std::count(u.idr.begin(), u.idr.begin() + long(key), true));
            SetUINT32(&index[entry * 8], timeOf(pictureBefore));
        }
        EXPECT_TRUE(parse.indexEntries == index);
    }
    // The picture after the jump goes back behind the one before it too.
    Bytes file = u.file;
    SetUINT32(&file[u.recordOffsets[picture] + 8], 0xFFFFFFFF);
    SetUINT32(&file[u.recordOffsets[picture + 1] + 8], 0);
    const Repaired r = Repair(file);
    ASSERT_EQ(r.rc, QM_ERR_OK);
    QVR_MEMORY_INPUT input(r.file.data(), r.file.size());
    QVR_PARSE_RESULT parse;
    ASSERT_EQ(QVR_Open(&input, &parse, 1), QM_ERR_OK);
    EXPECT_EQ(parse.indx.offset - 8, RecordsEnd(u, picture + 1));
}

TEST(QvrRepair, FinishedRecordingCutInsideItsIndexIsRepaired)
{
    const qvrfix::Layout& f = Finished();
    const size_t cut = f.indxOffset + 12;
    const Repaired r = Repair(Bytes(f.file.begin(), f.file.begin() + long(cut)));
    ASSERT_EQ(r.rc, QM_ERR_OK);
    ExpectRepairedTo(f, r.file, f.recordOffsets.size());
}

TEST(QvrRepair, FilesThatNeedNoOrAllowNoRepairAreUntouched)
{
    const qvrfix::Layout& u = Unfinished();
    qvrfix::Options g726_24;
    g726_24.finished = false;
    g726_24.audioBitrate = 24576;
    Bytes foreignStream = u.file;
    SetUINT16(&foreignStream[u.recordOffsets[40] + 6], 3);
    Bytes noKeyFrame(u.file.begin(), u.file.begin() + long(u.recordOffsets[0] + 100));
    Bytes notQvr = u.file;
    notQvr[0] = 'X';
    const struct {
        const char* name;
        Bytes file;
        uint32_t expected;
    } cases[] = {
        {"complete recording", Finished().file, QM_ERR_REGULAR_FILE},
        {"G.726 at 24 kbit/s", qvrfix::MakeRecording(g726_24).file, QM_ERR_RECOVERY_IMPOSSIBLE},
        {"no key frame before the cut", noKeyFrame, QM_ERR_INVALID_DATA},
        {"not a recording", notQvr, QM_ERR_RECOVERY_IMPOSSIBLE},
        {"eight bytes", Bytes(u.file.begin(), u.file.begin() + 8), QM_ERR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        const Repaired r = Repair(c.file);
        EXPECT_EQ(r.rc, c.expected) << c.name;
        EXPECT_TRUE(r.file == c.file) << c.name;
    }
    const Repaired stopped = Repair(u.file, true);
    EXPECT_EQ(stopped.rc, QM_ERR_INVALID_DATA);
    EXPECT_TRUE(stopped.file == u.file);
    // A foreign stream id ends the walk: the records before it are kept.
    const Repaired cutAtForeign = Repair(foreignStream);
    ASSERT_EQ(cutAtForeign.rc, QM_ERR_OK);
    ExpectRepairedTo(u, cutAtForeign.file, 40);
}

struct AckWaiter {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> codes;
    static void OnAck(QVRMME_CTX*, void* user, uint32_t code, uint32_t, uint64_t)
    {
        auto* self = static_cast<AckWaiter*>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->codes.push_back(code);
        self->cv.notify_all();
    }
    uint32_t WaitFor(uint32_t ack)
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            for (uint32_t code : codes)
                if (code >> 24 == ack) return code;
            if (cv.wait_for(lock, std::chrono::seconds(60)) == std::cv_status::timeout) return 0;
        }
    }
};

TEST(QvrRepair, ThroughTheEngineInterface)
{
    AckWaiter acks;
    QVRMME_CTX* engine = nullptr;
    ASSERT_EQ(QVRMME_Create(&engine, &acks, AckWaiter::OnAck, nullptr), QM_ERR_OK);
    const std::string path = TempPath("engine.qvr");
    const qvrfix::Layout& u = Unfinished();
    qvrfix::WriteFile(path, Bytes(u.file.begin(), u.file.begin() + long(u.recordOffsets[100] + 7)));
    ASSERT_EQ(QVRMME_RecoverQVROpen(engine, path.c_str()), QM_ERR_OK);
    const uint32_t second = QVRMME_RecoverQVROpen(engine, path.c_str());
    EXPECT_EQ(acks.WaitFor(QM_CMD_ACK_RECOVERQVR_END), QM_ACK_CODE(QM_CMD_ACK_RECOVERQVR_END, QM_ERR_OK));
    EXPECT_EQ(second, QM_ERR_INVALID_STATE);
    EXPECT_EQ(QVRMME_RecoverQVRClose(engine), QM_ERR_OK);
    ExpectRepairedTo(u, qvrfix::ReadFile(path), 100);
    EXPECT_EQ(QVRMME_RecoverQVROpen(nullptr, path.c_str()), QM_ERR_INVALID_ARG);
    QVRMME_Delete(engine);
    std::filesystem::remove(path);
}

}  // namespace
