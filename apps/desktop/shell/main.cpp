/*
 * Passes the arguments on and exits with 0 once desktop_main returns.
 */
#include "entry.h"

int main(int argc, char** argv) { shell::desktop_main(argc, argv); }
