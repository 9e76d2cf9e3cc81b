/* The floor for Windows programs: one that does nothing but return. */
int main(void) { return 0; }
