// SPDX-License-Identifier: MIT
// The syslog entries and the host clock of can_target_support.h.
#include "can_target_support.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "files.h"
#include "host_utils_fake.h"
#include "wait_for.h"

namespace tavik::test {

namespace {

// Reads this process's own entries back out of the syslog daemon's file and steps the host clock.
// syncSyslog logs a marker and waits until the file shows it; SyslogCursor syncs before it counts
// the entries and again before it returns those past that count. ourSyslogEntries does not sync by
// itself.
constexpr const char *kSyslogFile = "/var/log/messages";

} // namespace

// --- syslog -----------------------------------------------------------------

std::vector<SyslogEntry> ourSyslogEntries()
{
    const std::string pid = std::to_string(getpid());
    std::vector<SyslogEntry> out;
    std::ifstream in(kSyslogFile);
    std::string text;
    while (std::getline(in, text)) {
        // "Dec 25 04:03:04 tavik-vc user.err can_target_tests: pid:136 can_base.cpp:145 MESSAGE".
        std::string_view level, from, file, line, message;
        // Each attempt parses its own copy of the view, so a failed one leaves the text whole for
        // the next " user.". What it left in level or file is not read unless a later attempt
        // succeeds.
        const bool entry = parseAfter(text, " user.", [&](std::string_view s) {
            level =
                takeWhile(s, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
            if (level.empty() || !take(s, " "))
                return false;
            const std::string_view tag = takeWhile(s, [](char c) { return c != ' '; });
            if (tag.size() < 2 || !tag.ends_with(':') || !take(s, " pid:") || !takeDigits(s, &from) ||
                !take(s, " "))
                return false;
            file = takeWhile(s, [](char c) { return c != ' ' && c != ':'; });
            if (file.empty() || !take(s, ":") || !takeDigits(s, &line) || !take(s, " ") ||
                s.find_first_of("\r\n") != std::string_view::npos)
                return false;
            message = s;
            return true;
        });
        // The views point into text, which the next getline overwrites, so the entry gets copies.
        if (entry && from == pid)
            out.push_back({std::string(level), std::string(file), decimal<int>(line), std::string(message)});
    }
    return out;
}

void syncSyslog()
{
    static int serial = 0;
    // The serial keeps an earlier call's marker from ending this wait. With no " pid:" after the
    // tag, the marker is not counted as an entry.
    const std::string marker = "tavik-sync-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    syslog(LOG_USER | LOG_INFO, "%s", marker.c_str());
    ASSERT_TRUE(waitFor([&] { return readFile(kSyslogFile).find(marker) != std::string::npos; }))
        << "syslogd did not store " << marker;
}

SyslogCursor::SyslogCursor()
{
    syncSyslog();
    seen_ = ourSyslogEntries().size();
}

std::vector<SyslogEntry> SyslogCursor::newEntries() const
{
    syncSyslog();
    auto all = ourSyslogEntries();
    // With seen_ at 5 and only 3 entries in the file, the clamp gives an empty result instead of
    // an iterator past the end.
    return std::vector<SyslogEntry>(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
}

std::vector<SyslogEntry> SyslogCursor::newEntriesWith(const std::string &message) const
{
    std::vector<SyslogEntry> out;
    for (auto &e : newEntries())
        if (e.message == message)
            out.push_back(e);
    return out;
}

int64_t freshClock()
{
    static int64_t now = 2'000'000'000;
    // A step of 100 s is a hundred times the 1000 ms limit set below, and the static keeps time
    // rising across calls.
    now += 100'000;
    setClockMs(now);
    setRateLimitMs(1000);
    return now;
}

} // namespace tavik::test
