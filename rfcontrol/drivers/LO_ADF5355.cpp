/*
 * Plans and programs one fractional-N synthesizer that serves as first LO (instance 0) or as
 * tracking generator (instance 1). SetLOFreq turns a frequency into dividers and fractions,
 * stageRegisters packs them into the register image, and WriteAllRegisters applies field overrides
 * and sends the image. If the VCO setting for the frequency is cached, one block write is enough;
 * otherwise the chip calibrates itself, and CacheVcoSettings can then read the result back for the
 * next tuning. Staged words reach the chip only through the write methods, and the getters decode
 * written words, not staged ones.
 */
#include "rfcontrol/drivers/LO_ADF5355.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"
#include "common/scratch_cells.hpp"
#include "rfcontrol/drivers/SynthMath.hpp"
#include "platform/clock.hpp"
#include "platform/poll.hpp"
#include "toolbelt/Log.hpp"
#include "common/vco_calib_constant.hpp"

namespace KVX_API {

using namespace adf5355;

namespace {

constexpr double kTwo24 = 16777216.0;  // 2^24, the first fraction's modulus

constexpr std::uint32_t put(Field f, std::uint32_t value) { return kFields[f].Field().Put(value); }

// A non-negative real converted to an unsigned integer, clamped to [lo, hi] first.
std::uint32_t clampedU32(double v, double lo, double hi)
{
    if (!(v >= lo))
        v = lo;
    if (v > hi)
        v = hi;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

const std::map<std::uint32_t, LO_ADF5355::TgPfdRow>& LO_ADF5355::TgPfdTable()
{
    // Keys are the step in hertz that SetLOFreq computes as a greatest common divisor. The lookup
    // is exact: 2500 finds a row, while 300 finds none and the start values there stay in use.
    static const std::map<std::uint32_t, TgPfdRow> table = {
        {5000, {1, 0, 2}}, {4000, {1, 0, 2}}, {3500, {1, 0, 2}}, {3200, {2, 0, 4}},
        {2800, {2, 0, 4}}, {2500, {2, 0, 4}}, {2000, {2, 0, 4}}, {1600, {4, 0, 5}},
        {1400, {4, 0, 5}}, {1000, {4, 0, 5}}, {800, {5, 0, 6}},  {700, {5, 0, 6}},
        {500, {8, 1, 2}},  {400, {10, 1, 2}}, {200, {20, 1, 2}}, {100, {35, 1, 2}},
    };
    return table;
}

LO_ADF5355::LO_ADF5355(ChipBus& bus, std::uint32_t instance, std::uint16_t chipSelect)
    : m_bus(bus),
      m_instance(instance),
      m_chipSelect(chipSelect),
      m_lockWait(instance == 1 ? kBulkLockWaitTG : kBulkLockWaitLO1)
{
    m_referenceFreq = kNominalReference;
    // WriteAllRegisters later gets field numbers back from the overrides and uses them as indices
    // into this same table, so the table's order has to match the Field enumeration.
    m_overrides.RegisterFields(static_cast<std::uint32_t>(kDevice), kFields);
}

LO_ADF5355::~LO_ADF5355() = default;

// ---- frequency plan ----------------------------------------------------------------------------

void LO_ADF5355::Initialize(CalibrationBase* calibration)
{
    m_calibration = calibration;
    m_vnaMode = false;
    if (m_instance == 0) {
        m_bus.setSwitch(BoardSwitch::DisableRefToLO1, false);
        m_bus.writeScratch(scratch::kPause, 10);
    }
    const double start = m_instance == 1 ? 4620e6 : 5620e6;
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "Entered (%s) LO_ADF5355::Initialize() - freq=%1.6f MHz, writeAllRegs=1)", Tag(),
            start / 1e6);
    // Comes before the tuning because stageRegisters packs m_powerSetting into register 6. For
    // instance 0 the tuning chooses the power again.
    SetOutputPower(defaultPower());
    SetLOFreq(start, 1e9, true);
}

void LO_ADF5355::SetLOFreq(double freq, double cf, bool writeAllRegs)
{
    SetLOFreq(freq, cf, writeAllRegs, m_referenceFreq);
}

void LO_ADF5355::SetLOFreq(double freq, bool writeAllRegs) { SetLOFreq(freq, 0.0, writeAllRegs, m_referenceFreq); }

void LO_ADF5355::SetLOFreq(double freq) { SetLOFreq(freq, 0.0, false, m_referenceFreq); }

void LO_ADF5355::SetReferenceFreq(double hz)
{
    if (!std::isfinite(hz) || hz <= 0) {
        KVX_LOG(LOG_ERROR, "LO_ADF5355::SetReferenceFreq(%s) refused: %f Hz", Tag(), hz);
        return;
    }
    // Only stored: the chip keeps its dividers until the next tuning, while GetLOFreq and
    // GetPFDFreq already calculate with the new value.
    m_referenceFreq = hz;
}

// Works from reference to registers in numbered steps that lean on each other: the power choice
// and the reference overrides see the requested frequency, the steps after the clamp see the
// limited one, and the cache key decides both the output path and whether calibration is needed.
// Results that other methods need, such as m_outputPath and m_dividerExponent, stay in members;
// the rest goes to stageRegisters.
void LO_ADF5355::SetLOFreq(double freq, double cf, bool writeAllRegs, double refFreq)
{
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "enter (%s) LO_ADF5355::SetLOFreq(freq=%1.6f MHz, writeAllRegs=%d)", Tag(),
            freq / 1e6, writeAllRegs ? 1 : 0);
    // Values no clamp catches would reach integer conversions: the chip keeps its tuning.
    if (!std::isfinite(freq) || !std::isfinite(cf) || !std::isfinite(refFreq) || refFreq <= 0) {
        KVX_LOG(LOG_ERROR, "LO_ADF5355::SetLOFreq(%s) refused: freq %f Hz, cf %f Hz, reference %f Hz", Tag(), freq, cf,
                refFreq);
        return;
    }

