// SPDX-License-Identifier: MIT
// Frames and acceptance filters as the kernel would see and hand them over:
// a filter table of any length and content reaches setsockopt mapped entry
// by entry; datagrams of any length and content arrive through can_rcv
// mapped onto the application's record, or are refused with the record
// untouched; messages of any content leave can_send as the frame they
// describe. The channel's socket is the CAN stand-in's socket pair.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "can_base.h"
#include "can_inf.h"
#include "descriptors.h"
#include "fuzz_check.h"
#include "host_utils_fake.h"
#include "stand_in_can.h"
#include "syslog_capture.h"

using namespace tavik::test;
using tavik::fuzz::require;

namespace {

constexpr unsigned kMaxFilters = 512;
constexpr uint8_t kUntouched = 0xA5;
constexpr int64_t kErrorInterval = 10'000; // of the error statements, in ms

struct Channel {
    int peer = -1; // the test's end of the socket pair
};

// A fresh fake socket planted as channel 0, non-blocking so that a read
// with nothing queued fails instead of waiting.
Channel plantChannel()
{
    resetFakeCan();
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    require(fd >= 0, "no fake CAN socket");
    g_baseInfo[0].socket = fd;
    require(setnonblocking(0) == 0, "setnonblocking");
    Channel ch;
    ch.peer = fakeCanSockets().back().peer;
    fcntl(ch.peer, F_SETFL, O_NONBLOCK);
    return ch;
}

void closeChannel()
{
    require(can_DeInit(0) == 0, "can_DeInit");
    resetFakeCan();
}

void checkFilters(FuzzedDataProvider &in)
{
    const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, kMaxFilters + 40);
    const bool nullTable = in.ConsumeBool() && in.ConsumeBool();
    std::vector<CanFilter> table(count);
    for (CanFilter &f : table) {
        f.ide = in.ConsumeBool() ? CAN_MSG_IDE_EXTENDED : in.ConsumeIntegral<uint32_t>();
        f.canId = in.ConsumeIntegral<uint32_t>();
        f.canMask = in.ConsumeIntegral<uint32_t>();
    }
    const size_t callsBefore = canFilterCalls().size();
    const int rc = in.ConsumeBool() ? can_setFilter(0, nullTable ? nullptr : table.data(), count)
                                    : canInf_canFilterConfig(0, nullTable ? nullptr : table.data(), count);
    if (nullTable && count > 0) {
        require(rc == -1, "a null table with entries is refused");
        require(canFilterCalls().size() == callsBefore, "a refused table reaches no setsockopt");
        return;
    }
    require(rc == 0, "the stand-in accepts every table");
    const std::vector<FilterRecord> calls = canFilterCalls();
    require(calls.size() == callsBefore + 1, "one setsockopt per table");
    const FilterRecord &rec = calls.back();
    require(rec.fd == g_baseInfo[0].socket && rec.level == SOL_CAN_RAW && rec.option == CAN_RAW_FILTER,
            "the filter option of the channel's socket");
    const unsigned used = std::min(count, kMaxFilters);
    require(rec.bytes.size() == used * sizeof(can_filter), "min(count, 512) kernel records");
    for (unsigned i = 0; i < used; ++i) {
        can_filter k;
        memcpy(&k, rec.bytes.data() + i * sizeof(k), sizeof(k));
        const CanFilter &f = table[i];
        const uint32_t id = f.ide == CAN_MSG_IDE_EXTENDED ? (f.canId | CAN_EFF_FLAG) : f.canId;
        require(k.can_id == id, "filter " + std::to_string(i) + ": identifier word");
        require(k.can_mask == f.canMask, "filter " + std::to_string(i) + ": mask unchanged");
    }
}

