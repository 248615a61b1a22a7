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

int main(int argc, char** argv)
{
    return theApp.Run(argc, argv);
}
