// Tracking-generator flatness, LO1 output power and LO1 VCO frequency override: the
// factory steps that hand measured values to those constants, and the one step that
// tunes LO1 by itself until it locks at a forced output level.
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scoped_transaction.hpp"
#include "common/scratch_cells.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/hw/LockWaitMask500.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX500_API {

namespace {

// The LO1 lock test after each tuning try.
constexpr int kTgCal500Lo1Tries = 6;
// Handed to the lock status check on each try. Six tries at 10000 us give about 60 ms of allowed
// lock time before the tuning step gives up, besides the time of the bursts.
constexpr std::uint32_t kTgCal500Lo1LockTimeoutUs = 10000;
constexpr std::uint16_t kTgCal500Lo1PauseUs = 10;
// The centre frequency LO1 is tuned for while its level is measured.
constexpr double kTgCal500Lo1CenterFreq = 1e8;
// Level DAC and bridge setting of the flatness set-up.
constexpr std::uint16_t kTgCal500LevelDac = 200;
constexpr std::uint32_t kTgCal500Bridge = 3;
// Log mask for tries that fail and for locks that needed a retry; a lock on the first try is
// logged with the LO detail bit alone.
constexpr std::uint64_t kTgCal500LockLog = KVX_API::LOG_LOLOCK | KVX_API::LOG_LO_DETAIL;

// Integers the caller hands in as float settings.
std::vector<std::int32_t> tgCal500Round(const float* v, std::size_t n)
{
    // The result has one entry per input value, so a rejected value still holds its place and the
    // columns stay aligned with their frequencies.
    std::vector<std::int32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = v[i];
        // NaN, infinities and magnitudes of 2.0e9 or more become 0. The bound lies below the int32
        // limit of 2147483647, so the cast cannot overflow. Halves round away from zero: 2.5 gives
        // 3 and -2.5 gives -3.
        out[i] = std::isfinite(x) && std::fabs(x) < 2.0e9f ? static_cast<std::int32_t>(std::lround(x)) : 0;
    }
    return out;
}

}  // namespace

using KVX_API::Status;

// ---------------------------------------------------------------------------------------
// Tracking-generator flatness

Status cCalibration500::BeginTgFlatnessCal(std::uint32_t count, double* freqs)
{
    // The flag goes up before the frequencies are handed over and stays up across the later steps
    // until StoreTgFlatnessCal clears it, so a successful begin needs that closing call.
    dataManager.SetCalibrationInProgress(true);
    const Status st = m_constants->GetTGFlatness()->SetFrequencies(static_cast<std::int32_t>(count), freqs);
    // A begin that did not take leaves ordinary runs their reference-level settings.
    if (st != noError)
        dataManager.SetCalibrationInProgress(false);
    return st;
}

// Puts the receiver into the state described by the flatness constant, then sets the generator to
// fixed values: no attenuation, a fixed bridge setting and a fixed level DAC code. The measured
// corrections refer to this state, so changing a value here changes what the stored table means.
Status cCalibration500::SelectTgFlatnessCalSetup()
{
    TGFlatnessCalibInfo info {};
    m_constants->GetTGFlatness()->GetCalibInfo(&info);
    // The status is kept rather than returned at once: the generator is still set up below when
    // the receiver set-up fails, and the caller then gets this status.
    const Status st = SetupHwForCalibration(info.span, info.samples, info.mfc10dB != 0, info.atten20dB != 0,
                                            info.preamp != 0, info.meAmp != 0, info.rfAttn, info.ifvga, info.ifAtten,
                                            false);
    // Starting from false means that a read which leaves the variable alone leads to the enable
    // being sent. A generator that is already on is not enabled again.
    bool on = false;
    (void)dataManager.GetTgEnable(&on);
    if (!on)
        (void)dataManager.SetTgEnable(true);
    (void)dataManager.SetTgAttenuation(0.0);
    (void)dataManager.SetTgBridgeSelect(kTgCal500Bridge);
    (void)SetTgLevelDAC(kTgCal500LevelDac);
    return st;
}

