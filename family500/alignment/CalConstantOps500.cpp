// The 500/600 family's per-constant calibration operations: for each factory constant the
// start of its calibration, the hardware set-up of one calibration point, the passing of
// measured values to and from the constant, its store and reload; the two VCO tuning-table
// derivations; the band lists the factory tools plan their frequencies with.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scoped_transaction.hpp"
#include "common/scratch_cells.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/hw/LockWaitMask500.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

using KVX_API::Status;

constexpr double kCalOps500VcoLow = 3.4e9;      // Hz, lowest tuning a candidate may use
constexpr double kCalOps500VcoHigh = 13.6e9;    // Hz, highest
// Upper end of the LO1 sweep without an MFC. From 3.4 GHz in 1 MHz steps that gives 5361 points;
// with an MFC the sweep runs to 13.6 GHz and has 10201.
constexpr double kCalOps500Lo1StopNoMfc = 8.76e9;
constexpr double kCalOps500TgStart = 3.7e9;
constexpr double kCalOps500TgStop = 7.5e9;
constexpr double kCalOps500TgSplit = 6.8e9;  // at this point no candidate above it
constexpr double kCalOps500Step = 1e6;
// One hertz less than half a step. The upper candidate of one point and the lower candidate of the
// next are then 2 Hz apart, so together they cover the range without overlapping.
constexpr double kCalOps500Lo1Offset = 499999.0;
// Kept further from the half step than the LO1 offset: the outer candidates of neighbouring points
// are 10 kHz apart.
constexpr double kCalOps500TgOffset = 495000.0;
constexpr double kCalOps500Reference = 112e6;
constexpr double kCalOps500ParkFreq = 1e9;
// Rounds per sweep point, not per candidate. A round starts again at the first candidate.
constexpr int kCalOps500Attempts = 5;
// In microseconds. The TG derivation also writes it to a 16-bit cell, so it must not go above
// 65535.
constexpr std::uint32_t kCalOps500LockTimeoutUs = 20000;
constexpr std::uint16_t kCalOps500PauseUs = 10;
constexpr double kCalOps500LFVga = -11.0;  // dB, LF path gain points
constexpr double kCalOps500LFIFAtten = 31.0;
constexpr const char* kCalOps500VcoDebugFile = "nj_LO1_VCO.txt";
// Also the margin in calBands(): a later band counts only when it starts at least this far below
// the top frequency.
constexpr double kCalOps500BandCut = 1.0;        // Hz taken off every stop but the last
constexpr double kCalOps500EdgeShift = 500000.0;  // Hz
constexpr double kCalOps500StartShift = 1.0e6;    // Hz

// A whole-megahertz sweep from start to stop inclusive.
std::vector<double> calOps500Sweep(double start, double stop)
{
    // Rounded and not truncated, so that a quotient a hair below a whole number does not lose the
    // last point. For 3.7 to 7.5 GHz this is 3800 steps and 3801 points.
    const auto n = static_cast<std::size_t>(std::llround((stop - start) / kCalOps500Step)) + 1;
    std::vector<double> points(n);
    // Each point is computed from its index rather than by repeated addition, so rounding errors
    // cannot build up. The derivations rely on this when they compare a point exactly with
    // kCalOps500TgSplit.
    for (std::size_t i = 0; i < n; ++i)
        points[i] = start + static_cast<double>(i) * kCalOps500Step;
    return points;
}

// Rows of an LF path gain table: 4 for the 1 dB attenuator's, 2 for the switched steps.
std::int32_t calOps500LFRows(std::uint32_t table) { return table == 0 ? 4 : 2; }

// The tables of a VCO constant as bytes, three per entry; 3307 for a value no byte holds.
Status calOps500VcoBytes(Numa::iVcoCalibConstant& constant, std::uint32_t* count, std::uint8_t* settings)
{
    // The count is written before settings is checked, so a call with a null settings still
    // delivers the count, along with errorParameter. The settings buffer must hold three bytes per
    // entry.
    if (count == nullptr)
        return errorParameter;
    const int n = constant.GetCount();
    *count = static_cast<std::uint32_t>(n);
    if (settings == nullptr)
        return errorParameter;
    // An empty table is a success with count 0, and the buffer is not touched.
    if (n == 0)
        return noError;
    std::vector<float> values(static_cast<std::size_t>(n) * 3);
    // GetTable fills the frequencies as well, but they are not passed on; only the settings leave
    // this function.
    std::vector<double> freqs(static_cast<std::size_t>(n));
    int got = 0;
    if (const Status st = constant.GetTable(&got, values.data(), freqs.data()); st != noError)
        return st;
    // The whole table is checked before the first byte is written, so a refused table leaves the
    // caller's buffer as it was. The range test also makes the cast below well defined; a fraction
    // would be cut off, 12.7 becoming 12.
    for (const float v : values)
        if (!std::isfinite(v) || v < 0.0f || v > 255.0f)
            return errorInvalidCalibConstantFileFormat;
    const auto un = static_cast<std::size_t>(n);
    // The constant stores its three settings row by row, the caller wants them entry by entry.
    // With n = 4, setting 2 of entry 1 moves from values[2 * 4 + 1], index 9, to settings[3 * 1 +
    // 2], index 5.
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t r = 0; r < 3; ++r)
            settings[3 * i + r] = static_cast<std::uint8_t>(values[r * un + i]);
    return noError;
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------------

template <typename Init> Status cCalibration500::beginWithCalInProgress(Init&& init)
{
    // Raised before init() runs, so init already works under the flag. After a success it stays up
    // until storeEndingCal() takes it down.
    dataManager.SetCalibrationInProgress(true);
    const Status st = init();
    // A start that failed leaves no calibration running: ordinary runs keep their levels.
    if (st != noError)
        dataManager.SetCalibrationInProgress(false);
    return st;
}

// Counterpart of beginWithCalInProgress(). The flag is cleared before the store and not after a
// success, so a failed store also ends the calibration; its status is returned for the caller to
// act on.
Status cCalibration500::storeEndingCal(CalibConstantBase& constant)
{
    dataManager.SetCalibrationInProgress(false);
    const Status st = constant.StoreToDevice();
    KVX_LOG(KVX_API::LOG_CAL, "cCalibration500::storeEndingCal(%s) = %d", constant.GetDescription(), st);
    return st;
}

// ---- reference oscillator -----------------------------------------------------------------

Status cCalibration500::SetRefOscCalValue(std::uint32_t dac)
{
    // The constant takes a signed value. Anything above 2147483647 would turn negative in the
    // cast, so it is refused first.
    if (dac > static_cast<std::uint32_t>(INT32_MAX))
        return errorParameter;
    return m_constants->GetRefOsc()->SetDACValue(static_cast<std::int32_t>(dac));
}

Status cCalibration500::StoreRefOscCal() { return m_constants->GetRefOsc()->StoreToDevice(); }
Status cCalibration500::LoadRefOscCal() { return m_constants->GetRefOsc()->LoadFromDevice(); }

// ---- VCO tuning tables --------------------------------------------------------------------

