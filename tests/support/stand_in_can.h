// SPDX-License-Identifier: MIT
// Stand-ins for what the CAN family asks of the kernel and the shell, which
// the host lacks or which must not be touched:
//  - socket(PF_CAN, ...): when enabled, hands out one end of a SEQPACKET
//    socketpair (the other end plays the bus); bind() and setsockopt() on
//    such a descriptor are recorded and succeed or fail as the test asks,
//    and getsockopt(SO_ERROR) reads on it are counted.
//  - ioctl(SIOCGSTAMPNS) on a fake socket: the stamp the test set for it,
//    else ENOENT as for a socket that has read no frame; asks are counted.
//  - socket(AF_NETLINK, ..., NETLINK_ROUTE): the rtnetlink stand-in
//    (stand_in_netlink.h), which this layer includes.
//  - system(): when armed, returns -1 as glibc's does when it cannot make
//    the shell's process or get its status. (A shell that cannot be
//    executed gives the status of exit 127 instead.)
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <vector>

namespace tavik::test {

struct FakeCanSocket {
    int fd;   // the library's end
    int peer; // the test's end: reads what the library writes, feeds frames
};
void enableFakeCanSockets(bool on);
// The next count socket(PF_CAN) / bind() / setsockopt() calls of a fake
// socket fail with err (stand_in.h); resetFakeCan disarms them.
void failCanSockets(int count, int err);
void failCanBinds(int count, int err);
void failCanFilters(int count, int err);
// SO_ERROR reads seen on the fake socket fd.
int soErrorReads(int fd);
std::vector<FakeCanSocket> fakeCanSockets();
struct BindRecord {
    int fd;
    int family;
    int ifindex;
    socklen_t len;
};
std::vector<BindRecord> canBinds();
struct FilterRecord {
    int fd;
    int level;
    int option;
    std::vector<uint8_t> bytes;
};
std::vector<FilterRecord> canFilterCalls();
// What SIOCGSTAMPNS answers on the fake socket fd from now on.
void setCanStamp(int fd, timespec when);
// SIOCGSTAMPNS asks seen on the fake socket fd.
int stampAsks(int fd);
// Closes every peer and forgets all records and errors (the netlink
// stand-in's too).
void resetFakeCan();

// The next count system() calls return -1 with errno err and run nothing.
void failShells(int count, int err);

} // namespace tavik::test
