// SPDX-License-Identifier: MIT
/* Skips are results, not passes: a test that lacks what it needs (cards,
 * lines, a sandbox) says so in one line and skips, unless TAVIK_NO_SKIP=1
 * says that this run must have everything; then the same line is a failure.
 * The gates set it (scripts/test, virtual-controller/run-target-suite); a
 * machine that cannot give a suite what it needs runs with TAVIK_NO_SKIP=0
 * and counts the skips instead. C and C++, for the test programs in C. */
#ifndef TAVIK_TEST_SKIP_H
#define TAVIK_TEST_SKIP_H

#include <stdlib.h>
#include <string.h>

#define TAVIK_NO_SKIP_VARIABLE "TAVIK_NO_SKIP"
/* What a test program outside GoogleTest exits with when it skips (the
 * kernel selftests' and ctest's SKIP_RETURN_CODE convention). */
#define TAVIK_SKIP_STATUS 77

/* Whether this run refuses skips: TAVIK_NO_SKIP is "1". */
static inline int tavik_skips_refused(void)
{
    const char *set = getenv(TAVIK_NO_SKIP_VARIABLE);
    return set != NULL && strcmp(set, "1") == 0;
}

#ifdef __cplusplus
#include <gtest/gtest.h>

#include <string>

/* Ends the test (or its SetUp) for want of what reason names: a skip, or
 * under TAVIK_NO_SKIP=1 a failure. A statement; returns from the function,
 * as GTEST_SKIP does. */
#define TAVIK_SKIP(reason)                                                   \
    do {                                                                     \
        const std::string tavik_skip_why_ = (reason);                        \
        if (tavik_skips_refused()) {                                         \
            GTEST_FAIL() << "cannot run: " << tavik_skip_why_                \
                         << " (" TAVIK_NO_SKIP_VARIABLE "=1 refuses skips)"; \
        } else {                                                             \
            GTEST_SKIP() << tavik_skip_why_;                                 \
        }                                                                    \
    } while (0)
#endif

#endif /* TAVIK_TEST_SKIP_H */
