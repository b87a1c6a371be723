/*
 * Plans and programs the LMX2594 from a requested LO and center frequency. A tuning is planned on
 * a copy of the settings with one of the PFD tables; applyPfdSettings then stages the fields, sets
 * the board switches and scratch-pad words, and sends the registers that changed, R0 last.
 * Initialize has to come first, as it loads the tables, resets the chip and writes the whole
 * default image. The VCO calibration table is shared by all instances under a mutex, while PFD
 * overrides belong to one instance. With the internal LO disabled, a tuning merely records its
 * frequency.
 */
#include "rfcontrol/drivers/LO_LMX2594.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "common/calibration_base.hpp"
#include "common/engineering_file.hpp"
#include "common/scratch_cells.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

using namespace lmx2594;

namespace {

// The process-wide VCO calibration table: refilled by every construction (on whichever
// thread connects), read by every tuning.
std::mutex& vcoTableMutex()
{
    static std::mutex m;
    return m;
}

// Returns a bare reference, so callers have to hold vcoTableMutex for as long as they use it.
VcoCalTable& vcoTable()
{
    static VcoCalTable table;
    return table;
}

// A scratch-pad word from a real: rounded (or truncated) and held to 16 bits.
std::uint16_t u16Of(double v)
{
    // Written as a negated comparison so that NaN ends here as well as negative values; converting
    // either to an unsigned integer would be undefined.
    if (!(v >= 0.0))
        return 0;
    if (v >= 65535.0)
        return 0xFFFF;
    return static_cast<std::uint16_t>(v);
}

// A field of the written image; 0 when its register holds nothing known.
std::uint32_t fieldOf(const RegisterImage<std::uint16_t, 256>& image, Field f)
{
    const FieldDescriptor& d = kFields[f];
    if (!image.IsWritten(d.reg))
        return 0;
    return d.Field().Get(image.Written(d.reg));
}

// Asked anew at each entry point, not remembered from construction.
bool disabled() { return LogOption(OPT_DISABLE_INTERNAL_LO1); }

}  // namespace

LO_LMX2594::LO_LMX2594(ChipBus& bus, std::uint32_t base) : m_bus(bus), m_base(base)
{
    m_referenceFreq = kReferenceFreq;
    if (disabled()) {
        // The chip is powered down and stays so.
        m_image.Stage(0, 0x2011);
        // In the disabled state this writes R0 alone, which carries the value staged above.
        WriteAllRegisters(false, false);
        return;
    }
    m_overrides.RegisterFields(static_cast<std::uint32_t>(kDevice), kFields);
    stageDefaultImage();
    // The result is not needed: without a usable file the table is empty, and tunings let the chip
    // calibrate its own VCO.
    readVcoCalibrationFile();
}

LO_LMX2594::~LO_LMX2594() = default;

void LO_LMX2594::stageDefaultImage()
{
    // Drops what earlier tunings and overrides staged, so that powerCycle starts from the same
    // image as a new driver.
    m_image.ClearStaged();
    for (std::size_t r = 0; r < kDefaultImage.size(); ++r)
        m_image.Stage(r, kDefaultImage[r]);
}

VcoCalTable LO_LMX2594::VcoCalibrationTable()
{
    std::lock_guard<std::mutex> lock(vcoTableMutex());
    return vcoTable();
}

// ---- initialisation -----------------------------------------------------------------------------