// Hands out the whole flatness table as three integer columns plus one reference value. The arrays
// come from GetTable and pass to the caller, who releases them with delete[], as
// SetTgFlatnessCalData does with its own copy.
Status cCalibration500::GetTgFlatnessTable(std::int32_t* count, double** freqs, std::uint32_t** column0,
                                           std::uint32_t** column1, std::uint32_t** column2, std::uint32_t* value)
{
    if (count == nullptr || freqs == nullptr || column0 == nullptr || column1 == nullptr || column2 == nullptr ||
        value == nullptr)
        return errorParameter;
    // The columns arrive in signed locals first, so the caller's column pointers and value are
    // written only after GetTable succeeds. The count and frequency pointers go straight through
    // to GetTable.
    std::int32_t* c0 = nullptr;
    std::int32_t* c1 = nullptr;
    std::int32_t* c2 = nullptr;
    float ref = 0.0f;
    // The reference is a float and leaves this method as its bit pattern, not as a converted
    // number: 1.0f is returned as 0x3F800000, and the caller has to reinterpret it.
    const Status st = m_constants->GetTGFlatness()->GetTable(count, freqs, &c0, &c1, &c2, &ref);
    if (st != noError)
        return st;
    // Signed and unsigned twins share their representation.
    *column0 = reinterpret_cast<std::uint32_t*>(c0);
    *column1 = reinterpret_cast<std::uint32_t*>(c1);
    *column2 = reinterpret_cast<std::uint32_t*>(c2);
    *value = std::bit_cast<std::uint32_t>(ref);
    return noError;
}

// Replaces the measured columns of the flatness table while keeping its frequencies and reference
// value, which are read back from the constant first. The two 64-bit arguments take no part.
Status cCalibration500::SetTgFlatnessCalData(std::uint32_t points, std::uint64_t, std::uint64_t, float* levels,
                                             float* dacs, std::uint32_t dacCount)
{
    TGFlatnessCalibConstant& tg = *m_constants->GetTGFlatness();
    std::int32_t n = 0;
    double* f = nullptr;
    std::int32_t *p = nullptr, *d1 = nullptr, *d2 = nullptr;
    float ref = 0.0f;
    if (const Status st = tg.GetTable(&n, &f, &p, &d1, &d2, &ref); st != noError)
        return st;
    // Ownership is taken before the arguments are checked, so the arrays are released on every
    // return from here on, including the parameter error below.
    const std::unique_ptr<double[]> freqs(f);
    const std::unique_ptr<std::int32_t[]> held[3] = {std::unique_ptr<std::int32_t[]>(p),
                                                     std::unique_ptr<std::int32_t[]>(d1),
                                                     std::unique_ptr<std::int32_t[]>(d2)};
    // The point count must equal the table's own, since no new frequencies are supplied. The
    // product is formed in 64 bits because in 32 bits 0x80000000 points would wrap to 0 and match
    // an empty DAC array.
    if (levels == nullptr || dacs == nullptr || points != static_cast<std::uint32_t>(n) ||
        static_cast<std::uint64_t>(dacCount) != 2ull * points)
        return errorParameter;
    const std::vector<std::int32_t> pwr = tgCal500Round(levels, points);
    // Both DAC columns lie back to back in one array. With 3 points dacCount is 6: entries 0 to 2
    // are the first column and entries 3 to 5 the second.
    const std::vector<std::int32_t> dac = tgCal500Round(dacs, dacCount);
    // The second column starts at offset points. The rounded vectors and the held frequencies live
    // until this call returns.
    return tg.SetCalibData(n, freqs.get(), pwr.data(), dac.data(), dac.data() + points, ref);
}

