/* A shared library with nothing in it: what a second shared object costs a
   program that loads it, whatever the object holds. */
int bench_empty_library(void) { return 0; }
