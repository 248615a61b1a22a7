// Tests of the recorder settings editor: the card's "config.bin" as the
// dialog reads and writes it, and as the recorder then reads it on the
// simulated board.

#include "offscreen_app.h"
#include "CBitmapSlider.h"
#include "CInformation.h"
#include "CSetupDlg2.h"
#include "CTrackLookButton.h"
#include "CTransparentGraph2.h"
#include "CTransparentStatic.h"
#include "config_record.h"
#include "platform.h"
#include "zone.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Checks the settings editor end to end through real files in a temporary folder. A Card lays out
// a card folder and registers it as a removable drive, EditorRun opens CSetupDlg2 modally on it,
// and a test's body clicks controls by ID before the saved bytes are read back and compared. Some
// tests also hand the saved record to the simdrive program and search the recorder's printed
// output. The language, the GPS flag, the drive list and the modal hook are process-wide, so each
// run has to set them before the dialog opens. The last test is separate and renders a one-series
// graph into an image.
PlayingEnvironment* env =
    static_cast<PlayingEnvironment*>(::testing::AddGlobalTestEnvironment(new PlayingEnvironment("settings_tests")));

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so tests
// that care about presence ask fs::exists instead.
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces the content of the file, or creates it. The stream is a temporary that closes at the
// end of the statement, so the data can be read back by the very next line.
void Spit(const fs::path& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// The length is passed explicitly because a record is full of zero bytes; building the string from
// the pointer alone would stop at the first one.
std::string Encode(const RKConfig& record)
{
    uint8_t bytes[kRKConfigSize];
    rk_config_encode(record, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The argument must be one whole record. The size check reports a mismatch but does not stop the
// function, since gtest's ASSERT macros cannot be used in a function that returns a value.
RKConfig Decode(const std::string& bytes)
{
    EXPECT_EQ(bytes.size(), kRKConfigSize);
    return rk_config_decode(std::span<const uint8_t, kRKConfigSize>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                    kRKConfigSize));
}

// The record a card holds before the editor opens it: the recorder's own
// factory values, with a serial, a name and texts behind their terminators
// that the editor never shows.
RKConfig CardRecord()
{
    // Value initialisation zeroes the fields not named below, so video_fps and speed_type start at
    // 0. Tests rely on this when they look for a changed value.
    RKConfig c{};
    // The three shares add up to 100, and 20/60/20 is one of the presets in the editor's list, at
    // row 4. The round trip test steps on from that row.
    c.Protected_Event = 20;
    c.Protected_Normal = 60;
    c.Protected_Parking = 20;
    c.video_bitrate = 1;
    c.mod_sensitivity = 40;
    c.g3_sensitivity_x = c.g3_sensitivity_y = c.g3_sensitivity_z = 50;
    c.g3_modsensitivity_x = c.g3_modsensitivity_y = c.g3_modsensitivity_z = 80;
    c.time_zone_index = 306;
    c.alert_sound_volume = 100;
    c.alert_power_off = c.alert_booting = c.alert_record_periodic = c.alert_record_start = 1;
    c.alert_record_mod_event = c.button_led = c.led_recording = 1;
    c.led_gps = 1;
    c.recording_type = 0;
    c.overwrite = 1;
    c.normal_recording_filesize = 5;
    c.g3_event_recording_filesize = 1;
    // The serial takes 12 characters and its terminator sits at index 12, so the byte at index 14
    // lies behind it. Code that copied the serial as a C string would lose that byte, and the byte
    // comparison after saving would show it.
    std::strcpy(c.serial_num, "SN-CARD-0042");
    c.serial_num[14] = 'q';
    std::strcpy(c.name, "dorqaVM420-2.011");
    c.name[100] = 'z';
    return c;
}

// A card folder as the recorder leaves it ("Config" with a capital C).
struct Card {
    explicit Card(const std::string& name, const RKConfig& record = CardRecord(),
                  const std::string& version = "3.010  3.010G\r\n")
        : root(Root() + "/" + name), config(root / "Quorvane" / "Config")
    {
        // Clears what an earlier card of the same name left behind, since some tests create cards
        // under one name again and again in a loop.
        fs::remove_all(root);
        fs::create_directories(config);
        Spit(config / "version.bin", version);
        Spit(config / "timezone.bin", "zone file of the old setting");
        Spit(config / "config.bin", Encode(record));
        // Each card registers its own root and no other. A test with two cards therefore has to
        // register both roots itself once they are constructed.
        desktop::SetRemovableDrivesForTest({root.string()});
    }
    ~Card()
    {
        desktop::ClearRemovableDrivesForTest();
        // One test takes the write permission from this folder, and entries cannot be deleted from
        // a folder that is not writable, so the permission is given back before the removal.
        fs::permissions(config, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root);
    }
    static std::string Root() { return env->root.path().toStdString(); }
    std::string File() const { return Slurp(config / "config.bin"); }

    // Must stay declared before config: members are initialised in declaration order, and config's
    // initialiser is built from root.
    fs::path root;
    fs::path config;
};

// Sends key presses straight to the widget, so neither focus nor a window system is involved.
// There is no release event and no text, just the key code. Each press is handled before the next
// is sent, and posted messages run once at the end.
void Keys(QWidget* widget, int key, int times = 1)
{
    for (int i = 0; i < times; ++i) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
    }
    PumpMessages(0);
}

// The editor run modally on a main window with the texts of the language's
// delivered file (three of them replaced by short ones); body drives it,
// and the message boxes it opens are answered and kept, and their pictures
// saved when `pictures` names them.
struct EditorRun {
    // Language 1 is Korean, 2 English and 3 Chinese in these tests. Both globals keep their values
    // after the run, so a test that does not use this constructor has to set them itself.
    explicit EditorRun(int language = 2, int gps = 1)
    {
        nLANGUAGE = language;
        nGPS = gps;
        theApp.LoadImages();
        const QString programFolder = theApp.m_strCurrentDir;
        // The program folder is switched to the build's binary folder just while the texts are
        // read, then put back so that nothing later resolves paths against it.
        theApp.m_strCurrentDir = BIN_DIR;
        main.GetProfileValue();
        theApp.m_strCurrentDir = programFolder;
        // These replacements have to follow GetProfileValue, which fills the text table and would
        // overwrite them. The %s in text 19 takes the card's root path, as the round trip test
        // checks.
        main.m_strText[15] = "version refused";
        main.m_strText[18] = "no card";
        main.m_strText[19] = "saved to %s";
    }
    // Opens the editor through DoModal with a hook standing in for the modal loop, and returns
    // what DoModal returns. That value is the dialog's own: tests see 1 after a save and 2 after
    // Escape, although the hook answers 0 for the editor. If the editor ends before its modal run,
    // as with no card, body is not called.
    int Run(const std::function<void(CSetupDlg2&)>& body)
    {
        CSetupDlg2 dlg(&main);
        CDialog::SetModalHook([&](CDialog& d) {
            // The editor is recognised by its address. A dialog that is not this one is taken to
            // be a message box, and the static cast depends on that: another kind of dialog opened
            // by the editor would need its own branch here.
            if (&d != &dlg) {
                messages << static_cast<CInformation&>(d).m_strMessage;
                if (!pictures.isEmpty()) {
                    QDir().mkpath(QString(BIN_DIR) + "/../test-output");
                    d.show();
                    PumpMessages(0);
                    // The message was appended already, so numbering starts at 1: the first Korean
                    // box becomes settings_message_ko_1.png. The two-argument arg fills %1 and %2
                    // together and leaves %3 for the count.
                    const QString file = QString("%1/../test-output/%2_%3.png").arg(BIN_DIR, pictures).arg(messages.size());
                    EXPECT_TRUE(d.grab().save(file)) << file.toStdString();
                }
                return 1;
            }
            dlg.show();
            body(dlg);
            return 0;
        });
        const int result = dlg.DoModal();
        // The hook captures dlg and body by reference, so it has to be removed before they go out
        // of scope.
        CDialog::SetModalHook(nullptr);
        return result;
    }
    CRavelkinDlg main;
    QStringList messages;
    QString pictures;
};

template <class T>
T* Control(CSetupDlg2& dlg, int id)
{
    // The ID is printed with the failure because a null pointer by itself would not tell which
    // control is missing. The caller names the type, which must match the control behind that ID.
    T* control = dlg.Item<T>(id);
    EXPECT_NE(control, nullptr) << id;
    return control;
}

QComboBox* Combo(CSetupDlg2& dlg, int id)
{
    // Hands out the Qt combo box inside the wrapper, so that tests can send it keys and read its
    // rows, tool tips and popup directly.
    return Control<CComboBox>(dlg, id)->Control();
}

bool Pushed(CSetupDlg2& dlg, int id)
{
    return Control<CTrackLookButton>(dlg, id)->GetCheckBut();
}

void SavePicture(QWidget& dlg, const char* name)
{
    QDir().mkpath(QString(BIN_DIR) + "/../test-output");
    EXPECT_TRUE(dlg.grab().save(QString(BIN_DIR) + "/../test-output/" + name));
}

// A short drive of the recorder on a fresh simulated board at `root`, with
// further simdrive options; gives what the recorder printed.
std::string ShortDrive(const std::string& root, const std::string& options)
{
    // The options are appended directly after the number 10, so a non-empty string has to begin
    // with a space. The console output goes to a file beside the root, not inside it, and the
    // caller has to delete both.
    const std::string command = std::string(BIN_DIR) + "/simdrive --root '" + root + "' --seconds 5 --scale 10" +
                                options + " > '" + root + ".out' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << Slurp(root + ".out");
    return Slurp(root + "/sim/stavik.out");
}

// ---- Round trip through the recorder ---------------------------------------------------

TEST(SettingsEditor, ValuesChosenInTheDialogAreWhatTheRecorderReads)
{
    Card card("card-round-trip");
    const std::string before = card.File();
    EditorRun run;
    const int result = run.Run([&](CSetupDlg2& dlg) {
        // Clicks go by control ID. Each one picks a value that differs from CardRecord, so that a
        // control which failed to reach the record would show up in the checks below.
        Click(Control<CTrackLookButton>(dlg, 1051));  // 1024 kbit/s
        Click(Control<CTrackLookButton>(dlg, 1055));  // 15 fps
        Click(Control<CTrackLookButton>(dlg, 1057));  // button LED off
        Click(Control<CTrackLookButton>(dlg, 1061));  // shock beep on
        Click(Control<CTrackLookButton>(dlg, 1077));  // no automatic parking mode
        Click(Control<CTrackLookButton>(dlg, 1104));  // no speed stamp
        Click(Control<CTrackLookButton>(dlg, 1075));  // per-class shares
        EXPECT_TRUE(Combo(dlg, 1098)->isEnabled());
        EXPECT_EQ(Combo(dlg, 1098)->currentIndex(), 4) << "20/60/20 is preset 4";
        Keys(Combo(dlg, 1098), Qt::Key_Down);         // N20%, E50%, P30%
        // The row number is the stored zone index: starting at 306, two steps down give 308, which
        // is checked in the record and again in the recorder's zone file.
        Keys(Combo(dlg, 1086), Qt::Key_Down, 2);      // two zones after Europe/Dublin
        Keys(Combo(dlg, 1087), Qt::Key_Down);         // 10 minutes
        Keys(Combo(dlg, 1088), Qt::Key_Down);         // 2 minutes
        SavePicture(dlg, "settings_basic_en.png");
        // Switches to the sensitivity page. The basic page's controls are hidden, not destroyed,
        // and their choices are still saved from here.
        Click(Control<CTrackLookButton>(dlg, 1082));
        EXPECT_FALSE(Control<CBitmapSlider>(dlg, 1067)->isVisible());
        EXPECT_TRUE(Control<CBitmapSlider>(dlg, 1083)->isVisible());
        Keys(Control<CBitmapSlider>(dlg, 1083), Qt::Key_Right, 3);  // event x 53
        // Home brings the slider to 0 whatever the card held, so the 60 steps to the right that
        // follow land on exactly 60.
        Keys(Control<CBitmapSlider>(dlg, 1094), Qt::Key_Home);      // motion off
        EXPECT_EQ(Control<CTransparentStatic>(dlg, 1105)->GetWindowText(), "Off");
        Keys(Control<CBitmapSlider>(dlg, 1094), Qt::Key_Right, 60);  // motion 60
        EXPECT_EQ(Control<CTransparentStatic>(dlg, 1105)->GetWindowText(), "Insensitive");
        SavePicture(dlg, "settings_sensitivity_en.png");
        Click(Control<CTrackLookButton>(dlg, 1045));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(run.messages, QStringList{"saved to " + QString::fromStdString(card.root.string())});
    EXPECT_FALSE(fs::exists(card.config / "timezone.bin")) << "the recorder rebuilds it from the new zone";
    // The new record is written under this name first, so a leftover would mean that the write was
    // not completed properly.
    EXPECT_FALSE(fs::exists(card.config / "config.bin.tmp"));

    const std::string after = card.File();
    const RKConfig c = Decode(after);
    EXPECT_EQ(c.video_bitrate, 2);
    EXPECT_EQ(c.video_fps, 3);
    EXPECT_EQ(c.button_led, 0);
    EXPECT_EQ(c.alert_record_3g_event, 1);
    EXPECT_EQ(c.no_auto_parking, 1);
    EXPECT_EQ(c.speed_type, 2);
    EXPECT_EQ(c.overwrite, 0);
    // The tuple starts with the event share while the list's text starts with the normal one:
    // N20%, E50%, P30% is stored as 50, 20, 30.
    EXPECT_EQ(std::tie(c.Protected_Event, c.Protected_Normal, c.Protected_Parking), std::make_tuple(50, 20, 30));
    EXPECT_EQ(c.time_zone_index, 308);
    EXPECT_EQ(c.normal_recording_filesize, 10);
    EXPECT_EQ(c.g3_event_recording_filesize, 2);
    EXPECT_EQ(c.g3_sensitivity_x, 53);
    EXPECT_EQ(c.mod_sensitivity, 60);
    // What the editor does not show stays byte for byte: the resolution, the
    // GPS LED byte, the serial and the name with what lies behind them.
    EXPECT_EQ(after.substr(24, 4), before.substr(24, 4));
    EXPECT_EQ(after[74], before[74]);
    // From offset 96 to the end lie the serial and the name, including the stray 'q' and 'z' that
    // CardRecord put behind their terminators.
    EXPECT_EQ(after.substr(96), before.substr(96));

    // The recorder on the simulated board starts from that record.
    const std::string board = Card::Root() + "/board-round-trip";
    // The saved file itself is given to the recorder, so this half of the test depends on the
    // bytes on disk and not on the decoding done above.
    const std::string command = std::string(BIN_DIR) + "/simdrive --root '" + board + "' --seconds 40 --scale 4 --config '" +
                                (card.config / "config.bin").string() + "' > '" + board + ".out' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << Slurp(board + ".out");
    const std::string out = Slurp(board + "/sim/stavik.out");
    EXPECT_NE(out.find("main_rk.rk_config.button_led : [0]"), std::string::npos) << out;
    EXPECT_NE(out.find("3G=72 76 : 76...."), std::string::npos) << "threshold of sensitivity 53 is 72";
    EXPECT_NE(out.find("Auto parking : 1"), std::string::npos);
    EXPECT_NE(out.find("MOD_struct.sensitivity : 28, MOD_struct.threshold : 20"), std::string::npos)
        << "motion sensitivity 60";
    const fs::path boardConfig = board + "/mnt/mmc/Quorvane/Config";
    EXPECT_EQ(Slurp(boardConfig / "config.bin"), after) << "accepted as it is, not replaced by defaults";
    // The editor deleted timezone.bin on the card. On the board the recorder has to come up with
    // the system's own zone file for index 308, so the machine needs its zoneinfo files installed.
    EXPECT_EQ(Slurp(boardConfig / "timezone.bin"), Slurp(std::string("/usr/share/zoneinfo/") + zone_name(308)));
    bool serialInRecording = false;
    // It is enough that one recording carries the serial; the loop does not depend on how many
    // files the drive produced or on their order.
    for (const auto& entry : fs::directory_iterator(board + "/mnt/mmc/Quorvane/Record"))
        if (entry.path().extension() == ".qvr")
            serialInRecording |= Slurp(entry.path()).find("SN-CARD-0042") != std::string::npos;
    EXPECT_TRUE(serialInRecording) << "the card's serial, kept by the editor, reaches the recordings";
    fs::remove_all(board);
    fs::remove(board + ".out");
}


TEST(SettingsEditor, TimeZoneRowsCarryTheirRegionNotes)
{
    Card card("card-zones");
    EditorRun run;
    run.Run([&](CSetupDlg2& dlg) {
        QComboBox* zones = Combo(dlg, 1086);
        // A wrong row count ends this lambda at once, as the checks below address fixed rows. The
        // run itself still finishes, because the hook returns normally.
        ASSERT_EQ(zones->count(), kZoneCount);
        int described = 0;
        for (int i = 0; i < zones->count(); ++i) {
            const QString row = zones->itemText(i);
            EXPECT_TRUE(row.startsWith(zone_name(i))) << i;
            EXPECT_LT(row.toUtf8().size(), 100) << "a row of 100 bytes with its terminator";
            // A row longer than its zone name carries a note. Comparing characters with bytes
            // works because the zone names are plain ASCII; the notes are not measured here.
            described += row.size() > qsizetype(std::strlen(zone_name(i)));
        }
        EXPECT_EQ(described, 183);
        EXPECT_EQ(zones->itemText(14), "Africa/Ceuta Ceuta & Melilla");
        EXPECT_EQ(zones->itemText(52), "America/Anchorage Alaska Time");
        EXPECT_EQ(zones->itemText(255), "Asia/Samarkand west Uzbekistan");
        EXPECT_EQ(zones->itemText(257), "Asia/Shanghai east China - Beijing");
        EXPECT_EQ(zones->itemText(324), "Europe/Moscow Moscow+00");
        for (int plain : {256, 259, 306})
            EXPECT_EQ(zones->itemText(plain), zone_name(plain));
        Click(Control<CTrackLookButton>(dlg, 1046));
    });
}

TEST(SettingsEditor, MainWindowSettingsButtonOpensTheEditorOnTheCard)
{
    Card card("card-main-window");
    nLANGUAGE = 2;
    nGPS = 1;
    theApp.LoadImages();
    int opened = 0;
    // The first function drives the main window; the second answers the modal dialogs opened on
    // the way.
    RunMainWindow(
        [&](CRavelkinDlg& main) {
            // The click returns once the editor's modal run is over, so the pause flag on the next
            // line is read after the editor has closed.
            Click(main.GetDlgItem(1023));
            EXPECT_EQ(main.m_bDuraPause.load(), 0) << "the list's worker goes on once the editor is closed";
        },
        [&](CDialog& dialog) {
            // The editor's own modal run, opened by the main window.
            auto* setup = dynamic_cast<CSetupDlg2*>(&dialog);
            // Dialogs other than the editor are answered with OK, so that they do not hold up the
            // main window.
            if (!setup)
                return int(IDOK);
            // Counted so that the test fails if the editor never opens; without it the checks in
            // this function could be skipped unnoticed.
            ++opened;
            EXPECT_TRUE(setup->m_bRecordRead);
            EXPECT_EQ(setup->m_arrCards, QStringList{QString::fromStdString(card.root.string())});
            Click(Control<CTrackLookButton>(*setup, 1046));
            return int(IDCANCEL);
        });
    EXPECT_EQ(opened, 1);
}

TEST(SettingsEditor, CardPathIsReadableByItsEndItsTipAndItsList)
{
    const std::string folder = "cards-in-a-folder-whose-name-is-longer-than-the-card-box-can-hold/";
    Card one(folder + "card-one");
    RKConfig fifteen = CardRecord();
    // Tells the two cards apart: 3 is the value behind button 1055, while the first card holds 0.
    // The button can be down after the switch only if the second record was loaded.
    fifteen.video_fps = 3;
    Card two(folder + "card-two", fifteen);
    const QString paths[] = {QString::fromStdString(one.root.string()), QString::fromStdString(two.root.string())};
    // Both roots are registered again because the second card's constructor passed just its own.
    desktop::SetRemovableDrivesForTest({one.root.string(), two.root.string()});
    EditorRun run;
    run.Run([&](CSetupDlg2& dlg) {
        QComboBox* cards = Combo(dlg, 1085);
        EXPECT_EQ(cards->currentText(), paths[0]);
        EXPECT_EQ(cards->toolTip(), paths[0]);
        EXPECT_EQ(cards->itemData(1, Qt::ToolTipRole).toString(), paths[1]);
        EXPECT_GT(cards->view()->minimumWidth(), cards->fontMetrics().horizontalAdvance(paths[1]))
            << "the list shows whole paths";
        SavePicture(dlg, "settings_card_path_en.png");
        Keys(cards, Qt::Key_Down);
        EXPECT_EQ(cards->toolTip(), paths[1]);
        EXPECT_TRUE(Pushed(dlg, 1055)) << "the second card's record is shown";
        cards->showPopup();
        PumpMessages(0);
        // The open list is a window of its own and would not appear in a picture of the dialog.
        // The output folder exists already, as SavePicture made it a few lines above.
        EXPECT_TRUE(cards->view()->window()->grab().save(QString(BIN_DIR) + "/../test-output/settings_card_list_en.png"));
        cards->hidePopup();
        Click(Control<CTrackLookButton>(dlg, 1046));
    });
}

// ---- Loading, defaults and the keys ------------------------------------------------------

TEST(SettingsEditor, ValuesNoControlHoldsAreShownAsNoneAndSavedUnchanged)
{
    // Values the recorder takes that the editor offers no control for.
    RKConfig odd = CardRecord();
    // These values are unusual but valid: the shares 33, 33 and 34 still add up to 100. The record
    // must therefore load without a word of damage, unlike the out-of-range bit rate in the
    // language test.
    odd.video_fps = 5;
    odd.normal_recording_filesize = 4;
    odd.Protected_Event = 33;
    odd.Protected_Normal = 33;
    odd.Protected_Parking = 34;
    odd.overwrite = 0;
    Card card("card-odd", odd);
    const std::string before = card.File();
    EditorRun run;
    run.Run([&](CSetupDlg2& dlg) {
        for (int id = 1052; id <= 1056; ++id)
            EXPECT_FALSE(Pushed(dlg, id)) << "5 fps has no button: " << id;
        // Index -1 means that no row is selected. Saving must then leave the field alone instead
        // of storing a value derived from the empty selection.
        EXPECT_EQ(Combo(dlg, 1087)->currentIndex(), -1);
        EXPECT_EQ(Combo(dlg, 1098)->currentIndex(), -1) << "33/33/34 is no preset";
        EXPECT_TRUE(Pushed(dlg, 1075));
        EXPECT_TRUE(Combo(dlg, 1098)->isEnabled());
        Click(Control<CTrackLookButton>(dlg, 1045));
    });
    // The one message expected is the confirmation of the save; a damage notice would make it two.
    EXPECT_EQ(run.messages.size(), 1) << "no word of damage: " << run.messages.join("|").toStdString();
    EXPECT_EQ(card.File(), before) << "every byte as it was";
}

// 240 random bytes, an intact serial among them, on the card the demo
// records on: the simulated board's own card, whose version is the GPS
// model's, edited by the GPS edition.
TEST(SettingsEditor, DamagedRecordShowsFactoryValuesWhereDamagedAndKeepsWhatSurvived)
{
    const std::string board = Card::Root() + "/board-damaged";
    ShortDrive(board, "");
    const fs::path config = board + "/mnt/mmc/Quorvane/Config";
    EXPECT_EQ(Slurp(config / "version.bin"), "3.010\r\n3.010G\r\n") << "a board with a GPS receiver";
    // The seed is fixed and the standard defines this generator's sequence, so the same bytes come
    // out on every machine and a failure can be repeated.
    std::mt19937 random(240);
    std::string damaged(kRKConfigSize, '\0');
    for (char& byte : damaged)
        byte = char(random());
    // Fields that stayed within their domains: no automatic parking, mph;
    // the serial stayed whole, the name lost its terminator.
    damaged[offsetof(RKConfig, no_auto_parking)] = 1;
    // The value 1 as a 32-bit little-endian number. The length 4 is needed because the text holds
    // zero bytes, at which a plain C string would end.
    damaged.replace(offsetof(RKConfig, speed_type), 4, std::string("\1\0\0\0", 4));
    // Thirteen characters and the terminator. The rest of the serial field keeps its random bytes,
    // and the comparison after the save expects those to survive as well.
    damaged.replace(offsetof(RKConfig, serial_num), 14, std::string("SN-BOARD-0007\0", 14));
    // Removes each zero byte from the name to the end of the record, so that no terminator is left
    // in it and the name counts as damaged.
    std::replace(damaged.begin() + offsetof(RKConfig, name), damaged.end(), '\0', 'x');
    Spit(config / "config.bin", damaged);
    const RKConfig read = Decode(damaged);
    // Makes sure that the record really is invalid, since the rest of the test would prove nothing
    // on a valid one.
    ASSERT_FALSE(rk_config_valid(read));

    desktop::SetRemovableDrivesForTest({board + "/mnt/mmc"});
    EditorRun run(2, 1);
    run.Run([&](CSetupDlg2& dlg) {
        // The notice is posted during start-up and shown once messages are pumped. The body
        // therefore starts with an empty list and finds the notice after the next line.
        EXPECT_TRUE(run.messages.isEmpty()) << "told once the editor is on screen";
        PumpMessages(0);
        EXPECT_EQ(run.messages, QStringList{"The settings on the card were damaged. Damaged values are shown with "
                                            "their factory settings."});
        EXPECT_TRUE(Pushed(dlg, 1050)) << "bit rate 1536 kbit/s";
        EXPECT_EQ(Combo(dlg, 1086)->currentText(), "Europe/Dublin");
        EXPECT_EQ(Combo(dlg, 1087)->currentText(), "5");
        EXPECT_EQ(Combo(dlg, 1088)->currentText(), "1");
        EXPECT_EQ(Combo(dlg, 1098)->currentText(), "N60%, E20%, P20%");
        EXPECT_TRUE(Pushed(dlg, 1057)) << "button LED on";
        EXPECT_FALSE(Pushed(dlg, 1061)) << "no shock beep";
        EXPECT_TRUE(Pushed(dlg, 1074)) << "the oldest recordings are deleted";
        EXPECT_TRUE(Pushed(dlg, 1077)) << "no automatic parking, as read";
        EXPECT_TRUE(Pushed(dlg, 1100)) << "mph, as read";
        SavePicture(dlg, "settings_damaged_en.png");
        Click(Control<CTrackLookButton>(dlg, 1082));
        EXPECT_EQ(Control<CBitmapSlider>(dlg, 1094)->GetPos(), 40);
        EXPECT_EQ(Control<CTransparentStatic>(dlg, 1105)->GetWindowText(), "Insensitive");
        EXPECT_EQ(Control<CBitmapSlider>(dlg, 1083)->GetPos(), 50);
        Click(Control<CTrackLookButton>(dlg, 1045));
    });
    desktop::ClearRemovableDrivesForTest();
    // Stops here on a wrong count, because the next line reads the second message.
    ASSERT_EQ(run.messages.size(), 2);
    EXPECT_TRUE(run.messages[1].startsWith("saved to")) << run.messages[1].toStdString();

    // Every field, shown or not, is the value read where it was in its
    // domain, else its factory value; the intact serial stays byte for byte,
    // the damaged name is the viewer's.
    const std::string saved = Slurp(config / "config.bin");
    const RKConfig c = Decode(saved);
    EXPECT_TRUE(rk_config_valid(c));
    // Works field by field, so one bad value does not reset its neighbours. The speed unit 1
    // planted above is within its domain and must come back as 1, while a field outside its domain
    // must hold its fallback.
    for (const RKField& f : rk_config_fields()) {
        const int32_t expected = rk_config_in_domain(read, f) ? rk_config_get(read, f) : f.fallback;
        EXPECT_EQ(rk_config_get(c, f), expected) << f.name;
    }
    EXPECT_EQ(saved.substr(offsetof(RKConfig, serial_num), sizeof c.serial_num),
              damaged.substr(offsetof(RKConfig, serial_num), sizeof c.serial_num));
    // The expected name is its 17 characters with zeros up to the end of the field, so none of the
    // 'x' bytes or random ones may remain behind the new terminator.
    std::string name(sizeof c.name, '\0');
    name.replace(0, 17, "dorqaVM470-3.010G");
    EXPECT_EQ(saved.substr(offsetof(RKConfig, name)), name);

    // The recorder on a simulated board takes the record as it stands.
    const std::string readBack = Card::Root() + "/board-read-back";
    // The leading space separates the option from the fixed part of the command. The recorder's
    // complaints about ranges and terminators are then searched for in its output and must be
    // absent.
    const std::string out = ShortDrive(readBack, " --config '" + (config / "config.bin").string() + "'");
    EXPECT_NE(out.find("config version match pass!!"), std::string::npos) << out;
    EXPECT_NE(out.find("main_rk.rk_config.button_led : [1]"), std::string::npos) << out;
    EXPECT_EQ(out.find("out of range"), std::string::npos) << out;
    EXPECT_EQ(out.find("not terminated"), std::string::npos) << out;
    for (const std::string& root : {board, readBack}) {
        fs::remove_all(root);
        fs::remove(root + ".out");
    }
}

// The Korean and Chinese editors tell of a damaged record and of a refused
// write in their own language; the pictures of the boxes are kept.
TEST(SettingsEditor, MessagesComeInTheInterfacesLanguage)
{
    const std::pair<int, const char*> languages[] = {{1, "settings_message_ko"}, {3, "settings_message_zh"}};
    for (const auto& [language, pictures] : languages) {
        RKConfig damaged = CardRecord();
        // No setting has the value 7 for the bit rate, so this single field is enough to bring up
        // the damage notice.
        damaged.video_bitrate = 7;
        Card card("card-language", damaged);
        fs::permissions(card.config / "config.bin", fs::perms::owner_read);
        EditorRun run(language, 1);
        run.pictures = pictures;
        run.Run([&](CSetupDlg2& dlg) {
            // Lets the damage notice appear before the save is clicked, which fixes the order of
            // the two messages compared below.
            PumpMessages(0);
            Click(Control<CTrackLookButton>(dlg, 1045));
            Click(Control<CTrackLookButton>(dlg, 1046));
        });
        const QStringList expected = {run.main.m_strText[CRavelkinDlg::kTextDamagedSettings],
                                      run.main.m_strText[CRavelkinDlg::kTextFileAccess]};
        EXPECT_EQ(run.messages, expected) << language;
        for (const QString& message : run.messages) {
            EXPECT_FALSE(message.isEmpty()) << language;
            // A text left in English would contain Latin letters, so this catches a missing
            // translation even when the right entry of the table was shown.
            EXPECT_FALSE(message.contains(QRegularExpression("[A-Za-z]"))) << message.toStdString();
        }
    }
}

TEST(SettingsEditor, DefaultsApplyToThePageShownAndEscBacksOutWithoutWriting)
{
    RKConfig tuned = CardRecord();
    tuned.g3_sensitivity_y = 10;
    tuned.mod_sensitivity = 0;
    tuned.video_fps = 2;
    Card card("card-defaults", tuned);
    const std::string before = card.File();
    EditorRun run;
    const int result = run.Run([&](CSetupDlg2& dlg) {
        // The sensitivity page has not been opened yet, but its label already shows the card's
        // value 0, since loading fills both pages.
        EXPECT_EQ(Control<CTransparentStatic>(dlg, 1105)->GetWindowText(), "Off");
        Click(Control<CTrackLookButton>(dlg, 1082));
        // The defaults button touches just the fields of the page on screen: the y sensitivity
        // goes from 10 to 50 and motion from 0 to 40, while the frame rate stays at 2 until the
        // button is used on the basic page.
        Click(Control<CTrackLookButton>(dlg, 1044));
        EXPECT_EQ(dlg.m_config.g3_sensitivity_y, 50);
        EXPECT_EQ(dlg.m_config.mod_sensitivity, 40);
        EXPECT_EQ(dlg.m_config.video_fps, 2) << "basic fields stay";
        Click(Control<CTrackLookButton>(dlg, 1081));
        Click(Control<CTrackLookButton>(dlg, 1044));
        EXPECT_EQ(dlg.m_config.video_fps, 0);
        EXPECT_EQ(dlg.m_config.time_zone_index, 306) << "English interface";
        EXPECT_TRUE(Pushed(dlg, 1074));
        EXPECT_FALSE(Combo(dlg, 1098)->isEnabled()) << "overwrite greys the presets";
        // The key goes to the dialog itself and not to a control. Enter must neither save nor
        // close, while Escape below closes with result 2.
        Keys(&dlg, Qt::Key_Return);
        EXPECT_TRUE(dlg.IsModalRunning()) << "Enter is swallowed";
        Keys(&dlg, Qt::Key_Escape);
        EXPECT_FALSE(dlg.IsModalRunning());
    });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(run.messages.isEmpty());
    EXPECT_EQ(card.File(), before);
    EXPECT_TRUE(fs::exists(card.config / "timezone.bin"));
}

TEST(SettingsEditor, MissingRecordStartsFromDefaultsWithTheViewersSerialAndName)
{
    // The second version number has no G here because this run is the edition without GPS; with a
    // G the save would be refused.
    Card card("card-empty", CardRecord(), "3.010  3.010\r\n");
    fs::remove(card.config / "config.bin");
    // One byte short of a whole record of 240. Such a file is treated as not read at all, in
    // contrast to a full-length record with bad values, which is repaired field by field.
    Spit(card.config / "config.bin", std::string(239, '\x01'));  // short: unreadable
    EditorRun run(1, 0);
    run.Run([&](CSetupDlg2& dlg) {
        EXPECT_FALSE(dlg.m_bRecordRead);
        EXPECT_FALSE(Control<CTrackLookButton>(dlg, 1093)->isVisible()) << "speed units only with GPS";
        EXPECT_TRUE(Control<CTrackLookButton>(dlg, 1106)->isVisible());
        EXPECT_EQ(Control<CTransparentStatic>(dlg, 1105)->GetWindowText(), QString::fromUtf8("둔감"));
        SavePicture(dlg, "settings_basic_ko.png");
        Click(Control<CTrackLookButton>(dlg, 1045));
    });
    const RKConfig saved = Decode(card.File());
    EXPECT_EQ(saved.time_zone_index, 256) << "Korean interface";
    // Event 60, normal 20, parking 20. These are not the shares that damaged fields fall back to,
    // which are event 20, normal 60, parking 20, so the two starting points must not be merged
    // without changing a test.
    EXPECT_EQ(std::tie(saved.Protected_Event, saved.Protected_Normal, saved.Protected_Parking),
              std::make_tuple(60, 20, 20));
    EXPECT_STREQ(saved.serial_num, "02A1B2C3D4E5");
    // The G at the end of the name goes with the GPS edition: this run gives the name without it,
    // the damaged-record test with it.
    EXPECT_STREQ(saved.name, "dorqaVM470-3.010");
    EXPECT_EQ(saved.mod_sensitivity, 40);
    EXPECT_EQ(saved.recording_type, 1);
}

// ---- Refusals and failed writes --------------------------------------------------------------

TEST(SettingsEditor, NoCardEndsAtOnceAndAnotherEditionsCardIsRefused)
{
    desktop::SetRemovableDrivesForTest({});
    EditorRun none;
    // The result is 1, the same as after a save, so the caller cannot tell the two apart by it;
    // the message and the uncalled body make the difference.
    EXPECT_EQ(none.Run([](CSetupDlg2&) { ADD_FAILURE() << "no dialog without a card"; }), 1);
    EXPECT_EQ(none.messages, QStringList{"no card"});
    desktop::ClearRemovableDrivesForTest();

    struct Case {
        const char* version;
        int gps;
        bool accepted;
    };
    // Going by these cases, the first number has to be 3.010 and the second has to end in G
    // exactly when the edition has GPS. The kind of white space between them does not matter, and
    // an empty version file is accepted.
    const Case cases[] = {
        {"3.010  3.010G", 1, true}, {"3.010 3.010G", 1, true},   {"3.010\r\n3.010\r\n", 0, true},
        {"3.010  3.010G", 0, false}, {"3.010  3.010", 1, false}, {"3.011  3.010", 0, false},
        {"", 0, true},
    };
    for (const Case& c : cases) {
        Card card("card-version", CardRecord(), c.version);
        const std::string before = card.File();
        EditorRun run(2, c.gps);
        run.Run([&](CSetupDlg2& dlg) {
            // Changes the record, so that a save which goes through must alter the file. Without a
            // change the byte comparison below could not tell a save from a refusal.
            Click(Control<CTrackLookButton>(dlg, 1049));
            Click(Control<CTrackLookButton>(dlg, 1045));
            // An accepted save has closed the editor already. A refused one leaves it open, and it
            // is then closed by the cancel button.
            if (dlg.IsModalRunning())
                Click(Control<CTrackLookButton>(dlg, 1046));
        });
        // The value function gives an empty string if no message came, so a silent run fails the
        // comparison instead of reading past the end of the list.
        EXPECT_EQ(run.messages.value(0).startsWith("saved to"), c.accepted) << c.version << " gps " << c.gps;
        EXPECT_EQ(card.File() == before, !c.accepted) << c.version;
        EXPECT_EQ(fs::exists(card.config / "timezone.bin"), !c.accepted) << c.version;
    }
}

TEST(SettingsEditor, WriteThatFailsLeavesTheOldFileWholeAndSaysWhy)
{
    struct Case {
        const char* what;
        std::function<bool(const Card&)> arrange;  // false: cannot be arranged here
        std::function<void()> undo;
        QString message;
    };
    rlimit unlimited{};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    const Case cases[] = {
        {"full card",
         [](const Card& card) {
             // Writes to /dev/full fail with the error for a full disk. The link has the temporary
             // file's name, so the editor opens the device through it and meets that error.
             fs::create_symlink("/dev/full", card.config / "config.bin.tmp");
             return true;
         },
         [] {}, "The disk is full."},
        {"write stopped part-way",
         [](const Card&) {
             // Going over the file size limit raises this signal, which by default ends the
             // process. With the signal ignored, the write returns an error that the editor can
             // report.
             signal(SIGXFSZ, SIG_IGN);
             // The limit of 100 bytes lies inside the 240 of a record, so the write begins and
             // breaks off part-way.
             rlimit small{100, 100};
             return setrlimit(RLIMIT_FSIZE, &small) == 0;
         },
         [&] { setrlimit(RLIMIT_FSIZE, &unlimited); }, "Unknown File Error"},
        {"read-only card",
         [](const Card& card) {
             // The file itself stays writable here, but nothing can be created beside it, so the
             // temporary file is what cannot be made.
             fs::permissions(card.config, fs::perms::owner_read | fs::perms::owner_exec);
             return geteuid() != 0;  // permissions do not hold the superuser back
         },
         [] {}, "The file could not be accessed."},
        // A file marked read-only on a writable card: refused by its mode,
        // which holds for the superuser too.
        {"write-protected config.bin",
         [](const Card& card) {
             fs::permissions(card.config / "config.bin",
                             fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return true;
         },
         [] {}, "The file could not be accessed."},
    };
    for (const Case& c : cases) {
        Card card("card-failing");
        const std::string before = card.File();
        const bool arranged = c.arrange(card);
        // Taken after the failure was arranged, so that it includes the mode set by the
        // write-protected case; the editor must not loosen it.
        const fs::perms mode = fs::status(card.config / "config.bin").permissions();
        EditorRun run;
        run.Run([&](CSetupDlg2& dlg) {
            // Picks another value first, so that a write which did get through would change the
            // bytes compared below.
            Click(Control<CTrackLookButton>(dlg, 1053));
            Click(Control<CTrackLookButton>(dlg, 1045));
            c.undo();
            EXPECT_TRUE(dlg.IsModalRunning()) << c.what << ": the editor stays open";
            Click(Control<CTrackLookButton>(dlg, 1046));
        });
        if (!arranged)
            continue;
        EXPECT_EQ(run.messages, QStringList{c.message}) << c.what;
        EXPECT_EQ(card.File(), before) << c.what;
        EXPECT_EQ(fs::status(card.config / "config.bin").permissions(), mode) << c.what;
        EXPECT_TRUE(fs::exists(card.config / "timezone.bin")) << c.what;
        // The check follows links. In the full card case a remaining link leads to a device and
        // passes, while a real temporary file left half written fails.
        EXPECT_FALSE(fs::is_regular_file(card.config / "config.bin.tmp")) << c.what;
    }
}

// A file system mounted read-only, as a write-protected card is. The mount
// lives in a mount namespace of this test's own, so nothing of it reaches
// the machine; mounting needs the right to (root with CAP_SYS_ADMIN).
class ReadOnlyMount {
public:
    // Mounts an empty file system at `at`, lets `fill` write it and makes it
    // read-only; gives why it could not ("" when it is mounted).
    std::string Mount(const fs::path& at, const std::function<void()>& fill)
    {
        fs::create_directories(at);
        // Gives the process its own copy of the mount table. It stays in that namespace for the
        // tests that follow, too.
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        // A new namespace can still share mount events with the one it was copied from. Without
        // this step, which covers all mounts below the root, the next mount could show up outside.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts cannot be made private: ") + std::strerror(errno);
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
        // Set once the mount has succeeded and before fill runs, so that the destructor unmounts
        // what was really mounted, also when the switch to read-only fails.
        m_at = at;
        fill();
        // Has to come after fill, since nothing can be written from here on.
        if (mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string("the file system cannot be made read-only: ") + std::strerror(errno);
        return {};
    }
    ~ReadOnlyMount()
    {
        // The detaching form of unmounting takes the file system out of the tree at once, even if
        // something in it is still in use.
        if (!m_at.empty())
            umount2(m_at.c_str(), MNT_DETACH);
    }

private:
    fs::path m_at;
};

TEST(SettingsEditor, WriteProtectedCardSaysItCannotBeWrittenAndChangesNothing)
{
    const fs::path root = Card::Root() + "/card-write-protected";
    const fs::path config = root / "Quorvane" / "Config";
    ReadOnlyMount card;
    // The folder is filled by hand and not through Card, whose destructor changes permissions and
    // deletes files, which a read-only file system refuses.
    const std::string why = card.Mount(root, [&] {
        fs::create_directories(config);
        Spit(config / "version.bin", "3.010  3.010G\r\n");
        Spit(config / "timezone.bin", "zone file of the old setting");
        Spit(config / "config.bin", Encode(CardRecord()));
    });
    // Mounting depends on the rights of the user and on the system, so a machine that does not
    // allow it skips the test and gives the reason.
    if (!why.empty())
        GTEST_SKIP() << "a read-only card cannot be mounted here: " << why;
    const std::string before = Slurp(config / "config.bin");
    // Confirms that the mount refuses writes before the editor is judged by it. The probe would
    // also appear in the listing below if it had been created.
    ASSERT_FALSE(std::ofstream(config / "probe").is_open()) << "the card refuses writes, also to root";
    desktop::SetRemovableDrivesForTest({root.string()});
    EditorRun run;
    run.Run([&](CSetupDlg2& dlg) {
        EXPECT_TRUE(dlg.m_bRecordRead);
        Click(Control<CTrackLookButton>(dlg, 1053));
        Click(Control<CTrackLookButton>(dlg, 1045));
        EXPECT_TRUE(dlg.IsModalRunning()) << "the editor stays open";
        Click(Control<CTrackLookButton>(dlg, 1046));
    });
    desktop::ClearRemovableDrivesForTest();
    EXPECT_EQ(run.messages, QStringList{"The file could not be accessed."});
    EXPECT_EQ(Slurp(config / "config.bin"), before);
    EXPECT_EQ(Slurp(config / "timezone.bin"), "zone file of the old setting");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(config))
        files.push_back(entry.path().filename().string());
    // The order of a directory listing is not defined, so the names are sorted before the
    // comparison. Exactly three names means that no temporary file was left.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"config.bin", "timezone.bin", "version.bin"}));
}

// ---- One-series graph ----------------------------------------------------------------------

TEST(OneSeriesGraph, DrawsSegmentsFromSlotZeroUpToTheFirstGap)
{
    struct Case {
        const char* what;
        std::vector<int> valid;  // slots holding a point
        int y;
        std::vector<QPoint> drawn, blank;
    };
    // One index for each slot, 0 to 124, for the case of a completely filled graph.
    std::vector<int> all(CTransparentGraph2::kPoints);
    std::iota(all.begin(), all.end(), 0);
    // A slot n lies at x = 2n, so slot 2 is at 4 and the last slot, 124, at 248. A segment needs
    // two neighbouring points, which is why slot 0 alone paints nothing. With slots 0, 1 and 3
    // valid, the curve ends at x = 2 and the point at 6 stays blank.
    const Case cases[] = {
        {"no points", {}, 50, {}, {{0, 50}}},
        {"slot 0 alone", {0}, 50, {}, {{0, 50}}},
        {"three points", {0, 1, 2}, 50, {{0, 50}, {2, 50}, {4, 50}}, {{6, 50}}},
        {"a gap ends the curve", {0, 1, 3}, 20, {{0, 20}, {2, 20}}, {{4, 20}, {6, 20}}},
        {"all 125", all, 30, {{0, 30}, {248, 30}}, {{249, 30}}},
    };
    for (const Case& c : cases) {
        CTransparentGraph2 graph;
        // Two pixels of width for each of the 125 slots.
        graph.resize(250, 101);
        graph.CreatePen(2);
        for (int slot : c.valid) {
            graph.m_bValid[slot] = 1;
            graph.m_nPoint[slot] = c.y;
        }
        // The picture starts fully transparent, so a pixel with any alpha has been painted by the
        // graph.
        QImage picture(250, 101, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        // Rendered without the flag that draws the widget's background, which would otherwise
        // cover the picture and make each pixel count as painted.
        graph.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        int painted = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                painted += qAlpha(picture.pixel(x, y)) != 0;
        // Compares painted or not over the whole picture, which also catches stray pixels away
        // from the sampled points in the cases that must stay empty.
        EXPECT_EQ(painted == 0, c.drawn.empty()) << c.what;
        for (QPoint p : c.drawn)
            EXPECT_EQ(picture.pixelColor(p), QColor(206, 0, 205)) << c.what << " at " << p.x();
        for (QPoint p : c.blank)
            EXPECT_EQ(qAlpha(picture.pixel(p)), 0) << c.what << " at " << p.x();
        // After a reset no slot may be marked valid. The point values are not checked, because the
        // flags decide what is drawn.
        graph.ResetData();
        EXPECT_EQ(std::count(std::begin(graph.m_bValid), std::end(graph.m_bValid), 1), 0);
    }
}

}  // namespace