void LO_LMX2594::Initialize(CalibrationBase* calibration)
{
    if (disabled())
        return;
    m_calibration = calibration;
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "Entered LO_LMX2594::Initialize()");
    m_vnaMode = false;

    // The file is opened just when overrides are on. If they are off or the file yields nothing,
    // both override tables are emptied, so rows from an earlier read cannot be chosen by
    // selectTables.
    if (!(LogOption(OPT_USE_LO_OVERRIDES) && readPfdTableOverrideFile())) {
        m_primaryOverride.clear();
        m_secondaryOverride.clear();
        validatePfdTable(builtInPrimaryTable());
        validatePfdTable(builtInSecondaryTable());
    }
    selectTables();

    // Reset pulse.
    SetField(RESET, 1);
    // SetField merely stages, so each edge of the reset pulse needs its own write of R0. Merging
    // the two would leave the chip without a pulse.
    WriteRegister(0);
    m_bus.writeScratch(scratch::kPulseCount, 10);
    SetField(RESET, 0);
    WriteRegister(0);

    // Forced, because the reset has put the chip's registers back while the shadow still shows the
    // earlier values; a write of changes alone would leave some registers out.
    WriteAllRegisters(true, false);
    // R0 goes out once more, so that a calibration starts with the whole image already in place.
    WriteRegister(0);

    // The plan now programmed, read back from the shadow.
    const auto f = [this](Field field) { return fieldOf(m_image, field); };
    lmx2594::Settings& s = m_settings;
    s.fOsc = kOscIn1120;
    const double divisor = static_cast<double>(f(PLL_R)) * static_cast<double>(f(PLL_R_PRE));
    // Doubler and multiplier raise the oscillator frequency, the two reference dividers lower it.
    // Unwritten registers read as 0, so a zero divisor is possible and gives 0 here, not infinity.
    s.fPfd = divisor > 0.0 ? (f(OSC_2X) + 1.0) * s.fOsc * f(MULT) / divisor : 0.0;
    s.pllN = f(PLL_N);
    s.pllNum = f(PLL_NUM);
    s.pllDen = f(PLL_DEN);
    // N plus the fraction, times the PFD frequency: N = 40 with 1/4 at 200 MHz gives 40.25 x 200 =
    // 8050 MHz. A zero denominator counts as no fraction.
    s.fVco = (s.pllN + (s.pllDen != 0 ? static_cast<double>(s.pllNum) / s.pllDen : 0.0)) * s.fPfd;
    s.mashOrder = f(MASH_ORDER);
    s.pfdDlySel = static_cast<std::uint16_t>(f(PFD_DLY_SEL));
    s.outaPowerDown = f(OUTA_PD) == 1;
    s.outbPowerDown = f(OUTB_PD) == 1;
    s.outaMux = f(OUTA_MUX);
    s.outbMux = f(OUTB_MUX);
    s.vcoPhaseSyncEn = f(VCO_PHASE_SYNC_EN) == 1;
    s.chdiv = static_cast<std::uint16_t>(f(CHDIV));
    s.fcalLpfdAdj = static_cast<std::uint16_t>(f(FCAL_LPFD_ADJ));
    s.fcalHpfdAdj = static_cast<std::uint16_t>(f(FCAL_HPFD_ADJ));
    s.calClkDiv = static_cast<std::uint16_t>(f(CAL_CLK_DIV));

    PfdEntry programmed;
    programmed.refSelect = 1;
    programmed.osc2x = static_cast<std::uint8_t>(f(OSC_2X));
    programmed.pllRPre = static_cast<std::uint8_t>(f(PLL_R_PRE));
    programmed.mult = static_cast<std::uint8_t>(f(MULT));
    programmed.pllR = static_cast<std::uint8_t>(f(PLL_R));
    validateLMXsettings(programmed);

    // The instrument waits for the calibration that R0 started.
    m_bus.writeScratch(scratch::kPause, 50000);
}

void LO_LMX2594::selectTables()
{
    const bool useOverrides = LogOption(OPT_USE_LO_OVERRIDES);
    // Each table falls back on its own, so a file with primary rows alone still works with the
    // built-in secondary table. Tunings call this again, because the option may have changed since
    // the last one.
    m_primary = useOverrides && !m_primaryOverride.empty() ? &m_primaryOverride : &builtInPrimaryTable();
    m_secondary = useOverrides && !m_secondaryOverride.empty() ? &m_secondaryOverride : &builtInSecondaryTable();
}

