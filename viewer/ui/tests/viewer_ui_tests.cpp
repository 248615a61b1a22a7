// Tests of the viewer's windows, run in-process on the offscreen platform
// with private configuration, runtime and program folders, and one smoke
// test of the real program.

#include "offscreen_app.h"
#include "CAboutDlg.h"
#include "CInfoDlg.h"
#include "CInformation.h"
#include "CMyListCtrl.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CRegistry.h"
#include "CSnapShotDlg.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"
#include "SkinTable.h"
#include "TextFormat.h"
#include "bytes_be.h"
#include "platform.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <typeinfo>

namespace fs = std::filesystem;

namespace {

// Keeps what must exist once for the whole run: the temporary folder, made with the object, and
// the Qt application, made in SetUp because googletest calls that before the first test and after
// static initialisation. The folder is removed with the object, so the paths built from it hold
// for as long as tests run.
class ViewerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Static, so that the text outlives SetUp; Qt requires the argument strings of an
        // application object to stay valid for that object's whole life.
        static char name[] = "viewer_ui_tests";
        app = MakeOffscreenApp(root, name);
    }
    QTemporaryDir root;
    QApplication* app = nullptr;
};

// Registered during static initialisation, so the environment is in place before the tests start.
// Googletest takes ownership and deletes it, so nothing here may. The cast is needed because the
// call returns the base class pointer, while the helpers want root.
ViewerEnvironment* env =
    static_cast<ViewerEnvironment*>(::testing::AddGlobalTestEnvironment(new ViewerEnvironment));

// The same folder serves the whole run, so tests that write cards or program folders give them
// names of their own, and tests that depend on settings clear them first.
std::string Root()
{
    return env->root.path().toStdString();
}

// ---- Recording fixtures: only the header fields the viewer reads. --------

