/*
 * Passes the program's arguments to stavik_main and returns its result.
 */
#include "main_app.h"

int main(int argc, char** argv) { return stavik_main(argc, argv); }
