/*
 * Edits the settings record that a recorder keeps on its memory card, on two pages that share one
 * window. m_config holds the values being edited and m_record the bytes a save starts from.
 * OnInitDialog builds the controls, binds them, lists the cards and loads the chosen card's
 * record; after that, handlers change m_config and LoadGUIConfig sets the controls from it. The
 * card's record stays untouched until OnButton2, which checks the version file, copies the edited
 * fields over m_record and replaces config.bin. The controls must exist before a card is listed or
 * loaded, because both steps look them up by id.
 */
#include "CSetupDlg2.h"

#include "CBitmapSlider.h"
#include "CDetailDlg.h"
#include "CInformation.h"
#include "CRavelkinApp.h"
#include "CRavelkinDlg.h"
#include "CTrackLookButton.h"
#include "CTransparentStatic.h"
#include "SkinTable.h"
#include "TextFormat.h"
#include "platform.h"
#include "zone.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

// The numbers after a label are event, normal, parking and the skin bitmap of the bar, so their
// order differs from the label's: "N20%, E60%, P20%" is 60, 20, 20. The shares of a row add up to
// 100. A row's position is also its row in combo 1098 and its value in m_nPresetIndex, and row 0
// is the default.
const std::array<SharePreset, 15> kSharePresets = {{
    {"N20%, E60%, P20%", 60, 20, 20, 527}, {"N30%, E50%, P20%", 50, 30, 20, 531},
    {"N40%, E40%, P20%", 40, 40, 20, 534}, {"N50%, E30%, P20%", 30, 50, 20, 536},
    {"N60%, E20%, P20%", 20, 60, 20, 522}, {"N20%, E50%, P30%", 50, 20, 30, 526},
    {"N30%, E40%, P30%", 40, 30, 30, 530}, {"N40%, E30%, P30%", 30, 40, 30, 533},
    {"N50%, E20%, P30%", 20, 50, 30, 535}, {"N20%, E40%, P40%", 40, 20, 40, 525},
    {"N30%, E30%, P40%", 30, 30, 40, 529}, {"N40%, E20%, P40%", 20, 40, 40, 532},
    {"N20%, E30%, P50%", 30, 20, 50, 524}, {"N30%, E20%, P50%", 20, 30, 50, 528},
    {"N20%, E20%, P60%", 20, 20, 60, 523},
}};