std::vector<uint8_t> Chunk(const char* tag, const std::vector<uint8_t>& payload)
{
    // Builds a length-prefixed block: four bytes of big-endian size, four of tag, then the
    // payload. Blocks nest by passing one block's bytes, or several joined, as the payload of
    // another. The tag must have at least four characters, as exactly four are copied.
    std::vector<uint8_t> out(8);
    // The size counts its own eight header bytes as well as the payload: Chunk("DURA", U32(v)) has
    // 4 bytes of payload and stores 12.
    SetUINT32(out.data(), uint32_t(payload.size() + 8));
    std::memcpy(out.data() + 4, tag, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> U32(uint32_t v)
{
    std::vector<uint8_t> out(4);
    SetUINT32(out.data(), v);
    return out;
}

std::vector<uint8_t> U64(uint64_t v)
{
    std::vector<uint8_t> out(8);
    SetUINT64(out.data(), v);
    return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    // Concatenates in argument order without separators or padding, so the order of the parts is
    // the order in the file. An empty part adds nothing, which WriteMp4 uses to leave out a block.
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Creates missing parent folders, so callers can name a path in a folder that does not exist
    // yet. The stream is a temporary and closes at the end of its statement, so the bytes are on
    // file before a reader opens it.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// "QVR1", then INFO with SNUM, STTM, NAME and DURA as the recorder writes them.
void WriteQvr(const std::string& path, uint32_t durationMs, uint64_t startMs)
{
    // The four fields are nested inside INFO, so INFO's size spans them all. STTM takes eight
    // bytes and DURA four, both big-endian and both in milliseconds.
    std::vector<uint8_t> info = Join({Chunk("SNUM", {'3', '1', '3', '1', '3', '1', '0', '0', '0', '0', '0', '1'}),
                                      Chunk("STTM", U64(startMs)), Chunk("NAME", {'V', 'M', '4', '2', '0'}),
                                      Chunk("DURA", U32(durationMs))});
    WriteFile(path, Join({{'Q', 'V', 'R', '1'}, Chunk("INFO", info), Chunk("DATA", std::vector<uint8_t>(64))}));
}

// ftyp, free (cprt, sttm), mdat, moov (mvhd version 0).
void WriteMp4(const std::string& path, uint32_t scale, uint32_t duration, uint64_t startMs, bool unfinished = false)
{
    // The payload of a version 0 mvhd is 100 bytes: version and flags, creation time, modification
    // time, time scale and duration at four bytes each, then 80 bytes that are left zero. The
    // length in seconds is duration divided by scale, so 900000 at scale 90000 is 10 seconds.
    std::vector<uint8_t> mvhd = Join({U32(0), U32(0), U32(0), U32(scale), U32(duration), std::vector<uint8_t>(80)});
    std::vector<uint8_t> mdat = Chunk("mdat", std::vector<uint8_t>(32));
    // A size of 0 says that the block runs to the end of the file, the state of a recording whose
    // writing never ended. Such a file has no moov either, so there is no duration to find,
    // although its start time is already in the free block.
    if (unfinished)
        SetUINT32(mdat.data(), 0);
    WriteFile(path, Join({Chunk("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0}),
                          Chunk("free", Join({Chunk("cprt", {'Q', 'V'}), Chunk("sttm", U64(startMs))})), mdat,
                          unfinished ? std::vector<uint8_t>() : Chunk("moov", Chunk("mvhd", mvhd))}));
}

// The name is a borrowed pointer. String literals last for ever, but names built at run time must
// stay alive and unmoved until MakeCard has returned.
struct Recording {
    const char* name;
    uint32_t durationMs;
};

// A card: Quorvane/Config/version.bin and recordings in Quorvane/Record.
std::string MakeCard(const std::string& root, const std::vector<Recording>& recordings)
{
    fs::create_directories(root + "/Quorvane/Config");
    std::ofstream(root + "/Quorvane/Config/version.bin") << "3.010  3.010";
    for (const Recording& r : recordings) {
        std::string path = root + "/Quorvane/Record/" + r.name;
        // Start time: the name's wall-clock time counted as UTC, plus 250 ms.
        QDateTime wallClock = QDateTime::fromString(QString(r.name).left(15), "yyyyMMdd_HHmmss");
        // Changes the time specification without moving the clock reading, so the machine's own
        // time zone has no influence. 20100921_152000 becomes 1285082400 seconds, and with the
        // milliseconds added 1285082400250, the text the list is expected to show.
        wallClock.setTimeSpec(Qt::UTC);
        const uint64_t start = uint64_t(wallClock.toSecsSinceEpoch()) * 1000 + 250;
        // The extension selects the container. The MP4 scale of 1000 makes its duration count
        // milliseconds, so one durationMs serves both kinds of file.
        if (QString(r.name).endsWith(".mp4"))
            WriteMp4(path, 1000, r.durationMs, start);
        else
            WriteQvr(path, r.durationMs, start);
    }
    // The result is the recordings' folder, not the card's root. Tests that present the card as a
    // removable drive pass the root they chose themselves.
    return root + "/Quorvane/Record";
}

// A program folder holding one language file.
std::string MakeProgramFolder(const std::string& dir, const char* languageFile)
{
    // The file that is copied decides the language that DetectSettings finds in this folder:
    // strInfo.dat gives 1, strInfo_e.dat 2 and strInfo_c.dat 3. Overwriting lets a folder be
    // prepared again.
    fs::create_directories(dir);
    fs::copy_file(std::string(BIN_DIR) + "/" + languageFile, dir + "/" + languageFile,
                  fs::copy_options::overwrite_existing);
    return dir;
}

void ClearSettings()
{
    // Removes the settings' folder with everything in it. A folder that is not there is no error,
    // so this can open a test as well as end it.
    fs::remove_all(Root() + "/config/DORQA");
}

std::string StoredSetting(const char* name)
{
    // Tells a missing setting from one stored as empty text, because a failed load is reported as
    // "<absent>". It reads through a fresh CRegistry, so it sees what has been stored and not what
    // a window still holds.
    QString value;
    return CRegistry(HKEY_CURRENT_USER).LoadKey(kSettingsKey, name, value) ? value.toStdString() : "<absent>";
}

// Starts the application object's settings from a program folder.
void StartIn(const std::string& programFolder)
{
    // The folder comes first, because detection looks at the language file in the current folder.
    // The two globals are zeroed so that a value left by an earlier test cannot pass for a
    // detected one, and the pictures are loaded once the language is known.
    QDir::setCurrent(QString::fromStdString(programFolder));
    nLANGUAGE = 0;
    nGPS = 0;
    theApp.DetectSettings();
    theApp.LoadImages();
}

bool ListFilled(CRavelkinDlg& dlg)
{
    // Both conditions are needed. Timer 101 is pending until the folder has been listed, and after
    // that a worker still fills in the durations, so rows can be complete while column 3 is not.
    return !dlg.HasTimer(101) && !dlg.m_bDuraBusy;
}

std::vector<std::string> Column(CRavelkinDlg& dlg, int column)
{
    // Returns the texts from the top row down, so comparing with an expected vector checks the
    // order and the number of rows along with the texts.
    std::vector<std::string> texts;
    for (int row = 0; row < dlg.m_List->GetItemCount(); ++row)
        texts.push_back(dlg.m_List->GetItemText(row, column).toStdString());
    return texts;
}

QString CounterText(CRavelkinDlg& dlg)
{
    return dlg.Item<CTransparentStatic>(1088)->GetWindowText();
}

void SaveGrab(CRavelkinDlg& dlg, const char* name)
{
    // The pictures go to a folder beside the executable's, outside the temporary folder, so they
    // remain after the run for somebody to look at.
    QDir().mkpath(QString(BIN_DIR) + "/../test-output");
    // An ASSERT in a helper leaves the helper and not its caller, so a picture that cannot be
    // saved marks the test as failed while the test goes on.
    ASSERT_TRUE(dlg.grab().save(QString(BIN_DIR) + "/../test-output/" + name));
}

// Listed out of name order, so a sorted list proves that sorting took place. The set mixes both
// containers, three class letters and two days. 299999 and 59999 lie one millisecond below a whole
// second and must show as 299 and 59, not rounded up.
const std::vector<Recording> kCard = {
    {"20100921_153000_N.qvr", 60000}, {"20100921_152000_E.mp4", 30500}, {"20100922_080000_P.qvr", 299999},
    {"20100922_090000_N.mp4", 59999}, {"20100921_160000_E.qvr", 120000}};

// ---- Texts ----------------------------------------------------------------

TEST(LanguageFile, KeysAreFoundWholeInsideTheirSectionWhateverTheLineEnds)
{
    CRavelkinDlg dlg;
    const std::string path = Root() + "/lang-test.dat";
    struct Case {
        const char* content;
        const char* section;
        const char* key;
        const char* expected;
    };
    // Each case pins one rule. s1 must not match s10, whichever comes first; section names ignore
    // case while keys do not; CR LF, LF alone and the end of the file all end a value. One blank
    // after the equals sign belongs to the syntax and further blanks to the value. A key missing
    // from its section leaves the buffer empty, not filled with the default.
    const Case cases[] = {
        {"[string]\r\ns1 = One\r\ns10 = Ten\r\n", "string", "s1", "One"},
        {"[string]\r\ns10 = Ten\r\ns1 = One\r\n", "string", "s1", "One"},
        {"[STRING]\r\ns2 = Two\r\n", "string", "s2", "Two"},
        {"[string]\r\nS2 = Two\r\n", "string", "s2", ""},
        {"[string]\ns3 = LF only\n", "string", "s3", "LF only"},
        {"[string]\r\ns22 = last line", "string", "s22", "last line"},
        {"[string]\r\ns4 = x\r\n[tooltip]\r\ns5 = tip\r\n", "string", "s5", ""},
        {"[tooltip]\r\ns5 = tip\r\n[string]\r\ns4 = x\r\n", "tooltip", "s5", "tip"},
        {"[string]\r\ns6 =  two blanks kept \r\n", "string", "s6", " two blanks kept "},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        char buffer[260];
        dlg.GetPrivateProfileString2(c.section, c.key, "default", buffer, sizeof buffer, QString::fromStdString(path));
        EXPECT_STREQ(buffer, c.expected) << c.content;
    }
    // An over-long value is cut to the buffer: of 400 characters 259 are kept, as the 260th byte
    // holds the terminating NUL, and the returned length does not count that NUL.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "[string]\r\ns1 = " << std::string(400, 'x') << "\r\n";
    char buffer[260];
    EXPECT_EQ(dlg.GetPrivateProfileString2("string", "s1", "", buffer, sizeof buffer, QString::fromStdString(path)),
              259u);
    // The buffer still holds the long text of the previous call, so the empty result shows that an
    // unreadable file clears it.
    EXPECT_EQ(dlg.GetPrivateProfileString2("string", "s1", "", buffer, sizeof buffer, "/nonexistent"), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(LanguageFile, DeliveredFilesHoldEveryTextWithSafeFormats)
{
    for (const char* file : {"strInfo.dat", "strInfo_e.dat", "strInfo_c.dat"}) {
        QFile f(QString(BIN_DIR) + "/" + file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file;
        QByteArray content = f.readAll();
        // Every CR LF contains one LF, so equal counts mean that no line ends in LF alone.
        EXPECT_EQ(content.count("\r\n"), content.count('\n')) << file << " uses CR LF";
        CRavelkinDlg dlg;
        char buffer[260];
        // A key that is absent or has no text returns length 0, so one comparison covers both. The
        // loop runs to the dialog's own text count and follows it when a text is added.
        for (int n = 1; n <= CRavelkinDlg::kTextCount; ++n)
            EXPECT_GT(dlg.GetPrivateProfileString2("string", QString("s%1").arg(n), "", buffer, 260, f.fileName()), 0u)
                << file << " s" << n;
        for (int n = 1; n <= 19; ++n)
            EXPECT_GT(dlg.GetPrivateProfileString2("tooltip", QString("s%1").arg(n), "", buffer, 260, f.fileName()), 0u);
        dlg.GetPrivateProfileString2("string", "s3", "", buffer, 260, f.fileName());
        // FormatInts returns a text unchanged when its conversions do not fit the values. A
        // changed result therefore proves that the translation of s3 still has a single integer
        // conversion, and the check for 7 proves that the number arrives in it.
        EXPECT_NE(FormatInts(QString::fromUtf8(buffer), {7}), QString::fromUtf8(buffer)) << file;
        EXPECT_TRUE(FormatInts(QString::fromUtf8(buffer), {7}).contains("7"));
        dlg.GetPrivateProfileString2("string", "s19", "", buffer, 260, f.fileName());
        // The same check for the text that takes a path: a translation without its %s would come
        // back without the folder.
        EXPECT_TRUE(FormatString(QString::fromUtf8(buffer), "/media/card").contains("/media/card"));
    }
}

TEST(TextFormat, OnlyTheExpectedConversionsAreApplied)
{
    // A text is either filled in completely or returned as it stands. One %d too many for the
    // values, a %s or %n, or a length modifier as in %ld leaves the whole text alone, so a faulty
    // language file cannot make the formatting read arguments that do not exist.
    EXPECT_EQ(FormatInts("Recordings: %d", {12}), "Recordings: 12");
    EXPECT_EQ(FormatInts("%d : %d of %%", {3, 12}), "3 : 12 of %");
    EXPECT_EQ(FormatInts("%04d", {7}), "0007");
    EXPECT_EQ(FormatInts("no number", {1}), "no number");
    EXPECT_EQ(FormatInts("%s crashes", {1}), "%s crashes");
    EXPECT_EQ(FormatInts("%d and %d", {1}), "%d and %d");
    EXPECT_EQ(FormatInts("%n writes", {1}), "%n writes");
    EXPECT_EQ(FormatInts("%ld wide", {1}), "%ld wide");
    EXPECT_EQ(FormatString("saved to %s.", "/card"), "saved to /card.");
    EXPECT_EQ(FormatString("saved to %d.", "/card"), "saved to %d.");
}

// ---- Names, days and headers -------------------------------------------------

TEST(RecordingNames, FieldsDaysAndDayMask)
{
    // The fields are counted from 0 and the last one comes without the extension, so field 2 is
    // "N" and not "N.qvr". An index beyond the last field gives empty text.
    EXPECT_EQ(CRavelkinDlg::GetItem(0, "20100921_153000_N.qvr", "_"), "20100921");
    EXPECT_EQ(CRavelkinDlg::GetItem(1, "20100921_153000_N.qvr", "_"), "153000");
    EXPECT_EQ(CRavelkinDlg::GetItem(2, "20100921_153000_N.qvr", "_"), "N");
    EXPECT_EQ(CRavelkinDlg::GetItem(3, "20100921_153000_N.qvr", "_"), "");
    EXPECT_EQ(CRavelkinDlg::GetItem2(1, "a.b_c", "_"), "");
    // The form is strict: eight digits, an underscore, six digits, an underscore, one class letter
    // and a lower-case extension. The class letter need not be a known one, since X passes; a
    // blank for an underscore, a missing digit, a second letter or a trailing ".part" fails.
    const std::pair<const char*, bool> names[] = {
        {"20100921_153000_N.qvr", true},   {"20100921_153000_X.mp4", true},  {"20261217 133200_N.mp4", false},
        {"20100921_15300_N.qvr", false},   {"20100921_153000_N.QVR", false}, {"20100921_153000_NE.qvr", false},
        {"20100921_153000_N.qvr.part", false}, {"2010092a_153000_N.qvr", false}, {"20100921_153000_.qvr", false}};
    for (const auto& [name, recording] : names)
        EXPECT_EQ(CRavelkinDlg::IsRecordingName(name), recording) << name;
    // Names of the right form whose date or time no clock shows.
    const std::pair<const char*, bool> times[] = {
        {"20240229_235959_E.mp4", true},  {"20230228_000000_N.qvr", true},  {"20230229_120000_N.qvr", false},
        {"20260230_120000_N.qvr", false}, {"20261301_120000_N.qvr", false}, {"20260001_120000_N.qvr", false},
        {"20261200_120000_N.qvr", false}, {"20261232_120000_N.qvr", false}, {"20260431_120000_N.qvr", false},
        {"20261217_250000_N.qvr", false}, {"20261217_240000_N.qvr", false}, {"20261217_126100_N.qvr", false},
        {"20261217_120060_N.qvr", false}, {"20261217_120099_N.qvr", false}, {"99999999_120000_N.qvr", false},
        {"99999999_999999_N.mp4", false}, {"19691231_235959_N.qvr", false}};
    // Two functions are asked the same question, whether the name is a recording's and whether its
    // time exists, and they must agree. The table holds leap days, days past a month's end, hour
    // 24, minute 61, second 60 and a date before 1970.
    for (const auto& [name, exists] : times) {
        EXPECT_EQ(CRavelkinDlg::IsRecordingName(name), exists) << name;
        bool valid = false;
        CRavelkinDlg::NameTime(name, &valid);
        EXPECT_EQ(valid, exists) << name;
    }

    // The century years carry the rule: 2000 is divisible by 400 and has a 29 February, while 1900
    // and 2100 are divisible by 100 but not by 400 and have none.
    const int lastDays[][3] = {{2000, 2, 29}, {1900, 2, 28}, {2100, 2, 28}, {2012, 2, 29}, {2010, 9, 30}, {2010, 12, 31}};
    for (const auto& c : lastDays)
        EXPECT_EQ(CRavelkinDlg::GetLastDay(c[0], c[1]), c[2]) << c[0] << "-" << c[1];

    CRavelkinDlg dlg;
    // Of the 34 names those at 0 and 33 are of 21 September and the other 32 of August, so
    // whatever the September result holds comes from these two.
    for (int n = 0; n < 34; ++n)
        dlg.m_arrFileName.append(n == 0 || n == 33 ? "20100921_153000_N.qvr" : "20100801_120000_N.qvr");
    DWORD days[31];
    // The day array starts at 0, so the 21st is days[20], and bits 0 and 1 in it stem from the two
    // September names. The array is not initialised beforehand, so the zeros expected for other
    // days also show that the call clears it. The returned summary combines the days of the month.
    DWORD summary = dlg.GetCalendarData(2010, 9, days);
    EXPECT_EQ(days[20], 0b11u);
    EXPECT_EQ(days[30], 0u);
    EXPECT_EQ(days[19], 0u);
    EXPECT_EQ(summary, 0b11u);
}

TEST(HeaderReaders, DurationsAndStartTimesComeFromTheContainerHeaders)
{
    CRavelkinDlg dlg;
    // The readers are given bare file names and look for them in this folder.
    dlg.m_strFolder = QString::fromStdString(Root() + "/headers");
    const std::string dir = Root() + "/headers/";
    // Durations on both sides of a whole second show that milliseconds are cut off: 299999 gives
    // 299 seconds and 300000 gives 300.
    WriteQvr(dir + "a_299999.qvr", 299999, 1285083000250ull);
    WriteQvr(dir + "b_300000.qvr", 300000, 0);
    // The extension promises one container and the first bytes show another, so the reader must go
    // by the content and report nothing.
    WriteFile(dir + "c_riff.qvr", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '});
    WriteMp4(dir + "d_60000.mp4", 1000, 60000, 1285083000250ull);
    WriteMp4(dir + "e_59999.mp4", 1000, 59999, 0);
    WriteMp4(dir + "f_unfinished.mp4", 1000, 60000, 1285083000250ull, true);
    // The INFO block claims 256 bytes but the file ends after 18, in the middle of a field's tag.
    // The reader must stop at the end of the data instead of trusting the size.
    WriteFile(dir + "g_short.qvr", {'Q', 'V', 'R', '1', 0, 0, 1, 0, 'I', 'N', 'F', 'O', 0, 0, 0, 12, 'D', 'U'});
    // This file lies one folder deeper, in record, yet is asked for by its bare name below, so the
    // reader also has to look there.
    WriteMp4(dir + "record/h_in_record.mp4", 90000, 900000, 7);
    struct Case {
        const char* name;
        int seconds;
        const char* start;
    };
    const Case cases[] = {{"a_299999.qvr", 299, "1285083000250"}, {"b_300000.qvr", 300, "0"},
                          {"c_riff.qvr", 0, "0"},                {"d_60000.mp4", 60, "1285083000250"},
                          {"e_59999.mp4", 59, "0"},              {"f_unfinished.mp4", -1, "0"},
                          {"g_short.qvr", 0, "0"},               {"missing.qvr", 0, "0"},
                          {"h_in_record.mp4", 10, "7"}};
    // Both outputs start at zero, so a reader that finds nothing may leave them untouched and
    // still meet the 0 and "0" in the table. The unfinished MP4 is different: -1 has to be written
    // by the reader, which keeps it apart from a recording of no length.
    for (const Case& c : cases) {
        int seconds = 0;
        QString start = "0";
        if (QString(c.name).endsWith(".mp4"))
            dlg.GetDurationForMP4(c.name, &seconds, &start);
        else
            dlg.GetMilli(c.name, &seconds, &start);
        EXPECT_EQ(seconds, c.seconds) << c.name;
        EXPECT_EQ(start.toStdString(), c.start) << c.name;
    }
    const uint8_t bytes[] = {0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // The bytes are read with the most significant first. The 16-bit reader gives a signed result,
    // so FF FE is -2, whereas the 32-bit one is unsigned. A null pointer gives 0 instead of being
    // read.
    EXPECT_EQ(CRavelkinDlg::GetUINT16(bytes), short(-2));
    EXPECT_EQ(CRavelkinDlg::GetUINT32(bytes), 0xFFFE0102u);
    EXPECT_EQ(CRavelkinDlg::GetUINT64(nullptr), 0u);
}

// ---- Settings store --------------------------------------------------------------

TEST(Registry, TextValuesRoundTripAndOtherTypesFailTheTextLoad)
{
    ClearSettings();
    CRegistry registry(HKEY_CURRENT_USER);
    QString value = "unchanged";
    // A failed load must leave the caller's variable alone, so that a default placed in it
    // beforehand survives.
    EXPECT_FALSE(registry.LoadKey(kSettingsKey, "VOL", value));
    EXPECT_EQ(value, "unchanged");
    ASSERT_TRUE(registry.SaveKey(kSettingsKey, "VOL", QString("80")));
    // Saving under a name that exists replaces the value, which is why the load below finds 55.
    ASSERT_TRUE(registry.SaveKey(kSettingsKey, "VOL", QString("55")));
    EXPECT_TRUE(registry.LoadKey(kSettingsKey, "VOL", value));
    EXPECT_EQ(value, "55");
    CRegVal raw;
    ASSERT_TRUE(registry.LoadKey(kSettingsKey, "VOL", raw));
    EXPECT_EQ(raw.Data().size(), 3u);  // text and its NUL

    CRegVal expandable;
    // The flag marks the text as expandable. Such a value still counts as text, and loading it
    // gives back $HOME/x as stored, without putting in the variable's value.
    expandable.SetValue("$HOME/x", true);
    ASSERT_TRUE(registry.SaveKey(kSettingsKey, "FileFolder", expandable));
    EXPECT_TRUE(registry.LoadKey(kSettingsKey, "FileFolder", value));
    EXPECT_EQ(value, "$HOME/x");

    CRegVal dword;
    // A value of another type exists under the name, and the text load must refuse it instead of
    // returning its four bytes as characters.
    dword.AllocateDataBuffer(4)[0] = 1;
    dword.SetType(desktop::kRegDword);
    ASSERT_TRUE(registry.SaveKey(kSettingsKey, "NSPEED", dword));
    value = "kept";
    EXPECT_FALSE(registry.LoadKey(kSettingsKey, "NSPEED", value));
    EXPECT_EQ(value, "kept");
    ClearSettings();
}

// ---- Skin and controls -----------------------------------------------------------

TEST(Skin, EveryPictureIsDrawnAtItsSize)
{
    std::set<int> ids;
    for (const SkinEntry& e : SkinEntries()) {
        // insert reports in second whether the id was new, so an id that occurs twice in the table
        // is caught here.
        EXPECT_TRUE(ids.insert(e.id).second) << "duplicate id " << e.id;
        QPixmap picture = LoadSkinBitmap(e.id);
        ASSERT_FALSE(picture.isNull()) << e.id;
        EXPECT_EQ(picture.size(), QSize(e.width, e.height)) << e.id;
    }
    // An id outside the table gives a null picture rather than a substitute, which the layout test
    // relies on to detect a missing one.
    EXPECT_TRUE(LoadSkinBitmap(99999).isNull());
}

TEST(Skin, EveryLayoutFindsAllItsPictures)
{
    for (int language = 1; language <= 3; ++language) {
        for (int gps = 0; gps <= 1; ++gps) {
            nLANGUAGE = language;
            nGPS = gps;
            CRavelkinDlg dlg;
            // The sum numbers the six combinations from 2 to 7: language 2 without GPS is 4 and
            // with GPS 5. The functions' own numbers follow another order, so the pairing has to
            // be read from this switch.
            switch (language * 2 + gps) {
            case 2: dlg.InitialBitmapButton(); break;
            case 3: dlg.InitialBitmapButton3(); break;
            case 4: dlg.InitialBitmapButton2(); break;
            case 5: dlg.InitialBitmapButton4(); break;
            case 6: dlg.InitialBitmapButton5(); break;
            case 7: dlg.InitialBitmapButton6(); break;
            }
            // The cast skips children of other classes. Buttons without m_bHasRgn are passed over,
            // so having no picture is not held against them.
            for (QObject* child : dlg.children()) {
                auto* button = dynamic_cast<CTrackLookButton*>(child);
                if (button && button->m_bHasRgn) {
                    EXPECT_FALSE(button->m_bmNormal.isNull()) << language << gps << " id " << button->GetDlgCtrlID();
                }
            }
            EXPECT_EQ(dlg.m_bmpGps.size(), gps ? 14u : 0u);
            // The GPS layout gives the top of the list's area to something else: the list starts
            // 81 pixels lower and is 81 shorter, so both end at 616.
            EXPECT_EQ(dlg.m_List->geometry(), gps ? QRect(745, 335, 272, 281) : QRect(745, 254, 272, 362));
        }
    }
    nLANGUAGE = 2;
    nGPS = 1;
    CRavelkinDlg dlg;
    dlg.InitialBitmapButton4();
    // The dialog is never shown, so isVisible would be false for every child. isVisibleTo asks
    // whether the child would appear if the dialog did, which is the state the layout sets.
    EXPECT_FALSE(dlg.Item<CTrackLookButton>(1028)->isVisibleTo(&dlg));
    EXPECT_FALSE(dlg.Item<CTrackLookButton>(1031)->isVisibleTo(&dlg));
    EXPECT_EQ(dlg.GetDlgItem(1029)->pos(), QPoint(605, 606));
    dlg.OnTabMap();
    EXPECT_FALSE(dlg.m_List->isVisibleTo(&dlg));
    dlg.OnTabFile();
    EXPECT_TRUE(dlg.m_List->isVisibleTo(&dlg));
    // The setting is a global, so it is put back for the tests that follow.
    nGPS = 0;
}

void Click(QWidget* w, QPoint at, QEvent::Type type = QEvent::MouseButtonPress)
{
    // Delivers one mouse event straight to the widget, without the event queue, so its effect is
    // complete on return. A full click takes two calls, a press and then a release.
    QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

TEST(TrackLookButton, PicturePrecedenceAndPushRules)
{
    CWnd parent;
    int clicks = 0;
    parent.OnCommand(1039, [&] { ++clicks; });
    auto* button = new CTrackLookButton(&parent, 1039);
    ASSERT_TRUE(button->LoadBitmaps(385, 386, 0, 383));
    // A load that fails must say so. The pictures are loaded again afterwards, so the rest of the
    // test does not depend on what the failed call left behind.
    EXPECT_FALSE(button->LoadBitmaps(0));
    ASSERT_TRUE(button->LoadBitmaps(385, 386, 0, 383));
    button->MoveWindow(0, 0, 26, 22);
    // Giving the button more room than its shape needs must not widen the area that takes clicks:
    // the mask stays at 26 by 22.
    button->MoveWindow(0, 0, 60, 60);
    EXPECT_EQ(button->mask().boundingRect(), QRect(0, 0, 26, 22));
    parent.show();

    // Pixmaps have no comparison by content, so they are turned into images, which compare pixel
    // by pixel.
    const QImage normal = button->m_bmNormal.toImage(), down = button->m_bmDown.toImage();
    EXPECT_EQ(button->CurrentPicture().toImage(), normal);
    button->SetButtonPush(TRUE);
    EXPECT_EQ(button->CurrentPicture().toImage(), down);

    // Pushed in without toggle: presses are dropped.
    Click(button, {5, 5});
    Click(button, {5, 5}, QEvent::MouseButtonRelease);
    EXPECT_EQ(clicks, 0);
    // With toggle set the same pushed button takes the press, and the count goes from 0 to 1 after
    // one press and release.
    button->m_bToggle = TRUE;
    Click(button, {5, 5});
    Click(button, {5, 5}, QEvent::MouseButtonRelease);
    EXPECT_EQ(clicks, 1);

    // While the button is disabled a change of its push state is ignored. Enabling it again
    // therefore finds it still pushed in, and the same call then has its effect.
    button->EnableWindow(FALSE);
    button->SetButtonPush(FALSE);
    button->EnableWindow(TRUE);
    EXPECT_TRUE(button->GetCheckBut());
    button->SetButtonPush(FALSE);
    EXPECT_FALSE(button->GetCheckBut());
}

TEST(ListControl, RowsSortByDataAndClicksAreDroppedWhileBlocked)
{
    CWnd parent;
    auto* list = new CMyListCtrl(&parent, 1018);
    list->MoveWindow(0, 0, 272, 100);
    for (int i = 0; i < 3; ++i)
        list->InsertColumn(i, "", Qt::AlignLeft, 80);
    for (QString name : {"b", "c", "a"}) {
        int row = list->InsertItem(list->GetItemCount(), "", 0);
        list->SetItemText(row, 2, name);
        // The count is read after the insertion, so b, c and a carry the data 1, 2 and 3. These
        // values stay with their rows when sorting moves them, unlike the row numbers.
        list->SetItemData(row, list->GetItemCount());
    }
    // The callback receives the rows' data and not their indices, so each value is first traced to
    // its present row. It captures nothing, as a plain callback requires, and gets the list
    // through the third argument.
    auto compare = [](LPARAM a, LPARAM b, LPARAM l) {
        auto* self = reinterpret_cast<CMyListCtrl*>(l);
        return QString::compare(self->GetItemText(self->FindItemByData(a), 2),
                                self->GetItemText(self->FindItemByData(b), 2));
    };
    list->SortItems(compare, reinterpret_cast<LPARAM>(list));
    EXPECT_EQ(list->GetItemText(0, 2), "a");
    EXPECT_EQ(list->GetItemText(2, 2), "c");

    std::vector<std::pair<unsigned, LPARAM>> notes;
    // A notification carries its code in the high word of the first argument and the row in the
    // second, and both are recorded for the checks below.
    parent.OnMessage(WM_NOTIFY, [&](WPARAM w, LPARAM l) {
        notes.push_back({HIWORD(w), l});
        return LRESULT(0);
    });
    bool blocked = true;
    // The list asks this function at the time of the click. blocked is captured by reference, so
    // changing the variable later opens the list without setting a new function.
    list->m_acceptsInput = [&] { return !blocked; };
    parent.show();
    // A height of 25 falls in the second row. The same point is used twice, so the missing first
    // notification can be put down to the block alone.
    Click(list, {30, 25}, QEvent::MouseButtonDblClick);
    EXPECT_TRUE(notes.empty());
    blocked = false;
    Click(list, {30, 25}, QEvent::MouseButtonDblClick);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, NM_DBLCLK);
    EXPECT_EQ(notes[0].second, 1);
    EXPECT_EQ(list->GetSelectionMark(), 1);
}

// ---- Small dialogs -----------------------------------------------------------------

TEST(Dialogs, ProgressCyclesUntilTheExportIsDone)
{
    nLANGUAGE = 2;
    theApp.LoadImages();
    CRavelkinDlg main;
    main.m_strText[12] = "Export finished.";
    CSnapShotDlg progress;
    progress.m_pMainDlg = &main;
    progress.m_strSourceName = "20100921_153000_N.qvr";
    progress.m_strExportName = "trip.avi";
    // The hook runs in place of the dialog's modal loop, and what it returns becomes DoModal's
    // result. That lets the test drive the ticks itself, with no waiting for a real timer.
    CDialog::SetModalHook([&](CDialog&) {
        EXPECT_FALSE(progress.IsCloseEnabled());
        std::vector<int> shown;
        for (int tick = 0; tick < 22; ++tick) {
            progress.OnTimerTick();
            shown.push_back(progress.BarPosition());
        }
        // Each tick adds 5, so the first shows 5 and the twentieth 100. The next wraps to 0 and
        // the bar begins again, because it shows activity and not a measured share of the work.
        EXPECT_EQ(shown[0], 5);
        EXPECT_EQ(shown[19], 100);
        EXPECT_EQ(shown[20], 0);
        EXPECT_EQ(shown[21], 5);
        EXPECT_TRUE(progress.IsCloseEnabled());
        // Once the main window reports the end, the next tick jumps from 5 straight to 100 and
        // fetches the result text from the main window's table.
        main.m_bExportDone = 1;
        progress.OnTimerTick();
        EXPECT_EQ(progress.BarPosition(), 100);
        EXPECT_EQ(progress.ResultText(), "Export finished.");
        return 1;
    });
    EXPECT_EQ(progress.DoModal(), 1);
    // The hook is global and has captured locals of this test by reference, so it has to be
    // removed before they go out of scope.
    CDialog::SetModalHook(nullptr);
}

TEST(Dialogs, MessageBoxClosesOnlyByOkAndVersionBoxFollowsTheLanguage)
{
    nLANGUAGE = 2;
    theApp.LoadImages();
    CInformation box;
    box.m_strMessage = "The recording cannot be repaired.";
    CDialog::SetModalHook([&](CDialog&) {
        EXPECT_EQ(box.size(), QSize(398, 258));
        EXPECT_EQ(box.Item<CTransparentStatic>(1094)->GetWindowText(), box.m_strMessage);
        // Escape and Cancel would end an ordinary dialog. Both are sent first and must leave the
        // box running, so that OK is shown to be what closes it.
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &esc);
        EXPECT_TRUE(box.IsModalRunning());
        box.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        EXPECT_TRUE(box.IsModalRunning());
        box.SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        EXPECT_FALSE(box.IsModalRunning());
        return IDOK;
    });
    box.DoModal();

    // The first ten bytes of a card's version file: the application version,
    // CR LF and the start of the client version. The box shows the whole
    // application version and nothing of the cut client version below it.
    CInfoDlg info;
    info.m_strFirmwareVer = "3.010\r\n3.0";
    CDialog::SetModalHook([&](CDialog&) {
        EXPECT_FALSE(info.GetDlgItem(1047)->isVisibleTo(&info));
        EXPECT_EQ(info.GetDlgItem(1052)->width(), 91);
        CTransparentStatic* firmware = info.Item<CTransparentStatic>(1086);
        EXPECT_EQ(firmware->GetWindowText(), "3.010\r\n3.0");
        EXPECT_EQ(info.Item<CTransparentStatic>(1037)->GetWindowText(), "3.010");
        auto picture = [&](const QString& text) {
            // Draws the label with a given text into an image of its own on a black ground, so
            // that what is visible can be compared, not just the text that is stored.
            firmware->SetWindowText(text);
            QImage image(firmware->size(), QImage::Format_RGB32);
            image.fill(Qt::black);
            firmware->render(&image);
            return image;
        };
        const QImage shown = picture("3.010\r\n3.0");
        // Equal pictures with and without the second line mean that nothing of that line is drawn.
        // The comparison that follows excludes the trivial case in which the label draws nothing
        // at all.
        EXPECT_EQ(shown, picture("3.010\r\n"));
        EXPECT_NE(shown, picture("\r\n"));
        // The comparisons have replaced the label's text, so the real one is put back before the
        // box is photographed.
        firmware->SetWindowText(info.m_strFirmwareVer);
        QDir().mkpath(QString(BIN_DIR) + "/../test-output");
        EXPECT_TRUE(info.grab().save(QString(BIN_DIR) + "/../test-output/version_box.png"));
        info.SendMessage(WM_COMMAND, MAKEWPARAM(1052, BN_CLICKED), 0);
        return 1;
    });
    info.DoModal();
    CDialog::SetModalHook(nullptr);
}

// The skinned boxes open over the middle of the main window, and however far
// their top band is dragged they stay wholly on the screen, their buttons
// within reach.
TEST(Dialogs, BoxesOpenOverTheMainWindowAndStayOnTheScreenWhenDragged)
{
    nLANGUAGE = 2;
    theApp.LoadImages();
    CDialog main;
    main.resize(640, 480);
    main.move(60, 40);
    main.show();
    // The boxes take this window as the one to open over. It is a local object, so the pointer is
    // cleared again at the end of the test.
    theApp.m_pMainWnd = &main;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Sends a press, one move and a release. The target is a screen position, and its local
    // counterpart is worked out anew for the release because the move has shifted the box in the
    // meantime.
    auto drag = [](CDialog& box, QPoint from, QPoint to) {
        const QPoint global = box.mapToGlobal(from);
        QMouseEvent press(QEvent::MouseButtonPress, from, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &press);
        QMouseEvent move(QEvent::MouseMove, box.mapFromGlobal(to), to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, box.mapFromGlobal(to), to, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &release);
    };
    CInfoDlg info;
    CSnapShotDlg progress;
    CAboutDlg about;
    CInformation message;
    for (CDialog* box : std::initializer_list<CDialog*>{&info, &progress, &about, &message}) {
        SCOPED_TRACE(typeid(*box).name());
        CDialog::SetModalHook([&](CDialog& d) {
            d.show();
            // Halving odd widths and heights can shift a centre by a pixel in each direction, so a
            // total distance of 2 is allowed.
            EXPECT_LE((d.frameGeometry().center() - main.frameGeometry().center()).manhattanLength(), 2);
            // The target lies 2000 pixels outside the screen in both directions, so the box must
            // stop exactly in the corner. Bottom left and top right together test all four edges.
            drag(d, QPoint(20, 10), screen.bottomLeft() + QPoint(-2000, 2000));
            EXPECT_TRUE(screen.contains(d.frameGeometry())) << d.frameGeometry().x() << "," << d.frameGeometry().y();
            EXPECT_EQ(d.frameGeometry().bottomLeft(), screen.bottomLeft());
            drag(d, QPoint(20, 10), screen.topRight() + QPoint(2000, -2000));
            EXPECT_EQ(d.frameGeometry().topRight(), screen.topRight());
            return 1;
        });
        box->DoModal();
    }
    CDialog::SetModalHook(nullptr);
    theApp.m_pMainWnd = nullptr;
}

// ---- The main window ----------------------------------------------------------------

TEST(MainWindow, BusyGuardDropsASecondActionAndReleasesAfterItsDelay)
{
    nLANGUAGE = 2;
    nGPS = 0;
    CRavelkinDlg dlg;
    dlg.InitialBitmapButton2();
    // FALSE claims the window for an action and returns whether that worked. The second claim is
    // refused because the first has not been released, and the buttons listed below stay disabled
    // meanwhile.
    EXPECT_TRUE(dlg.SetButtonBlock(FALSE));
    EXPECT_FALSE(dlg.SetButtonBlock(FALSE));
    for (int id : {1005, 1006, 1007, 1008, 1013, 1014, 1015})
        EXPECT_FALSE(dlg.GetDlgItem(id)->isEnabled()) << id;
    EXPECT_TRUE(dlg.SetButtonBlock(TRUE));
    // Releasing does not reopen seeking at once: timer 51 is started, and the flag returns to 1
    // and the buttons are enabled when it has run out. An action in this interval still finds the
    // guard closed.
    EXPECT_EQ(dlg.m_bSeekEnable, 0);
    EXPECT_TRUE(dlg.HasTimer(51));
    WaitUntil([&] { return dlg.m_bSeekEnable == 1; });
    EXPECT_TRUE(dlg.GetDlgItem(1015)->isEnabled());
    EXPECT_FALSE(dlg.HasTimer(51));
}

TEST(MainWindow, ListsTheCardFillsDurationsAndKeepsTheFolder)
{
    ClearSettings();
    const std::string card = Root() + "/card-en";
    const std::string record = MakeCard(card, kCard);
    // A copy under a name not of the recording form is no recording.
    fs::copy_file(record + "/20100921_152000_E.mp4", record + "/20261217 133200_N.mp4");
    // The drive list is replaced by the test's card, so the drives of the machine have no part in
    // the result. The call takes the card's root, under which the program has to find the
    // recordings' folder itself.
    desktop::SetRemovableDrivesForTest({card});
    StartIn(MakeProgramFolder(Root() + "/program-en", "strInfo_e.dat"));
    ASSERT_EQ(nLANGUAGE, 2);

    RunMainWindow([&](CRavelkinDlg& dlg) {
        EXPECT_EQ(dlg.GetWindowText(), "Quorvane");
        EXPECT_EQ(dlg.size(), QSize(1026, 770));
        // No stored date/time option: the button and the video window agree on off.
        EXPECT_FALSE(dlg.Item<CTrackLookButton>(1057)->GetCheckBut());
        EXPECT_EQ(dlg.m_pOvrWnd->m_bShowDateTime.load(), 0);
        // Read before the wait, while timer 101 has yet to fill the list, so the count is still 0.
        EXPECT_EQ(CounterText(dlg), "Recordings: 0");
        WaitUntil([&] { return ListFilled(dlg); });
        // Ends the callback at once if the list was not filled in time, which spares the row
        // accesses below from indexing rows that are not there.
        ASSERT_TRUE(ListFilled(dlg));
        EXPECT_EQ(Column(dlg, 2),
                  (std::vector<std::string>{"20100921_152000_E.mp4", "20100921_153000_N.qvr", "20100921_160000_E.qvr",
                                            "20100922_080000_P.qvr", "20100922_090000_N.mp4"}));
        EXPECT_EQ(Column(dlg, 1), (std::vector<std::string>{"2010.09.21.", "2010.09.21.", "2010.09.21.",
                                                             "2010.09.22.", "2010.09.22."}));
        EXPECT_EQ(Column(dlg, 3), (std::vector<std::string>{"30", "60", "120", "299", "59"}));
        EXPECT_EQ(Column(dlg, 4)[0], "1285082400250");
        // The class letter selects the picture: event recordings have 3, N has 0 and P has 2.
        EXPECT_EQ(dlg.m_List->GetItemImage(0), 3);
        EXPECT_EQ(dlg.m_List->GetItemImage(1), 0);
        EXPECT_EQ(dlg.m_List->GetItemImage(3), 2);
        EXPECT_EQ(CounterText(dlg), "Recordings: 5");
        EXPECT_EQ(dlg.m_arrFileName.size(), 5);
        EXPECT_EQ(StoredSetting("FileFolder"), record);
        EXPECT_EQ(dlg.m_List->GetSelectionMark(), 0);
        EXPECT_EQ(dlg.GetDlgItem(1015)->toolTip(), "Play");
        SaveGrab(dlg, "main_window_en.png");

        // The name caption reverses the order and shows the other mark.
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1003, BN_CLICKED), 0);
        EXPECT_EQ(Column(dlg, 2).front(), "20100922_090000_N.mp4");
        EXPECT_TRUE(dlg.GetDlgItem(1050)->isVisible());
        EXPECT_FALSE(dlg.GetDlgItem(1049)->isVisible());

        // Class filters: E released hides event recordings; all released
        // leaves the placeholder.
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1040, BN_CLICKED), 0);
        EXPECT_EQ(Column(dlg, 2), (std::vector<std::string>{"20100921_153000_N.qvr", "20100922_080000_P.qvr",
                                                             "20100922_090000_N.mp4"}));
        // The durations are compared without a wait, so filtering must carry over those already
        // read and not leave them to be read again.
        EXPECT_EQ(Column(dlg, 3), (std::vector<std::string>{"60", "299", "59"}));
        EXPECT_EQ(CounterText(dlg), "Recordings: 3");
        for (int id : {1039, 1041, 1048})
            dlg.SendMessage(WM_COMMAND, MAKEWPARAM(unsigned(id), BN_CLICKED), 0);
        // With nothing to show the list still has one row, a placeholder with blanks where the
        // digits would be, and the counter is empty rather than 0. Code that goes by the number of
        // rows has to take this into account.
        EXPECT_EQ(dlg.m_List->GetItemCount(), 1);
        EXPECT_EQ(dlg.m_List->GetItemText(0, 1), "    .  .  .");
        EXPECT_EQ(CounterText(dlg), "");
        for (int id : {1039, 1040, 1041, 1048})
            dlg.SendMessage(WM_COMMAND, MAKEWPARAM(unsigned(id), BN_CLICKED), 0);
        EXPECT_EQ(dlg.m_List->GetItemCount(), 5);

        // By-day view of the selected row's day, then back to the folder.
        dlg.m_List->SetSelectionMark(3);
        // Filtering has listed the recordings in rising order again, despite the earlier reversal.
        // Row 3 is therefore 20100922_080000_P.qvr, and the view narrows to the two recordings of
        // 22 September.
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1045, BN_CLICKED), 0);
        EXPECT_EQ(Column(dlg, 2), (std::vector<std::string>{"20100922_080000_P.qvr", "20100922_090000_N.mp4"}));
        // The class filters work inside the by-day view too: releasing 1041 removes the P
        // recording and leaves the other. It is pressed again before the view is left, so that all
        // five rows can return.
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1041, BN_CLICKED), 0);
        EXPECT_EQ(Column(dlg, 2), (std::vector<std::string>{"20100922_090000_N.mp4"}));
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1041, BN_CLICKED), 0);
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1045, BN_CLICKED), 0);
        WaitUntil([&] { return !dlg.m_bDuraBusy; });
        EXPECT_EQ(dlg.m_List->GetItemCount(), 5);
    });
    // Checked after the window has ended, when its view options have been stored; a setting that
    // was absent at the start is now "0".
    EXPECT_EQ(StoredSetting("REPLICATION"), "0");
    desktop::ClearRemovableDrivesForTest();
}