void checkReceive(const Channel &ch, FuzzedDataProvider &in)
{
    // A zero-length record could not be told from an empty queue.
    const size_t len = in.ConsumeIntegralInRange<size_t>(1, 24);
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(len);
    if (bytes.empty())
        return;
    require(write(ch.peer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "feed");

    CanMsg msg;
    memset(&msg, kUntouched, sizeof(msg));
    CanMsg before = msg;
    // Every error frame may be logged: the statement's interval has passed.
    static int64_t now = 1'000'000'000;
    now += kErrorInterval;
    setClockMs(now);
    clearLog();
    const int rc = can_rcv(0, &msg);

    // A socket pair cuts a longer record to the 16 bytes asked for.
    if (bytes.size() < sizeof(can_frame)) {
        require(rc == -1, "a short read is refused");
        require(memcmp(&msg, &before, sizeof(msg)) == 0, "a refused frame leaves the record untouched");
        return;
    }
    can_frame f;
    memcpy(&f, bytes.data(), sizeof(f));
    if (f.can_id & CAN_ERR_FLAG) {
        require(rc == -1, "an error frame is refused");
        require(memcmp(&msg, &before, sizeof(msg)) == 0, "an error frame leaves the record untouched");
        char text[64];
        snprintf(text, sizeof(text), "recv err canId = 0x%x", f.can_id);
        require(logEntriesContaining(text).size() == 1, std::string("logged: ") + text);
        return;
    }
    require(rc == 0, "a whole frame is taken");
    const bool extended = (f.can_id & CAN_EFF_FLAG) != 0;
    require(msg.CanId == (extended ? (f.can_id & CAN_EFF_MASK) : (f.can_id & CAN_SFF_MASK)), "identifier");
    require(msg.IDE == (extended ? CAN_MSG_IDE_EXTENDED : 0), "IDE");
    const uint8_t dlc = std::min<uint8_t>(f.can_dlc, 8);
    require(msg.DLC == dlc, "DLC at most 8");
    require(memcmp(msg.Data, f.data, dlc) == 0, "the first DLC data bytes");
    for (int i = dlc; i < 8; ++i)
        require(msg.Data[i] == kUntouched, "data past DLC untouched");
    require(msg.RTR == kUntouched && msg.order == kUntouched, "RTR and order untouched");
}

void checkSend(const Channel &ch, FuzzedDataProvider &in)
{
    CanMsg msg;
    msg.CanId = in.ConsumeIntegral<uint32_t>();
    msg.IDE = in.ConsumeBool() ? CAN_MSG_IDE_EXTENDED : in.ConsumeIntegral<uint8_t>();
    msg.RTR = in.ConsumeIntegral<uint8_t>();
    msg.DLC = in.ConsumeIntegral<uint8_t>();
    msg.order = in.ConsumeIntegral<uint8_t>();
    for (uint8_t &b : msg.Data)
        b = in.ConsumeIntegral<uint8_t>();
    const CanMsg asked = msg;
    require(can_send(0, &msg) == 16, "a send on the pair writes 16 bytes");
    require(memcmp(&msg, &asked, sizeof(msg)) == 0, "the message is left as it was");
    can_frame f;
    memset(&f, 0xEE, sizeof(f));
    require(read(ch.peer, &f, sizeof(f)) == 16, "one frame on the wire");
    const uint32_t id = msg.IDE == CAN_MSG_IDE_EXTENDED ? (msg.CanId | CAN_EFF_FLAG) : msg.CanId;
    require(f.can_id == id, "wire identifier");
    require(f.can_dlc == msg.DLC, "wire DLC as given");
    require(f.__pad == 0 && f.__res0 == 0 && f.len8_dlc == 0, "reserved bytes zero");
    require(memcmp(f.data, msg.Data, 8) == 0, "all eight data bytes");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    enableFakeCanSockets(true);
    setRateLimitMs(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<OpenDescriptor> before = openDescriptors();
    FuzzedDataProvider in(data, size);
    const Channel ch = plantChannel();
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            checkFilters(in);
            break;
        case 1:
            checkReceive(ch, in);
            break;
        default:
            checkSend(ch, in);
            break;
        }
    }
    closeChannel();
    require(openDescriptors() == before, "every descriptor of the input closed again");
    return 0;
}
