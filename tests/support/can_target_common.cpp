// SPDX-License-Identifier: MIT
// The helpers of can_target_common.h that are not templates.
#include "can_target_common.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

using namespace std::chrono_literals;

namespace tavik::test {

// --- reading the tools' text -------------------------------------------------

bool take(std::string_view &s, std::string_view word)
{
    // On a mismatch s is left as it was, so a caller can go on to try another word at the same
    // place.
    if (!s.starts_with(word))
        return false;
    s.remove_prefix(word.size());
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: isspace() is undefined for a negative char other than EOF.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool takeDigits(std::string_view &s, std::string_view *digits)
{
    *digits = takeWhile(s, isDigit);
    // On failure digits has still been overwritten, with an empty view.
    return !digits->empty();
}

// --- ip's view of a controller ------------------------------------------------

std::string ipDetails(const char *ifname)
{
    // ipView() needs both options: -details brings the controller's state and bitrate, -statistics
    // the line of six counters.
    return output(std::string("ip -details -statistics link show dev ") + ifname);
}

IpView ipView(const char *ifname)
{
    // The string_views below point into this text, so it must live unchanged until the last number
    // is converted.
    const std::string out = ipDetails(ifname);
    // parsed is set on two paths only: when there is no CAN state to read, and after all six
    // counters are read.
    IpView v;
    // "2: lnxcan1: <NOARP,UP,LOWER_UP,ECHO> mtu 16 ...": the link's flags; ip says NO-CARRIER for
    // a link that is up but not running.
    std::string_view flags;
    if (!parseAfter(out, "<", [&](std::string_view s) {
            flags = takeWhile(
                s, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == ',' || c == '-'; });
            return take(s, ">");
        }))
        return v;
    // The added commas make the search match whole flags, the first and last included:
    // "NOARP,LOWER_UP" becomes ",NOARP,LOWER_UP,", which holds no ",UP,".
    const std::string f = "," + std::string(flags) + ",";
    v.state.linkUp = f.find(",UP,") != std::string::npos && f.find("NO-CARRIER") == std::string::npos;
    // "can state ERROR-PASSIVE (berr-counter tx 130 rx 5) restart-ms 1000"; STOPPED has no counters.
    std::string_view state, tx, rx, restartMs;
    if (!parseAfter(out, "can state ", [&](std::string_view s) {
            state = takeWhile(s, [](char c) { return (c >= 'A' && c <= 'Z') || c == '-'; });
            if (state.empty() || !take(s, " "))
                return false;
            // The counters are tried on a copy, so s moves on only if the whole group matches.
            // Otherwise tx and rx are emptied, as a partial match may have filled them, and
            // restart-ms is looked for right after the state.
            std::string_view berr = s;
            if (take(berr, "(berr-counter tx ") && takeDigits(berr, &tx) && take(berr, " rx ") &&
                takeDigits(berr, &rx) && take(berr, ") "))
                s = berr;
            else
                tx = rx = {};
            return take(s, "restart-ms ") && takeDigits(s, &restartMs);
        })) {
        // A link without a readable state part counts as parsed, but as not a CAN one; its link
        // flag is already filled in.
        v.state.state = CAN_BUS_NOT_CAN;
        v.parsed = true;
        return v;
    }
    // Stays in place when no entry of kIpStateWords equals the word ip printed.
    v.state.state = 99;
    for (const auto &[word, value] : kIpStateWords)
        if (state == word)
            v.state.state = value;
    if (!tx.empty()) {
        v.state.txErrors = static_cast<uint16_t>(decimal<unsigned long>(tx));
        v.state.rxErrors = static_cast<uint16_t>(decimal<unsigned long>(rx));
    }
    v.state.restartMs = static_cast<uint32_t>(decimal<unsigned long>(restartMs));
    // "\t  bitrate 500000 sample-point 0.875": a line that starts with the bitrate.
    std::string_view bitrate;
    // The bitrate is optional: without such a line the field keeps its initial value and parsing
    // goes on. Starting at a line's beginning keeps "dbitrate 2000000" from being taken for it.
    if (parseAfter(out, "\n", [&](std::string_view s) {
            takeWhile(s, isSpace);
            return take(s, "bitrate ") && takeDigits(s, &bitrate) && take(s, " ");
        }))
        v.state.bitrate = static_cast<uint32_t>(decimal<unsigned long>(bitrate));
    // "re-started bus-errors arbit-lost error-warn error-pass bus-off", then a line of six counters.
    std::string_view counters[6];
    if (!parseAfter(out, "re-started bus-errors arbit-lost error-warn error-pass bus-off",
                    [&](std::string_view s) {
                        // Each number needs white space before it; a newline counts, which carries
                        // the first one over the end of the heading line.
                        for (std::string_view &c : counters)
                            if (takeWhile(s, isSpace).empty() || !takeDigits(s, &c))
                                return false;
                        return true;
                    }))
        return v;
    // The indexes follow the heading's order: "0 5 1 2 2 1" gives 0 restarts, 5 bus errors and 1
    // bus-off.
    auto n = [&](int i) { return static_cast<uint32_t>(decimal<unsigned long>(counters[i])); };
    v.state.restarts = n(0);
    v.state.busErrors = n(1);
    v.state.arbitrationLost = n(2);
    v.state.errorWarning = n(3);
    v.state.errorPassive = n(4);
    v.state.busOff = n(5);
    v.parsed = true;
    return v;
}

std::string describe(const CanBusState &s)
{
    char buf[256];
    snprintf(
        buf, sizeof(buf),
        "linkUp %d state %d bitrate %u restart-ms %u berr %u/%u re-started %u bus-errors %u arbit-lost %u "
        "error-warn %u error-pass %u bus-off %u",
        s.linkUp, s.state, s.bitrate, s.restartMs, s.txErrors, s.rxErrors, s.restarts, s.busErrors,
        s.arbitrationLost, s.errorWarning, s.errorPassive, s.busOff);
    return buf;
}

// --- vcan interfaces --------------------------------------------------------
// The commands are appended, not std::string(...) + name: g++ 12 at -O1 warns
// falsely of a memcpy out of bounds in that temporary's operator+
// (-Warray-bounds).

int addVcan(const char *name)
{
    // The link is set up only if adding it worked. If setting it up fails, the interface remains
    // and still has to be deleted.
    std::string cmd = "ip link add dev ";
    cmd += name;
    cmd += " type vcan && ip link set ";
    cmd += name;
    cmd += " up";
    return run(cmd);
}

void deleteVcan(const char *name)
{
    std::string cmd = "ip link del dev ";
    cmd += name;
    // The result is dropped, so a name that does not exist goes unreported here.
    run(cmd);
}

// --- frames -----------------------------------------------------------------

CanMsg message(uint32_t id, bool extended, uint8_t dlc)
{
    CanMsg m{};
    m.CanId = id;
    m.IDE = extended ? CAN_MSG_IDE_EXTENDED : 0;
    m.DLC = dlc;
    // All eight bytes are filled whatever the length, and the high digit carries it: dlc 3 gives
    // 0x31 to 0x38, of which the first three belong to the frame.
    for (uint8_t i = 0; i < 8; ++i)
        m.Data[i] = static_cast<uint8_t>(0x10 * dlc + i + 1);
    return m;
}

void drain(unsigned ch)
{
    can_frame f;
    // Each frame starts a new 50 ms wait, so this returns only after 50 ms of silence or a read
    // that yields nothing. The frames are read straight from the socket, past can_rcv().
    while (readable(g_baseInfo[ch].socket, 50ms))
        if (::read(g_baseInfo[ch].socket, &f, sizeof(f)) <= 0)
            break;
}

int receiveWithin(unsigned ch, CanMsg *msg, std::chrono::milliseconds within)
{
    // -2 means that nothing became readable in time, and msg is then untouched; any other outcome
    // is what can_rcv() returns.
    if (!readable(g_baseInfo[ch].socket, within))
        return -2;
    return can_rcv(ch, msg);
}

int receiveFrame(unsigned ch, CanFrame *frame, std::chrono::milliseconds within)
{
    if (!readable(g_baseInfo[ch].socket, within))
        return -2;
    return can_rcv_frame(ch, frame);
}

} // namespace tavik::test
