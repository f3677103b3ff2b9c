// SPDX-License-Identifier: MIT
/* Compiled as ISO C11 without extensions: the statements must build there. */
#include "log_statement.h"

#include "tavik_log.h"

int logFromC(const char *text)
{
    const int line = __LINE__ + 1;
    LOG_RL_DEBUG("%s", text);
    return line;
}
