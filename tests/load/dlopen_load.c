// SPDX-License-Identifier: MIT
/* A program that links neither library loads libtavik_hal by its soname
 * with RTLD_NOW and calls it through dlsym. Nothing here defines the clock
 * or the rate limit: the library brings them, from the libtavik_utils beside
 * it. Its headers give the types only.
 *
 * Exit status: 0 passed, 1 failed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <linux/can.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "can_base.h"
#include "can_inf.h"

static const char kHal[] = "libtavik_hal.so.1";
static const char kUtils[] = "libtavik_utils.so.1";
static const char kChannel0Interface[] = "lnxcan1";
enum { kNoSuchChannel = 4000000 }; /* its operstate file cannot exist */

typedef int (*ChannelFn)(unsigned int canObjId);
typedef int32_t (*GetStateFn)(uint32_t canObjId, int *state);

static int failures;

static void check(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += !ok;
}

/* POSIX's way from dlsym's result to a function. */
static void *symbol(void *handle, const char *name)
{
    void *found = dlsym(handle, name);
    if (found == NULL)
        printf("FAILED: %s not found: %s\n", name, dlerror());
    return found;
}

/* What opening channel 0 meets on this machine, seen without the library:
 * the errno of the step that fails, or 0 when it can open. */
static int channel0Outcome(void)
{
    const int probe = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (probe < 0)
        return errno; /* a kernel without CAN */
    close(probe);
    return if_nametoindex(kChannel0Interface) == 0 ? ENODEV : 0;
}

int main(void)
{
    void *hal = dlopen(kHal, RTLD_NOW | RTLD_LOCAL);
    if (hal == NULL) {
        printf("FAILED: dlopen(\"%s\", RTLD_NOW): %s\n", kHal, dlerror());
        return 1;
    }

    /* Loaded as the library's dependency (this program never named it),
     * from the library's own directory. */
    void *utils = dlopen(kUtils, RTLD_NOW | RTLD_NOLOAD);
    char halDir[PATH_MAX] = "";
    char utilsDir[PATH_MAX] = "?";
    check(utils != NULL, "libtavik_utils came in with libtavik_hal");
    if (utils != NULL) {
        dlinfo(hal, RTLD_DI_ORIGIN, halDir);
        dlinfo(utils, RTLD_DI_ORIGIN, utilsDir);
        printf("libtavik_hal from %s, libtavik_utils from %s\n", halDir, utilsDir);
        check(strcmp(halDir, utilsDir) == 0, "libtavik_utils lies beside libtavik_hal");
    }

    ChannelFn canInit = NULL;
    ChannelFn canDeInit = NULL;
    GetStateFn getState = NULL;
    void *sym = symbol(hal, "can_init");
    memcpy(&canInit, &sym, sizeof(sym));
    sym = symbol(hal, "can_DeInit");
    memcpy(&canDeInit, &sym, sizeof(sym));
    sym = symbol(hal, "canInf_getState");
    memcpy(&getState, &sym, sizeof(sym));
    CAN_BASE_INFO *table = symbol(hal, "g_baseInfo");
    if (canInit == NULL || canDeInit == NULL || getState == NULL || table == NULL)
        return 1;

    /* Every refusal below runs a log statement, which reads the clock. */
    const int expected = channel0Outcome();
    errno = 0;
    const int result = canInit(0);
    const int seen = errno;
    if (expected == 0) {
        check(result == 0 && table[0].socket > 2, "can_init(0) opened channel 0");
        check(canDeInit(0) == 0 && table[0].socket == -1, "can_DeInit(0) closed it");
    } else {
        printf("can_init(0) returned %d, errno %d (%s); expected -1, errno %d (%s)\n", result, seen,
               strerror(seen), expected, strerror(expected));
        check(result == -1 && seen == expected && table[0].socket == -1,
              "can_init(0) failed as this machine makes it, the channel closed");
    }
    check(canInit(3) == -1, "can_init(3) refused the channel");
    int state = 7;
    check(getState(kNoSuchChannel, &state) == -1 && state == 7,
          "canInf_getState of a channel without an operstate file failed, state untouched");
    check(strcmp(table[2].canDev, "can2") == 0, "the table names channel 2's interface can2");

    if (utils != NULL)
        dlclose(utils);
    dlclose(hal);
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    return 0;
}
