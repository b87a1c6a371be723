// Sweep steps, demodulation requests, the shared local oscillator and adjustments.
#include "plugin.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kvx::sdrtap {

namespace {

// A failed step: the message goes to the slot's error text first.
struct StepFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The rate the radio itself runs at for the channel's current block. At a resampled rate that is
// the resampler's input: with a 128000 to 288000 chain and a 288000 block the result is 128000.
// tuneStep calls this before and after it rewrites the block, so a change between two block rates
// served by the same device rate leaves the radio alone.
uint64_t deviceRate(const ChannelState& ch)
{
    return ch.resampler && ch.bd.sampleRate == ch.rsOutRate ? ch.rsInRate : ch.bd.sampleRate;
}

// The first range that contains f, both ends included. A frequency in a gap between two ranges
// gives null.
const Range* findRange(const RangeList& ranges, double f)
{
    for (const Range& r : ranges)
        if (r.start <= f && f <= r.stop)
            return &r;
    return nullptr;
}

// True while a channel other than c is in use. buildTuneRequest relies on this to keep the shared
// oscillator still under a running neighbour.
bool otherActive(DeviceSlot& s, uint32_t c)
{
    for (uint32_t k = 0; k < 4; ++k)
        if (k != c && s.ch[k].state != Idle)
            return true;
    return false;
}

// Throws whatever stands in the slot's error text, so the caller must have set that text first.
// buildTuneRequest does so before it returns false.
[[noreturn]] void fail(DeviceSlot& s) { throw StepFailure(errorText(s)); }

// Range check, rounding and tuning shared by the sweep and adjustSdr; returns the range used.
const Range& tuneChannel(DeviceSlot& s, uint32_t c, uint64_t want, double& f)
{
    const char* addr = s.radio->address.c_str();
    const RangeList& ranges = s.radio->caps[c].freq;
    if (ranges.empty()) {
        setErrorText(s, "%s:RX:%u:Frequency is not supported", addr, c + 1);
        fail(s);
    }
    const Range* range = findRange(ranges, static_cast<double>(want));
    if (range == nullptr) {
        setErrorText(s, "%s:RX:%u:Frequency range is: %lli to %lli Hz", addr, c + 1,
                     static_cast<long long>(ranges.front().start), static_cast<long long>(ranges.front().stop));
        fail(s);
    }
    // Steps are counted from 0 Hz, not from the start of the range: with a step of 1000, 100000400
    // becomes 100000000. The rounded value goes back through f because callers must compare the
    // radio's readback with it, not with what was asked for.
    f = static_cast<double>(want);
    if (range->step != 0)
        f = std::round(f / range->step) * range->step;
    TuneRequest req;
    if (!buildTuneRequest(s, c, static_cast<uint64_t>(f), req))
        fail(s);
    s.radio->radio->setRxFreq(req, c);
    return *range;
}

}  // namespace

// Hz to discard at each side of a block's bandwidth. The first matching rate entry decides, and a
// fixedBandwidth of 0 matches every bandwidth. Without a match the margin is 0 and a sweep step
// uses the full bandwidth.
uint64_t edgeMargin(const DeviceEntry& e, uint64_t rate, uint64_t bandwidth)
{
    for (uint32_t i = 0; i < std::min<uint32_t>(e.rateCount, 8); ++i) {
        const RateEntry& r = e.rates[i];
        if (rate >= r.lowestRate && rate <= r.highestRate && (r.fixedBandwidth == 0 || r.fixedBandwidth == bandwidth))
            return r.edgeMargin;
    }
    return 0;
}

