// SPDX-License-Identifier: MIT
// Replies to the bus-state query as the kernel, or something posing as it,
// could hand them over: a link described by the input in the kernel's
// layout, then cut, overwritten byte by byte, preceded by other datagrams
// or sent by another process. can_get_bus_state returns 0 or -1, never
// reads past what arrived, leaves the record untouched when it fails, and
// reports an untouched answer field for field.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/netlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "can_base.h"
#include "descriptors.h"
#include "fuzz_check.h"
#include "host_utils_fake.h"
#include "stand_in_can.h"
#include "stand_in_netlink.h"

using namespace tavik::test;
using tavik::fuzz::require;

namespace {

constexpr uint8_t kUntouched = 0xA5;

FakeLink linkFrom(FuzzedDataProvider &in)
{
    FakeLink l;
    l.name = "lnxcan1";
    l.flags = in.ConsumeIntegral<uint32_t>();
    const char *kinds[] = {"can", "vcan", "", "ca", "canfd"};
    l.kind = kinds[in.ConsumeIntegralInRange<size_t>(0, 4)];
    l.can.state = in.ConsumeIntegralInRange<uint32_t>(0, 7);
    l.can.bitrate = in.ConsumeIntegral<uint32_t>();
    l.can.restartMs = in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeBool())
        l.can.berr = std::make_pair(in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>());
    for (uint32_t &s : l.can.stats)
        s = in.ConsumeIntegral<uint32_t>();
    return l;
}

// What the record must hold for an answer that arrived as the stand-in
// built it.
CanBusState expectedFor(const FakeLink &l)
{
    CanBusState s{};
    s.linkUp = (l.flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    s.state = CAN_BUS_NOT_CAN;
    if (l.kind != "can")
        return s;
    s.state = static_cast<int32_t>(l.can.state);
    s.bitrate = l.can.bitrate;
    s.restartMs = l.can.restartMs;
    if (l.can.berr) {
        s.txErrors = l.can.berr->first;
        s.rxErrors = l.can.berr->second;
    }
    s.busErrors = l.can.stats[0];
    s.errorWarning = l.can.stats[1];
    s.errorPassive = l.can.stats[2];
    s.busOff = l.can.stats[3];
    s.arbitrationLost = l.can.stats[4];
    s.restarts = l.can.stats[5];
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setRateLimitMs(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<OpenDescriptor> before = openDescriptors();
    FuzzedDataProvider in(data, size);
    resetFakeCan();
    enableFakeNetlink(true);
    const FakeLink link = linkFrom(in);
    setFakeLink(link);

    bool asBuilt = true; // the answer reaches the library as the stand-in built it
    const size_t cut = in.ConsumeIntegral<uint16_t>();
    struct Poke {
        size_t at;
        uint8_t value;
    };
    std::vector<Poke> pokes(in.ConsumeIntegralInRange<size_t>(0, 8));
    for (Poke &p : pokes)
        p = {in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint8_t>()};
    const bool strangerFirst = in.ConsumeBool();
    const bool staleFirst = in.ConsumeBool();
    const std::vector<uint8_t> junk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    editNetlinkAnswers([&](const NetlinkRequest &r, std::vector<NetlinkDatagram> &answer) {
        std::vector<uint8_t> &bytes = answer[0].bytes;
        uint32_t port;
        memcpy(&port, bytes.data() + offsetof(nlmsghdr, nlmsg_pid), sizeof(port));
        // An empty datagram is no message: the call would wait out its second.
        if (cut != 0 && cut < bytes.size()) {
            bytes.resize(cut);
            asBuilt = false;
        }
        // Left alone: the sequence number, which would only make the call
        // wait out its second for an answer that never comes.
        constexpr size_t kSeqAt = offsetof(nlmsghdr, nlmsg_seq);
        for (const Poke &p : pokes)
            if (p.at < bytes.size() && (p.at < kSeqAt || p.at >= kSeqAt + 4) && bytes[p.at] != p.value) {
                bytes[p.at] = p.value;
                asBuilt = false;
            }
        if (staleFirst)
            answer.insert(answer.begin(), {newLinkMessage(link, r.seq - 1, port)});
        if (strangerFirst)
            answer.insert(answer.begin(), {newLinkMessage(link, r.seq, port), 77});
        if (!junk.empty())
            answer.push_back({junk});
    });

    CanBusState got;
    memset(&got, kUntouched, sizeof(got));
    const CanBusState untouched = got;
    const int rc = can_get_bus_state(0, &got);
    require(rc == 0 || rc == -1, "0 or -1");
    if (rc == -1)
        require(memcmp(&got, &untouched, sizeof(got)) == 0, "a failed call leaves the record untouched");
    if (asBuilt) {
        require(rc == 0, "an intact answer is taken");
        const CanBusState want = expectedFor(link);
        require(memcmp(&got, &want, sizeof(got)) == 0, "an intact answer is reported field for field");
    }
    resetFakeCan();
    require(openDescriptors() == before, "every descriptor of the input closed again");
    return 0;
}
