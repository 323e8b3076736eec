// Process entry: chooses the process mode from the command line.
#include <stdio.h>

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    fprintf(stderr, "usage: kilnbrook-tcc [options]\n");
    return 2;
}