    // 2. start values
    std::uint32_t rDivByTwo = m_instance == 1 ? 1 : 0;
    std::uint32_t r = 1;
    std::uint32_t narrow = 0;
    std::uint32_t cpCurrent = 2;
    bool vcoKnown = false;
    // Core 0 stands for no known VCO setting and makes stageRegisters use its fixed register 11
    // word. Step 7 replaces all three codes when the cache has an entry.
    m_core = m_band = m_bias = 0;
    // The reference passed for one tuning stays in force for later calls that do not name one.
    m_referenceFreq = refFreq;
    m_outputPath = 0;
    m_dividerExponent = 0;
    bool pfdOverride = false;
    double step = 5000.0;

    // 3. LO1 output power
    if (m_instance == 0) {
        std::int32_t level = 0, setting = 0;
        // The first match wins: above the VCO range, then a high cf, then the calibration's level,
        // then the default. A calibration lookup counts as found when it returns 0.
        if (freq > kVcoMax) {
            SetOutputPower(kLO1AboveFundamentalPower);
            KVX_LOG(LOG_LO_DETAIL, "LO_ADF5355::SetLOFreq(%1.6f MHz) FIXED LO1 OutputPower: %1.0f dBm (enum %d)",
                    freq / 1e6, GetOutputPower(), static_cast<int>(m_powerSetting));
        } else if (cf > 7.5e9) {
            SetOutputPower(kLO1HighCfPower);
            KVX_LOG(LOG_LO_DETAIL, "LO_ADF5355::SetLOFreq(%1.6f MHz) FIXED LO1 OutputPower: %1.0f dBm (enum %d)",
                    freq / 1e6, GetOutputPower(), static_cast<int>(m_powerSetting));
        } else if (m_calibration && m_calibration->GetLo1OutputLevel(freq, &level, &setting) == 0) {
            SetOutputPower(static_cast<double>(level));
            KVX_LOG(LOG_LO_DETAIL, "LO_ADF5355::SetLOFreq(%1.6f MHz) CAL LO1 OutputPower: %d dBm (enum %d)", freq / 1e6,
                    static_cast<int>(level), static_cast<int>(m_powerSetting));
        } else {
            SetOutputPower(kLO1DefaultPower);
            KVX_LOG(LOG_LO_DETAIL, "LO_ADF5355::SetLOFreq(%1.6f MHz) DEFAULT LO1 OutputPower: %1.0f dBm (enum %d)",
                    freq / 1e6, GetOutputPower(), static_cast<int>(m_powerSetting));
        }
    }

    // 4. the tracking generator's loop: a reference division that puts the offset on the grid
    if (m_instance == 1 && m_bus.boardRevision() >= 7) {
        // The offset from the 5 kHz grid, cut to 100 Hz. For 1000.0025 MHz it is 2500; with a 100
        // MHz reference, halved to 50 MHz, the common divisor is 2500, which has a row and becomes
        // the step.
        const double m = std::floor(std::fmod(freq, 5000.0) / 100.0) * 100.0;
        if (m != 0.0) {
            const double g = GcdOfDoubles(m_referenceFreq / (rDivByTwo ? 2.0 : 1.0), m);
            if (g >= 1.0 && g <= 4294967295.0) {
                const auto it = TgPfdTable().find(static_cast<std::uint32_t>(g));
                if (it != TgPfdTable().end()) {
                    r = it->second.rCounter;
                    narrow = it->second.narrowLoop;
                    cpCurrent = it->second.cpCurrent;
                    step = g;
                }
            }
        }
        // Set even when the offset is 0, so that a narrow filter chosen by the previous tuning
        // does not remain.
        m_bus.setSwitch(BoardSwitch::NarrowTGLoopFilter, narrow == 1);
    }

    // 5. overrides of the reference division and of the reference
    const bool useOverrides = LogOption(OPT_USE_LO_OVERRIDES);
    if (useOverrides) {
        if (m_lastFreq == 0.0 || m_lastFreq > freq)
            m_overrides.Reload();
        std::uint32_t divider = 0, counter = 0;
        if (m_overrides.GetPFDOverride(overrideMode(), kDevice, freq / 1e6, &divider, &counter)) {
            // An R of 0 would be a division by zero when the phase-detector frequency is formed
            // below.
            if (counter == 0) {
                KVX_LOG(LOG_ERROR, "LO_ADF5355::SetLOFreq(%s) override RCounter 0 refused, R %d kept", Tag(),
                        static_cast<int>(r));
            } else {
                rDivByTwo = divider > 0 ? 1 : 0;
                r = counter;
                pfdOverride = true;
            }
        }
        double ref = 0.0;
        if (m_overrides.GetRefFrequencyOverride(overrideMode(), kDevice, freq / 1e6, &ref)) {
            if (ref > 0.0)
                m_referenceFreq = ref;
            else
                KVX_LOG(LOG_ERROR, "LO_ADF5355::SetLOFreq(%s) override RefFrequency 0 refused, %1.6f MHz kept", Tag(),
                        m_referenceFreq / 1e6);
        }
    }

    // 6. clamp
    freq = std::clamp(freq, kMinFreq, kMaxFreq);
    // The limited frequency is recorded, and it is the one that CacheVcoSettings, the later
    // override lookups and the scratch words use.
    m_lastFreq = freq;
    m_lastCf = cf;

