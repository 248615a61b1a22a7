#pragma once

// The export progress box: a bar that cycles until the main window reports
// the end of the export, then the result text.

#include "afxwin.h"

class CRavelkinDlg;
class CBitmapSlider;
class CTrackLookButton;
class CTransparentStatic;

class CSnapShotDlg : public CDialog {
public:
    explicit CSnapShotDlg(QWidget* parent = nullptr);

    CRavelkinDlg* m_pMainDlg = nullptr;
    QString m_strExportName;
    QString m_strSourceName;
    int m_nProgress = 0;

    // One 150 ms tick of the animation.
    void OnTimerTick();
    int BarPosition() const;
    bool IsCloseEnabled() const;
    QString ResultText() const;

protected:
    BOOL OnInitDialog() override;

private:
    CBitmapSlider* m_pBar = nullptr;
    CTrackLookButton* m_pClose = nullptr;
    CTransparentStatic* m_pResult = nullptr;
};
