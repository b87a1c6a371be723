// Choosing and building a channel's resampler from the table and the radio's rate entries.
#include "plugin.hpp"

namespace kvx::sdrtap {

namespace {

// Both range ends are inclusive, and an entry counts only if its mask has bit 1 or 2. The count is
// capped at 8 so that a larger rateCount cannot run past the entries.
bool rateCovered(const DeviceEntry& e, uint64_t rate)
{
    for (uint32_t i = 0; i < std::min<uint32_t>(e.rateCount, 8); ++i) {
        const RateEntry& r = e.rates[i];
        if ((r.modeMask & 3u) != 0 && rate >= r.lowestRate && rate <= r.highestRate)
            return true;
    }
    return false;
}

const ResamplerTableEntry* chooseEntry(const DeviceEntry& e, uint64_t outRate)
{
    const ResamplerTableEntry* best = nullptr;
    for (const ResamplerTableEntry& t : resamplerTable()) {
        if (t.outputRate != outRate || !rateCovered(e, t.inputRate))
            continue;
        // Of the rows giving outRate, the one with the lowest covered input rate wins, so the
        // radio delivers the fewest samples.
        if (best == nullptr || t.inputRate < best->inputRate)
            best = &t;
    }
    return best;
}

}  // namespace

// Appends the output rate of a matching table row to the device's rates, once per mode bit. A row
// matches only when its input rate equals an entry's lowestRate, and the lowest such rate is
// taken.
void addResampledRate(DeviceEntry& e)
{
    int added = -1;
    for (uint32_t bit : {1u, 2u}) {
        int chosen = -1;
        const ResamplerTableEntry* chosenT = nullptr;
        for (uint32_t i = 0; i < std::min<uint32_t>(e.rateCount, 8); ++i) {
            if ((e.rates[i].modeMask & bit) == 0)
                continue;
            for (const ResamplerTableEntry& t : resamplerTable()) {
                if (t.inputRate != e.rates[i].lowestRate)
                    continue;
                if (chosenT == nullptr || t.inputRate < chosenT->inputRate) {
                    chosen = static_cast<int>(i);
                    chosenT = &t;
                }
            }
        }
        if (chosenT == nullptr)
            continue;
        // When both modes lead to the same output rate they share one entry, which keeps the
        // bandwidth worked out for the first.
        if (added >= 0 && e.rates[added].lowestRate == chosenT->outputRate) {
            e.rates[added].modeMask |= bit;
            continue;
        }
        if (e.rateCount >= 8)
            return;
        // A fixed bandwidth of 0 means "any"; the resampled rate still cannot pass more
        // than 75 kHz.
        uint64_t bw = e.rates[chosen].fixedBandwidth;
        // With a fixed bandwidth of 0 and an output rate of 100000, this gives 100000 and the next
        // line cuts it to 75000.
        bw = bw == 0 ? chosenT->outputRate : std::min(bw, chosenT->outputRate);
        bw = std::min<uint64_t>(bw, 75000);
        RateEntry& r = e.rates[e.rateCount];
        r = RateEntry {};
        r.modeMask = bit;
        r.lowestRate = r.highestRate = chosenT->outputRate;
        r.fixedBandwidth = bw;
        r.edgeMargin = 0;
        added = static_cast<int>(e.rateCount++);
    }
}

// The result says whether a resampler must be built; `use` says whether the rate needs one at all.
// One already built for this rate is kept, so the result is then false with `use` true.
bool findResamplerRate(DeviceSlot& s, uint32_t c, uint64_t rate, bool& use)
{
    ChannelState& ch = s.ch[c];
    if (ch.resampler && ch.rsOutRate == rate) {
        ch.resampler->setContinuous(false);
        ch.resampler->setContinuous(true);
        use = true;
        return false;
    }
    const DeviceEntry e = entrySnapshot(s.index);
    for (const ResamplerTableEntry& t : resamplerTable()) {
        if (t.outputRate == rate && rateCovered(e, t.inputRate)) {
            use = true;
            return true;
        }
    }
    use = false;
    return false;
}

// A table row is preferred even if the radio covers the rate itself. Without a row, success means
// the radio delivers the rate directly and the channel has no resampler.
bool buildChannelResampler(DeviceSlot& s, uint32_t c, uint64_t rate)
{
    ChannelState& ch = s.ch[c];
    ch.resampler.reset();
    ch.resampledFill = 0;
    ch.rsOutRate = ch.rsInRate = 0;
    ch.rsRatio = 0;
    ch.rsMaxTaps = 0;
    const DeviceEntry e = entrySnapshot(s.index);
    const ResamplerTableEntry* t = chooseEntry(e, rate);
    if (t == nullptr)
        return rateCovered(e, rate);
    const uint32_t blockLength =
        ch.scanning ? std::min(ch.scan.blockLength, kMaxBlock) : std::min(ch.rec.blockLength, kMaxBlock);
    // Input room is the block length plus 4096, but never above kMaxBlock.
    const uint32_t maxInput = std::min<uint32_t>(blockLength + 4096, kMaxBlock);
    const std::vector<ResamplerStage> stages = stageRecords(*t);
    ch.resampler.reset(
        Resampler::create(SampleKind::Complex, stages.data(), static_cast<uint32_t>(stages.size()), maxInput));
    if (!ch.resampler)
        return false;
    ch.resampler->setContinuous(true);
    ch.rsOutRate = t->outputRate;
    ch.rsInRate = t->inputRate;
    // Input samples per output sample: 400000 in and 100000 out give 4.
    ch.rsRatio = static_cast<double>(t->inputRate) / static_cast<double>(t->outputRate);
    uint32_t maxTaps = 1;
    for (const ResamplerStage& st : stages)
        maxTaps = std::max(maxTaps, st.T);
    ch.rsMaxTaps = maxTaps;
    return maxTaps <= 8192;
}

}  // namespace kvx::sdrtap
