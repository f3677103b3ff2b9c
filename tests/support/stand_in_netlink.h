// SPDX-License-Identifier: MIT
// Stand-in for the kernel's rtnetlink, as far as a link query goes (part of
// the stand_in_can layer, whose socket() hands its sockets out). While
// enabled, socket(AF_NETLINK, ..., NETLINK_ROUTE) gives one end of a
// datagram socket pair. A request sent on it with sendto() is recorded and
// answered at once, as the kernel answers in the sender's call: an
// RTM_NEWLINK in the kernel's layout for a link the test described, or
// NLMSG_ERROR with -ENODEV for any other name. recvmsg() names the kernel
// (port 0) as the sender, or the port the test gave a datagram; getsockname()
// gives the port the stand-in bound the socket to.
#pragma once

#include <net/if.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik::test {

// The carrier flag, which <net/if.h> lacks (<linux/if.h> has it, but the two
// clash).
inline constexpr unsigned kIffLowerUp = 1u << 16;

// What a CAN controller reports in IFLA_INFO_DATA and IFLA_INFO_XSTATS.
struct FakeCanController {
    uint32_t state = 0;   // IFLA_CAN_STATE, the kernel's enum can_state
    uint32_t bitrate = 0; // 0: no IFLA_CAN_BITTIMING, as the kernel omits it when unset
    uint32_t restartMs = 0;
    std::optional<std::pair<uint16_t, uint16_t>> berr; // tx, rx; none: no IFLA_CAN_BERR_COUNTER
    // struct can_device_stats in its order: bus_error, error_warning,
    // error_passive, bus_off, arbitration_lost, restarts.
    uint32_t stats[6] = {0, 0, 0, 0, 0, 0};
};

struct FakeLink {
    std::string name;
    unsigned flags = IFF_UP | IFF_RUNNING | IFF_NOARP | kIffLowerUp;
    std::string kind = "can"; // IFLA_INFO_KIND; empty: no IFLA_LINKINFO at all
    FakeCanController can;    // sent when kind is "can"
    // IFLA_PROP_LIST, after the link data as the kernel sends it.
    std::vector<std::string> altNames;
};

// What the library sent: the request's header fields and its interface name.
struct NetlinkRequest {
    int socketType; // as passed to socket(), flags included
    uint16_t type;
    uint16_t flags;
    uint32_t seq;
    uint32_t pid;
    uint8_t family;
    int32_t index;
    std::string name; // IFLA_IFNAME
    uint32_t destPid; // the address it was sent to
};

// One datagram of the answer, and the port it comes from (0: the kernel).
struct NetlinkDatagram {
    std::vector<uint8_t> bytes;
    uint32_t fromPid = 0;
};

void enableFakeNetlink(bool on);
// Describes a link; a later one of the same name replaces it.
void setFakeLink(const FakeLink &link);
// Lets the test rewrite each answer before it is delivered (drop it, add
// datagrams, change bytes); the request tells what it answers.
using NetlinkAnswerEdit = std::function<void(const NetlinkRequest &, std::vector<NetlinkDatagram> &)>;
void editNetlinkAnswers(NetlinkAnswerEdit edit);
std::vector<NetlinkRequest> netlinkRequests();
// The kernel's reply messages, for tests that build answers of their own.
std::vector<uint8_t> newLinkMessage(const FakeLink &link, uint32_t seq, uint32_t pid);
std::vector<uint8_t> errorMessage(int negativeErrno, uint32_t seq, uint32_t pid);
// Forgets links, requests and the edit, and closes the far ends.
void resetFakeNetlink();

// For the layer's socket(): whether it plays netlink now, and a new socket.
bool fakeNetlinkEnabled();
int openFakeNetlink(int type);

} // namespace tavik::test