namespace {

constexpr int kPageBasic = 0;
constexpr int kPageSensitivity = 1;
// Equal to neither page number, so both page tests in CreateDefaultGUIConfig pass and the fields
// of both pages are reset.
constexpr int kBothPages = 2;

// Also the least width of the drop-down list: DetectQuorvaneDrive starts from these 300 pixels and
// widens the list for longer paths.
const QRect kCardBox(696, 33, 300, 18);
constexpr int kListMargin = 24;  // the drop-down list's frame and scroll bar
// Row i of combo 1087 stands for entry i, both when the box is filled and when a choice is read
// back. LoadGUIConfig passes the length 5 as a plain number, so a new entry means changing that
// too.
const int kNormalMinutes[] = {1, 2, 3, 5, 10};
// The sensitivity-tuning buttons: event G-sensor, parking G-sensor, motion.
const int kTuningButtons[] = {1095, 1096, 1097};
// Tied to the rows of combo 1088 in the same way, with the length 3 written out in LoadGUIConfig.
const int kEventMinutes[] = {1, 2, 3};

// Region notes of the time-zone rows that carry one, by zone name: the
// zones of the countries that have more than one zone in the table (183
// rows).
const std::map<QString, const char*> kZoneNotes = {
    {"Africa/Ceuta", "Ceuta & Melilla"},
    {"Africa/Kinshasa", "Dem. Rep. of Congo (west)"},
    {"Africa/Lubumbashi", "Dem. Rep. of Congo (east)"},
    {"America/Adak", "Alaska - western Aleutians"},
    {"America/Anchorage", "Alaska Time"},
    {"America/Araguaina", "Tocantins"},
    {"America/Argentina/Buenos_Aires", "Buenos Aires (BA, CF)"},
    {"America/Argentina/Catamarca", "Catamarca (CT), Chubut (CH)"},
    {"America/Argentina/Cordoba", "Argentina (most areas: CB, CC, CN, ER, FM, MN, SE, SF)"},
    {"America/Argentina/Jujuy", "Jujuy (JY)"},
    {"America/Argentina/La_Rioja", "La Rioja (LR)"},
    {"America/Argentina/Mendoza", "Mendoza (MZ)"},
    {"America/Argentina/Rio_Gallegos", "Santa Cruz (SC)"},
    {"America/Argentina/San_Juan", "San Juan (SJ)"},
    {"America/Argentina/Tucuman", "Tucuman (TM)"},
    {"America/Argentina/Ushuaia", "Tierra del Fuego (TF)"},
    {"America/Atikokan", "EST - ON (Atikokan), NU (Coral H)"},
    {"America/Bahia", "Bahia"},
    {"America/Belem", "Para (east), Amapa"},
    {"America/Blanc-Sablon", "AST - QC (Lower North Shore)"},
    {"America/Boa_Vista", "Roraima"},
    {"America/Boise", "Mountain - ID (south), OR (east)"},
    {"America/Cambridge_Bay", "Mountain - NU (west)"},
    {"America/Campo_Grande", "Mato Grosso do Sul"},
    {"America/Cancun", "Quintana Roo"},
    {"America/Chicago", "Central Time"},
    {"America/Chihuahua", "Chihuahua (most areas)"},
    {"America/Cuiaba", "Mato Grosso"},
    {"America/Danmarkshavn", "National Park (east coast)"},
    {"America/Dawson", "MST - Yukon (west)"},
    {"America/Dawson_Creek", "MST - BC (Dawson Cr, Ft St John)"},
    {"America/Denver", "Mountain Time"},
    {"America/Detroit", "Eastern - MI (most areas)"},
    {"America/Edmonton", "Mountain - AB, BC(E), NT(E), SK(W)"},
    {"America/Eirunepe", "Amazonas (west)"},
    {"America/Fortaleza", "Brazil (northeast: MA, PI, CE, RN, PB)"},
    {"America/Glace_Bay", "Atlantic - NS (Cape Breton)"},
    {"America/Godthab", "most of Greenland"},
    {"America/Goose_Bay", "Atlantic - Labrador (most areas)"},
    {"America/Guayaquil", "Ecuador (mainland)"},
    {"America/Halifax", "Atlantic - NS (most areas), PE"},
    {"America/Hermosillo", "Sonora"},
    {"America/Indiana/Indianapolis", "Eastern - IN (most areas)"},
    {"America/Indiana/Knox", "Central - IN (Starke)"},
    {"America/Indiana/Marengo", "Eastern - IN (Crawford)"},
    {"America/Indiana/Petersburg", "Eastern - IN (Pike)"},
    {"America/Indiana/Tell_City", "Central - IN (Perry)"},
    {"America/Indiana/Vevay", "Eastern - IN (Switzerland)"},
    {"America/Indiana/Vincennes", "Eastern - IN (Da, Du, K, Mn)"},
    {"America/Indiana/Winamac", "Eastern - IN (Pulaski)"},
    {"America/Inuvik", "Mountain - NT (west)"},
    {"America/Iqaluit", "Eastern - NU (most areas)"},
    {"America/Juneau", "Alaska - Juneau area"},
    {"America/Kentucky/Louisville", "Eastern - KY (Louisville area)"},
    {"America/Kentucky/Monticello", "Eastern - KY (Wayne)"},
    {"America/Los_Angeles", "Pacific Time"},
    {"America/Maceio", "Alagoas, Sergipe"},
    {"America/Manaus", "Amazonas (east)"},
    {"America/Mazatlan", "Baja California Sur, Nayarit (most areas), Sinaloa"},
    {"America/Menominee", "Central - MI (Wisconsin border)"},
    {"America/Merida", "Campeche, Yucatan"},
    {"America/Mexico_City", "Central Mexico"},
    {"America/Moncton", "Atlantic - New Brunswick"},
    {"America/Monterrey", "Durango; Coahuila, Nuevo Leon, Tamaulipas (most areas)"},
    {"America/Montreal", "Eastern Time - Quebec"},
    {"America/New_York", "Eastern Time"},
    {"America/Nipigon", "Eastern Time - Nipigon, Ontario"},
    {"America/Nome", "Alaska (west)"},
    {"America/Noronha", "Atlantic islands"},
    {"America/North_Dakota/Center", "Central - ND (Oliver)"},
    {"America/North_Dakota/New_Salem", "Central - ND (Morton rural)"},
    {"America/Pangnirtung", "Eastern Time - Pangnirtung, Nunavut"},
    {"America/Phoenix", "Mountain Standard Time - Arizona"},
    {"America/Porto_Velho", "Rondonia"},
    {"America/Rainy_River", "Central Time - Rainy River, Ontario"},
    {"America/Rankin_Inlet", "Central - NU (central)"},
    {"America/Recife", "Pernambuco"},
    {"America/Regina", "CST - SK (most areas)"},
    {"America/Resolute", "Central - NU (Resolute)"},
    {"America/Rio_Branco", "Acre"},
    {"America/Santiago", "most of Chile"},
    {"America/Sao_Paulo", "Brazil (southeast: GO, DF, MG, ES, RJ, SP, PR, SC, RS)"},
    {"America/Scoresbysund", "Scoresbysund/Ittoqqortoormiit"},
    {"America/Shiprock", "Mountain Time - Navajo"},
    {"America/St_Johns", "Newfoundland, Labrador (SE)"},
    {"America/Swift_Current", "CST - SK (midwest)"},
    {"America/Thule", "Thule/Pituffik"},
    {"America/Thunder_Bay", "Eastern Time - Thunder Bay, Ontario"},
    {"America/Tijuana", "Baja California"},
    {"America/Toronto", "Eastern - ON & QC (most areas)"},
    {"America/Vancouver", "Pacific - BC (most areas)"},
    {"America/Whitehorse", "MST - Yukon (east)"},
    {"America/Winnipeg", "Central - ON (west), Manitoba"},
    {"America/Yakutat", "Alaska - Yakutat"},
    {"America/Yellowknife", "Mountain Time - central Northwest Territories"},
    {"Antarctica/Casey", "Casey"},
    {"Antarctica/Davis", "Davis"},
    {"Antarctica/DumontDUrville", "Dumont-d'Urville"},
    {"Antarctica/Mawson", "Mawson"},
    {"Antarctica/McMurdo", "New Zealand time - McMurdo, South Pole"},
    {"Antarctica/Palmer", "Palmer"},
    {"Antarctica/Rothera", "Rothera"},
    {"Antarctica/South_Pole", "Amundsen-Scott Station, South Pole"},
    {"Antarctica/Syowa", "Syowa"},
    {"Antarctica/Vostok", "Vostok"},
    {"Arctic/Longyearbyen", "Svalbard"},
    {"Asia/Almaty", "most of Kazakhstan"},
    {"Asia/Anadyr", "Moscow+09 - Bering Sea"},
    {"Asia/Aqtau", "Mangghystau/Mankistau"},
    {"Asia/Aqtobe", "Aqtobe/Aktobe"},
    {"Asia/Choibalsan", "Dornod, Sukhbaatar"},
    {"Asia/Chongqing", "central China - Sichuan, Yunnan, Guangxi"},
    {"Asia/Harbin", "Heilongjiang, Jilin"},
    {"Asia/Hovd", "Bayan-Olgii, Hovd, Uvs"},
    {"Asia/Irkutsk", "Moscow+05 - Irkutsk, Buryatia"},
    {"Asia/Jakarta", "Java, Sumatra"},
    {"Asia/Jayapura", "New Guinea (West Papua / Irian Jaya), Malukus/Moluccas"},
    {"Asia/Kamchatka", "Moscow+09 - Kamchatka"},
    {"Asia/Kashgar", "west Tibet & Xinjiang"},
    {"Asia/Krasnoyarsk", "Moscow+04 - Krasnoyarsk area"},
    {"Asia/Kuala_Lumpur", "Malaysia (peninsula)"},
    {"Asia/Kuching", "Sabah, Sarawak"},
    {"Asia/Magadan", "Moscow+08 - Magadan"},
    {"Asia/Makassar", "Borneo (east, south), Sulawesi/Celebes, Bali, Nusa Tengarra, Timor (west)"},
    {"Asia/Novosibirsk", "Moscow+04 - Novosibirsk"},
    {"Asia/Omsk", "Moscow+03 - Omsk"},
    {"Asia/Oral", "West Kazakhstan"},
    {"Asia/Pontianak", "Borneo (west, central)"},
    {"Asia/Qyzylorda", "Qyzylorda/Kyzylorda/Kzyl-Orda"},
    {"Asia/Sakhalin", "Moscow+08 - Sakhalin Island"},
    {"Asia/Samarkand", "west Uzbekistan"},
    {"Asia/Shanghai", "east China - Beijing"},
    {"Asia/Tashkent", "east Uzbekistan"},
    {"Asia/Ulaanbaatar", "most of Mongolia"},
    {"Asia/Urumqi", "Xinjiang"},
    {"Asia/Vladivostok", "Moscow+07 - Amur River"},
    {"Asia/Yakutsk", "Moscow+06 - Lena River"},
    {"Asia/Yekaterinburg", "Moscow+02 - Urals"},
    {"Atlantic/Azores", "Azores"},
    {"Atlantic/Canary", "Canary Islands"},
    {"Atlantic/Jan_Mayen", "Jan Mayen"},
    {"Atlantic/Madeira", "Madeira Islands"},
    {"Australia/Adelaide", "South Australia"},
    {"Australia/Brisbane", "Queensland (most areas)"},
    {"Australia/Broken_Hill", "New South Wales (Yancowinna)"},
    {"Australia/Currie", "Tasmania - King Island"},
    {"Australia/Darwin", "Northern Territory"},
    {"Australia/Eucla", "Western Australia (Eucla)"},
    {"Australia/Hobart", "Tasmania"},
    {"Australia/Lindeman", "Queensland (Whitsunday Islands)"},
    {"Australia/Lord_Howe", "Lord Howe Island"},
    {"Australia/Melbourne", "Victoria"},
    {"Australia/Perth", "Western Australia (most areas)"},
    {"Australia/Sydney", "New South Wales - most locations"},
    {"Europe/Kaliningrad", "Moscow-01 - Kaliningrad"},
    {"Europe/Kiev", "Ukraine - most locations"},
    {"Europe/Lisbon", "Portugal (mainland)"},
    {"Europe/Madrid", "Spain (mainland)"},
    {"Europe/Moscow", "Moscow+00"},
    {"Europe/Samara", "Moscow+01 - Samara, Udmurtia"},
    {"Europe/Simferopol", "Crimea"},
    {"Europe/Uzhgorod", "Ruthenia"},
    {"Europe/Volgograd", "Moscow+00 - Volgograd"},
    {"Europe/Zaporozhye", "Zaporozh'ye, east Lugansk"},
    {"Pacific/Auckland", "most of New Zealand"},
    {"Pacific/Chatham", "Chatham Islands"},
    {"Pacific/Easter", "Easter Island"},
    {"Pacific/Enderbury", "Phoenix Islands"},
    {"Pacific/Galapagos", "Galapagos Islands"},
    {"Pacific/Gambier", "Gambier Islands"},
    {"Pacific/Honolulu", "Hawaii"},
    {"Pacific/Johnston", "Johnston Atoll"},
    {"Pacific/Kiritimati", "Line Islands"},
    {"Pacific/Kosrae", "Kosrae"},
    {"Pacific/Kwajalein", "Kwajalein"},
    {"Pacific/Majuro", "most of Marshall Islands"},
    {"Pacific/Marquesas", "Marquesas Islands"},
    {"Pacific/Midway", "Midway Islands"},
    {"Pacific/Ponape", "Pohnpei, Kosrae"},
    {"Pacific/Tahiti", "Society Islands"},
    {"Pacific/Tarawa", "Gilbert Islands"},
    {"Pacific/Truk", "Chuuk, Yap"},
    {"Pacific/Wake", "Wake Island"},
};

// A choice among values shown by a group of radio controls; a stored value
// that no control holds presses `other` (0: none) and stays as it is.
struct RadioGroup {
    // A name that rk_config_field must know; Get and Set look the field up by it on each use.
    const char* field;
    std::vector<std::pair<int, int>> controls;  // control id, value
    int other;
};

// This table drives the creation, the click handlers and the refresh of the radio buttons. A
// video_bitrate of 7, if it got as far as m_config, would press 1051 and remain 7 until a button
// is clicked; a video_fps without a control presses nothing, since no control has id 0. The places
// on the page are set separately in InitialBitmapButton.
const RadioGroup kRadioGroups[] = {
    {"video_bitrate", {{1049, 0}, {1050, 1}, {1051, 2}}, 1051},
    {"video_fps", {{1052, 0}, {1053, 1}, {1054, 2}, {1055, 3}, {1056, 4}}, 0},
    {"normal_recording", {{1066, 0}, {1069, 1}}, 1069},
    {"audio_disable", {{1070, 0}, {1071, 1}}, 1071},
    {"no_overlay_text", {{1072, 0}, {1073, 1}}, 1073},
    {"overwrite", {{1074, 1}, {1075, 0}}, 1075},
    {"no_auto_parking", {{1076, 0}, {1077, 1}}, 1077},
    {"speed_type", {{1093, 0}, {1100, 1}, {1104, 2}}, 1104},
    {"avout_type", {{1101, 0}, {1102, 1}}, 1102},
};

// An on/off field shown by one toggle button, which is pushed when the field holds 1.
struct Switch {
    int id;
    const char* field;
};
// The order matters: InitialBitmapButton pairs entry i with entry i of its list of nine places.
const Switch kSwitches[] = {
    {1057, "button_led"},           {1058, "led_recording"},         {1059, "alert_booting"},
    {1060, "alert_record_start"},   {1061, "alert_record_3g_event"}, {1062, "alert_storage_shortage"},
    {1063, "alert_record_mod_event"}, {1064, "alert_record_periodic"}, {1065, "alert_power_off"},
};

// A field set by a slider. The page decides both when ShowPage shows the slider and which page's
// defaults reset the field; y is its top edge, the left edge being 93 for each of them.
struct Slider {
    int id;
    const char* field;
    int page;
    int y;
};
// The range is not listed here because it is taken from the field's own low and high limits when
// the slider is made.
const Slider kSliders[] = {
    {1067, "brightness", kPageBasic, 316},          {1068, "alert_sound_volume", kPageBasic, 558},
    {1083, "g3_sensitivity_x", kPageSensitivity, 185}, {1084, "g3_sensitivity_y", kPageSensitivity, 211},
    {1089, "g3_sensitivity_z", kPageSensitivity, 237}, {1090, "g3_modsensitivity_x", kPageSensitivity, 319},
    {1091, "g3_modsensitivity_y", kPageSensitivity, 345}, {1092, "g3_modsensitivity_z", kPageSensitivity, 371},
    {1094, "mod_sensitivity", kPageSensitivity, 433},
};

// The fields the editor shows and so writes; every other byte of the record
// read from the card is written back as it was.
const char* const kEditedFields[] = {
    "Protected_Event", "Protected_Normal", "Protected_Parking", "brightness", "video_fps", "video_bitrate",
    "mod_sensitivity", "g3_sensitivity_x", "g3_sensitivity_y", "g3_sensitivity_z", "g3_modsensitivity_x",
    "g3_modsensitivity_y", "g3_modsensitivity_z", "time_zone_index", "alert_sound_volume", "alert_power_off",
    "alert_storage_shortage", "alert_booting", "alert_record_periodic", "alert_record_start",
    "alert_record_3g_event", "alert_record_mod_event", "audio_disable", "button_led", "led_recording",
    "normal_recording", "recording_type", "overwrite", "no_overlay_text", "no_auto_parking",
    "normal_recording_filesize", "g3_event_recording_filesize", "avout_type", "speed_type"};

// The name must be one that rk_config_field finds, because the pointer it returns is dereferenced
// without a test. A misspelt name in one of the tables above would therefore fail at run time, not
// at compile time.
int Get(const RKConfig& c, const char* field)
{
    return rk_config_get(c, *rk_config_field(field));
}

void Set(RKConfig& c, const char* field, int value)
{
    rk_config_set(c, *rk_config_field(field), value);
}

// Turns a stored value into a combo row: with kNormalMinutes, 5 gives row 3, while 4 is not in the
// list and gives -1, which LoadGUIConfig passes on to SetCurSel.
int IndexOf(const int* values, int count, int value)
{
    for (int i = 0; i < count; ++i)
        if (values[i] == value)
            return i;
    return -1;
}

// The fields of the sensitivity page; every other edited field is on the
// basic page.
bool OnSensitivityPage(const char* field)
{
    // The slider table is the only source: mod_sensitivity is found with the sensitivity page,
    // brightness is found with the basic page, and a field without a slider, such as overwrite,
    // falls through to false.
    for (const Slider& s : kSliders)
        if (std::strcmp(s.field, field) == 0)
            return s.page == kPageSensitivity;
    return false;
}

// The record a save starts from when the card holds none: zero bytes with
// the viewer's serial and name.
RKConfig ViewerRecord(const QString& version)
{
    RKConfig record{};
    // Twelve characters and the terminator make the 13 bytes, so RecordToKeep finds a terminator
    // in this text when it falls back on it.
    std::memcpy(record.serial_num, "02A1B2C3D4E5", 13);
    // snprintf cuts a version that is too long to the size of name and still ends it with a
    // terminator.
    std::snprintf(record.name, sizeof record.name, "dorqaVM470-%s", qPrintable(version));
    return record;
}

// The record a save starts from: the card's own with each damaged field
// (a value outside its domain, a text without its terminator) replaced by
// its factory value, so that the serial and whatever else survived the
// damage reach the card again.
RKConfig RecordToKeep(const RKConfig& read, const QString& version)
{
    // Works on a copy, so the caller can still test the record as it was read; Load_RK_Config
    // decides from that one whether the card was damaged.
    RKConfig kept = read;
    rk_config_fall_back(kept, RKFallBack::AllFields);
    const RKConfig viewer = ViewerRecord(version);
    // memchr looks through the whole array because a text without a terminator has no length to
    // measure. An empty text passes, its first byte being the terminator. The copy takes the full
    // array, so nothing of the damaged text is left behind the new one.
    if (!std::memchr(kept.serial_num, '\0', sizeof kept.serial_num))
        std::memcpy(kept.serial_num, viewer.serial_num, sizeof kept.serial_num);
    if (!std::memchr(kept.name, '\0', sizeof kept.name))
        std::memcpy(kept.name, viewer.name, sizeof kept.name);
    return kept;
}

// Paints a combo box's chosen text elided in the middle, so the end of a
// long card path stays readable in a narrow box.
class MiddleElidedLabel : public QObject {
public:
    using QObject::QObject;

protected:
    // Takes over the painting of the box completely: returning true for a paint event keeps the
    // box from drawing itself, and returning false lets other events take their normal way. The
    // filter may be installed on a QComboBox only, because watched is cast without a check.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        auto* combo = static_cast<QComboBox*>(watched);
        QStylePainter painter(combo);
        QStyleOptionComboBox option;
        option.initFrom(combo);
        // The style draws the parts named here, so the frame and the arrow need this as well as
        // the text field.
        option.subControls = QStyle::SC_All;
        // An open list makes the box look pressed, as it does when the box paints itself.
        if (combo->view()->isVisible())
            option.state |= QStyle::State_On;
        // The style decides how much room the frame and the arrow take, so the width left for the
        // text is asked of it with the option filled in above.
        const QRect field =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        option.currentText = combo->fontMetrics().elidedText(combo->currentText(), Qt::ElideMiddle, field.width());
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
        return true;
    }
};