void LO_LMX2594::powerCycle()
{
    KVX_LOG(LOG_ALL_BUT_ERROR, "Powerdown, powerup, reset, and reinitializing LMX2594");
    SetField(POWERDN, 1);
    WriteRegister(0);
    // Sends everything queued so far first; the wait runs on the platform clock.
    m_bus.synchronizedSleep(500);
    SetField(POWERDN, 0);
    WriteRegister(0);
    // The staged image still holds the last tuning; without this, Initialize would write those
    // values back and not the defaults.
    stageDefaultImage();
    // Ends on the default image with the same calibration object. The earlier frequency is not
    // restored, so a tuning has to follow.
    Initialize(m_calibration);
}

// ---- tuning -------------------------------------------------------------------------------------

void LO_LMX2594::SetLOFreq(double freq, double cf, bool writeAllRegs, double) { SetLOFreq(freq, cf, writeAllRegs); }

// A center frequency of 0 lies below the threshold tested in applyPfdSettings, so callers without
// one get the RF path.
void LO_LMX2594::SetLOFreq(double freq, bool writeAllRegs) { SetLOFreq(freq, 0.0, writeAllRegs); }

void LO_LMX2594::SetLOFreq(double freq) { SetLOFreq(freq, 0.0, false); }

void LO_LMX2594::SetLOFreqWithPfd(std::int32_t pfdId)
{
    if (disabled())
        return;
    const double lo = m_bus.readScratchDouble(scratch::kLoFreq);
    const double cf = m_bus.readScratchDouble(scratch::kCenterFreq);
    // The choice is handed over through a member and holds for this one tuning. It is cleared
    // afterwards, also when the tuning found no plan, so the next call chooses freely again.
    m_requestedPfdId = pfdId;
    SetLOFreq(lo, cf, true);
    m_requestedPfdId = kFreeChoice;
}

