// Receiving, time stamps and block delivery on the worker thread.
#include "plugin.hpp"

#include <platform/clock.hpp>

#include <cstring>

namespace kvx::sdrtap {

namespace {

// Serialises the reading of clocks and the advancing of block times across all workers.
std::mutex g_timeMutex;

// Unix time starts 11,644,473,600 seconds after 1601; times 10,000,000 that gives this number. It
// is added only after the clock value has been divided down to 100 ns units.
constexpr uint64_t kFileTimeEpoch = 116444736000000000ull;  // 1601 -> 1970 in 100 ns

// Picks the callback by the channel's mode and passes the channel's own descriptor, which the next
// block overwrites. The retry count clears even with no callback set, because a finished block
// shows that samples flow again.
void callData(ChannelState& ch)
{
    const uint64_t cb = ch.scanning ? ch.scan.dataCallback : ch.rec.dataCallback;
    const uint64_t ctx = ch.scanning ? ch.scan.dataContext : ch.rec.dataContext;
    if (cb)
        reinterpret_cast<SdrDataCallback>(cb)(ctx, &ch.bd);
    ch.noDataRetries = 0;
}

// A scan takes its target length from bd.count, which is why both delivery functions put L back
// there after handing over a shorter block.
uint32_t blockLength(const ChannelState& ch)
{
    return ch.scanning ? ch.bd.count : std::min(ch.rec.blockLength, kMaxBlock);
}

void stamp(DeviceSlot& s, ChannelState& ch, uint32_t p, double rate)
{
    // Works on copies, so the base time stays valid for further blocks cut from the same buffer.
    // With p = 1000 at 1 MHz the block is stamped about 1 ms after the base.
    uint64_t ft = s.lastFileTime, ct = s.lastCounterTime;
    if (p > 0)
        advanceBlockTime(p, rate, ft, ct);
    ch.bd.fileTime = ft;
    ch.bd.counterTime = ct;
}

void scaledCopy(Sample* dst, const Sample* src, uint32_t n, float scale)
{
    for (uint32_t i = 0; i < n; ++i)
        dst[i] = src[i] * scale;
}

// Drops settle samples; returns the first position to deliver.
uint32_t settle(ChannelState& ch, uint32_t n)
{
    // The count can span several buffers: with 300 to drop and 200 received, all 200 go and 100
    // remain for the next call.
    const uint32_t k = std::min(ch.settle, n);
    ch.settle -= k;
    return k;
}

// Puts the running parameters back into the handover as if the host had asked for a new start. It
// must run before closeChannel, which wipes ch.rec and ch.scan.
void stageRestart(DeviceSlot& s, uint32_t c)
{
    ChannelState& ch = s.ch[c];
    std::lock_guard<std::mutex> l(s.handMutex);
    ChannelHandover& h = s.hand[c];
    if (ch.scanning) {
        h.stagedScan = ch.scan;
        h.startMode = ModeScan;
    } else {
        h.stagedRec = ch.rec;
        h.startMode = ModeRecord;
    }
    h.command = CmdStart;
}

bool commandPending(DeviceSlot& s, uint32_t c)
{
    std::lock_guard<std::mutex> l(s.handMutex);
    return s.hand[c].command != CmdNone;
}

}  // namespace

void readClocks(uint64_t& fileTime, uint64_t& counterTime)
{
    using namespace std::chrono;
    const auto& clock = kvx::platform::currentClock();
    std::lock_guard<std::mutex> l(g_timeMutex);
    const auto sys = clock.systemNow().time_since_epoch();
    fileTime = kFileTimeEpoch + static_cast<uint64_t>(duration_cast<nanoseconds>(sys).count() / 100);
    counterTime = static_cast<uint64_t>(duration_cast<nanoseconds>(clock.steadyNow().time_since_epoch()).count() / 100);
}

// Both times move by the same amount, so their distance is kept. A rate of zero or less leaves
// them alone and avoids the division. Fractions of 100 ns are cut off: one sample at 61.44 MHz is
// 0.16 units and adds nothing.
void advanceBlockTime(uint64_t samples, double rate, uint64_t& fileTime, uint64_t& counterTime)
{
    if (rate <= 0)
        return;
    std::lock_guard<std::mutex> l(g_timeMutex);
    const uint64_t delta = static_cast<uint64_t>((1.0 / rate) * static_cast<double>(samples) * 10000000.0);
    fileTime += delta;
    counterTime += delta;
}

// Receives once and passes the samples on to one of the delivery functions. The result tells the
// worker loop whether the channel still counts as active; pending asks it to come back without
// waiting.
bool receiveStep(DeviceSlot& s, uint32_t c, bool& pending)
{
    ChannelState& ch = s.ch[c];
    if (!ch.stream || !ch.stream->streamer)
        return false;
    try {
        // Leaves room for the carried samples that are placed in front below, so old and new
        // together still fit in s.rx.
        const uint32_t req = static_cast<uint32_t>(std::min<size_t>(s.rx.size(), kMaxRecv)) - ch.carryCount;
        ch.stream->md.reset();
        const size_t got = ch.stream->streamer->recv(s.rx.data(), req, ch.stream->md, s.rxTimeout);
        if (got == 0) {
            // An empty receive is normal until the deadline. For a record channel the deadline is
            // set 3 s ahead at opening and again whenever samples arrive.
            if (nowMs() > ch.noDataDeadlineMs) {
                ++ch.noDataRetries;
                // Attempts one to three restart this channel alone; the fourth takes the whole
                // radio down. The count can grow because prepareChannel and closeChannel preserve
                // it.
                if (ch.noDataRetries <= 3) {
                    if (!commandPending(s, c)) {
                        stageRestart(s, c);
                        console("No IQ data, restart stream!\n");
                    }
                } else {
                    console("No IQ data, close all streams, reconnect to device and restart streams!\n");
                    for (uint32_t k = 0; k < 4; ++k) {
                        // A command that is already waiting wins: a stop or new start from the
                        // host must not be overwritten by this restart.
                        if (s.ch[k].state == Idle || commandPending(s, k))
                            continue;
                        const uint8_t retries = s.ch[k].noDataRetries;
                        stageRestart(s, k);
                        closeChannel(s, k);
                        s.ch[k].noDataRetries = retries;
                    }
                    if (s.radio)
                        s.radio->radio.reset();
                }
                signalCommand(s);
            }
            // Counts as active even if the channel was just closed; otherwise the worker could end
            // before it serves the staged starts.
            return true;
        }
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(got, req));
        readClocks(s.lastFileTime, s.lastCounterTime);
        // A completely filled request suggests that more samples are waiting.
        pending = n == req;
        if (ch.carryCount > 0) {
            // The carried samples are older and belong in front. The new ones move up first, with
            // memmove because the two ranges can overlap.
            std::memmove(s.rx.data() + ch.carryCount, s.rx.data(), sizeof(Sample) * n);
            std::memcpy(s.rx.data(), ch.carry.data(), sizeof(Sample) * ch.carryCount);
            n += ch.carryCount;
            ch.carryCount = 0;
        }
        if (!ch.scanning)
            ch.noDataDeadlineMs = nowMs() + 3000;
        if (ch.resampler && ch.bd.sampleRate == ch.rsOutRate)
            deliverResampled(s, c, n);
        else
            deliverDirect(s, c, n);
        // Delivery leaves resampledFill at L to block the rest of a burst, so both fills must be
        // cleared before the next tuning step.
        if (ch.scanning && ch.stream && ch.stream->md.endOfBurst) {
            ch.directFill = 0;
            ch.resampledFill = 0;
            tuneStep(s, c);
        }
        if (!ch.stream)
            return true;
        switch (ch.stream->md.errorCode) {
        case RxBrokenChain:
        case RxAlignment:
            closeChannel(s, c);
            return false;
        // An overflow loses samples but the stream goes on, so read again at once. The two cases
        // above end the channel instead.
        case RxOverflow:
            pending = true;
            break;
        default:
            break;
        }
        return true;
    } catch (const std::exception& ex) {
        reportStatus(s, c, ex.what());
    } catch (...) {
        reportStatus(s, c, "Unknown failure");
    }
    closeChannel(s, c);
    return false;
}

