/* The floor: a program that does nothing but return (linked statically). */
int main(void) { return 0; }
