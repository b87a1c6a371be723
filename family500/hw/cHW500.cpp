/*
 * Drives the RF front end of the 500/600 family: probes the board, writes power-up defaults,
 * chooses the LO1 reference clock and answers questions about limits, bands, paths and delays.
 * GetHardwareLimits fills the board flags in m_hwLimits, which Initialize then uses to choose
 * clock words, gain defaults and a band plan before it writes the hardware and makes the first
 * tuning. The tuning, gain and generator records held by the object are what most read-outs
 * return, so a write to the hardware and its record must change together. LO1 reference overrides
 * live in a table shared through a singleton, not in the object.
 */
#include "family500/hw/cHW500.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "common/calibration_base_constants.hpp"
#include "common/chip_interfaces.hpp"
#include "common/config_file_base.hpp"
#include "common/control_registers.hpp"
#include "common/data_manager_base.hpp"
#include "common/engineering_file.hpp"
#include "common/lo1_vco_freq_override_constant.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scoped_transaction.hpp"
#include "common/scratch_cells.hpp"
#include "common/units.hpp"
#include "family500/hw/BandPlans500.hpp"
#include "family500/hw/Lo1ReferenceMaps500.hpp"
#include "family500/hw/RefPlanning500.hpp"
#include "family500/hw/board500.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using namespace KVX_API;

namespace {

// Turns a delay counted in samples into seconds in writeHardwareDefaults: 112 samples are 1
// microsecond.
constexpr double kADCSampleRate = 112e6;
constexpr double kLFPathUpperFreq = 22e6;
constexpr std::uint32_t kPathSelectByPlan = 3;
constexpr double kTgPFDFreq = 56e6;
constexpr double kInitialCenterFreq = 1e9;

// Scratch-pad words.

// Filter bands served by the microwave converter, in every plan.
constexpr std::uint32_t kFirstMFCBand = 10, kLastMFCBand = 45;

// Signal-path delays (s): LF path; RF secondary path; RF primary path; each without and
// with the narrow IF filter.
constexpr double kDelayLF = 5.5e-8;
constexpr double kDelaySecondary = 5.93e-7, kDelaySecondaryNarrow = 2.6332e-6;
constexpr double kDelayPrimary = 6.06e-7, kDelayPrimaryNarrow = 2.6382e-6;
// 5.5 sample periods at 112 MHz.
constexpr double kTriggerPathAddition = 4.910714285714286e-8;
// Taken off the acquisition delay by GetIQAlignmentDelay, so it applies on every signal path
// alike.
constexpr double kIQAlignmentSubtraction = 1.7e-7;

// LO1 clock-rate words: production, and the qualification variant of the last one.
constexpr std::uint32_t kLO1ClockRates[] = {0x601, 0xC02, 0xE01};
constexpr std::uint32_t kLO1ClockRatesQual[] = {0x601, 0xC02, 0xE02};

// Read by position: GetLevelConstants copies the raw bytes, so the order here must match the order
// in which LevelConstants::Values is used.
constexpr double kLevelConstants[10] = {-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, -10.0, 5.3, -10.7, 1e8};

// The log's "every detail category" mask (bits 2 to 63).
constexpr std::uint64_t kAllDetail = LOG_ALL_BUT_ERROR;

// Gives the capability record its values before any board has been asked. The frequency range here
// is provisional, since GetHardwareLimits overwrites MinFreq and MaxFreq and, unless the connect
// is minimal, fills in the board flags.
HardwareCapabilities initialCapabilities()
{
    HardwareCapabilities c {};
    c.MaxFreq = 3e9;
    c.MinFreq = 9000.0;
    c.PrimaryIF1Freq = board::kPrimaryIF1Hz;
    c.SecondaryIF1Freq = board::kSecondaryIF1Hz;
    c.DigitalIFCenter = 28e6;
    c.MinRFAttenSetting = -51;
    c.MaxRFAttenSetting = 0;
    c.MaxAutoRFAttenSetting = -10;
    c.MinRF1dBAttenSetting = -31;
    c.MaxRF1dBAttenSetting = 0;
    c.MinIFAttenSetting = -31;
    c.MaxIFAttenSetting = 0;
    c.MinIFVGASetting = -11;
    c.MaxIFVGASetting = 20;
    c.MinLFVGASetting = -11;
    c.MaxLFVGASetting = 34;
    c.RefOscDACMax = 1023;
    c.RefOscDACDefault = 512;
    c.LowerCalDefaults = 1;
    return c;
}

// Whole-name matches of the model patterns ".*KVX[56]<range>.*" and (range empty,
// anchored) ".*KVX500P". As with a regular expression, '.' crosses no line break.
bool modelMatches(std::string_view name, std::string_view range, bool kvx500P)
{
    if (name.find_first_of("\r\n") != std::string_view::npos)
        return false;
    if (kvx500P)
        return name.ends_with("KVX500P");
    // Tries each "KVX" in the name, because an early one that does not fit must not hide a later
    // one that does. For "KVX503A" and range "03", rest is "503A": the first character is '5' and
    // the next two equal the range, so it matches.
    for (std::size_t at = name.find("KVX"); at != std::string_view::npos; at = name.find("KVX", at + 1)) {
        const std::string_view rest = name.substr(at + 3);
        // The length test comes first and keeps rest[0] and the substr within the name when "KVX"
        // stands at its very end.
        if (rest.size() >= 1 + range.size() && (rest[0] == '5' || rest[0] == '6') &&
            rest.substr(1, range.size()) == range)
            return true;
    }
    return false;
}

}  // namespace