    // 7. cached VCO settings
    const std::uint64_t key = CalcCacheFreq(freq);
    if (const auto it = m_vcoCache.find(key); it != m_vcoCache.end()) {
        m_core = it->second.core;
        m_band = it->second.band;
        m_bias = it->second.bias;
        vcoKnown = true;
        KVX_LOG(LOG_LO_AUTOCAL, "Applying settings %s LO %10.6f MHz, core: %d band: %3d bias: %d", Tag(), freq / 1e6,
                m_core, m_band, m_bias);
    }

    // 8. output path and divider
    double vco = freq;
    // Decides by the rounded key, not by freq, so that frequencies sharing one cache entry also
    // share an output path.
    if (static_cast<double>(key) <= kVcoMax) {
        m_outputPath = 0;
        // Doubles until the VCO range is reached. If kVcoMin were 3.4 GHz, 1 GHz would become 4
        // GHz with exponent 2, and the output would be divided by 4.
        while (vco < kVcoMin) {
            vco *= 2.0;
            ++m_dividerExponent;
        }
    } else {
        m_outputPath = 1;
        vco = freq / 2.0;
        if (m_instance == 1) {
            // The doubled output turns a VCO step into twice that step, so the step is halved
            // here, 5000 Hz to 2500 Hz, and R is doubled with it.
            r *= 2;
            step /= 2.0;
        }
    }

    // 9-11. prescaler, PFD and N; R rises until N reaches the prescaler's minimum
    std::uint32_t prescaler = vco > kPrescalerThreshold ? 1 : 0;
    const double refDiv = m_referenceFreq / (rDivByTwo ? 2.0 : 1.0);
    double pfd = refDiv / r;
    if (pfdOverride)
        KVX_LOG(LOG_ALL_BUT_ERROR, "LO 5355 pfd override: (%s), LO freq: %1.6f MHz, pfd: %1.6f MHz", Tag(), freq / 1e6,
                pfd / 1e6);
    double n = vco / pfd;
    const double nMin = prescaler ? 75.0 : 23.0;
    constexpr std::uint32_t kMaxR = (1u << kFields[RCounter].width) - 1;
    // Raising R lowers the phase-detector frequency and so raises N. If the prescaler is 1, 6600
    // MHz on 100 MHz gives N 66, below 75; R 2 then gives 50 MHz and N 132. The width of the R
    // field bounds the loop.
    while (n < nMin && r < kMaxR) {
        ++r;
        pfd = refDiv / r;
        n = vco / pfd;
    }
    // The integer divider has 16 bits: a reference that leaves N outside them is no plan.
    if (!(n >= 1.0 && n < 65536.0)) {
        KVX_LOG(LOG_ERROR, "LO_ADF5355::SetLOFreq(%s) no plan for %1.6f MHz with reference %1.6f MHz (N %f)", Tag(),
                freq / 1e6, m_referenceFreq / 1e6, n);
        return;
    }

    // 12-15. integer and the two fractions
    std::uint32_t intValue = static_cast<std::uint32_t>(n);
    // For the first LO at 5620 MHz with a 100 MHz phase detector, N is 56.2: integer 56, and 0.2 *
    // 2^24 = 3355443.2 gives a first fraction of 3355443. The 1 MHz step makes mod2 100 MHz / 1
    // MHz = 100, and the remaining 0.2 becomes 20 / 100 in the second fraction.
    std::uint32_t frac1 = static_cast<std::uint32_t>((n - intValue) * kTwo24);
    if (m_instance == 0)
        step = 1e6;
    std::uint32_t mod2 = clampedU32(pfd / GcdOfDoubles(pfd, step), 2.0, 16383.0);
    if (useOverrides) {
        std::uint32_t v = 0;
        if (m_overrides.GetValueOverride("Frac1", overrideMode(), kDevice, freq / 1e6, &v))
            frac1 = v;
        if (m_overrides.GetValueOverride("Mod2", overrideMode(), kDevice, freq / 1e6, &v))
            mod2 = v;
    }
    constexpr double kFrac2Max = (1u << kFields[Frac2].width) - 1;
    // Calculated after the overrides, so it makes up for the Frac1 and Mod2 now in force as far as
    // the field allows. A Frac1 larger than planned gives a negative remainder, which becomes 0.
    std::uint32_t frac2 = clampedU32(std::round(((n - intValue) * kTwo24 - frac1) * mod2), 0.0, kFrac2Max);

    // 16. VCO pre-selection
    if (m_vcoPreselection && m_instance == 0 && vcoKnown && cf > 0) {
        const double first = std::trunc(vco / 125e6);
        const double last = std::trunc(vco / 60e6);
        double bestK = first, bestD = 0.0;
        // Tries dividers k and scores each by how far cf lies from the nearest multiple of vco /
        // k. At a VCO of 6 GHz k runs from 48 to 99, because the upper bound itself is left out.
        // Only a strictly better distance replaces the choice, so ties keep the smaller k, and the
        // search ends at the first distance above 40 MHz.
        for (double k = first; k < last; k += 1.0) {
            const double d = std::trunc(DistanceToNearestMultiple(cf, vco / k));
            if (d > bestD) {
                bestD = d;
                bestK = k;
            }
            if (bestD > 40e6)
                break;
        }
        intValue = static_cast<std::uint32_t>(bestK);
        frac1 = frac2 = mod2 = 0;
        prescaler = 0;
        KVX_LOG(LOG_LO_DETAIL,
                "ZQ VCO pre-selection override: Core VCO %10.6f MHz, CF %10.6f MHz, N: %d, Spur Distance %10.6f MHz",
                vco / 1e6, cf / 1e6, static_cast<int>(intValue), bestD / 1e6);
    }
    m_lastVco = vco;

