#pragma once

// The map program's application object: single instance, then the map
// window run until the viewer ends it.

#include "afxwin.h"

class CTarvoApp : public CWinApp {
public:
    BOOL InitInstance() override;
    // True when another map program runs; the viewer's window is then shown.
    BOOL IsAlreadyRunning();
    std::vector<std::string> ProgramFolderFiles() const override { return {"Data/googlemap2_e.html"}; }
};

extern CTarvoApp theApp;