// Registers the object in the shared context and sets up records only; no call goes to the RF
// control here. Hardware is first touched by GetHardwareLimits and Initialize.
cHW500::cHW500(FamilyContext500& context, DataManagerBase& dataManager, RFControlBase& rfControl)
    : cHW(dataManager), m_context(context), m_rf(rfControl)
{
    m_context.hw = this;
    SetForceUpdate(false);
    m_tgFlatnessCorrection = false;
    resetTgState();

    auto& maps = Lo1ReferenceMaps::instance();
    // The built-in table has to be cleared before the copy below, so that the working table is
    // made from the cleared one. The table is a singleton, so the option also affects later copies
    // made by Initialize and ReadRefOverrideFile.
    if (LogOption(OPT_IGNORE_INTERNAL_REFFREQ_OVERRIDES)) {
        KVX_LOG(LOG_LO_DETAIL, "Ignoring internal Reference Frequency overrides...");
        maps.ClearBuiltIn();
    }
    maps.CopyBuiltInToWorking();

    m_hwLimits = initialCapabilities();
    // A plan to start with, so that band lookups work before Initialize. ResetGainState replaces
    // it with the one that suits the converter found.
    const auto plan = BandPlan21();
    SetBandPlan(plan.data(), static_cast<std::uint32_t>(plan.size()));
}

// Clears the context's pointer only while it still points here; if another object has registered
// itself since, its registration stays.
cHW500::~cHW500()
{
    if (m_context.hw == this)
        m_context.hw = nullptr;
}

// Resets the record only and writes nothing to the generator. Code that needs the bridge switched
// off in hardware must call applyTgBridgeSelect.
void cHW500::resetTgState()
{
    m_tgState.Enabled = 0;
    m_tgState.ReqFreq = m_tgState.Freq = m_tgState.ActualFreq = m_tgState.FreqError = 0.0;
    m_tgState.OutputLevel = 0.0;
    m_tgState.BridgePath = TgBridgeOff;
    m_tgState.offsetIBS = 0.0;
    m_tgState.PFDFreq = kTgPFDFreq;
}

// ---------------------------------------------------------------------------------------
// Initialisation

Status cHW500::Initialize()
{
    // The steps below rely on the board flags in m_hwLimits, so GetHardwareLimits should have run
    // first; otherwise the revision and converter tests see the starting values.
    KVX_LOG(LOG_HW, "cHW500::Initialize()");
    m_vnaMode = false;
    m_pathSelectMode = kPathSelectByPlan;

    // Seeds the record with the clock's present frequency, because SetLO1ReferenceFrequency
    // compares against it to decide whether the clock has to be programmed again.
    if (m_rf.GetLOType() == 1) {
        if (iLO* clock = m_rf.GetLO1ClockSynth(); clock != nullptr) {
            m_freqSettings.LO1ClockFreq = clock->GetLOFreq();
            KVX_LOG(LOG_HW, "cHW500::Initialize(), LO1ClockFreq initialized to %1.3f MHz",
                    m_freqSettings.LO1ClockFreq / kHzPerMHz);
        }
    }

    if (LogOption(OPT_DEBUG_FILES)) {
        // A folder that cannot be made costs the debug files only.
        try {
            kvx::platform::nightjarDir();
        } catch (const std::exception& e) {
            KVX_LOG(LOG_ERROR, "cHW500::Initialize() - cannot create the debug file folder: %s", e.what());
        }
    }

    writeLO1ClockRates();
    // Must come before writeHardwareDefaults, which sends the gain record to the attenuators and
    // amplifiers exactly as it finds it.
    ResetGainState(false);
    writeHardwareDefaults();

    m_tgFlatnessCorrection = true;
    resetTgState();

    // Both branches start the working table from the built-in one again, so
    // InitializeCalibrationData has to run after this if its entries are to stay in use. The
    // result of reading the file is not needed: on failure the built-in entries remain.
    if (LogOption(OPT_USE_LO_OVERRIDES))
        ReadRefOverrideFile();
    else
        Lo1ReferenceMaps::instance().CopyBuiltInToWorking();
    LoadEngineeringTables();
    return 0;
}

// Loads the gain and converter attenuation tables from the engineering folder. The gain table is
// given the board revision, so the revision must be known by now.
void cHW500::LoadEngineeringTables()
{
    std::filesystem::path dir;
    try {
        dir = kvx::platform::nightjarDir();
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "cHW500::LoadEngineeringTables() - no engineering folder: %s", e.what());
        // Without a folder both tables still get their Load call, with an empty path, and
        // initialisation goes on.
        m_gainOverrides.Load({}, m_hwLimits.BoardRevision);
        m_mfcAtten.Load({});
        return;
    }
    m_gainOverrides.Load(dir / GainOverrideTable500::kFileName, m_hwLimits.BoardRevision);
    m_mfcAtten.Load(dir / MfcAttenTable500::kFileName);
}

void cHW500::ReloadWatchedOverrides()
{
    // One try block covers both reloads: if the LO reload throws, the IF reload is skipped for
    // this call. The exception is logged and does not reach the caller.
    try {
        if (LogOption(OPT_USE_LO_OVERRIDES))
            m_loOverrides.Reload();
        if (LogOption(OPT_USE_IF_OVERRIDES))
            m_ifOverrides.Reload();
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "cHW500::ReloadWatchedOverrides() - %s", e.what());
    }
}

// Returns false when there is no configuration file, when no dump was asked for, and when writing
// throws; otherwise the result is that of WriteSettingsDump.
bool cHW500::DumpSettingsIfRequested()
{
    if (HwConfigFile == nullptr)
        return false;
    KVX_API::HwConfigOverrides overrides;
    HwConfigFile->GetOverrides(overrides);
    if (!overrides.DumpSettings)
        return false;
    try {
        return WriteSettingsDump(kvx::platform::nightjarDir(), m_freqSettings, m_refLevelSettings);
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "cHW500::DumpSettingsIfRequested() - %s", e.what());
        return false;
    }
}

