/*
 * Runs a command and writes its wall time, user and system CPU seconds and
 * peak resident size in KiB, from the kernel's own account of the child
 * (wait4), to the microsecond: GNU time rounds CPU to 10 ms, too coarse for
 * processes that live a few milliseconds.
 *
 * It is a small C program on purpose: a child's peak resident size counts
 * what it held before exec, so the parent that forks it must be small. A
 * forked copy of, say, a Python interpreter would report its own 13 MiB.
 *
 *   rusage OUT [-t SECONDS] -- COMMAND...
 *       one run, stopped with SIGTERM after SECONDS if still running;
 *       OUT gets "wall user sys maxrss_kib"
 *   rusage OUT -n LIST -- COMMAND...
 *       COMMAND once per line of LIST, "{}" in an argument replaced by the
 *       line; OUT gets the totals (and the largest peak)
 * Standard output of the command goes to /dev/null.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t child;
static volatile sig_atomic_t stopped;

static void onAlarm(int sig) {
    (void)sig;
    stopped = 1;
    kill(child, SIGTERM);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

/* One run of argv; false when it failed (other than by our own stop). */
static int run(char** argv, unsigned limit, struct rusage* usage, double* wall) {
    const double start = now();
    child = fork();
    if (child < 0) return perror("fork"), 0;
    if (child == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 1);
        execvp(argv[0], argv);
        perror(argv[0]);
        _exit(127);
    }
    if (limit > 0) alarm(limit);
    int status = 0;
    while (wait4(child, &status, 0, usage) < 0) {
        if (errno != EINTR) return perror("wait4"), 0;
        /* interrupted by the alarm: wait on */
    }
    alarm(0);
    *wall = now() - start;
    if (stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
        return 0;
    }
    return 1;
}

static char* replaced(const char* arg, const char* item) {
    const char* at = strstr(arg, "{}");
    if (at == NULL) return strdup(arg);
    char* out = malloc(strlen(arg) + strlen(item) + 1);
    if (out == NULL) return NULL;
    sprintf(out, "%.*s%s%s", (int)(at - arg), arg, item, at + 2);
    return out;
}

int main(int argc, char** argv) {
    if (argc < 4) return fprintf(stderr, "usage: rusage OUT [-t SECONDS | -n LIST] -- COMMAND...\n"), 2;
    const char* out = argv[1];
    unsigned limit = 0;
    const char* list = NULL;
    int i = 2;
    if (strcmp(argv[i], "-t") == 0) limit = (unsigned)atoi(argv[i + 1]), i += 2;
    else if (strcmp(argv[i], "-n") == 0) list = argv[i + 1], i += 2;
    if (i >= argc || strcmp(argv[i], "--") != 0 || i + 1 >= argc) return fprintf(stderr, "rusage: need -- COMMAND\n"), 2;
    char** command = argv + i + 1;
    const int n = argc - i - 1;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onAlarm;
    sigaction(SIGALRM, &sa, NULL);

    double wall = 0, user = 0, sys = 0;
    long peak = 0;
    struct rusage usage;
    double took = 0;
    if (list == NULL) {
        if (!run(command, limit, &usage, &took)) return 1;
        wall = took, user = seconds(usage.ru_utime), sys = seconds(usage.ru_stime), peak = usage.ru_maxrss;
    } else {
        FILE* f = fopen(list, "r");
        if (f == NULL) return perror(list), 1;
        char line[4096];
        char** args = calloc((size_t)n + 1, sizeof *args);
        while (fgets(line, sizeof line, f) != NULL) {
            line[strcspn(line, "\r\n")] = '\0';
            if (line[0] == '\0') continue;
            for (int k = 0; k < n; ++k) args[k] = replaced(command[k], line);
            const int ok = run(args, 0, &usage, &took);
            for (int k = 0; k < n; ++k) free(args[k]);
            if (!ok) return 1;
            wall += took, user += seconds(usage.ru_utime), sys += seconds(usage.ru_stime);
            if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
        }
        fclose(f);
        free(args);
    }
    FILE* o = fopen(out, "w");
    if (o == NULL) return perror(out), 1;
    fprintf(o, "%.6f %.6f %.6f %ld\n", wall, user, sys, peak);
    return fclose(o) == 0 ? 0 : 1;
}
