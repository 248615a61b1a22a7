/*
 * Runs the main window: it places the controls from a layout table per language and edition, fills
 * the recording list from a folder, and reads lengths and start times on a worker thread. Open1
 * stops the worker, empties the list, collects and sorts the names, then starts the worker, which
 * reads headers in batches and hands them to the UI thread. m_arrFileName keeps the loaded names,
 * from which the class and day filters refill the list. m_bDuraBusy, m_bDuraStop and m_bDuraPause
 * link the two threads; the filter and sort handlers return while the worker is busy.
 */
#include "CRavelkinDlg.h"

#include "CAboutDlg.h"
#include "CBitmapSlider.h"
#include "CBottomDlg.h"
#include "CSetupDlg2.h"
#include "CMyListCtrl.h"
#include "COvrWnd.h"
#include "CRavelkinApp.h"
#include "CRegistry.h"
#include "CTrackLookButton.h"
#include "CTransparentGraph.h"
#include "CTransparentStatic.h"
#include "MP4_Box.h"
#include "QVRMME.h"
#include "SkinTable.h"
#include "CWebBrowser2.h"
#include "window_link.h"
#include "TextFormat.h"
#include "bytes_be.h"
#include "platform.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace {

// Timers of the main window.
constexpr UINT kTimerCloseFallback = 44;
// Fires 800 ms after SetButtonBlock(TRUE); only then are the guarded controls enabled and
// m_bSeekEnable set again.
constexpr UINT kTimerReleaseGuard = 51;
constexpr UINT kTimerFirstScreen = 101;
// On firing it calls SetButtonBlock(TRUE), so the controls stay blocked for this timer's time plus
// the 800 ms of the release guard.
constexpr UINT kTimerFrameStepGuard = 4;
constexpr UINT kTimerDblClk = 219;
// The low four bits are zero because OnSysCommand masks them off before comparing, as Win32 keeps
// those bits of a system command for itself.
constexpr UINT kAboutCommand = 0x0010;

// SetButtonBlock disables these and the release timer enables them, both from this one table, so
// no control can stay disabled by being in one loop only. Each id must belong to a control made in
// CreateControls, as the result of GetDlgItem is used directly.
const int kGuardedControls[] = {1005, 1006, 1007, 1008, 1013, 1014, 1015};

// The sort record handed to the list's sort.
struct SortRecord {
    // 1 sorts upwards; 0 makes CompareProc negate its result.
    int ascending;
    int column;
    CMyListCtrl* list;
};

// Reads the decimal digits at the front and ignores what follows: "08" gives 8, not an octal
// value, and an empty or non-numeric text gives 0.
int ParseLeadingInt(const QString& text)
{
    QByteArray bytes = text.trimmed().toLatin1();
    return std::atoi(bytes.constData());
}

// Orders by UTF-8 bytes rather than by locale, so names that begin with date and time sort by
// time. When the common part is equal the shorter text comes first: "ab" against "abc" gives -1.
// The result is reduced to -1, 0 or 1, which CompareProc can negate without overflow.
int CompareBytes(const QString& a, const QString& b)
{
    QByteArray x = a.toUtf8(), y = b.toUtf8();
    int common = int(std::min(x.size(), y.size()));
    int diff = std::memcmp(x.constData(), y.constData(), size_t(common));
    if (diff == 0)
        diff = int(x.size()) - int(y.size());
    return (diff > 0) - (diff < 0);
}

// Receives the item data of two rows, not their positions, so it looks both rows up first. Column
// 0 holds an icon and no text; for it the class letter is cut from the name in column 2,
// "20240105_101500_N.mp4" giving "N".
int CompareProc(LPARAM row1, LPARAM row2, LPARAM sortRecord)
{
    const auto* record = reinterpret_cast<const SortRecord*>(sortRecord);
    CMyListCtrl* list = record->list;
    int a = list->FindItemByData(row1), b = list->FindItemByData(row2);
    QString left, right;
    if (record->column == 0) {
        left = CRavelkinDlg::GetItem(2, list->GetItemText(a, 2), "_");
        right = CRavelkinDlg::GetItem(2, list->GetItemText(b, 2), "_");
    } else {
        left = list->GetItemText(a, record->column);
        right = list->GetItemText(b, record->column);
    }
    int result = CompareBytes(left, right);
    return record->ascending ? result : -result;
}

// An absent setting gives nullopt, which is different from a stored empty text: FirstScreen keeps
// its folder in the first case and takes the empty one in the second.
std::optional<QString> LoadSetting(const char* name)
{
    QString value;
    if (!CRegistry(HKEY_CURRENT_USER).LoadKey(kSettingsKey, name, value))
        return std::nullopt;
    return value;
}

void SaveSetting(const char* name, const QString& value)
{
    CRegistry(HKEY_CURRENT_USER).SaveKey(kSettingsKey, name, value);
}

QFont Font(const char* face, int height, int weight)
{
    return LogFont(QString::fromUtf8(face), height, weight);
}

}  // namespace

// Built to pass as a row but not as a recording. Its first field has 15 characters, enough for the
// minimum of 8 in InsertListItem, while NameTime finds no date of 8 digits in it, so the calendar
// code skips it.
const QString kPlaceholderName = QString(15, ' ') + "_" + QString(7, ' ');

// Gives the index into the icons loaded by SetUpRecordingList, whose order must match: N takes
// bitmap 141, M 138, P 140, E 137, and 142 serves other letters and the placeholder row.
int ClassIcon(const QString& cls)
{
    if (cls == "N") return 0;
    if (cls == "M") return 1;
    if (cls == "P") return 2;
    if (cls == "E") return 3;
    return 4;
}

// Expects the eight digits of a name's first field: "20240105" becomes "2024.01.05.".
QString DateText(const QString& field0)
{
    return QString("%1.%2.%3.").arg(field0.left(4), field0.mid(4, 2), field0.right(2));
}

void SetUpRecordingList(CMyListCtrl* list, const QFont& font, std::array<int, 3> widths)
{
    std::vector<QPixmap> icons;
    for (int id : {141, 138, 140, 137, 142})
        icons.push_back(LoadSkinBitmap(id));
    list->SetImageList(std::move(icons));
    list->SetBkImage(130);
    list->SetListFont(font);
    // Code elsewhere addresses these columns by number: 0 icon, 1 date, 2 file name, 3 seconds, 4
    // start time. The last two have no width; they carry values for the row without showing them.
    const std::tuple<const char*, int, int> columns[] = {{"A", Qt::AlignHCenter, widths[0]},
                                                         {"B", Qt::AlignLeft, widths[1]},
                                                         {"C", Qt::AlignLeft, widths[2]},
                                                         {"D", Qt::AlignLeft, 0},
                                                         {"E", Qt::AlignLeft, 0}};
    for (int i = 0; i < 5; ++i)
        list->InsertColumn(i, std::get<0>(columns[i]), std::get<1>(columns[i]), std::get<2>(columns[i]));
}

void SortListByName(CMyListCtrl* list, bool ascending)
{
    // The record lives in this stack frame and is passed by address, which holds only because the
    // sort is finished when SortItems returns.
    SortRecord record{ascending ? 1 : 0, 2, list};
    list->SortItems(&CompareProc, reinterpret_cast<LPARAM>(&record));
}

// One complete skin layout of the main window: the Korean plain edition's
// table with the differences of a language and edition applied.
struct CRavelkinDlg::Layout {
    // The four ids go to LoadBitmaps in this order, 0 standing for no picture. An entry written
    // with bitmaps and place alone gets the defaults for the rest, so replacing an entry that way
    // also makes it visible and not pushed.
    struct ButtonSpec {
        std::array<UINT, 4> bitmaps;
        QRect place;
        bool pushLike = false;
        bool pushed = false;
        bool visible = true;
    };
    struct LabelSpec {
        QRect place;
        QFont font;
        COLORREF colour = RGB(255, 255, 255);
        bool coloured = true;
        bool visible = true;
        QString text;
    };
    // Keyed by control id. A button without an entry is not touched by ApplyLayout and keeps the
    // hidden state that CreateControls gave it.
    std::map<int, ButtonSpec> buttons;
    std::map<int, LabelSpec> labels;
    std::map<int, QRect> sliders;
    QRect folderBox;
    QRect list;
    bool gps = false;
    QString notice;

    Layout(int language, bool gpsEdition, const QString* text);
};