// The localised text that says why a card file could not be written.
int FileErrorKey(int error)
{
    // Maps errno values to keys for Text(). A read-only file system counts as refused access, and
    // a used-up quota counts as a full disk, since the user meets the same obstacle in each case.
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return CRavelkinDlg::kTextFileAccess;
    case EIO:
        return CRavelkinDlg::kTextFileHardware;
    case ENOSPC:
    case EDQUOT:
        return CRavelkinDlg::kTextDiskFull;
    default:
        return CRavelkinDlg::kTextFileUnknown;
    }
}

// The folder component of parent named like name without regard to case,
// made with name's spelling when missing and create is set.
QString SubFolder(const QString& parent, const char* name, bool create)
{
    // A folder already on the card is used under its own spelling, so a difference in case does
    // not lead to a second folder beside it.
    const QString found = FindFileNoCase(parent, name);
    if (!found.isEmpty())
        return found;
    // An empty result means either that the folder is missing and was not to be made, or that
    // making it failed. QDir::mkdir makes one level and needs the parent to exist, which is why
    // CardConfigFolder goes down level by level.
    if (!create || !QDir(parent).mkdir(name))
        return {};
    return parent + "/" + name;
}

// The text of one time-zone row: the zone name, then a space and the note if there is one.
// America/Denver becomes "America/Denver Mountain Time"; a zone without a note shows its bare
// name.
QString ZoneRow(int index)
{
    QString row = QString::fromLatin1(zone_name(index));
    auto note = kZoneNotes.find(row);
    if (note != kZoneNotes.end())
        row += QString(" ") + note->second;
    return row;
}

}  // namespace

