/* What a fork gives a program that used the library (and may have unloaded
   it): a child that exits at once. Prints "child ended STATUS"; 0 if the
   fork or the wait failed, else 1. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static int fork_and_report(void) {
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 0;
    printf("child ended %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 1;
}