// Works by overwriting: first the full base table, then fonts and shifts for English and Chinese,
// then the changes of the edition, so a later block relies on what the earlier ones left. The
// helpers button and label replace a whole entry, including its visibility, while setting a single
// member keeps the rest.
CRavelkinDlg::Layout::Layout(int language, bool gpsEdition, const QString* text) : gps(gpsEdition)
{
    const bool english = language == 2, chinese = language == 3;
    const QFont gulimBold = Font("굴림", 11, 700);
    auto button = [&](int id, std::array<UINT, 4> bitmaps, QRect place, bool pushLike = false, bool pushed = false) {
        buttons[id] = ButtonSpec{bitmaps, place, pushLike, pushed, true};
    };
    button(1043, {275, 275, 0, 0}, {0, 0, 270, 40});
    buttons[1043].visible = false;
    button(1022, {193, 194, 0, 192}, {930, 9, 22, 22});
    button(1021, {196, 197, 0, 195}, {960, 9, 22, 22});
    button(1020, {220, 221, 0, 219}, {990, 9, 22, 22});
    button(1026, {172, 173, 0, 171}, {898, 41, 24, 24});
    button(1025, {181, 182, 0, 180}, {928, 41, 24, 24});
    button(1024, {214, 215, 0, 213}, {958, 41, 24, 24});
    button(1023, {225, 226, 0, 224}, {988, 41, 24, 24});
    button(1012, {184, 185, 0, 183}, {961, 187, 51, 22});
    button(1017, {272, 272, 0, 0}, {750, 192, 47, 11});
    button(1016, {273, 273, 0, 0}, {750, 215, 47, 11});
    button(1039, {385, 386, 0, 383}, {800, 209, 26, 22}, true, true);
    button(1040, {365, 366, 0, 363}, {830, 209, 26, 22}, true, true);
    button(1041, {362, 382, 0, 380}, {860, 209, 26, 22}, true, true);
    button(1048, {369, 370, 0, 367}, {890, 209, 26, 22}, true, true);
    buttons[1048].visible = false;
    // This button and 1050 share one place, and so do 1051 and 1052, 1015 and 1005, and 1029 and
    // 1030. One of each pair starts hidden. A layout that moves one of a pair has to move the
    // other with it, or the picture would jump when they change over.
    button(1049, {387, 387, 387, 387}, {948, 240, 7, 8});
    button(1050, {388, 388, 388, 388}, {948, 240, 7, 8});
    buttons[1050].visible = false;
    button(1045, {256, 0, 0, 255}, {757, 618, 130, 16}, true, false);
    button(1044, {301, 302, 0, 222}, {15, 588, 35, 30}, true, true);
    button(1047, {361, 359, 0, 360}, {50, 588, 35, 30}, true, true);
    button(1051, {391, 389, 0, 390}, {85, 588, 35, 30}, true, true);
    buttons[1051].visible = false;
    button(1052, {394, 392, 0, 393}, {85, 588, 35, 30}, true, true);
    button(1057, {510, 511, 0, 509}, {120, 588, 35, 30}, true, true);
    button(1007, {240, 241, 0, 239}, {167, 586, 42, 38});
    button(1014, {190, 191, 0, 189}, {210, 586, 41, 38});
    button(1015, {211, 212, 0, 210}, {245, 581, 48, 48});
    button(1005, {208, 209, 0, 207}, {245, 581, 48, 48});
    buttons[1005].visible = false;
    button(1006, {243, 244, 0, 242}, {287, 586, 48, 38});
    button(1013, {187, 188, 0, 186}, {329, 586, 39, 38});
    button(1008, {178, 179, 0, 177}, {369, 586, 42, 38});
    button(1028, {264, 264, 0, 0}, {413, 590, 66, 19});
    button(1029, {269, 270, 0, 268}, {413, 610, 19, 19});
    button(1030, {262, 263, 0, 261}, {413, 610, 19, 19});
    buttons[1030].visible = false;
    button(1031, {284, 284, 0, 0}, {432, 610, 48, 19});

    auto label = [&](int id, QRect place, QFont font, bool visible = true, QString value = "") {
        labels[id] = LabelSpec{place, font, RGB(255, 255, 255), true, visible, value};
    };
    label(1036, {807, 215, 60, 20}, gulimBold, false, text[7]);
    label(1037, {876, 215, 70, 20}, gulimBold, false, text[8]);
    label(1038, {957, 215, 60, 20}, gulimBold, false, text[9]);
    label(1001, {745, 238, 28, 20}, gulimBold, true, text[4]);
    label(1034, {777, 238, 40, 20}, gulimBold, true, text[6]);
    label(1003, {820, 238, 200, 20}, gulimBold, true, text[5]);
    label(1046, {770, 620, 70, 20}, gulimBold, true, text[14]);
    label(1088, {860, 620, 150, 20}, Font("굴림", 11, 400), true, FormatInts(text[3], {0}));
    label(1035, {605, 593, 50, 23}, Font("Arial", 12, 0), true, "x1");
    labels[1035].coloured = false;
    label(1011, {645, 584, 77, 23}, Font("Arial", 16, 700), true, "00 : 00");
    label(1010, {645, 607, 77, 23}, Font("Arial", 16, 700), true, "00 : 00");
    label(1089, {432, 753, 180, 15}, Font("Tahoma", 11, 400));
    labels[1089].colour = RGB(0x5D, 0x5D, 0x5D);
    sliders = {{1019, {16, 565, 712, 12}}, {1032, {489, 590, 114, 19}}, {1033, {489, 610, 114, 19}}};
    folderBox = {800, 187, 155, 19};
    list = {745, 254, 272, 362};

    const QFont captionFont = english ? Font("Arial", 14, 700) : Font("Tahoma", 14, 400);
    // The wider captions push the three class buttons 14 pixels to the right: 800 becomes 814, 830
    // becomes 844 and 860 becomes 874. Bitmaps and height are handed on from the existing entries.
    if (english || chinese) {
        for (int id : {1001, 1003, 1034, 1036, 1037, 1038})
            labels[id].font = captionFont;
        labels[1088].font = Font("Arial", 14, 400);
        button(1039, buttons[1039].bitmaps, {814, buttons[1039].place.y(), 26, 22}, true, true);
        button(1040, buttons[1040].bitmaps, {844, buttons[1040].place.y(), 26, 22}, true, true);
        button(1041, buttons[1041].bitmaps, {874, buttons[1041].place.y(), 26, 22}, true, true);
    }
    if (!gps) {
        if (english) {
            labels[1046].place = {770, 620, 100, 20};
            labels[1046].font = Font("Arial", 14, 400);
            labels[1001].place = {750, 238, 35, 20};
            labels[1034].place = {792, 238, 40, 20};
            folderBox = {814, 187, 164, 19};
            buttons[1012] = {{323, 321, 0, 322}, {985, 187, 24, 24}};
            buttons[1048].place.moveTo(904, 209);
            buttons[1049].place.moveTo(955, 240);
            buttons[1050].place.moveTo(955, 240);
            buttons[1016].visible = buttons[1017].visible = false;
            buttons[1028].bitmaps = {318, 318, 0, 0};
            buttons[1031].bitmaps = {320, 320, 0, 0};
        } else if (chinese) {
            labels[1046].place = {770, 618, 70, 20};
            labels[1046].font = Font("Arial", 14, 400);
            labels[1001].place = {747, 238, 28, 20};
            folderBox = {814, 187, 164, 19};
            buttons[1012].place = {985, 187, 24, 24};
            // Erased rather than set invisible: ApplyLayout then loads no pictures for these two
            // and they stay hidden from creation.
            buttons.erase(1016);
            buttons.erase(1017);
            buttons[1028].place.moveTo(428, 590);
            buttons[1029].place.moveTo(428, 610);
            buttons[1030].place.moveTo(428, 610);
            buttons[1031].place = {445, 590, 43, 39};
        }
    } else {
        // The two tabs start with 1053 pushed and 1054 released, which matches the file list being
        // what ApplyLayout shows first.
        button(1053, english ? std::array<UINT, 4>{405, 407, 0, 403} : std::array<UINT, 4>{406, 408, 0, 404},
               {745, 242, 136, 23}, true, true);
        button(1054, english ? std::array<UINT, 4>{411, 413, 0, 409} : std::array<UINT, 4>{412, 402, 0, 410},
               {881, 242, 136, 23}, true, false);
        button(1055, {416, 414, 415, 0}, {865, 218, 15, 14});
        button(1056, {434, 432, 0, 433}, {868, 41, 24, 24});
        folderBox = {800, 267, 155, 19};
        buttons[1012].place.moveTo(961, 267);
        // Changes only the top edge, so the shift to the right made above for Chinese survives.
        // English sets its own left edges further down: 824, 854 and 884.
        for (int id : {1039, 1040, 1041})
            buttons[id].place.moveTop(289);
        buttons[1049].place.moveTo(948, 320);
        buttons[1050].place.moveTo(948, 320);
        labels[1003].place.moveTo(820, 318);
        list = {745, 335, 272, 281};
        labels[1001].visible = labels[1034].visible = false;
        buttons[1016].visible = buttons[1017].visible = false;
        labels[1003].text = QString(english ? 19 : 17, ' ');
        buttons[1028].place.moveTo(421, 590);
        buttons[1029].place.moveTo(421, 610);
        buttons[1030].place.moveTo(421, 610);
        buttons[1031].place.moveTo(440, 610);
        labels[1035].place.moveTo(605, 590);
        const QRect readout[] = {{901, 203, 26, 19}, {927, 203, 26, 19}, {934, 203, 76, 19},
                                 {901, 219, 26, 19}, {927, 219, 26, 19}, {934, 219, 76, 19}};
        // Ids 1097 to 1099 form the upper line of the readout and 1100 to 1102 the lower one, so
        // the order of the rectangles must follow the ids.
        for (int i = 0; i < 6; ++i)
            label(1097 + i, readout[i], Font("Arial", 14, 700));
        if (english) {
            labels[1046].place = {770, 618, 90, 20};
            labels[1046].font = Font("Arial", 12, 0);
            folderBox = {824, 267, 155, 19};
            buttons[1012] = {{323, 321, 0, 322}, {985, 267, 51, 22}};
            for (int i = 0; i < 3; ++i)
                buttons[1039 + i].place.moveLeft(824 + 30 * i);
            buttons[1028] = {{318, 318, 0, 0}, buttons[1028].place, false, false, false};
            buttons[1031] = {{320, 320, 0, 0}, buttons[1031].place, false, false, false};
            buttons[1029].place.moveTo(605, 606);
            buttons[1030].place.moveTo(605, 606);
            sliders[1032].moveTo(491, 586);
            sliders[1033].moveTo(491, 606);
            labels[1035].place.moveTo(605, 587);
        } else if (chinese) {
            labels[1046].place = {770, 618, 70, 20};
            labels[1046].font = Font("Tahoma", 14, 400);
            folderBox = {814, 267, 164, 19};
            buttons[1012].place = {985, 267, 51, 22};
            buttons[1028].place.moveTo(428, 590);
            buttons[1031].place = {445, 590, 43, 39};
            buttons[1029].place.moveTo(428, 610);
            buttons[1030].place.moveTo(428, 610);
            labels[1089].place.setWidth(160);
        }
    }
    notice = english ? "Double-click a recording to play it."
                     : chinese ? QString::fromUtf8("双击录像即可播放。") : QString::fromUtf8("녹화 파일을 두 번 눌러 재생합니다.");
}

