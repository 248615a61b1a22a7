#include "CTarvoApp.h"

// The web engine library (not instrumented) frees some of its own objects
// through a base of another size; address-checked builds are not to stop there.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

// What the web engine and the font library keep until the process ends is
// not ours to report.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

// The web engine's and Qt's own threads and the font library's locks are not
// instrumented; what the race detector sees inside them is not ours.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Core.so.6\nrace:libQt6Gui.so.6\n"
           "race:libQt6Core.so.6\nrace:libQt6Widgets.so.6\nrace:libglib-2.0.so.0\n"
           "called_from_lib:libQt6WebEngineCore.so.6\nrace:libQt6WebEngineCore.so.6\n"
           "called_from_lib:libevent-2.1.so.7\ncalled_from_lib:libudev.so.1\n"
           "race:libfontconfig.so.1\n";
}

int main(int argc, char** argv)
{
    return theApp.Run(argc, argv);
}
