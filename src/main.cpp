/*
 * Passes the command line to run_program and returns its result.
 */
#include "driver/run.h"

int main(int argc, char** argv) { return drumrender::run_program(argc, argv); }