CRavelkinDlg::CRavelkinDlg() : m_pBottomDlg(new CBottomDlg(this)), m_List(new CMyListCtrl(this, 1018))
{
    m_nCaptionHeight = 40;
    // Ties the list to the button block: while SetButtonBlock keeps the playback controls
    // disabled, the list refuses input as well.
    m_List->m_acceptsInput = [this] { return m_bSeekEnable != 0; };
    CreateControls();
    MapMessages();
    InitPlayback();
}

CRavelkinDlg::~CRavelkinDlg()
{
    // The worker uses this object, so it has to be joined before the members go; destroying a
    // std::thread that is still joinable ends the program. After OnDestroy has run, there is
    // nothing left to join here.
    StopDurationWorker();
}

// Makes the controls hidden and without pictures or places, which ApplyLayout supplies later.
// Apart from the graph no pointer is kept; the rest of the code finds a control by its id, so an
// id used in a layout or a handler must appear here.
void CRavelkinDlg::CreateControls()
{
    const int buttons[] = {1043, 1022, 1021, 1020, 1026, 1025, 1024, 1023, 1056, 1012, 1017, 1016, 1039,
                           1040, 1041, 1048, 1049, 1050, 1045, 1044, 1047, 1051, 1052, 1057, 1007, 1014,
                           1015, 1005, 1006, 1013, 1008, 1028, 1029, 1030, 1031, 1053, 1054, 1055};
    for (int id : buttons)
        (new CTrackLookButton(this, id))->hide();
    const int labels[] = {1036, 1037, 1038, 1001, 1034, 1003, 1046, 1088, 1035,
                          1011, 1010, 1089, 1097, 1098, 1099, 1100, 1101, 1102};
    for (int id : labels)
        (new CTransparentStatic(this, id))->hide();
    for (int id : {1019, 1032, 1033})
        (new CBitmapSlider(this, id))->hide();
    (new CEdit(this, 1027))->hide();
    m_Graph = new CTransparentGraph(this, 1000, &m_strLast3G);
    m_Graph->hide();
    m_List->hide();
}

// Connects ids with handlers for the life of the window. Button 1056 is connected in OnInitDialog
// instead.
void CRavelkinDlg::MapMessages()
{
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
        OnTimer(UINT(id));
        return LRESULT(0);
    });
    OnMessage(WM_SYSCOMMAND, [this](WPARAM id, LPARAM) {
        OnSysCommand(UINT(id));
        return LRESULT(0);
    });
    OnCommand(1020, [this] { OnButtonQuit(); });
    OnCommand(1021, [this] { OnButtonIcon(); });
    OnCommand(1012, [this] { OnButtonOpen(); });
    OnCommand(1039, [this] { OnButtonCheck1(); });
    OnCommand(1040, [this] { OnButtonCheck2(); });
    OnCommand(1041, [this] { OnButtonCheck3(); });
    OnCommand(1045, [this] { OnButtonCheck4(); });
    OnCommand(1048, [this] { OnButtonCheck5(); });
    OnCommand(1001, [this] { OnStaticYuhyung(); });
    OnCommand(1003, [this] { OnStaticFilename(); });
    OnCommand(1034, [this] { OnStaticDate(); });
    OnCommand(1006, [this] { OnStopBtn(); });
    OnCommand(1053, [this] { OnTabFile(); });
    OnCommand(1054, [this] { OnTabMap(); });
    OnCommand(1055, [this] { OnChangeSpeed(); });
    OnCommand(1024, [this] { OnButtonPrint(); });
    OnCommand(1025, [this] { OnButtonAviout(); });
    OnCommand(1026, [this] { OnButtonCapture(); });
    OnCommand(1044, [this] { OnReplication(); });
    OnCommand(1047, [this] { OnReplication2(); });
    OnCommand(1052, [this] { OnReplication4(); });
    OnCommand(1057, [this] { OnReplication5(); });
    OnMessage(WM_USER + 72, [this](WPARAM code, LPARAM param) { return OnQMAckCMDExportEnd(code, param); });
    OnCommand(1022, [this] { OnButtonInfo(); });
    OnCommand(1023, [this] { OnButtonSetup(); });
}

CTrackLookButton* CRavelkinDlg::Button(int id) const
{
    return Item<CTrackLookButton>(id);
}

CTransparentStatic* CRavelkinDlg::Label(int id) const
{
    return Item<CTransparentStatic>(id);
}

// The order carries dependencies. GetProfileValue comes before the layout and the tooltips, which
// copy its texts; the engine is made before StartPlayback; and LoadViewOptions follows both the
// layout, whose button states it overrides, and the creation of the video window, to which it
// hands the date/time flag.
BOOL CRavelkinDlg::OnInitDialog()
{
    setWindowIcon(QIcon(LoadSkinBitmap(nGPS ? 544 : 128)));
    GetProfileValue();
    setFixedSize(1026, 770);  // the designed size: neither resized nor maximised
    switch (nLANGUAGE) {
    case 1: nGPS ? InitialBitmapButton3() : InitialBitmapButton(); break;
    case 2: nGPS ? InitialBitmapButton4() : InitialBitmapButton2(); break;
    case 3: nGPS ? InitialBitmapButton6() : InitialBitmapButton5(); break;
    default: break;
    }
    const std::pair<int, int> tips[] = {{1015, 1}, {1006, 2},  {1005, 3},  {1008, 4},  {1007, 5},
                                        {1013, 6}, {1014, 7},  {1022, 8},  {1021, 9},  {1020, 10},
                                        {1026, 11}, {1025, 12}, {1024, 13}, {1023, 14}, {1044, 15},
                                        {1047, 16}, {1052, 17}, {1056, 18}, {1057, 19}};
    for (const auto& [id, tip] : tips)
        GetDlgItem(id)->setToolTip(m_strTip[tip]);
    m_dcBack = QPixmap::fromImage(theApp.m_bmpMainBack);
    QVRMME_CTX* engine = nullptr;
    QVRMME_Create(&engine, this, QVRMME_CmdACKCallback, nullptr);
    m_hMME = engine;
    StartPlayback();
    m_pBottomDlg->Create();
    m_pBottomDlg->MoveWindow(0, 640, 1024, 111);
    m_pBottomDlg->show();
    // Searching for cards and loading the first folder waits for this timer, so this function
    // returns without having read a recording.
    SetTimer(kTimerFirstScreen, 1500);
    LoadViewOptions();
    SetWindowText("Quorvane");
    ListenForMap();
    OnCommand(1056, [this] { OnButtonTarvo(); });
    if (nGPS) {
        // When GetLocalIP reports no network, the map pane, the stored speed unit and the no-fix
        // readout are skipped, and the file list works without them.
        m_bOnline = GetLocalIP();
        if (m_bOnline) {
            if (!CreateMapPane())
                return FALSE;
            LoadSpeedUnit();
            ShowNoFix();
            ShowTarvo(FALSE);
            PumpMessages(500);
            ShowTarvo(FALSE);
        }
    }
    return TRUE;
}

// Only a stored "1" switches an option on; an absent setting counts as off. On a first start this
// turns the lens option off again, although ApplyLayout has just set it, so the call has to come
// after the layout. Buttons 1047 and 1051 are not stored and start released each time.
void CRavelkinDlg::LoadViewOptions()
{
    m_bLensChecked = LoadSetting("REPLICATION").value_or("") == "1";
    Button(1044)->SetButtonPush(m_bLensChecked);
    m_bOverlayOption = LoadSetting("ROVERLAY").value_or("") == "1";
    Button(1052)->SetButtonPush(m_bOverlayOption);
    m_bDateTime = LoadSetting("RDATETIME").value_or("") == "1";
    Button(1057)->SetButtonPush(m_bDateTime);
    m_pOvrWnd->m_bShowDateTime = m_bDateTime;
    Button(1047)->SetButtonPush(FALSE);
    Button(1051)->SetButtonPush(FALSE);
}