    // 17. derived timing and bleed
    const std::uint32_t bandDivision = clampedU32(std::ceil(pfd / 2.4e6), 2.0, 255.0);
    // With 100 MHz at the phase detector and N 56.2, band division, band timeout, bleed and ADC
    // divider come to 42, 167, 27 and 250. Above 200 MHz the ADC divider is fixed at 140.
    const std::uint32_t bandTimeout = clampedU32(std::ceil(pfd * 50e-6 / 30.0), 2.0, 1023.0);
    const std::uint32_t bleed = clampedU32(std::ceil(5.64 / n / 0.00375), 0.0, 255.0);
    const std::uint32_t adcClockDivider =
        (pfd > 0 && pfd <= 200e6) ? clampedU32(std::ceil((pfd / 100e3 - 2.0) * 0.25), 0.0, 255.0) : 140;
    KVX_LOG(LOG_LMX_DETAIL, "ADF5355::SetLOFreq, %.1f, %.1f, %.3f, %.3f, %.15f, %.1f, %.1f, %.1f, %.6f", cf, freq, vco,
            m_referenceFreq, pfd, static_cast<double>(mod2), static_cast<double>(frac1), static_cast<double>(frac2), n);

    // 18-19. stage and write
    stageRegisters(intValue, prescaler, frac1, mod2, frac2, vcoKnown, r, rDivByTwo, cpCurrent, narrow == 1, bleed,
                   bandTimeout, bandDivision, adcClockDivider);
    WriteAllRegisters(writeAllRegs, vcoKnown);
}

// Packs the plan into the staged words of registers 0 to 12 without sending them. The low four
// bits of each word carry the register number, which is why each constant ends in its own number,
// such as 0x0061300B for register 11.
void LO_ADF5355::stageRegisters(std::uint32_t intValue, std::uint32_t prescaler, std::uint32_t frac1,
                                std::uint32_t mod2, std::uint32_t frac2, bool vcoKnown, std::uint32_t rCounter,
                                std::uint32_t rDivByTwo, std::uint32_t cpCurrent, bool narrowLoop, std::uint32_t bleed,
                                std::uint32_t bandTimeout, std::uint32_t bandDivision, std::uint32_t adcClockDivider)
{
    const bool lo1 = m_instance == 0;
    const bool tgNarrow = m_instance == 1 && narrowLoop;
    SetRegister(0, 0 | put(Int, intValue) | put(Prescaler, prescaler) | put(VCOAutocal, 0));
    SetRegister(1, 1 | put(Frac1, frac1));
    SetRegister(2, 2 | put(Mod2, mod2) | put(Frac2, frac2));
    SetRegister(3, 3);
    // Without a known VCO setting the counters are held in reset here, and calibrationSequence
    // releases them once all registers are in. MuxOut is 7 for the first LO and 6 for the tracking
    // generator, which ReadbackVcoSettings changes for the time of a read.
    SetRegister(4,
                4 | put(CounterReset, vcoKnown ? 0 : 1) | put(CPThreeState, lo1) | put(PDPolarity, 1) |
                    put(MuxLogicLevel, 1) | put(RefMode, lo1) | put(CPCurrent, cpCurrent) | put(DoubleBuffer, 1) |
                    put(RCounter, rCounter) | put(RDivByTwo, rDivByTwo) | put(ReferenceDoubler, 0) |
                    put(MuxOut, lo1 ? 7 : 6) | put(adf5355::PowerDown, 0));
    SetRegister(5, 0x00800025);
    KVX_LOG(LOG_APPLY_CAL, "LO_ADF5355::SetLOFreq(%s, %1.6f MHz, reg6pwr=%d setting)", Tag(), m_lastFreq / 1e6,
            static_cast<int>(m_powerSetting));
    // The narrow tracking-generator loop gets a bleed current of 0. DividerSelect takes the
    // exponent, not the divider: 2 divides by 4.
    SetRegister(6,
                0x14000006 | put(OutputPower, m_powerSetting) | put(RfOutAEnable, lo1 || m_outputPath == 0) |
                    put(RfOutBEnable, m_outputPath != 1) | put(MTLD, 0) | put(BleedCurrent, tgNarrow ? 0 : bleed) |
                    put(DividerSelect, m_dividerExponent) | put(FeedbackSelect, 1) | put(NegativeBleed, 1) |
                    put(GatedBleed, 0));
    SetRegister(7,
                0x10000007 | put(LockDetectMode, 0) | put(FracNLDPrecision, 3) | put(LockLossMode, 0) |
                    put(LDCycleCount, tgNarrow ? 0 : 3) | put(VCOReadback, 6) | put(LESync, 1));
    SetRegister(8, 0x102D0428);
    SetRegister(9,
                9 | put(SynthLockTimeout, 12) | put(ALCTimeout, 30) | put(VCOBandTimeout, bandTimeout) |
                    put(VCOBandDivision, bandDivision));
    SetRegister(10,
                0x00C0000A | put(ADCEnable, 1) | put(ADCConversion, 1) | put(ADCClockDivider, adcClockDivider) |
                    put(VCORead, 0) | put(VCOWrite, 0));
    if (m_core == 0) {
        SetRegister(11, 0x0061300B);
    } else {
        // The core field is one-hot; a core outside 1..4 selects none.
        const std::uint32_t coreBit = (m_core >= 1 && m_core <= 4) ? 1u << (m_core - 1) : 0u;
        SetRegister(11, 0x0060000B | put(VCOBand, m_band) | put(VCOBias, m_bias) | put(VCOCore, coreBit));
    }
    SetRegister(12, 0x0000041C);
}

// Reverses the plan from the written words: 56 + (3355443 + 20 / 100) / 2^24, times 100 MHz, gives
// 5620 MHz, rounded to whole hertz. Output path and divider exponent are not decoded but taken
// from the members set by the last SetLOFreq.
double LO_ADF5355::GetLOFreq()
{
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        double ref = 0.0;
        if (m_overrides.GetRefFrequencyOverride(overrideMode(), kDevice, m_lastFreq / 1e6, &ref) && ref > 0.0)
            m_referenceFreq = ref;
    }
    const std::uint32_t rCounter = GetField(4, kFields[RCounter].width, kFields[RCounter].start);
    if (rCounter == 0)
        return 0.0;  // nothing programmed yet
    const double pfd = m_referenceFreq / (GetField(4, 1, kFields[RDivByTwo].start) ? 2.0 : 1.0) / rCounter;
    const double intValue = GetField(0, kFields[Int].width, kFields[Int].start);
    const double frac1 = GetField(1, kFields[Frac1].width, kFields[Frac1].start);
    const double mod2 = GetField(2, kFields[Mod2].width, kFields[Mod2].start);
    const double frac2 = GetField(2, kFields[Frac2].width, kFields[Frac2].start);
    // A second modulus of 0 (pre-selection, an override) means no second fraction.
    const double fraction = frac1 + (mod2 != 0.0 ? frac2 / mod2 : 0.0);
    const double vco = (intValue + fraction / kTwo24) * pfd;
    if (m_outputPath == 1)
        return std::round(2.0 * vco);
    return std::round(vco / static_cast<double>(1u << m_dividerExponent));
}