// Empty if either level is missing or cannot be made. Loading passes create as false and so leaves
// the card as it is; saving passes true.
QString CardConfigFolder(const QString& card, bool create)
{
    const QString camera = SubFolder(card, "Quorvane", create);
    return camera.isEmpty() ? QString() : SubFolder(camera, "Config", create);
}

CSetupDlg2::CSetupDlg2(CRavelkinDlg* mainDlg) : CDialog(mainDlg), m_pMainDlg(mainDlg)
{
    m_nCaptionHeight = 51;
    // GetServerVer compares the second word of the card's version file with this text, and
    // ViewerRecord puts it into the name of a new record.
    m_strVersion = nGPS ? "3.010G" : "3.010";
}

// The order of the steps is fixed: the controls are made first, since finding the cards fills
// combo 1085 and loading the record sets nearly the whole window.
BOOL CSetupDlg2::OnInitDialog()
{
    setFixedSize(1014, 717);
    // Placed relative to the main window; without one the dialog keeps its default position.
    if (m_pMainDlg)
        move(m_pMainDlg->mapToGlobal(QPoint(5, 35)));
    InitialBitmapButton();
    BindControls();
    DetectQuorvaneDrive();
    // DetectQuorvaneDrive ends the dialog when it finds no card, and then there is no record to
    // load.
    if (!IsModalRunning())
        return TRUE;
    Load_RK_Config();
    // Told once the editor is on screen, over the values it speaks of.
    QTimer::singleShot(0, this, [this] { TellIfDamaged(); });
    return TRUE;
}

