/*
 * Brings the viewer up: it settles the language and edition, loads the skin pictures that go with
 * them, takes the single-instance lock and runs the main window as a modal dialog. The order
 * matters, because LoadImages picks its bitmap ids by nLANGUAGE and nGPS, which DetectSettings
 * derives from the files found in the current directory. The main window later reads the same two
 * globals and takes its background from theApp.
 */
#include "CRavelkinApp.h"

#include "CRavelkinDlg.h"
#include "SkinTable.h"
#include "platform.h"

#include <QDir>

#include <algorithm>

int nLANGUAGE = 0;
int nGPS = 0;
UINT SelectPosMessage = RegisterWindowMessage("Tarvo.SelectPos");
UINT SndSelectPosMessage = RegisterWindowMessage("Tarvo.SndSelectPos");
UINT SndCarPosMessage = RegisterWindowMessage("Tarvo.SndCarPos");

CRavelkinApp theApp;

QString LanguageFileName(int language)
{
    switch (language) {
    case 1: return "strInfo.dat";
    case 2: return "strInfo_e.dat";
    case 3: return "strInfo_c.dat";
    default: return "";
    }
}

QString FindFileNoCase(const QString& folder, const QString& name)
{
    return QString::fromStdString(desktop::ResolveNoCase(folder.toStdString(), name.toStdString()));
}

std::vector<std::string> CRavelkinApp::ProgramFolderFiles() const
{
    std::vector<std::string> files;
    for (int language = 1; language <= 3; ++language)
        files.push_back(LanguageFileName(language).toStdString());
    return files;
}

// The language whose file is present; where several are, the user's locale
// chooses among them as the installer's choice of one file would have.
int CRavelkinApp::PresentLanguage(const QString& folder)
{
    // Collects the languages in the order 1, 2, 3. With files 1 and 2 present and the locale "zh",
    // the preferred 3 is not among them, so the front entry 1 is returned.
    std::vector<int> present;
    for (int language = 1; language <= 3; ++language)
        if (!FindFileNoCase(folder, LanguageFileName(language)).isEmpty())
            present.push_back(language);
    if (present.empty())
        return 0;
    const std::string locale = desktop::UserLanguage();
    const int preferred = locale == "ko" ? 1 : locale == "zh" ? 3 : 2;
    if (present.size() > 1 && std::find(present.begin(), present.end(), preferred) != present.end())
        return preferred;
    return present.front();
}

void CRavelkinApp::DetectSettings()
{
    m_strCurrentDir = QDir::currentPath();
    // A language that is already set is kept. Without a language file the value falls back to 1,
    // since 0 would match no layout in the main window's switch.
    if (nLANGUAGE == 0)
        nLANGUAGE = PresentLanguage(m_strCurrentDir);
    if (nLANGUAGE == 0)
        nLANGUAGE = 1;
    nGPS = FindFileNoCase(m_strCurrentDir, "Data/car_location2.png").isEmpty() ? 0 : 1;
}

BOOL CRavelkinApp::InitInstance()
{
    DetectSettings();
    LoadImages();
    if (IsRunningInstance())
        return FALSE;  // another viewer runs: end silently
    CRavelkinDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}

BOOL CRavelkinApp::LoadImages()
{
    const bool english = nLANGUAGE == 2;
    m_bmpMainBack = LoadSkinBitmap(english ? (nGPS ? 401 : 315) : (nGPS ? 400 : 157)).toImage();
    m_bmpSetupBack = LoadSkinBitmap(english ? 325 : 312).toImage();
    m_bmpSetupBack2 = LoadSkinBitmap(english ? 485 : 480).toImage();
    m_bmpInfoBack = LoadSkinBitmap(english ? 344 : 162).toImage();
    m_bmpProgressBack = LoadSkinBitmap(english ? 345 : 160).toImage();
    m_bmpDetailMotionPanel = LoadSkinBitmap(english ? 496 : 495).toImage();
    m_bmpBottomBack = LoadSkinBitmap(156).toImage();
    m_bmpMessageBack = LoadSkinBitmap(346).toImage();
    m_bmpDetailBack = LoadSkinBitmap(436).toImage();
    m_bmpDetailGPanel = LoadSkinBitmap(497).toImage();
    m_bmpDetailBaseBand = LoadSkinBitmap(499).toImage();
    m_bmpDetailTunedBand = LoadSkinBitmap(498).toImage();
    m_strCurrentDir = QDir::currentPath();
    return TRUE;
}

BOOL CRavelkinApp::IsRunningInstance()
{
    // Each viewer has to ask for the lock under this same name. A result other than kTaken counts
    // as another running viewer, so the start ends there too.
    const QString name = QString("%1 unique instance").arg("Kestrow(=.=)");
    if (desktop::AcquireInstanceLock(name.toStdString()) != desktop::InstanceLock::kTaken)
        return TRUE;
    m_hMutex = true;
    return FALSE;
}