TEST(MainWindow, KoreanWindowRestoresTheStoredFolderAndViewOptions)
{
    ClearSettings();
    const std::string record = MakeCard(Root() + "/card-ko", kCard);
    // Written before the window is created, since the window takes its folder and its options from
    // the store as it opens.
    CRegistry(HKEY_CURRENT_USER).SaveKey(kSettingsKey, "FileFolder", QString::fromStdString(record));
    CRegistry(HKEY_CURRENT_USER).SaveKey(kSettingsKey, "REPLICATION", QString("1"));
    CRegistry(HKEY_CURRENT_USER).SaveKey(kSettingsKey, "RDATETIME", QString("1"));
    // Without a removable drive the folder can come from nowhere but the stored setting.
    desktop::SetRemovableDrivesForTest({});
    StartIn(MakeProgramFolder(Root() + "/program-ko", "strInfo.dat"));
    ASSERT_EQ(nLANGUAGE, 1);

    RunMainWindow([&](CRavelkinDlg& dlg) {
        EXPECT_TRUE(dlg.Item<CTrackLookButton>(1044)->GetCheckBut());
        EXPECT_TRUE(dlg.Item<CTrackLookButton>(1057)->GetCheckBut());
        EXPECT_EQ(dlg.m_pOvrWnd->m_bShowDateTime.load(), 1);
        EXPECT_FALSE(dlg.Item<CTrackLookButton>(1052)->GetCheckBut());
        WaitUntil([&] { return ListFilled(dlg); });
        EXPECT_EQ(dlg.m_List->GetItemCount(), 5);
        EXPECT_EQ(CounterText(dlg).toStdString(), "녹화 파일: 5개");
        SaveGrab(dlg, "main_window_ko.png");
    });
    EXPECT_EQ(StoredSetting("REPLICATION"), "1");
    EXPECT_EQ(StoredSetting("RDATETIME"), "1");
    EXPECT_EQ(StoredSetting("ROVERLAY"), "0");
    desktop::ClearRemovableDrivesForTest();
}