bool deliverResampled(DeviceSlot& s, uint32_t c, uint32_t n)
{
    ChannelState& ch = s.ch[c];
    const uint32_t L = blockLength(ch);
    const bool eob = ch.scanning && ch.stream && ch.stream->md.endOfBurst;
    const float scale = std::max(1.0f, s.scale);
    uint32_t p = settle(ch, n);
    if (p >= n)
        return true;
    const uint32_t maxInput = ch.resampler->maxInput();
    while (p < n) {
        const uint32_t F = ch.resampledFill;
        if (F >= L)
            return true;
        // rsRatio is input samples per output sample: with L = 1000, F = 400 and a ratio of 1.25,
        // 750 inputs are wanted. The floor of one below keeps the loop moving.
        const double want = std::floor((L - std::min(F, L)) * ch.rsRatio + 0.5);
        uint32_t chunk = std::min<uint32_t>({n - p, static_cast<uint32_t>(std::max(1.0, want)), maxInput});
        if (chunk == 0)
            return true;
        if (ch.rsMaxTaps > chunk) {
            if (n - p < ch.rsMaxTaps)
                break;  // too little for one call: carry it
            chunk = ch.rsMaxTaps;
        }
        if (F == 0)
            stamp(s, ch, p, static_cast<double>(ch.rsInRate));
        if (ch.block.empty() || s.rx.size() < chunk || chunk > kMaxBlock)
            return false;
        // Here ch.block is only scratch input for the resampler; the output collects in ch.rsOut.
        scaledCopy(ch.block.data(), s.rx.data() + p, chunk, scale);
        const uint32_t room = kResampledOut - std::min(F, kResampledOut);
        const uint32_t m = ch.resampler->processComplex(reinterpret_cast<const float*>(ch.block.data()), chunk,
                                                        reinterpret_cast<float*>(ch.rsOut.data() + F), room);
        p += chunk;
        if (m < 1)
            continue;  // no output from this chunk yet; keep feeding the rest
        ch.resampledFill = F + m;
        ch.bd.samples = reinterpret_cast<uint64_t>(ch.rsOut.data());
        // Up to 10 samples short counts as full, as the output of a chunk varies: 990 will do for
        // L = 1000. The signed compare keeps L - 10 from wrapping when L is small.
        const bool complete = static_cast<int64_t>(ch.resampledFill) >= static_cast<int64_t>(L) - 10 || eob;
        if (!complete)
            continue;
        ch.bd.count = ch.resampledFill;
        callData(ch);
        if (ch.scanning) {
            // Restores the target length for blockLength and marks the block as full, so the
            // remaining samples of this burst are ignored.
            ch.bd.count = L;
            ch.resampledFill = L;
            return true;
        }
        ch.resampledFill = 0;
        ch.directFill = 0;
    }
    const uint32_t left = n - p;
    if (left > 0) {
        const uint32_t keep = std::min<uint32_t>(left, static_cast<uint32_t>(ch.carry.size()));
        std::memcpy(ch.carry.data(), s.rx.data() + p, sizeof(Sample) * keep);
        ch.carryCount = keep;
    }
    return true;
}

