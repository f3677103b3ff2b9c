// SPDX-License-Identifier: MIT
// Stand-ins for what the CAN family asks of the kernel and the shell, which
// the host lacks or which must not be touched:
//  - socket(PF_CAN, ...): when enabled, hands out one end of a SEQPACKET
//    socketpair (the other end plays the bus); bind() and setsockopt() on
//    such a descriptor are recorded and succeed or fail as the test asks,
//    and getsockopt(SO_ERROR) reads on it are counted.
//  - recvmsg() on a fake socket: reads the frame from the pair and adds the
//    SO_RXQ_OVFL control message the test set for it, as the kernel does
//    (none while the count is 0); its failures can be armed. SOL_SOCKET
//    options set on a fake socket are recorded and passed on.
//  - ioctl(SIOCGSTAMPNS) on a fake socket: the stamp the test set for it,
//    else ENOENT as for a socket that has read no frame; asks are counted.
//  - socket(AF_NETLINK, ..., NETLINK_ROUTE): the rtnetlink stand-in
//    (stand_in_netlink.h), which this layer includes.
//  - __clone(), with which the link commands make each shell's child: when
//    armed, it fails with the error asked for and makes nothing.
//  - execve(), which that child calls: each call is recorded (program,
//    arguments, environment, whether the child leads a process group of
//    its own, its signal mask and actions), async-signal-safe, in memory
//    shared with the test process; and while a tool directory is set, a
//    shell started from /bin/sh finds that directory first on the PATH the
//    caller gave it, so that the test's fakes stand in for the system's
//    tools.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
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
// The SOL_SOCKET options set on fake sockets, in order.
struct SocketOptionRecord {
    int fd;
    int option;
    int value;
};
std::vector<SocketOptionRecord> canSocketOptions();
// The kernel's drop count that recvmsg on the fake socket fd reports from
// now on; with timestampFirst a SO_TIMESTAMPNS message (the stamp set for
// fd) comes before it, as for an application that asked for both.
void setCanDrops(int fd, uint32_t dropped, bool timestampFirst = false);
// The next count recvmsg() calls on a fake socket fail with err.
void failCanReceives(int count, int err);
// For the layer's one recvmsg(), which the netlink stand-in defines: whether
// fd is a fake CAN socket, and the receive on one.
bool isFakeCanSocket(int fd);
ssize_t receiveOnFakeCan(int fd, msghdr *msg, int flags);
// What SIOCGSTAMPNS answers on the fake socket fd from now on.
void setCanStamp(int fd, timespec when);
// SIOCGSTAMPNS asks seen on the fake socket fd.
int stampAsks(int fd);
// Closes every peer and forgets all records and errors (the netlink
// stand-in's too).
void resetFakeCan();

// After skip more shells are made, the next count fail with err and run
// nothing. (A call that the system refuses with EINVAL, which the library
// then makes again in another way, counts as none.)
void failShells(int count, int err, int skip = 0);

struct SpawnRecord {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env; // as the caller gave it
    bool ownGroup;                // the child leads a process group of its own
    // Its signals at the exec, signal N as bit N - 1: blocked, ignored and
    // caught by a handler.
    uint64_t blocked;
    uint64_t ignored;
    uint64_t handled;
};
// The execs since clearSpawns, the first 128 of them, in order.
std::vector<SpawnRecord> spawns();
void clearSpawns();
// Shells started from /bin/sh find dir first on their PATH ("": no change);
// they are started from shell instead of /bin/sh when that is not empty.
void setShellToolDir(const std::string &dir);
void setShellProgram(const std::string &shell);

} // namespace tavik::test