void LO_ADF5355::SetOutputPower(double dBm)
{
    // A value that is not finite or is far too large becomes 1000, which matches no case and so
    // takes the default; this also keeps llround within its range.
    const long long level = std::isfinite(dBm) && std::fabs(dBm) < 1e6 ? std::llround(dBm) : 1000;
    switch (level) {
    case -4:
        m_powerSetting = 0;
        break;
    case -1:
        m_powerSetting = 1;
        break;
    case 2:
        m_powerSetting = 2;
        break;
    case 5:
        m_powerSetting = 3;
        break;
    default:
        // An unlisted level is not rounded to a neighbour. 3 dBm ends at setting 0, -4 dBm, on the
        // tracking generator and at setting 2, 2 dBm, on the first LO.
        m_powerSetting = m_instance == 1 ? 0 : 2;
        break;
    }
    KVX_LOG(LOG_APPLY_CAL, "LO_ADF5355::SetOutputPower(%s, %d dBm, setting=%d)", Tag(), static_cast<int>(level),
            static_cast<int>(m_powerSetting));
}

double LO_ADF5355::GetOutputPower()
{
    switch (m_powerSetting) {
    case 0:
        return -4.0;
    case 1:
        return -1.0;
    case 2:
        return 2.0;
    case 3:
        return 5.0;
    default:
        return defaultPower();
    }
}

double LO_ADF5355::GetPFDFreq()
{
    const std::uint32_t rCounter = GetField(4, kFields[RCounter].width, kFields[RCounter].start);
    if (rCounter == 0)
        return 0.0;
    return m_referenceFreq / (GetField(4, 1, kFields[RDivByTwo].start) ? 2.0 : 1.0) / rCounter;
}

// Returns a distance in hertz, from the last cf to the nearest multiple of the phase-detector
// frequency, and 0 when no R has been written.
double LO_ADF5355::GetNearestIntegerFreq()
{
    const double p = GetPFDFreq();
    if (!(p > 0.0))
        return 0.0;
    return DistanceToNearestMultiple(m_lastCf, p);
}

// ---- VCO cache and read-back --------------------------------------------------------------------

std::uint64_t LO_ADF5355::CalcCacheFreq(double freq) const
{
    std::uint64_t key = 0;
    // Tracking-generator frequencies between 6.8 and 6.801 GHz share the key 6.801 GHz instead of
    // being rounded, so none of them gets the key 6.8 GHz and the output path that goes with it.
    if (m_instance == 1 && freq > 6.8e9 && freq < 6.801e9) {
        key = 6801000000ull;
    } else {
        const double k = std::round(freq / kCacheResolution) * kCacheResolution;
        // Just below 2^64, where the conversion would no longer be defined. NaN and negative
        // results fail both tests and keep key 0.
        if (k >= 1.8e19)
            key = std::numeric_limits<std::uint64_t>::max();
        else if (k > 0.0)
            key = static_cast<std::uint64_t>(k);
    }
    KVX_LOG(LOG_LO_AUTOCAL, "CalcCacheFreq(%1.6f MHz) = %1.6f MHz", freq / 1e6, static_cast<double>(key) / 1e6);
    return key;
}