Status cCalibration500::GetLo1VcoTuningTable(std::uint32_t* count, std::uint8_t* settings)
{
    return calOps500VcoBytes(*m_constants->GetLo1Vco(), count, settings);
}

Status cCalibration500::GetTgVcoTuningTable(std::uint32_t* count, std::uint8_t* settings)
{
    return calOps500VcoBytes(*m_constants->GetTgVco(), count, settings);
}

Status cCalibration500::StoreLo1VcoCal() { return m_constants->GetLo1Vco()->StoreToDevice(); }
Status cCalibration500::LoadLo1VcoCal() { return m_constants->GetLo1Vco()->LoadFromDevice(); }
Status cCalibration500::StoreTgVcoCal() { return m_constants->GetTgVco()->StoreToDevice(); }
Status cCalibration500::LoadTgVcoCal() { return m_constants->GetTgVco()->LoadFromDevice(); }

// The inverse of the reordering in calOps500VcoBytes(): entry by entry in, row by row out. It
// needs exactly three settings per frequency. Only the constant object is filled here;
// StoreLo1VcoCal() and StoreTgVcoCal() are the calls that store to the device.
Status cCalibration500::storeVcoTable(VcoCalibConstant& constant, const std::vector<double>& freqs,
                                      const std::vector<std::uint8_t>& settings)
{
    const int n = static_cast<int>(freqs.size());
    const auto un = freqs.size();
    std::vector<float> values(un * 3);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t r = 0; r < 3; ++r)
            values[r * un + i] = settings[3 * i + r];
    // Frequencies go first. If they are refused, the values are not set at all.
    if (const Status st = constant.SetFrequencies(n, freqs.data()); st != noError)
        return st;
    return constant.SetValues(n, values.data());
}

// Tunes LO1 to each sweep point and to an offset on either side, and keeps the point's core, band
// and bias only when every tried candidate locked in the same round. The first point that fails
// all its rounds ends the sweep with errorOscUnlockLocal, and the constant keeps its former table.
Status cCalibration500::CAL_LO1VCO_DeriveTuningTable()
{
    const bool mfc = rfControl.IsMFCPresent();
    const std::vector<double> points = calOps500Sweep(kCalOps500VcoLow, mfc ? kCalOps500VcoHigh : kCalOps500Lo1StopNoMfc);
    KVX_API::iLO* lo1 = rfControl.GetLO1();
    KVX_API::iLO* pll = rfControl.GetPLL();
    if (lo1 == nullptr)
        return errorFailed;
    const KVX_API::HardwareCapabilities* caps = m_hw.GetHardwareCapabilities();
    // Missing capabilities count as not clocked. The pll check comes before anything is switched,
    // so this early return has nothing to undo.
    const bool clockedLo1 = caps != nullptr && caps->LOType == 1;
    if (clockedLo1 && pll == nullptr)
        return errorFailed;

    dataManager.SetTgEnable(false);
    // The clocked LO1 needs its bypass on for the whole sweep, with both oscillators told the same
    // 112 MHz reference. The bypass is released after the loop, which is why the loop leaves by
    // break and not by return.
    if (clockedLo1) {
        rfControl.SetLO1ClockBypass(true);
        lo1->SetReferenceFreq(kCalOps500Reference);
        pll->SetReferenceFreq(kCalOps500Reference);
    }
    // Must come before the first tuning, so that the sweep does not begin with entries from an
    // earlier table.
    lo1->ClearVcoTable();

    const std::uint16_t mask = LockWaitMask500(rfControl.GetControlRegisters(), kLockWaitLO1);
    std::vector<double> freqs;
    std::vector<std::uint8_t> settings;
    freqs.reserve(points.size());
    settings.reserve(points.size() * 3);
    Status status = noError;
    for (const double point : points) {
        // The point itself is tried first. Both offsets are under half a step, so the point
        // remains the nearest whole megahertz for all three candidates.
        const double candidates[3] = {point, point - kCalOps500Lo1Offset, point + kCalOps500Lo1Offset};
        bool done = false;
        for (int attempt = 0; attempt < kCalOps500Attempts && !done; ++attempt) {
            // Assumed good until a candidate fails. Any failure ends the round, and the next one
            // repeats all candidates, so locks from different rounds are not combined.
            done = true;
            for (const double c : candidates) {
                // Out-of-range candidates are skipped and do not count as failures. At 3.4 GHz the
                // lower candidate, 3399500001 Hz, drops out. At 8.76 GHz without an MFC the upper
                // one is still tried, as the limit here is 13.6 GHz.
                if (c < kCalOps500VcoLow || c > kCalOps500VcoHigh)
                    continue;
                {
                    // The braces end the transaction before the lock is checked below. Moving the
                    // check inside them would ask for the lock while the transaction is still
                    // open.
                    KVX_API::ScopedTransaction transaction(rfControl);
                    // Entries left in the queue by earlier work must not go out with this tuning.
                    rfControl.ClearScratchPadQueue();
                    rfControl.SetDisableRefToLO1(false);
                    rfControl.WriteScratchPadU16(KVX_API::scratch::kPause, kCalOps500PauseUs);
                    if (pll != nullptr)
                        pll->SetCPThreeState(true);
                    lo1->SetLOFreq(c, true);
                    // The pll, where present, is tuned to the same frequency as LO1 and within the
                    // same transaction.
                    if (pll != nullptr)
                        pll->SetLOFreq(c, true);
                    rfControl.CommitScratchPadQueue();
                    // The wait entries are written after the commit, so they follow the tuning
                    // they wait for.
                    rfControl.WriteScratchPadU16(KVX_API::scratch::kLoLockWait, static_cast<std::uint16_t>(lo1->LockWait()));
                    rfControl.WriteScratchPadU16(KVX_API::scratch::kWaitForLock, mask);
                }
                bool locked = false;
                const Status st = m_hw.CheckLo1LockStatus(&locked, kCalOps500LockTimeoutUs);
                // A check that itself fails is treated like a missing lock. Its status is not
                // kept; after the last round the caller sees errorOscUnlockLocal.
                if (st != noError || !locked) {
                    // The entry is dropped under the point, also when an offset candidate failed,
                    // so that the next round does not start from the same cached settings.
                    lo1->RemoveVcoCacheEntry(point);
                    done = false;
                    break;
                }
            }
        }
        // Breaks instead of returning, so that the bypass is released and the device is parked at
        // 1 GHz on this path too.
        if (!done) {
            KVX_LOG(KVX_API::LOG_ERROR, "cCalibration500::CAL_LO1VCO_DeriveTuningTable() - no lock at %.0f Hz", point);
            status = errorOscUnlockLocal;
            break;
        }
        std::uint8_t core = 0, band = 0, bias = 0;
        // Read after the round, when the last candidate within range has been tuned, which is
        // usually the upper one and not the point itself.
        lo1->GetVcoSettings(&core, &band, &bias);
        freqs.push_back(point);
        // Three bytes are added for each frequency, which keeps the lengths in the 3 to 1 ratio
        // that storeVcoTable() and the text below index by.
        settings.insert(settings.end(), {core, band, bias});
    }
    if (clockedLo1)
        rfControl.SetLO1ClockBypass(false);

    // A partial sweep is discarded. The text file is written only once the constant has accepted
    // the table, so it does not show a refused one.
    if (status == noError) {
        status = storeVcoTable(*m_constants->GetLo1Vco(), freqs, settings);
        if (status == noError) {
            std::string text;
            char line[160];
            for (std::size_t i = 0; i < freqs.size(); ++i) {
                std::snprintf(line, sizeof line, "freq %.0f\tvcoSettings.core %u\tvcoSettings.band %u\tvcoSettings.biasCode %u\n",
                              freqs[i], static_cast<unsigned>(settings[3 * i]), static_cast<unsigned>(settings[3 * i + 1]),
                              static_cast<unsigned>(settings[3 * i + 2]));
                text += line;
            }
            // The error code is ignored: if the directory cannot be made, the write that follows
            // fails and is logged. Neither changes the status, since the table is already in the
            // constant.
            std::error_code ec;
            std::filesystem::create_directories(kvx::platform::nightjarDir(), ec);
            if (!kvx::platform::replaceFile(kvx::platform::nightjarDir() / kCalOps500VcoDebugFile, text))
                KVX_LOG(KVX_API::LOG_ERROR, "cCalibration500::CAL_LO1VCO_DeriveTuningTable() - cannot write %s",
                        kCalOps500VcoDebugFile);
        }
    }
    (void)m_hw.SetCenterFreq(kCalOps500ParkFreq, false, -1.0);
    return status;
}