// Makes the controls of both pages at once and lets ShowPage hide those of the other page.
// Switching pages therefore creates nothing, and LoadGUIConfig can set a control whether or not it
// is visible.
void CSetupDlg2::InitialBitmapButton()
{
    const int language = nLANGUAGE;
    const bool english = language == 2;
    // Returns the button so that the caller can set it up further, as is done below for the toggle
    // buttons.
    auto button = [this](int id, std::array<UINT, 4> bitmaps, QRect place) {
        auto* b = new CTrackLookButton(this, id);
        b->LoadBitmaps(bitmaps[0], bitmaps[1], bitmaps[2], bitmaps[3]);
        b->MoveWindow(place.x(), place.y(), place.width(), place.height());
        return b;
    };
    button(1081, english ? std::array<UINT, 4>{493, 491, 0, 494} : std::array<UINT, 4>{476, 477, 0, 475},
           {17, 61, 196, 27});
    button(1082, english ? std::array<UINT, 4>{492, 490, 0, 489} : std::array<UINT, 4>{479, 474, 0, 478},
           {213, 61, 196, 27});

    struct Bottom {
        int id;
        std::array<UINT, 4> korean, english;
        int x[3], w[3];
    };
    // x and w hold three layouts, in the order: other languages, language 2, language 3. The
    // bitmaps know two sets only, so language 3 uses the korean pictures with its own widths:
    // button 1044 is 91 wide at x 327 in language 2, and 117 wide at x 307 in language 3.
    const Bottom bottoms[] = {
        {1044, {290, 291, 0, 289}, {332, 333, 0, 336}, {307, 327, 307}, {113, 91, 117}},
        {1045, {293, 294, 0, 292}, {340, 339, 0, 337}, {487, 468, 487}, {113, 117, 117}},
        {1046, {287, 288, 0, 286}, {330, 329, 0, 331}, {607, 595, 607}, {113, 91, 117}},
    };
    const int lang = language == 2 ? 1 : language == 3 ? 2 : 0;
    for (const Bottom& b : bottoms)
        button(b.id, english ? b.english : b.korean, {b.x[lang], 671, b.w[lang], 30});

    // Made at the origin with a common size and placed by the lines that follow, because the
    // groups are laid out differently. A control added to kRadioGroups stays in the top left
    // corner until it gets a place below.
    for (const RadioGroup& group : kRadioGroups)
        for (const auto& [id, value] : group.controls)
            button(id, {327, 0, 0, 326}, {0, 0, 85, 15});
    const int bitrateX[] = {40, 186, 332};
    for (int i = 0; i < 3; ++i)
        GetDlgItem(1049 + i)->setGeometry(bitrateX[i], 229, 65, 15);
    // Steps of 73 pixels put the five buttons at x 40, 113, 186, 259 and 332. They are 50 wide, so
    // that neighbours do not overlap.
    for (int i = 0; i < 5; ++i)
        GetDlgItem(1052 + i)->setGeometry(40 + 73 * i, 274, 50, 15);
    // The first control of each two-way group and its y. The partner has the next id, except that
    // 1066 goes with 1069.
    const std::pair<int, int> pairs[] = {{1066, 164}, {1070, 209}, {1072, 254}, {1074, 400}, {1076, 505}};
    for (const auto& [first, y] : pairs) {
        GetDlgItem(first)->move(534, y);
        GetDlgItem(first == 1066 ? 1069 : first + 1)->move(754, y);
    }
    GetDlgItem(1093)->move(534, 300);
    GetDlgItem(1100)->move(681, 300);
    GetDlgItem(1104)->move(827, 300);
    GetDlgItem(1101)->move(41, 620);
    GetDlgItem(1102)->move(259, 620);

    const QPoint switchPlaces[] = {{41, 413}, {260, 413}, {41, 458}, {260, 458}, {41, 478},
                                   {260, 478}, {41, 498}, {260, 498}, {41, 518}};
    // m_bToggle is set on these buttons alone; radio buttons are pressed and released as a group
    // by LoadGUIConfig.
    for (size_t i = 0; i < std::size(kSwitches); ++i)
        button(kSwitches[i].id, {256, 0, 0, 255}, {switchPlaces[i].x(), switchPlaces[i].y(), 85, 15})->m_bToggle = TRUE;

    for (const Slider& s : kSliders) {
        auto* slider = new CBitmapSlider(this, s.id);
        slider->SetBitmapChannel(s.id == 1067 ? 328 : 285, s.id == 1067 ? 328 : 285);
        slider->SetBitmapThumb(295, 296);
        slider->DrawFocusRect(FALSE);
        // Taking the limits from the field's description keeps slider and record in agreement: a
        // change of the field's range reaches the slider without an edit here.
        const RKField* field = rk_config_field(s.field);
        slider->SetRange(field->low, field->high);
        slider->move(93, s.y);
    }

    auto combo = [this](int id, QRect place) {
        auto* c = new CComboBox(this, id);
        c->MoveWindow(place.x(), place.y(), place.width(), place.height());
        return c;
    };
    // The card box reaches left into the empty title band: a card is a
    // folder path here, and its end names the card.
    QComboBox* cards = combo(1085, kCardBox)->Control();
    // The box is the filter's parent, so Qt deletes the filter together with the box.
    cards->installEventFilter(new MiddleElidedLabel(cards));
    CComboBox* zones = combo(1086, {40, 143, 441, 18});
    // Rows are added in table order because the row number is the stored value: BindControls puts
    // GetCurSel straight into time_zone_index. Sorting or skipping rows would store wrong zones.
    for (int i = 0; i < kZoneCount; ++i)
        zones->AddString(ZoneRow(i));
    CComboBox* normal = combo(1087, {640, 345, 50, 18});
    for (int minutes : kNormalMinutes)
        normal->AddString(QString::number(minutes));
    CComboBox* event = combo(1088, {926, 345, 50, 18});
    for (int minutes : kEventMinutes)
        event->AddString(QString::number(minutes));
    // Row i must remain preset i, since OnSelchangeCombo6 uses the row as an index into the table.
    CComboBox* presets = combo(1098, {773, 439, 203, 20});
    for (const SharePreset& preset : kSharePresets)
        presets->AddString(preset.text);

    button(1099, english ? std::array<UINT, 4>{540, 0, 0, 539} : std::array<UINT, 4>{538, 0, 0, 537},
           {773, 422, language == 1 ? 201 : 215, 13});
    button(1106, {550, 0, 0, 550}, {522, 278, 481, 42});  // covers the speed units without GPS
    const int tuneY[] = {164, 298, 412};
    for (int i = 0; i < 3; ++i)
        button(kTuningButtons[i], english ? std::array<UINT, 4>{487, 488, 0, 486} : std::array<UINT, 4>{483, 481, 0, 482},
               english ? QRect(363, tuneY[i], 128, 16) : QRect(418, tuneY[i], language == 3 ? 69 : 63, 16));

    auto* motion = new CTransparentStatic(this, 1105);
    motion->m_bSetTextColor = TRUE;
    motion->m_crText = RGB(157, 157, 157);
    motion->setFont(LogFont("Tahoma", 13, 400));
    motion->MoveWindow(99, english ? 447 : 451, 60, 14);
    // Comes last because ShowPage goes through the children that exist at this moment; a control
    // made after it would keep its own visibility until the next change of page.
    ShowPage();
}