void LO_LMX2594::SetLOFreq(double loFreq, double cf, bool writeAllRegs)
{
    // Values no clamp catches would reach integer conversions: the chip keeps its tuning.
    if (!std::isfinite(loFreq) || !std::isfinite(cf)) {
        KVX_LOG(LOG_ERROR, "LO_LMX2594::SetLOFreq(loFreq=%f Hz, cf=%f Hz) refused: not a frequency", loFreq, cf);
        return;
    }
    if (disabled()) {
        // With the chip off, the request is still published unclamped in the scratch pad, where
        // SetLOFreqWithPfd and other readers look for it.
        m_loFreq = loFreq;
        m_bus.writeScratchDouble(scratch::kLoFreq, loFreq);
        // In steps of 0.25 MHz: 6 GHz becomes 24000. The word reaches its limit at 16383.75 MHz.
        m_bus.writeScratch(scratch::kLoFreqQuarterMHz, u16Of(std::round(loFreq * 4e-6)));
        return;
    }
    // Certain values are commands, not frequencies. They have to be recognized before the clamp
    // below, which would turn them into ordinary tunings; trunc lets a fraction pass.
    if (std::trunc(loFreq) == kResetTrigger) {
        powerCycle();
        return;
    }
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "enter LO_LMX2594::SetLOFreq(loFreq=%1.6f MHz, cf=%1.6f MHz, writeAllRegs=%d)",
            loFreq / 1e6, cf / 1e6, writeAllRegs ? 1 : 0);
    const bool useOverrides = LogOption(OPT_USE_LO_OVERRIDES);
    if (useOverrides) {
        // Recognized just while overrides are on. It rereads both files and leaves the chip as it
        // is, so the new values take effect at the next tuning.
        if (std::trunc(loFreq) == kReloadTrigger) {
            m_overrides.Reload();
            readPfdTableOverrideFile();
            return;
        }
        // Read at the first tuning too, so that an override applies from the start.
        if (m_loFreq > loFreq || !m_overridesRead)
            m_overrides.Reload();
        m_overridesRead = true;
    }
    // Kept for the failure path, since m_loFreq and m_cf are changed before it is known whether a
    // plan exists.
    const double previousLo = m_loFreq;
    const double previousCf = m_cf;
    m_cf = cf;

    // The plan is made on a copy: when no PFD qualifies the chip, the record and the
    // frequency all stay at the previous tuning.
    lmx2594::Settings next = m_settings;
    m_loFreq = std::clamp(loFreq, kMinLO, kMaxLO);
    next.loFreq = m_loFreq;
    // Below the threshold the VCO runs at twice the output and the output is divided by 2, so a 5
    // GHz LO under the threshold comes from a 10 GHz VCO.
    next.divider = m_loFreq < kDividerThreshold ? 2 : 1;
    next.fVco = next.divider * m_loFreq;
    KVX_LOG(LOG_LMX_DETAIL, "LMX2594: Find fPFD for CF == %.0fMHz, LO1 == %.0fMHz", cf / 1e6, m_loFreq / 1e6);

    selectTables();
    m_pfdId = kFreeChoice;
    // The PFD is chosen in a fixed order: an id requested through SetLOFreqWithPfd, then the
    // override file, then the planner's own choice. An id found in neither table is dropped and
    // the next source is tried.
    if (m_requestedPfdId >= 0) {
        if (m_primary->count(m_requestedPfdId) || m_secondary->count(m_requestedPfdId)) {
            m_pfdId = m_requestedPfdId;
            KVX_LOG(LOG_LMX_DETAIL, "LMX2594: Forcing LO override for CF ==  %.0fMHz, PFD Unique ID == %d", cf / 1e6,
                    m_pfdId);
        } else {
            m_requestedPfdId = kFreeChoice;
        }
    }
    if (m_pfdId == kFreeChoice && useOverrides) {
        std::uint32_t id = 0;
        // The center frequency is looked up first, and the LO1 entry is tried just when it has
        // none. The LO1 lookup uses the VCO frequency, so under the threshold it is twice the LO.
        if (m_overrides.GetPFDOverrideCF(cf / 1e6, &id) || m_overrides.GetPFDOverrideLO1(next.fVco / 1e6, &id)) {
            // Ids above the range of int count as no choice, since the conversion could otherwise
            // produce a negative id.
            const int held = id <= 0x7FFFFFFFu ? static_cast<int>(id) : kFreeChoice;
            if (held != kFreeChoice && (m_primary->count(held) || m_secondary->count(held))) {
                m_pfdId = held;
                KVX_LOG(LOG_LMX_DETAIL, "LMX2594: Forcing LO override for CF ==  %.0fMHz, PFD Unique ID == %d",
                        cf / 1e6, m_pfdId);
            }
        }
    }

    Plan plan;
    if (!planPfd(m_limits, cf, m_pfdId, *m_primary, *m_secondary, next, &plan)) {
        KVX_LOG(LOG_ERROR | LOG_LMX_DETAIL,
                "LMX2594: Integer/Spurious Avoidance: Failed to find non-zero rated fPfd, CF == %.0fMHz, LO1 == "
                "%.0fMHz",
                cf / 1e6, m_loFreq / 1e6);
        KVX_LOG(LOG_ERROR | LOG_LMX_DETAIL,
                "LMX2594: No suitable PFD found for L01 frequency of %1.6f MHz (CF == %1.6f MHz)", m_loFreq / 1e6,
                cf / 1e6);
        // Nothing has been staged and m_settings is still the old record, so putting these two
        // back completes the return to the previous tuning.
        m_loFreq = previousLo;
        m_cf = previousCf;
        return;
    }
    m_settings = next;
    // Passes the frequency as requested, not the clamped one, because the pinned VCO settings are
    // looked up by the exact request.
    applyPfdSettings(cf, loFreq, plan.entry, true);
}

