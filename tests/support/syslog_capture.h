// SPDX-License-Identifier: MIT
// Captures what the library hands to syslog(): the test binary defines
// syslog itself, so the library's calls land here instead of in the system
// log. Entries are formatted exactly as syslog would format the message.
#pragma once

#include <string>
#include <vector>

namespace tavik::test {

struct LogEntry {
    int priority;
    std::string format; // the format the library passed
    std::string text;   // the formatted message
};

std::vector<LogEntry> logEntries();
void clearLog();
// Entries whose text contains needle.
std::vector<LogEntry> logEntriesContaining(const std::string &needle);

} // namespace tavik::test
