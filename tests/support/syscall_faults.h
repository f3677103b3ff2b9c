// Stand-ins for kernel behaviour that the host cannot produce, placed in the
// test binary so that the library's calls resolve to them first.
//
//  - write(): on one chosen descriptor, fail the next N writes with errno E.
//  - usleep(): counted, then slept for real.
//  - socket(PF_CAN, ...): when enabled, hands out one end of a SEQPACKET
//    socketpair (the other end plays the bus); bind() and setsockopt() on such
//    a descriptor are recorded and succeed or fail as the test asks.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace tavik::test {

// --- write faults --------------------------------------------------------
void failWrites(int fd, int count, int err);
void clearWriteFaults();
int writeCalls(int fd);

// --- usleep --------------------------------------------------------------
int usleepCalls();
std::vector<unsigned> usleepArgs();
void resetUsleep();

// --- fake CAN sockets ----------------------------------------------------
struct FakeCanSocket {
    int fd;   // the library's end
    int peer; // the test's end: reads what the library writes, feeds frames
};
void enableFakeCanSockets(bool on);
// Errors that the next socket() / bind() of a PF_CAN socket report (0: none).
void setCanSocketError(int err);
void setCanBindError(int err);
// Pending SO_ERROR reads observed on fake sockets (by fd).
int soErrorReads(int fd);
const std::vector<FakeCanSocket> &fakeCanSockets();
struct BindRecord {
    int fd;
    int family;
    int ifindex;
    socklen_t len;
};
const std::vector<BindRecord> &canBinds();
struct FilterRecord {
    int fd;
    int level;
    int option;
    std::vector<uint8_t> bytes;
};
const std::vector<FilterRecord> &canFilterCalls();
void setCanFilterError(int err);
void resetFakeCan(); // closes every peer, forgets all records

// Number of descriptors this process holds open.
int openDescriptorCount();

} // namespace tavik::test