// Asks the chip twice, with VCORead 1 for core and band and VCORead 3 for the bias, each time
// writing register 10 before register 7. The tracking generator has MuxOut 7 during the reads and
// goes back to 6 afterwards. The decoded codes replace m_core, m_band and m_bias; either output
// pointer may be null.
void LO_ADF5355::ReadbackVcoSettings(std::uint32_t* coreBandWord, std::uint32_t* biasWord)
{
    KVX_LOG(LOG_LO_DETAIL, "LO_ADF5355::ReadbackVcoSettings (%s) start readback sequence freq: %1.6f MHz", Tag(),
            m_lastFreq / 1e6);
    // One transaction for the sequence; the caller's state comes back at the end.
    ChipBus::Burst burst(m_bus);
    const VcoReadback which = m_instance == 1 ? VcoReadback::TG : VcoReadback::LO1;
    if (m_instance == 1) {
        restageWritten(4);
        SetField(MuxOut, 7);
        WriteRegister(4);
    } else {
        m_bus.setSwitch(BoardSwitch::DisableRefToLO1, false);
        m_bus.writeScratch(scratch::kPause, 10);
    }
    restageWritten(10);
    SetField(VCORead, 1);
    WriteRegister(10);
    restageWritten(7);
    SetField(VCOReadback, 7);
    WriteRegister(7);
    KVX_LOG(LOG_LO_DETAIL,
            "LO_ADF5355::ReadbackVcoSettings (%s) initiating core/band readback state machine freq: %1.6f MHz", Tag(),
            m_lastFreq / 1e6);
    const std::uint32_t coreBand = m_bus.vcoReadback(which);

    restageWritten(10);
    SetField(VCORead, 3);
    WriteRegister(10);
    restageWritten(7);
    SetField(VCOReadback, 7);
    WriteRegister(7);
    KVX_LOG(LOG_LO_DETAIL,
            "LO_ADF5355::ReadbackVcoSettings (%s) initiating Bias code readback state machine freq: %1.6f MHz", Tag(),
            m_lastFreq / 1e6);
    const std::uint32_t bias = m_bus.vcoReadback(which);

    if (m_instance == 1) {
        restageWritten(4);
        SetField(MuxOut, 6);
        WriteRegister(4);
        (void)m_bus.locked(LockSignal::TG);  // the read sends the queued writes
    } else {
        m_bus.setSwitch(BoardSwitch::DisableRefToLO1, true);
        (void)m_bus.locked(LockSignal::LO1);
    }

    // The first word holds the core in bits 30..28 and the band in bits 27..20: 0x23400000 means
    // core 2, band 52. The second word holds the bias in bits 23..20.
    m_core = static_cast<std::uint8_t>((coreBand >> 28) & 7);
    m_band = static_cast<std::uint8_t>((coreBand >> 20) & 0xFF);
    m_bias = static_cast<std::uint8_t>((bias >> 20) & 15);
    if (coreBandWord)
        *coreBandWord = coreBand;
    if (biasWord)
        *biasWord = bias;
    KVX_LOG(LOG_LO_DETAIL | LOG_LO_AUTOCAL, "Readback settings %s LO %10.6f MHz, core: %d band: %3d bias: %d", Tag(),
            m_lastFreq / 1e6, m_core, m_band, m_bias);
}

// The key comes from m_lastFreq and the codes from the chip, so both must belong to the same
// settled tuning. An existing entry is left alone; to measure again, remove it first with
// RemoveVcoCacheEntry.
void LO_ADF5355::CacheVcoSettings()
{
    const std::uint64_t key = CalcCacheFreq(m_lastFreq);
    if (m_vcoCache.count(key))
        return;
    ReadbackVcoSettings(nullptr, nullptr);
    m_vcoCache[key] = VcoSetting {m_core, m_band, m_bias};
    KVX_LOG(LOG_LO_DETAIL, "LO_ADF5355::CacheVcoSettings (%s) LO freq: %1.6f MHz, core: %d band: %d bias: %d", Tag(),
            static_cast<double>(key) / 1e6, m_core, m_band, m_bias);
}

void LO_ADF5355::GetVcoSettings(std::uint8_t* core, std::uint8_t* band, std::uint8_t* bias)
{
    if (core)
        *core = m_core;
    if (band)
        *band = m_band;
    if (bias)
        *bias = m_bias;
}

void LO_ADF5355::RemoveVcoCacheEntry(double freq)
{
    const auto it = m_vcoCache.find(CalcCacheFreq(freq));
    if (it == m_vcoCache.end()) {
        KVX_LOG(LOG_LO_DETAIL, "LO_ADF5355::RemoveVcoCacheEntry (%s) No existing cache entry for %1.6f MHz to remove",
                Tag(), freq / 1e6);
        return;
    }
    KVX_LOG(LOG_LO_DETAIL, "LO_ADF5355::RemoveVcoCacheEntry (%s) LO freq: %1.6f MHz, core: %d band: %3d bias: %d",
            Tag(), freq / 1e6, it->second.core, it->second.band, it->second.bias);
    m_vcoCache.erase(it);
}

bool LO_ADF5355::IsVcoSettingCached(double freq) { return m_vcoCache.count(CalcCacheFreq(freq)) != 0; }

void LO_ADF5355::ClearVcoTable()
{
    KVX_LOG(LOG_LO_DETAIL | LOG_LO_AUTOCAL, "LO_ADF5355::ClearVcoTable (%s)", Tag());
    m_vcoCache.clear();
}

