// SPDX-License-Identifier: MIT
// CAN channel access: the channel table, socket lifecycle, link commands,
// frames and acceptance filters.
#include "can_base.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tavik_export.h"
#include "tavik_log.h"
#include "tavik_unique_fd.h"

namespace {

constexpr unsigned kChannelCount = std::size(g_baseInfo);
constexpr char kMsgBadChannel[] = "can obj Id not support,only support 0 or 1.";

constexpr size_t kCmdSize = 128;
constexpr int kRestartMs = 1000;
constexpr char kBitrateCmdFmt[] =
    "ifconfig %s down;ip link set %s type can bitrate %d restart-ms %d;ifconfig %s up;";
constexpr char kReopenCmdFmt[] = "ifconfig %s down; ifconfig %s up;";

constexpr socklen_t kCanAddrLen = 16; // what CAN_RAW's bind requires
constexpr unsigned kMaxFilters = 512;
constexpr int kSendAttempts = 100;
constexpr useconds_t kSendRetryPauseUs = 200;
constexpr uint8_t kIdeExtended = CAN_MSG_IDE_EXTENDED;
constexpr uint8_t kIdeStandard = 0;
constexpr uint8_t kMaxDataLen = 8;

static_assert(sizeof(can_frame) == 16, "classic CAN frame");
static_assert(sizeof(can_filter) == 8, "kernel filter record");

// The name reaches ifr_name and a shell command line: it must fit IFNAMSIZ
// and carry nothing the shell or the tools would read as syntax or options.
bool isSafeInterfaceName(const char *name)
{
    if (name == nullptr)
        return false;
    const size_t len = strnlen(name, IFNAMSIZ);
    if (len == 0 || len >= IFNAMSIZ)
        return false;
    auto isAlnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!isAlnum(name[0]))
        return false;
    return std::all_of(name, name + len,
                       [&](char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; });
}

// The kernel leaves ENETDOWN pending on a socket whose interface was down at
// bind or went down since; the next read or write would report it once, long
// after the link is back. Reading SO_ERROR consumes it.
void clearPendingError(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

int can_open(char *dev)
{
    if (!isSafeInterfaceName(dev))
        return -1;

    tavik::UniqueFd sock(tavik::aboveStdio(socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW)));
    if (!sock) {
        LOG_RL_ERR("open %s socket error.", dev);
        return -1;
    }

    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, dev, strlen(dev) + 1); // fits: checked above
    if (ioctl(sock.get(), SIOCGIFINDEX, &ifr) != 0) {
        LOG_RL_ERR("%s:ioctl SIOCGIFINDEX failed.", dev);
        return -1;
    }

    sockaddr_can can_addr;
    memset(&can_addr, 0, sizeof(can_addr));
    can_addr.can_family = AF_CAN;
    can_addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&can_addr), kCanAddrLen) < 0) {
        LOG_RL_ERR("bind can socket failed.");
        return -1;
    }
    clearPendingError(sock.get());

    LOG_RL_DEBUG("can open success, socked = %d.", sock.get());
    return sock.release();
}

void can_close(unsigned int canObjId)
{
    CAN_BASE_INFO &ch = g_baseInfo[canObjId];
    LOG_RL_DEBUG("can exit");
    if (ch.socket >= 0)
        close(ch.socket);
    ch.socket = -1;
}

// Runs a link command for an open or closed channel and clears the pending
// error that its down step leaves on an open socket.
int runLinkCommand(unsigned int canObjId, const char *cmd)
{
    const int status = system(cmd);
    const int fd = g_baseInfo[canObjId].socket;
    if (fd >= 0)
        clearPendingError(fd);
    return status;
}

} // namespace

// One statement per function, so each keeps its own rate limit.
#define CAN_CHECK_CHANNEL(canObjId)           \
    do {                                      \
        if ((canObjId) >= kChannelCount) {    \
            LOG_RL_ERR("%s", kMsgBadChannel); \
            return -1;                        \
        }                                     \
    } while (0)