// Splits a frequency into target and oscillator offset. All channels of a slot share one
// oscillator: the channel that tunes while no other is active places it, and later ones must fit
// into the window of loSpan around it. On failure the error text is set and req is left untouched.
bool buildTuneRequest(DeviceSlot& s, uint32_t c, uint64_t f, TuneRequest& req)
{
    ChannelState& ch = s.ch[c];
    if (s.loFreq == 0 || s.loFreq == kNoFreq || !otherActive(s, c))
        s.loSet = false;
    if (!s.loSet) {
        uint64_t L = ch.scanning ? ch.scan.centerFrequency : ch.rec.loFrequency;
        uint64_t S = ch.scanning ? ch.scan.loSpan : ch.rec.loSpan;
        const uint64_t W = ch.scanning ? ch.scan.centerFrequency : ch.rec.centerFrequency;
        // No oscillator frequency was given, so place a window as wide as the highest rate R with
        // its upper edge on the next round multiple of g above W. With R = 16 MHz and W = 433.92
        // MHz, g is 5 MHz, the edge is 435 MHz and L is 427 MHz. R >= 2 * g guarantees that W
        // stays inside. Below 200 kHz no g fits and L stays at W.
        if (L == 0 || L == kNoFreq) {
            const uint64_t R = static_cast<uint64_t>(std::max(0.0, rangesStop(s.radio->caps[c].rates)));
            L = W;
            for (uint64_t g : {10000000ull, 5000000ull, 1000000ull, 500000ull, 100000ull}) {
                if (R >= 2 * g) {
                    L = (W + g - (W % g)) - R / 2;
                    break;
                }
            }
            S = R;
        }
        // Keeps the oscillator's own carrier off a fixed channel. An L closer than 12.5 kHz moves
        // down by 25 kHz, which leaves it between 12.5 and 37.5 kHz below f. A sweep is exempt,
        // since its frequency keeps moving.
        if (!ch.scanning && std::llabs(static_cast<long long>(f) - static_cast<long long>(L)) < 12500)
            L -= 25000;
        s.loFreq = L;
        s.loSpan = S;
        s.loSet = true;
    }
    // Computed in double because the lower edge can fall below zero, which would wrap in unsigned
    // arithmetic.
    const double lo = static_cast<double>(s.loFreq) - static_cast<double>(s.loSpan / 2);
    const double hi = lo + static_cast<double>(s.loSpan);
    if (static_cast<double>(f) < lo || static_cast<double>(f) > hi) {
        setErrorText(s, "%s:RX:%u: %.1fMHz not in range (%.1f-%.1fMHz)", s.radio->address.c_str(), c + 1, f / 1e6,
                     lo / 1e6, hi / 1e6);
        return false;
    }
    req.targetFreq = static_cast<double>(f);
    // Signed: an oscillator at 427 MHz and a target of 433.92 MHz give -6.92 MHz.
    req.loOffset = static_cast<double>(s.loFreq) - static_cast<double>(f);
    return true;
}