// The unit the user last chose with the unit button. Without a stored
// choice the readout keeps km/h, as offline and as the recorder's factory
// setting show it.
void CRavelkinDlg::LoadSpeedUnit()
{
    m_bKmh = LoadSpeedUnitKmh();
}

void CRavelkinDlg::SaveViewOptions()
{
    SaveSetting("REPLICATION", m_bLensChecked ? "1" : "0");
    SaveSetting("ROVERLAY", m_bOverlayOption ? "1" : "0");
    SaveSetting("RDATETIME", m_bDateTime ? "1" : "0");
}

// Runs once, however often it is called. The worker is stopped before the bottom window is
// deleted, because its last step sets the calendar there. Pointers are cleared after deletion, and
// the view options can be saved last because they come from members, not from controls.
void CRavelkinDlg::OnDestroy()
{
    if (m_bDestroyed)
        return;
    m_bDestroyed = true;
    KillTarvo();
    m_pMapEndpoint.reset();
    StopDurationWorker();
    QVRMME_Delete(Engine());
    m_hMME = nullptr;
    ReleaseURLInfo();
    delete m_pBottomDlg;
    m_pBottomDlg = nullptr;
    KillTimer(m_nPlayTimer);
    SaveViewOptions();
}

// The window is 1026 x 770 but the picture covers 1024 x 768 from the top left corner, so the
// black fill shows as a strip of two pixels at the right and bottom.
void CRavelkinDlg::OnEraseBkgnd(QPainter& painter)
{
    painter.fillRect(rect(), Qt::black);
    painter.drawPixmap(QPoint(0, 0), m_dcBack, QRect(0, 0, 1024, 768));
}

void CRavelkinDlg::contextMenuEvent(QContextMenuEvent* e)
{
    // The caption band carries the window menu with the About entry.
    if (e->pos().y() >= m_nCaptionHeight)
        return;
    QMenu menu(this);
    QAction* about = menu.addAction(m_strText[kTextAboutMenu]);
    if (menu.exec(e->globalPos()) == about)
        SendMessage(WM_SYSCOMMAND, kAboutCommand, 0);
}

bool CRavelkinDlg::PreTranslateKey(int key)
{
    // Enter and Esc never close the main window; F steps one frame.
    if (key == Qt::Key_F) {
        OnButtonFrame();
        return true;
    }
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

// A timer repeats until it is killed, so the one-shot cases kill theirs before doing the work;
// work that pumps messages could otherwise enter the same case again. FirstScreen kills its own
// timer, and ids not named here belong to playback.
void CRavelkinDlg::OnTimer(UINT id)
{
    switch (id) {
    case kTimerFirstScreen:
        FirstScreen();
        break;
    case kTimerCloseFallback:
        KillTimer(id);
        EndDialog(1);
        break;
    case kTimerReleaseGuard:
        KillTimer(id);
        for (int control : kGuardedControls)
            GetDlgItem(control)->EnableWindow(TRUE);
        m_bSeekEnable = 1;
        break;
    case kTimerFrameStepGuard:
        KillTimer(id);
        SetButtonBlock(TRUE);
        break;
    case kTimerDblClk:
        KillTimer(id);
        m_bDblClkWait = 0;
        break;
    case kTimerMapShow:
        ShowStartingTarvo();
        break;
    case kTimerGps:
        KillTimer(id);
        if (nGPS)
            FindGPS();
        break;
    default:
        OnPlaybackTimer(id);
        break;
    }
}

// FALSE asks for the block and TRUE for its end. The request fails with FALSE when a block is
// already on, which lets a caller drop a second click. The release does not enable anything
// itself; it starts the 800 ms timer whose handler does.
BOOL CRavelkinDlg::SetButtonBlock(BOOL release)
{
    if (release) {
        SetTimer(kTimerReleaseGuard, 800);
        return TRUE;
    }
    if (!m_bSeekEnable)
        return FALSE;
    m_bSeekEnable = 0;
    for (int control : kGuardedControls)
        GetDlgItem(control)->EnableWindow(FALSE);
    return TRUE;
}

void CRavelkinDlg::OnButtonQuit()
{
    // The stop is requested at once, while the close is posted, so the click handler returns
    // before the window starts to go.
    m_bDuraStop = 1;
    PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

void CRavelkinDlg::OnButtonIcon()
{
    PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
}

void CRavelkinDlg::OnSysCommand(UINT id)
{
    if (id == SC_CLOSE) {
        // Every way of closing asks the duration worker to stop; the worker
        // is joined before the window goes (OnDestroy).
        m_bDuraStop = 1;
        // Waits at most ten rounds of 100 ms, one second in all, for the worker to end. Messages
        // are pumped meanwhile because the worker may be waiting for a call on this very thread.
        for (int i = 0; i < 10 && m_bDuraBusy; ++i)
            PumpMessages(100);
        KillTimer(m_nPlayTimer);
        QuitAfterClose();
    } else if ((id & 0xFFF0) == kAboutCommand) {
        CAboutDlg about;
        about.DoModal();
    } else if (id == SC_MINIMIZE) {
        showMinimized();
    }
}

void CRavelkinDlg::FirstScreen()
{
    KillTimer(kTimerFirstScreen);
    // The placeholder fills the list until a folder is opened. After that the later source wins:
    // the stored folder, then a card found in a removable drive, then the drive the program itself
    // was started from. If all of them leave the folder empty, the placeholder stays.
    InsertListItem(0, kPlaceholderName, 10, "0", 1);
    SetCounter("");
    if (auto folder = LoadSetting("FileFolder"))
        m_strFolder = *folder;
    if (SetDrive())
        m_strFolder = m_strCardFolder;
    if (MyDrive())
        m_strFolder = m_strMyDriveFolder;
    GetDlgItem(1027)->SetWindowText(m_strFolder);
    if (!m_strFolder.isEmpty())
        Open1(m_strFolder);
}

// ---- Localised texts -------------------------------------------------------

DWORD CRavelkinDlg::GetPrivateProfileString2(const QString& section, const QString& key, const QString&,
                                             char* buffer, int size, const QString& path)
{
    // Cleared over its whole length, so each early return leaves an empty text and a copied value,
    // at most size - 1 bytes, is followed by a zero byte.
    std::memset(buffer, 0, size_t(size));
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return 0;
    // Lines end with CR LF or LF alone; the last line counts without an end.
    // A key is matched whole, inside its own section only.
    const QByteArray header = "[" + section.toUtf8().toLower() + "]";
    const QByteArray wanted = key.toUtf8();
    bool inSection = false;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith('[')) {
            inSection = line.toLower() == header;
            continue;
        }
        // Exactly one blank is expected on each side of the equals sign: "s3 = Files" matches the
        // key s3, "s3=Files" does not. The blank also keeps s1 from matching a line that starts
        // with s10.
        if (!inSection || !line.startsWith(wanted + " = "))
            continue;
        // Skips the key and the three characters " = ", five bytes for "s3", and cuts the value to
        // what fits with its end mark. The first matching line decides.
        QByteArray value = line.mid(wanted.size() + 3).left(size - 1);
        std::memcpy(buffer, value.constData(), size_t(value.size()));
        return DWORD(value.size());
    }
    return 0;
}

// Index n holds the text of key "s" + n, so both arrays count from 1. If the file or a key is not
// found, the buffer comes back empty and so does the entry; the window then opens with blank texts
// instead of failing.
void CRavelkinDlg::GetProfileValue()
{
    const QString name = LanguageFileName(nLANGUAGE);
    const QString path = name.isEmpty() ? QString() : FindFileNoCase(theApp.m_strCurrentDir, name);
    char buffer[260];
    for (int n = 1; n <= kTextCount; ++n) {
        GetPrivateProfileString2("string", QString("s%1").arg(n), "", buffer, sizeof buffer, path);
        m_strText[n] = QString::fromUtf8(buffer);
    }
    for (int n = 1; n <= 19; ++n) {
        GetPrivateProfileString2("tooltip", QString("s%1").arg(n), "", buffer, sizeof buffer, path);
        m_strTip[n] = QString::fromUtf8(buffer);
    }
}

// ---- Skin layout ------------------------------------------------------------

void CRavelkinDlg::InitialBitmapButton() { ApplyLayout(Layout(1, false, m_strText)); }
void CRavelkinDlg::InitialBitmapButton2() { ApplyLayout(Layout(2, false, m_strText)); }
void CRavelkinDlg::InitialBitmapButton3() { ApplyLayout(Layout(1, true, m_strText)); }
void CRavelkinDlg::InitialBitmapButton4() { ApplyLayout(Layout(2, true, m_strText)); }
void CRavelkinDlg::InitialBitmapButton5() { ApplyLayout(Layout(3, false, m_strText)); }
void CRavelkinDlg::InitialBitmapButton6() { ApplyLayout(Layout(3, true, m_strText)); }

