// SPDX-License-Identifier: MIT
#include "syslog_capture.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<tavik::test::LogEntry> g_entries;

// Formats in two passes, one to measure and one to write. The first needs its own copy of args,
// because a va_list cannot be used again once vsnprintf has gone through it.
__attribute__((format(printf, 2, 0))) void record(int priority, const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int len = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty message, or one that fails to format, is still recorded, with empty text.
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    // The extra byte is for the terminator, which lands on the one the string already has.
    if (len > 0)
        vsnprintf(text.data(), text.size() + 1, format, args);
    // Taken after formatting, so that threads logging at once wait just for the append.
    std::lock_guard lock(g_mutex);
    g_entries.push_back({priority, format, text});
}
} // namespace

extern "C" {
void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

void vsyslog(int priority, const char *format, va_list args) { record(priority, format, args); }

// The fortified entry point, in case the library is built with _FORTIFY_SOURCE.
__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int, const char *format, ...);
// The unnamed int is the fortify flag, which has no bearing on the text.
void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}
}

namespace tavik::test {
std::vector<LogEntry> logEntries()
{
    std::lock_guard lock(g_mutex);
    return g_entries;
}

void clearLog()
{
    std::lock_guard lock(g_mutex);
    g_entries.clear();
}

std::vector<LogEntry> logEntriesContaining(const std::string &needle)
{
    std::vector<LogEntry> found;
    // Searches a copy, so the lock is not held meanwhile and entries logged during the search are
    // not seen.
    for (auto &e : logEntries())
        if (e.text.find(needle) != std::string::npos)
            found.push_back(e);
    return found;
}
} // namespace tavik::test