void LO_LMX2594::applyPfdSettings(double cf, double loFreq, const PfdEntry& entry, bool fcal)
{
    lmx2594::Settings& s = m_settings;
    // An error above 0.1 Hz is reported but does not stop the tuning.
    if (std::fabs(s.freqError) > 0.1)
        KVX_LOG(LOG_ERROR | LOG_LMX_DETAIL, "LMX2594: Frequency error exceeds maximum allowable value (%.6fHz)",
                s.freqError);
    // 1 takes the output straight from the VCO, 0 takes it through the divider, so this has to
    // agree with the divider planned in SetLOFreq.
    s.outaMux = s.divider == 1 ? 1 : 0;
    // calibrationDividers below needs the oscillator frequency of the chosen entry, so this
    // assignment has to come first.
    s.fOsc = oscInOf(entry);
    calibrationDividers(s.fPfd, s.fOsc, &s.fcalLpfdAdj, &s.fcalHpfdAdj, &s.calClkDiv);

    m_bus.setSwitch(BoardSwitch::LO1ClockInHighFreqPath, entry.refSelect != 0);
    m_bus.setSwitch(BoardSwitch::LO1OutFilteredPath, s.loFreq < kDividerThreshold);
    m_bus.setSwitch(BoardSwitch::LO1OutMFCPath, cf > kDividerThreshold);

    // The exact opposite of the MFC switch condition above. The two have to change together, or
    // the output level would be taken from the table of the other path.
    const bool rfPath = cf <= kDividerThreshold;
    std::int32_t power = 0, current = 0;
    // Without a calibration object the status is set to an error, which leads to the fixed levels
    // below.
    const Status found = m_calibration == nullptr ? errorNotSupported
        : rfPath                                  ? m_calibration->GetLo1OutputLevel(s.loFreq, &power, &current)
                                                  : m_calibration->GetLo1MFCOutputLevel(s.loFreq, &power, &current);
    if (found == 0) {
        s.outaPwr = static_cast<std::uint16_t>(power & 0xFFFF);
        s.outIsel = static_cast<std::uint8_t>(current & 0xFF);
        KVX_LOG(LOG_LMX_DETAIL, "LO_LMX2594::SetLOFreq(%1.6f MHz, %s Path) LO1 OutputPower: 0x%02x  LO1 OutISel: 0x%x",
                s.loFreq / 1e6, rfPath ? "RF" : "MFC", s.outaPwr, s.outIsel);
    } else {
        // Stand-by levels for when the calibration has none: power 31, with the current select at
        // 3 below 8 GHz and at 0 from there up.
        s.outaPwr = 31;
        s.outIsel = s.loFreq < 8e9 ? 3 : 0;
    }

    SetField(OSC_2X, entry.osc2x);
    SetField(PLL_R_PRE, entry.pllRPre);
    SetField(MULT, entry.mult);
    SetField(PLL_R, entry.pllR);
    SetField(PLL_N, s.pllN & 0xFFFF);
    // N and both parts of the fraction are wider than a register and are split across two. N =
    // 70000 is 0x11170, so 0x1170 goes into the low field and 1 into the high one.
    SetField(PLL_N_18_16, (s.pllN >> 16) & 0x7);
    SetField(PLL_NUM, s.pllNum & 0xFFFF);
    SetField(PLL_NUM_31_16, s.pllNum >> 16);
    SetField(PLL_DEN, s.pllDen & 0xFFFF);
    SetField(PLL_DEN_31_16, s.pllDen >> 16);
    SetField(MASH_ORDER, s.mashOrder);
    SetField(PFD_DLY_SEL, s.pfdDlySel);
    SetField(OUTA_MUX, s.outaMux);
    SetField(OUTA_PWR, s.outaPwr);
    SetField(OUT_ISEL, s.outIsel);
    SetField(FCAL_LPFD_ADJ, s.fcalLpfdAdj);
    SetField(FCAL_HPFD_ADJ, s.fcalHpfdAdj);
    SetField(CAL_CLK_DIV, s.calClkDiv);

    // Pinned VCO settings only for exactly the frequency requested.
    bool pinned = false;
    VcoCalEntry vco;
    {
        std::lock_guard<std::mutex> lock(vcoTableMutex());
        // The key is compared as an exact double, so a request 1 Hz away finds nothing. The entry
        // is copied out, so the lock is gone before any register is written.
        const auto it = vcoTable().find(loFreq);
        if (it != vcoTable().end()) {
            pinned = true;
            vco = it->second;
        }
    }
    // The three force bits are staged on each tuning, not just when pinned, so that leaving a
    // pinned frequency hands the VCO back to the chip.
    SetField(VCO_SEL_FORCE, pinned ? 1 : 0);
    SetField(VCO_DACISET_FORCE, pinned ? 1 : 0);
    SetField(VCO_CAPCTRL_FORCE, pinned ? 1 : 0);
    if (pinned) {
        SetField(VCO_SEL, vco.vcoSel);
        SetField(VCO_DACISET, vco.vcoDacIset);
        SetField(VCO_CAPCTRL, vco.vcoCapCtrl);
        // The VCO settings are given, so the R0 write at the end must not start a calibration that
        // would search for others.
        SetField(FCAL_EN, 0);
    } else {
        SetField(FCAL_EN, fcal ? 1 : 0);
    }

    m_bus.writeScratchDouble(scratch::kLoFreq, s.loFreq);
    m_bus.writeScratch(scratch::kLoFreqQuarterMHz, u16Of(std::round(s.loFreq * 4e-6)));
    // In units of 10 kHz: 200 MHz becomes 20000. Values past 655.35 MHz are held at the top of the
    // word.
    m_bus.writeScratch(scratch::kPfdFreq, u16Of(s.fPfd * 1e-4));

    WriteAllRegisters(false, false);

    KVX_LOG(LOG_LMX_DETAIL, "LMX2594: CF == %.0fMHz, LO1 == %.0fMHz, fPfd == %.6fMHz, %s Mode", cf / 1e6,
            s.loFreq / 1e6, s.fPfd / 1e6, s.mashOrder != 0 ? "Fract" : "Integer");
    validateLMXsettings(entry);
}