TEST(MainWindow, StartedFromAnotherFolderWorksInItsOwnAndTheLocaleChoosesTheLanguage)
{
    // The program folder beside the tests' executable holds all three
    // language files; the locale chooses among them.
    struct Case {
        std::string startIn;
        const char* lang;
        int language;
        const char *type, *byDate, *counter;
    };
    const std::string temporary = Root() + "/started-elsewhere";
    fs::create_directories(temporary);
    const Case cases[] = {
        {SOURCE_DIR, "en_US.UTF-8", 2, "Type", "By date", "Recordings: 5"},
        {temporary, "ko_KR.UTF-8", 1, "유형", "날짜별 보기", "녹화 파일: 5개"},
        {temporary, "zh_CN.UTF-8", 3, "類型", "依日期", "錄影檔：5 個"},
    };
    const std::string card = Root() + "/card-elsewhere";
    MakeCard(card, kCard);
    desktop::SetRemovableDrivesForTest({card});
    // LC_ALL and LC_MESSAGES take precedence over LANG, so a value inherited from the shell would
    // otherwise hide the language set for each case.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    for (const Case& c : cases) {
        ClearSettings();
        setenv("LANG", c.lang, 1);
        QDir::setCurrent(QString::fromStdString(c.startIn));
        theApp.EnterProgramFolder();
        // The current folder is reported with symbolic links resolved, so the expected path has to
        // be resolved in the same way before the two are compared.
        EXPECT_EQ(fs::current_path(), fs::canonical(BIN_DIR)) << c.lang;
        // The previous case has left its language behind; zeroing it makes the value checked below
        // the result of this detection.
        nLANGUAGE = 0;
        theApp.DetectSettings();
        theApp.LoadImages();
        EXPECT_EQ(nLANGUAGE, c.language) << c.lang;
        RunMainWindow([&](CRavelkinDlg& dlg) {
            WaitUntil([&] { return ListFilled(dlg); });
            EXPECT_EQ(dlg.Item<CTransparentStatic>(1001)->GetWindowText().toStdString(), c.type);
            EXPECT_EQ(dlg.Item<CTransparentStatic>(1046)->GetWindowText().toStdString(), c.byDate);
            EXPECT_EQ(CounterText(dlg).toStdString(), c.counter);
            for (int heading : {1034, 1003})
                EXPECT_FALSE(dlg.Item<CTransparentStatic>(heading)->GetWindowText().trimmed().isEmpty()) << heading;
            SaveGrab(dlg, (std::string("started_elsewhere_") + c.lang + ".png").c_str());
        });
    }
    unsetenv("LANG");
    desktop::ClearRemovableDrivesForTest();
}