bool deliverDirect(DeviceSlot& s, uint32_t c, uint32_t n)
{
    ChannelState& ch = s.ch[c];
    const uint32_t L = blockLength(ch);
    const bool eob = ch.scanning && ch.stream && ch.stream->md.endOfBurst;
    const float scale = std::max(1.0f, s.scale);
    uint32_t p = settle(ch, n);
    if (ch.block.empty())
        return false;
    while (p < n) {
        const uint32_t D = ch.directFill;
        // With L = 1000, D = 900 and 250 samples left, 100 complete this block and 150 begin the
        // next, which gets its own time stamp.
        const uint32_t chunk = std::min(n - p, L - std::min(D, L));
        if (chunk == 0)
            return true;
        if (ch.scanning && ch.resampledFill >= L)
            return true;
        if (D == 0)
            stamp(s, ch, p, static_cast<double>(ch.bd.sampleRate));
        scaledCopy(ch.block.data() + D, s.rx.data() + p, chunk, scale);
        ch.directFill = D + chunk;
        p += chunk;
        // The end of a scan burst hands over what there is, so bd.count can be below L during the
        // callback.
        if (ch.directFill >= L || eob) {
            ch.bd.samples = reinterpret_cast<uint64_t>(ch.block.data());
            ch.bd.count = ch.directFill;
            callData(ch);
            if (ch.scanning) {
                ch.bd.count = L;
                ch.resampledFill = L;
                return true;
            }
            ch.directFill = 0;
            ch.resampledFill = 0;
        }
    }
    return true;
}

}  // namespace kvx::sdrtap
