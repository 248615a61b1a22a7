// The viewer's date and time navigation, run in-process on the offscreen
// platform: the time strip and calendar controls, the bottom panel's strips
// over the main window's list, the one wall-clock convention for recording
// names across daylight-saving changes, and the main window navigating a
// card of playable recordings through the real engine.

#include "offscreen_app.h"
#include "CBottomDlg.h"
#include "CMyListCtrl.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"
#include "QVRMME.h"
#include "platform.h"
#include "qvr_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

auto* env =
    static_cast<PlayingEnvironment*>(::testing::AddGlobalTestEnvironment(new PlayingEnvironment("navigation_tests")));

void Press(QWidget* w, QPoint at)
{
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// The wall-clock time of a name, as the recordings count it.
time_t Wall(const char* name)
{
    bool valid = false;
    const time_t t = CRavelkinDlg::NameTime(name, &valid);
    EXPECT_TRUE(valid) << name;
    return t;
}

std::vector<int> Cells(const CSearchMapWnd& strip)
{
    return std::vector<int>(strip.m_pMapItem.begin(), strip.m_pMapItem.end());
}

// count cells of kind 0 with the given kinds at their indexes.
std::vector<int> Marked(int count, std::initializer_list<std::pair<int, int>> kinds)
{
    std::vector<int> cells(size_t(count), 0);
    for (const auto& [index, kind] : kinds)
        cells[size_t(index)] = kind;
    return cells;
}

std::vector<int> Range(int count, int from, int to, int kind, std::vector<int> cells = {})
{
    if (cells.empty())
        cells.assign(size_t(count), 0);
    for (int i = from; i <= to; ++i)
        cells[size_t(i)] = kind;
    return cells;
}

// ---- Time strip ----------------------------------------------------------------

TEST(TimeStrip, CellsSpreadTheOddPixelAndClicksPickOnlyColouredCells)
{
    const std::vector<int> hours = CSearchMapWnd::CellEdges(721, 24);
    EXPECT_EQ(hours.front(), 31);
    EXPECT_EQ(hours[1], 61);
    EXPECT_EQ(hours[22], 691);
    EXPECT_EQ(hours.back(), 721);
    const std::vector<int> minutes = CSearchMapWnd::CellEdges(721, 60);
    EXPECT_EQ(minutes.front(), 13);
    EXPECT_EQ(minutes[1], 25);
    EXPECT_EQ(minutes[58], 709);
    EXPECT_EQ(minutes.back(), 721);
    EXPECT_EQ(CSearchMapWnd::CellEdges(730, 24).back(), 730);  // an even remainder widens some cells

    Recorder parent({WM_SEARCHMAP_CLICK});
    parent.resize(800, 20);
    auto* strip = new CSearchMapWnd(&parent);
    strip->MoveWindow(0, 0, 721, 14);
    strip->SetUnitCount(24);
    bool accepting = true;
    strip->m_acceptsInput = [&] { return accepting; };
    strip->SetMapItem(3, kKindNormal);
    strip->SetMapItem(5, kKindEvent | kKindParking);  // parking's colour comes first
    strip->SetMapItem(24, kKindEvent);                // outside: ignored
    EXPECT_EQ(strip->GetMapItem(24), kKindNone);

    Press(strip, {3 * 30 + 15, 7});
    EXPECT_EQ(strip->GetCurMap(), 3);
    Press(strip, {10 * 30 + 15, 7});  // an empty cell: nothing is sent, the current cell stays
    EXPECT_EQ(strip->GetCurMap(), 3);
    Press(strip, {3 * 30 + 15, 7});  // the current cell again is sent again
    accepting = false;
    Press(strip, {5 * 30 + 15, 7});  // dropped while the main window is busy
    EXPECT_EQ(strip->GetCurMap(), 3);
    const WPARAM self = reinterpret_cast<WPARAM>(strip);
    EXPECT_EQ(parent.seen,
              (std::vector<Recorder::Message>{{WM_SEARCHMAP_CLICK, self, 3}, {WM_SEARCHMAP_CLICK, self, 3}}));

    for (int index : {-1, 24, 3}) {
        strip->SetCurMap(index);
        EXPECT_EQ(strip->GetCurMap(), 3);
    }

    // The picture: the current cell is a white box in an orange ring with a
    // small two-colour bar; plain cells are two bars with a gap between cells
    // where the parent shows.
    strip->SetMapItem(4, kKindNormal);
    strip->SetCurMap(5);
    QPixmap canvas(721, 14);
    canvas.fill(Qt::black);
    strip->render(&canvas, QPoint(), QRegion(), QWidget::DrawChildren);  // the strip draws no background
    const QImage image = canvas.toImage();
    const int left3 = hours[2], left5 = hours[4];
    EXPECT_EQ(image.pixelColor(left3 + 5, 4), QColor(95, 162, 27));
    EXPECT_EQ(image.pixelColor(left3 + 5, 9), QColor(63, 141, 0));
    EXPECT_EQ(image.pixelColor(left3, 5), QColor(Qt::black));  // gap before cell 3
    EXPECT_EQ(image.pixelColor(left5 - 2, 0), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(left5 + 5, 1), QColor(246, 142, 7));
    EXPECT_EQ(image.pixelColor(left5 + 5, 5), QColor(35, 180, 255));  // parking's light bar
    EXPECT_EQ(image.pixelColor(left5 + 5, 8), QColor(0, 152, 232));
    EXPECT_EQ(image.pixelColor(left5 + 5, 10), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(hours[5] + 5, 5), QColor(Qt::black));  // cell 6 holds nothing
}

// ---- Calendar ----------------------------------------------------------------

TEST(Calendar, DaysSitInTheirWeekdayColumnsAndOnlyRecordedDaysAreSelected)
{
    Recorder parent({WM_CALENDAR_CLICK});
    auto* calendar = new CCalendar(&parent);
    calendar->MoveWindow(0, 0, 123, 85);
    calendar->m_nYear = 2011;
    calendar->m_nMonth = 10;  // the 1st is a Saturday; 31 days reach a sixth row
    calendar->m_nDay = 12;
    EXPECT_EQ(calendar->DayCorner(1), QPoint(103, 3));
    EXPECT_EQ(calendar->DayCorner(30), QPoint(1, 73));
    EXPECT_EQ(calendar->DayCorner(31), QPoint(18, 73));
    EXPECT_EQ(CCalendar::GetLastDay(2000, 2), 29);
    EXPECT_EQ(CCalendar::GetLastDay(2100, 2), 28);

    calendar->m_bRecorded[4] = true;   // the 5th
    calendar->m_bRecorded[11] = true;  // the 12th, selected
    const QImage picture = calendar->grab().toImage();
    auto isColour = [&](QPoint at, bool yellow) {
        const QColor c = picture.pixelColor(at);
        return c.red() > 150 && (yellow ? c.green() > 150 : c.green() < 90) && c.blue() < 90;
    };
    const QPoint fifth = calendar->DayCorner(5), twelfth = calendar->DayCorner(12);
    EXPECT_TRUE(isColour(fifth + QPoint(0, 5), false)) << "red ring on a recorded day";
    EXPECT_TRUE(isColour(twelfth + QPoint(0, 5), true)) << "yellow ring on the selected recorded day";
    EXPECT_EQ(picture.pixelColor(calendar->DayCorner(7) + QPoint(0, 5)), QColor(Qt::black));

    Press(calendar, calendar->DayCorner(6) + QPoint(8, 7));  // no recordings: reported, not selected
    EXPECT_EQ(calendar->m_nDay, 12);
    Press(calendar, calendar->DayCorner(5) + QPoint(0, 7));  // the cell's border pixel: nothing
    Press(calendar, calendar->DayCorner(5) + QPoint(16, 13));
    EXPECT_EQ(calendar->m_nDay, 5);
    EXPECT_EQ(parent.seen, (std::vector<Recorder::Message>{{WM_CALENDAR_CLICK, 6, 0}, {WM_CALENDAR_CLICK, 5, 1}}));
}

// ---- Bottom panel over the main window's list ------------------------------------

// A main window laid out in English (filter buttons pushed) whose list holds
// the given rows (name, duration in seconds), with the panel created.
struct PanelOverList : ::testing::Test {
    void Fill(std::initializer_list<std::pair<const char*, int>> rows)
    {
        nLANGUAGE = 2;
        dlg.m_strText[10] = "%d";
        dlg.m_strText[11] = "%d";
        dlg.InitialBitmapButton2();
        dlg.m_pBottomDlg->Create();
        for (const auto& [name, seconds] : rows) {
            dlg.InsertListItem(dlg.m_List->GetItemCount(), name, seconds, "0", 1);
            dlg.m_arrFileName.append(name);
        }
        dlg.m_pBottomDlg->m_pNameArray = &dlg.m_arrFileName;
    }
    CBottomDlg& Panel() { return *dlg.m_pBottomDlg; }
    CRavelkinDlg dlg;
};

TEST_F(PanelOverList, StripsMarkTheRecordedTimeByClassAndFollowThePlayingTime)
{
    Fill({{"20100921_235830_N.qvr", 120},
          {"20100922_105950_E.qvr", 20},
          {"20100922_105955_N.qvr", 3},
          {"20100922_140000_M.qvr", 60},
          {"20100922_140030_P.qvr", 30},
          {"20100922_150000_X.qvr", 60},
          {"20100925_080000_N.mp4", 60}});
    const int N = kKindNormal, E = kKindEvent, P = kKindParking;

    // Across midnight: on its own day hour 23 only, minutes 58 and 59.
    Panel().SettingEventMap(Wall("20100921_235830_N"));
    EXPECT_EQ(Cells(Panel().m_wndHourMap), Marked(24, {{23, N}}));
    EXPECT_EQ(Cells(Panel().m_wndMinMap), Marked(60, {{58, N}, {59, N}}));
    EXPECT_EQ(Cells(Panel().m_wndSecMap), Range(60, 30, 59, N));
    EXPECT_EQ(Panel().m_wndSecMap.GetCurMap(), 30);
    // The calendar marks exactly the recorded days of the month.
    std::vector<int> recorded;
    for (int d = 1; d <= 31; ++d)
        if (Panel().m_wndCalendar.m_bRecorded[d - 1])
            recorded.push_back(d);
    EXPECT_EQ(recorded, (std::vector<int>{21, 22, 25}));
    EXPECT_EQ(Panel().m_wndCalendar.m_nDay, 21);
    EXPECT_EQ(Panel().Item<CTransparentStatic>(1033)->GetWindowText(), "2010");
    EXPECT_EQ(Panel().Item<CTransparentStatic>(1032)->GetWindowText(), "9");

    // The next day: hour 0 from the night before; an event over a normal
    // recording in the same cells; parking over manual; other classes mark nothing.
    Panel().SettingEventMap(Wall("20100922_105950_N"));
    EXPECT_EQ(Cells(Panel().m_wndHourMap), Marked(24, {{0, N}, {10, E}, {11, E}, {14, P}}));
    EXPECT_EQ(Cells(Panel().m_wndMinMap), Marked(60, {{59, E}}));
    EXPECT_EQ(Cells(Panel().m_wndSecMap), Range(60, 50, 59, E));
    Panel().SettingEventMap(Wall("20100922_110005_N"));
    EXPECT_EQ(Cells(Panel().m_wndMinMap), Marked(60, {{0, E}}));
    EXPECT_EQ(Cells(Panel().m_wndSecMap), Range(60, 0, 10, E));
    EXPECT_EQ(Panel().m_wndSecMap.GetCurMap(), 5);

    // Within the minute only the current cells move; the strips are not rebuilt.
    Panel().m_wndSecMap.SetMapItem(1, 0);
    Panel().SettingEventMap(Wall("20100922_110007_N"));
    EXPECT_EQ(Panel().m_wndSecMap.GetCurMap(), 7);
    EXPECT_EQ(Panel().m_wndSecMap.GetMapItem(1), 0);

    // A released class filter leaves its recordings out.
    dlg.Item<CTrackLookButton>(1040)->SetButtonPush(FALSE);
    Panel().SettingEventMap(Wall("20100922_105955_N"));
    EXPECT_EQ(Cells(Panel().m_wndHourMap), Marked(24, {{0, N}, {10, N}, {14, P}}));
    EXPECT_EQ(Cells(Panel().m_wndSecMap), Range(60, 55, 58, N));

    Panel().ClearMap();
    for (const CSearchMapWnd* strip : {&Panel().m_wndHourMap, &Panel().m_wndMinMap, &Panel().m_wndSecMap})
        EXPECT_EQ(Cells(*strip), std::vector<int>(size_t(strip->GetUnitCount()), 0));
}

TEST_F(PanelOverList, BeforeAnyScanTodayIsShownAndClicksChangeNothing)
{
    nLANGUAGE = 1;
    dlg.m_strText[10] = QString::fromUtf8("%d년");
    dlg.m_strText[11] = QString::fromUtf8("%d월");
    dlg.InitialBitmapButton();
    Panel().Create();
    const QDate today = QDate::currentDate();
    EXPECT_EQ(Panel().m_wndCalendar.m_nYear, today.year());
    EXPECT_EQ(Panel().m_wndCalendar.m_nMonth, today.month());
    EXPECT_EQ(Panel().m_wndCalendar.m_nDay, today.day());
    EXPECT_EQ(Panel().Item<CTransparentStatic>(1033)->GetWindowText(),
              QString::number(today.year()) + QString::fromUtf8("년"));
    EXPECT_EQ(Panel().Item<CTransparentStatic>(1032)->GetWindowText(),
              QString::number(today.month()) + QString::fromUtf8("월"));
    Panel().m_wndCalendar.m_bRecorded[today.day() - 1] = true;
    Press(&Panel().m_wndCalendar, Panel().m_wndCalendar.DayCorner(today.day()) + QPoint(8, 7));
    Panel().SettingMap();
    EXPECT_EQ(dlg.m_List->GetItemCount(), 0);
    for (const CSearchMapWnd* strip : {&Panel().m_wndHourMap, &Panel().m_wndMinMap, &Panel().m_wndSecMap})
        EXPECT_EQ(Cells(*strip), std::vector<int>(size_t(strip->GetUnitCount()), 0));
}

TEST_F(PanelOverList, YearAndMonthButtonsStepWithin1971To2037)
{
    Fill({{"20101201_120000_N.qvr", 60}});
    struct Step {
        int year, month, button, toYear, toMonth;
    };
    const Step steps[] = {{2010, 12, 1031, 2011, 1}, {2011, 1, 1029, 2010, 12}, {2010, 12, 1028, 2009, 12},
                          {2009, 12, 1030, 2010, 12}, {1971, 1, 1029, 1971, 1}, {1971, 3, 1028, 1971, 3},
                          {2037, 12, 1031, 2037, 12}, {2037, 5, 1030, 2037, 5}};
    for (const Step& s : steps) {
        Panel().SetActive(s.year, s.month, 1);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));
        Panel().SendMessage(WM_COMMAND, MAKEWPARAM(unsigned(s.button), BN_CLICKED), 0);
        EXPECT_EQ(Panel().m_wndCalendar.m_nYear, s.toYear) << s.year << "-" << s.month << " button " << s.button;
        EXPECT_EQ(Panel().m_wndCalendar.m_nMonth, s.toMonth) << s.year << "-" << s.month << " button " << s.button;
        EXPECT_EQ(Panel().m_nSelDay, 1);
        EXPECT_EQ(Panel().m_nSelHour, 0);
    }
    // December 2010 shows its recorded 1st and its strips.
    Panel().SetActive(2010, 11, 1);
    ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));
    Panel().SendMessage(WM_COMMAND, MAKEWPARAM(1031u, BN_CLICKED), 0);
    EXPECT_TRUE(Panel().m_wndCalendar.m_bRecorded[0]);
    EXPECT_EQ(Cells(Panel().m_wndHourMap), Marked(24, {{12, kKindNormal}}));
    // A click while the guard is held is dropped.
    ASSERT_FALSE(dlg.m_bSeekEnable);
    Panel().SendMessage(WM_COMMAND, MAKEWPARAM(1031u, BN_CLICKED), 0);
    EXPECT_EQ(Panel().m_wndCalendar.m_nMonth, 12);
    ASSERT_TRUE(WaitUntil([&] { return dlg.m_bSeekEnable != 0; }));
}