// Carries one layout table over to the controls. It also resets the button states and
// m_bLensChecked, so whatever restores the user's choices must run afterwards.
void CRavelkinDlg::ApplyLayout(const Layout& layout)
{
    for (const auto& [id, button] : layout.buttons) {
        CTrackLookButton* b = Button(id);
        b->LoadBitmaps(button.bitmaps[0], button.bitmaps[1], button.bitmaps[2], button.bitmaps[3]);
        b->m_bToggle = button.pushLike;
        b->SetButtonPush(button.pushed);
        b->MoveWindow(button.place.x(), button.place.y(), button.place.width(), button.place.height());
        b->setVisible(button.visible);
    }
    if (!layout.gps)
        Button(1056)->hide();
    m_Graph->MoveWindow(780, 81, 230, 90);
    m_Graph->show();

    const std::tuple<int, UINT, UINT, UINT, UINT> sliders[] = {
        {1019, 164, 281, 217, 218}, {1032, 166, 282, 231, 232}, {1033, 170, 283, 231, 232}};
    for (const auto& [id, channel, active, thumb, activeThumb] : sliders) {
        auto* slider = Item<CBitmapSlider>(id);
        slider->SetBitmapChannel(channel, active);
        slider->SetBitmapThumb(thumb, activeThumb);
        slider->DrawFocusRect(FALSE);
        const QRect place = layout.sliders.at(id);
        slider->MoveWindow(place.x(), place.y(), place.width(), place.height());
        // Only slider 1033 accepts input from the start, with the range 0 to 100 set below; 1019
        // and 1032 are left disabled here.
        slider->EnableWindow(id == 1033);
        slider->show();
    }
    Item<CBitmapSlider>(1033)->SetRange(0, 100, TRUE);

    const QRect& box = layout.folderBox;
    GetDlgItem(1027)->MoveWindow(box.x(), box.y(), box.width(), box.height());
    GetDlgItem(1027)->show();

    // Round play and pause buttons; stop and previous-frame are cut where
    // the play button overlaps them.
    for (int id : {1015, 1005})
        Button(id)->SetWindowRgn(QRegion(0, 0, 48, 48, QRegion::Ellipse));
    // The offset is the play button's left edge seen from this button: 245 - 287 = -42. An ellipse
    // 49 wide from there ends at x = 7 and takes a bite out of the left side. For button 1014 it
    // is 245 - 210 = 35, which cuts the right side. Moving one of these buttons in the layout
    // means changing these numbers too.
    Button(1006)->SetWindowRgn(QRegion(0, 0, 41, 38).subtracted(QRegion(-42, -7, 49, 48, QRegion::Ellipse)));
    Button(1014)->SetWindowRgn(QRegion(0, 0, 41, 38).subtracted(QRegion(35, -7, 48, 48, QRegion::Ellipse)));

    m_List->MoveWindow(layout.list.x(), layout.list.y(), layout.list.width(), layout.list.height());
    SetUpRecordingList(m_List, Font("Tahoma", 13, 0), {29, 75, 151});
    m_List->show();

    for (const auto& [id, label] : layout.labels) {
        CTransparentStatic* l = Label(id);
        l->MoveWindow(label.place.x(), label.place.y(), label.place.width(), label.place.height());
        l->setFont(label.font);
        l->m_bSetTextColor = label.coloured;
        l->m_crText = label.colour;
        // Label 1089 shows the layout's notice in place of its own text entry.
        l->SetWindowText(id == 1089 ? layout.notice : label.text);
        l->setVisible(label.visible);
    }
    m_bLensChecked = true;
    Button(1051)->hide();
    if (layout.gps) {
        m_bmpGps.clear();
        for (int id : {418, 419, 420, 421, 422, 423, 424, 425, 426, 427, 428, 417, 430, 429})
            m_bmpGps.push_back(LoadSkinBitmap(id));
        // The seconds texts overlap the minutes' place; they end at the right.
        for (int id : {1099, 1102})
            Label(id)->SetTextAlign(Qt::AlignRight | Qt::AlignVCenter);
    }
}

// Does nothing when the tab is already in front. The ids must be the same as in OnTabMap, or a
// control hidden there would not come back. The browser is shrunk to no size instead of being
// hidden.
void CRavelkinDlg::OnTabFile()
{
    if (!nGPS || Button(1053)->GetCheckBut())
        return;
    Button(1053)->SetButtonPush(TRUE);
    Button(1054)->SetButtonPush(FALSE);
    for (int id : {1027, 1049, 1050, 1012, 1018, 1039, 1040, 1041, 1045, 1088, 1003, 1046})
        GetDlgItem(id)->show();
    if (m_Browser)
        m_Browser->MoveWindow(746, 268, 0, 0);
}

void CRavelkinDlg::OnTabMap()
{
    if (!nGPS || Button(1054)->GetCheckBut())
        return;
    Button(1054)->SetButtonPush(TRUE);
    Button(1053)->SetButtonPush(FALSE);
    for (int id : {1027, 1049, 1050, 1012, 1018, 1039, 1040, 1041, 1045, 1088, 1003, 1046})
        GetDlgItem(id)->hide();
    if (m_Browser) {
        // The pane covers the area of the list and its controls, so it gets its full size back and
        // is raised above them.
        m_Browser->MoveWindow(746, 264, 270, 370);
        m_Browser->raise();
    }
}

// ---- Recording list ---------------------------------------------------------

void CRavelkinDlg::SetCounter(const QString& text)
{
    // Widgets may be touched on the UI thread only, so the change goes through the owner thread
    // whoever calls. The text is captured by reference, which relies on the call having finished
    // before this function returns.
    CallOnOwnerThread(this, [&] { Label(1088)->SetWindowText(text); });
}

// Turns dots into underscores first, so with "_" as separator the extension splits off too:
// "20240105_101500_N.mp4" has the fields 20240105, 101500 and N. The trailing "mp4" has no
// separator after it and is no field, so index 3 gives an empty text.
QString CRavelkinDlg::GetItem(int n, const QString& name, const QString& separator)
{
    return GetItem2(n, QString(name).replace('.', '_'), separator);
}

// Splits without touching the dots. An index outside the fields gives an empty text, and a text
// without a separator has no fields at all.
QString CRavelkinDlg::GetItem2(int n, const QString& text, const QString& separator)
{
    const QStringList parts = text.split(separator);
    // A field counts only when a separator follows it.
    return (n >= 0 && n < parts.size() - 1) ? parts[n] : QString();
}

bool CRavelkinDlg::IsRecordingName(const QString& name)
{
    // Eight digits, six digits, one class character and a lower-case extension:
    // "20240105_101500_N.mp4" passes, while "20240105_101500_NN.mp4" and "20240105_1015_N.mp4" do
    // not.
    static const QRegularExpression form("^[0-9]{8}_[0-9]{6}_[^_.]\\.(qvr|mp4)$");
    if (!form.match(name).hasMatch())
        return false;
    // The recorder names a recording by the time of its first frame, so a
    // date or time that no clock shows (day 32, hour 25) is no recording.
    bool valid = false;
    NameTime(name, &valid);
    return valid;
}

// A name whose first field has fewer than 8 characters adds no row. With withDate other than 1 the
// date column stays empty until SetListDura fills it, which is how the first load puts rows in
// before their headers are read.
void CRavelkinDlg::InsertListItem(int row, const QString& name, int seconds, const QString& start, int withDate)
{
    const QString field0 = GetItem(0, name, "_");
    if (field0.size() < 8)
        return;
    const int at = m_List->InsertItem(row, "", ClassIcon(GetItem(2, name, "_")));
    if (withDate == 1 && !field0.isEmpty())
        m_List->SetItemText(at, 1, DateText(field0));
    m_List->SetItemText(at, 2, name);
    m_List->SetItemText(at, 3, QString::number(seconds));
    m_List->SetItemText(at, 4, start);
    // The count after insertion numbers the rows 1, 2, 3 and so on. The numbers stay unique while
    // rows are only added between two clearings, and CompareProc needs that to find a row by its
    // data.
    m_List->SetItemData(at, m_List->GetItemCount());
    // The placeholder is no recording, so it must not change the counter.
    if (name != kPlaceholderName)
        SetCounter(FormatInts(m_strText[3], {m_List->GetItemCount()}));
}

void CRavelkinDlg::InsertPlaceholder(int row)
{
    InsertListItem(row, kPlaceholderName, 10, "0", 1);
}

// Forgets the loaded folder altogether, names included, whereas RefillList clears only the rows.
// m_strFoundFolder has to be emptied too: while it is set, LoadFileList accepts recordings from
// that folder alone.
void CRavelkinDlg::ResetList()
{
    m_List->DeleteAllItems();
    SetCounter("");
    m_arrFileName.clear();
    m_pBottomDlg->ClearMap();
    m_strFoundFolder.clear();
}

// Looks through the removable drives and stops at the first that holds the version file.
// m_strCardFolder is written for each drive tried, also for one that turns out to be no card, so
// its value counts only when the result is true.
BOOL CRavelkinDlg::SetDrive()
{
    bool found = false;
    for (const std::string& root : desktop::RemovableDriveRoots()) {
        QString recordFolder = QString::fromStdString(desktop::ResolveNoCase(root, "Quorvane/Record"));
        m_strCardFolder = recordFolder.isEmpty() ? QString::fromStdString(root) + "/Quorvane/Record" : recordFolder;
        if (!desktop::ResolveNoCase(root, "Quorvane/config/version.bin").empty()) {
            found = true;
            break;
        }
    }
    return found;
}