void LO_ADF5355::SetCalibrationConstants(CalibrationBaseConstants* constants)
{
    if (!constants)
        return;
    // Cleared before the table is checked, so a missing or refused table leaves the cache empty
    // and tunings fall back to calibration.
    m_vcoCache.clear();
    Numa::iVcoCalibConstant* table =
        m_instance == 1 ? constants->GetTgVcoCalibConstant() : constants->GetLo1VcoCalibConstant();
    if (!table)
        return;
    const int rows = table->GetCount();
    const int columns = table->GetValuesPerEntry();
    // Core, band and bias are read from the first three columns.
    constexpr int kMaxRows = 1 << 20;
    if (rows < 1 || rows > kMaxRows || columns < 3 || columns > 16) {
        KVX_LOG(LOG_ERROR, "LO_ADF5355::SetCalibrationConstants(%s) table of %d x %d refused", Tag(), rows, columns);
        return;
    }
    const auto n = static_cast<std::size_t>(rows);
    std::vector<double> freqs(n);
    // Stored column by column: with 3 rows, row 1 has its core at index 1, band at 4 and bias at
    // 7.
    std::vector<float> values(n * static_cast<std::size_t>(columns));
    int count = rows;
    if (table->GetTable(&count, values.data(), freqs.data()) != 0)
        return;
    const auto asCode = [](float v, std::uint8_t& out) {
        if (!(v >= 0.0f && v < 256.0f))
            return false;
        out = static_cast<std::uint8_t>(v);
        return true;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!(freqs[i] >= kVcoMin))
            continue;
        VcoSetting s;
        if (!asCode(values[i], s.core) || !asCode(values[n + i], s.band) || !asCode(values[2 * n + i], s.bias)) {
            KVX_LOG(LOG_ERROR, "LO_ADF5355::SetCalibrationConstants(%s) row %d at %1.6f MHz skipped: not a VCO code",
                    Tag(), static_cast<int>(i), freqs[i] / 1e6);
            continue;
        }
        // Rows that round to the same key overwrite each other, and the last one stays.
        m_vcoCache[CalcCacheFreq(freqs[i])] = s;
    }
}

void LO_ADF5355::SetOutputDisable(bool off)
{
    if (off) {
        SetField(RfOutAEnable, 0);
        SetField(RfOutBEnable, 0);
    } else {
        SetField(RfOutAEnable, m_outputPath != 1);
        SetField(RfOutBEnable, m_instance == 0 || m_outputPath == 0);
    }
    WriteRegister(6);
}

std::uint32_t LO_ADF5355::LockWait()
{
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        std::uint16_t v = 0;
        if (m_overrides.GetValueOverride("LockWait", overrideMode(), kDevice, m_lastFreq / 1e6, &v))
            return v;
    }
    return m_lockWait;
}

// ---- programming sequences ----------------------------------------------------------------------

void LO_ADF5355::WriteAllRegisters(bool writeAll, bool vcoKnown)
{
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        const auto lines = static_cast<std::int32_t>(m_overrides.Lines().size());
        // Runs after staging, so an override replaces the planned value, and of several lines for
        // one field the last applied one stands. Fields are only staged here; the sequences below
        // send them.
        for (std::int32_t i = 0; i < lines; ++i) {
            std::uint8_t field = 0;
            std::uint32_t value = 0;
            if (!m_overrides.ApplyFieldOverride(overrideMode(), i, kDevice, m_lastFreq / 1e6, &field, &value))
                continue;
            // R 0 would leave the phase detector without a reference.
            if (field == RCounter && value == 0) {
                KVX_LOG(LOG_ERROR, "LO_ADF5355::WriteAllRegisters(%s) override RCounter 0 refused", Tag());
                continue;
            }
            SetField(field, value);
        }
    }
    if (m_instance == 1) {
        m_bus.queueScratch(scratch::kLoFreqMHz, static_cast<std::uint16_t>(std::lround(m_lastFreq / 1e6)));
    } else {
        m_bus.queueScratchDouble(scratch::kLoFreq, m_lastFreq);
        m_bus.queueScratch(scratch::kLoFreqQuarterMHz, static_cast<std::uint16_t>(std::lround(m_lastFreq * 4.0 / 1e6)));
    }
    // writeAll matters only to the block write, since a calibration sends all registers anyway.
    if (vcoKnown)
        bulkSequence(writeAll);
    else
        calibrationSequence();
}

// Adds a word to the block without touching the staged register, which lets bulkSequence send
// register 10 twice with different VCOWrite values.
void LO_ADF5355::appendBulkWord(std::uint8_t reg, std::uint32_t word)
{
    KVX_LOG(LOG_LO_DETAIL, "BulkWrite (%s) ADF5355 reg %2d, 0x%08x", Tag(), reg, word);
    m_image.AddWordToBlock(word);
}

void LO_ADF5355::bulkSequence(bool writeAll)
{
    m_image.BeginBlock();
    if (writeAll)
        BulkWriteRegister(12);
    // The cached VCO word is latched by register 11 with VCOWrite 1, then 3.
    appendBulkWord(10, (m_image.Staged(10) & 0x1FFFFFFFu) | 0x20000000u);
    BulkWriteRegister(11);
    // The mask clears the top three bits and 0x60000000 puts 3 there; the staged word keeps its
    // VCOWrite 0.
    appendBulkWord(10, (m_image.Staged(10) & 0x1FFFFFFFu) | 0x60000000u);
    BulkWriteRegister(11);
    // Register 10 went out through appendBulkWord, which does not mark it, so it is marked as
    // written by hand.
    m_image.MarkWritten(10);
    m_image.WriteDescending(9, 0, writeAll, 0, [this](std::uint8_t reg) { BulkWriteRegister(reg); });
    BulkWriteFlush();
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        std::uint16_t wait = 0;
        if (m_overrides.GetValueOverride("PreselectionBusyWait", overrideMode(), kDevice, m_lastFreq / 1e6, &wait) &&
            wait != 0)
            m_bus.writeScratch(scratch::kPause, wait);
    }
    m_lockWait = m_instance == 1 ? kBulkLockWaitTG : kBulkLockWaitLO1;
}