// Connects the controls to m_config. Handlers of radio buttons and switches store the value and
// then call LoadGUIConfig, so what the buttons show is derived from the stored value and not kept
// separately.
void CSetupDlg2::BindControls()
{
    OnCommand(1044, [this] { OnButton1(); });
    OnCommand(1045, [this] { OnButton2(); });
    OnCommand(1046, [this] { OnButton3(); });
    OnCommand(1081, [this] { OnButtonTab1(); });
    OnCommand(1095, [this] { OnButtonAdv1(); });
    OnCommand(1096, [this] { OnButtonAdv2(); });
    OnCommand(1097, [this] { OnButtonAdv3(); });
    OnCommand(1082, [this] { OnButtonTab2(); });
    for (const RadioGroup& group : kRadioGroups)
        for (const auto& [id, value] : group.controls)
            OnCommand(id, [this, field = group.field, value = value] {
                // Storing first and refreshing afterwards releases the other buttons of the group.
                // The refresh covers the whole window because one field can affect other controls:
                // overwrite also enables or disables the preset box.
                Set(m_config, field, value);
                LoadGUIConfig();
            });
    for (const Switch& s : kSwitches)
        OnCommand(s.id, [this, s] {
            // The stored value is the opposite of what GetCheckBut reports: a button reported as
            // checked stores 0, otherwise 1. LoadGUIConfig then sets the button from the field.
            const bool shown = Item<CTrackLookButton>(s.id)->GetCheckBut();
            Set(m_config, s.field, shown ? 0 : 1);
            LoadGUIConfig();
        });
    OnCommand(1085, CBN_SELCHANGE, [this] { OnSelchangeCombo1(); });
    // The row is the zone index itself, so no table stands between them.
    OnCommand(1086, CBN_SELCHANGE, [this] { m_config.time_zone_index = Item<CComboBox>(1086)->GetCurSel(); });
    // The record holds minutes and not the row: choosing row 4 stores 10.
    OnCommand(1087, CBN_SELCHANGE,
              [this] { m_config.normal_recording_filesize = kNormalMinutes[Item<CComboBox>(1087)->GetCurSel()]; });
    OnCommand(1088, CBN_SELCHANGE, [this] {
        m_config.g3_event_recording_filesize = kEventMinutes[Item<CComboBox>(1088)->GetCurSel()];
    });
    OnCommand(1098, CBN_SELCHANGE, [this] { OnSelchangeCombo6(); });
    // Sent with the slider's id and its position. The position is stored as it comes, since the
    // slider's range is the range of the field.
    OnMessage(WM_BITMAPSLIDER_MOVED, [this](WPARAM id, LPARAM position) {
        for (const Slider& s : kSliders)
            if (s.id == int(id))
                Set(m_config, s.field, int(position));
        if (id == 1094)
            SetMotionLabel(int(position));
        return LRESULT(0);
    });
    // During a move only the motion caption follows the thumb; m_config changes with
    // WM_BITMAPSLIDER_MOVED.
    OnMessage(WM_BITMAPSLIDER_MOVING, [this](WPARAM id, LPARAM position) {
        if (id == 1094)
            SetMotionLabel(int(position));
        return LRESULT(0);
    });
}

// Lists the removable drives that carry the version file, its path matched without regard to case,
// and selects one of them. It loads no record; that is left to the caller.
void CSetupDlg2::DetectQuorvaneDrive()
{
    auto* cards = Item<CComboBox>(1085);
    // Box and m_arrCards are emptied and filled together, so that row i remains m_arrCards[i], on
    // which CurrentCard relies.
    cards->ResetContent();
    m_arrCards.clear();
    QComboBox* box = cards->Control();
    int widest = kCardBox.width();
    for (const std::string& root : desktop::RemovableDriveRoots())
        if (!desktop::ResolveNoCase(root, "Quorvane/Config/version.bin").empty()) {
            m_arrCards << QString::fromStdString(root);
            box->setItemData(cards->AddString(m_arrCards.back()), m_arrCards.back(), Qt::ToolTipRole);
            widest = std::max(widest, box->fontMetrics().horizontalAdvance(m_arrCards.back()) + kListMargin);
        }
    // The list may be wider than the box, so a long path can be read in full there although the
    // box itself shortens it.
    box->view()->setMinimumWidth(widest);
    // Without a card there is nothing to edit: the user is told and the dialog ends. Returning
    // here also keeps m_arrCards[chosen] below from being read on an empty list.
    if (m_arrCards.isEmpty()) {
        ShowMessage(Text(18));
        EndDialog(1);
        return;
    }
    // The first card is the default. If the current directory lies on a removable drive that has
    // the version file, the first listed card that begins with that drive's root is chosen
    // instead.
    int chosen = 0;
    const std::string own = desktop::DriveRootOf(theApp.m_strCurrentDir.toStdString());
    if (desktop::IsRemovableDrive(own) && !desktop::ResolveNoCase(own, "Quorvane/Config/version.bin").empty())
        for (int i = 0; i < m_arrCards.size(); ++i)
            if (m_arrCards[i].startsWith(QString::fromStdString(own))) {
                chosen = i;
                break;
            }
    cards->SetCurSel(chosen);
    box->setToolTip(m_arrCards[chosen]);
}

QString CSetupDlg2::CurrentCard() const
{
    // A row of -1 means that nothing is selected and gives an empty path, which OnButton2 takes as
    // nothing to save.
    const int index = Item<CComboBox>(1085)->GetCurSel();
    return index < 0 ? QString() : m_arrCards.value(index);
}

// Reads the selected card into m_record and m_config and refreshes the controls. The result says
// whether a record of full size was read; a damaged one counts as read, and a missing or short one
// leads to the defaults.
BOOL CSetupDlg2::Load_RK_Config()
{
    // Cleared first because this runs again for each card chosen, and the state of the previous
    // card must not carry over.
    m_bRecordRead = false;
    m_bRecordDamaged = false;
    const QString folder = CardConfigFolder(CurrentCard(), false);
    // The empty name stands for a missing folder or file, and the test below then skips opening
    // it.
    QFile file(folder.isEmpty() ? QString() : FindFileNoCase(folder, "config.bin"));
    QByteArray bytes;
    if (!file.fileName().isEmpty() && file.open(QIODevice::ReadOnly))
        bytes = file.read(kRKConfigSize);
    // A file shorter than the record counts as no record, and bytes beyond the record's size are
    // not read. The check must come before the decoding, whose span has a fixed length and would
    // otherwise reach past the end of the data.
    if (bytes.size() == int(kRKConfigSize)) {
        const RKConfig read = rk_config_decode(std::span<const uint8_t, kRKConfigSize>(
            reinterpret_cast<const uint8_t*>(bytes.constData()), kRKConfigSize));
        m_bRecordRead = true;
        // Judged on the record as read; the copy made next has its damaged fields already replaced
        // and would not show the damage.
        m_bRecordDamaged = !rk_config_valid(read);
        m_record = RecordToKeep(read, m_strVersion);
        LoadGUIConfigFromStructure(read);
    } else {
        // No record to keep: the new one starts from zero bytes with the
        // viewer's serial and name.
        m_record = ViewerRecord(m_strVersion);
        // Sets only the edited fields of m_config. Others may still hold values of the card shown
        // before, which does no harm, since a save takes those from m_record.
        CreateDefaultGUIConfig(kBothPages);
    }
    LoadGUIConfig();
    return m_bRecordRead;
}

void CSetupDlg2::TellIfDamaged()
{
    // The first call comes from a timer, and the dialog may have been ended by then; in that case
    // the message is dropped.
    if (m_bRecordDamaged && IsModalRunning())
        ShowMessage(Text(CRavelkinDlg::kTextDamagedSettings));
}

// Takes the record as read, makes it the edited state and finds the preset that matches its
// shares.
void CSetupDlg2::LoadGUIConfigFromStructure(const RKConfig& record)
{
    m_config = record;
    // A value outside its field's domain shows, and is saved as, the
    // field's factory value.
    rk_config_fall_back(m_config, RKFallBack::AllFields);
    // Stays -1 when the three shares fit no preset. The box then has no row and no bar is drawn,
    // but the shares remain in m_config and are saved unchanged unless the user picks a preset.
    // Shares of event 40, normal 30 and parking 30 give index 6. No two presets are alike, so at
    // most one can match.
    m_nPresetIndex = -1;
    for (size_t i = 0; i < kSharePresets.size(); ++i) {
        const SharePreset& p = kSharePresets[i];
        if (p.event == m_config.Protected_Event && p.normal == m_config.Protected_Normal &&
            p.parking == m_config.Protected_Parking)
            m_nPresetIndex = int(i);
    }
}

