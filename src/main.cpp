/*
 * Hands the command line to wendrova::run and returns 0 afterwards.
 */
#include "desktop/run.h"

int main(int argc, char** argv) { wendrova::run(argc, argv); }
