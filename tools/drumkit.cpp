// drumkit: writes the demo sample kit that drumrender's sample commands play.
#include "kit/kit.h"

int main(int argc, char** argv) { return drumrender::run_drumkit(argc, argv); }