// The same test for the one drive the program runs from, which must be removable.
// m_strMyDriveFolder is set before the version file is looked for, so it too counts only with a
// true result.
BOOL CRavelkinDlg::MyDrive()
{
    const std::string root = desktop::DriveRootOf(theApp.m_strCurrentDir.toStdString());
    if (!desktop::IsRemovableDrive(root))
        return FALSE;
    QString recordFolder = QString::fromStdString(desktop::ResolveNoCase(root, "Quorvane/Record"));
    m_strMyDriveFolder = recordFolder.isEmpty() ? QString::fromStdString(root) + "/Quorvane/Record" : recordFolder;
    return !desktop::ResolveNoCase(root, "Quorvane/config/version.bin").empty();
}

// Stops both the worker and playback before the folder dialog opens. If the user cancels, the list
// is emptied down to the placeholder, but m_strFolder keeps the earlier folder.
void CRavelkinDlg::OnButtonOpen()
{
    StopDurationWorker();
    OnStopBtn();
    const QString title = nLANGUAGE == 3 ? QString::fromUtf8("請選擇記憶卡插槽") : QString("Select MemoryCard Drive.");
    QString chosen;
    if (BrowseForFolder(this, title, m_strFolder, &chosen)) {
        m_strFolder = chosen;
        GetDlgItem(1027)->SetWindowText(m_strFolder);
        Open1(m_strFolder);
    } else {
        ResetList();
        InsertPlaceholder(0);
    }
    update();
}

// Replaces the whole list. The sequence is fixed: the worker is stopped before the rows go, and it
// starts again only after Open2 has sorted them, because it addresses rows by position. The class
// buttons are pushed in again since the new list is unfiltered.
void CRavelkinDlg::Open1(const QString& folder)
{
    StopDurationWorker();
    ResetList();
    for (int id : {1039, 1040, 1041})
        Button(id)->SetButtonPush(TRUE);
    m_List->hide();
    // Set before the worker exists, so the filter and sort handlers already return while the names
    // are being collected.
    m_bDuraBusy = 1;
    LoadFileList(folder + "/*.*", 1);
    Open2();
    m_List->show();
    StartDurationWorker();
}

void CRavelkinDlg::LoadFileList(const QString& pattern, int)
{
    const qsizetype slash = pattern.lastIndexOf('/');
    QDir dir(pattern.left(slash));
    QString glob = pattern.mid(slash + 1);
    if (glob == "*.*")
        glob = "*";  // every entry, also names without a dot
    const QFileInfoList entries =
        dir.entryInfoList({glob}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                          QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            // Below the loaded folder both containers are looked for, so a
            // card's root lists the recordings of its record folder.
            LoadFileList(entry.filePath() + "/*.mp4", 0);
            LoadFileList(entry.filePath() + "/*.qvr", 0);
            // Here the last part of the pattern is a plain folder name, so the call matches that
            // folder inside the entry and in turn searches it for recordings. Both calls of this
            // kind are made only while the list is still empty.
            if (m_List->GetItemCount() == 0)
                LoadFileList(entry.filePath() + "/Record", 0);
            if (m_List->GetItemCount() == 0)
                LoadFileList(entry.filePath() + "/Quorvane", 0);
            continue;
        }
        // Only names of the recording form are recordings: a name of any
        // other form would give the list a date it does not hold.
        const QString name = entry.fileName();
        if (!IsRecordingName(name))
            continue;
        const QString folder = entry.path();
        // The first folder with a recording settles the folder for the whole load, and recordings
        // elsewhere are passed over. The rows hold bare names, so GetFullPath can find the files
        // again only if they share one folder.
        if (m_strFoundFolder.isEmpty())
            m_strFoundFolder = folder;
        if (folder != m_strFoundFolder)
            continue;
        // Names dated 1980 or earlier get no row. The others go in with no date and a length of 0,
        // which the duration worker replaces.
        if (ParseLeadingInt(name.left(4)) > 1980) {
            InsertListItem(m_List->GetItemCount(), name, 0, "0", 0);
            m_strFolder = m_strFoundFolder;
            GetDlgItem(1027)->SetWindowText(folder + "/*.*");
        }
    }
}

void CRavelkinDlg::Open2()
{
    if (m_List->GetItemCount() == 0) {
        InsertPlaceholder(0);
        SetCounter("");
        return;
    }
    SortByName(true);
    ShowSortMarks(true);
    // From here on GetFullPath builds its paths on the folder where recordings were really found,
    // which may lie below the one the user chose. The same folder is stored for FirstScreen to
    // read at the next start.
    m_strFolder = m_strFoundFolder;
    SaveSetting("FileFolder", m_strFolder);
    for (int row = 0; row < m_List->GetItemCount(); ++row)
        m_arrFileName.append(m_List->GetItemText(row, 2));
    // The bottom window gets the address of the array, not a copy, so the array has to stay in
    // place as a member and later changes reach it there.
    m_pBottomDlg->m_pNameArray = &m_arrFileName;
}

void CRavelkinDlg::SortByName(bool ascending)
{
    m_bSortAscending = ascending ? 1 : 0;
    SortListByName(m_List, ascending);
}

void CRavelkinDlg::ShowSortMarks(bool ascending)
{
    Button(1049)->setVisible(ascending);
    Button(1050)->setVisible(!ascending);
}

// Refused while the worker runs, since a new order would put headers into the wrong rows.
// SortByName updates m_bSortAscending, so the next line already reads the new direction.
void CRavelkinDlg::OnStaticFilename()
{
    if (m_bDuraBusy)
        return;
    SortByName(!m_bSortAscending);
    ShowSortMarks(m_bSortAscending);
}

void CRavelkinDlg::OnStaticFilename2()
{
    SortByName(true);
    m_List->SetSelectionMark(0);
    m_List->SelectItem(0);
    m_List->EnsureVisible(0);
}

// Flips the button first, because RefillList decides by the buttons' states. Whether a recording
// is open is noted before OnStopBtn, which may change the handle.
void CRavelkinDlg::ToggleClassFilter(int buttonId, bool rebuildHidden)
{
    if (m_bDuraBusy)
        return;
    CTrackLookButton* button = Button(buttonId);
    button->SetButtonPush(!button->GetCheckBut());
    const bool wasOpen = m_nURLHandle != 0;
    OnStopBtn();
    if (rebuildHidden) {
        if (wasOpen)
            PumpMessages(500);  // lets the close of the open recording finish
        m_List->hide();
    }
    // The day filter stays in force when a class is switched. Year 2024, month 1 and day 5 give
    // "20240105", the form of a name's first field; an empty key lets all days through.
    const bool byDay = Button(1045)->GetCheckBut();
    RefillList(true, byDay ? QString::asprintf("%04d%02d%02d", m_pBottomDlg->m_nSelYear, m_pBottomDlg->m_nSelMonth,
                                               m_pBottomDlg->m_nSelDay)
                           : QString());
}

// Rebuilds the rows from m_arrFileName, which it leaves as it is, so a hidden recording returns
// when its filter is released. A class letter outside the table is not hidden by the class
// filters. The headers are read right here on the UI thread, so the time taken grows with the
// number of rows kept.
void CRavelkinDlg::RefillList(bool classFilters, const QString& dayKey)
{
    m_List->DeleteAllItems();
    SetCounter("");
    const std::pair<QString, int> classButtons[] = {{"N", 1039}, {"E", 1040}, {"P", 1041}, {"M", 1048}};
    for (const QString& name : m_arrFileName) {
        const QString cls = GetItem(2, name, "_");
        bool hidden = false;
        for (const auto& [letter, id] : classButtons)
            hidden |= classFilters && cls == letter && !Button(id)->GetCheckBut();
        if (hidden || (!dayKey.isEmpty() && GetItem(0, name, "_") != dayKey))
            continue;
        // Set afresh for each name, because ReadHeader leaves both values alone when the file
        // cannot be opened; the row would otherwise show the previous recording's length.
        int seconds = 0;
        QString start = "0";
        ReadHeader(name, &seconds, &start);
        // Each row goes in at the top, which reverses the order; OnStaticFilename2 sorts the list
        // afterwards and selects the first row.
        InsertListItem(0, name, seconds, start, 1);
    }
    OnStaticFilename2();
    m_pBottomDlg->SettingMap();
    update(QRect(745, 254, 1017 - 745, 616 - 254));
    if (m_List->GetItemCount() == 0) {
        InsertPlaceholder(0);
        SetCounter("");
    }
    m_List->show();
}

void CRavelkinDlg::OnButtonCheck1() { ToggleClassFilter(1039, true); }
void CRavelkinDlg::OnButtonCheck2() { ToggleClassFilter(1040, true); }
void CRavelkinDlg::OnButtonCheck3() { ToggleClassFilter(1041, true); }
void CRavelkinDlg::OnButtonCheck5() { ToggleClassFilter(1048, false); }

