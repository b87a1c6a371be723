// Centre-frequency tuning of the 500/600 hardware object: band lookup, path switching,
// LO1 and LO2 setting, the bookkeeping of the tuned frequency, the lock wait the instrument
// runs at the end of the tuning packet and the host-side lock checks.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>

#include "common/chip_interfaces.hpp"
#include "common/config_file_base.hpp"
#include "common/control_registers.hpp"
#include "common/data_manager_base.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "common/units.hpp"
#include "family500/hw/LockWaitMask500.hpp"
#include "family500/hw/cHW500.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"
#include "platform/poll.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using namespace KVX_API;

namespace {

// Scratch-pad words of a tuning.
// Instrument-side pause before the lock wait on boards with the LO1 clock synthesizer.
constexpr std::uint16_t kLockWaitPauseUs = 100;

// Path settling pauses (instrument side).
constexpr std::uint32_t kPrimaryPathPauseUs = 500;
constexpr std::uint32_t kSecondaryPathPauseUs = 1000;

// Path-select modes.
constexpr std::uint32_t kForceLFPath = 1;
constexpr std::uint32_t kForceRFPath = 2;

// Converter band whose LO1 runs at the full (not half) frequency.
constexpr std::uint32_t kFullLO1ConverterBand = 22;

// Lock bits of the status register, should the board have no register map.
constexpr std::uint16_t kLO1UnlockBit = 0x20, kLO2UnlockBit = 0x40, kTGUnlockBit = 0x80, kLO1ClockUnlockBit = 0x800;

// Turns a register field into its bits within a 16-bit word: width 1 at start bit 5 gives (2 - 1)
// << 5 = 0x20. A field that is empty, wider than 16 bits or starts beyond bit 15 yields the
// fallback.
std::uint16_t fieldMask(const RegisterField& f, std::uint16_t fallback)
{
    if (f.Width == 0 || f.Width > 16 || f.StartBit >= 16)
        return fallback;
    return static_cast<std::uint16_t>(((1u << f.Width) - 1u) << f.StartBit);
}

}  // namespace

std::uint16_t LockWaitMask500(const cControlRegisters* regs, unsigned sources)
{
    // Collects one unlock bit field for each requested source, taken from the board's register map
    // if there is one. Without a map, LO1 and LO2 give 0x20 | 0x40 = 0x60, and adding the tracking
    // generator gives 0xE0.
    std::uint16_t mask = 0;
    if (sources & kLockWaitLO1)
        mask |= regs != nullptr ? fieldMask(regs->LO1Unlock, kLO1UnlockBit) : kLO1UnlockBit;
    if (sources & kLockWaitLO2)
        mask |= regs != nullptr ? fieldMask(regs->LO2Unlock, kLO2UnlockBit) : kLO2UnlockBit;
    if (sources & kLockWaitTG)
        mask |= regs != nullptr ? fieldMask(regs->TGUnlock, kTGUnlockBit) : kTGUnlockBit;
    if (sources & kLockWaitLO1Clock)
        mask |= regs != nullptr ? fieldMask(regs->LO1ClockUnlock, kLO1ClockUnlockBit) : kLO1ClockUnlockBit;
    return mask;
}

// ---------------------------------------------------------------------------------------
// Band lookup

