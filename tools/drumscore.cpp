// drumscore: checks scores and renders them forgivingly, on drumrender's engine.
#include "cli/drumscore.h"

int main(int argc, char** argv) { return drumrender::run_drumscore(argc, argv); }
