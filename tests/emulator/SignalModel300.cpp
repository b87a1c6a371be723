/*
 * Turns the host's register writes and SPI words into a front-end state, and derives from it the
 * path gain, one period of the normalisation source's comb and the voltage monitor's answers.
 * Changes that affect the gain or the source only mark the comb dirty; periodicSourceLocked()
 * rebuilds it when it is next asked for. The public entry points take m_, while the methods ending
 * in Locked do not and expect the caller to hold it.
 */
#include "emulator/SignalModel300.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "family300/hw/board300.hpp"

namespace kvx::emu {

namespace b = KVX300_API::board;

namespace {

constexpr double kMonitorVoltsPerCount = 3.0 / 4096.0;
constexpr double kLFGainVoltsPerCode = 0.055744;
// A factor of 7.079, about 17 dB on top of the low range.
constexpr double kLFGainHighRange = 1.0 + 6.079458;
constexpr std::size_t kFirstTooth = 10;  // 1 MHz
constexpr std::size_t kLastTooth = 550;  // 55 MHz

bool bit(std::uint16_t v, std::uint32_t n) { return ((v >> n) & 1u) != 0; }

}  // namespace

SignalModel300::SignalModel300() = default;
SignalModel300::~SignalModel300() = default;

void SignalModel300::setGains(const Gains& g)
{
    std::lock_guard lock(m_);
    gains_ = g;
    combDirty_ = true;
}

void SignalModel300::setNormSourceLevel(double toothDbm)
{
    std::lock_guard lock(m_);
    toothDbm_ = toothDbm;
    combDirty_ = true;
}

// dbAt runs with m_ held, for pathGainDb() and once per tooth while the comb is built. An empty
// function leaves the IF response flat.
void SignalModel300::setIFResponse(std::function<double(double)> dbAt)
{
    std::lock_guard lock(m_);
    ifResponse_ = std::move(dbAt);
    combDirty_ = true;
}

// The comb stays valid here, since the reference oscillator does not enter the path gain.
void SignalModel300::setRefOsc(const RefOsc& r)
{
    std::lock_guard lock(m_);
    refOsc_ = r;
}

void SignalModel300::setMonitorVolts(unsigned channel, double volts)
{
    std::lock_guard lock(m_);
    // Higher channels are ignored. A voltage set on channel 6 is stored but not reported, because
    // spiWord() answers that channel with the oscillator's tuning voltage.
    if (channel < 8)
        monitorVolts_[channel] = volts;
}

void SignalModel300::setFault(Stage stage, double offsetDb)
{
    std::lock_guard lock(m_);
    // Must come before the fault is set: once the stage is faulted, refOscVoltsLocked() returns
    // frozenVolts_ itself. For the same reason a second call keeps the voltage frozen by the
    // first.
    if (stage == Stage::RefOscDAC)
        frozenVolts_ = refOscVoltsLocked();
    setFaultLocked(static_cast<int>(stage), offsetDb);
}

void SignalModel300::setStuck(Stage stage)
{
    std::lock_guard lock(m_);
    stickLocked(static_cast<int>(stage));
}

bool SignalModel300::writtenSettingLocked(int stage, double& setting) const
{
    switch (static_cast<Stage>(stage)) {
    case Stage::RFAtten:
        setting = st_.rfAttenDb;
        return true;
    case Stage::IFVGA:
        setting = st_.ifVgaDb;
        return true;
    case Stage::LFVGA:
        setting = st_.lfVgaDb;
        return true;
    // The remaining stages have no dB setting; setting is left as it was.
    default:
        return false;
    }
}

// Fault offsets are built into the comb's tooth amplitudes, so a change makes the stored period
// stale.
void SignalModel300::faultsChangedLocked() { combDirty_ = true; }

bool SignalModel300::inputConnectedLocked() const
{
    // The external input is switched out while the normalisation source is in.
    return !st_.normSource;
}

// Null means that the source is off. Otherwise the pointer refers to comb_ itself, whose contents
// change at the next rebuild, so it should be used while m_ is held.
const std::vector<double>* SignalModel300::periodicSourceLocked()
{
    if (combDirty_)
        buildCombLocked();
    return st_.normSource ? &comb_ : nullptr;
}

SignalModel300::State SignalModel300::state() const
{
    std::lock_guard lock(m_);
    return st_;
}

double SignalModel300::pathGainDb(double adcHz) const
{
    std::lock_guard lock(m_);
    return pathGainLocked(adcHz);
}

std::vector<std::uint16_t> SignalModel300::refDacCodes() const
{
    std::lock_guard lock(m_);
    return dacCodes_;
}

double SignalModel300::refOscVolts() const
{
    std::lock_guard lock(m_);
    return refOscVoltsLocked();
}

double SignalModel300::pathGainLocked(double adcHz) const
{
    // The LF path bypasses the front-end and IF terms, so their settings and faults have no effect
    // on it.
    if (st_.lfPath)
        return gains_.lfPath + settingLocked(Stage::LFVGA, st_.lfVgaDb) + faultDb(Stage::LFVGA);
    double g = gains_.frontEnd + gains_.ifPath;
    if (st_.inputAtten)
        g += gains_.inputAtten + faultDb(Stage::InputAtten);
    if (st_.preamp)
        g += gains_.preamp + faultDb(Stage::Preamp);
    if (st_.meAmp)
        g += gains_.meAmp + faultDb(Stage::MEAmp);
    // The setting is a positive attenuation and is subtracted, while the fault offset is a gain
    // and is added: 10 dB with a +1 dB fault contributes -9 dB.
    g -= settingLocked(Stage::RFAtten, st_.rfAttenDb);
    g += faultDb(Stage::RFAtten);
    g += settingLocked(Stage::IFVGA, st_.ifVgaDb) + faultDb(Stage::IFVGA);
    if (!st_.firstIFHigh)
        g += gains_.firstIFPath0Offset;
    if (ifResponse_)
        g += ifResponse_(adcHz);
    return g;
}

double SignalModel300::refOscVoltsLocked() const
{
    if (faulted(static_cast<int>(Stage::RefOscDAC)))
        return frozenVolts_;
    // Selecting the external reference without one present falls back to the DAC code.
    const double code =
        st_.externalReference && refOsc_.externalPresent ? refOsc_.externalCode : static_cast<double>(st_.refDacCode);
    return refOsc_.offsetVolts + refOsc_.voltsPerCode * code;
}

void SignalModel300::registerWritten(std::uint32_t address, std::uint16_t value)
{
    std::lock_guard lock(m_);
    // Compared after the write, so that rewriting the same value does not force a rebuild of the
    // comb.
    const State before = st_;
    switch (address) {
    case b::kFrontEndReg:
        st_.inputAtten = bit(value, b::kAtten20dBEnableBit);
        st_.normSource = bit(value, b::kNrmSourceEnableBit) && bit(value, b::kNrmSourceSelectBit);
        st_.preamp = bit(value, b::kPreampSelectBit);
        st_.meAmp = bit(value, b::kMEAmpSelectBit);
        break;
    case b::kLFPathReg:
        st_.lfPath = bit(value, 0);
        break;
    case b::kLO1ControlReg:
        st_.firstIFHigh = bit(value, b::kFirstIFSelectBit);
        break;
    case b::kExtRefSelectReg:
        st_.externalReference = bit(value, 0);
        break;
    default:
        return;
    }
    if (before.inputAtten != st_.inputAtten || before.normSource != st_.normSource || before.preamp != st_.preamp ||
        before.meAmp != st_.meAmp || before.lfPath != st_.lfPath || before.firstIFHigh != st_.firstIFHigh)
        combDirty_ = true;
}

// Only the voltage monitor returns a value. The chip select has to match exactly, so a word with
// two select bits set reaches no device.
std::optional<std::uint16_t> SignalModel300::spiWord(std::uint16_t chipSelect, std::uint32_t word)
{
    std::lock_guard lock(m_);
    const std::uint32_t cs = chipSelect;
    if (cs == 1u << b::kRFAttenChipSelectBit) {
        // Inverted half-dB code in the low byte.
        st_.rfAttenDb = (255.0 - static_cast<double>(word & 0xFF)) * 0.5;
        combDirty_ = true;
    } else if (cs == 1u << b::kIFGainChipSelectBit) {
        // Code 40 is 0 dB, code 0 is +20 dB, and each count up takes off 0.5 dB.
        st_.ifVgaDb = (40.0 - static_cast<double>(word & 0xFF)) * 0.5;
        combDirty_ = true;
    } else if (cs == 1u << b::kLFGainChipSelectBit) {
        // Bit 7 selects the high range and the low seven bits scale the gain: 0x7F gives a ratio
        // of 7.079 or 17 dB, 0xFF about 34 dB.
        const std::uint32_t code = word & 0xFF;
        const double range = (code & 0x80) != 0 ? kLFGainHighRange : 1.0;
        const double ratio = range * static_cast<double>(code & 0x7F) * kLFGainVoltsPerCode;
        // Code 0 has no logarithm, so -100 dB stands for silence.
        st_.lfVgaDb = ratio > 0.0 ? 20.0 * std::log10(ratio) : -100.0;
        combDirty_ = true;
    } else if (cs == 1u << b::kRefDACChipSelectBit) {
        if ((word & 0xF000) == 0xF000) {  // load and update DAC A
            st_.refDacCode = static_cast<std::uint16_t>((word >> 2) & 0x3FF);
            dacCodes_.push_back(st_.refDacCode);
        }
    } else if (cs == 1u << b::kVoltMonChipSelectBit) {
        // Each control word answers the conversion the word before it asked for.
        const unsigned channel = pendingChannel_;
        // Stored for the next word, after the previous request has been taken out: a word with 6
        // in bits 11 to 13 gets the older channel's counts, and the word after it gets channel 6.
        pendingChannel_ = (word >> 11) & 7u;
        const double volts = channel == 6 ? refOscVoltsLocked() : monitorVolts_[channel];
        const long counts = std::lround(volts / kMonitorVoltsPerCount);
        return static_cast<std::uint16_t>(std::clamp(counts, 0L, 4095L));
    }
    return std::nullopt;
}

void SignalModel300::buildCombLocked()
{
    // Cleared before the early return too; switching the source on marks the comb dirty again.
    combDirty_ = false;
    comb_.assign(kCombPeriod, 0.0);
    if (!st_.normSource)
        return;
    // Teeth of fixed pseudo-random phases, so that the sum stays well inside full scale.
    std::mt19937_64 phases(0x5eedc0b1);
    // The generator restarts from the same seed at each build, so every tooth keeps its phase when
    // levels or gains change.
    std::uniform_real_distribution<double> turn(0.0, 2.0 * std::numbers::pi);
    const double step = kSampleRate / static_cast<double>(kCombPeriod);
    for (std::size_t k = kFirstTooth; k <= kLastTooth; ++k) {
        const double f = static_cast<double>(k) * step;
        const double a = dbToAmplitude(toothDbm_ + pathGainLocked(f) + faultDb(Stage::NormSource));
        const double phase = turn(phases);
        // Reducing k * n modulo the period keeps the cosine's argument within one turn without
        // changing its value, since each tooth completes a whole number of cycles per period.
        for (std::size_t n = 0; n < kCombPeriod; ++n)
            comb_[n] += a *
                std::cos(2.0 * std::numbers::pi * static_cast<double>(k * n % kCombPeriod) /
                             static_cast<double>(kCombPeriod) +
                         phase);
    }
}

}  // namespace kvx::emu