std::uint32_t LO_LMX2594::GetPfdTable(std::uint16_t* ids, double* fPfds, std::uint32_t maxCount)
{
    // The tables are chosen by Initialize or a tuning; before that there is nothing to list and
    // the count is 0.
    if (disabled() || ids == nullptr || fPfds == nullptr || m_primary == nullptr || m_secondary == nullptr)
        return 0;
    const std::size_t total = m_primary->size() + m_secondary->size();
    // Primary entries come first, then secondary ones, until maxCount is reached. The return value
    // is the number filled in, so a caller with short arrays gets the head of the list.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(total, maxCount));
    std::uint32_t i = 0;
    for (const PfdTable* table : {m_primary, m_secondary})
        for (const auto& [id, e] : *table) {
            if (i == n)
                return n;
            ids[i] = static_cast<std::uint16_t>(id);
            fPfds[i] = e.fPfd;
            ++i;
        }
    return n;
}

std::uint32_t LO_LMX2594::LockWait()
{
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        std::uint16_t v = 0;
        if (m_overrides.GetValueOverride("LockWait", OverrideLOSettingsFile::kZQ, kDevice, m_loFreq / 1e6, &v))
            return v;
    }
    return kLockWait;
}

bool LO_LMX2594::PowerDown()
{
    // The chip is parked at a fixed frequency; the POWERDN field is not touched here.
    SetLOFreq(kPowerDownFreq);
    const FieldDescriptor& rPre = kFields[PLL_R_PRE];
    // GetField reads the shadow, so this has to follow the tuning that wrote the divider. Doubling
    // it halves the PFD frequency.
    SetField(PLL_R_PRE, 2 * GetField(rPre.reg, rPre.width, rPre.start));
    // A pinned frequency would have cleared this bit, so it is set again to make the R0 write
    // start a calibration.
    SetField(FCAL_EN, 1);
    WriteAllRegisters(false, false);
    m_bus.writeScratch(scratch::kPause, 20000);
    return true;
}

// Tuning to the same frequency stages the reference divider from the plan again, which undoes the
// doubling done by PowerDown.
void LO_LMX2594::PowerUp() { SetLOFreq(kPowerDownFreq); }

// ---- engineering files --------------------------------------------------------------------------