// Carries values one way, from m_config to the controls, and can be called after any change. A
// value that a control cannot show is left as it is in m_config.
void CSetupDlg2::LoadGUIConfig()
{
    for (const RadioGroup& group : kRadioGroups) {
        const int value = Get(m_config, group.field);
        // Starts with the group's fallback button, and a control that holds the value replaces it.
        // For overwrite, 1 presses 1074, while 0 and values without a control press 1075.
        int pressed = group.other;
        for (const auto& [id, v] : group.controls)
            if (v == value)
                pressed = id;
        for (const auto& [id, v] : group.controls)
            Item<CTrackLookButton>(id)->SetButtonPush(id == pressed);
    }
    for (const Switch& s : kSwitches)
        Item<CTrackLookButton>(s.id)->SetButtonPush(Get(m_config, s.field) == 1);
    for (const Slider& s : kSliders)
        Item<CBitmapSlider>(s.id)->SetPos(Get(m_config, s.field));
    // An index outside the zone table would name no row, so -1 is passed instead.
    const int zone = m_config.time_zone_index;
    Item<CComboBox>(1086)->SetCurSel(zone >= 0 && zone < kZoneCount ? zone : -1);
    Item<CComboBox>(1087)->SetCurSel(IndexOf(kNormalMinutes, 5, m_config.normal_recording_filesize));
    Item<CComboBox>(1088)->SetCurSel(IndexOf(kEventMinutes, 3, m_config.g3_event_recording_filesize));
    Item<CComboBox>(1098)->SetCurSel(m_nPresetIndex);
    // The shares can be chosen only while overwrite is not 1. Disabling the box leaves them in
    // m_config, so they are still saved and are there again when the box is enabled.
    const bool quotas = m_config.overwrite != 1;
    Item<CComboBox>(1098)->EnableWindow(quotas);
    Item<CTrackLookButton>(1099)->SetButtonPush(quotas);
    SetMotionLabel(m_config.mod_sensitivity);
    // The share bar is painted by OnEraseBkgnd and is no control of its own, so a new preset index
    // becomes visible through a repaint.
    update();
}

RKConfig CSetupDlg2::SaveGUIConfigToStructure() const
{
    // Starts from the card's record and lays the edited fields over it. A field with a control on
    // the page must also be named in kEditedFields, or its change would be lost here. m_record
    // itself is not changed, so a failed save can be repeated.
    RKConfig record = m_record;
    for (const char* field : kEditedFields)
        Set(record, field, Get(m_config, field));
    return record;
}

// Resets the edited fields of one page, or of both with kBothPages, in m_config; the caller
// refreshes the controls.
void CSetupDlg2::CreateDefaultGUIConfig(int page)
{
    // The factory values are the record's own, those the recorder starts from.
    for (const char* name : kEditedFields) {
        const RKField& field = *rk_config_field(name);
        // Each field is skipped only when the other page is asked for. With kPageBasic, brightness
        // is reset and mod_sensitivity is not; with kPageSensitivity it is the reverse.
        if (OnSensitivityPage(name) ? page != kPageBasic : page != kPageSensitivity)
            rk_config_set(m_config, field, field.fallback);
    }
    // The shares and the time zone belong to the basic page, so a reset of the sensitivity page
    // must end before them.
    if (page == kPageSensitivity)
        return;
    // The editor starts the shares at its first preset and the time zone at
    // that of the interface's language.
    m_nPresetIndex = 0;
    // The loop has just given these fields their factory values; they are overwritten so that the
    // shares agree with preset index 0: event 60, normal 20, parking 20.
    m_config.Protected_Event = kSharePresets[0].event;
    m_config.Protected_Normal = kSharePresets[0].normal;
    m_config.Protected_Parking = kSharePresets[0].parking;
    // These are positions in the zone table, the same numbers as the rows of combo 1086, and they
    // hold only as long as the table keeps its order.
    m_config.time_zone_index = nLANGUAGE == 1 ? 256 : nLANGUAGE == 3 ? 259 : 306;
}

// Tells whether the card's version file fits this viewer. An empty path, a file that cannot be
// opened, an empty file and a wrong version are refused with the same message, so the caller need
// not add one.
BOOL CSetupDlg2::GetServerVer(const QString& path)
{
    QFile file(path);
    // Read only: a write-protected card is refused by the write itself,
    // which says that the card cannot be written.
    bool accepted = !path.isEmpty() && file.open(QIODevice::ReadOnly);
    if (accepted) {
        // The recorder reads the first two whitespace-separated words.
        const QStringList words =
            QString::fromLatin1(file.read(40)).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        if (!words.isEmpty()) {
            // value(1) gives an empty text when there is no second word, and the comparison then
            // fails.
            QString client = words.value(1).left(6);
            // Without GPS the text compared has five characters, so a sixth one is dropped unless
            // the word ends in G: "3.0101" becomes "3.010" and fits, while "3.010G" keeps its G
            // and is refused.
            if (!nGPS && !client.endsWith('G'))
                client = client.left(5);
            // The first word is compared as a number, so "3.010" and "3.01" both pass; the second
            // must match exactly. With GPS, a file holding "3.010 3.010G" is accepted.
            accepted = words[0].left(5).toDouble() == 3.01 && client == m_strVersion;
        }
    }
    if (!accepted)
        ShowMessage(Text(15));
    return accepted;
}

// Puts the page on view back to its defaults. The other page keeps its edits, and the card is not
// written until OnButton2.
void CSetupDlg2::OnButton1()
{
    CreateDefaultGUIConfig(m_nPage);
    LoadGUIConfig();
}

