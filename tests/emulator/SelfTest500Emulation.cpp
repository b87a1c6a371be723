// What the 500/600 family's self tests look at beyond ordinary operation: the FPGA test
// register, the data-path counter, the synthesizers' lock indicators while they are off,
// and the faults a test can script into them. Healthy until scripted.
#include <algorithm>

#include "emulator/EmulatedInstrument.hpp"
#include "family500/hw/board500.hpp"

namespace kvx::emu {

namespace {

// Register map of the family as the host writes it.
constexpr std::uint32_t kSelfTest500TestReg = 0x12;
constexpr std::uint32_t kSelfTest500GpifReg = 0x70;  // data-source select in bits 1 and 2
constexpr std::uint32_t kSelfTest500LO1ControlReg = 0x32;
constexpr std::uint16_t kSelfTest500LO1SynthEnable = 1u << 0;
constexpr std::uint16_t kSelfTest500LO2Enable = 1u << 3;
constexpr std::uint32_t kSelfTest500TGControlReg = 0x35;
constexpr std::uint16_t kSelfTest500TGEnable = 1u << 0;
constexpr std::uint16_t kSelfTest500LO2ChipSelect = 1u << 13;
// The signal ADC answers on its own chip select; reads come back in register 0x27, as on
// the other family.
constexpr std::uint16_t kSelfTest500AdcChipSelect = 1u << 11;

// Lock-status word: locked and unlock bits of each synthesizer.
constexpr std::uint16_t kSelfTest500LockedBits[3] = {
    (1u << 1) | (1u << 4),  // LO1 and its VCO
    1u << 2,  // LO2
    1u << 3,  // tracking generator
};
constexpr std::uint16_t kSelfTest500UnlockBits[3] = {1u << 5, 1u << 6, 1u << 7};

// The first LO behind the register bridge: its pre-divider field (register 12, bits 0 to 11).
// Powering down doubles it, so that the loop cannot lock; the next tuning puts it back.
constexpr std::uint32_t kSelfTest500LmxPreDividerReg = KVX500_API::board::kLO1SynthBase | 12;
constexpr std::uint32_t kSelfTest500LmxPreDividerMask = 0x0FFF;

// The second LO's power-down word, its reference divider (register 2) set to 16, in both of
// its serial modes: the loop's comparison frequency falls far below what it can lock to.
constexpr std::uint32_t kSelfTest500LO2PowerDownOpen = (2u << 25) | (16u << 1);
constexpr std::uint32_t kSelfTest500LO2PowerDownNormal = (16u << 8) | (2u << 3);

std::size_t selfTest500Index(EmulatedInstrument::Synth500 s) { return static_cast<std::size_t>(s); }

}  // namespace

void EmulatedInstrument::setTestRegisterStuckBits(std::uint16_t mask, std::uint16_t value)
{
    std::lock_guard lock(m_);
    st500_.testRegStuckMask = mask;
    st500_.testRegStuckValue = value;
}

void EmulatedInstrument::scriptCounterFaults(std::vector<CounterFault> faults)
{
    std::lock_guard lock(m_);
    st500_.scriptedFaults = std::move(faults);
}

void EmulatedInstrument::scriptPatternSamples(std::vector<CounterFault> samples)
{
    std::lock_guard lock(m_);
    st500_.patternSamples = std::move(samples);
}

void EmulatedInstrument::stallRuns(int runs)
{
    std::lock_guard lock(m_);
    st500_.stallRuns = std::max(runs, 0);
}

void EmulatedInstrument::setAdcRegisterStuckBits(std::uint8_t mask, std::uint8_t value)
{
    std::lock_guard lock(m_);
    st500_.adcStuckMask = mask;
    st500_.adcStuckValue = value;
    adcRegs_[4] = static_cast<std::uint8_t>((adcRegs_[4] & ~mask) | (value & mask));
}

bool EmulatedInstrument::synthOff(Synth500 s) const
{
    std::lock_guard lock(m_);
    const std::size_t i = selfTest500Index(s);
    return st500_.switchedOff[i] || st500_.poweredDown[i];
}

void EmulatedInstrument::setFalseLock(Synth500 s, bool on)
{
    std::lock_guard lock(m_);
    st500_.falseLock[selfTest500Index(s)] = on;
}

void EmulatedInstrument::setSynthLockFault(Synth500 s, bool on)
{
    std::lock_guard lock(m_);
    st500_.lockFault[selfTest500Index(s)] = on;
}

void EmulatedInstrument::selfTest500RunStarted()
{
    st500_.runStartSample = sampleIndex_;
    st500_.activeFaults = std::move(st500_.scriptedFaults);
    st500_.scriptedFaults.clear();
    st500_.stalled = st500_.stallRuns > 0;
    if (st500_.stalled)
        --st500_.stallRuns;
}

void EmulatedInstrument::selfTest500Written(std::uint32_t address, std::uint16_t value)
{
    auto enable = [&](Synth500 s, bool on) {
        const std::size_t i = selfTest500Index(s);
        if (on)
            st500_.everOn[i] = true;
        st500_.switchedOff[i] = !on && st500_.everOn[i];
    };
    if (address == kSelfTest500LO1ControlReg) {
        enable(Synth500::LO1, (value & kSelfTest500LO1SynthEnable) != 0);
        enable(Synth500::LO2, (value & kSelfTest500LO2Enable) != 0);
    } else if (address == kSelfTest500TGControlReg) {
        enable(Synth500::TG, (value & kSelfTest500TGEnable) != 0);
    } else if (address == kSelfTest500LmxPreDividerReg) {
        const std::uint32_t preDivider = value & kSelfTest500LmxPreDividerMask;
        bool& down = st500_.poweredDown[selfTest500Index(Synth500::LO1)];
        down = st500_.lmxRPre != 0 && preDivider == 2 * st500_.lmxRPre;
        if (!down)
            st500_.lmxRPre = preDivider;
    }
}

void EmulatedInstrument::selfTest500Spi(std::uint16_t chipSelect, std::uint32_t word)
{
    if (chipSelect == kSelfTest500AdcChipSelect)
        adcCommand(word);
    if (chipSelect == kSelfTest500LO2ChipSelect) {
        // Any word after the power-down word reprograms, and so powers, the chip.
        bool& down = st500_.poweredDown[selfTest500Index(Synth500::LO2)];
        down = !down && (word == kSelfTest500LO2PowerDownOpen || word == kSelfTest500LO2PowerDownNormal);
    }
}

void EmulatedInstrument::selfTest500SpiBlock()
{
    // Blocks carry the second LO's tuning in a transaction: it is programmed, so powered.
    st500_.poweredDown[selfTest500Index(Synth500::LO2)] = false;
}

bool EmulatedInstrument::selfTest500Read(std::uint32_t address, std::uint16_t* value) const
{
    if (address == kSelfTest500TestReg) {
        *value = static_cast<std::uint16_t>((*value & ~st500_.testRegStuckMask) |
                                            (st500_.testRegStuckValue & st500_.testRegStuckMask));
        return true;
    }
    if (address == KVX500_API::board::kLockStatusReg) {
        for (std::size_t i = 0; i < 3; ++i) {
            const bool off = st500_.switchedOff[i] || st500_.poweredDown[i];
            const bool unlocked = st500_.lockFault[i] || (off && !st500_.falseLock[i]);
            if (unlocked)
                *value = static_cast<std::uint16_t>((*value & ~kSelfTest500LockedBits[i]) | kSelfTest500UnlockBits[i]);
        }
        return true;
    }
    return false;
}

std::uint16_t EmulatedInstrument::selfTest500LockWaitFailure(std::uint16_t waitMask) const
{
    std::uint16_t failed = 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (st500_.lockFault[i])
            failed |= static_cast<std::uint16_t>(waitMask & kSelfTest500UnlockBits[i]);
    return failed;
}

bool EmulatedInstrument::gpifCounter() const
{
    return cfg_.family == 1 && ((regs_[kSelfTest500GpifReg] >> 1) & 3u) == 1;
}

std::uint16_t EmulatedInstrument::counterSample(std::uint64_t n) const
{
    const std::uint64_t inRun = n - st500_.runStartSample;
    for (const CounterFault& f : st500_.activeFaults)
        if (f.index == inRun)
            return f.value;
    return static_cast<std::uint16_t>(n);
}

std::uint16_t EmulatedInstrument::patternSample(std::uint64_t n, std::uint16_t healthy) const
{
    const std::uint64_t inRun = n - st500_.runStartSample;
    for (const CounterFault& f : st500_.patternSamples)
        if (f.index == inRun)
            return f.value;
    return healthy;
}

}  // namespace kvx::emu
