/*
 * Turns the instrument's calibration tables into channel corrections, then picks and primes the
 * one that fits the current tuning. The constructor builds the constant container, lends it to the
 * hardware object and runs the initialisers, which copy table rows into the corrections and the
 * first IF normalisation holder. InitializeAfterConnect then restores cached normalisations and,
 * if the load succeeds, enables the HDR correction. PrepareChannelCorrection publishes its choice
 * through an atomic pointer and pushes the tuning into it. The hardware object holds the container
 * by raw pointer, so it must let go before the container is destroyed.
 */
#include "family500/alignment/cCalibration500.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"

namespace KVX500_API {

using KVX_API::CalibrationBase;
using KVX_API::CalibrationBaseConstants;
using KVX_API::CenterFreqSettings;
using KVX_API::ChannelCorrectionBase;
using KVX_API::cHW;
using KVX_API::cUSBControlBase;
using KVX_API::DataManagerBase;
using KVX_API::IQConsumerInterface;
using KVX_API::RefLevelSettings;
using KVX_API::RFControlBase;
using KVX_API::Status;
using KVX_API::StoredCorrectionTable;

namespace {

// Arrays a constant allocates for its caller, released on every path.
template <class T> using Cal500Array = std::unique_ptr<T[]>;

// IF channel-response rows by correction: row 1 feeds correction 0, row 0 correction 1.
constexpr std::int32_t kCal500IFRowOfCorrection[2] = {1, 0};

// Reads exactly n floats from p, so the caller must guarantee that many; n = 0 gives an empty
// vector and p is not touched.
Numa::VecReal64 cal500Widen(const float* p, std::size_t n)
{
    Numa::VecReal64 v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<double>(p[i]);
    return v;
}

// n may be smaller than the vector, as with a stored table cut to its shortest column, but must
// not exceed its size.
Numa::VecReal64 cal500Widen(const std::vector<float>& p, std::size_t n) { return cal500Widen(p.data(), n); }

// Row 0 of a phase table (PRBS or high-band phase), copied out of the arrays it hands over.
struct Cal500PhaseRow {
    // The three vectors share one length, so callers size their own copies from freqs alone.
    std::vector<double> freqs;
    std::vector<float> levels, phases;
    PhaseRowRecord record;
};

// The table hands over three arrays allocated with new[]; this copies them into the row and
// releases them. On a failure status the row's vectors stay as they were.
template <class Table> Status cal500ReadPhaseRow(Table& table, Cal500PhaseRow& row)
{
    std::int32_t count = 0;
    double* f = nullptr;
    float* l = nullptr;
    float* p = nullptr;
    const Status st = table.GetPhaseData(0, &count, &f, &l, &p, &row.record);
    // Ownership is taken before the status is tested, so the early return also releases whatever
    // the call allocated.
    const Cal500Array<double> fa(f);
    const Cal500Array<float> la(l);
    const Cal500Array<float> pa(p);
    if (st != noError)
        return st;
    // A negative count becomes 0 here; cast directly, -1 would turn into the largest size_t and
    // the copies would run far past the arrays.
    const auto n = static_cast<std::size_t>(count > 0 ? count : 0);
    row.freqs.assign(f, f + n);
    row.levels.assign(l, l + n);
    row.phases.assign(p, p + n);
    return noError;
}

Numa::MatReal64 cal500Widen(const Numa::MatReal32& m)
{
    Numa::MatReal64 out(m.GetRows(), m.GetCols());
    for (std::size_t r = 0; r < m.GetRows(); ++r)
        for (std::size_t c = 0; c < m.GetCols(); ++c)
            out[r][c] = static_cast<double>(m[r][c]);
    return out;
}

}  // namespace

// The container is built in the initialiser list because the body's Init calls all read from it.
// An initialiser that answers an error does not stop the others; only an exception ends
// construction.
cCalibration500::cCalibration500(FamilyContext500& context, DataManagerBase& dataManager, RFControlBase& rfControl,
                                 cHW& hw, cUSBControlBase& usbControl, IQConsumerInterface& iqConsumer)
    : CalibrationBase(dataManager, rfControl, hw, usbControl, iqConsumer),
      m_context(context),
      m_hw(hw),
      m_constants(std::make_unique<CalibrationConstants500>(context, dataManager, hw)),
      m_storedCorrection(std::make_unique<ChannelCorrection>())
{
    // Raw, non-owning pointer. A constructor that throws never reaches the destructor, so the
    // catch block below has to withdraw it.
    m_hw.SetCalibrationConstants(m_constants.get());
    try {
        // Each initialiser's status only says why a correction stays without data.
        if (m_constants->GetIFChanResp()->IsEnabled()) {
            (void)InitChannelCorrection(0);
            (void)InitChannelCorrection(1);
        }
        (void)InitChannelCorrection(2);
        (void)InitChannelCorrection(3);
        // Enabled and valid are separate questions: an enabled table that is not valid still gets
        // into InitIFNormCorrection, which then empties the holder.
        if (m_constants->GetPRBSNorm()->IsEnabled())
            InitIFNormCorrection();
        if (m_constants->GetRFChanResp()->IsEnabled())
            (void)InitRFChanRespCorrections();
        if (m_constants->GetHighPhase()->IsEnabled())
            (void)InitHighPhaseCorrections();
    } catch (...) {
        // Out of memory: the container goes with this object, so the hardware must not keep it.
        m_hw.SetCalibrationConstants(nullptr);
        throw;
    }
    // Registered last, so a failed construction never leaves the context pointing at a destroyed
    // object.
    m_context.calibration = this;
}

cCalibration500::~cCalibration500()
{
    // Cleared only while the entry is still this object; if another controller has registered
    // since, its entry must survive.
    if (m_context.calibration == this)
        m_context.calibration = nullptr;
    // The hardware object outlives this one on a reconnect: it must not keep the tables.
    m_hw.SetCalibrationConstants(nullptr);
    // From here GetActiveChannelCorrection answers null instead of a pointer into the corrections
    // about to be destroyed.
    m_activeCorrection.store(nullptr);
    // Comes after the hardware object has dropped its pointer; the reverse order would leave it
    // holding a freed container for a moment.
    m_constants.reset();
}

// The pointer stays owned by this object and is valid only until its destructor runs.
CalibrationBaseConstants* cCalibration500::GetCalibrationConstants() { return m_constants.get(); }

NormalizationCacheHolders cCalibration500::CacheHolders()
{
    // Only IF holder 0 takes part in the cache; m_ifNorm[1] is neither handed to the load here nor
    // consulted when a correction is prepared.
    return NormalizationCacheHolders::Of(*m_constants, m_ifNorm[0], m_hdrNorm[0]);
}

void cCalibration500::InitializeAfterConnect()
{
    // The status is kept for LastCacheLoadStatus. The IF normalisation step below runs whatever it
    // says and goes by the holder's own validity.
    m_cacheLoadStatus = m_normCache.Load(CacheHolders(), dataManager);
    // A restored IF normalisation serves the RF-path corrections as an alignment's would.
    if (m_ifNorm[0].IsCorrectionValid()) {
        // Only corrections 0 and 1 are marked, since SelectChannelCorrection uses IF normalisation
        // on the RF path alone. Without the available flag it would keep the normalisation
        // switched off.
        for (std::int32_t i = 0; i < 2; ++i) {
            m_corrections[static_cast<std::size_t>(i)].SetIFNormUpdated();
            m_corrections[static_cast<std::size_t>(i)].SetPRBSNormAvailable(true);
        }
    }
    if (m_cacheLoadStatus != noError)
        return;
    // Two switches are set: on the HDR path PrepareChannelCorrection asks GetHDRCorrectionEnable,
    // while on the other paths it asks IsCorrectionEnabled.
    ChannelCorrection& hdr = m_corrections[kHDRCorrection];
    hdr.SetResponseStale();
    hdr.SetHDRCorrectionEnable(true);
    hdr.SetCorrectionEnabled(true);
}

// ---- correction initialisers ----------------------------------------------------------------

Status cCalibration500::InitChannelCorrection(std::int32_t index)
{
    // Indices 0 and 1 read a row of the IF channel response, 2 and 3 the LF path gain. Both
    // branches end in the same frequency and value vectors, so the hand-over below is shared.
    // Index 4, the HDR correction, is refused because its data do not come from these tables.
    if (index < 0 || index > 3)
        return errorParameter;
    ChannelCorrection& cc = m_corrections[static_cast<std::size_t>(index)];
    Numa::VecReal64 freqs, values;
    bool lfPath = false;
    double refFreq = 0.0, shift = 0.0;
    if (index < 2) {
        IFChanRespCalibConstant& table = *m_constants->GetIFChanResp();
        if (!table.IsEnabled())
            return errorCalConfigInvalid;
        // The row's centre and tuning offset come back in the two in/out values.
        refFreq = 1e9;
        double first = 0.0, step = 0.0;
        std::int32_t count = 0;
        float* raw = nullptr;
        bool highSide = false;
        const Status st = table.GetRow(kCal500IFRowOfCorrection[index], &refFreq, &first, &step, &count, &raw, &shift,
                                       &highSide);
        const Cal500Array<float> rowValues(raw);
        if (st != noError)
            return st;
        if (count <= 0 || raw == nullptr)
            return errorFailed;
        const auto n = static_cast<std::size_t>(count);
        freqs = Numa::VecReal64(n);
        // Each frequency is computed from its index rather than by repeated addition, so rounding
        // errors do not pile up. With first = -50e6 and step = 1e6, k = 3 gives -47e6.
        for (std::size_t k = 0; k < n; ++k)
            freqs[k] = first + static_cast<double>(k) * step;
        values = cal500Widen(raw, n);
    } else {
        LFPathGainCalibConstant& table = *m_constants->GetLFPathGain();
        if (!table.OkToUse())
            return errorCalConfigInvalid;
        // Table 0, row 0: the path response at 0 dB attenuation.
        std::int32_t count = 0;
        float* gains = nullptr;
        double* rawFreqs = nullptr;
        double* temps = nullptr;
        // index == 2 asks for the preamplifier-on data and index 3 for the off data, matching the
        // choice in SelectChannelCorrection. The temperatures are not used, but their array is
        // handed over too and must be released.
        const Status st = table.GetCalibDataForPreamp(0, index == 2, 0, &count, &gains, &rawFreqs, &temps);
        const Cal500Array<float> g(gains);
        const Cal500Array<double> f(rawFreqs);
        const Cal500Array<double> t(temps);
        if (st != noError)
            return st;
        if (count <= 0 || gains == nullptr || rawFreqs == nullptr)
            return errorFailed;
        const auto n = static_cast<std::size_t>(count);
        freqs = Numa::VecReal64(n);
        for (std::size_t k = 0; k < n; ++k)
            freqs[k] = rawFreqs[k];
        values = cal500Widen(gains, n);
        lfPath = true;
    }
    // On the LF path refFreq and shift are still 0 here; only the IF table row fills them.
    cc.SetIFResponseData(lfPath, freqs, values, refFreq, shift);
    // Enabled only with data in place: an enabled correction without data would lengthen
    // every acquisition by the filter it cannot apply.
    if (!cc.GetState().responseDataPresent)
        return errorFailed;
    // Corrections 0 and 1 get their band-edge switch in InitRFChanRespCorrections instead, so they
    // have it only when that table loads.
    if (lfPath)
        cc.SetBandEdgeEnable(true);
    cc.SetCorrectionEnabled(true);
    return noError;
}

// Gives corrections 0 and 1 the same two normalisation matrices. They are not enabled here; that
// depends on InitChannelCorrection having accepted their IF response.
Status cCalibration500::InitRFChanRespCorrections()
{
    RFChanRespCalibConstant& table = *m_constants->GetRFChanResp();
    if (!table.IsEnabled())
        return errorCalConfigInvalid;
    for (std::size_t i = 0; i < 2; ++i) {
        Numa::VecReal64 offsets, centres;
        Numa::MatReal32 off, on;
        if (const Status st = table.GetCalibData(offsets, centres, off, on); st != noError)
            return st;
        ChannelCorrection& cc = m_corrections[i];
        // Configuration 0 takes the off matrix and 1 the on matrix, the same numbering
        // GetGainStateForTraceCorrection uses for the preamplifier.
        cc.SetNormalizationData(0, offsets, centres, cal500Widen(off));
        cc.SetNormalizationData(1, offsets, centres, cal500Widen(on));
        cc.SetBandEdgeEnable(true);
    }
    return noError;
}

// An enabled table without valid content is no error: both corrections then receive empty vectors
// and zeros, which replace any earlier response. A failed read returns before the hand-over and
// leaves them unchanged.
Status cCalibration500::InitHighPhaseCorrections()
{
    HighPhaseCalibConstant& table = *m_constants->GetHighPhase();
    if (!table.IsEnabled())
        return errorCalConfigInvalid;
    Numa::VecReal64 freqs, levels, phases;
    double value1 = 0.0, value2 = 0.0;
    if (table.IsValid()) {
        Cal500PhaseRow row;
        if (const Status st = cal500ReadPhaseRow(table, row); st != noError)
            return st;
        const std::size_t n = row.freqs.size();
        freqs = Numa::VecReal64(n);
        for (std::size_t k = 0; k < n; ++k)
            freqs[k] = row.freqs[k];
        levels = cal500Widen(row.levels, n);
        phases = cal500Widen(row.phases, n);
        value1 = row.record.measurementFreq;
        value2 = row.record.fourthValue;
    }
    for (std::size_t i = 0; i < 2; ++i)
        m_corrections[i].SetResponseData(freqs, levels, phases, value1, value2);
    return noError;
}

// Three outcomes: a table that is not valid empties holder 0, a failed read leaves it as it was,
// and a good row replaces its content. No status is answered, so callers must ask the holder
// itself.
void cCalibration500::InitIFNormCorrection()
{
    PRBSNormCalibConstant& table = *m_constants->GetPRBSNorm();
    IFNormCorrection& holder = m_ifNorm[0];
    if (!table.IsValid()) {
        (void)holder.SetNormData(Numa::VecReal64(), Numa::VecReal32(), Numa::VecReal32(), 0.0, 0.0);
        return;
    }
    Cal500PhaseRow row;
    if (cal500ReadPhaseRow(table, row) != noError)
        return;
    const std::size_t n = row.freqs.size();
    Numa::VecReal64 freqs(n);
    Numa::VecReal32 levels(n), phases(n);
    for (std::size_t k = 0; k < n; ++k) {
        freqs[k] = row.freqs[k];
        levels[k] = row.levels[k];
        phases[k] = row.phases[k];
    }
    (void)holder.SetNormData(freqs, levels, phases, row.record.measurementFreq, row.record.fourthValue);
}

// ---- selection and preparation ---------------------------------------------------------------

int cCalibration500::GetGainStateForTraceCorrection()
{
    const RefLevelSettings* ref = m_hw.GetCurrentRefLevelSettings();
    // && binds tighter than ?:, so missing reference-level settings count as preamplifier off and
    // give 0.
    return ref != nullptr && ref->PreampEnable != 0 ? 1 : 0;
}

// The paths are tested in a fixed order: LF wins over HDR, and HDR over the RF path. A tuning with
// both LFPath set and HDRPath 1 therefore gets correction 2 or 3, never 4.
void cCalibration500::SelectChannelCorrection()
{
    const CenterFreqSettings* current = m_hw.GetCurrentFreqSettings();
    // Without current settings a default-constructed record decides, so some correction is
    // selected in any case and the active pointer is not null afterwards.
    const CenterFreqSettings tuning = current != nullptr ? *current : CenterFreqSettings {};
    ChannelCorrection* cc = nullptr;
    if (tuning.LFPath != 0) {
        cc = &m_corrections[rfControl.GetPreampEnable() ? 2 : 3];
        cc->SetIFNormEnable(false);
    } else if (tuning.HDRPath == 1) {
        cc = &m_corrections[kHDRCorrection];
    } else {
        cc = &m_corrections[tuning.RFPathSelected != 0 ? 0 : 1];
        // Needs both the factory PRBS table in force and a normalisation announced through
        // SetPRBSNormAvailable. It is worked out anew at each selection, so a change in either
        // takes effect at the next one.
        cc->SetIFNormEnable(m_constants->GetPRBSNorm()->IsValid() && cc->GetPRBSNormAvailable());
    }
    // Published after the IF normalisation switch is set, so a thread that picks up the new
    // pointer finds the switch already in place.
    m_activeCorrection.store(cc);
}

ChannelCorrectionBase* cCalibration500::GetActiveChannelCorrection() { return m_activeCorrection.load(); }

// Works in three stages: choose the correction, decide whether it is ready, and only then push
// tuning, normalisation and band edges into it.
void cCalibration500::PrepareChannelCorrection(bool* ready)
{
    const CenterFreqSettings* current = m_hw.GetCurrentFreqSettings();
    const CenterFreqSettings tuning = current != nullptr ? *current : CenterFreqSettings {};
    // Requested minus tuned centre: asking for 1.000 GHz with the hardware at 0.998 GHz gives +2
    // MHz. Swapping the operands would flip the sign the correction receives.
    double tuningOffset = tuning.CenterFreq - tuning.TunedCenterFreq;
    double tunedCenterFreq = tuning.TunedCenterFreq;
    const std::uint8_t sideband = tuning.SwapIQ == 1 ? 0 : 1;
    const auto preamp = static_cast<std::uint32_t>(GetGainStateForTraceCorrection());

    const bool useStored = m_useStoredCorrection.load();
    const StoredCorrectionTable& table = storedCorrectionTable;
    // The shortest column sets the count, so the copies further down cannot read past the end of
    // any of the three.
    const std::size_t storedPoints =
        std::min({table.frequencies.size(), table.magnitudes.size(), table.phases.size()});
    if (useStored) {
        // The recorded table is the replay correction's only data: usable while it holds a
        // consistent response.
        m_storedCorrection->SetCorrectionEnabled(storedPoints > 0 && table.frequencies.size() == storedPoints &&
                                                 table.magnitudes.size() == storedPoints &&
                                                 table.phases.size() == storedPoints);
        // Replay bypasses SelectChannelCorrection, so the live corrections keep the IF
        // normalisation switches of their last selection.
        m_activeCorrection.store(m_storedCorrection.get());
    } else {
        SelectChannelCorrection();
    }
    // Both branches have just stored a non-null pointer, which is why it is used without a check.
    ChannelCorrection* cc = m_activeCorrection.load();

    const bool hdrPath = tuning.HDRPath == 1;
    cc->SetHDRPath(hdrPath);
    bool ok = false;
    bool ifNorm = false;
    // The HDR path has its own enable and normalisation holder; ifNorm stays false there, so the
    // shared code below switches IF normalisation off.
    if (hdrPath) {
        ok = cc->GetHDRCorrectionEnable();
        if (ok)
            cc->SetHDRNormCorrection(&m_hdrNorm[0]);
    } else {
        ok = cc->IsCorrectionEnabled();
        ifNorm = cc->GetIFNormEnable();
    }
    // Answered before the early return, so the caller learns the result in either case; a null
    // pointer just means it is not wanted.
    if (ready != nullptr)
        *ready = ok;
    if (!ok)
        return;

    if (useStored) {
        // The recording overrides only the tuning offset and the tuned centre; the sideband, the
        // preamplifier state and the frequency for the band-edge lookup still come from the
        // current settings.
        tuningOffset = table.tuningOffset;
        tunedCenterFreq = table.tunedCenterFreq;
        (void)m_storedCorrection->SetIFResponseCalibration(table.pathFlag != 0, cal500Widen(table.frequencies, storedPoints),
                                                           cal500Widen(table.magnitudes, storedPoints),
                                                           cal500Widen(table.phases, storedPoints));
    }
    cc->SetTuningOffset(tuningOffset);
    cc->SetSidebandFlag(sideband);
    cc->SetTunedCenterFreq(tunedCenterFreq);
    cc->SetPreampEnable(preamp);
    cc->SetIFNormCorrection(&m_ifNorm[0]);
    cc->SetIFNormEnable(ifNorm);

    if (cc->GetBandEdgeEnable()) {
        // Both edges start at -1, which is what the correction receives if the lookup writes
        // nothing.
        double low = -1.0, high = -1.0;
        m_hw.GetBandEdges(tuning.CenterFreq, &low, &high);
        cc->SetBandEdges(low, high);
        double secondLow = -1.0, secondHigh = -1.0;
        // The second lookup frequency comes from the correction itself, and is asked for only
        // after the new tuning has been pushed in.
        m_hw.GetBandEdges(cc->GetSecondBandFreq(), &secondLow, &secondHigh);
        cc->SetSecondBandEdges(secondLow, secondHigh);
    }
}

void cCalibration500::InvalidateChannelCorrections()
{
    for (ChannelCorrection& cc : m_corrections)
        cc.InvalidateExternalCorrection();
}

void cCalibration500::SetExternalGain(double dB)
{
    // Kept here as well so that GetExternalGain can answer without asking a correction.
    m_externalGain.store(dB);
    for (ChannelCorrection& cc : m_corrections)
        cc.SetExternalGain(dB);
}

bool cCalibration500::GetUseStoredCorrection() { return m_useStoredCorrection.load(); }
void cCalibration500::SetUseStoredCorrection(bool use) { m_useStoredCorrection.store(use); }

Status cCalibration500::SelectNormalizationSource(int mode)
{
    // Norm125MHzSelect, Norm10MHzEnable, NormPRBSReset, NrmSourceEnable, NrmSourceSelect,
    // BridgeSwitchSelect, PRBSEnable, PRBSHiResEnable, PRBSOutputDisable, InputSwitchSelect.
    static constexpr bool kRows[6][10] = {
        {false, false, true, false, false, true, false, false, true, true},    // normal signal path
        {false, true, true, true, true, false, false, false, true, false},     // 10 MHz CW
        {true, true, true, true, true, false, false, false, true, false},      // 112 MHz CW
        {false, false, false, false, false, false, true, false, true, false},  // PRBS
        {false, false, false, false, false, false, true, false, false, true},  // PRBS to the input
        {false, false, false, false, false, false, true, true, true, false},   // high-resolution PRBS
    };
    // A mode outside 1 to 5 falls back to row 0, so the index cannot leave the table. Mode 3, for
    // example, sets only PRBSEnable and PRBSOutputDisable, while modes 1 and 2 differ only in
    // Norm125MHzSelect.
    const bool* s = kRows[mode >= 1 && mode <= 5 ? mode : 0];
    // All ten switches are written each time, so nothing of the previous mode lingers. The indices
    // follow the column order listed above the table; reordering a column means changing both.
    rfControl.SetNorm125MHzSelect(s[0]);
    rfControl.SetNorm10MHzEnable(s[1]);
    rfControl.SetNormPRBSReset(s[2]);
    rfControl.SetNrmSourceEnable(s[3]);
    rfControl.SetNrmSourceSelect(s[4]);
    rfControl.SetBridgeSwitchSelect(s[5]);
    rfControl.SetPRBSEnable(s[6]);
    rfControl.SetPRBSHiResEnable(s[7]);
    rfControl.SetPRBSOutputDisable(s[8]);
    rfControl.SetInputSwitchSelect(s[9]);
    return noError;
}

// ---- alignment limits and constant answers ------------------------------------------------------

Status cCalibration500::GetAlignmentTempRiseLimit(double* celsius)
{
    if (celsius == nullptr)
        return errorParameter;
    *celsius = kAlignmentTempLimit;
    return noError;
}

// One limit serves both directions, so a change to the rise limit also changes this one.
Status cCalibration500::GetAlignmentTempFallLimit(double* celsius) { return GetAlignmentTempRiseLimit(celsius); }

Status cCalibration500::GetMinutesForFirstAlignment(std::int32_t* minutes)
{
    if (minutes == nullptr)
        return errorParameter;
    *minutes = kMinutesForFirstAlignment;
    return noError;
}

Status cCalibration500::GetMinutesForOtherAlignment(std::int32_t* minutes)
{
    if (minutes == nullptr)
        return errorParameter;
    *minutes = kMinutesForOtherAlignment;
    return noError;
}

Status cCalibration500::SetTestStationVersion(const char* text)
{
    if (text == nullptr)
        return errorParameter;
    // Called through the class, not through m_constants, so the text is not tied to this object's
    // container.
    CalibConstantBase::SetTestStationVersion(text);
    return noError;
}

Status cCalibration500::GetRefOscCalValue(std::uint32_t* dac)
{
    if (dac == nullptr)
        return errorParameter;
    std::int32_t code = 0;
    const Status st = m_constants->GetRefOsc()->GetDACValue(&code);
    // Written only on success; after a failure the caller's value is unchanged and the table's
    // status is the answer.
    if (st == noError)
        *dac = static_cast<std::uint32_t>(code);
    return st;
}

Status cCalibration500::GetLo1OutputLevel(double freq, std::int32_t* level, std::int32_t* setting)
{
    if (level == nullptr || setting == nullptr)
        return errorParameter;
    // Both pointers are checked before the table is asked; beyond that, the table's own status is
    // passed on unchanged.
    return m_constants->GetLo1OutputPower()->GetOutputLevel(freq, level, setting);
}

Status cCalibration500::GetLo1MFCOutputLevel(double freq, std::int32_t* level, std::int32_t* setting)
{
    if (level == nullptr || setting == nullptr)
        return errorParameter;
    return m_constants->GetLo1MFCOutputPower()->GetOutputLevel(freq, level, setting);
}

}  // namespace KVX500_API