// ---- One wall clock for recording names ------------------------------------------

// Names one wall-clock second apart across the hour a zone skips in spring
// and the hour it repeats in autumn. The recorder names its recordings by its
// own clock, so neither the name nor the played time may move by an hour.
struct ZoneChange {
    const char* zone;
    const char* before;
    const char* after;
};
const ZoneChange kZoneChanges[] = {
    {"Europe/Berlin", "20230326_025959_N.qvr", "20230326_030000_N.qvr"},
    {"Europe/Berlin", "20231029_025959_N.qvr", "20231029_030000_N.qvr"},
    {"America/New_York", "20230312_025959_N.qvr", "20230312_030000_N.qvr"},
    {"America/New_York", "20231105_015959_N.qvr", "20231105_020000_N.qvr"},
};

TEST_F(PanelOverList, NamesTheClockAndTheStripsKeepTheWallClockAcrossDaylightSavingChanges)
{
    for (const ZoneChange& c : kZoneChanges)
        dlg.m_arrFileName.append(c.before);  // rows come below
    Fill({});
    for (const ZoneChange& c : kZoneChanges)
        dlg.InsertListItem(dlg.m_List->GetItemCount(), c.before, 2, "0", 1);
    for (const ZoneChange& c : kZoneChanges) {
        setenv("TZ", c.zone, 1);
        tzset();
        SCOPED_TRACE(std::string(c.zone) + " " + c.before);
        const QString before(c.before), after(c.after);
        const int hourBefore = before.mid(9, 2).toInt(), hourAfter = after.mid(9, 2).toInt();
        const time_t start = Wall(c.before);
        EXPECT_EQ(start, QDateTime::fromString(before.left(15) + "Z", "yyyyMMdd_HHmmsst").toSecsSinceEpoch());
        EXPECT_EQ(Wall(c.after) - start, 1);

        // The clock of a recording whose frames carry the wall clock in ms.
        COvrWnd window;
        window.m_bHasRecording = 1;
        window.m_bAbsTime = 1;
        window.m_tStart = start;
        window.m_nStartMs = 250;
        window.FrameOperation(uint64_t(start) * 1000 + 250);
        EXPECT_EQ(window.PlayPosMs(), 0);
        window.FrameOperation(uint64_t(start + 1) * 1000 + 250);
        EXPECT_EQ(window.PlayPosMs(), 1000);
        EXPECT_EQ(window.CurrentSecond(), Wall(c.after));

        // The panel marks the two wall-clock hours the 2-second recording touches.
        Panel().SettingEventMap(start);
        EXPECT_EQ(Cells(Panel().m_wndHourMap), Marked(24, {{hourBefore, kKindNormal}, {hourAfter, kKindNormal}}));
        EXPECT_EQ(Cells(Panel().m_wndSecMap), Marked(60, {{59, kKindNormal}}));
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

// ---- The main window navigating a card through the engine -----------------------------

uint64_t Ms(time_t t)
{
    return uint64_t(t) * 1000;
}

// A card of playable recordings of 7 whole seconds whose start times are their names' times.
void MakeCard(const std::string& root, const std::vector<std::string>& names)
{
    fs::create_directories(root + "/Quorvane/Config");
    std::ofstream(root + "/Quorvane/Config/version.bin") << "3.010  3.010";
    fs::create_directories(root + "/Quorvane/Record");
    qvrfix::H264Stream h = qvrfix::SplitAnnexB(qvrfix::ReadFile(qvrfix::DataDir() + "/h264_640x480.h264"));
    const auto once = h.units;
    h.units.insert(h.units.end(), once.begin(), once.end());
    const auto sound = qvrfix::ReadFile(qvrfix::DataDir() + "/tone_8k.g726");
    for (const std::string& name : names) {
        qvrfix::Options options;
        options.startTime = Ms(Wall(name.c_str()));
        qvrfix::WriteFile(root + "/Quorvane/Record/" + name,
                          qvrfix::Build(h, qvrfix::Interleave(h, sound, true), options).file);
    }
}

std::vector<std::string> Names(CRavelkinDlg& dlg)
{
    std::vector<std::string> names;
    for (int row = 0; row < dlg.m_List->GetItemCount(); ++row)
        names.push_back(dlg.m_List->GetItemText(row, 2).toStdString());
    return names;
}

std::vector<int> RecordedDays(const CCalendar& calendar)
{
    std::vector<int> days;
    for (int d = 1; d <= 31; ++d)
        if (calendar.m_bRecorded[d - 1])
            days.push_back(d);
    return days;
}

QPoint CellCentre(const CSearchMapWnd& strip, int index)
{
    const std::vector<int> edges = CSearchMapWnd::CellEdges(strip.width(), strip.GetUnitCount());
    const int left = index == 0 ? 0 : edges[size_t(index - 1)];
    return QPoint((left + edges[size_t(index)]) / 2, strip.height() / 2);
}

TEST(Navigation, CalendarListsADayAndStripClicksPlayTheCoveringRecordingFromThatSecond)
{
    const std::string root = env->root.path().toStdString();
    const std::string card = root + "/card";
    MakeCard(card, {"20100920_120000_N.qvr", "20100921_153000_N.qvr", "20100921_153004_E.qvr",
                    "20100921_160000_P.qvr", "20101005_090000_N.qvr"});
    desktop::SetRemovableDrivesForTest({card});
    fs::create_directories(root + "/program");
    fs::copy_file(std::string(BIN_DIR) + "/strInfo_e.dat", root + "/program/strInfo_e.dat",
                  fs::copy_options::overwrite_existing);
    QDir::setCurrent(QString::fromStdString(root + "/program"));
    theApp.DetectSettings();
    theApp.LoadImages();
    ASSERT_EQ(nLANGUAGE, 2);
    const int N = kKindNormal, E = kKindEvent, P = kKindParking;

    RunMainWindow([&](CRavelkinDlg& dlg) {
        CBottomDlg& panel = *dlg.m_pBottomDlg;
        auto waitGuard = [&] { return WaitUntil([&] { return dlg.m_bSeekEnable != 0; }); };
        auto clickPanel = [&](int id) {
            ASSERT_TRUE(waitGuard());
            panel.SendMessage(WM_COMMAND, MAKEWPARAM(unsigned(id), BN_CLICKED), 0);
        };
        ASSERT_TRUE(WaitUntil([&] { return !dlg.HasTimer(101) && !dlg.m_bDuraBusy; }));
        ASSERT_EQ(dlg.m_List->GetItemCount(), 5);

        // The first row's month with its recorded days; the strips show its day.
        EXPECT_EQ(panel.m_wndCalendar.m_nMonth, 9);
        EXPECT_EQ(RecordedDays(panel.m_wndCalendar), (std::vector<int>{20, 21}));
        EXPECT_EQ(panel.m_wndCalendar.m_nDay, 20);
        EXPECT_EQ(Cells(panel.m_wndHourMap), Marked(24, {{12, N}}));

        // Month up and down again.
        clickPanel(1031);
        EXPECT_EQ(panel.m_wndCalendar.m_nMonth, 10);
        EXPECT_EQ(panel.Item<CTransparentStatic>(1032)->GetWindowText(), "10");
        EXPECT_EQ(RecordedDays(panel.m_wndCalendar), (std::vector<int>{5}));
        EXPECT_EQ(Cells(panel.m_wndHourMap), Marked(24, {}));
        clickPanel(1029);
        EXPECT_EQ(panel.m_wndCalendar.m_nMonth, 9);
        EXPECT_EQ(RecordedDays(panel.m_wndCalendar), (std::vector<int>{20, 21}));

        // A click on the 21st lists that day; its strips show the event over
        // the normal recording and the parking one at 16:00.
        ASSERT_TRUE(waitGuard());
        Press(&panel.m_wndCalendar, panel.m_wndCalendar.DayCorner(21) + QPoint(8, 7));
        EXPECT_EQ(Names(dlg), (std::vector<std::string>{"20100921_153000_N.qvr", "20100921_153004_E.qvr",
                                                        "20100921_160000_P.qvr"}));
        EXPECT_TRUE(dlg.Item<CTrackLookButton>(1045)->GetCheckBut());
        EXPECT_EQ(Cells(panel.m_wndHourMap), Marked(24, {{15, E}, {16, P}}));
        EXPECT_EQ(panel.m_wndHourMap.GetCurMap(), 15);
        EXPECT_EQ(Cells(panel.m_wndMinMap), Marked(60, {{30, E}}));
        EXPECT_EQ(Cells(panel.m_wndSecMap), Range(60, 4, 11, E, Range(60, 0, 3, N)));
        EXPECT_EQ(panel.m_wndSecMap.GetCurMap(), 0);

        // Play the first row; the second strip follows the playing time.
        ASSERT_TRUE(waitGuard());
        dlg.m_List->SetSelectionMark(0);
        dlg.SendMessage(WM_NOTIFY, MAKEWPARAM(1018, NM_DBLCLK), 0);
        ASSERT_TRUE(WaitUntil([&] { return panel.m_wndSecMap.GetCurMap() >= 2 && dlg.m_bSeekEnable; }));
        EXPECT_EQ(dlg.m_strCurFile, "20100921_153000_N");

        // Second 6 lies in both recordings: the event recording plays from its second 2.
        Press(&panel.m_wndSecMap, CellCentre(panel.m_wndSecMap, 6));
        EXPECT_EQ(dlg.m_List->GetSelectionMark(), 1);
        const uint64_t eventStart = Ms(Wall("20100921_153004_E"));
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_strCurFile == "20100921_153004_E" && ShownFrameTime(dlg) != 0; }));
        EXPECT_GE(ShownFrameTime(dlg), eventStart + 2000);
        EXPECT_LT(ShownFrameTime(dlg), eventStart + 5000);
        EXPECT_TRUE(WaitUntil([&] { return panel.m_wndSecMap.GetCurMap() >= 9 && dlg.m_bSeekEnable; }));
        EXPECT_FALSE(dlg.m_bPaused);
        EXPECT_EQ(panel.m_wndHourMap.GetCurMap(), 15);
        EXPECT_EQ(panel.m_wndMinMap.GetCurMap(), 30);
        QDir().mkpath(QString(BIN_DIR) + "/../test-output");
        EXPECT_TRUE(dlg.grab().save(QString(BIN_DIR) + "/../test-output/main_window_navigation.png"));

        // The hour strip: 16:00 holds the parking recording, played from its start.
        Press(&panel.m_wndHourMap, CellCentre(panel.m_wndHourMap, 16));
        EXPECT_EQ(panel.m_wndMinMap.GetCurMap(), 0);
        EXPECT_EQ(Cells(panel.m_wndSecMap), Range(60, 0, 7, P));
        EXPECT_EQ(dlg.m_List->GetSelectionMark(), 2);
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_strCurFile == "20100921_160000_P" && dlg.m_bSeekEnable; }));

        // Month up while it plays closes the recording without reopening it;
        // the close acknowledgement gives the controls back.
        panel.SendMessage(WM_COMMAND, MAKEWPARAM(1031u, BN_CLICKED), 0);
        EXPECT_EQ(panel.m_wndCalendar.m_nMonth, 10);
        EXPECT_EQ(dlg.m_strCurFile, "");
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_nURLHandle == 0 && dlg.m_bSeekEnable; }));
        EXPECT_EQ(dlg.m_strCurFile, "");
    });
    desktop::ClearRemovableDrivesForTest();
}

}  // namespace