TEST(MainWindow, NoCardAndNoStoredFolderShowsThePlaceholderRow)
{
    ClearSettings();
    desktop::SetRemovableDrivesForTest({});
    StartIn(MakeProgramFolder(Root() + "/program-empty", "strInfo_e.dat"));
    RunMainWindow([&](CRavelkinDlg& dlg) {
        WaitUntil([&] { return ListFilled(dlg); });
        ASSERT_EQ(dlg.m_List->GetItemCount(), 1);
        // The placeholder's name keeps an underscore between blanks, so it can still be split into
        // fields like a real name.
        EXPECT_EQ(dlg.m_List->GetItemText(0, 2), QString(15, ' ') + "_" + QString(7, ' '));
        EXPECT_EQ(dlg.m_List->GetItemText(0, 3), "10");
        EXPECT_EQ(dlg.m_List->GetItemImage(0), 4);
        EXPECT_EQ(CounterText(dlg), "");
    });
    // Finding no recordings must not store a folder, or the next start would take it for one the
    // user had chosen.
    EXPECT_EQ(StoredSetting("FileFolder"), "<absent>");
    desktop::ClearRemovableDrivesForTest();
}

TEST(MainWindow, FolderChoiceListsOneFolderAndTheCardRootFindsItsRecordings)
{
    ClearSettings();
    desktop::SetRemovableDrivesForTest({});
    StartIn(MakeProgramFolder(Root() + "/program-open", "strInfo_e.dat"));
    const std::string card = Root() + "/card-root";
    // Three of these nine names are listed. Those of 1 January 1980, with an upper-case extension
    // or with an impossible date or time are left out, while the one with class X stays and gets
    // picture 4, the one the placeholder uses.
    MakeCard(card, {{"20100921_153000_N.qvr", 1000}, {"19800101_000000_N.qvr", 1000},
                    {"19810101_000000_N.qvr", 1000}, {"20100921_153000_X.qvr", 1000},
                    {"20100921_160000_N.QVR", 1000}, {"20260230_120000_N.qvr", 1000},
                    {"20261217_250000_N.qvr", 1000}, {"20261217_120099_N.qvr", 1000},
                    {"99999999_999999_N.qvr", 1000}});
    RunMainWindow([&](CRavelkinDlg& dlg) {
        WaitUntil([&] { return ListFilled(dlg); });
        QString offered;
        // Stands in for the folder dialog: it notes the title, hands back the card's root and
        // returns true for a choice made. The listing must then go down to the recordings' folder
        // by itself.
        SetFolderDialogHook([&](const QString& title, const QString&, QString* chosen) {
            offered = title;
            *chosen = QString::fromStdString(card);
            return true;
        });
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1012, BN_CLICKED), 0);
        WaitUntil([&] { return !dlg.m_bDuraBusy; });
        EXPECT_EQ(offered, "Select MemoryCard Drive.");
        EXPECT_EQ(Column(dlg, 2), (std::vector<std::string>{"19810101_000000_N.qvr", "20100921_153000_N.qvr",
                                                             "20100921_153000_X.qvr"}));
        EXPECT_EQ(dlg.m_List->GetItemImage(2), 4);

        // A dialog that is cancelled empties the list. The names of the previous folder are
        // dropped, and the one row that is left is the placeholder.
        SetFolderDialogHook([](const QString&, const QString&, QString*) { return false; });
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1012, BN_CLICKED), 0);
        EXPECT_EQ(dlg.m_List->GetItemCount(), 1);
        EXPECT_TRUE(dlg.m_arrFileName.isEmpty());
        // The first hook captured a variable of this callback, and hooks outlive the window, so
        // none is left set.
        SetFolderDialogHook(nullptr);
    });
    desktop::ClearRemovableDrivesForTest();
}