void cHW500::writeLO1ClockRates()
{
    // Revision 11 and up gets the production words, even when the qualification option is set. An
    // older board gets them only if its serial number equals the one in the settings; failing
    // that, the option selects the qualification words, and without it nothing is written. A
    // revision 10 board with neither setting thus keeps its clock rates.
    bool production = m_hwLimits.BoardRevision >= 11;
    if (!production) {
        const auto special = kvx::platform::registryGet(kSettingsKey, kLO1ClockRateSerialValue);
        // An empty setting counts as absent, so it can't match an empty serial number.
        if (special && !special->empty()) {
            std::string serial;
            // The read must report success (0) before the serial is compared, since the string
            // means nothing after a failed read.
            production = DataManager.GetDeviceSerialNumberString(serial) == 0 && serial == *special;
        }
    }
    const std::uint32_t* words = nullptr;
    if (production) {
        words = kLO1ClockRates;
    } else if (LogOption(OPT_FORCE_QUAL_LO1_CLOCK)) {
        KVX_LOG(kAllDetail, "*** Forcing qual LO1 clock rates");
        words = kLO1ClockRatesQual;
    }
    if (words == nullptr)
        return;
    const cControlRegisters* regs = m_rf.GetControlRegisters();
    if (regs == nullptr) {
        KVX_LOG(LOG_ERROR, "cHW500::Initialize() - no register map, LO1 clock rates not written");
        return;
    }
    // All three words go to the same register one after another, so the array order is the write
    // order. The loop count must follow the length of both arrays.
    for (int i = 0; i < 3; ++i)
        m_rf.writeRegister(regs->LO1ClockRateReg, words[i]);
}

void cHW500::writeHardwareDefaults()
{
    // Kept for GetAcquisitionDelay, which adds it to the path delay; it is refreshed only here.
    m_acquisitionDelayOffset = static_cast<double>(m_rf.GetDigitalPathDelaySamples()) / kADCSampleRate;

    // Stays open until the method returns, so the generator writes at the end belong to the same
    // transaction as the defaults and the first tuning.
    ScopedTransaction transaction(m_rf);
    // The lock wait is stored in a 16-bit cell, so values above 65535 would be cut off by the
    // cast.
    if (iLO* lo1 = m_rf.GetLO1(); lo1 != nullptr)
        m_rf.WriteScratchPadU16(scratch::kLoLockWait, static_cast<std::uint16_t>(lo1->LockWait()));
    const std::int32_t loType = m_rf.GetLOType();
    if (loType == 1)
        m_rf.SetLO1ClockBypass(false);

    // Each m_applied field is set beside the write it mirrors. Change the two together, or the
    // record will no longer say what the hardware was last told.
    m_applied.lfPath = false;
    m_rf.SetLFPathPowerUp(false);
    m_rf.SetLFPathEnable(false);
    m_rf.SetLFAmpEnable(false);

    m_applied.filterBand = 1;
    m_rf.SetFreqBandSelect(std::int32_t {1});

    // Path 0 is the one that IsPrimaryRFPath reports as primary. The four selects below go with it
    // and have to agree with one another.
    m_applied.rfPathSelected = 0;
    m_rf.SetRFLowPathSelect(true);
    m_rf.SetLO1RFLowbandSelect(true);
    m_rf.SetLO2RFHighbandSelect(false);
    m_rf.SetIF2LowSelect(true);

    m_applied.swapIQ = true;
    m_rf.SetDataInv(true);

    m_applied.lo1RfOutputSelected = 0;
    // LO types 2 and up get no write here, though the record above is set to 0 for them as well.
    if (loType < 2)
        m_rf.SetLO1RfOutput(0);

    m_rf.SetLO1Clock2Disable(false);
    m_rf.SetLO1ClockInHighFreqPathSelect(true);

    // Sends out what ResetGainState left in the record instead of choosing values here. After a
    // reset RF20dBAttenSetting is 0, so the 20 dB attenuator is off and the converter path select
    // is 1.
    const RefLevelSettings& g = m_refLevelSettings;
    m_rf.Set20dBAttenSelect(g.RF20dBAttenSetting != 0);
    m_rf.SetMFC20dBThruPreampPath(g.RF20dBAttenSetting != 0 ? 2 : 1);
    // Only revisions below 6 have these amplifier writes, the same limit that ResetGainState uses
    // for the two fields.
    if (m_hwLimits.BoardRevision < 6) {
        m_rf.SetMEAmpEnable(g.MEAmpEnable != 0);
        m_rf.SetMEAmpSelect(g.MEAmpSelect != 0);
        m_appliedGain.MEAmpEnable = g.MEAmpEnable;
        m_appliedGain.MEAmpSelect = g.MEAmpSelect;
    }
    // Both RF attenuator interfaces take the same 1 dB setting. Each device pointer may be null,
    // in which case that write is left out.
    if (iAttenuator* a = m_rf.GetRFAttenuator(); a != nullptr)
        a->SetAttenuation(g.RF1dBAttenSetting, 0);
    if (iAttenuator* a = m_rf.GetRF1dBAttenuator(); a != nullptr)
        a->SetAttenuation(g.RF1dBAttenSetting);
    if (iAttenuator* a = m_rf.GetIFAttenuator(); a != nullptr)
        a->SetAttenuation(g.IFAttenSetting);
    if (iGain* gain = m_rf.GetIFGain(); gain != nullptr)
        gain->SetGain(g.IFVGASetting);

    // The first tuning goes out in the same packet as the defaults.
    SetCenterFreq(kInitialCenterFreq, false, -1.0);

    if (m_hwLimits.TgInstalled != 0) {
        m_rf.SetTGEnable(false);
        // The record says "off" from construction while the hardware may not be: write it.
        applyTgBridgeSelect(TgBridgeOff);
    }
}

