// mvcli: the engine's command-line program.
#include "mvcli/MVCLICommands.h"

int main(int argc, char **argv) { return MVCLIMain(argc, argv); }
