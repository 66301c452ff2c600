/*
 * Hands the command line to harvel_main and returns its status.
 */
#include "app/harvel.h"

int main(int argc, char** argv) { return harvel_main(argc, argv); }