void cHW500::ResetGainState(bool configFileEnable)
{
    // The configuration file is optional, and configFileEnable goes no further than this call.
    if (HwConfigFile != nullptr)
        HwConfigFile->Reset(configFileEnable);

    // Changes the record only; the hardware follows when writeHardwareDefaults sends it.
    RefLevelSettings& g = m_refLevelSettings;
    g.PreampEnable = 0;
    g.InputAttenEnable = 0;
    g.RF1dBAttenSetting = 0.0;
    g.RF20dBAttenSetting = 0;
    g.IFVGASetting = 0.0;
    g.IFAttenSetting = 0.0;
    g.LFVGASetting = 0;
    g.Reserved = 0.0;
    // On revision 6 and up the two fields keep whatever they held before the reset.
    if (m_hwLimits.BoardRevision < 6) {
        g.MEAmpEnable = 0;
        g.MEAmpSelect = 1;
    }
    const bool converter = m_hwLimits.MFCInstalled != 0;
    // Read back from the converter instead of being forced to 0, so the record agrees with the
    // attenuator's present state. The converter is asked only if it is installed.
    g.MFC10dBAttenSetting = converter && m_rf.GetMFC10dBEnable() ? 1 : 0;

    // Without a converter the revision is passed as -1 and the board is not asked for one.
    const auto plan = BandPlanFor(converter, converter ? m_rf.GetMFCBoardRevision() : -1);
    SetBandPlan(plan.data(), static_cast<std::uint32_t>(plan.size()));
}

// Keeps the bare pointer and hands it on to both LOs, so the constants stay owned by the caller
// and must outlive their use here. Call it before InitializeCalibrationData, which treats a null
// pointer as "no overrides".
void cHW500::SetCalibrationConstants(CalibrationBaseConstants* constants)
{
    m_calConstants = constants;
    if (iLO* lo1 = m_rf.GetLO1(); lo1 != nullptr)
        lo1->SetCalibrationConstants(constants);
    if (iLO* tg = m_rf.GetTGLO(); tg != nullptr)
        tg->SetCalibrationConstants(constants);
}

Status cHW500::InitializeCalibrationData()
{
    Numa::iLo1VcoFreqOverrideCalibConstant* overrides =
        m_calConstants != nullptr ? m_calConstants->GetLo1VcoFreqOverrideCalibConstant() : nullptr;
    if (overrides != nullptr && overrides->IsEnabled()) {
        KVX_LOG(kAllDetail, "Loading LO1 VCO overrides");
        auto& maps = Lo1ReferenceMaps::instance();
        // Calibration entries replace the working table instead of adding to it, so the built-in
        // entries no longer apply once an enabled set is loaded, even if that set is empty.
        maps.ClearWorking();
        const int count = overrides->GetCount();
        int loaded = 0;
        for (int i = 0; i < count; ++i) {
            double lo1 = 0.0, ref = 0.0, range = 0.0;
            int offset = 0;
            // An entry that can't be read is skipped and left out of the logged count; the rest
            // still load.
            if (overrides->GetEntry(i, &lo1, &ref, &range, &offset) != 0)
                continue;
            // Stored as it comes, without conversion. FindReferenceFrequency looks up by VCO
            // frequency in MHz and multiplies the reference by kHzPerMHz, so both have to be in
            // MHz.
            Lo1RefEntry e;
            e.reference = ref;
            e.range = range;
            e.freqOffset = offset;
            maps.SetWorking(lo1, e);
            ++loaded;
        }
        KVX_LOG(kAllDetail, "Loading LO1 VCO overrides..done, %d freq.", loaded);
    }
    // The VNA band table needs the generator's VCO table.
    return InitVNAFreqTable();
}

// ---------------------------------------------------------------------------------------
// Limits and board flags

double cHW500::modelMaxFrequency()
{

    constexpr int kLength = 20;
    // One character longer than the length passed to the read, which leaves room for the
    // terminator set below even if a field uses all 20 characters.
    char model[kLength + 1] = {}, productSerial[kLength + 1] = {}, boardSerial[kLength + 1] = {},
                         options[kLength + 1] = {};
    // A failed read leaves an empty name that matches no model, so the limit then rests on the
    // board flags alone: 3, 7.5, 13.6 or 26.5 GHz.
    if (DataManager.GetFlashProductInfoData(model, productSerial, boardSerial, options, kLength) != 0)
        model[0] = '\0';
    model[kLength] = '\0';
    const std::string name(model);

    // The model name can lower the limit: a "KVX503A" stays at 3 GHz even if the high band is
    // installed.
    if (m_hwLimits.HighBandInstalled == 0 || modelMatches(name, "03", false))
        return 3e9;
    if (m_hwLimits.MFCInstalled != 0) {
        // Tested before the module type, so a name ending in "KVX500P" gets 26.5 GHz whichever
        // converter module is fitted.
        if (modelMatches(name, "", true))
            return 2.65e10;
        // With the 18 GHz module, "KVX518A" gives 18 GHz and a name without "18" after the family
        // digit gives 13.6 GHz.
        if (m_hwLimits.MFC18GHzModule != 0)
            return modelMatches(name, "18", false) ? 1.8e10 : 1.36e10;
        return modelMatches(name, "32", false) ? 3.18e10 : 2.65e10;
    }
    return 7.5e9;
}

void cHW500::GetHardwareLimits(HardwareLimits* limits)
{
    if (limits == nullptr)
        return;
    // A minimal connect asks the board nothing: the flags keep their earlier values and
    // MaxCenterFreq stays as it was passed in, unless the shared step below changes it.
    if (!LogOption(OPT_MINIMAL_CONNECT)) {
        m_hwLimits.BoardRevision = m_rf.GetPCBRevision() & 0xFFu;
        m_hwLimits.HighBandInstalled = m_rf.QueryHighBandInstalled() ? 1 : 0;
        m_hwLimits.TgInstalled = m_rf.QueryTGInstalled() ? 1 : 0;
        m_hwLimits.MFCInstalled = m_rf.IsMFCPresent() ? 1 : 0;
        m_hwLimits.MFC18GHzModule = m_rf.IsMFC18GHzModule() ? 1 : 0;
        m_hwLimits.LOType = m_rf.GetLOType();
        // Has to follow the queries above, because modelMaxFrequency decides from the high-band
        // and converter flags they set.
        limits->MaxCenterFreq = modelMaxFrequency();
    }
    SetSharedHardwareLimits(*limits);
    limits->VNAMinFreq = kDefaultHardwareLimits.VNAMinFreq;
    // Taken after the shared step, as are the two copies below, so that all of them see the final
    // centre-frequency range.
    limits->VNAMaxFreq = limits->MaxCenterFreq;
    m_hwLimits.MinFreq = limits->MinCenterFreq;
    m_hwLimits.MaxFreq = limits->MaxCenterFreq;
}