// Follows the same scheme as CAL_LO1VCO_DeriveTuningTable() on the TG oscillator, without the
// clock bypass, the pll and the text file. The TG is switched off at the end whether the sweep
// succeeded or not, even if it was on before.
Status cCalibration500::CAL_TGVCO_DeriveTuningTable()
{
    const std::vector<double> points = calOps500Sweep(kCalOps500TgStart, kCalOps500TgStop);
    KVX_API::iLO* tg = rfControl.GetTGLO();
    // Checked before the TG is enabled, so this return leaves its state alone.
    if (tg == nullptr)
        return errorFailed;
    if (!m_hw.GetTgEnable())
        (void)m_hw.SetTgEnable(true);
    tg->ClearVcoTable();

    const std::uint16_t mask = LockWaitMask500(rfControl.GetControlRegisters(), kLockWaitTG);
    std::vector<double> freqs;
    std::vector<std::uint8_t> settings;
    Status status = noError;
    for (const double point : points) {
        const double candidates[3] = {point, point - kCalOps500TgOffset, point + kCalOps500TgOffset};
        bool done = false;
        for (int attempt = 0; attempt < kCalOps500Attempts && !done; ++attempt) {
            done = true;
            for (const double c : candidates) {
                // The sweep runs from 3.7 to 7.5 GHz, so the two range limits exclude nothing
                // here; only the split does. At 6.8 GHz the upper candidate, 6800495000 Hz, is
                // skipped, while 6799505000 Hz is still tried. The equality test is exact because
                // points are whole hertz, which a double holds without error at this size.
                if (c < kCalOps500VcoLow || c > kCalOps500VcoHigh || (point == kCalOps500TgSplit && c > kCalOps500TgSplit))
                    continue;
                {
                    KVX_API::ScopedTransaction transaction(rfControl);
                    rfControl.ClearScratchPadQueue();
                    rfControl.WriteScratchPadU16(KVX_API::scratch::kPause, kCalOps500PauseUs);
                    tg->SetLOFreq(c, true);
                    rfControl.CommitScratchPadQueue();
                    // Unlike the LO1 sweep, this one also writes the timeout to the scratch pad.
                    // It is the same 20000 microseconds that the check below is given.
                    rfControl.WriteScratchPadU16(KVX_API::scratch::kLockTimeout,
                                                 static_cast<std::uint16_t>(kCalOps500LockTimeoutUs));
                    rfControl.WriteScratchPadU16(KVX_API::scratch::kLoLockWait, static_cast<std::uint16_t>(tg->LockWait()));
                    rfControl.WriteScratchPadU16(KVX_API::scratch::kWaitForLock, mask);
                }
                bool locked = false;
                const Status st = m_hw.CheckTgLockStatus(&locked, kCalOps500LockTimeoutUs);
                if (st != noError || !locked) {
                    // As with LO1, the cached entry goes before the next round. The point's
                    // settings are recorded only after a round without a failure.
                    tg->RemoveVcoCacheEntry(point);
                    done = false;
                    break;
                }
            }
        }
        // Leaves the loop and not the function, so the TG is still switched off at the end.
        if (!done) {
            KVX_LOG(KVX_API::LOG_ERROR, "cCalibration500::CAL_TGVCO_DeriveTuningTable() - no lock at %.0f Hz", point);
            status = errorOscUnlockLocal;
            break;
        }
        std::uint8_t core = 0, band = 0, bias = 0;
        tg->GetVcoSettings(&core, &band, &bias);
        freqs.push_back(point);
        settings.insert(settings.end(), {core, band, bias});
    }
    if (status == noError)
        status = storeVcoTable(*m_constants->GetTgVco(), freqs, settings);
    (void)m_hw.SetTgEnable(false);
    return status;
}

// ---- LF path gain -------------------------------------------------------------------------

Status cCalibration500::BeginLFPathGainCal(std::uint32_t table, bool preamp, std::uint32_t rows, std::int32_t count,
                                           double* freqs)
{
    // The arguments are checked inside the callback, so a refused call also passes through the
    // clean-up that lowers the flag. Table 0 accepts 1 to 4 rows, the other tables 1 or 2. The
    // count is left for InitCalibData to judge.
    return beginWithCalInProgress([&]() -> Status {
        if (table >= static_cast<std::uint32_t>(LFPathGainCalibConstant::kTables) || rows < 1 ||
            rows > static_cast<std::uint32_t>(calOps500LFRows(table)) || freqs == nullptr)
            return errorParameter;
        return m_constants->GetLFPathGain()->InitCalibData(static_cast<std::int32_t>(table), preamp,
                                                           static_cast<std::int32_t>(rows), count, freqs);
    });
}

// Tests against the most rows a table can have, not against the number given to
// BeginLFPathGainCal(). With table 0, rows 0 to 3 pass even after a start with fewer.
bool cCalibration500::lfPointOk(std::uint32_t table, std::uint32_t row)
{
    return table < static_cast<std::uint32_t>(LFPathGainCalibConstant::kTables) &&
           row < static_cast<std::uint32_t>(calOps500LFRows(table));
}

Status cCalibration500::SelectLFPathGainCalPoint(std::uint32_t table, std::uint32_t row)
{
    if (!lfPointOk(table, row))
        return errorParameter;
    LFPathHWSettings s {};
    m_constants->GetLFPathGain()->GetHWSettings(&s, static_cast<std::int32_t>(table), static_cast<std::int32_t>(row));
    // The RF settings come from the constant, while the IF gain and attenuation are fixed at -11
    // and 31 for the LF path. The last argument is true here, whereas the RF and IF set-ups
    // further down pass false.
    return SetupHwForCalibration(s.span, s.samples, s.mfc10dB != 0, s.atten20dB != 0, s.preamp != 0, false, s.rfAttn,
                                 kCalOps500LFVga, kCalOps500LFIFAtten, true);
}