// The caption's menu names this program, in the interface's language; its
// pictures are kept.
TEST(MainWindow, CaptionMenuNamesTheProgramInTheInterfacesLanguage)
{
    struct Case {
        const char* file;
        const char* entry;
        const char* picture;
    };
    const Case cases[] = {{"strInfo.dat", "Quorvane 정보(&A)...", "caption_menu_ko.png"},
                          {"strInfo_e.dat", "&About Quorvane...", "caption_menu_en.png"},
                          {"strInfo_c.dat", "關於 Quorvane(&A)...", "caption_menu_zh.png"}};
    desktop::SetRemovableDrivesForTest({});
    QDir().mkpath(QString(BIN_DIR) + "/../test-output");
    for (const Case& c : cases) {
        ClearSettings();
        StartIn(MakeProgramFolder(Root() + "/program-menu-" + c.file, c.file));
        QStringList entries;
        RunMainWindow([&](CRavelkinDlg& dlg) {
            // The menu runs its own loop; it is read and closed from there.
            QTimer poll;
            // The event sent below does not return while the menu is open, so the menu can be
            // reached just from a timer that its loop serves. Ticks before the popup appears do
            // nothing.
            QObject::connect(&poll, &QTimer::timeout, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                // Stopped before the menu is read and closed, so that no later tick adds the
                // entries a second time.
                poll.stop();
                for (QAction* action : menu->actions())
                    entries << action->text();
                EXPECT_TRUE(menu->grab().save(QString(BIN_DIR) + "/../test-output/" + c.picture));
                menu->close();
            });
            poll.start(10);
            const QPoint inCaption(500, 20);
            QContextMenuEvent press(QContextMenuEvent::Mouse, inCaption, dlg.mapToGlobal(inCaption));
            // Returns when the menu has been closed, so the entries are complete by the comparison
            // that follows.
            QApplication::sendEvent(&dlg, &press);
        });
        EXPECT_EQ(entries, QStringList{QString::fromUtf8(c.entry)}) << c.file;
    }
    desktop::ClearRemovableDrivesForTest();
}