// Hands out the live record, not a copy: a caller that writes through the pointer changes what the
// methods here decide.
HardwareCapabilities* cHW500::GetHardwareCapabilities() { return &m_hwLimits; }
bool cHW500::IsHighBandInstalled() { return m_hwLimits.HighBandInstalled != 0; }
bool cHW500::IsTgInstalled() { return m_hwLimits.TgInstalled != 0; }
bool cHW500::IsMFCInstalled() { return m_hwLimits.MFCInstalled != 0; }
bool cHW500::IsMFC18GHzModule() { return m_hwLimits.MFC18GHzModule != 0; }
// A fixed answer for the whole family; the board is not asked.
bool cHW500::IsGNSSInstalled() { return true; }

LevelConstants cHW500::GetLevelConstants()
{
    LevelConstants c {};
    std::memcpy(c.Values, kLevelConstants, sizeof c.Values);
    return c;
}

// ---------------------------------------------------------------------------------------
// Read-outs of the current records

RFControlBase* cHW500::GetRFControl() { return &m_rf; }
// Points at the live tuning record, as the next getter does for gain. Writing through either
// pointer changes the record without touching the hardware.
CenterFreqSettings* cHW500::GetCurrentFreqSettings() { return &m_freqSettings; }
RefLevelSettings* cHW500::GetCurrentRefLevelSettings() { return &m_refLevelSettings; }

Status cHW500::GetCenterFreq(double* cf)
{
    if (cf == nullptr)
        return errorParameter;
    *cf = m_freqSettings.CenterFreq;
    return 0;
}

Status cHW500::GetTunedCenterFreq(double* cf)
{
    if (cf == nullptr)
        return errorParameter;
    *cf = m_freqSettings.TunedCenterFreq;
    return 0;
}

double cHW500::GetFrequencyUnit() { return 1e6; }
// Positive when the hardware is tuned above the requested centre: a request of 1000 MHz tuned at
// 1001 MHz gives +1 MHz.
double cHW500::GetCenterFreqOffset() { return m_freqSettings.TunedCenterFreq - m_freqSettings.CenterFreq; }
double cHW500::GetDigitalIFFreq() { return m_freqSettings.DigitalIFFreq; }
double cHW500::GetLFPathUpperFreq() { return kLFPathUpperFreq; }
bool cHW500::IsLFPathSelected() { return m_freqSettings.LFPath != 0; }
bool cHW500::IsPrimaryRFPath() { return m_freqSettings.RFPathSelected == 0; }
void cHW500::SetFrameDescriptor(std::uint16_t id) { m_rf.SetFrameDescriptor(id); }

// Takes the override back from the instrument's scratch pad, where SetLO1ReferenceFrequency stores
// it, so the object can pick up a value set earlier.
double cHW500::ReloadReferenceFreqOverride()
{
    m_referenceFreqOverride = m_rf.ReadScratchPadDouble(scratch::kReferenceOverride);
    return m_referenceFreqOverride;
}

// A value above 0 makes FindReferenceFrequency skip its search and return it; 0 or less brings the
// search back.
void cHW500::SetReferenceFreqOverride(double ref)
{
    m_referenceFreqOverride = ref;
    // Re-tune to the centre frequency the instrument keeps, so the new reference applies.
    const double cf = m_rf.ReadScratchPadDouble(scratch::kCenterFreq);
    SetCenterFreq(cf, false, -1.0);
}

// ---------------------------------------------------------------------------------------
// Switches held by the object

void cHW500::SetPathSelectMode(std::uint32_t mode) { m_pathSelectMode = mode; }
std::uint32_t cHW500::GetPathSelectMode() { return m_pathSelectMode; }
void cHW500::SetLockCheckEnable(bool enable) { m_lockCheckEnable = enable; }
bool cHW500::GetLockCheckEnable() { return m_lockCheckEnable; }
// While set, SetTgBridgeSelect writes the switches even if the record already shows the requested
// path.
void cHW500::SetForceUpdate(bool force) { m_forceUpdate = force; }
void cHW500::SetTgFlatnessCorrection(bool enable) { m_tgFlatnessCorrection = enable; }
bool cHW500::GetTgFlatnessCorrection() { return m_tgFlatnessCorrection; }
TgState* cHW500::GetTgState() { return &m_tgState; }
double cHW500::GetVNAFreqResolution() { return m_vnaFreqResolution; }
void cHW500::SetVNAFreqResolution(double resolution) { m_vnaFreqResolution = resolution; }

bool cHW500::GetNarrowFilterSelect() { return m_narrowFilterSelect; }

void cHW500::SetNarrowFilterSelect(bool narrow)
{
    // An unchanged choice causes no writes, so calling this again does not refresh the switches.
    if (narrow == m_narrowFilterSelect)
        return;
    m_narrowFilterSelect = narrow;
    // On the LF path both selects are false whatever the choice, but the choice is still
    // remembered. On an RF path the second select has the opposite sense: narrow gives true and
    // false, wide gives false and true.
    if (m_freqSettings.LFPath != 0) {
        m_rf.SetNarrowIFFilterInputSelectNarrow(false);
        m_rf.SetNarrowIFFilterOutputSelectWide(false);
    } else {
        m_rf.SetNarrowIFFilterInputSelectNarrow(narrow);
        m_rf.SetNarrowIFFilterOutputSelectWide(!narrow);
    }
}