// Starts the channel's next block: a waiting demodulation request if a sweep has just ended,
// otherwise the next sweep step. Only settings that differ from the previous block are sent to the
// radio, then the samples are requested. Returns true with the channel in Receiving, or false once
// the reason has been reported.
bool tuneStep(DeviceSlot& s, uint32_t c)
{
    ChannelState& ch = s.ch[c];
    BlockDescriptor& bd = ch.bd;
    // These must be read before the block is overwritten below, since they decide what has to be
    // set again.
    const uint64_t oldFreq = bd.centerFrequency;
    const int32_t oldGain = bd.gain;
    const uint64_t oldRate = deviceRate(ch);

    bd.echo = ch.scan.echo;  // new sweep parameters may bring a new echo word
    bool served = false;
    if (ch.sweepEnd) {
        // workerWrite is the newest slot, so starting one past it visits the oldest request first:
        // from 3 the order is 4 to 15, then 0 to 3. One request is served per sweep end, so the
        // sweep goes on in between.
        for (int i = 1; i <= 16 && !served; ++i) {
            DemodRequest& r = ch.workerRing[(ch.workerWrite + i) % 16];
            if (r.valid != 1)
                continue;
            bd.kind = SDRTAP_BLOCK_DEMOD;
            bd.centerFrequency = r.centerFrequency;
            bd.sampleRate = r.sampleRate;
            bd.bandwidth = r.bandwidth;
            bd.bandwidth2 = r.pass48;
            bd.gain = r.gain;
            bd.count = std::min(r.blockLength, kMaxBlock);
            bd.pass84 = r.pass24;
            bd.pass88 = r.pass32;
            bd.pass96 = r.pass16;
            bd.pass104 = r.pass80;
            std::memcpy(bd.pass108, r.pass84, sizeof bd.pass108);
            // Frees the slot so that the request is served once.
            r = DemodRequest {};
            served = true;
        }
        ch.sweepEnd = false;
    }
    if (!served) {
        const DeviceEntry e = entrySnapshot(ch.scan.device);
        const int64_t margin = static_cast<int64_t>(edgeMargin(e, ch.scan.sampleRate, ch.scan.bandwidth));
        // The part of a step that is kept, and also the distance between steps: 100000 Hz with a
        // margin of 10000 leaves 80000. It is signed because the margins can exceed the bandwidth.
        const int64_t A = static_cast<int64_t>(ch.scan.bandwidth) - 2 * margin;
        if (A <= 0) {
            setErrorText(s, "%s:RX:%u:Scan step size too small", s.radio ? s.radio->address.c_str() : "", c + 1);
            reportStatus(s, c, errorText(s).c_str());
            return false;
        }
        // H is the upper edge of the sweep and F0 the centre of its first step. For a centre of
        // 100 MHz, a width of 200 kHz and A = 80 kHz, H is 100.10 MHz and the steps are 99.94,
        // 100.02 and 100.10 MHz. The next would begin at 100.14, past H, so the sweep returns to
        // 99.94.
        const int64_t H = static_cast<int64_t>(ch.scan.centerFrequency) + static_cast<int64_t>(ch.scan.width / 2);
        const int64_t F0 = H - static_cast<int64_t>(ch.scan.width) + A / 2;
        int64_t next = F0;
        if (ch.sweepFreq != kNoFreq) {
            next = static_cast<int64_t>(ch.sweepFreq) + A;
            if (next - A / 2 >= H)
                next = F0;
        }
        // A sweep reaching below 0 Hz has a negative first centre, which must not wrap when stored
        // unsigned.
        ch.sweepFreq = static_cast<uint64_t>(std::max<int64_t>(next, 0));
        bd.kind = SDRTAP_BLOCK_SWEEP;
        bd.centerFrequency = ch.sweepFreq;
        bd.sampleRate = ch.scan.sampleRate;
        bd.bandwidth = ch.scan.bandwidth;
        bd.bandwidth2 = ch.scan.bandwidth;
        bd.gain = ch.scan.gain;
        bd.count = std::min(ch.scan.blockLength, kMaxBlock);
        // The block is reused, so values from an earlier demodulation request must not travel with
        // a sweep block.
        bd.pass84 = 0;
        bd.pass88 = 0;
        bd.pass96 = 0;
        bd.pass104 = 0;
        std::memset(bd.pass108, 0, sizeof bd.pass108);
        // This step reaches the upper edge, so the next call looks for a demodulation request
        // first.
        ch.sweepEnd = next + A / 2 >= H;
    }

    try {
        if (!s.radio || !s.radio->radio || !ch.stream || !ch.stream->streamer) {
            setErrorText(s, "%s:RX:%u:Radio not open", s.radio ? s.radio->address.c_str() : "", c + 1);
            fail(s);
        }
        const char* addr = s.radio->address.c_str();
        IRadio& radio = *s.radio->radio;
        const ChannelCaps& caps = s.radio->caps[c];

        if (deviceRate(ch) != oldRate) {
            uint64_t rate = bd.sampleRate;
            bool use = false;
            if (findResamplerRate(s, c, bd.sampleRate, use)) {
                if (!buildChannelResampler(s, c, bd.sampleRate)) {
                    setErrorText(s, "%s:RX:%u:Can not generate resampler %lli!", addr, c + 1,
                                 static_cast<long long>(bd.sampleRate));
                    fail(s);
                }
            }
            if (ch.resampler && ch.rsOutRate == bd.sampleRate)
                rate = ch.rsInRate;
            ch.directFill = 0;
            bool offered = false;
            // Only single-value ranges count; describeDevice applies the same test when it lists
            // rates.
            for (const Range& r : caps.rates)
                if (r.start == r.stop && r.start == static_cast<double>(rate))
                    offered = true;
            if (!offered) {
                setErrorText(s, "%s:RX:%u:Unsupported sample rate %.2f!", addr, c + 1, static_cast<double>(rate));
                fail(s);
            }
            radio.setRxRate(static_cast<double>(rate), c);
            const double rb = radio.rxRate(c);
            if (std::abs(rb - static_cast<double>(rate)) >= 0.5) {
                setErrorText(s, "%s:RX:%u:Sample rate error: %.2f/%.2f Hz", addr, c + 1, rb, static_cast<double>(rate));
                fail(s);
            }
        }
        if (bd.centerFrequency != oldFreq) {
            double f = 0;
            // The offset goes into the tuned frequency only; the block keeps the frequency that
            // was requested.
            const Range& range = tuneChannel(s, c, bd.centerFrequency + bd.frequencyOffset, f);
            const double rb = radio.rxFreq(c);
            if (std::abs(rb - f) > range.step + 1) {
                setErrorText(s, "%s:RX:%u:Center frequency %lli failed: %lli to %lli Hz", addr, c + 1,
                             static_cast<long long>(bd.centerFrequency), static_cast<long long>(range.start),
                             static_cast<long long>(range.stop));
                fail(s);
            }
        }
        if (bd.gain != oldGain) {
            int32_t g = bd.gain;
            // The inner max keeps the upper bound from falling below the lower one, for which
            // std::clamp is undefined.
            if (!caps.gain.empty())
                g = std::clamp(g, static_cast<int32_t>(rangesStart(caps.gain)),
                               std::max(static_cast<int32_t>(rangesStart(caps.gain)),
                                        static_cast<int32_t>(rangesStop(caps.gain))));
            radio.setRxGain(g, c);
            bd.gain = static_cast<int32_t>(radio.rxGain(c));
        }
        const bool resampled = ch.resampler && bd.sampleRate == ch.rsOutRate;
        // Extra samples requested ahead of the block: a full second of input when resampling,
        // otherwise 1/13 s, for example 19230 samples at 250000 S/s.
        ch.settle = resampled ? static_cast<uint32_t>(ch.rsInRate) : static_cast<uint32_t>(bd.sampleRate / 13);
        // At a resampled rate ask for enough input to fill the whole block, filter fill included.
        uint64_t input = bd.count;
        if (resampled)
            input = static_cast<uint64_t>(std::ceil(bd.count * ch.rsRatio)) + 2ull * ch.rsMaxTaps + 16;
        ch.noDataDeadlineMs = nowMs() + 3000;
        ch.stream->cmd = StreamCommand {StreamMode::NumSampsAndDone, ch.settle + input, true};
        ch.stream->streamer->issueStreamCommand(ch.stream->cmd);
        // Set only after the command went out, so a throw above leaves the state as it was.
        ch.state = Receiving;
        ch.directFill = 0;
        ch.carryCount = 0;
        ch.resampledFill = 0;
        return true;
    } catch (const StepFailure& f) {
        reportStatus(s, c, f.what());
    } catch (const std::exception& ex) {
        setErrorText(s, "%s:RX:%u:%s", s.radio ? s.radio->address.c_str() : "", c + 1, ex.what());
        reportStatus(s, c, errorText(s).c_str());
    }
    return false;
}

