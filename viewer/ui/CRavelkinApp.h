#pragma once

// The viewer's application object: program folder, interface language,
// edition, the shared skin pictures and the single-instance lock.

#include "afxwin.h"

#include <QImage>
#include <QString>

extern int nLANGUAGE;  // 1 Korean, 2 English, 3 Chinese
extern int nGPS;       // 1 = GPS/map edition
extern UINT SndCarPosMessage;
extern UINT SndSelectPosMessage;
extern UINT SelectPosMessage;

// The language file's own name for a language, "" for an unknown one.
QString LanguageFileName(int language);
// path of name in folder, matched without regard to case; "" when absent.
QString FindFileNoCase(const QString& folder, const QString& name);

class CRavelkinApp : public CWinApp {
public:
    BOOL InitInstance() override;
    // The language files mark the program folder.
    std::vector<std::string> ProgramFolderFiles() const override;
    BOOL LoadImages();
    BOOL IsRunningInstance();
    // Steps 1-4 of the start: program folder, language and edition.
    void DetectSettings();
    // The interface language the language files in folder give, 0 for none.
    static int PresentLanguage(const QString& folder);

    QImage m_bmpMainBack;
    QImage m_bmpBottomBack;
    QImage m_bmpSetupBack;
    QImage m_bmpInfoBack;
    QImage m_bmpMessageBack;
    QImage m_bmpProgressBack;
    QImage m_bmpDetailBack;
    QImage m_bmpDetailGPanel;
    QImage m_bmpDetailBaseBand;
    QImage m_bmpDetailTunedBand;
    QImage m_bmpDetailMotionPanel;
    QImage m_bmpSetupBack2;
    QString m_strCurrentDir;
    bool m_hMutex = false;
};

extern CRavelkinApp theApp;
