#include "CRavelkinApp.h"

// The web engine library (not instrumented) frees some of its own objects
// through a base of another size; address-checked builds are not to stop there.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

int main(int argc, char** argv)
{
    return theApp.Run(argc, argv);
}
