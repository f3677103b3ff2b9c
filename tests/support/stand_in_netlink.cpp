// SPDX-License-Identifier: MIT
#include "stand_in_netlink.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "stand_in.h"
#include "stand_in_can.h"

namespace tavik::test {
namespace {

// Plays the kernel's side of a link query over a local datagram socket pair. The socket opener
// keeps one end and records the other, which sendto() and recvmsg() then recognise by number and
// inode; calls on other descriptors go on to the next definition. A send parses the request,
// builds a link message or an error, lets the test edit it, and queues the datagrams on the kept
// end together with their sender ports. A receive takes the datagram from the pair and puts the
// matching port in its address. Links, sockets and the edit are shared under one mutex.
struct FakeSocket {
    int fd;
    // The end kept here: answers written to it arrive on fd. It is closed when the number in fd
    // turns up again, or by resetFakeNetlink().
    int peer;
    ino_t inode;
    int type;
    // 0 until the first sendto() on the socket assigns one.
    uint32_t port;
    std::deque<uint32_t> senders; // of the datagrams queued on fd, in order
};

struct State {
    std::vector<FakeLink> links;
    std::vector<FakeSocket> sockets;
    NetlinkAnswerEdit edit;
};

constexpr uint8_t kOperUp = 6; // IF_OPER_UP and IF_OPER_DOWN of <linux/if.h>
constexpr uint8_t kOperDown = 2;

constinit std::atomic<bool> g_enabled{false};
constinit std::atomic<uint32_t> g_nextPort{4000};
// Guards everything behind g_state, and keeps a socket's queued datagrams and its senders list in
// step.
constinit std::mutex g_mutex;
constinit State *g_state = nullptr; // never freed, see stand_in.h
constinit CallLog<NetlinkRequest> g_requests;

State &state() // with g_mutex held
{
    if (g_state == nullptr)
        g_state = new State;
    return *g_state;
}

// 0 stands for a descriptor that fstat() cannot read, such as a closed one; fakeSocket() never
// accepts it as a match.
ino_t inodeOf(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The record of fd when it is one of ours (the number may have been reused
// since the library closed it). With g_mutex held.
FakeSocket *fakeSocket(int fd)
{
    const ino_t inode = inodeOf(fd);
    // The pointer handed back goes into the vector, so it is good only until a socket is added or
    // erased; callers stop using it when they release the lock.
    for (FakeSocket &s : state().sockets)
        if (s.fd == fd && s.inode == inode && inode != 0)
            return &s;
    return nullptr;
}

// A netlink message under construction: attributes appended, nests closed.
class Message {
public:
    // The length field stays 0 here, since it is known only once done() has seen the whole
    // message.
    Message(uint16_t type, uint32_t seq, uint32_t pid)
    {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        h.nlmsg_pid = pid;
        append(&h, sizeof(h));
    }
    void append(const void *data, size_t len)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + len);
        // Whatever follows must start on a 4-byte boundary; the bytes added are zero.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    }
    void attr(uint16_t type, const void *data, size_t len)
    {
        // The length in the header leaves out the padding, the space taken includes it: a one-byte
        // value gives rta_len 5 but occupies 8 bytes.
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
        const size_t at = bytes_.size();
        bytes_.resize(at + RTA_SPACE(len));
        memcpy(bytes_.data() + at, &a, sizeof(a));
        // begin() passes a null pointer with length 0, which memcpy() must not be given.
        if (len != 0)
            memcpy(bytes_.data() + at + RTA_LENGTH(0), data, len);
    }
    template <typename T> void attr(uint16_t type, const T &value) { attr(type, &value, sizeof(value)); }
    void text(uint16_t type, const std::string &s) { attr(type, s.c_str(), s.size() + 1); }
    // Returns an offset, not a pointer, because later appends may reallocate the bytes. Pass it to
    // end() once the nest's last attribute is in, inner nests first.
    size_t begin(uint16_t type) // the kernel nests these without NLA_F_NESTED
    {
        const size_t at = bytes_.size();
        attr(type, nullptr, 0);
        return at;
    }
    void end(size_t at)
    {
        // Covers the nest's own header and all that was added since: for IFLA_XDP, 4 bytes of
        // header plus 8 for its one-byte attribute make 12. The length is the first field of
        // rtattr, so it is written at the offset itself.
        const auto len = static_cast<unsigned short>(bytes_.size() - at);
        memcpy(bytes_.data() + at, &len, sizeof(len));
    }
    std::vector<uint8_t> done()
    {
        const auto len = static_cast<uint32_t>(bytes_.size());
        memcpy(bytes_.data(), &len, sizeof(len));
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
};

// A request too short for both fixed headers is still recorded, with only the socket type and
// destination set; its name is then empty.
NetlinkRequest parseRequest(const uint8_t *buf, size_t len, int type, uint32_t destPid)
{
    NetlinkRequest r{};
    r.socketType = type;
    r.destPid = destPid;
    if (len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return r;
    nlmsghdr h;
    // Copied out rather than cast, as the caller's buffer need not be aligned for these structs.
    memcpy(&h, buf, sizeof(h));
    ifinfomsg ifi;
    memcpy(&ifi, buf + NLMSG_LENGTH(0), sizeof(ifi));
    r.type = h.nlmsg_type;
    r.flags = h.nlmsg_flags;
    r.seq = h.nlmsg_seq;
    r.pid = h.nlmsg_pid;
    r.family = ifi.ifi_family;
    r.index = ifi.ifi_index;
    size_t at = NLMSG_LENGTH(sizeof(ifinfomsg));
    // The walk stops at whichever is smaller, the bytes really sent or the length the header
    // claims, so a wrong claim cannot lead past the buffer.
    const size_t end = std::min<size_t>(len, h.nlmsg_len);
    while (at + sizeof(rtattr) <= end) {
        rtattr a;
        memcpy(&a, buf + at, sizeof(a));
        // A length below the header size could keep the loop from advancing (0 would repeat
        // forever), and one beyond the end would read outside the message.
        if (a.rta_len < sizeof(a) || at + a.rta_len > end)
            break;
        // The name may come with or without its terminating NUL: "can0" sent with one has rta_len
        // 9, so at most 5 bytes are searched and 4 kept.
        if (a.rta_type == IFLA_IFNAME)
            r.name.assign(
                reinterpret_cast<const char *>(buf + at + RTA_LENGTH(0)),
                strnlen(reinterpret_cast<const char *>(buf + at + RTA_LENGTH(0)), a.rta_len - RTA_LENGTH(0)));
        at += RTA_ALIGN(a.rta_len);
    }
    return r;
}

} // namespace

std::vector<uint8_t> newLinkMessage(const FakeLink &link, uint32_t seq, uint32_t pid)
{
    Message m(RTM_NEWLINK, seq, pid);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_type = ARPHRD_CAN;
    // The same index for every link; links are told apart by name alone.
    ifi.ifi_index = 7;
    ifi.ifi_flags = link.flags;
    m.append(&ifi, sizeof(ifi));
    // In the order rtnl_fill_ifinfo writes them, most of what a CAN card has.
    m.text(IFLA_IFNAME, link.name);
    m.attr(IFLA_TXQLEN, uint32_t{10});
    // Operational state and carrier both follow IFF_RUNNING, so a test changes them through the
    // link's flags.
    m.attr(IFLA_OPERSTATE, uint8_t{(link.flags & IFF_RUNNING) ? kOperUp : kOperDown});
    m.attr(IFLA_LINKMODE, uint8_t{0});
    m.attr(IFLA_MTU, uint32_t{16});
    m.attr(IFLA_GROUP, uint32_t{0});
    m.attr(IFLA_PROMISCUITY, uint32_t{0});
    m.attr(IFLA_NUM_TX_QUEUES, uint32_t{1});
    m.attr(IFLA_CARRIER, uint8_t{(link.flags & IFF_RUNNING) ? uint8_t{1} : uint8_t{0}});
    m.text(IFLA_QDISC, "pfifo_fast");
    m.attr(IFLA_CARRIER_CHANGES, uint32_t{3});
    m.attr(IFLA_MAP, rtnl_link_ifmap{});
    rtnl_link_stats64 stats64{};
    stats64.rx_packets = 123;
    m.attr(IFLA_STATS64, stats64);
    m.attr(IFLA_STATS, rtnl_link_stats{});
    const size_t xdp = m.begin(IFLA_XDP);
    m.attr(IFLA_XDP_ATTACHED, uint8_t{0});
    m.end(xdp);
    // A kind other than "can" gets its name in the nest but neither statistics nor controller
    // data.
    if (!link.kind.empty()) {
        const size_t info = m.begin(IFLA_LINKINFO);
        m.text(IFLA_INFO_KIND, link.kind);
        if (link.kind == "can") {
            const FakeCanController &c = link.can;
            can_device_stats xstats{};
            xstats.bus_error = c.stats[0];
            xstats.error_warning = c.stats[1];
            xstats.error_passive = c.stats[2];
            xstats.bus_off = c.stats[3];
            xstats.arbitration_lost = c.stats[4];
            xstats.restarts = c.stats[5];
            m.attr(IFLA_INFO_XSTATS, xstats);
            const size_t data = m.begin(IFLA_INFO_DATA);
            if (c.bitrate != 0) {
                can_bittiming bt{};
                bt.bitrate = c.bitrate;
                bt.sample_point = 875;
                bt.tq = 125;
                m.attr(IFLA_CAN_BITTIMING, bt);
            }
            can_bittiming_const btc{};
            // 8 bytes are the seven letters and the NUL.
            memcpy(btc.name, "sja1000", 8);
            btc.tseg1_max = 16;
            m.attr(IFLA_CAN_BITTIMING_CONST, btc);
            m.attr(IFLA_CAN_CLOCK, can_clock{8000000});
            m.attr(IFLA_CAN_STATE, c.state);
            m.attr(IFLA_CAN_CTRLMODE, can_ctrlmode{0, 0});
            m.attr(IFLA_CAN_RESTART_MS, c.restartMs);
            if (c.berr)
                m.attr(IFLA_CAN_BERR_COUNTER, can_berr_counter{c.berr->first, c.berr->second});
            m.attr(IFLA_CAN_BITRATE_MAX, uint32_t{1000000});
            m.end(data);
        }
        m.end(info);
    }
    const size_t afSpec = m.begin(IFLA_AF_SPEC);
    // Inside IFLA_AF_SPEC the attribute type is an address family.
    const size_t inet = m.begin(AF_INET);
    uint32_t conf[32] = {};
    // The array is passed by reference, so its full 128 bytes are sent.
    m.attr(IFLA_INET_CONF, conf);
    m.end(inet);
    m.end(afSpec);
    if (!link.altNames.empty()) {
        const size_t props = m.begin(IFLA_PROP_LIST);
        for (const std::string &n : link.altNames)
            m.text(IFLA_ALT_IFNAME, n);
        m.end(props);
    }
    m.text(IFLA_PARENT_DEV_NAME, "0000:00:10.0");
    m.text(IFLA_PARENT_DEV_BUS_NAME, "pci");
    return m.done();
}

// The payload is the error followed by a copy of the request's header, as far as it is known here:
// 16 + 20 = 36 bytes in all.
std::vector<uint8_t> errorMessage(int negativeErrno, uint32_t seq, uint32_t pid)
{
    Message m(NLMSG_ERROR, seq, pid);
    nlmsgerr e{};
    e.error = negativeErrno;
    e.msg.nlmsg_type = RTM_GETLINK;
    e.msg.nlmsg_seq = seq;
    e.msg.nlmsg_pid = pid;
    m.append(&e, sizeof(e));
    return m.done();
}

// Sockets already handed out keep being answered after this is turned off, since the calls below
// look only at the socket records.
void enableFakeNetlink(bool on) { g_enabled = on; }
bool fakeNetlinkEnabled() { return g_enabled; }

void setFakeLink(const FakeLink &link)
{
    std::lock_guard lock(g_mutex);
    auto &links = state().links;
    links.erase(
        std::remove_if(links.begin(), links.end(), [&](const FakeLink &l) { return l.name == link.name; }),
        links.end());
    links.push_back(link);
}

// An empty function takes the edit away again.
void editNetlinkAnswers(NetlinkAnswerEdit edit)
{
    std::lock_guard lock(g_mutex);
    state().edit = std::move(edit);
}

std::vector<NetlinkRequest> netlinkRequests() { return g_requests.all(); }

void resetFakeNetlink()
{
    std::lock_guard lock(g_mutex);
    // Before the state is replaced, which drops these numbers. The library's ends stay open, as
    // they are its own to close; with their records gone, calls on them pass to the next
    // definition.
    for (const FakeSocket &s : state().sockets)
        close(s.peer);
    state() = State{};
    g_requests.clear();
    g_enabled = false;
}

int openFakeNetlink(int type)
{
    int sv[2];
    // Datagrams keep message boundaries, so one receive yields one datagram of the answer. Only
    // the close-on-exec flag is carried over; the record keeps the whole type for the request log.
    if (socketpair(AF_UNIX, SOCK_DGRAM | (type & SOCK_CLOEXEC), 0, sv) != 0)
        return -1;
    std::lock_guard lock(g_mutex);
    auto &sockets = state().sockets;
    // A record under the same number is of a socket the library has closed.
    for (auto it = sockets.begin(); it != sockets.end();)
        if (it->fd == sv[0]) {
            close(it->peer);
            it = sockets.erase(it);
        } else {
            ++it;
        }
    // The inode is read now, while the number surely belongs to the new socket.
    sockets.push_back({sv[0], sv[1], inodeOf(sv[0]), type, 0, {}});
    return sv[0];
}

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to, socklen_t toLen)
{
    static const auto next = nextDefinition(&::sendto, "sendto");
    std::unique_lock lock(g_mutex);
    FakeSocket *s = fakeSocket(fd);
    if (s == nullptr) {
        lock.unlock();
        return next(fd, buf, len, flags, to, toLen);
    }
    // The first socket to send gets 4000, the next 4001; resetFakeNetlink() does not start the
    // count again.
    if (s->port == 0)
        s->port = g_nextPort.fetch_add(1); // the kernel binds a socket at its first send
    sockaddr_nl dest{};
    if (to != nullptr && toLen >= sizeof(dest))
        memcpy(&dest, to, sizeof(dest));
    const NetlinkRequest req = parseRequest(static_cast<const uint8_t *>(buf), len, s->type, dest.nl_pid);
    g_requests.add(req);

    std::vector<NetlinkDatagram> answer;
    const auto &links = state().links;
    const auto link =
        std::find_if(links.begin(), links.end(), [&](const FakeLink &l) { return l.name == req.name; });
    if (link != links.end())
        answer.push_back({newLinkMessage(*link, req.seq, s->port)});
    else
        answer.push_back({errorMessage(-ENODEV, req.seq, s->port)});
    // Runs with g_mutex held: an edit that calls setFakeLink(), editNetlinkAnswers() or
    // resetFakeNetlink() would deadlock, while newLinkMessage() and errorMessage() take no lock.
    // If it empties the answer, nothing is queued and the send still succeeds.
    if (state().edit)
        state().edit(req, answer);
    for (const NetlinkDatagram &d : answer) {
        // send() and not sendto(), which is the function defined here and would lock g_mutex
        // again.
        if (send(s->peer, d.bytes.data(), d.bytes.size(), 0) != static_cast<ssize_t>(d.bytes.size()))
            return -1;
        s->senders.push_back(d.fromPid);
    }
    return static_cast<ssize_t>(len);
}

ssize_t recvmsg(int fd, msghdr *msg, int flags)
{
    static const auto next = nextDefinition(&::recvmsg, "recvmsg");
    if (isFakeCanSocket(fd))
        return receiveOnFakeCan(fd, msg, flags);
    // Saved beforehand because the real call overwrites msg_namelen with the length of the pair's
    // own address.
    void *const name = msg->msg_name;
    const socklen_t nameLen = msg->msg_namelen;
    // Made without the lock: it may wait for a datagram, and sendto() needs the lock to deliver
    // one. Taking the lock afterwards also waits for a sendto() in progress to record the sender.
    const ssize_t got = next(fd, msg, flags);
    if (got < 0)
        return got;
    std::lock_guard lock(g_mutex);
    FakeSocket *s = fakeSocket(fd);
    if (s == nullptr)
        return got;
    uint32_t from = 0;
    // A peek leaves the datagram queued, so its sender must stay queued too.
    if (!s->senders.empty() && !(flags & MSG_PEEK)) {
        from = s->senders.front();
        s->senders.pop_front();
    }
    if (name != nullptr && nameLen >= sizeof(sockaddr_nl)) {
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        nl.nl_pid = from;
        memcpy(name, &nl, sizeof(nl));
        msg->msg_namelen = sizeof(nl);
    }
    return got;
}

// Before the socket's first send the port reported is 0.
int getsockname(int fd, sockaddr *addr, socklen_t *len) noexcept
{
    static const auto next = nextDefinition(&::getsockname, "getsockname");
    std::unique_lock lock(g_mutex);
    FakeSocket *s = fakeSocket(fd);
    if (s == nullptr) {
        lock.unlock();
        return next(fd, addr, len);
    }
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = s->port;
    // Copies no more than the caller has room for, yet reports the full size: with room for 8
    // bytes, 8 are copied and 12 is returned in len.
    memcpy(addr, &nl, std::min<size_t>(*len, sizeof(nl)));
    *len = sizeof(nl);
    return 0;
}

} // extern "C"
