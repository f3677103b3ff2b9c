// SPDX-License-Identifier: MIT
/* An application that loads the library with dlopen, starts and stops the
 * monitor and unloads the library again, 200 times, each time in a fresh
 * child process: the monitor's thread, which ends only after the stop has
 * returned, must never be left running in unmapped code. A crash shows as a
 * child killed by a signal. The program does not link the library: it
 * takes its path as the only argument, and supplies the host's two
 * utility functions itself, as an application may.
 *
 * Exit status: 0 passed, 1 failed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tasks.h"
#include "tavik_log.h"
#include "tavik_utils.h"

enum { kCycles = 200, kThreadEndLimitMs = 5000, kFailuresShown = 5 };

/* What a cycle's child reports in its exit status. */
enum Outcome { kEnded = 0, kNoWarmUp, kNotLoaded, kNoSymbols, kNotStarted, kThreadStayed };

static const char *const kOutcomeText[] = {
    [kEnded] = "the thread ended, the process lives on",
    [kNoWarmUp] = "a thread of the program's own did not start, end or leave /proc/self/task",
    [kNotLoaded] = "dlopen failed",
    [kNoSymbols] = "gpio_epoll_init or gpio_epoll_exit not found",
    [kNotStarted] = "gpio_epoll_init did not start the monitor",
    [kThreadStayed] = "the monitor thread did not end within 5 s of the stop",
};

int64_t tavik_clocke_get_time_monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int64_t get_log_rate_limit(void) { return 1000; }

static void *noteTid(void *tid)
{
    *(pid_t *)tid = gettid();
    return NULL;
}

/* A sanitizer's runtime starts a helper thread along with the process's
 * first other thread: start and join one first, so that the monitor's is
 * the only one that comes and goes. A joined thread can still be listed
 * for a moment. */
static int warmUp(void)
{
    pid_t tid = 0;
    pthread_t thread;
    if (pthread_create(&thread, NULL, noteTid, &tid) != 0 || pthread_join(thread, NULL) != 0)
        return -1;
    char task[64];
    snprintf(task, sizeof(task), "/proc/self/task/%d", (int)tid);
    const struct timespec tick = {0, 1000000};
    for (int ms = 0; ms < kThreadEndLimitMs && access(task, F_OK) == 0; ++ms)
        nanosleep(&tick, NULL);
    return access(task, F_OK) == 0 ? -1 : 0;
}

typedef int (*StartFn)(void *set, int io_num);
typedef int (*StopFn)(void);

/* One load, start, stop and unload; then waits for the thread to end,
 * which it does in whatever code is still mapped. */
static enum Outcome cycle(const char *library)
{
    if (warmUp() != 0)
        return kNoWarmUp;
    const int threadsBefore = tavik_task_count();
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return kNotLoaded;
    }
    void *const startSym = dlsym(handle, "gpio_epoll_init");
    void *const stopSym = dlsym(handle, "gpio_epoll_exit");
    if (startSym == NULL || stopSym == NULL)
        return kNoSymbols;
    /* POSIX's way from dlsym's result to a function. */
    StartFn start;
    StopFn stop;
    memcpy(&start, &startSym, sizeof(start));
    memcpy(&stop, &stopSym, sizeof(stop));
    /* No pins: the thread still starts, waits, and ends at the stop. */
    if (start(NULL, 0) != 0)
        return kNotStarted;
    stop();
    dlclose(handle);
    const struct timespec tick = {0, 1000000};
    for (int ms = 0; ms < kThreadEndLimitMs && tavik_task_count() != threadsBefore; ++ms)
        nanosleep(&tick, NULL);
    return tavik_task_count() == threadsBefore ? kEnded : kThreadStayed;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 1;
    }
    int failed = 0;
    for (int i = 0; i < kCycles; ++i) {
        fflush(NULL);
        const pid_t pid = fork();
        if (pid == 0)
            _exit(cycle(argv[1]));
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            perror("fork or waitpid");
            return 1;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == kEnded)
            continue;
        if (++failed > kFailuresShown)
            continue;
        if (WIFSIGNALED(status)) {
            printf("cycle %d: the process was killed by signal %d (%s) after dlclose\n", i + 1,
                   WTERMSIG(status), strsignal(WTERMSIG(status)));
        } else {
            const int code = WEXITSTATUS(status);
            printf("cycle %d: %s\n", i + 1,
                   code < (int)(sizeof(kOutcomeText) / sizeof(kOutcomeText[0])) ? kOutcomeText[code]
                                                                                : "unknown status");
        }
    }
    if (failed != 0) {
        printf("%d of %d cycles failed\n", failed, kCycles);
        return 1;
    }
    printf("%d cycles of dlopen, start, stop and dlclose: %s\n", kCycles, kOutcomeText[kEnded]);
    return 0;
}
