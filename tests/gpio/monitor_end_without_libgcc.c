// SPDX-License-Identifier: MIT
/* The monitor thread ends without anything beyond the C library: with
 * libgcc_s.so.1 hidden under /dev/null in a private mount namespace, a
 * monitor is started and stopped, and its thread must end with the process
 * alive (glibc aborts a thread exit that needs libgcc_s to unwind). A C
 * program, so that no C++ runtime has loaded libgcc_s before.
 *
 * Exit status: 0 passed, 1 failed, 77 skipped (no private mount namespace
 * with a private root here; a failure under TAVIK_NO_SKIP=1). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "hal_io.h"
#include "skip.h"
#include "tasks.h"

static const char kLibgcc[] = "libgcc_s.so.1";

/* Runs child() in a child process and returns its exit status (-1 when it
 * did not exit normally). This process never loads libgcc_s itself. */
static int inChild(int (*child)(int fd), int fd)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(child(fd));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

/* Writes the real path of the libgcc_s that the loader finds to fd. */
static int reportLibgccPath(int fd)
{
    void *handle = dlopen(kLibgcc, RTLD_NOW);
    if (handle == NULL)
        return 1;
    Dl_info info;
    char path[PATH_MAX];
    if (dladdr(dlsym(handle, "_Unwind_Resume"), &info) == 0 || realpath(info.dli_fname, path) == NULL)
        return 2;
    const size_t len = strlen(path);
    return write(fd, path, len) == (ssize_t)len ? 0 : 3;
}

static int loadLibgcc(int fd)
{
    (void)fd;
    return dlopen(kLibgcc, RTLD_NOW) != NULL ? 0 : 1;
}

/* Where / is no mount point (a plain chroot) it cannot be made private, and
 * binding it onto itself does not help: a mount made here could then reach
 * the parent namespace, so the check is skipped instead. */
static int makeRootPrivate(void) { return mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL); }

int main(void)
{
    if (unshare(CLONE_NEWNS) != 0 || makeRootPrivate() != 0) {
        const int refused = tavik_skips_refused();
        printf("%s: no private mount namespace with a private / here (%s)\n",
               refused ? "cannot run (" TAVIK_NO_SKIP_VARIABLE "=1 refuses skips)" : "skipped",
               strerror(errno));
        return refused ? 1 : TAVIK_SKIP_STATUS;
    }

    int pipefd[2];
    if (pipe(pipefd) != 0)
        return 1;
    const int found = inChild(reportLibgccPath, pipefd[1]);
    close(pipefd[1]);
    char path[PATH_MAX] = "";
    const ssize_t len = read(pipefd[0], path, sizeof(path) - 1);
    close(pipefd[0]);
    if (found == 0 && len > 0) {
        path[len] = '\0';
        if (mount("/dev/null", path, NULL, MS_BIND, NULL) != 0) {
            printf("cannot hide %s: %s\n", path, strerror(errno));
            return 1;
        }
    }
    if (inChild(loadLibgcc, -1) == 0) {
        printf("%s still loads: the premise does not hold\n", kLibgcc);
        return 1;
    }

    const int threadsBefore = tavik_task_count();
    if (gpio_epoll_init(NULL, 0) != 0) {
        puts("the monitor did not start");
        return 1;
    }
    if (gpio_epoll_exit() != 0)
        return 1;
    const struct timespec tick = {0, 1000000};
    for (int ms = 0; ms < 5000 && tavik_task_count() != threadsBefore; ++ms)
        nanosleep(&tick, NULL);
    if (tavik_task_count() != threadsBefore) {
        puts("the monitor thread did not end within 5 s");
        return 1;
    }
    printf("the monitor thread ended without %s; the process lives on\n", kLibgcc);
    return 0;
}