// Reads one of the columns 0 to 2 as a newly allocated array, which the caller owns on success.
Status cCalibration500::GetTgFlatnessCalColumn(std::uint32_t column, std::int32_t* count, std::uint32_t** values)
{
    // A column number above 2 counts as success, but count and values are not touched, so the
    // caller must set them to something known beforehand.
    if (column > 2)
        return noError;  // the array stays unfilled
    std::int32_t* v = nullptr;
    const Status st =
        m_constants->GetTGFlatness()->GetAttenDacTable(static_cast<std::int32_t>(column), count, &v);
    // The array changes hands only when the read succeeded and there is a pointer to receive it.
    // Otherwise it is freed here; after a failed read that left the pointer null, delete[] does
    // nothing.
    if (st == noError && values != nullptr)
        *values = reinterpret_cast<std::uint32_t*>(v);
    else
        delete[] v;
    return st;
}

// Counterpart of GetTgFlatnessCalColumn: replaces one column in the constant in memory.
// StoreTgFlatnessCal is the step that writes the constant to the device.
Status cCalibration500::SetTgFlatnessCalColumn(std::uint32_t column, std::uint32_t count, std::uint32_t* values)
{
    // These checks come before the column check, so a null array is an error even for a column
    // above 2, while a valid array for such a column is accepted and changes nothing. The count
    // limit keeps the cast to int32 from turning negative.
    if (values == nullptr || count > 0x7FFFFFFFu)
        return errorParameter;
    if (column > 2)
        return noError;
    return m_constants->GetTGFlatness()->SetAttenDacTable(static_cast<std::int32_t>(column),
                                                          static_cast<std::int32_t>(count),
                                                          reinterpret_cast<const std::int32_t*>(values));
}

// Closes what BeginTgFlatnessCal opened. The calibration flag is cleared before the write, so a
// failed store does not leave later runs in calibration mode.
Status cCalibration500::StoreTgFlatnessCal()
{
    dataManager.SetCalibrationInProgress(false);
    return m_constants->GetTGFlatness()->StoreToDevice();
}

Status cCalibration500::LoadTgFlatnessCal() { return m_constants->GetTGFlatness()->LoadFromDevice(); }

// A unit without this DAC still gets noError, so the return value does not tell whether a code was
// written.
Status cCalibration500::SetTgLevelDAC(std::uint16_t code)
{
    if (KVX_API::iDAC* dac = rfControl.GetAuxDAC(); dac != nullptr)
        dac->SetDAC(code);
    return noError;
}

// As with the level DAC, a missing generator LO is passed over and the call still succeeds.
Status cCalibration500::SetTgLoOutputPower(std::int32_t setting)
{
    if (KVX_API::iLO* lo = rfControl.GetTGLO(); lo != nullptr)
        lo->SetOutputPower(static_cast<double>(setting));
    return noError;
}

Status cCalibration500::SetTgOutputAttenuation(std::uint32_t dB)
{
    (void)m_hw.SetTgOutputAttenuation(static_cast<double>(dB));
    return noError;
}

// ---------------------------------------------------------------------------------------
// LO1 output power

Status cCalibration500::ExtendLo1OutputPowerTable()
{
    return m_constants->GetLo1OutputPower()->ReplaceLowBandEntries();
}