extern "C" {

TAVIK_EXPORT CAN_BASE_INFO g_baseInfo[3] = {
    {0, -1, 500000, const_cast<char *>("lnxcan1")},
    {0, -1, 500000, const_cast<char *>("lnxcan2")},
    {0, -1, 500000, const_cast<char *>("can2")},
};

TAVIK_EXPORT int can_init(unsigned int canObjId)
{
    CAN_CHECK_CHANNEL(canObjId);
    CAN_BASE_INFO &ch = g_baseInfo[canObjId];
    if (ch.socket >= 0)
        can_DeInit(canObjId);
    ch.socket = can_open(ch.canDev);
    return ch.socket >= 0 ? 0 : -1;
}

TAVIK_EXPORT int can_DeInit(unsigned int canObjId)
{
    CAN_CHECK_CHANNEL(canObjId);
    can_close(canObjId);
    return 0;
}

TAVIK_EXPORT int setnonblocking(unsigned int canObjId)
{
    CAN_CHECK_CHANNEL(canObjId);
    const int fd = g_baseInfo[canObjId].socket;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the exported signature is fixed
TAVIK_EXPORT int can_set_bitrate(unsigned int canObjId, int bitrate)
{
    CAN_CHECK_CHANNEL(canObjId);
    CAN_BASE_INFO &ch = g_baseInfo[canObjId];
    const char *dev = ch.canDev;
    if (!isSafeInterfaceName(dev))
        return -1;

    LOG_RL_DEBUG("dev:%s, bitrate = %d", dev, bitrate);
    ch.bitrate = bitrate;

    char cmd[kCmdSize];
    memset(cmd, 0, sizeof(cmd));
    const int len = snprintf(cmd, sizeof(cmd), kBitrateCmdFmt, dev, dev, bitrate, kRestartMs, dev);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(cmd))
        return -1;
    return runLinkCommand(canObjId, cmd);
}

TAVIK_EXPORT int can_reopen(unsigned int canObjId)
{
    CAN_CHECK_CHANNEL(canObjId);
    const char *dev = g_baseInfo[canObjId].canDev;
    if (!isSafeInterfaceName(dev))
        return -1;

    char cmd[kCmdSize];
    memset(cmd, 0, sizeof(cmd));
    const int len = snprintf(cmd, sizeof(cmd), kReopenCmdFmt, dev, dev);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(cmd))
        return -1;
    return runLinkCommand(canObjId, cmd);
}

TAVIK_EXPORT int can_setFilter(unsigned int canObjId, CanFilter *canFilter, unsigned int filterNum)
{
    CAN_CHECK_CHANNEL(canObjId);
    if (canFilter == nullptr && filterNum != 0)
        return -1;

    const unsigned used = std::min(filterNum, kMaxFilters);
    can_filter filters[kMaxFilters];
    for (unsigned i = 0; i < used; ++i) {
        filters[i].can_id =
            canFilter[i].ide == kIdeExtended ? (canFilter[i].canId | CAN_EFF_FLAG) : canFilter[i].canId;
        filters[i].can_mask = canFilter[i].canMask;
    }
    return setsockopt(g_baseInfo[canObjId].socket, SOL_CAN_RAW, CAN_RAW_FILTER, filters,
                      static_cast<socklen_t>(used * sizeof(can_filter)));
}

TAVIK_EXPORT int can_send(unsigned int canObjId, CanMsg *txMsg)
{
    CAN_CHECK_CHANNEL(canObjId);
    if (txMsg == nullptr)
        return -1;

    can_frame frame;
    memset(&frame, 0, sizeof(frame));
    frame.can_id = txMsg->IDE == kIdeExtended ? (txMsg->CanId | CAN_EFF_FLAG) : txMsg->CanId;
    frame.can_dlc = txMsg->DLC;
    memcpy(frame.data, txMsg->Data, sizeof(frame.data));

    const int fd = g_baseInfo[canObjId].socket;
    for (int attempt = 1;; ++attempt) {
        const ssize_t written = write(fd, &frame, sizeof(frame));
        if (written >= 0)
            return static_cast<int>(written);
        // ENOBUFS: the transmit queue is full; give it a moment to drain.
        if (errno != ENOBUFS || attempt == kSendAttempts)
            return -1;
        usleep(kSendRetryPauseUs);
    }
}

TAVIK_EXPORT int can_rcv(unsigned int canObjId, CanMsg *rxMsg)
{
    CAN_CHECK_CHANNEL(canObjId);
    if (rxMsg == nullptr)
        return -1;

    can_frame frame;
    if (read(g_baseInfo[canObjId].socket, &frame, sizeof(frame)) != static_cast<ssize_t>(sizeof(frame)))
        return -1;
    if (frame.can_id & CAN_ERR_FLAG) {
        LOG_RL_ERR("recv err canId = 0x%x", frame.can_id);
        return -1;
    }

    if (frame.can_id & CAN_EFF_FLAG) {
        rxMsg->CanId = frame.can_id & CAN_EFF_MASK;
        rxMsg->IDE = kIdeExtended;
    } else {
        rxMsg->CanId = frame.can_id & CAN_SFF_MASK;
        rxMsg->IDE = kIdeStandard; // a reused record must not keep a stale 4
    }
    // DLC tells how many bytes of Data are valid, so it never exceeds them.
    const uint8_t len = std::min(frame.can_dlc, kMaxDataLen);
    rxMsg->DLC = len;
    memcpy(rxMsg->Data, frame.data, len);
    return 0;
}

} // extern "C"