// Lets the chip find its VCO setting. All registers go out from 12 down to 0 with the counters in
// reset and auto-calibration off; then register 4 releases the counters, a pause follows, and only
// then does register 0 start the calibration. Started earlier, it would run while the counters are
// still held in reset.
void LO_ADF5355::calibrationSequence()
{
    for (int reg = 12; reg >= 0; --reg)
        WriteRegister(static_cast<std::uint8_t>(reg));
    SetField(CounterReset, 0);
    SetField(MuxOut, 7);
    SetField(VCOReadback, 6);
    WriteRegister(4);
    m_bus.writeScratch(scratch::kPause, 300);
    SetField(VCOAutocal, 1);
    WriteRegister(0);

    std::uint16_t busyWait = 0;
    // A nonzero AutoCalBusyWait replaces the polling with a fixed pause. Polling ends on lock or
    // after kAutocalWaitUs, and the sequence goes on in either case.
    if (LogOption(OPT_USE_LO_OVERRIDES) &&
        m_overrides.GetValueOverride("AutoCalBusyWait", overrideMode(), kDevice, m_lastFreq / 1e6, &busyWait) &&
        busyWait != 0) {
        m_bus.writeScratch(scratch::kPause, busyWait);
    } else {
        // Each poll steps the platform clock, so the wait ends under an injected clock too.
        const LockSignal signal = m_instance == 1 ? LockSignal::TG : LockSignal::LO1Vco;
        kvx::platform::pollUntil(
            [&](std::chrono::nanoseconds elapsed) {
                KVX_LOG(LOG_LO_DETAIL, "Waiting for VCO auto-cal complete... %d us elapsed",
                        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
                return m_bus.locked(signal);
            },
            std::chrono::microseconds(kAutocalWaitUs), std::chrono::microseconds(kAutocalPollUs));
        m_bus.writeScratch(scratch::kPulseCount, 5);
    }
    if (m_instance == 1) {
        SetField(MuxOut, 6);
        SetField(VCOReadback, 0);
        WriteRegister(4);
    }
    m_lockWait = kCalibrationLockWait;
}

// ---- register access ----------------------------------------------------------------------------

std::size_t LO_ADF5355::checked(int reg)
{
    if (reg < 0 || !decltype(m_image)::InRange(static_cast<std::size_t>(reg)))
        throw std::out_of_range("LO_ADF5355: no register " + std::to_string(reg));
    return static_cast<std::size_t>(reg);
}

bool LO_ADF5355::validReg(std::uint8_t reg, const char* what) const
{
    if (reg < kRegisterCount)
        return true;
    KVX_LOG(LOG_ERROR, "LO_ADF5355::%s (%s) register %d refused: the chip has registers 0 to %d", what, Tag(), reg,
            kRegisterCount - 1);
    return false;
}

// Sends the staged word at once and then marks it written, which is what makes it visible to
// GetField and GetLOFreq.
void LO_ADF5355::WriteRegister(std::uint8_t reg)
{
    if (!validReg(reg, "WriteRegister"))
        return;
    const std::uint32_t word = m_image.Staged(reg);
    KVX_LOG(LOG_LO_DETAIL, "Write (%s) ADF5355 reg %2d, 0x%08x", Tag(), reg, word);
    m_bus.spiWord(m_chipSelect, word);
    m_image.MarkWritten(reg);
}

// Only adds the staged word to the block; nothing reaches the chip until BulkWriteFlush.
void LO_ADF5355::BulkWriteRegister(std::uint8_t reg)
{
    if (!validReg(reg, "BulkWriteRegister"))
        return;
    KVX_LOG(LOG_LO_DETAIL, "BulkWrite (%s) ADF5355 reg %2d, 0x%08x", Tag(), reg, m_image.Staged(reg));
    m_image.AddToBlock(reg);
}

void LO_ADF5355::BulkWriteFlush() { m_bus.spiBlock(ChipId(), m_chipSelect, m_image.Block()); }

void LO_ADF5355::SetRegister(std::uint8_t reg, std::uint32_t value)
{
    if (validReg(reg, "SetRegister"))
        m_image.Stage(reg, value);
}

std::uint32_t LO_ADF5355::ReadRegister(std::uint8_t reg)
{
    if (!validReg(reg, "ReadRegister"))
        return 0;
    if (m_bus.hardwareReadback()) {
        m_image.SetWritten(reg, m_bus.spiShadow(m_chipSelect, reg));
        KVX_LOG(LOG_LO_DETAIL, "Read shadow (%s) ADF5355 reg %2d, 0x%08x", Tag(), reg, m_image.Written(reg));
    } else {
        KVX_LOG(LOG_LO_DETAIL, "Read cached (%s) ADF5355 reg %2d, 0x%08x", Tag(), reg, m_image.Written(reg));
    }
    return m_image.Written(reg);
}

// Finds register and bit position in kFields and changes only the staged word. Fields of one
// register can be set in turn and sent with a single WriteRegister, as calibrationSequence does
// with register 4.
void LO_ADF5355::SetField(std::uint8_t fieldIndex, std::uint32_t value)
{
    if (fieldIndex >= kFieldCount) {
        KVX_LOG(LOG_ERROR, "LO_ADF5355::SetField (%s) field %d refused: the table has %d fields", Tag(), fieldIndex,
                static_cast<int>(kFieldCount));
        return;
    }
    const FieldDescriptor& d = kFields[fieldIndex];
    m_image.StageField(d.reg, d.Field(), value);
}

// Reads the written word, not the staged one, so a value set by SetField shows only after its
// register was sent.
std::uint32_t LO_ADF5355::GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start)
{
    if (!validReg(reg, "GetField"))
        return 0;
    if (m_bus.hardwareReadback())
        m_image.SetWritten(reg, m_bus.spiShadow(m_chipSelect, reg));
    // A shift by 32 or more is undefined, and a field without bits has no value.
    if (start >= 32 || width == 0)
        return 0;
    return ChipField {start, width}.Get(m_image.Written(reg));
}

}  // namespace KVX_API