// Saves to the selected card. Each failure shows a message and returns with the dialog still open
// and m_config intact, so the user can try again.
void CSetupDlg2::OnButton2()
{
    const QString card = CurrentCard();
    if (card.isEmpty())
        return;
    const QString folder = CardConfigFolder(card, true);
    if (folder.isEmpty()) {
        // The text is chosen from errno, so no call that could change it may be put between the
        // failed attempt and this line.
        ShowMessage(Text(FileErrorKey(errno)));
        return;
    }
    // Checked before config.bin is touched; GetServerVer has already told the user why it refused.
    if (!GetServerVer(FindFileNoCase(folder, "version.bin")))
        return;
    uint8_t bytes[kRKConfigSize];
    rk_config_encode(SaveGUIConfigToStructure(), bytes);
    // An existing file is replaced under the spelling it has on the card; the lower-case name is
    // used only for a new one.
    QString target = FindFileNoCase(folder, "config.bin");
    if (target.isEmpty())
        target = folder + "/config.bin";
    // The length is given explicitly because the record contains zero bytes, at which a plain C
    // string would end.
    const int error =
        desktop::ReplaceFile(target.toStdString(), std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
    if (error) {
        ShowMessage(Text(FileErrorKey(error)));
        return;
    }
    // Only a record that reached the card makes the recorder rebuild its zone file.
    const QString zoneFile = FindFileNoCase(folder, "timezone.bin");
    if (!zoneFile.isEmpty())
        QFile::remove(zoneFile);
    // Without a main window Text() would be empty and the path would not appear, so "%s" serves as
    // the format and the message is the card's path alone.
    ShowMessage(FormatString(m_pMainDlg ? Text(19) : QString("%s"), card));
    EndDialog(1);
}

void CSetupDlg2::OnButton3()
{
    // The edits exist only in m_config, so leaving here drops them. The result 2 differs from the
    // 1 given after a save.
    EndDialog(2);
}

// Changing pages does not touch m_config, so edits on the page left behind are kept and are
// included in a save.
void CSetupDlg2::OnButtonTab1()
{
    m_nPage = kPageBasic;
    ShowPage();
}

void CSetupDlg2::OnButtonTab2()
{
    m_nPage = kPageSensitivity;
    ShowPage();
}

// Choosing another card loads its record over m_config, so unsaved edits for the previous card are
// lost. The damage message can be shown at once because the dialog is already on screen.
void CSetupDlg2::OnSelchangeCombo1()
{
    Item<CComboBox>(1085)->Control()->setToolTip(CurrentCard());
    Load_RK_Config();
    TellIfDamaged();
}

void CSetupDlg2::OnSelchangeCombo6()
{
    const int index = Item<CComboBox>(1098)->GetCurSel();
    // Without a selected row there is no preset to copy, and -1 must not be used as an index.
    if (index < 0)
        return;
    m_nPresetIndex = index;
    m_config.Protected_Event = kSharePresets[size_t(index)].event;
    m_config.Protected_Normal = kSharePresets[size_t(index)].normal;
    m_config.Protected_Parking = kSharePresets[size_t(index)].parking;
    // Repaints just the area of the share bar. Its corner, 773 and 468, must match the point at
    // which OnEraseBkgnd draws the bar.
    update(773, 468, 201, 8);
}

// Decides the visibility of each child window from its id and the current page, and shows the
// matching tab as pushed.
void CSetupDlg2::ShowPage()
{
    const bool basic = m_nPage == kPageBasic;
    Item<CTrackLookButton>(1081)->SetButtonPush(basic);
    Item<CTrackLookButton>(1082)->SetButtonPush(!basic);
    for (QObject* child : children()) {
        // The children can include objects that are not CWnd windows; those are passed over.
        auto* wnd = dynamic_cast<CWnd*>(child);
        if (!wnd)
            continue;
        const int id = wnd->GetDlgCtrlID();
        // Names the sensitivity controls that are not sliders; the loop below adds the sliders by
        // their page. A control found in neither place counts as belonging to the basic page, so a
        // new one for the sensitivity page must be entered here or in kSliders.
        bool sensitivityControl = id == 1105 || std::find(std::begin(kTuningButtons), std::end(kTuningButtons), id) !=
                                                      std::end(kTuningButtons);
        for (const Slider& s : kSliders)
            if (s.id == id)
                sensitivityControl = s.page == kPageSensitivity;
        // The card box, the two tabs and the three bottom buttons stay visible on both pages.
        const bool everyPage = id == 1085 || id == 1081 || id == 1082 || (id >= 1044 && id <= 1046);
        const bool speed = id == 1093 || id == 1100 || id == 1104;
        bool visible = everyPage || (sensitivityControl ? !basic : basic);
        if (speed)
            visible = visible && nGPS;
        // Takes the place of the three speed buttons: on the basic page either they or this cover
        // are shown, depending on nGPS.
        if (id == 1106)
            visible = basic && !nGPS;
        wnd->setVisible(visible);
    }
    update();
}

// The tuning dialog in its G mode on three sensitivity fields (x, y, z).
void CSetupDlg2::TuneGSensitivities(int mode, const char* const fields[3])
{
    // The dialog works on its own copy of the values; m_config changes only if it is closed with
    // IDOK. The order x, y, z of fields must be the order in which the dialog takes and returns
    // them.
    CDetailDlg dlg(m_pMainDlg);
    dlg.m_nTuneMode = mode;
    int values[3];
    for (int axis = 0; axis < 3; ++axis)
        values[axis] = Get(m_config, fields[axis]);
    dlg.SetSensitivities(values);
    if (dlg.DoModal() != IDOK)
        return;
    dlg.GetSensitivities(values);
    for (int axis = 0; axis < 3; ++axis)
        Set(m_config, fields[axis], values[axis]);
    LoadGUIConfig();
}

// The same path as OnButtonAdv2, with another mode and other fields: the three values go to the
// tuning dialog and come back together.
void CSetupDlg2::OnButtonAdv1()
{
    const char* const fields[] = {"g3_sensitivity_x", "g3_sensitivity_y", "g3_sensitivity_z"};
    TuneGSensitivities(2, fields);
}

void CSetupDlg2::OnButtonAdv2()
{
    const char* const fields[] = {"g3_modsensitivity_x", "g3_modsensitivity_y", "g3_modsensitivity_z"};
    TuneGSensitivities(3, fields);
}

// Handles a single value and so does without TuneGSensitivities. After IDOK the refresh moves
// slider 1094 and renews its caption.
void CSetupDlg2::OnButtonAdv3()
{
    CDetailDlg dlg(m_pMainDlg);
    dlg.m_nTuneMode = 1;
    dlg.m_nMotionSens = m_config.mod_sensitivity;
    if (dlg.DoModal() != IDOK)
        return;
    m_config.mod_sensitivity = dlg.m_nMotionSens;
    LoadGUIConfig();
}

// Called while the slider moves, when it has moved and on each refresh, so the caption follows the
// thumb as well as values set elsewhere.
void CSetupDlg2::SetMotionLabel(int sensitivity)
{
    Item<CTransparentStatic>(1105)->SetWindowText(MotionCaption(sensitivity));
}

// The texts belong to the main window; without one the result is empty. The key is used directly
// as an index into m_strText.
QString CSetupDlg2::Text(int key) const
{
    return m_pMainDlg ? m_pMainDlg->m_strText[key] : QString();
}

// Returns after the user has closed the box, so in OnButton2 the dialog ends only once the message
// has been read.
void CSetupDlg2::ShowMessage(const QString& text)
{
    CInformation box(this);
    box.m_strMessage = text;
    box.DoModal();
}

// Paints from back to front: black, the picture of the current page, then the share bar. The bar
// belongs to the basic page, and the index is tested first because -1 turned into size_t would
// point far outside the table.
void CSetupDlg2::OnEraseBkgnd(QPainter& painter)
{
    painter.fillRect(rect(), Qt::black);
    const bool basic = m_nPage == kPageBasic;
    painter.drawImage(QPoint(0, 0), basic ? theApp.m_bmpSetupBack : theApp.m_bmpSetupBack2);
    if (basic && m_nPresetIndex >= 0)
        painter.drawPixmap(QPoint(773, 468), LoadSkinBitmap(kSharePresets[size_t(m_nPresetIndex)].bar));
}