void CRavelkinDlg::OnButtonCheck4()
{
    if (m_bDuraBusy)
        return;
    CTrackLookButton* button = Button(1045);
    button->SetButtonPush(!button->GetCheckBut());
    if (m_nURLHandle != 0) {
        // With a recording open the list is not rebuilt here. The flag is set before the stop is
        // asked for, so it is already there whenever the stop is completed.
        m_bListRefreshPending = 1;
        OnStopBtn();
        return;
    }
    // Moves the calendar to the day of the selected row. It returns false for a row whose name
    // holds no valid date, such as the placeholder, and then no calendar click is sent.
    auto showSelectedRow = [this] {
        bool valid = false;
        time_t when = NameTime(m_List->GetItemText(m_List->GetSelectionMark(), 2), &valid);
        if (!valid)
            return false;
        m_pBottomDlg->m_nSelMonth = 0;
        m_pBottomDlg->SettingEventMap(when);
        m_pBottomDlg->m_nSelMonth = 0;
        return true;
    };
    // Released, the button brings back the whole folder through Open1; pushed in, it sends the
    // calendar a click on the selected row's day.
    if (!button->GetCheckBut()) {
        m_pBottomDlg->m_nSelMonth = 0;
        if (!m_strFolder.isEmpty())
            Open1(m_strFolder);
        showSelectedRow();
    } else if (showSelectedRow()) {
        m_pBottomDlg->SendMessage(WM_CALENDAR_CLICK, 0, 0);
    }
}

QString CRavelkinDlg::GetFullPath(const QString& name) const
{
    // Tried in this order, so the folder may be a card's root or the record folder itself. For
    // "/card/Quorvane/Record" the first candidate fails and the bare name fits. The exact spelling
    // is tested for all three before the search without regard to case, and an empty result means
    // that no file was found.
    const QString candidates[] = {"record/" + name, name, "Quorvane/record/" + name};
    for (const QString& relative : candidates)
        if (QFile::exists(m_strFolder + "/" + relative))
            return m_strFolder + "/" + relative;
    for (const QString& relative : candidates) {
        std::string found = desktop::ResolveNoCase(m_strFolder.toStdString(), relative.toStdString());
        if (!found.empty())
            return QString::fromStdString(found);
    }
    return QString();
}

int CRavelkinDlg::GetLastDay(int year, int month)
{
    return CCalendar::GetLastDay(year, month);
}

// Reads the digits as UTC, so no time zone moves them and gmtime_r gives back the same day and
// hour. The return value means something only when *valid is true. "20240230" is refused: timegm
// turns it into March 1, and the month no longer matches.
time_t CRavelkinDlg::NameTime(const QString& name, bool* valid)
{
    const QString date = GetItem(0, name, "_"), time = GetItem(1, name, "_");
    struct tm when = {};
    when.tm_year = ParseLeadingInt(date.left(4)) - 1900;
    when.tm_mon = ParseLeadingInt(date.mid(4, 2)) - 1;
    when.tm_mday = ParseLeadingInt(date.right(2));
    when.tm_hour = ParseLeadingInt(time.left(2));
    when.tm_min = ParseLeadingInt(time.mid(2, 2));
    when.tm_sec = ParseLeadingInt(time.right(2));
    struct tm check = when;
    time_t t = timegm(&check);
    // timegm carries a field that overflows into the next one, so a date
    // and time exist only when every field comes back as it went in.
    *valid = date.size() == 8 && time.size() == 6 && when.tm_year >= 70 && t != time_t(-1) &&
             check.tm_year == when.tm_year && check.tm_mon == when.tm_mon && check.tm_mday == when.tm_mday &&
             check.tm_hour == when.tm_hour && check.tm_min == when.tm_min && check.tm_sec == when.tm_sec;
    return t;
}

// The caller provides room for 31 days. The recording at index n sets bit n % 32 of its day and of
// the summary, so indexes 0 and 32 share a bit: a value other than 0 tells that recordings exist,
// not how many there are.
DWORD CRavelkinDlg::GetCalendarData(int year, int month, DWORD* days) const
{
    std::fill(days, days + 31, 0u);
    const int last = GetLastDay(year, month);
    DWORD summary = 0;
    for (int n = 0; n < m_arrFileName.size(); ++n) {
        bool valid = false;
        time_t t = NameTime(m_arrFileName[n], &valid);
        if (!valid)
            continue;
        struct tm when;
        gmtime_r(&t, &when);
        if (when.tm_year + 1900 != year || when.tm_mon + 1 != month || when.tm_mday > last)
            continue;
        days[when.tm_mday - 1] |= 1u << (n % 32);
        summary |= 1u << (n % 32);
    }
    return summary;
}

// ---- Durations and start times -------------------------------------------------

uint64_t CRavelkinDlg::GetUINT64(const BYTE* p) { return ::GetUINT64(p); }
uint32_t CRavelkinDlg::GetUINT32(const BYTE* p) { return ::GetUINT32(p); }
// Signed in spite of its name: the bytes FF FF give -1, not 65535.
short CRavelkinDlg::GetUINT16(const BYTE* p) { return ::GetINT16(p); }

namespace {

// A read-only file closed on every way out.
struct HeaderFile {
    // f is null for an empty path or a failed open. Read and Skip use it directly, so the caller
    // has to test it first.
    explicit HeaderFile(const QString& path) : f(path.isEmpty() ? nullptr : std::fopen(path.toLocal8Bit(), "rb")) {}
    ~HeaderFile()
    {
        if (f)
            std::fclose(f);
    }
    bool Read(void* buffer, size_t size) { return std::fread(buffer, 1, size, f) == size; }
    bool Skip(long bytes) { return std::fseek(f, bytes, SEEK_CUR) == 0; }
    std::FILE* f;
};

}  // namespace

void CRavelkinDlg::GetMilli(const QString& name, int* seconds, QString* start) const
{
    GetMilliAt(GetFullPath(name), seconds, start);
}

void CRavelkinDlg::GetMilliAt(const QString& path, int* seconds, QString* start)
{
    HeaderFile file(path);
    if (!file.f)
        return;
    BYTE head[12];
    // The first 12 bytes must hold "QVR1" at offset 0 and "INFO" at offset 8. A file that opens
    // with another head gives 0 seconds and "0", while a file that cannot be opened leaves both
    // values as they came in.
    if (!file.Read(head, 12) || std::memcmp(head, "QVR1", 4) != 0 || std::memcmp(head + 8, "INFO", 4) != 0) {
        *seconds = 0;
        *start = "0";
        return;
    }
    // Looks at five sub-blocks at most, in whatever order they come. A short read ends the search
    // and keeps what was found until then.
    for (int i = 0; i < 5; ++i) {
        BYTE sub[8];
        if (!file.Read(sub, 8))
            return;
        const uint32_t size = GetUINT32(sub);
        // The size includes the 8 bytes just read, so a smaller one would give a negative payload
        // and send the file position backwards.
        if (size < 8)
            return;
        long payload = long(size) - 8;
        BYTE value[8];
        if (std::memcmp(sub + 4, "DURA", 4) == 0 && payload >= 4) {
            if (!file.Read(value, 4))
                return;
            *seconds = int(GetUINT32(value) / 1000);
            // Only the unread rest may be skipped. A DURA block of size 12 has a payload of 4,
            // which is now used up, so Skip moves by 0 and the next sub-block follows. A stored
            // value of 65500 gives 65 seconds, the rest being cut off.
            payload -= 4;
        } else if (std::memcmp(sub + 4, "STTM", 4) == 0 && payload >= 8) {
            if (!file.Read(value, 8))
                return;
            *start = QString::number(GetUINT64(value));
            payload -= 8;
        }
        if (!file.Skip(payload))
            return;
    }
}

namespace {

// Seconds of the movie header (mvhd, version 0 or 1) of a moov box.
void ReadMovieSeconds(QVR_INPUT* input, const MP4_BOX& moov, int* seconds)
{
    MP4_BOX_WALKER children(input, moov);
    MP4_BOX box;
    while (children.Next(&box) == QM_ERR_OK) {
        if (box.type != MP4_FourCC("mvhd"))
            continue;
        MP4_BOX_READER r(input, box);
        const bool v1 = r.U8() == 1;
        // Version 0 stores the two times in 4 bytes each and version 1 in 8 each, which makes 8 or
        // 16 bytes after the 3 bytes of flags. The duration is also wider in version 1.
        r.Skip(3 + (v1 ? 16 : 8));  // flags, creation and modification times
        const uint32_t scale = r.U32();
        const uint64_t duration = v1 ? r.U64() : r.U32();
        // One check after all the reads: a box cut short leaves *seconds unchanged. Otherwise a
        // duration of 90000 at a scale of 1000 gives 90. The factor lies slightly above 0.001, so
        // the product does not fall just under 90 and get cut to 89, and a scale of 0 is caught
        // before the division.
        if (r.Result() != QM_ERR_OK)
            return;
        // The single-precision value of 0.001, as the list has always shown it.
        *seconds = (duration == 0 || scale == 0) ? 0
                                                 : int(double(duration) / scale * 1000 * 0.0010000000474974513);
        return;
    }
}

// The recording's start time from the maker's sttm box inside free.
void ReadStartTime(QVR_INPUT* input, const MP4_BOX& free, QString* start)
{
    MP4_BOX_WALKER children(input, free);
    MP4_BOX box;
    while (children.Next(&box) == QM_ERR_OK) {
        if (box.type != MP4_FourCC("sttm"))
            continue;
        // A box too short for the 64-bit value leaves *start as it was, and no further sttm box is
        // looked for.
        MP4_BOX_READER r(input, box);
        const uint64_t value = r.U64();
        if (r.Result() == QM_ERR_OK)
            *start = value == 0 ? QString("0") : QString::number(value);
        return;
    }
}

}  // namespace