Status cCalibration500::GetLFPathGainCalSetting(std::uint32_t table, std::uint32_t row, std::uint32_t* setting)
{
    if (!lfPointOk(table, row) || setting == nullptr)
        return errorParameter;
    LFPathHWSettings s {};
    m_constants->GetLFPathGain()->GetHWSettings(&s, static_cast<std::int32_t>(table), static_cast<std::int32_t>(row));
    // What comes back depends on the table: table 0 gives the attenuation rounded to a whole
    // number, 9.6 becoming 10, and the others give the switch that the table is about, the 20 dB
    // one for table 1 and the 10 dB one for table 2 or above.
    if (table == 0)
        *setting = static_cast<std::uint32_t>(std::lround(s.rfAttn));
    else
        *setting = table == 1 ? s.atten20dB : s.mfc10dB;
    return noError;
}

Status cCalibration500::SetLFPathGainCalData(std::uint32_t table, std::uint32_t row, std::uint32_t count,
                                             std::uint32_t* settings, double* values)
{
    // The measured gains travel as the bit patterns of f32 values.
    if (!lfPointOk(table, row) || settings == nullptr || values == nullptr || count > INT32_MAX)
        return errorParameter;
    // The settings array must hold count 32-bit words. Copying bytes keeps the value unchanged, so
    // the word 0x3F800000 becomes 1.0f; a numeric conversion would give about 1.07e9 instead.
    std::vector<float> gains(count);
    if (count > 0)
        std::memcpy(gains.data(), settings, count * sizeof(float));
    return m_constants->GetLFPathGain()->SetCalibData(static_cast<std::int32_t>(table), static_cast<std::int32_t>(row),
                                                      static_cast<std::int32_t>(count), gains.data(), values);
}

Status cCalibration500::GetLFPathGainCalData(std::uint32_t table, std::uint32_t row, std::uint32_t* count,
                                             float** first, double** freqs, double** second)
{
    // The row is only checked for fitting a signed integer. A row beyond the table is meant to get
    // through, so that GetCalibData answers errorParameter and the zero entry below can be
    // returned.
    if (table >= static_cast<std::uint32_t>(LFPathGainCalibConstant::kTables) || row > INT32_MAX || count == nullptr ||
        first == nullptr || freqs == nullptr || second == nullptr)
        return errorParameter;
    std::int32_t n = 0;
    const Status st = m_constants->GetLFPathGain()->GetCalibData(static_cast<std::int32_t>(table),
                                                                 static_cast<std::int32_t>(row), &n, first, freqs, second);
    // The caller receives three arrays made with new[] and has to free them, just as after a
    // normal read. The result is noError with count 1, so a caller cannot tell from the status
    // that the row is missing.
    if (st == errorParameter) {
        // A row the constants do not hold reads as one zero entry.
        *first = new float[1] {0.0f};
        *freqs = new double[1] {0.0};
        *second = new double[1] {0.0};
        *count = 1;
        return noError;
    }
    // On other failures the count stays as the caller had it.
    if (st == noError)
        *count = static_cast<std::uint32_t>(n);
    return st;
}

Status cCalibration500::StoreLFPathGainCal() { return storeEndingCal(*m_constants->GetLFPathGain()); }
Status cCalibration500::LoadLFPathGainCal() { return m_constants->GetLFPathGain()->LoadFromDevice(); }

// Changes the level in place by subtracting the stored difference for the given preamp state. A
// level of -20.0 with a difference of 0.5 becomes -20.5, and a second call would subtract it
// again.
Status cCalibration500::ApplyAlignmentDifference(bool preamp, float* level)
{
    if (level == nullptr)
        return errorParameter;
    *level -= static_cast<float>(m_constants->GetRFPathGainNorm()->GetAlignmentDifference(preamp, 0));
    return noError;
}

// ---- step attenuators ---------------------------------------------------------------------

Status cCalibration500::SelectRF1dBAttenCalStep(std::uint32_t step)
{
    RFPathRF1dBAttenCalibConstant& c = *m_constants->GetRFPathRF1dBAtten();
    // Has to come before info.rfAttn[step] is read at the end, which has no check of its own.
    if (step >= static_cast<std::uint32_t>(RFPathRF1dBAttenCalibConstant::kCalibRows))
        return errorParameter;
    RF1dBAttenCalibInfo info {};
    c.GetCalibInfo(&info);
    // The preamp state starts from the constant's own information and the other switches start
    // off. GetPathSettings gets the addresses and can change all four before they reach the
    // hardware.
    bool mfc10 = false, atten20 = false, preamp = info.preamp != 0, meAmp = false;
    if (const Status st = c.GetPathSettings(static_cast<std::int32_t>(step), &mfc10, &atten20, &preamp, &meAmp);
        st != noError)
        return st;
    return SetupHwForCalibration(info.span, static_cast<std::uint32_t>(info.samples), mfc10, atten20, preamp, meAmp,
                                 info.rfAttn[step], info.ifvga, info.ifAtten, false);
}

// Shared by the 10 dB and 20 dB attenuators. It differs from SelectRF1dBAttenCalStep() in that the
// 1 dB attenuation is one value for both rows: what changes with the step is the path switches,
// not info.rfAttn.
template <typename Constant> Status cCalibration500::selectTwoRowStep(Constant& c, std::uint32_t step)
{
    if (step >= static_cast<std::uint32_t>(RFTwoRowAttenTables::kRows))
        return errorParameter;
    RFTwoRowAttenCalibInfo info {};
    c.GetCalibInfo(&info);
    bool mfc10 = false, atten20 = false, preamp = info.preamp != 0, meAmp = false;
    if (const Status st = c.GetPathSettings(static_cast<std::int32_t>(step), &mfc10, &atten20, &preamp, &meAmp);
        st != noError)
        return st;
    return SetupHwForCalibration(info.span, static_cast<std::uint32_t>(info.samples), mfc10, atten20, preamp, meAmp,
                                 info.rfAttn, info.ifvga, info.ifAtten, false);
}

// The common start for the three step attenuators. The count is refused inside the callback, so
// the in-progress flag is lowered again for that failure too.
template <typename Constant> Status cCalibration500::beginStepCal(Constant& c, bool preamp, std::uint32_t count, double* freqs)
{
    return beginWithCalInProgress([&]() -> Status {
        if (count > INT32_MAX)
            return errorParameter;
        return c.InitCalibData(preamp, static_cast<std::int32_t>(count), freqs);
    });
}

