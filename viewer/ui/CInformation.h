#pragma once

// The skinned message box: one centred text, an icon and an OK button.
// Only OK closes it; Esc does nothing.

#include "afxwin.h"

class CInformation : public CDialog {
public:
    explicit CInformation(QWidget* parent = nullptr);

    QString m_strMessage;

protected:
    BOOL OnInitDialog() override;
    void OnCancel() override {}  // the box has no cancel
};
