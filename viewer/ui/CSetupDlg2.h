#pragma once

// The recorder settings editor: a two-page skinned dialog that reads the
// card's "config.bin" into a working copy, shows it in skinned controls and
// writes it back. It starts from the record it read and changes only the
// fields it shows, so whatever else the record held stays byte for byte;
// in a damaged record each damaged field (a value outside its domain, a
// text without its terminator) takes its factory value and every other
// field keeps its own. The new file replaces the old one in one rename, so
// a failed write leaves the old file whole; a file marked read-only is not
// replaced.

#include "afxwin.h"
#include "config_record.h"

#include <QString>
#include <QStringList>

#include <array>

class CRavelkinDlg;

// A share preset: the combo text and the percent of the card per class.
struct SharePreset {
    const char* text;
    int event, normal, parking;
    int bar;  // skin id of the bar picture
};
extern const std::array<SharePreset, 15> kSharePresets;

// The recorder's folders on a card ("Quorvane", "Quorvane/Config"), found
// without regard to case; made with the recorder's spelling when missing.
// "" when they cannot be made.
QString CardConfigFolder(const QString& card, bool create);

class CSetupDlg2 : public CDialog {
public:
    explicit CSetupDlg2(CRavelkinDlg* mainDlg);

    void DetectQuorvaneDrive();
    BOOL Load_RK_Config();
    void LoadGUIConfigFromStructure(const RKConfig& record);
    void LoadGUIConfig();
    // The record to write: the one read with the edited fields replaced.
    RKConfig SaveGUIConfigToStructure() const;
    // page 0 basic, 1 sensitivity, 2 both.
    void CreateDefaultGUIConfig(int page);
    BOOL GetServerVer(const QString& path);

    void OnButton1();  // defaults of the page shown
    void OnButton2();  // save
    void OnButton3();  // cancel
    void OnButtonTab1();
    void OnButtonTab2();
    // Sensitivity tuning: event G-sensor, parking G-sensor, motion.
    void OnButtonAdv1();
    void OnButtonAdv2();
    void OnButtonAdv3();
    void OnSelchangeCombo1();
    void OnSelchangeCombo6();

    int m_nPage = 0;
    int m_nPresetIndex = 0;  // -1 while the card's shares are no preset
    QString m_strVersion;    // "3.010G" in the GPS edition, else "3.010"
    QStringList m_arrCards;
    RKConfig m_config{};     // working copy
    RKConfig m_record{};     // the record a save starts from
    bool m_bRecordRead = false;
    bool m_bRecordDamaged = false;  // the card's record held a value outside its domain or an open text

protected:
    BOOL OnInitDialog() override;
    void OnCancel() override { OnButton3(); }  // Esc backs out without writing
    void OnOK() override {}
    void OnEraseBkgnd(QPainter& painter) override;

private:
    void InitialBitmapButton();
    void BindControls();
    void ShowPage();
    void SetMotionLabel(int sensitivity);
    // Says that the card's record was damaged, when it was.
    void TellIfDamaged();
    void TuneGSensitivities(int mode, const char* const fields[3]);
    // Localised text sN of the main window's language file.
    QString Text(int key) const;
    void ShowMessage(const QString& text);
    QString CurrentCard() const;

    CRavelkinDlg* m_pMainDlg;
};