// Walks the top-level boxes with the engine's bounded box walk. A box size
// of 0 there marks a recording the recorder has not finished (-1 seconds).
void CRavelkinDlg::GetDurationForMP4(const QString& name, int* seconds, QString* start) const
{
    GetDurationForMP4At(name.isEmpty() ? QString() : GetFullPath(name), seconds, start);
}

void CRavelkinDlg::GetDurationForMP4At(const QString& path, int* seconds, QString* start)
{
    const int fd = path.isEmpty() ? -1 : ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    QVR_FD_INPUT input(fd);
    // Goes through all the top-level boxes, so moov and free may come in either order, and a later
    // box of the same kind overwrites the earlier values.
    MP4_BOX_WALKER top(&input, 0, input.Size());
    MP4_BOX box;
    uint32_t rc;
    while ((rc = top.Next(&box)) == QM_ERR_OK) {
        if (box.type == MP4_FourCC("moov"))
            ReadMovieSeconds(&input, box, seconds);
        else if (box.type == MP4_FourCC("free"))
            ReadStartTime(&input, box, start);
    }
    uint8_t size[4];
    // When the walk has ended normally, the four bytes at its last position are read once more.
    // Only if they can be read and are zero do -1 and "0" replace what the loop found.
    if (rc == QM_ERR_NO_MORE && input.ReadAt(top.Position(), size, 4) == 0 && ::GetUINT32(size) == 0) {
        *seconds = -1;
        *start = "0";
    }
    ::close(fd);
}

void CRavelkinDlg::ReadHeader(const QString& name, int* seconds, QString* start) const
{
    ReadHeaderAt(name.isEmpty() ? QString() : GetFullPath(name), seconds, start);
}

void CRavelkinDlg::ReadHeaderAt(const QString& path, int* seconds, QString* start)
{
    // Chooses the reader by the extension alone. An empty path goes to GetMilliAt, which returns
    // without changing either value.
    if (path.endsWith(".mp4"))
        GetDurationForMP4At(path, seconds, start);
    else
        GetMilliAt(path, seconds, start);
}

void CRavelkinDlg::SetListDura(int row, const QString& name, int seconds, const QString& start)
{
    // HandOverHeaders calls this while already on the UI thread, so the owner call must also work
    // from there. A name without a first field leaves the row as it is.
    CallOnOwnerThread(this, [&] {
        const QString field0 = GetItem(0, name, "_");
        if (field0.isEmpty())
            return;
        m_List->SetItemText(row, 1, DateText(field0));
        m_List->SetItemText(row, 3, QString::number(seconds));
        m_List->SetItemText(row, 4, start);
    });
}

UINT CRavelkinDlg::LoadFileListForTh(void* window)
{
    static_cast<CRavelkinDlg*>(window)->LoadFileDura();
    return 111;
}

// The previous thread must have been joined, because assigning to a std::thread that is still
// joinable ends the program. The busy flag is raised first, so no handler finds the worker idle
// while it is starting.
void CRavelkinDlg::StartDurationWorker()
{
    m_bDuraBusy = 1;
    m_duraThread = std::thread([this] { LoadFileListForTh(this); });
}

void CRavelkinDlg::StopDurationWorker()
{
    if (m_bDuraBusy)
        m_bDuraStop = 1;
    // Pumps messages instead of joining at once: the worker may be waiting inside
    // CallOnOwnerThread for this thread, and a plain join would then never return. Both conditions
    // are needed, as Open1 raises the busy flag before a thread exists.
    while (m_bDuraBusy && m_duraThread.joinable())
        PumpMessages(5);
    if (m_duraThread.joinable())
        m_duraThread.join();
    // Lowered only after the join; left set, it would make the next worker stop before its first
    // row.
    m_bDuraStop = 0;
}

// Reads the headers of the rows from *row on for one time budget (at least
// one row), stopping at a row without name, a pause or a stop; *row moves
// past the rows read.
std::vector<CRavelkinDlg::RowHeader> CRavelkinDlg::ReadHeaders(const QStringList& names, int* row) const
{
    std::vector<RowHeader> headers;
    QElapsedTimer spent;
    spent.start();
    while (*row < names.size() && !names[*row].isEmpty()) {
        RowHeader header;
        ReadHeader(names[*row], &header.seconds, &header.start);
        headers.push_back(header);
        ++*row;
        // Tested after a row has been read, so a slow file still moves the work on by one. A pause
        // or stop therefore takes effect between two files, and the rows read so far are still
        // handed over.
        if (spent.elapsed() >= m_nDuraBudgetMs || m_bDuraPause || m_bDuraStop)
            break;
    }
    return headers;
}

// Writes the rows read into the list and the progress into the counter in
// one visit of the UI thread, which between two visits is free for the
// user. False when the list no longer holds those rows.
bool CRavelkinDlg::HandOverHeaders(const QStringList& names, int first, const std::vector<RowHeader>& headers)
{
    return CallOnOwnerThread(this, [&] {
        for (size_t i = 0; i < headers.size(); ++i) {
            const int row = first + int(i);
            // Compares the row's name with the one the header was read for. A mismatch means that
            // the list has changed underneath, and the worker gives up rather than write into
            // another recording's row.
            if (m_List->GetItemText(row, 2) != names[row])
                return false;
            SetListDura(row, names[row], headers[i].seconds, headers[i].start);
        }
        const int done = first + int(headers.size()), count = int(names.size());
        // While rows remain, the text's "%d" is doubled: "%d files" becomes "%d : %d files" and
        // shows "40 : 200 files". With the last row the plain form with the total returns.
        SetCounter(done == count ? FormatInts(m_strText[3], {count})
                                 : FormatInts(QString(m_strText[3]).replace("%d", "%d : %d"), {done, count}));
        return true;
    });
}

void CRavelkinDlg::LoadFileDura()
{
    const int count = m_List->GetItemCount();
    // Every name in one visit of the UI thread: the rows keep their places
    // while the worker runs (the list refuses every rebuild meanwhile).
    const QStringList names = CallOnOwnerThread(this, [&] {
        QStringList all;
        for (int row = 0; row < count; ++row)
            all << m_List->GetItemText(row, 2);
        return all;
    });
    // Has no step of its own: ReadHeaders moves row on by the number of rows read, and an empty
    // result ends the loop below, so it cannot spin in place.
    for (int row = 0; row < count;) {
        // A pause is polled every 600 ms and gives way to a stop, so closing the window during a
        // pause does not hang.
        while (m_bDuraPause && !m_bDuraStop)
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        if (m_bDuraStop) {
            m_bDuraStop = 0;
            m_bDuraBusy = 0;
            return;
        }
        const int first = row;
        const std::vector<RowHeader> headers = ReadHeaders(names, &row);
        if (headers.empty() || !HandOverHeaders(names, first, headers)) {
            m_bDuraBusy = 0;  // a row without name: the list was emptied
            return;
        }
    }
    CallOnOwnerThread(this, [this] {
        // With all headers in place, one last visit to the UI thread selects a row if none is
        // selected and moves the calendar to that recording's day. The placeholder and names
        // without a valid date leave the calendar alone.
        int row = m_List->GetSelectionMark();
        SelectFirstRowIfNone(&row);
        bool valid = false;
        const QString name = m_List->GetItemText(row, 2);
        time_t when = NameTime(name, &valid);
        if (name != kPlaceholderName && valid) {
            m_pBottomDlg->m_nSelHour = 0;
            m_pBottomDlg->SettingEventMap(when);
        }
        update();
    });
    // Lowered after the last visit, so the filter and sort handlers stay refused until the
    // calendar is set, and StopDurationWorker does not stop pumping while that visit is still
    // pending.
    m_bDuraBusy = 0;
}

// A row counts as selected only if its index is not negative and it has a name. Otherwise row 0 is
// selected and *row becomes 0, also for an empty list, so the caller still has to check the name
// it reads.
void CRavelkinDlg::SelectFirstRowIfNone(int* row)
{
    if (*row >= 0 && !m_List->GetItemText(*row, 2).isEmpty())
        return;
    m_List->SetSelectionMark(0);
    m_List->SelectItem(0);
    m_List->EnsureVisible(0);
    *row = 0;
}

void CRavelkinDlg::OnButtonSetup()
{
    // Lets a running worker finish its current file and then wait while the dialog is open.
    // Clearing the flag afterwards lets it go on within 600 ms from the row where it stood.
    if (m_bDuraBusy)
        m_bDuraPause = 1;
    OnStopBtn();
    CSetupDlg2 setup(this);
    setup.DoModal();
    m_bDuraPause = 0;
}
