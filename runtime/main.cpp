// Process entry: every mode of the program starts here.
#include "runtime/startup.h"

int main(int argc, char **argv) { startup_run(argc, argv); }