Status cHW500::GetCenterFreqSettings(double cf, CenterFreqSettings* out)
{
    // All checks come before the first write to the output, so a failed lookup leaves the caller's
    // record as it was. SetCenterFreq relies on this, because it passes m_freqSettings itself.
    if (out == nullptr)
        return errorParameter;
    if (m_bandPlan.empty())
        return errorFailed;
    // Written as negated comparisons so that NaN is refused too. The plan's rows must ascend,
    // since its range is taken from the first start and the last stop.
    if (!(cf >= m_bandPlan.front().StartFreq) || !(cf <= m_bandPlan.back().StopFreq))
        return errorParameter;

    // The last row whose start lies below cf; the first row also takes its own start.
    std::size_t i = 1;
    // The comparison is strict: with rows starting at 0, 100 and 200, a frequency of exactly 200
    // belongs to the row starting at 100.
    while (i < m_bandPlan.size() && m_bandPlan[i].StartFreq < cf)
        ++i;
    const BandPlanEntry& row = m_bandPlan[i - 1];

    // LO2Freq is not filled in here. It keeps the value of the previous tuning, which setLO1Freq
    // compares with the new one to decide whether LO2 must be written.
    out->CenterFreq = cf;
    out->LFPath = row.LFPath;
    out->FilterBand = row.FilterBand;
    out->Lo1RfOuputSelected = row.Lo1RfOuputSelected;
    out->RFPathSelected = row.RFPathSelected;
    out->LO1HighSide = row.LO1HighSide;
    out->IF1Freq = row.RFPathSelected == 0 ? m_hwLimits.PrimaryIF1Freq : m_hwLimits.SecondaryIF1Freq;
    if (IsMFCFilterBand(row.FilterBand)) {
        // The converter doubles LO1 (except in one band); the side follows the band's inversion.
        const double lo1 = row.SwapIQ != 0 ? cf + out->IF1Freq : cf - out->IF1Freq;
        // With 10 GHz wanted and an IF1 of 2 GHz, an inverted band needs 12 GHz, so LO1 is set to
        // 6 GHz; a band that is not inverted needs 8 GHz, so LO1 is set to 4 GHz.
        // updateTunedFrequencies reverses this arithmetic.
        out->LO1Freq = row.FilterBand == kFullLO1ConverterBand ? lo1 : lo1 / 2;
    } else {
        out->LO1Freq = std::fabs(cf + out->IF1Freq);
    }
    out->SecondLOSetting = row.SecondLOSetting;
    out->SwapIQ = row.SwapIQ;

    // A forced path replaces the plan's choice together with the matching IQ swap. With another
    // mode value, the row's own settings stand.
    if (m_pathSelectMode == kForceLFPath) {
        out->LFPath = 1;
        out->SwapIQ = 0;
    } else if (m_pathSelectMode == kForceRFPath) {
        out->LFPath = 0;
        if (row.LFPath != 0)
            out->SwapIQ = 1;
    }

    // LO1Freq has already been computed from the plan row's band, and a filter override does not
    // change it.
    if (HwConfigFile != nullptr) {
        HwConfigOverrides overrides;
        HwConfigFile->GetOverrides(overrides);
        if (overrides.FilterBandSet)
            out->FilterBand = static_cast<std::uint32_t>(overrides.FilterBand);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Tuning

Status cHW500::SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF)
{
    // Tunes in a fixed order: clamp and round the request, look up the band, set the synthesizers,
    // switch the paths, work out what was really tuned, commit the scratch words and arm the lock
    // wait. The request itself is kept beside the whole-megahertz frequency the hardware gets, and
    // the difference ends up in the digital IF.
    KVX_LOG(LOG_TRACE, "-cHW500::SetCenterFreq(%1.6f MHz, swapIQ=%d, DigitalIF = %1.6f)", cf / kHzPerMHz,
            donotSwapIQ ? 0 : 1, digitalIF);
    if (!std::isfinite(cf))
        return errorParameter;

    // Explicit comparisons: a minimal connection may leave the maximum below the minimum,
    // and then the maximum wins.
    double requested = cf;
    if (requested < m_hwLimits.MinFreq)
        requested = m_hwLimits.MinFreq;
    if (requested > m_hwLimits.MaxFreq)
        requested = m_hwLimits.MaxFreq;

    // Overrides are reread at exactly 1 GHz or when the tuning moves down, as when an upward sweep
    // starts again. This has to precede the band lookup, which overwrites the CenterFreq compared
    // here.
    if ((LogOption(OPT_USE_IF_OVERRIDES) || LogOption(OPT_USE_LO_OVERRIDES)) &&
        (requested == 1e9 || requested < m_freqSettings.CenterFreq))
        ReloadWatchedOverrides();

    // The synthesizers are planned on whole megahertz.
    double wholeMHz = std::floor(requested / kHzPerMHz + 0.5);
    // A request below 0.5 MHz rounds to zero and is raised to 1 MHz, so the planning never sees a
    // zero frequency.
    if (!(wholeMHz >= 1.0))
        wholeMHz = 1.0;
    // Keeps the conversion to a 32-bit integer in range, as converting a larger double would be
    // undefined.
    if (wholeMHz > static_cast<double>(INT32_MAX))
        wholeMHz = static_cast<double>(INT32_MAX);
    // A request of 2450.4 MHz gives 2450 MHz here, and 2450.5 MHz gives 2451 MHz.
    const double hardware = static_cast<double>(static_cast<std::int32_t>(wholeMHz)) * kHzPerMHz;

    // Starts from an empty queue, so that the commit near the end sends the words of this tuning
    // and none left by a call that returned early.
    m_rf.ClearScratchPadQueue();
    if (const Status st = GetCenterFreqSettings(hardware, &m_freqSettings); st != 0) {
        KVX_LOG(LOG_ERROR, "ERROR: cHW500::SetCenterFreq:GetCenterFreqSettings(%1.6f MHz) failed %s (%d)",
                hardware / kHzPerMHz, DataManager.GetErrorString(st), st);
        return st;
    }
    CenterFreqSettings& s = m_freqSettings;
    KVX_LOG(LOG_CF,
            "-cHW500::SetCenterFreq(%1.6f MHz) LO1 == %1.6f MHz, IF1 == %1.6f MHz, Swap IQ == %d",
            hardware / kHzPerMHz, s.LO1Freq / kHzPerMHz, s.IF1Freq / kHzPerMHz, s.SwapIQ);

    // LO1 goes first because SetTgFreq reads LO1's frequency back and, in its mixed range, sets
    // the generator to the distance from it. The bypass option skips the synthesizers only; the
    // switches below are still handled.
    if (!LogOption(OPT_BYPASS_TUNING)) {
        setLO1Freq(s.LO1Freq, hardware, s.SecondLOSetting, false);
        if (m_tgState.Enabled != 0)
            SetTgFreq(requested);
    }

    // Switches are written when they change; the force flag rewrites every one of them.
    const bool force = m_forceUpdate;
    // Has to be worked out before m_applied.filterBand is updated further down. Entering or
    // leaving the converter bands counts as a path change because switchPath chooses the LO1 low
    // band by it.
    const bool converterChanged = IsMFCFilterBand(m_applied.filterBand) != IsMFCFilterBand(s.FilterBand);
    const bool lfPath = s.LFPath != 0;
    const bool pathChanged =
        force || s.RFPathSelected != m_applied.rfPathSelected || lfPath != m_applied.lfPath || converterChanged;

    // The low-frequency path and the third IF amplifier are switched as opposites: one is on when
    // the other is off.
    if (force || lfPath != m_applied.lfPath) {
        m_rf.SetLFPathEnable(lfPath);
        m_rf.SetLFPathPowerUp(lfPath);
        m_rf.SetLFAmpEnable(lfPath);
        m_rf.SetIFAmp3Enable(!lfPath);
        m_applied.lfPath = lfPath;
    }
    if (pathChanged) {
        switchPath();
        m_applied.rfPathSelected = s.RFPathSelected;
    }

    SetIfChanged(s.Lo1RfOuputSelected, m_applied.lo1RfOutputSelected, [this](std::uint32_t v) {
        if (m_rf.GetLOType() < 2)
            m_rf.SetLO1RfOutput(v);
    });
    // Follows switchPath, which on these boards may have just chosen new ME amplifier settings.
    // Written earlier, the old values would go out.
    if (m_hwLimits.BoardRevision < 6) {
        SetIfChanged(m_refLevelSettings.MEAmpSelect, m_appliedGain.MEAmpSelect,
                     [this](std::uint8_t v) { m_rf.SetMEAmpSelect(v != 0); });
        SetIfChanged(m_refLevelSettings.MEAmpEnable, m_appliedGain.MEAmpEnable,
                     [this](std::uint8_t v) { m_rf.SetMEAmpEnable(v != 0); });
    }
    // The band is not written while on the low-frequency path, and switchPath resets the band
    // cache on entering it. Coming back therefore counts as a path change and rewrites the band
    // even if its number is the same.
    if (!lfPath && (pathChanged || s.FilterBand != m_applied.filterBand)) {
        m_rf.SetFreqBandSelect(static_cast<std::int32_t>(s.FilterBand));
        m_applied.filterBand = s.FilterBand;
    }
    if (donotSwapIQ)
        s.SwapIQ = 0;
    if (force || (s.SwapIQ != 0) != m_applied.swapIQ) {
        m_rf.SetDataInv(s.SwapIQ != 0);
        m_applied.swapIQ = s.SwapIQ != 0;
    }

    // Needs the synthesizers already set, as it works from LO1's read-back frequency.
    updateTunedFrequencies(requested, hardware);
    // A zero or negative argument keeps the digital IF just computed; SetTgEnable passes -1.0 for
    // this.
    if (digitalIF > 0.0)
        s.DigitalIFFreq = digitalIF;

    // The low-frequency path has no LO stage to absorb the rounding, so it gets the exact request,
    // for example 5.3 MHz. The other paths get the whole-megahertz value and leave the rest to the
    // digital IF.
    m_rf.WriteScratchPadDoubleQueue(scratch::kCenterFreq, lfPath ? requested : hardware);
    // Counterpart of the call with false in setLO1Freq, made once the synthesizers have been
    // programmed.
    m_rf.SetDisableRefToLO1(true);
    m_rf.CommitScratchPadQueue();

    // Comes after the commit, so that the wait follows the tuning's own words.
    armLockWait();

    if (HwConfigFile != nullptr)
        HwConfigFile->Update();
    DumpSettingsIfRequested();
    return 0;
}

void cHW500::switchPath()
{
    // Sets the signal path from m_freqSettings alone, so the band lookup must have run. ME
    // amplifier choices are only noted in m_refLevelSettings; SetCenterFreq sends them afterwards.
    const CenterFreqSettings& s = m_freqSettings;
    RefLevelSettings& g = m_refLevelSettings;
    const bool oldBoard = m_hwLimits.BoardRevision < 6;
    // The low-frequency path uses neither IF branch nor LO2, so both branches and both LO2 power
    // supplies are turned off. No settling pause is queued here.
    if (s.LFPath != 0) {
        m_rf.ResetFreqBandCache();
        m_rf.SetMFCPathSelect(false);
        m_rf.SetHighIFEnable(false);
        m_rf.SetLowIFEnable(false);
        m_rf.SetRFLowPathSelect(false);
        m_rf.SetLO1RFLowbandSelect(true);
        m_rf.SetLO2HighFreqPowerEnable(false);
        m_rf.SetLO2LowFreqPowerEnable(false);
        m_rf.SetNarrowIFFilterInputSelectNarrow(false);
        m_rf.SetNarrowIFFilterOutputSelectWide(false);
        if (oldBoard) {
            g.MEAmpSelect = 1;
            g.MEAmpEnable = 0;
        }
        return;
    }
    // The input and output selects take opposite senses of the same flag, so they must be changed
    // together or the signal enters one filter and leaves by the other.
    m_rf.SetNarrowIFFilterInputSelectNarrow(m_narrowFilterSelect);
    m_rf.SetNarrowIFFilterOutputSelectWide(!m_narrowFilterSelect);
    if (s.RFPathSelected == 0) {
        m_rf.SetRFLowPathSelect(true);
        // Converter bands take LO1 from the high-band side even though they use the primary path.
        m_rf.SetLO1RFLowbandSelect(!IsMFCFilterBand(s.FilterBand));
        m_rf.SetLO2RFHighbandSelect(false);
        m_rf.SetLO2HighFreqPowerEnable(true);
        m_rf.SetLO2LowFreqPowerEnable(false);
        m_rf.SetIF2LowSelect(true);
        if (oldBoard) {
            g.MEAmpSelect = 1;
            g.MEAmpEnable = 0;
        }
        m_rf.SetHighIFEnable(true);
        m_rf.SetLowIFEnable(false);
        m_rf.PauseMicroseconds(kPrimaryPathPauseUs);
    } else {
        m_rf.SetRFLowPathSelect(false);
        m_rf.SetLO1RFLowbandSelect(false);
        m_rf.SetLO2RFHighbandSelect(true);
        m_rf.SetLO2HighFreqPowerEnable(false);
        m_rf.SetLO2LowFreqPowerEnable(true);
        m_rf.SetIF2LowSelect(false);
        // On the secondary path the ME amplifier follows the preamplifier setting, both for its
        // selection and its enable.
        if (oldBoard)
            g.MEAmpEnable = g.MEAmpSelect = g.PreampEnable;
        m_rf.SetHighIFEnable(false);
        m_rf.SetLowIFEnable(true);
        m_rf.PauseMicroseconds(kSecondaryPathPauseUs);
    }
}

// Gives the frequency the synthesizer reports it reached, which can differ from the plan. Boards
// of LO type 1 are asked through the PLL, others through LO1, and without a driver the planned
// value is returned.
double cHW500::actualLO1Freq(double planned)
{
    iLO* lo = m_rf.GetLOType() == 1 ? m_rf.GetPLL() : m_rf.GetLO1();
    return lo != nullptr ? lo->GetLOFreq() : planned;
}

void cHW500::updateTunedFrequencies(double requested, double hardware)
{
    // Replaces the planned values by what the hardware reached and puts the remaining error into
    // the digital IF.
    CenterFreqSettings& s = m_freqSettings;
    const double lo1 = actualLO1Freq(s.LO1Freq);
    s.LO1Freq = lo1;
    s.CenterFreq = requested;
    if (s.LFPath != 0) {
        s.TunedCenterFreq = s.DigitalIFFreq = requested;
        s.CenterFreqOffset = 0.0;
        return;
    }
    double offset = 0.0;
    // Takes out the offset setLO1Freq added, looked up with the same frequency, so that an
    // override does not appear as a tuning error.
    if (LogOption(OPT_USE_LO_OVERRIDES))
        m_loOverrides.GetLO1OffsetCF(hardware, &offset);
    double tuned = 0.0;
    if (IsMFCFilterBand(s.FilterBand)) {
        const double m = s.FilterBand == kFullLO1ConverterBand ? 1.0 : 2.0;
        const double sign = s.SwapIQ != 0 ? 1.0 : -1.0;
        // With IF1 at 2 GHz, an LO1 of 6 GHz in an inverted band gives |2 - 12| = 10 GHz; in a
        // band that is not inverted, 4 GHz gives |-2 - 8| = 10 GHz.
        tuned = std::fabs(sign * s.IF1Freq - m * (lo1 - offset));
    } else {
        tuned = std::fabs(lo1 - offset - s.IF1Freq);
    }
    s.TunedCenterFreq = tuned;
    s.CenterFreqOffset = tuned - requested;
    // If 1000.3 MHz was requested and 1000 MHz tuned, the offset is -0.3 MHz, and a digital IF
    // centre of 140 MHz becomes 140.3 MHz.
    s.DigitalIFFreq = m_hwLimits.DigitalIFCenter - s.CenterFreqOffset;
}

void cHW500::armLockWait()
{
    if (LogOption(OPT_DISABLE_INTERNAL_LO1) || !m_lockCheckEnable)
        return;
    // The pause word is written before the wait word so that the instrument pauses first.
    const bool clockSynth = m_rf.GetLOType() == 1;
    if (clockSynth)
        m_rf.WriteScratchPadU16(scratch::kPause, kLockWaitPauseUs);
    // LO1 and LO2 always, the tracking generator's LO while it runs, the LO1 clock
    // synthesizer where the board has one.
    unsigned sources = kLockWaitLO1 | kLockWaitLO2;
    if (m_tgState.Enabled != 0)
        sources |= kLockWaitTG;
    if (clockSynth)
        sources |= kLockWaitLO1Clock;
    const std::uint16_t mask = LockWaitMask500(m_rf.GetControlRegisters(), sources);
    m_rf.WriteScratchPadU16(scratch::kWaitForLock, mask);
}

// ---------------------------------------------------------------------------------------
// LO1 and LO2

Status cHW500::SetLO1Freq(double lo1) { return setLO1Freq(lo1, 0.0, 1, false); }

Status cHW500::SetLO1FreqEx(double lo1, double cf, bool writeAllRegisters)
{
    // Second LO setting 1 is assumed, as in SetLO1Freq; only tuning through SetCenterFreq passes
    // the band's own setting.
    return setLO1Freq(lo1, cf, 1, writeAllRegisters);
}

Status cHW500::setLO1Freq(double lo1, double cf, std::uint32_t secondLOSetting, bool writeAllRegisters)
{
    // Programs the reference, then LO2, then LO1 and last the PLL where the board has one. An
    // override offset is added to LO1 first, because the cache query, the reference search and the
    // drivers must all work with the same final frequency.
    KVX_LOG(LOG_TRACE, "cHW500::SetLO1Freq(%1.6f MHz)", lo1 / kHzPerMHz);
    const bool overrides = LogOption(OPT_USE_LO_OVERRIDES);
    if (overrides) {
        double offset = 0.0;
        m_loOverrides.GetLO1OffsetCF(cf, &offset);
        lo1 += offset;
        m_freqSettings.LO1Freq = lo1;
    }
    const bool clockSynth = m_rf.GetLOType() == 1;
    iLO* lo1Driver = m_rf.GetLO1();
    iLO* pll = clockSynth ? m_rf.GetPLL() : nullptr;
    if (!LogOption(OPT_LO1REF_MANUAL_CTRL) && clockSynth)
        m_rf.SetDisableRefToLO1(false);
    // A three-stated charge pump stops driving the loop. This is done only for a frequency whose
    // VCO setting LO1 has not cached.
    if (clockSynth && lo1Driver != nullptr && !lo1Driver->IsVcoSettingCached(lo1) && pll != nullptr)
        pll->SetCPThreeState(true);

    // The reference is chosen and applied before either synthesizer is set, and the same value is
    // handed to both so that their dividers agree.
    double ref = FindReferenceFrequency(lo1, cf);
    SetLO1ReferenceFrequency(ref, writeAllRegisters);

    double lo2 = GetSecondLOFreq(secondLOSetting);
    if (overrides) {
        double offset = 0.0;
        m_loOverrides.GetLO2OffsetCF(cf, &offset);
        lo2 += offset;
    }
    SetIfChanged(lo2, m_freqSettings.LO2Freq, [this, cf](double v) {
        if (iLO* lo2Driver = m_rf.GetLO2(); lo2Driver != nullptr)
            lo2Driver->SetLOFreq(v);
        KVX_LOG(LOG_LO2, "CF: %1.6f MHz, LO2: %1.6f MHz", cf / kHzPerMHz, v / kHzPerMHz);
    });

    if (IsMFCFilterBand(m_freqSettings.FilterBand))
        m_rf.SetMFCLOControlDAC(0);
    if (lo1Driver != nullptr)
        lo1Driver->SetLOFreq(lo1, cf, writeAllRegisters, ref);

    // The external generator is set in addition to the internal LO1, not in its place.
    if (LogOption(OPT_USE_EXTERNAL_LO1)) {
        if (iLO* ext = m_rf.GetExternalSigGen(); ext != nullptr) {
            ext->SetLOFreq(lo1);
            m_externalLO1CalOffset = ext->GetReferenceFreq();
        }
    }
    if (pll != nullptr)
        pll->SetLOFreq(lo1, cf, writeAllRegisters, ref);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Lock checks

Status cHW500::CheckLo1LockStatus(bool* locked, std::uint32_t timeoutUsec)
{
    // Does not poll: the timeout is only logged, and the answer is the one the instrument recorded
    // for the wait armed by armLockWait.
    KVX_LOG(LOG_LO_DETAIL, "Entered cHW500::CheckLo1LockStatus() - timeoutUsec = %d us", static_cast<int>(timeoutUsec));
    bool dummy = false;
    bool& isLocked = locked != nullptr ? *locked : dummy;
    // armLockWait arms no wait under this option, so there is no recorded answer to read.
    if (LogOption(OPT_DISABLE_INTERNAL_LO1)) {
        isLocked = true;
        return 0;
    }
    // The instrument waited for lock at the end of the tuning packet; its answer stands.
    isLocked = m_rf.GetWaitForLockStatus() != 0;
    iLO* lo1 = m_rf.GetLO1();
    iLO* tg = m_tgState.Enabled != 0 ? m_rf.GetTGLO() : nullptr;
    // The wait covered the tracking generator too while it was on, so one good answer vouches for
    // the VCO settings of both.
    if (isLocked) {
        if (lo1 != nullptr)
            lo1->CacheVcoSettings();
        if (tg != nullptr)
            tg->CacheVcoSettings();
        return 0;
    }
    // A cached VCO setting that did not lock is not used again.
    iLO* pll = m_rf.GetLOType() == 1 ? m_rf.GetPLL() : nullptr;
    // The failed frequency is read from the PLL where there is one, but the cache entry to drop
    // belongs to the LO1 driver.
    iLO* source = pll != nullptr ? pll : lo1;
    const double f = source != nullptr ? source->GetLOFreq() : m_freqSettings.LO1Freq;
    std::uint32_t coreBand = 0, bias = 0;
    if (lo1 != nullptr) {
        lo1->RemoveVcoCacheEntry(f);
        lo1->ReadbackVcoSettings(&coreBand, &bias);
    }
    if (tg != nullptr) {
        tg->RemoveVcoCacheEntry(tg->GetLOFreq());
        tg->ReadbackVcoSettings(&coreBand, &bias);
    }
    KVX_LOG(LOG_LO_DETAIL | LOG_LOLOCK, "KVX500Hw::CheckLo1LockStatus lock failure (%1.6f MHz)", f / kHzPerMHz);
    // A missed lock is not an error status; callers have to look at the locked flag.
    return 0;
}

// Repeats one lock indicator of the RF control until it reports true or the timeout runs out, and
// returns whether it did. The waiting text must contain a single %d, which takes the elapsed
// microseconds.
bool cHW500::pollLock(bool (RFControlBase::*indicator)(), std::uint32_t timeoutUsec, const char* waitingText)
{
    // No pause: each check is a register read, a bus round trip.
    return kvx::platform::pollUntil(
               [&](std::chrono::nanoseconds elapsed) {
                   // A check made at zero elapsed time logs nothing, so an immediate lock leaves
                   // no waiting line.
                   if (elapsed > std::chrono::nanoseconds::zero())
                       KVX_LOG(LOG_LO_DETAIL, waitingText,
                               static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
                   return (m_rf.*indicator)();
               },
               std::chrono::microseconds(timeoutUsec), std::chrono::nanoseconds::zero())
        .met;
}

Status cHW500::CheckLo2LockStatus(bool* locked, std::uint32_t timeoutUsec)
{
    // Polls the lock indicator from the host, unlike the LO1 check, so the timeout counts here.
    KVX_LOG(LOG_LO_DETAIL, "Entered cHW500::CheckLo2LockStatus() - timeoutUsec = %d us", static_cast<int>(timeoutUsec));
    const bool ok = pollLock(&RFControlBase::LO2Locked, timeoutUsec, "Waiting for LO2 lock... %d us elapsed");
    if (locked != nullptr)
        *locked = ok;
    if (!ok) {
        iLO* lo2 = m_rf.GetLO2();
        KVX_LOG(LOG_LO_DETAIL | LOG_LOLOCK, "KVX500Hw::CheckLo2LockStatus lock failure (%1.6f MHz)",
                (lo2 != nullptr ? lo2->GetLOFreq() : 0.0) / kHzPerMHz);
    }
    return 0;
}

Status cHW500::CheckLo1ClockLockStatus(bool* locked, std::uint32_t timeoutUsec)
{
    // Boards without the LO1 clock synthesizer report a lock, so callers need not tell the boards
    // apart.
    if (m_rf.GetLOType() != 1) {
        if (locked != nullptr)
            *locked = true;
        return 0;
    }
    KVX_LOG(LOG_LO_DETAIL, "Entered cHW500::CheckLo1ClockLockStatus() - timeoutUsec = %d us",
            static_cast<int>(timeoutUsec));
    const bool ok =
        pollLock(&RFControlBase::LO1ClockLocked, timeoutUsec, "Waiting for LO1 clock lock... %d us elapsed");
    if (locked != nullptr)
        *locked = ok;
    if (!ok) {
        iLO* clock = m_rf.GetLO1ClockSynth();
        KVX_LOG(LOG_LO_DETAIL | LOG_LOLOCK, "KVX500Hw::CheckLo1ClockLockStatus lock failure (%1.6f MHz)",
                (clock != nullptr ? clock->GetLOFreq() : 0.0) / kHzPerMHz);
    }
    return 0;
}

}  // namespace KVX500_API