// Used by the three step attenuators. A step too large for a signed integer is handed to
// IsValidRow as -1, so it cannot wrap round into a number that looks like a valid row.
template <typename Constant>
Status cCalibration500::setStepData(Constant& c, std::uint32_t step, std::uint32_t count, std::uint32_t* settings,
                                    double* values)
{
    // The measured gains travel as the bit patterns of f32 values.
    if (!c.IsValidRow(static_cast<std::int32_t>(step > INT32_MAX ? -1 : static_cast<std::int64_t>(step))) ||
        settings == nullptr || values == nullptr || count > INT32_MAX)
        return errorParameter;
    // Copied into a buffer of the proper type, since reading the caller's integer array through a
    // float pointer would break the language's aliasing rules. The caller's array is not changed.
    std::vector<float> gains(count);
    if (count > 0)
        std::memcpy(gains.data(), settings, count * sizeof(float));
    return c.SetCalibData(static_cast<std::int32_t>(step), static_cast<std::int32_t>(count), gains.data(), values);
}

namespace {

// Four out-pointers of a step's data as the slots hand them out: the gains as the bit
// patterns of their f32 values in an array of the slot's own type.
Status calOps500StepOut(Status st, std::int32_t n, float* gains, std::uint32_t* count, std::uint32_t** settings)
{
    // Takes over the gains array at once, so it is freed on the error return as well as after the
    // copy. The caller must not use that pointer again.
    const std::unique_ptr<float[]> owned(gains);
    if (st != noError)
        return st;
    const auto un = static_cast<std::size_t>(n < 0 ? 0 : n);
    // At least one zeroed element is allocated, so a success hands out a readable array even when
    // the count is 0. The caller owns it and frees it with delete[].
    auto* bits = new std::uint32_t[un == 0 ? 1 : un] {};
    if (gains != nullptr && un > 0)
        std::memcpy(bits, gains, un * sizeof(float));
    *count = static_cast<std::uint32_t>(un);
    *settings = bits;
    return noError;
}

}  // namespace

Status cCalibration500::GetRF1dBAttenStepValue(std::uint32_t step, float* value)
{
    if (step > INT32_MAX)
        return errorParameter;
    return m_constants->GetRFPathRF1dBAtten()->GetCalibRefLevel(static_cast<std::int32_t>(step), value);
}

Status cCalibration500::BeginRF1dBAttenCal(bool preamp, std::uint32_t count, double* freqs)
{
    return beginStepCal(*m_constants->GetRFPathRF1dBAtten(), preamp, count, freqs);
}

Status cCalibration500::SetRF1dBAttenCalData(std::uint32_t step, std::uint32_t count, std::uint32_t* settings,
                                             double* values)
{
    return setStepData(*m_constants->GetRFPathRF1dBAtten(), step, count, settings, values);
}

Status cCalibration500::GetRF1dBAttenCalData(std::uint32_t step, bool preamp, std::uint32_t* count,
                                             std::uint32_t** settings, double** values, double** freqs)
{
    // The pointers are checked here because calOps500StepOut() writes through count and settings
    // without a check of its own.
    if (step > INT32_MAX || count == nullptr || settings == nullptr || values == nullptr || freqs == nullptr)
        return errorParameter;
    std::int32_t n = 0;
    float* gains = nullptr;
    // The preamp state is part of the request, so data of either state can be read whichever one
    // is being calibrated.
    const Status st = m_constants->GetRFPathRF1dBAtten()->GetCalibDataForPreamp(static_cast<std::int32_t>(step), preamp,
                                                                                &n, &gains, freqs, values);
    return calOps500StepOut(st, n, gains, count, settings);
}

// Serves the 10 dB and 20 dB attenuators. An oversized step is turned into -1 for IsValidRow, and
// that check must come first because the row is then copied straight from the tables.
template <typename Constant>
Status cCalibration500::getTwoRowStepData(Constant& c, std::uint32_t step, bool preamp, std::uint32_t* count,
                                          std::uint32_t** settings, double** values, double** freqs)
{
    if (!c.IsValidRow(step > INT32_MAX ? -1 : static_cast<std::int32_t>(step)) || count == nullptr ||
        settings == nullptr || values == nullptr || freqs == nullptr)
        return errorParameter;
    // Read from the asked state's tables directly: the constants' own flag never moves.
    const RFTwoRowAttenTables& t = c.Tables();
    std::int32_t n = 0;
    float* gains = nullptr;
    const Status st =
        CopyRFAttenRow(t.Gains(preamp), t.Temps(preamp), t.freqs, static_cast<std::int32_t>(step), &n, &gains, freqs, values);
    return calOps500StepOut(st, n, gains, count, settings);
}

Status cCalibration500::StoreRF1dBAttenCal() { return storeEndingCal(*m_constants->GetRFPathRF1dBAtten()); }
Status cCalibration500::LoadRF1dBAttenCal() { return m_constants->GetRFPathRF1dBAtten()->LoadFromDevice(); }

Status cCalibration500::SelectRF20dBAttenCalStep(std::uint32_t step)
{
    return selectTwoRowStep(*m_constants->GetRFPathRF20dBAtten(), step);
}
// The range test only protects the cast to a signed step. Whether the row exists is left to
// GetCalibRefLevel.
Status cCalibration500::GetRF20dBAttenStepValue(std::uint32_t step, float* value)
{
    if (step > INT32_MAX)
        return errorParameter;
    return m_constants->GetRFPathRF20dBAtten()->GetCalibRefLevel(static_cast<std::int32_t>(step), value);
}
Status cCalibration500::BeginRF20dBAttenCal(bool preamp, std::uint32_t count, double* freqs)
{
    return beginStepCal(*m_constants->GetRFPathRF20dBAtten(), preamp, count, freqs);
}
Status cCalibration500::SetRF20dBAttenCalData(std::uint32_t step, std::uint32_t count, std::uint32_t* settings,
                                              double* values)
{
    return setStepData(*m_constants->GetRFPathRF20dBAtten(), step, count, settings, values);
}
Status cCalibration500::GetRF20dBAttenCalData(std::uint32_t step, bool preamp, std::uint32_t* count,
                                              std::uint32_t** settings, double** values, double** freqs)
{
    return getTwoRowStepData(*m_constants->GetRFPathRF20dBAtten(), step, preamp, count, settings, values, freqs);
}
Status cCalibration500::StoreRF20dBAttenCal() { return storeEndingCal(*m_constants->GetRFPathRF20dBAtten()); }
Status cCalibration500::LoadRF20dBAttenCal() { return m_constants->GetRFPathRF20dBAtten()->LoadFromDevice(); }

Status cCalibration500::SelectRF10dBAttenCalStep(std::uint32_t step)
{
    return selectTwoRowStep(*m_constants->GetRFPathRF10dBAtten(), step);
}
Status cCalibration500::GetRF10dBAttenStepValue(std::uint32_t step, float* value)
{
    if (step > INT32_MAX)
        return errorParameter;
    return m_constants->GetRFPathRF10dBAtten()->GetCalibRefLevel(static_cast<std::int32_t>(step), value);
}
Status cCalibration500::BeginRF10dBAttenCal(bool preamp, std::uint32_t count, double* freqs)
{
    return beginStepCal(*m_constants->GetRFPathRF10dBAtten(), preamp, count, freqs);
}
Status cCalibration500::SetRF10dBAttenCalData(std::uint32_t step, std::uint32_t count, std::uint32_t* settings,
                                              double* values)
{
    return setStepData(*m_constants->GetRFPathRF10dBAtten(), step, count, settings, values);
}
Status cCalibration500::GetRF10dBAttenCalData(std::uint32_t step, bool preamp, std::uint32_t* count,
                                              std::uint32_t** settings, double** values, double** freqs)
{
    return getTwoRowStepData(*m_constants->GetRFPathRF10dBAtten(), step, preamp, count, settings, values, freqs);
}
Status cCalibration500::StoreRF10dBAttenCal() { return storeEndingCal(*m_constants->GetRFPathRF10dBAtten()); }
Status cCalibration500::LoadRF10dBAttenCal() { return m_constants->GetRFPathRF10dBAtten()->LoadFromDevice(); }