// ---------------------------------------------------------------------------------------
// Tracking-generator bridge

void cHW500::applyTgBridgeSelect(TgBridgePath path)
{
    // Writes without looking at the record, then updates it. Any path other than TgBridgeOff also
    // enables the bridge.
    m_rf.SetTGBridgeSelect(path);
    m_rf.SetTGBridgeEnable(path != TgBridgeOff);
    m_tgState.BridgePath = path;
}

Status cHW500::SetTgBridgeSelect(TgBridgePath path)
{
    // The record stands in for the hardware here, which saves a write when the path is already
    // selected.
    if (m_forceUpdate || m_tgState.BridgePath != static_cast<std::uint32_t>(path))
        applyTgBridgeSelect(path);
    return 0;
}

// Reads the hardware, not the record that SetTgBridgeSelect compares with.
Status cHW500::GetTgBridgeSelect(TgBridgePath* path)
{
    if (path == nullptr)
        return errorParameter;
    *path = static_cast<TgBridgePath>(m_rf.GetTGBridgeSelect());
    return 0;
}

Status cHW500::GetTgBridgeEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = m_rf.GetTGBridgeEnable();
    return 0;
}

// Moves the enable switch alone; the selected path and BridgePath in the record stay as they are.
Status cHW500::SetTgBridgeEnable(bool enable)
{
    m_rf.SetTGBridgeEnable(enable);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Band plan

void cHW500::SetBandPlan(const BandPlanEntry* rows, std::uint32_t count)
{
    // Copy first: the caller may hand back the stored plan itself.
    std::vector<BandPlanEntry> copy;
    // Null rows give an empty plan whatever the count says, and band lookups then answer kNoBand.
    if (rows != nullptr)
        copy.assign(rows, rows + count);
    // Replaces the old storage, so pointers obtained earlier from GetBandPlan are no longer valid.
    m_bandPlan = std::move(copy);
}

void cHW500::GetBandPlan(std::uint32_t* count, BandPlanEntry** rows)
{
    if (count != nullptr)
        *count = static_cast<std::uint32_t>(m_bandPlan.size());
    // The pointer leads into the stored plan and holds until the next SetBandPlan; an empty plan
    // gives null. Either output may be left out by passing null.
    if (rows != nullptr)
        *rows = m_bandPlan.empty() ? nullptr : m_bandPlan.data();
}

bool cHW500::IsMFCFilterBand(std::uint32_t band) { return band >= kFirstMFCBand && band <= kLastMFCBand; }

std::uint32_t cHW500::FindBandIndex(double freq)
{
    if (m_bandPlan.empty())
        return kNoBand;
    // The first row also takes everything below its start.
    if (freq <= m_bandPlan[0].StopFreq)
        return 0;
    // The start is exclusive and the stop inclusive, so a shared edge belongs to the lower row: if
    // row 1 ends and row 2 starts at 2 GHz, then 2 GHz gives 1. A gap between rows or a frequency
    // above the last stop gives kNoBand.
    for (std::size_t i = 1; i < m_bandPlan.size(); ++i)
        if (freq > m_bandPlan[i].StartFreq && freq <= m_bandPlan[i].StopFreq)
            return static_cast<std::uint32_t>(i);
    return kNoBand;
}

void cHW500::GetBandEdges(double freq, double* low, double* high)
{
    // For a frequency below the plan this is row 0, so the low edge returned can lie above the
    // frequency asked for.
    const std::uint32_t i = FindBandIndex(freq);
    if (i == kNoBand)
        return;  // outside the plan: the caller's values stand
    if (low != nullptr)
        *low = m_bandPlan[i].StartFreq;
    if (high != nullptr)
        *high = m_bandPlan[i].StopFreq;
}

double cHW500::GetSecondLOFreq(std::uint32_t setting) const
{
    // Settings 2 and 3 exist only with LO type 1 and lie 280 MHz above settings 0 and 1: 1.12
    // becomes 1.4 GHz, 4.48 becomes 4.76 GHz. A result of 0.0 means that the setting is not
    // available.
    const bool clockSynth = m_hwLimits.LOType == 1;
    switch (setting) {
    case 0:
        return 1.12e9;
    case 1:
        return 4.48e9;
    case 2:
        return clockSynth ? 1.4e9 : 0.0;
    case 3:
        return clockSynth ? 4.76e9 : 0.0;
    default:
        return 0.0;
    }
}

// ---------------------------------------------------------------------------------------
// Delays

const CenterFreqSettings& cHW500::settingsOrCurrent(const CenterFreqSettings* settings) const
{
    // Null stands for the current tuning, which lets the delay methods also answer for settings
    // not yet applied. The result refers to the argument or the member, so it must not be kept
    // longer than either.
    return settings != nullptr ? *settings : m_freqSettings;
}

double cHW500::GetSignalPathDelay(const CenterFreqSettings* settings)
{
    const CenterFreqSettings& s = settingsOrCurrent(settings);
    // The LF path comes first because its delay doesn't depend on the narrow filter. The filter
    // choice is the object's own, even when the caller passes settings.
    if (s.LFPath != 0)
        return kDelayLF;
    if (s.RFPathSelected == 1)
        return m_narrowFilterSelect ? kDelaySecondaryNarrow : kDelaySecondary;
    return m_narrowFilterSelect ? kDelayPrimaryNarrow : kDelayPrimary;
}

double cHW500::GetTriggerPathDelay(const CenterFreqSettings* settings)
{
    // On the LF path this gives 55 + 49.1 = 104.1 ns.
    return GetSignalPathDelay(settings) + kTriggerPathAddition;
}

double cHW500::GetAcquisitionDelay(const CenterFreqSettings* settings)
{
    // The offset is set by writeHardwareDefaults, so this is meaningful only after Initialize.
    return GetSignalPathDelay(settings) + m_acquisitionDelayOffset;
}

double cHW500::GetIQAlignmentDelay(const CenterFreqSettings* settings)
{
    // On the primary path with the wide filter and a digital delay of 112 samples: 606 + 1000 -
    // 170 = 1436 ns.
    return GetAcquisitionDelay(settings) - kIQAlignmentSubtraction;
}

// ---------------------------------------------------------------------------------------
// LO1 reference planning

double cHW500::FindReferenceFrequency(double lo1, double cf)
{
    // Checked first, so a reference set by hand beats the override file, the search and the table,
    // for every LO type.
    if (m_referenceFreqOverride > 0.0) {
        KVX_LOG(LOG_LO_DETAIL, "Overriding reference frequency to %1.3f MHz",
                m_referenceFreqOverride / kHzPerMHz);
        return m_referenceFreqOverride;
    }
    double ref = m_defaultReferenceFreq;
    // Above the threshold LO1 is twice the VCO, so the multiples, fractions and table lookup below
    // all work on half the LO frequency.
    const bool doubled = lo1 > kLO1DoubledAbove;
    const double vco = doubled ? lo1 / 2 : lo1;

    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        KVX_LOG(LOG_LO_DETAIL, "Checking for Ref Freq override: LO=%1.6f MHz", lo1 / kHzPerMHz);
        double value = 0.0;
        // Looked up by the LO frequency in MHz, not by the VCO. A hit is returned at once in Hz
        // and bypasses the working table at the end.
        if (m_loOverrides.GetRefFrequencyOverride(OverrideLOSettingsFile::kZQ, 2571, lo1 / kHzPerMHz, &value)) {
            KVX_LOG(LOG_LO_DETAIL, "Found Ref Freq override: LO=%1.6f MHz, ref freq=%1.6f MHz",
                    lo1 / kHzPerMHz, value / kHzPerMHz);
            return value;
        }
    }
    // The search is for LO type 1 only; other types use the default reference.
    if (m_hwLimits.LOType != 1)
        return ref;
    if (cf == 0.0)
        return 112e6;

    KVX_LOG(LOG_REFFREQ_DETAIL, "FindReferenceFrequency: CF=%1.6f MHz, LO=%1.6f MHz, VCO=%1.6f MHz",
            cf / kHzPerMHz, lo1 / kHzPerMHz, vco / kHzPerMHz);

    // Distance of the centre frequency from the reference's harmonics (of half of it).
    const auto residual = [&](double half) {
        // Outside the range where the residual matters, a distance of 100 times the minimum is
        // returned, so that this test doesn't rule out a candidate.
        if (!(cf > 0.0) || !(cf < m_integerSearchMaxCF))
            return 100.0 * m_minResidualDistance;
        // Below the first harmonic the distance is measured up to it, not down to zero: 20 MHz
        // against 56 MHz gives 36 MHz.
        if (half > cf)
            return half - cf;
        // Rounds to the nearest harmonic. For a centre of 1000 MHz and a half reference of 56 MHz,
        // 17.86 becomes 18, the harmonic is 1008 MHz and the distance 8 MHz.
        const auto n = static_cast<std::uint32_t>(std::floor(cf / half + 0.5));
        return std::fabs(std::round(cf - n * half));
    };
    const auto integerDistance = [&](double half) { return std::fabs(vco - std::floor(vco / half + 0.5) * half); };

    KVX_LOG(LOG_REFFREQ_DETAIL, "FindReferenceFrequency: Search for integer multiple Ref Freq...");
    bool found = false;
    double best = 0.0;
    for (double c : refplan::IntegerMultipleCandidates()) {
        // Keeps a candidate only if the VCO is a multiple of half of it, with at most 0.01 Hz
        // over: 4480 MHz with 112 MHz gives 4480 / 56 = 80 and no remainder.
        if (!(std::fmod(vco, c / 2) < 0.01))
            continue;
        // From this centre frequency up the residual isn't weighed, so the first fitting candidate
        // wins and the list order decides.
        if (cf >= m_integerSearchMaxCF) {
            ref = c;
            found = true;
            KVX_LOG(LOG_REFFREQ_DETAIL, "Selected default Integer Multiple Ref freq: %1.3f MHz", c / kHzPerMHz);
            break;
        }
        const double d = residual(c / 2);
        KVX_LOG(LOG_REFFREQ_DETAIL, "Integer Multiple Ref freq: %1.3f MHz, Distance: %.6f MHz",
                c / kHzPerMHz, d / kHzPerMHz);
        // Below that limit all candidates are compared and the one farthest from a harmonic wins;
        // on a tie the earlier one stays.
        if (d > m_minResidualDistance && d > best) {
            best = d;
            ref = c;
            found = true;
        }
    }
    if (found)
        KVX_LOG(LOG_REFFREQ_DETAIL, "Final Integer Multiple Ref freq: %1.3f MHz", ref / kHzPerMHz);
    else
        KVX_LOG(LOG_REFFREQ_DETAIL, "No Integer Multiple Ref freq found");

    // Takes the first candidate that passes, not the best, so the order of the list sets the
    // preference. It changes ref only when it returns true.
    const auto fractionalSearch = [&](std::span<const double> candidates) {
        for (double c : candidates) {
            const double half = c / 2;
            const double dr = residual(half);
            const double di = integerDistance(half);
            KVX_LOG(LOG_REFFREQ_DETAIL,
                    "Fractional Ref freq: %1.3f MHz, Distance to Residual: %.6f MHz, Distance to Integer: "
                    "%.6f MHz",
                    c / kHzPerMHz, dr / kHzPerMHz, di / kHzPerMHz);
            const double f = refplan::FractionalPart(vco / kHzPerMHz, half / kHzPerMHz);
            // A bad fraction rules a candidate out however good its two distances are.
            if (refplan::IsBadFraction(f)) {
                KVX_LOG(LOG_REFFREQ_DETAIL,
                        "Avoiding bad fraction of %.3f: VCO: %1.6f MHz, Ref Freq: %1.3f MHz", f,
                        vco / kHzPerMHz, c / kHzPerMHz);
                continue;
            }
            if (dr > m_minResidualDistance && di > m_minIntegerDistance) {
                ref = c;
                KVX_LOG(LOG_REFFREQ_DETAIL, "Final Fractional Ref freq: %1.3f MHz", c / kHzPerMHz);
                return true;
            }
        }
        KVX_LOG(LOG_REFFREQ_DETAIL, "No Fractional Ref freq found");
        return false;
    };

    // The lists are tried in order of preference; the secondary one is searched only if neither a
    // multiple nor a preferred candidate was found.
    if (!found) {
        KVX_LOG(LOG_REFFREQ_DETAIL, "FindReferenceFrequency: Search for preferred fractional Ref Freq...");
        found = fractionalSearch(refplan::PreferredFractionalCandidates());
    }
    if (!found) {
        KVX_LOG(LOG_REFFREQ_DETAIL, "FindReferenceFrequency: Search for secondary fractional Ref Freq...");
        found = fractionalSearch(refplan::SecondaryFractionalCandidates());
    }
    if (!found) {
        ref = m_defaultReferenceFreq;
        KVX_LOG(
            LOG_REFFREQ_DETAIL,
            "FindReferenceFrequency: No suitable Ref Freq found for CF of %1.6f MHz, default to %1.6f MHz",
            cf / kHzPerMHz, ref / kHzPerMHz);
    }

    Lo1RefEntry entry;
    // Comes last, so a table entry replaces whatever the search chose, including the default. A
    // doubled LO is looked up at half its frequency.
    if (Lo1ReferenceMaps::instance().LookupWorking(vco / kHzPerMHz, &entry)) {
        ref = entry.reference * kHzPerMHz;
        KVX_LOG(LOG_REFFREQ_DETAIL | LOG_LO_DETAIL,
                "Matched LMX override, LO1: %1.6f MHz%s, Ref freq: %1.3f MHz", lo1 / kHzPerMHz,
                doubled ? "(doubled)" : "", ref / kHzPerMHz);
    }
    return ref;
}