// Retunes a channel that is not scanning; a sweep sets its own frequencies in tuneStep. The stored
// frequencies change only after the readback agrees. Failures return false without a status
// report. The test for c > 3 has to come first because it guards the array access.
bool setChannelFrequency(DeviceSlot& s, uint32_t c, uint64_t hz)
{
    if (c > 3 || s.ch[c].scanning || !s.radio || !s.radio->radio || c >= s.radio->channels)
        return false;
    ChannelState& ch = s.ch[c];
    try {
        double f = 0;
        const Range& range = tuneChannel(s, c, hz + ch.bd.frequencyOffset, f);
        const double rb = s.radio->radio->rxFreq(c);
        if (std::abs(rb - f) > range.step + 1) {
            setErrorText(s, "%s:RX:%u:Frequency %.1f is not supported", s.radio->address.c_str(), c + 1, f);
            return false;
        }
        ch.rec.centerFrequency = hz;
        ch.bd.centerFrequency = hz;
        return true;
    } catch (...) {
        return false;
    }
}

// Unlike tuneStep, this refuses a gain outside the radio's range instead of clamping it. The
// result is true only if the radio reads back the same whole dB, but the readback is stored either
// way.
bool setChannelGain(DeviceSlot& s, uint32_t c, int32_t db)
{
    if (c > 3 || s.ch[c].state == Idle || !s.radio || !s.radio->radio || c >= s.radio->channels)
        return false;
    ChannelState& ch = s.ch[c];
    const RangeList& g = s.radio->caps[c].gain;
    if (g.empty() || db < static_cast<int32_t>(rangesStart(g)) || db > static_cast<int32_t>(rangesStop(g)))
        return false;
    // A sweep picks the new gain up at its next sweep step.
    if (ch.scanning) {
        ch.scan.gain = db;
        return true;
    }
    try {
        s.radio->radio->setRxGain(db, c);
        const int32_t rb = static_cast<int32_t>(s.radio->radio->rxGain(c));
        ch.rec.gain = rb;
        ch.bd.gain = rb;
        return rb == db;
    } catch (...) {
        return false;
    }
}