TEST(MainWindow, QuitDuringTheDurationWorkerEndsCleanly)
{
    ClearSettings();
    std::vector<Recording> many;
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i)
        names.push_back(QString::asprintf("20110101_%02d%02d00_N.qvr", i / 60, i % 60).toStdString());
    // The second loop starts when all names are in place. The recordings point into these strings,
    // and a vector that was still growing could move them and leave the pointers dangling.
    for (const std::string& n : names)
        many.push_back({n.c_str(), 1000});
    const std::string card = Root() + "/card-quit";
    MakeCard(card, many);
    desktop::SetRemovableDrivesForTest({card});
    StartIn(MakeProgramFolder(Root() + "/program-quit", "strInfo_e.dat"));
    bool ended = false;
    RunMainWindow([&](CRavelkinDlg& dlg) {
        // The worker is held (as while the settings editor is open), so
        // that the close finds it running.
        dlg.m_bDuraPause = 1;
        // Waits for the sixty rows but not for the durations, which cannot arrive while the worker
        // is held.
        WaitUntil([&] { return !dlg.HasTimer(101) && dlg.m_List->GetItemCount() == 60; });
        ASSERT_TRUE(dlg.m_bDuraBusy);
        // The window manager's close, which is not the quit button.
        dlg.close();
        EXPECT_FALSE(dlg.IsModalRunning());
        ended = true;
    });
    // Catches the callback leaving early or not being run at all, as either would skip the checks
    // inside it.
    EXPECT_TRUE(ended);
    desktop::ClearRemovableDrivesForTest();
}