void cHW500::SetLO1ReferenceFrequency(double& ref, bool writeAllRegisters)
{
    if (m_hwLimits.LOType != 1)
        return;
    iLO* clock = m_rf.GetLO1ClockSynth();
    // A difference of up to 0.1 Hz counts as the same clock, which avoids programming it again at
    // every tuning.
    if (clock != nullptr && std::fabs(ref - m_freqSettings.LO1ClockFreq) > 0.1) {
        clock->SetLOFreq(ref, writeAllRegisters);
        // ref goes back to the caller as the frequency the clock really reached, so the LO
        // calculation can use that instead of the requested one.
        ref = clock->GetLOFreq();
        m_freqSettings.LO1ClockFreq = ref;
        // The pause cell gets 5 after the clock was changed and 1 when it was left alone.
        m_rf.WriteScratchPadU16(scratch::kPause, 5);
    } else {
        m_rf.WriteScratchPadU16(scratch::kPause, 1);
    }
    // Written on both branches, so that ReloadReferenceFreqOverride reads back the current
    // override, including 0 for none.
    m_rf.WriteScratchPadDoubleQueue(scratch::kReferenceOverride, m_referenceFreqOverride);
}

bool cHW500::ReadRefOverrideFile()
{
    auto& maps = Lo1ReferenceMaps::instance();
    // Done before anything can fail, so each early return below leaves the built-in entries in
    // use, and the file's rows are put on top of them.
    maps.CopyBuiltInToWorking();

    std::filesystem::path path;
    try {
        path = kvx::platform::nightjarDir() / kRefOverrideFileName;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "cHW500::ReadRefOverrideFile() - no engineering folder: %s", e.what());
        return false;
    }
    // A table of every VCO frequency is some tens of kilobytes; a file far larger is no
    // table. Links, FIFOs and other special files are not read either: the built-in map stays.
    const EngineeringFile file = ReadEngineeringFile(path, kMaxRefOverrideFileBytes);
    // A missing file is normal and is not logged, unlike one that exists but can't be accepted.
    if (file.result == EngineeringFile::Missing)
        return false;
    if (file.result != EngineeringFile::Read) {
        KVX_LOG(LOG_ERROR, "cHW500::ReadRefOverrideFile() - %s is no regular file of at most %zu bytes, not read",
                path.c_str(), kMaxRefOverrideFileBytes);
        return false;
    }
    KVX_LOG(kAllDetail,
            "cHW500::ReadRefOverrideFile() - Found reference frequency override file %s. Parsing overrides...",
            path.c_str());
    const std::string& text = file.bytes;
    const std::vector<refplan::RefOverrideRow> rows = refplan::ParseRefOverrideTable(text);
    // Rows stay in MHz, the unit in which FindReferenceFrequency looks them up; freqOffset is left
    // at its initial value.
    for (const refplan::RefOverrideRow& r : rows) {
        Lo1RefEntry e;
        e.reference = r.referenceMHz;
        e.range = r.rangeMHz;
        maps.SetWorking(r.vcoMHz, e);
    }
    const int parsed = static_cast<int>(rows.size());
    KVX_LOG(kAllDetail,
            "cHW500::ReadRefOverrideFile() - Finished parsing reference frequency override file. %d entries parsed "
            "successfully.",
            parsed);
    // Means that the file was read, not that it held entries: a file without a usable row also
    // gives true, with a logged count of 0.
    return true;
}

}  // namespace KVX500_API
