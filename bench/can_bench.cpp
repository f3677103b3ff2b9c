// What the CAN data path costs over the raw system calls: a send and a
// receive through the library against write()/read() of the same frame on
// the same socket pair, and a log statement that its rate limit silences.
#include <benchmark/benchmark.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "can_base.h"
#include "tavik_log.h"

namespace {

struct Pair {
    int lib = -1;
    int peer = -1;
    Pair()
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
        lib = sv[0];
        peer = sv[1];
    }
    ~Pair()
    {
        close(lib);
        close(peer);
    }
};

void BM_RawWriteRead(benchmark::State &state)
{
    Pair p;
    can_frame f{};
    f.can_id = 0x123;
    f.can_dlc = 8;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(p.lib, &f, sizeof(f)));
        benchmark::DoNotOptimize(read(p.peer, &f, sizeof(f)));
    }
}
BENCHMARK(BM_RawWriteRead);

void BM_LibrarySendRaw_Read(benchmark::State &state)
{
    Pair p;
    g_baseInfo[0].socket = p.lib;
    CanMsg msg{0x123, 0, 0, 8, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    can_frame f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(can_send(0, &msg));
        benchmark::DoNotOptimize(read(p.peer, &f, sizeof(f)));
    }
    g_baseInfo[0].socket = -1;
}
BENCHMARK(BM_LibrarySendRaw_Read);

void BM_RawWrite_LibraryReceive(benchmark::State &state)
{
    Pair p;
    g_baseInfo[1].socket = p.lib;
    can_frame f{};
    f.can_id = 0x123 | CAN_EFF_FLAG;
    f.can_dlc = 8;
    CanMsg msg;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(p.peer, &f, sizeof(f)));
        benchmark::DoNotOptimize(can_rcv(1, &msg));
    }
    g_baseInfo[1].socket = -1;
}
BENCHMARK(BM_RawWrite_LibraryReceive);

void BM_SuppressedLogStatement(benchmark::State &state)
{
    for (auto _ : state)
        LOG_RL_ERR("suppressed %d", 1); // writes once, then stays silent for 10 s
}
BENCHMARK(BM_SuppressedLogStatement);

} // namespace

BENCHMARK_MAIN();
