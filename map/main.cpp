/*
 * Passes the command line to theApp; Run's result becomes the exit code.
 */
#include "CTarvoApp.h"
#include "sanitizer_defaults.h"

int main(int argc, char** argv)
{
    return theApp.Run(argc, argv);
}
