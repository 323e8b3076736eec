// The translate child: the same executable started as
// [self, "--translate", GAME, GEN] runs the recompiler and exits.
#ifndef KLB_TRANSLATE_H
#define KLB_TRANSLATE_H

// argv[0]: the executable a translation starts as its child.
extern const char *module_self;

// The first call of main. "--translate GAME GEN" translates and exits 0 (the
// recompiler's own failure path exits 1 with its "error: " line); any other
// command line routes recompiler failures into the runtime's fatal path.
void module_init(int argc, char **argv);

#endif
