// SPDX-License-Identifier: MIT
// A log statement written in C, as an application's would be.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Executes one LOG_RL_DEBUG statement with text as its message; returns the
// statement's line.
int logFromC(const char *text);

#ifdef __cplusplus
}
#endif
