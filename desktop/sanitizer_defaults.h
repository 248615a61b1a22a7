#pragma once

// What the address, leak and race detectors are not to report in a program
// that shows Qt windows and the embedded web engine: none of it is ours.
// Included by exactly one source file of each such program.

// The web engine library (not instrumented) frees some of its own objects
// through a base of another size.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

// The web engine, the font library and the session bus library that Qt's X11
// platform loads keep some of their objects until the process ends.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\nleak:libdbus-1.so\n";
}

// Qt's painting threads and event queue, the web engine's threads, the X
// connection library's event reader and the font library's locks are not
// instrumented; what the race detector sees inside them is not ours.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Core.so.6\nrace:libQt6Gui.so.6\n"
           "race:libQt6Core.so.6\nrace:libQt6Widgets.so.6\nrace:libglib-2.0.so.0\n"
           "called_from_lib:libQt6WebEngineCore.so.6\nrace:libQt6WebEngineCore.so.6\n"
           "called_from_lib:libevent-2.1.so.7\ncalled_from_lib:libudev.so.1\n"
           "race:libfontconfig.so.1\nrace:libxcb.so.1\n";
}