// ---- IF VGA and IF attenuator step normalisation ----------------------------------------------

Status cCalibration500::CalRFSPIFVgaNorm_Calibrate()
{
    Numa::VecReal32 values;
    // A failed measurement returns before SetNormData, so the constant keeps the values it had.
    if (const Status st = MeasureIFVgaSteps(values); st != noError)
        return st;
    return m_constants->GetRFPathIFVGA()->SetNormData(static_cast<std::int32_t>(values.GetSize()), values.GetPtr());
}

Status cCalibration500::GetRFSPIFVgaNormValues(std::int32_t* count, float** values)
{
    return m_constants->GetRFPathIFVGA()->GetNormData(count, values);
}

// A plain store, unlike the attenuator ones: CalRFSPIFVgaNorm_Calibrate() does not raise the
// in-progress flag itself, so there is none to lower here.
Status cCalibration500::StoreRFSPIFVgaNorm() { return m_constants->GetRFPathIFVGA()->StoreToDevice(); }
Status cCalibration500::LoadRFSPIFVgaNorm() { return m_constants->GetRFPathIFVGA()->LoadFromDevice(); }

Status cCalibration500::CalRFSPIFAttenNorm_Calibrate()
{
    Numa::VecReal32 values;
    // The same pattern as for the IF VGA: measure into a local list first, and replace the
    // constant's values only when the measurement succeeded.
    if (const Status st = MeasureIFAttenSteps(values); st != noError)
        return st;
    return m_constants->GetRFPathIFAtten()->SetNormData(static_cast<std::int32_t>(values.GetSize()), values.GetPtr());
}

Status cCalibration500::GetRFSPIFAttenNormValues(std::int32_t* count, float** values)
{
    return m_constants->GetRFPathIFAtten()->GetNormData(count, values);
}

Status cCalibration500::StoreRFSPIFAttenNorm() { return m_constants->GetRFPathIFAtten()->StoreToDevice(); }
Status cCalibration500::LoadRFSPIFAttenNorm() { return m_constants->GetRFPathIFAtten()->LoadFromDevice(); }

// ---- IF channel response ----------------------------------------------------------------------

Status cCalibration500::BeginIFChanRespCal(std::int32_t rows, std::uint32_t valuesPerRow)
{
    return beginWithCalInProgress([&]() -> Status {
        // The row count is signed and the values per row are not, so the first needs only a lower
        // limit while the second also needs an upper one for the cast.
        if (rows < 1 || valuesPerRow < 1 || valuesPerRow > INT32_MAX)
            return errorParameter;
        return m_constants->GetIFChanResp()->SetTableSize(rows, static_cast<std::int32_t>(valuesPerRow));
    });
}

Status cCalibration500::SelectIFChanRespCalRow(std::uint32_t row)
{
    IFChanRespRowSettings s {};
    // Any failure of GetRowSettings is reported as errorParameter, whatever its own code was.
    if (row > INT32_MAX || m_constants->GetIFChanResp()->GetRowSettings(&s, static_cast<std::int32_t>(row)) != noError)
        return errorParameter;
    return SetupHwForCalibration(s.span, s.samples, false, false, false, false, s.rfAtten, s.ifVGA, s.ifAtten, false);
}

Status cCalibration500::SetIFChanRespCalData(std::uint32_t row, double span, double refFreq, std::uint64_t samples,
                                             std::int32_t count, float* values)
{
    // The row's centre, first frequency and frequency step (whole hertz).
    if (row > INT32_MAX)
        return errorParameter;
    // The parameter named samples carries the frequency step, which is why it is widened to a
    // double. Count and values are passed on unchecked.
    return m_constants->GetIFChanResp()->SetRow(static_cast<std::int32_t>(row), span, refFreq,
                                                static_cast<double>(samples), count, values);
}

// Hands a row back in the slots of the signature, whose names do not match the contents: samples
// receives the size of the frequency step and settings the offset. A step of -1000000 comes back
// as 1000000. An offset of -1 comes back as 18446744073709551615, and casting that to a signed
// 64-bit integer restores -1.
Status cCalibration500::GetIFChanRespCalData(std::uint32_t row, double* span, double* refFreq, std::uint64_t* samples,
                                             std::uint32_t* count, float** values, std::uint64_t* settings,
                                             std::uint8_t* valid)
{
    if (row > INT32_MAX || span == nullptr || refFreq == nullptr || samples == nullptr || count == nullptr ||
        values == nullptr || settings == nullptr || valid == nullptr)
        return errorParameter;
    double step = 0.0, offset = 0.0;
    std::int32_t n = 0;
    // Leaves through the parameter named valid, as 1 or 0. It tells the side and not whether the
    // row can be used; that is for the returned status.
    bool highSide = false;
    const Status st = m_constants->GetIFChanResp()->GetRow(static_cast<std::int32_t>(row), span, refFreq, &step, &n,
                                                           values, &offset, &highSide);
    // On failure samples, count, settings and valid keep what the caller had in them.
    if (st != noError)
        return st;
    *samples = static_cast<std::uint64_t>(std::llround(std::fabs(step)));  // whole hertz
    *count = static_cast<std::uint32_t>(n);
    *settings = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::llround(offset)));  // two's complement
    *valid = highSide ? 1 : 0;
    return noError;
}

Status cCalibration500::StoreIFChanRespCal() { return storeEndingCal(*m_constants->GetIFChanResp()); }
Status cCalibration500::LoadIFChanRespCal() { return m_constants->GetIFChanResp()->LoadFromDevice(); }

// ---- RF channel response ----------------------------------------------------------------------

Status cCalibration500::GetRFChanRespCalFreqCount(std::uint32_t* count)
{
    if (count == nullptr)
        return errorParameter;
    // The list is fetched just to be counted. On failure the count is set to 0 and the status is
    // returned as well, so a caller that looks only at the count allocates nothing.
    Numa::VecReal64 centres;
    const Status st = m_constants->GetRFChanResp()->GetCalibFrequencies(centres);
    *count = st == noError ? static_cast<std::uint32_t>(centres.GetSize()) : 0;
    return st;
}

Status cCalibration500::GetRFChanRespCalFreqs(double** freqs)
{
    if (freqs == nullptr)
        return errorParameter;
    Numa::VecReal64 centres;
    // The length is not returned here; it comes from GetRFChanRespCalFreqCount(), which reads the
    // same list. The two calls agree only while the constant is not changed between them. On
    // failure the caller's pointer is left as it was.
    if (const Status st = m_constants->GetRFChanResp()->GetCalibFrequencies(centres); st != noError)
        return st;
    *freqs = NewArrayCopy(centres.GetPtr(), centres.GetSize());
    return noError;
}

