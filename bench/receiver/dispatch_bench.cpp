// Loopback throughput of the receiver client: units dispatched per second for small units,
// and MB/s for large data-frame units, with callbacks that only count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "logic_base.hpp"
#include "owl_k5200.h"
#include "wire_bytes.hpp"

using namespace owl_test;

namespace {

// Nominal rates we size against: a busy narrowband server reporting 10,000 small units per
// second, and a wideband server sending 100 frames per second.
constexpr double kNominalUnitsPerSecond = 10000.0;
constexpr double kNominalFramesPerSecond = 100.0;

// A server that accepts one client and writes whatever it is given.
class BlastServer {
public:
    // The port field stays zero from the initializer, so bind takes a free ephemeral port, which
    // getsockname then reads back for Port(). The socket is listening before the constructor
    // returns, so a client may connect from then on.
    BlastServer()
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0)
            throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // accept4 blocks until a client arrives, and the benchmark creates that client on the
        // constructing thread, so the accept needs a thread of its own.
        acceptor_ = std::thread([this] { client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); });
    }
    ~BlastServer()
    {
        if (acceptor_.joinable())
            acceptor_.join();
        if (client_ >= 0)
            ::close(client_);
        ::close(listen_);
    }
    std::string Port() const { return std::to_string(port_); }
    // Call this after creating the client and before Send. The join makes the acceptor's write of
    // client_ visible here, so client_ needs no lock. The joinable test lets the destructor skip a
    // join already done.
    void Connected()
    {
        if (acceptor_.joinable())
            acceptor_.join();
    }
    // send may take only part of the buffer: if 600 of 1000 bytes go out, the next call starts at
    // offset 600. MSG_NOSIGNAL turns a closed connection into an error return, and so an
    // exception, instead of a SIGPIPE that would end the process.
    void Send(const Bytes& b)
    {
        std::size_t off = 0;
        while (off < b.size()) {
            const ssize_t w = ::send(client_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                throw std::runtime_error("send");
            off += static_cast<std::size_t>(w);
        }
    }

private:
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

// Global because the callbacks are captureless lambdas stored as plain function pointers. Both
// benchmarks share it, so each zeroes it before its loop.
std::atomic<std::uint64_t> gUnits {0};

// target is a running total since the last reset, not the size of one batch. The acquire load
// pairs with the release increment in the callbacks.
void WaitFor(std::uint64_t target)
{
    while (gUnits.load(std::memory_order_acquire) < target)
        std::this_thread::yield();
}

void BM_SmallUnitsDispatched(benchmark::State& state)
{
    const int unitsPerPacket = static_cast<int>(state.range(0));
    constexpr int kPackets = 100;
    BlastServer server;
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::NB, server.Port());
    cOwl_k5200NBClientCallbackInterface table {};
    table.OnUnit_27_68 = [](void*, uint64_t) { gUnits.fetch_add(1, std::memory_order_release); };
    OwlK5200Handle h = CreateOwl_k5200NBClientInstance(&table, nullptr, "127.0.0.1");
    if (!h) {
        state.SkipWithError("no client");
        return;
    }
    server.Connected();
    Bytes units;
    for (int i = 0; i < unitsPerPacket; ++i)
        units = Cat({units, Unit(27, 68, U64(std::uint64_t(i)))});
    Bytes batch;
    // The length field has 16 bits and counts the units alone, without the markers around them, so
    // the units of one packet must not exceed 65,535 bytes.
    const Bytes packet = Cat({{0xFA, 0xFA}, U16(std::uint16_t(units.size())), units, {0xFF, 0xFF}});
    for (int p = 0; p < kPackets; ++p)
        batch.insert(batch.end(), packet.begin(), packet.end());
    gUnits = 0;
    std::uint64_t expected = 0;
    for (auto _ : state) {
        server.Send(batch);
        // With 100 units per packet, one iteration adds 100 * 100 = 10,000 units.
        expected += std::uint64_t(kPackets) * unitsPerPacket;
        // Waiting inside the timed loop charges the dispatch to the iteration and keeps batches
        // from piling up in the socket.
        WaitFor(expected);
    }
    DeleteOwl_k5200NBClientInstance(h);
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::NB, "");
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
    state.counters["units_per_s"] = benchmark::Counter(double(expected), benchmark::Counter::kIsRate);
    // kIsRate divides by the elapsed time: 10,000 units in 10 ms make 1,000,000 per second, 100
    // times the nominal rate.
    state.counters["x_realtime"] =
        benchmark::Counter(double(expected) / kNominalUnitsPerSecond, benchmark::Counter::kIsRate);
}
// Wall-clock time, because callbacks run on another thread while this one waits, and its processor
// time would not measure them.
BENCHMARK(BM_SmallUnitsDispatched)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DataFrameThroughput(benchmark::State& state)
{
    const auto values = static_cast<std::size_t>(state.range(0));
    constexpr int kFrames = 50;
    BlastServer server;
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::WB, server.Port());
    cOwl_k5200WBClientCallbackInterface table {};
    table.OnUnit_21_3 = [](void*, uint64_t, uint16_t, uint64_t, uint64_t, uint16_t, uint16_t, const uint16_t*,
                           uint16_t) { gUnits.fetch_add(1, std::memory_order_release); };
    OwlK5200Handle h = CreateOwl_k5200WBClientInstance(&table, nullptr, "127.0.0.1");
    if (!h) {
        state.SkipWithError("no client");
        return;
    }
    server.Connected();
    // One unit per packet, so units counted equal frames sent. At 32000 values of 16 bits, a frame
    // carries 64,000 bytes of samples.
    const Bytes frame = Packet(Unit(21, 3, DataFrame(1, 2, 3, 4, 5, 6, std::vector<std::uint16_t>(values, 0x1234))));
    Bytes batch;
    for (int i = 0; i < kFrames; ++i)
        batch.insert(batch.end(), frame.begin(), frame.end());
    gUnits = 0;
    std::uint64_t expected = 0;
    for (auto _ : state) {
        server.Send(batch);
        expected += kFrames;
        WaitFor(expected);
    }
    DeleteOwl_k5200WBClientInstance(h);
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::WB, "");
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
    // 50 frames handled in 10 ms are 5,000 per second, or 50 times the nominal rate.
    state.counters["x_realtime"] =
        benchmark::Counter(double(expected) / kNominalFramesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataFrameThroughput)->Arg(16000)->Arg(32000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