// Moves demodulation requests and new sweep parameters from the area guarded by handMutex into the
// worker's own channel state, which tuneStep then reads without that lock.
void serveScanEvent(DeviceSlot& s)
{
    for (uint32_t c = 0; c < 4; ++c) {
        ChannelState& ch = s.ch[c];
        bool handed = false;
        ScanParams params {};
        {
            std::lock_guard<std::mutex> l(s.handMutex);
            ChannelHandover& h = s.hand[c];
            // Oldest first, so the order survives the move. workerWrite advances before each store
            // and so keeps naming the newest slot, as tuneStep expects; a full ring loses its
            // oldest request.
            for (int i = 1; i <= 16; ++i) {
                DemodRequest& r = h.hostRing[(h.hostWrite + i) % 16];
                if (r.valid != 1)
                    continue;
                ch.workerWrite = static_cast<uint8_t>((ch.workerWrite + 1) % 16);
                ch.workerRing[ch.workerWrite] = r;
                r = DemodRequest {};
            }
            if (h.handoverFlag) {
                h.handoverFlag = false;
                params = h.handover;
                handed = true;
            }
        }
        if (!handed)
            continue;
        // New parameters restart the sweep at its first step and drop every waiting request,
        // including those just moved above.
        ch.sweepEnd = false;
        ch.sweepFreq = kNoFreq;
        for (DemodRequest& r : ch.workerRing)
            r = DemodRequest {};
        // A channel that is not sweeping needs a full start, so the parameters are staged as a
        // command. A running sweep simply takes them over for its next step.
        if (ch.state == Idle || !ch.scanning) {
            {
                std::lock_guard<std::mutex> l(s.handMutex);
                s.hand[c].stagedScan = params;
                s.hand[c].command = CmdStart;
                s.hand[c].startMode = ModeScan;
            }
            signalCommand(s);
        } else {
            ch.scan = params;
        }
    }
}

}  // namespace kvx::sdrtap