bool LO_LMX2594::readVcoCalibrationFile()
{
    {
        std::lock_guard<std::mutex> lock(vcoTableMutex());
        // Emptied first, so that a missing or unreadable file leaves no entries from an earlier
        // construction.
        vcoTable().clear();
    }
    const std::filesystem::path path = kvx::platform::nightjarDir() / kVcoCalFileName;
    const EngineeringFile file = ReadEngineeringFile(path, kMaxEngineeringFileBytes);
    if (file.result != EngineeringFile::Read)
        return false;
    const std::string& bytes = file.bytes;
    KVX_LOG(LOG_ALL_BUT_ERROR, "Found LO1 VCO cal data %s, loading...", path.string().c_str());
    VcoCalTable fresh;
    int lines = 0;
    // Parsed into a local table without the lock, so tunings on other threads do not wait for the
    // file.
    const bool ok = parseVcoCalibration(bytes, fresh, &lines);
    {
        std::lock_guard<std::mutex> lock(vcoTableMutex());
        // The swap happens whatever the parser reports; ok decides the log line and the return
        // value.
        vcoTable().swap(fresh);
    }
    if (ok)
        KVX_LOG(LOG_ALL_BUT_ERROR, "Finished loading LO1 VCO cal data for %d frequencies.", lines);
    return ok;
}

bool LO_LMX2594::readPfdTableOverrideFile()
{
    const std::filesystem::path path = kvx::platform::nightjarDir() / kPfdOverrideFileName;
    const EngineeringFile file = ReadEngineeringFile(path, kMaxEngineeringFileBytes);
    // Returns before the clearing below, so after a reload trigger the tables already in memory
    // stay in use when the file cannot be read.
    if (file.result != EngineeringFile::Read)
        return false;
    const std::string& bytes = file.bytes;
    m_primaryOverride.clear();
    m_secondaryOverride.clear();
    KVX_LOG(LOG_LMX_DETAIL,
            "LO_LMX2594::readPfdTableOverrideFile() - Found Pfd Table override file %s. Parsing overrides...",
            path.string().c_str());
    if (!parsePfdTableOverride(bytes, m_primaryOverride, m_secondaryOverride)) {
        KVX_LOG(LOG_LMX_DETAIL,
                "LO_LMX2594::readPfdTableOverrideFile() - Error parsing Pfd table override file. No "
                "overrides found, using default Pfd tables.");
        return false;
    }
    KVX_LOG(LOG_LMX_DETAIL,
            "LO_LMX2594::readPfdTableOverrideFile() - Finished parsing Pfd table override file. %d entries parsed "
            "successfully.",
            static_cast<int>(m_primaryOverride.size() + m_secondaryOverride.size()));
    // An empty table is left alone, because selectTables replaces it with the built-in one.
    if (!m_primaryOverride.empty())
        validatePfdTable(m_primaryOverride);
    if (!m_secondaryOverride.empty())
        validatePfdTable(m_secondaryOverride);
    return true;
}

// ---- register access ----------------------------------------------------------------------------

void LO_LMX2594::SetRegister(std::uint8_t reg, std::uint32_t value)
{
    // No range check is needed: the image has 256 entries, as many as an 8-bit register number can
    // name.
    m_image.Stage(reg, static_cast<std::uint16_t>(value & 0xFFFF));
}

void LO_LMX2594::SetField(std::uint8_t fieldIndex, std::uint32_t value)
{
    if (fieldIndex >= kFieldCount) {
        KVX_LOG(LOG_ERROR, "LO_LMX2594::SetField(%d) refused: the table has %d fields", fieldIndex,
                static_cast<int>(kFieldCount));
        return;
    }
    const FieldDescriptor& d = kFields[fieldIndex];
    m_image.StageField(d.reg, d.Field(), value);
}

std::uint32_t LO_LMX2594::GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start)
{
    // A result of 0 can mean a zero field or a register whose content is not known. Staged changes
    // do not show here until they are written.
    if (!m_image.IsWritten(reg) || width == 0 || start >= 16)
        return 0;
    return ChipField {start, width}.Get(m_image.Written(reg));
}

