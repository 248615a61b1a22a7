#pragma once

// The version box: the viewer's own version and the recorder firmware
// version found on the card.

#include "afxwin.h"

class CInfoDlg : public CDialog {
public:
    explicit CInfoDlg(QWidget* parent = nullptr);

    QString m_strFirmwareVer;

protected:
    BOOL OnInitDialog() override;
};