// Forces an output level for LO1 at one frequency, then tunes up to six times until LO1 reports
// lock. The caller can measure the level once this returns noError. The forced level is not undone
// here, whether or not lock was reached.
Status cCalibration500::CalLO1Level_SetOutputPower(double freq, std::int32_t power, std::int32_t current)
{
    (void)m_constants->GetLo1OutputPower()->SetManufacturingOutputLevel(freq, power, current);
    const double mhz = freq / 1e6;
    // Built once ahead of the loop, since each try waits on the same LO1 and LO1 clock lock bits.
    const std::uint16_t mask = LockWaitMask500(rfControl.GetControlRegisters(), kLockWaitLO1 | kLockWaitLO1Clock);
    // Holds the zero-based number of the try that locked, which equals the number of retries: a
    // lock on the third try leaves 2. A value of -1 means that no try locked.
    int lockedAt = -1;
    for (int attempt = 0; attempt < kTgCal500Lo1Tries; ++attempt) {
        {
            // The inner braces matter: the transaction object goes out of scope at their end, so
            // the burst is closed before the lock status is read.
            KVX_API::ScopedTransaction burst(rfControl);
            rfControl.SetDisableRefToLO1(false);
            rfControl.WriteScratchPadU16(KVX_API::scratch::kPause, kTgCal500Lo1PauseUs);
            // Clearing the queue, tuning and committing belong together: whatever was queued
            // earlier is dropped, so the commit covers what the tuning call put there.
            rfControl.ClearScratchPadQueue();
            (void)m_hw.SetLO1FreqEx(freq, kTgCal500Lo1CenterFreq, false);
            rfControl.CommitScratchPadQueue();
            KVX_API::iLO* lo1 = rfControl.GetLO1();
            // Read after tuning, so the wait time is the one LO1 reports for its new setting.
            // Without an LO1 object the wait is 0.
            rfControl.WriteScratchPadU16(KVX_API::scratch::kLoLockWait,
                                         static_cast<std::uint16_t>(lo1 != nullptr ? lo1->LockWait() : 0));
            // The lock mask is written last, after the tuning has been committed and the wait time
            // is in its cell.
            rfControl.WriteScratchPadU16(KVX_API::scratch::kWaitForLock, mask);
        }
        bool locked = false;
        // A status read that fails counts as unlocked whatever it left in the flag, so it costs
        // one try instead of ending the step.
        if (m_hw.CheckLo1LockStatus(&locked, kTgCal500Lo1LockTimeoutUs) != noError)
            locked = false;
        // A lock on the first try is left out here because it gets its own message after the loop;
        // failed tries and later locks are logged.
        if (!locked || attempt > 0)
            KVX_LOG(kTgCal500LockLog, "CalLO1Level_SetOutputPower - LO1 freq = %1.2f MHz, Power %d dBm  outIsel %d, %s",
                    mhz, power, current, locked ? "locked" : "unlocked");
        if (locked) {
            lockedAt = attempt;
            break;
        }
    }
    // The message counts retries, not tries, so it reports 5 after all six tries have failed.
    if (lockedAt < 0) {
        KVX_LOG(KVX_API::LOG_ERROR,
                "ERROR: CalLO1Level_SetOutputPower, LO1=%1.2f MHz, Power %d dBm  outIsel %d timed out after %d retries.",
                mhz, power, current, kTgCal500Lo1Tries - 1);
        return errorOscUnlock;
    }
    if (lockedAt == 0)
        KVX_LOG(KVX_API::LOG_LO_DETAIL,
                "CalLO1Level_SetOutputPower - LO1 freq = %1.2f MHz, Power %d dBm, outIsel %d, locked first try", mhz,
                power, current);
    else
        KVX_LOG(kTgCal500LockLog,
                "CalLO1Level_SetOutputPower - LO1 freq = %1.2f MHz, Power %d dBm, outIsel %d, locked (retries=%d)", mhz,
                power, current, lockedAt);
    return noError;
}

namespace {

// Shared by the LO1 and LO1 MFC output power tables. The data goes into the constant in memory
// first, and a table that is refused there never reaches the device.
template <class Table>
Status tgCal500StoreTable(Table& table, std::uint32_t count, double* freqs, std::int32_t* levels,
                          std::int32_t* settings)
{
    // The table takes a signed count, so larger values are refused before the cast could make them
    // negative.
    if (count > 0x7FFFFFFFu)
        return errorParameter;
    if (const Status st = table.SetCalibData(static_cast<int>(count), freqs, levels, settings); st != noError)
        return st;
    return table.StoreToDevice();
}

// Shared reader for both output power tables. It clears the outputs first and checks for null
// second, so a call with one null pointer still leaves the other outputs at zero or null.
template <class Table>
Status tgCal500Entries(Table& table, std::uint32_t* count, double** freqs, std::int32_t** levels,
                       std::int32_t** settings)
{
    // Every out pointer the caller gave is set on every path: a caller frees all three
    // arrays, also the current column a table without one does not fill.
    if (count != nullptr)
        *count = 0;
    if (freqs != nullptr)
        *freqs = nullptr;
    if (levels != nullptr)
        *levels = nullptr;
    if (settings != nullptr)
        *settings = nullptr;
    if (count == nullptr || freqs == nullptr || levels == nullptr || settings == nullptr)
        return errorParameter;
    // The count goes through a signed local and is published only on success, so a failed read
    // reports 0 entries.
    int n = 0;
    const Status st = table.GetEntries(&n, freqs, levels, settings);
    if (st == noError)
        *count = static_cast<std::uint32_t>(n);
    return st;
}

}  // namespace

