// SPDX-License-Identifier: MIT
/* The number of threads of this process, for the test programs in C that
 * wait for the monitor thread to end. */
#ifndef TAVIK_TEST_TASKS_H
#define TAVIK_TEST_TASKS_H

#include <dirent.h>

/* Counts the entries of /proc/self/task; -1 when it cannot be read. */
static inline int tavik_task_count(void)
{
    DIR *dir = opendir("/proc/self/task");
    if (dir == NULL)
        return -1;
    int count = 0;
    for (const struct dirent *e; (e = readdir(dir)) != NULL;)
        count += e->d_name[0] != '.';
    closedir(dir);
    return count;
}

#endif /* TAVIK_TEST_TASKS_H */
