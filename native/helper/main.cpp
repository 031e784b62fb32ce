#include "Entry.h"

int main(int argc, char** argv) { return helper::run_entry(argc, argv); }