Status cCalibration500::StoreLo1OutputPowerCal(std::uint32_t count, double* freqs, std::int32_t* levels,
                                               std::int32_t* settings)
{
    return tgCal500StoreTable(*m_constants->GetLo1OutputPower(), count, freqs, levels, settings);
}

Status cCalibration500::GetLo1OutputPowerEntries(std::uint32_t* count, double** freqs, std::int32_t** levels,
                                                 std::int32_t** settings)
{
    return tgCal500Entries(*m_constants->GetLo1OutputPower(), count, freqs, levels, settings);
}

// Forces a level in the MFC table only; unlike CalLO1Level_SetOutputPower it neither tunes LO1 nor
// waits for lock.
Status cCalibration500::SetLo1MFCManufacturingOutputLevel(double freq, std::int32_t level, std::int32_t setting)
{
    (void)m_constants->GetLo1MFCOutputPower()->SetManufacturingOutputLevel(freq, level, setting);
    return noError;
}

Status cCalibration500::StoreLo1MFCOutputPowerCal(std::uint32_t count, double* freqs, std::int32_t* levels,
                                                  std::int32_t* settings)
{
    return tgCal500StoreTable(*m_constants->GetLo1MFCOutputPower(), count, freqs, levels, settings);
}

Status cCalibration500::GetLo1MFCOutputPowerEntries(std::uint32_t* count, double** freqs, std::int32_t** levels,
                                                    std::int32_t** settings)
{
    return tgCal500Entries(*m_constants->GetLo1MFCOutputPower(), count, freqs, levels, settings);
}

// ---------------------------------------------------------------------------------------
// LO1 VCO frequency override

Status cCalibration500::ImportLo1VcoFreqOverrideCsv(std::string path)
{
    return m_constants->GetLo1VcoFreqOverrideCalibConstant()->ImportCSV(std::move(path));
}

Status cCalibration500::ExportLo1VcoFreqOverrideCsv(std::string path)
{
    return m_constants->GetLo1VcoFreqOverrideCalibConstant()->ExportCSV(std::move(path));
}

Status cCalibration500::GetLo1VcoFreqOverrideCount(std::uint32_t* count)
{
    if (count == nullptr)
        return errorParameter;
    // A negative count from the constant is reported as 0, since the cast would otherwise turn it
    // into a huge number.
    const int n = m_constants->GetLo1VcoFreqOverrideCalibConstant()->GetCount();
    *count = n > 0 ? static_cast<std::uint32_t>(n) : 0u;
    return noError;
}

Status cCalibration500::GetLo1VcoFreqOverrideEntry(std::uint32_t index, double* coreMHz, double* refMHz,
                                                   double* rangeMHz, std::uint32_t* offsetHz)
{
    Numa::iLo1VcoFreqOverrideCalibConstant& table = *m_constants->GetLo1VcoFreqOverrideCalibConstant();
    const int n = table.GetCount();
    // The first test keeps the cast honest: 0xFFFFFFFF would become -1 and pass the comparison
    // with n. An empty table refuses every index.
    if (index > 0x7FFFFFFFu || static_cast<int>(index) >= n)
        return errorParameter;
    int offset = 0;
    const Status st = table.GetEntry(static_cast<int>(index), coreMHz, refMHz, rangeMHz, &offset);
    // The offset is signed and travels in an unsigned variable: -1000 arrives as 4294966296, and
    // the caller casts it back. The pointer may be null when the offset is not wanted.
    if (st == noError && offsetHz != nullptr)
        *offsetHz = static_cast<std::uint32_t>(offset);
    return st;
}

}  // namespace KVX500_API