// ---- The real program ----------------------------------------------------------------

TEST(Program, StartsOnTheCardAndASecondInstanceEndsAtOnce)
{
    // The program runs as a separate process, so it gets a folder of its own for settings, card
    // and program, apart from those of the in-process tests.
    const std::string root = Root() + "/process";
    const std::string card = root + "/card";
    const std::string record = MakeCard(card, kCard);
    const std::string program = MakeProgramFolder(root + "/program", "strInfo_e.dat");
    const QProcessEnvironment environment = ProgramEnvironment(root, card);

    QProcess first;
    first.setProcessEnvironment(environment);
    first.setWorkingDirectory(QString::fromStdString(program));
    first.start(QString(BIN_DIR) + "/Quorvane", {});
    ASSERT_TRUE(first.waitForStarted());

    const std::string ini = root + "/config/DORQA/RK.ini";
    // The folder setting is written once the program has found its card, so its appearance in the
    // file shows from outside that the start has succeeded. The file is opened anew each time,
    // since it may not exist at first.
    auto stored = [&] {
        std::ifstream in(ini);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        return content.find("FileFolder=" + record) != std::string::npos;
    };
    // Six hundred turns of 50 ms make about 30 seconds at most. The loop ends as soon as the
    // setting appears, so a fast start is not held up.
    for (int i = 0; i < 600 && !stored(); ++i)  // guard only
        QThread::msleep(50);
    EXPECT_TRUE(stored());

    // Started with the same environment while the first is running. It must end by itself with
    // code 0 and leave the first alone, so both are checked.
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setWorkingDirectory(QString::fromStdString(program));
    second.start(QString(BIN_DIR) + "/Quorvane", {});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    first.kill();
    // Waits for the killed process to be gone, so that the QProcess object is not destroyed with
    // its process still running.
    first.waitForFinished();
}

TEST(Program, StartedFromAnotherFolderSaysWhichFolderItWorksIn)
{
    const std::string root = Root() + "/process-elsewhere";
    const QProcessEnvironment environment = ProgramEnvironment(root, MakeCard(root + "/card", kCard));

    QProcess viewer;
    // Joins standard output and standard error, so the message is found on whichever of them it is
    // written to.
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.setProcessEnvironment(environment);
    // The start folder differs from the executable's, which is the situation that calls for the
    // message.
    viewer.setWorkingDirectory(QString::fromStdString(root));
    viewer.start(QString(BIN_DIR) + "/Quorvane", {});
    ASSERT_TRUE(viewer.waitForStarted());
    const QString expected = "working in the program's folder " + QString::fromStdString(fs::canonical(BIN_DIR));
    QString said;
    // The text may arrive in pieces, so it is collected and the whole is searched each time. With
    // 100 ms a turn the wait ends after about 30 seconds at the latest.
    for (int i = 0; i < 300 && !said.contains(expected); ++i)  // guard only
        if (viewer.waitForReadyRead(100))
            said += QString::fromLocal8Bit(viewer.readAll());
    EXPECT_TRUE(said.contains(expected)) << said.toStdString();
    viewer.kill();
    viewer.waitForFinished();
}

}  // namespace