Status cCalibration500::BeginRFChanRespCal(bool preamp, std::uint32_t offsetCount, double* offsets,
                                           std::uint32_t centreCount, double* centres)
{
    // Goes straight to the constant without touching the in-progress flag. The preamp state is
    // passed as a number, 1 for on and 0 for off.
    return m_constants->GetRFChanResp()->InitCalibData(preamp ? 1 : 0, offsetCount, offsets, centreCount, centres);
}

Status cCalibration500::SetRFChanRespCalData(std::uint32_t row, std::uint32_t count, float* values)
{
    if (row > INT32_MAX || count < 1 || count > INT32_MAX || values == nullptr)
        return errorParameter;
    return m_constants->GetRFChanResp()->SetCalibData(static_cast<std::int32_t>(row), static_cast<std::int32_t>(count),
                                                      values);
}

Status cCalibration500::StoreRFChanRespCal() { return storeEndingCal(*m_constants->GetRFChanResp()); }
Status cCalibration500::LoadRFChanRespCal() { return m_constants->GetRFChanResp()->LoadFromDevice(); }

// ---- RF path gain normalisation ------------------------------------------------------------------

Status cCalibration500::BeginRFPathGainNormCal(std::uint32_t points)
{
    // Accepts exactly the number of points the constant is built for, neither fewer nor more.
    if (points != static_cast<std::uint32_t>(RFPathGainNormCalibConstant::kNormPoints))
        return errorParameter;
    RFPathGainNormCalibConstant& c = *m_constants->GetRFPathGainNorm();
    if (const Status st = c.PrepareCalibration(static_cast<std::int32_t>(points)); st != noError)
        return st;
    // The order matters: the headroom has to be measured before both paths' values are read and
    // handed to the constant. The in-progress flag is raised last, so the measurement is started
    // without it and no error return has to lower it.
    if (const Status st = MeasureADCHeadroom(); st != noError)
        return st;
    if (const Status st = c.SetHeadroom(static_cast<float>(m_constants->GetPathHeadroom(true)),
                                        static_cast<float>(m_constants->GetPathHeadroom(false)));
        st != noError)
        return st;
    dataManager.SetCalibrationInProgress(true);
    return noError;
}

Status cCalibration500::SelectRFPathGainNormCalPoint(bool preamp, bool flag)
{
    RFPathGainNormCalibConstant& c = *m_constants->GetRFPathGainNorm();
    (void)c.SetPreampState(preamp);
    // Read after the preamp state was set, so the information is asked for with the wanted state
    // in place.
    GainNormCalibInfo info {};
    c.GetCalibInfo(&info);
    bool mfc10 = false, atten20 = false, pre = preamp, meAmp = false;
    // Row 1 is used for either preamp state. Its answer for the preamp goes to a local that is not
    // used afterwards; the caller's own choice is what reaches the hardware. A set flag replaces
    // the constant's attenuation with 0 dB.
    if (const Status st = c.GetPathSettings(1, &mfc10, &atten20, &pre, &meAmp); st != noError)
        return st;
    return SetupHwForCalibration(info.span, static_cast<std::uint32_t>(info.samples), mfc10, atten20, preamp, meAmp,
                                 flag ? 0.0 : info.rfAttn, info.ifvga, info.ifAtten, false);
}

Status cCalibration500::GetRFPathGainNormCalLevel(float* level)
{
    if (level == nullptr)
        return errorParameter;
    // The level is taken at index 1, the same index that SelectRFPathGainNormCalPoint() asks the
    // path settings for.
    GainNormCalibInfo info {};
    m_constants->GetRFPathGainNorm()->GetCalibInfo(&info);
    *level = static_cast<float>(info.alignLevel[1]);
    return noError;
}

Status cCalibration500::GetRFPathGainNormCalData(std::uint32_t point, double* freq, float* ppmExtCw, float* padcExtCw,
                                                 float* padcIntCw)
{
    // Compared while still unsigned, so a huge point is refused here and cannot become negative in
    // the cast.
    if (point >= static_cast<std::uint32_t>(RFPathGainNormCalibConstant::kNormPoints))
        return errorParameter;
    return m_constants->GetRFPathGainNorm()->GetCalibData(static_cast<std::int32_t>(point), freq, ppmExtCw, padcExtCw,
                                                          padcIntCw);
}

Status cCalibration500::SetRFPathGainNormCalData(std::uint32_t point, double freq, float ppmExtCw, float padcExtCw,
                                                 float padcIntCw)
{
    if (point >= static_cast<std::uint32_t>(RFPathGainNormCalibConstant::kNormPoints))
        return errorParameter;
    return m_constants->GetRFPathGainNorm()->SetCalibData(static_cast<std::int32_t>(point), freq, ppmExtCw, padcExtCw,
                                                          padcIntCw);
}

Status cCalibration500::StoreRFPathGainNormCal() { return storeEndingCal(*m_constants->GetRFPathGainNorm()); }
Status cCalibration500::LoadRFPathGainNormCal() { return m_constants->GetRFPathGainNorm()->LoadFromDevice(); }

// ---- PRBS normalisation and high-band phase --------------------------------------------------------

namespace {

// One measured phase response into row 0 of a one-row table of its constants.
template <typename Constant>
Status calOps500StorePhaseRow(Constant& c, double centre, const Numa::VecReal64& freqs, const Numa::VecReal32& levels,
                              const Numa::VecReal32& phases, bool lo1HighSide)
{
    // Two frequencies are the minimum, as the step is the difference of the first two. This is
    // checked before InitCalibData sets up the table, so a bad measurement leaves the old row in
    // place.
    if (freqs.GetSize() < 2 || levels.GetSize() != freqs.GetSize() || phases.GetSize() != freqs.GetSize())
        return errorFailed;
    if (const Status st = c.InitCalibData(1, static_cast<std::uint32_t>(freqs.GetSize())); st != noError)
        return st;
    // The row is described by its first frequency and one step, so the frequencies must be evenly
    // spaced. A list starting 100, 110 is stored as start 100 and step 10, and the later entries
    // are not looked at.
    return c.SetCalibData(0, levels, phases, centre, freqs[0], freqs[1] - freqs[0], 0.0, lo1HighSide ? 1 : 0);
}

}  // namespace

// Switches to source 3 for the measurement and back to source 0 afterwards. There is no early
// return in between, so the source goes back after a failure too.
Status cCalibration500::CalPRBSNorm500_Calibrate()
{
    PhaseCalibInfo info;
    m_constants->GetPRBSNorm()->GetCalibInfo(&info);
    (void)SelectNormalizationSource(3);
    Numa::VecReal64 freqs;
    Numa::VecReal32 levels, phases;
    bool high = false;
    Status st = MeasurePRBSResponse(info.measurementFreq, freqs, levels, phases, &high);
    // A failed measurement leaves the stored response alone and is the answer.
    if (st == noError)
        st = calOps500StorePhaseRow(*m_constants->GetPRBSNorm(), info.measurementFreq, freqs, levels, phases, high);
    (void)SelectNormalizationSource(0);
    return st;
}

