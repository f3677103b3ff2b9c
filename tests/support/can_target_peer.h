// SPDX-License-Identifier: MIT
// What the CAN target tests share: the channels' interfaces and whether
// they are there, the names ip gives the controller's states, the shell's
// status and output, a bounded wait for input, and a raw socket of the
// test's own on an interface.
#ifndef TAVIK_CAN_TARGET_PEER_H
#define TAVIK_CAN_TARGET_PEER_H

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "can_base.h"
#include "tavik_unique_fd.h"

namespace tavik::test {

// The channel table's interfaces on the virtual controller, channel 0 first.
inline constexpr const char *kInterface[] = {"lnxcan1", "lnxcan2", "can2"};

// What of the virtual controller's CAN is missing here: a CAN stack or an
// interface of the channel table; empty when they are all there.
inline std::string missingCards()
{
    const tavik::UniqueFd probe(socket(PF_CAN, SOCK_RAW, CAN_RAW));
    if (!probe)
        return std::string("no CAN sockets: ") + strerror(errno);
    for (const char *name : kInterface)
        if (if_nametoindex(name) == 0)
            return std::string("no interface ") + name;
    return "";
}

// The words of `ip -details link show` for the controller's states.
inline constexpr std::pair<const char *, int32_t> kIpStateWords[] = {{"ERROR-ACTIVE", CAN_BUS_ERROR_ACTIVE},
                                                                     {"ERROR-WARNING", CAN_BUS_ERROR_WARNING},
                                                                     {"ERROR-PASSIVE", CAN_BUS_ERROR_PASSIVE},
                                                                     {"BUS-OFF", CAN_BUS_OFF},
                                                                     {"STOPPED", CAN_BUS_STOPPED},
                                                                     {"SLEEPING", CAN_BUS_SLEEPING}};

// The command's exit code, or -1 when it did not exit normally.
inline int run(const std::string &cmd)
{
    const int status = std::system(cmd.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string output(const std::string &cmd)
{
    std::string out;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), pipe))
        out.append(buf, n);
    pclose(pipe);
    return out;
}

inline bool readable(int fd, std::chrono::milliseconds within)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(within.count())) == 1 && (p.revents & POLLIN);
}

struct PeerOptions {
    bool errors = false;    // receives every error frame (CAN_RAW_ERR_FILTER)
    bool ownFrames = false; // receives its own frames too (CAN_RAW_RECV_OWN_MSGS)
    int rcvbuf = 0;         // > 0: this receive buffer, forced (as root), to keep a whole burst
};

class Peer {
public:
    // Long enough for a loaded machine; only a frame that never comes waits it out.
    static constexpr std::chrono::milliseconds kDeadline{10000};

    explicit Peer(const char *ifname, PeerOptions options = {}) : fd_(socket(PF_CAN, SOCK_RAW, CAN_RAW))
    {
        sockaddr_can addr{};
        addr.can_family = AF_CAN;
        addr.can_ifindex = static_cast<int>(if_nametoindex(ifname));
        const can_err_mask_t mask = options.errors ? CAN_ERR_MASK : 0;
        const int own = options.ownFrames ? 1 : 0;
        if (!fd_ || addr.can_ifindex == 0 ||
            setsockopt(fd_.get(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof(mask)) != 0 ||
            setsockopt(fd_.get(), SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &own, sizeof(own)) != 0 ||
            (options.rcvbuf > 0 && setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &options.rcvbuf,
                                              sizeof(options.rcvbuf)) != 0) ||
            bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            fd_.reset();
    }
    bool ok() const { return fd_.isValid(); }
    int fd() const { return fd_.get(); }

    // data: all eight data bytes of the frame, whatever its length says.
    bool send(canid_t word, uint8_t dlc, const uint8_t *data = nullptr)
    {
        can_frame f{};
        f.can_id = word;
        f.can_dlc = dlc;
        if (data != nullptr)
            memcpy(f.data, data, sizeof(f.data));
        return ::write(fd_.get(), &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f));
    }

    bool receive(can_frame *f, std::chrono::milliseconds within = kDeadline)
    {
        return readable(fd_.get(), within) && ::read(fd_.get(), f, sizeof(*f)) == sizeof(*f);
    }

    // Reads until a frame with the identifier word arrives.
    bool receiveUntil(canid_t word)
    {
        can_frame f;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end)
            if (receive(&f, std::chrono::milliseconds(100)) && f.can_id == word)
                return true;
        return false;
    }

    // Every frame that arrives until none has come for `quiet`.
    std::vector<can_frame> receiveAll(std::chrono::milliseconds quiet)
    {
        std::vector<can_frame> all;
        can_frame f;
        while (receive(&f, quiet))
            all.push_back(f);
        return all;
    }

private:
    UniqueFd fd_;
};

} // namespace tavik::test

#endif // TAVIK_CAN_TARGET_PEER_H