void LO_LMX2594::WriteRegister(std::uint8_t reg)
{
    // Numbers from kWritableRegisters up are passed over silently and leave the shadow unchanged.
    if (reg >= kWritableRegisters)
        return;
    const std::uint16_t value = m_image.Staged(reg);
    if (m_simulated) {
        KVX_LOG(LOG_LO_DETAIL, "Simulated Write LMX2594 reg %3d, 0x%04x", reg, value);
    } else {
        KVX_LOG(LOG_LO_DETAIL, "Write LMX2594 reg %3d, 0x%04x", reg, value);
        // The register number is ORed into the base address, so the base has to keep its low bits
        // clear.
        m_bus.writeRegister(m_base | reg, value);
    }
    // Done for simulated writes too, so that change detection and read-back behave the same
    // without hardware.
    m_image.SetWritten(reg, value);
}

void LO_LMX2594::WriteAllRegisters(bool force, bool)
{
    if (disabled()) {
        WriteRegister(0);
        return;
    }
    // Field overrides are staged before the comparison with the shadow. They therefore replace the
    // planned values, and an override equal to what the chip already holds causes no extra write.
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        const auto lines = static_cast<std::int32_t>(m_overrides.Lines().size());
        for (std::int32_t i = 0; i < lines; ++i) {
            std::uint8_t field = 0;
            std::uint32_t value = 0;
            if (m_overrides.ApplyFieldOverride(OverrideLOSettingsFile::kZQ, i, kDevice, m_loFreq / 1e6, &field, &value))
                SetField(field, value);
        }
    }
    // Highest first, so that R0 (which starts the calibration) is always last.
    m_image.WriteDescending(kWritableRegisters - 1, 0, force, 0, [this](std::uint8_t reg) { WriteRegister(reg); });
}

std::uint32_t LO_LMX2594::ReadRegister(std::uint8_t reg)
{
    if (disabled())
        return 0;
    std::uint16_t v;
    if (m_simulated) {
        v = m_image.Written(reg);
        KVX_LOG(LOG_LO_DETAIL, "Simulated Read LMX2594 reg %3d, 0x%04x", reg, v);
        return v;
    }
    v = static_cast<std::uint16_t>(m_bus.readRegister(m_base | (reg & 0x7Fu)) & 0xFFFF);
    // The value read becomes the shadow, so the next WriteAllRegisters compares against what the
    // chip reported.
    m_image.SetWritten(reg, v);
    KVX_LOG(LOG_LO_DETAIL, "Read LMX2594 reg %3d, 0x%04x", reg, v);
    return v;
}

bool LO_LMX2594::ReadRegisters(std::uint32_t* registers, std::uint32_t* values, std::int32_t count)
{
    if (disabled()) {
        if (values != nullptr && count > 0)
            std::fill_n(values, count, 0u);
        return true;
    }
    // The upper limit on count also protects the fixed array below, which has room for
    // kRegisterCount pairs.
    if (registers == nullptr || values == nullptr || count < 0 || count > kRegisterCount) {
        KVX_LOG(LOG_ERROR, "LO_LMX2594::ReadRegisters(%d) refused: two arrays of at most %d registers expected", count,
                kRegisterCount);
        return false;
    }
    if (count == 0)
        return true;
    std::array<RegisterPair, kRegisterCount> pairs {};
    for (std::int32_t i = 0; i < count; ++i)
        pairs[static_cast<std::size_t>(i)] = RegisterPair {m_base | (registers[i] & 0x7Fu), 0};
    const bool ok = m_bus.readRegisters(pairs.data(), count, false);
    for (std::int32_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(pairs[static_cast<std::size_t>(i)].value & 0xFFFF);
        // The bus address uses the low seven bits of the number, but the shadow is indexed with
        // the whole number. One past the register count still returns a value and leaves the
        // shadow alone.
        if (registers[i] < static_cast<std::uint32_t>(kRegisterCount)) {
            m_image.SetWritten(registers[i], v);
        }
        values[i] = v;
    }
    return ok;
}

}  // namespace KVX_API