// Works like CalPRBSNorm500_Calibrate() but with source 4, its own measurement and its own
// constant. The frequency comes from that constant's information.
Status cCalibration500::CalHighPhase_Calibrate()
{
    HighPhaseCalibInfo info;
    m_constants->GetHighPhase()->GetCalibInfo(&info);
    (void)SelectNormalizationSource(4);
    Numa::VecReal64 freqs;
    Numa::VecReal32 levels, phases;
    bool high = false;
    Status st = MeasureHighPhasePRBSResponse(info.measurementFreq, freqs, levels, phases, &high);
    if (st == noError)
        st = calOps500StorePhaseRow(*m_constants->GetHighPhase(), info.measurementFreq, freqs, levels, phases, high);
    (void)SelectNormalizationSource(0);
    return st;
}

Status cCalibration500::GetPRBSNormCalData(std::uint32_t configuration, std::int32_t* count, double** freqs,
                                           float** magnitudes, float** phases)
{
    if (configuration > INT32_MAX || count == nullptr || freqs == nullptr || magnitudes == nullptr || phases == nullptr)
        return errorParameter;
    PRBSNormCalibConstant& c = *m_constants->GetPRBSNorm();
    // Separates the two kinds of failure: errorParameter for a bad argument, errorFailed when the
    // constant holds nothing usable.
    if (!c.OkToUse())
        return errorFailed;
    return c.GetCalibData(static_cast<std::int32_t>(configuration), count, freqs, magnitudes, phases);
}

Status cCalibration500::StorePRBSNormCal() { return m_constants->GetPRBSNorm()->StoreToDevice(); }
Status cCalibration500::LoadPRBSNormCal() { return m_constants->GetPRBSNorm()->LoadFromDevice(); }

Status cCalibration500::GetHighPhaseCalData(std::uint32_t configuration, std::int32_t* count, double** freqs,
                                            float** magnitudes, float** phases)
{
    if (configuration > INT32_MAX || count == nullptr || freqs == nullptr || magnitudes == nullptr || phases == nullptr)
        return errorParameter;
    HighPhaseCalibConstant& c = *m_constants->GetHighPhase();
    if (!c.OkToUse())
        return errorFailed;
    return c.GetCalibData(static_cast<std::int32_t>(configuration), count, freqs, magnitudes, phases);
}

Status cCalibration500::StoreHighPhaseCal() { return m_constants->GetHighPhase()->StoreToDevice(); }
Status cCalibration500::LoadHighPhaseCal() { return m_constants->GetHighPhase()->LoadFromDevice(); }

// Sets the measurement frequency on the constant that CalHighPhase_Calibrate() takes its frequency
// from, so it has to be called before that run to have an effect on it.
Status cCalibration500::SetHighPhaseCalParameter(double value)
{
    return m_constants->GetHighPhase()->SetMeasurementFrequency(value);
}

// ---- band lists ----------------------------------------------------------------------------------

std::vector<KVX_API::BandPlanEntry> cCalibration500::calBands()
{
    std::uint32_t rows = 0;
    KVX_API::BandPlanEntry* plan = nullptr;
    m_hw.GetBandPlan(&rows, &plan);
    std::vector<KVX_API::BandPlanEntry> bands;
    // Without a band plan the list is empty. GetCalBandCount() then gives 0, and the edge lists
    // return noError without setting the caller's pointer.
    if (rows == 0 || plan == nullptr)
        return bands;
    const KVX_API::HardwareCapabilities* caps = m_hw.GetHardwareCapabilities();
    // Missing capabilities give a top of 0, which leaves only the first band.
    const double maxFreq = caps != nullptr ? caps->MaxFreq : 0.0;
    // The first band always counts; the others while they start below the top.
    bands.push_back(plan[0]);
    // Stops at the first band that starts too high, so the plan has to be in rising order. With a
    // top of 4000000000 Hz, a band starting at 3999999999 Hz still counts and one starting at
    // 4000000000 Hz does not.
    for (std::uint32_t i = 1; i < rows && plan[i].StartFreq + kCalOps500BandCut <= maxFreq; ++i)
        bands.push_back(plan[i]);
    return bands;
}

Status cCalibration500::GetCalBandCount(std::int32_t* count)
{
    if (count == nullptr)
        return errorParameter;
    *count = static_cast<std::int32_t>(calBands().size());
    return noError;
}

Status cCalibration500::GetCalBandEdges(double** edges)
{
    if (edges == nullptr)
        return errorParameter;
    const std::vector<KVX_API::BandPlanEntry> bands = calBands();
    // The caller's pointer is not written here, so it should be null beforehand or the count
    // should be asked for first.
    if (bands.empty())
        return noError;
    const std::size_t n = bands.size();
    // Start and stop of each band in turn, two values per band. The array passes to the caller,
    // who frees it with delete[].
    double* out = new double[2 * n];
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = bands[i].StartFreq;
        // Keeps one band's stop from being equal to the next band's start. Bands 0 to 4 GHz and 4
        // to 8 GHz give 0, 3999999999, 4000000000 and, after the line below the loop, 8000000000.
        out[2 * i + 1] = bands[i].StopFreq - kCalOps500BandCut;
    }
    // The last stop is written again without the cut, as no band follows it.
    out[2 * n - 1] = bands[n - 1].StopFreq;
    *edges = out;
    return noError;
}

Status cCalibration500::GetCalBandEdgesShifted(double** edges)
{
    if (edges == nullptr)
        return errorParameter;
    // Starts as null so that an empty band list, for which GetCalBandEdges() writes nothing, can
    // be recognised.
    double* out = nullptr;
    (void)GetCalBandEdges(&out);
    if (out == nullptr)
        return noError;
    // Only the inner edges move; the first start and the last stop stay put. The example above
    // becomes 0, 4000499999, 4000500000, 8000000000. The bands are counted afresh here, so the
    // plan must still be the one the array was sized from.
    const std::size_t last = 2 * calBands().size() - 1;
    for (std::size_t i = 1; i < last; ++i)
        out[i] += kCalOps500EdgeShift;
    *edges = out;
    return noError;
}

Status cCalibration500::GetCalBandStartsShifted(double** edges)
{
    if (edges == nullptr)
        return errorParameter;
    const std::vector<KVX_API::BandPlanEntry> bands = calBands();
    if (bands.empty())
        return noError;
    double* out = new double[2 * bands.size()];
    for (std::size_t i = 0; i < bands.size(); ++i) {
        // Every start moves up by 1 MHz, the first one included, and the stops are taken without
        // the 1 Hz cut. Bands 0 to 4 GHz and 4 to 8 GHz give 1000000, 4000000000, 4001000000 and
        // 8000000000.
        out[2 * i] = bands[i].StartFreq + kCalOps500StartShift;
        out[2 * i + 1] = bands[i].StopFreq;
    }
    *edges = out;
    return noError;
}

}  // namespace KVX500_API
