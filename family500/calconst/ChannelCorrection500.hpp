#pragma once
// The 500/600 family's channel correction. From the factory IF response (or the LF-path
// gain response), the IF or HDR normalisation of the last alignment, the high-band phase,
// the RF channel response across the band and the client's external-loss tables it keeps
// the channel response of the current tuning, designs the complex FIR that undoes it for
// the next acquisition and hands the acquisition code its level, IQ and trace corrections.
//
// Everything is lazy: a request compares the parameters with those the response and taps
// were computed for (doubles bit for bit) and rebuilds only what changed.
//
// Thread safety: the run preparation, the IQ block reader, the GLW set-up and the
// IF-stream and data-file-header threads reach the active correction; every public
// operation takes the object's mutex (recursive, since some operations answer through
// others, e.g. GetFilterLength through the virtual GetFilterDelay).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/calkit/correction_design.hpp"
#include "common/channel_correction_base.hpp"
#include "common/external_correction_base.hpp"
#include "common/family_types.hpp"
#include "numa/Interpolation.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

class IFNormCorrection;
class HDRNormCorrection;

class ChannelCorrection : public KVX_API::ChannelCorrectionBase {
public:
    // The digitised final IF of the RF path, added to the frequencies it reports.
    static constexpr double kFinalIF = 28e6;
    // Phase points of the high-band phase data (those of the IF reference response).
    static constexpr std::size_t kHighPhasePoints = 915;
    // The high band: kHighBandLow <= centre frequency < kHighBandHigh.
    static constexpr double kHighBandLow = 4000500000.0;
    static constexpr double kHighBandHigh = 7500500000.0;
    // The LF near-zero segment: points 1 kHz apart, 0 Hz this far below the first point.
    static constexpr double kLfFineStep = 1000.0;
    static constexpr double kLfZeroDropDb = 0.5;

    ChannelCorrection();
    ~ChannelCorrection() override;

    // --- the interface, in slot order ----------------------------------------------------
    // Always 0: on a failure of the computation the grid with a zero response.
    KVX_API::Status GetChannelResponse(Numa::VecReal32& freqs, Numa::VecReal32& magnitudes,
                                       Numa::VecReal32& phases) override;
    void SetSampleRateAndBandwidth(double sampleRate, double bandwidth) override;
    std::uint32_t GetFilterLength() override;
    std::uint32_t GetFilterDelay() override;
    void SetTuningOffset(double hz) override;
    void SetCenterFreqFlag(std::uint8_t flag) override;
    void SetSidebandFlag(std::uint8_t flag) override;
    void SetTunedCenterFreq(double hz) override;
    void SetPreampEnable(std::uint32_t state) override;
    // The family's own IF normalisation (null: none).
    using KVX_API::ChannelCorrectionBase::SetIFNormCorrection;
    void SetIFNormCorrection(IFNormCorrection* correction);
    bool GetIFNormEnable() override;
    void SetIFNormEnable(bool enable) override;
    void SetTraceFrequencies(double first, double step, std::uint32_t count) override;
    bool IsCorrectionEnabled() override;
    void SetCorrectionEnabled(bool enable) override;
    bool GetBandEdgeEnable() override;
    void SetBandEdgeEnable(bool enable) override;
    bool GetPRBSNormAvailable() override;
    void SetPRBSNormAvailable(bool available) override;
    bool GetHDRPath() override;
    void SetHDRPath(bool hdrPath) override;
    bool GetHDRCorrectionEnable() override;
    void SetHDRCorrectionEnable(bool enable) override;
    // The family's own HDR normalisation (null: none).
    using KVX_API::ChannelCorrectionBase::SetHDRNormCorrection;
    void SetHDRNormCorrection(HDRNormCorrection* correction);
    void SetExternalCorrection(std::shared_ptr<KVX_API::ExternalCorrectionBase> correction) override;
    void InvalidateExternalCorrection() override;
    void SetExternalGain(double dB) override;
    void SetBandEdges(double low, double high) override;
    double GetSecondBandFreq() override;
    void SetSecondBandEdges(double low, double high) override;
    void SetBandIndices(std::int32_t first, std::int32_t second) override;
    KVX_API::Status GetTraceCorrection(Numa::VecReal64& powerRatios) override;
    KVX_API::Status ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in) override;
    KVX_API::Status GetChannel(std::unique_ptr<KVX_API::ChannelCorrectionFilterBase>& out) override;
    void SetIFNormUpdated() override;

    // --- input data (the alignment controller) -------------------------------------------
    // The factory IF response (RF path) or LF-path gain response (LF path). Empty or
    // mismatched vectors leave the correction without response data and keep the old points.
    void SetIFResponseData(bool lfPath, const Numa::VecReal64& freqs, const Numa::VecReal64& values, double refFreq,
                           double shift);
    // RF channel-response record 1 when which is 1, else record 0.
    void SetNormalizationData(std::uint8_t which, const Numa::VecReal64& offsetFreqs,
                              const Numa::VecReal64& centreFreqs, const Numa::MatReal64& values);
    // The high-band phase data; a phase of other than kHighPhasePoints points, or no IF
    // reference response, is refused (the high-band phase stays invalid).
    void SetResponseData(const Numa::VecReal64& freqs, const Numa::VecReal64& second, const Numa::VecReal64& phase,
                         double value1, double value2);
    // Phase detrending in place: the deviation from its least-squares straight line.
    void SetPhaseData(Numa::VecReal64& phase, bool unwrap);
    // New HDR normalisation data.
    void SetResponseStale();
    // A response recorded in a data file, as GetChannelResponse reported it. 0, or 302
    // (nothing changed) when the three vectors differ in length; an empty record leaves
    // the correction without a recorded response.
    KVX_API::Status SetIFResponseCalibration(bool lfPath, const Numa::VecReal64& freqs,
                                             const Numa::VecReal64& magnitudes, const Numa::VecReal64& phasesDeg);

    // What the correction holds, for tests and diagnostics.
    struct State {
        bool correctionEnabled = false, ifNormEnable = false, prbsNormAvailable = false;
        bool filterStale = true, traceStale = true, bandEdgeEnable = false, extCorrectionEnable = true;
        bool hdrPath = false, hdrCorrectionEnable = false, lfPath = false, sidebandFlag = true;
        bool responseDataPresent = false, storedResponsePresent = false, highPhaseValid = false;
        bool extCorrectionStale = false, hdrNormUpdated = false, ifNormUpdated = false;
        double extGainDb = 0.0, correctionFactor = 1.0;
        double extValueAtCF = 0.0, correctionFactorAtCF = 1.0;
        double ctrFreqHz = 0.0, tuningOffset = 1e10, sampleRate = 0.0, bandwidth = 0.0;
        std::uint32_t preampState = 0;
        double refFreq = 0.0, responseShift = 0.0;
        double bandEdgeLow = 0.0, bandEdgeHigh = 0.0, secondBandEdgeLow = 0.0, secondBandEdgeHigh = 0.0;
        Numa::VecReal64 ifFreqs, ifValues, grid;
        Numa::VecReal64 storedFreqs, storedMagnitudes, storedPhases;
        Numa::VecReal64 highPhaseFreqs, highPhaseDeviation;
        Numa::VecReal64 rfOffsetFreqs[2], rfCentreFreqs[2];
        Numa::MatReal64 rfValues[2];
        Numa::VecReal64 respFreqs, respMagnitudes, respPhases, rfChanResponse;
        Numa::VecReal64 extResponse, extResponseInterp;
        double lfLevelCorrectionAtCF = 0.0, ifLevelCorrectionAtOffsetFreq = 1.0;
        std::int32_t fftSize = 1024, halfFftSize = 512;
        std::uint64_t responseUpdates = 0;  // response recomputations by UpdateChannelResponse
    };
    State GetState() const;

    // The response that the correction must undo, brought up to date; updated tells
    // whether it was recomputed. For tests and diagnostics; the correction operations
    // call the same internally.
    KVX_API::Status RefreshChannelResponse(bool& updated);

private:
    // Parameters the current response and taps were computed for.
    struct MsmtParams {
        double tuningOffset = -1.0;
        std::uint32_t preampState = 0xFFFFFFFFu;
        double sampleRate = -1.0;
        double bandwidth = -1.0;
        double ctrFreqHz = -1.0;
        std::uint32_t sidebandFlag = 0xFFFFFFFFu;
        double crCtrFreqHz() const { return ctrFreqHz; }
    };
    struct ExtResponse {
        Numa::VecReal64 response;      // dB on the grid, relative to its centre point
        Numa::VecReal64 interpolated;  // dB, the same at the grid shifted by the tuning offset
        double valueAtCF = 0.0;        // dB
        double correctionFactorAtCF = 1.0;
    };
    struct ExtGain {
        double dB = 0.0;
        double correctionFactor = 1.0;
    };
    struct IFResponseData {
        Numa::VecReal64 freqs;   // Hz, as stored in the constant
        Numa::VecReal64 values;  // dB
        double refFreq = 0.0;    // Hz, maps to baseband zero
        double shift = 0.0;      // Hz
        double secondBandLow = 0.0, secondBandHigh = 0.0;
        double bandLow = 0.0, bandHigh = 0.0;
        Numa::VecReal64 grid;  // Hz, baseband on the RF path
    };
    struct StoredResponse {
        Numa::VecReal64 freqs, magnitudes, phases;
    };
    struct HighPhaseData {
        Numa::VecReal64 freqs;  // Hz, baseband
        Numa::VecReal64 second;
        double value1 = 0.0, value2 = 0.0;
        Numa::VecReal64 deviation;  // rad
    };
    struct RFChanResponse {
        Numa::VecReal64 offsetFreqs;  // Hz
        Numa::VecReal64 centreFreqs;  // Hz
        Numa::MatReal64 values;       // dB, row per centre frequency, column per offset
    };
    struct TraceParams {
        double centre = 0.0;
        double prevFirst = 0.0, prevStep = 0.0;
        std::uint32_t prevCount = 0;
        double first = -1.0, step = -1.0;
        std::uint32_t count = 0xFFFFFFFFu;
        double computedCtrFreqHz = -1.0;
        std::uint32_t computedPreampState = 0xFFFFFFFFu;
    };

    // --- response build (callers hold the mutex) ---------------------------------------
    KVX_API::Status UpdateChannelResponse(bool& updated);
    KVX_API::Status ComputeRFPathResponse(Numa::VecReal64& f, Numa::VecReal64& m, Numa::VecReal64& p,
                                          double tuningOffset, const Numa::VecReal64& grid,
                                          const Numa::VecReal64& values, double shift, bool reporting);
    // Fills the response vectors; when reporting, f, m and p get the reported response
    // and the correction's own response stays as it was.
    KVX_API::Status ComputeLFPathResponse(bool reporting, Numa::VecReal64* f = nullptr, Numa::VecReal64* m = nullptr,
                                          Numa::VecReal64* p = nullptr);
    void ComputeRFChannelResponse();
    void ApplyStoredResponse();
    KVX_API::Status ComputeMinimumPhase(const Numa::VecReal64& f, const Numa::VecReal64& m, Numa::VecReal64& p);
    // The external correction's values at f, negated (dB); 0 dB without an external correction.
    KVX_API::Status NegatedExternalValues(const Numa::VecReal64& f, Numa::VecReal64& out);
    bool InHighBand() const;
    void LogCentreChange() const;

    // --- filter design and corrections (callers hold the mutex) -------------------------
    KVX_API::Status UpdateCorrectionFilter();
    KVX_API::Status PrepareRFPathDesign();
    KVX_API::Status DesignRFPathFilter();
    KVX_API::Status PrepareLFPathDesign();
    KVX_API::Status DesignLFPathFilter();
    static double MinimumSpacing(const Numa::VecReal64& f);
    static void FindBandIndices(const Numa::VecReal64& x, double lo, double hi, std::int32_t& first,
                                std::int32_t& last);
    static void ExtendBeyondBand(Numa::VecReal64& out, const Numa::VecReal64& z, const Numa::VecReal64& v,
                                 const Numa::VecReal64& x, std::int32_t first, std::int32_t last);
    KVX_API::Status ComputeTraceCorrection();
    bool HasData() const { return m_responseDataPresent || m_storedResponsePresent; }

    // One lock per correction around its public operations.
    mutable std::recursive_mutex m_mutex;

    MsmtParams m_msmtParams;
    bool m_correctionEnabled = false;
    bool m_ifNormEnable = false;
    bool m_prbsNormAvailable = false;
    bool m_filterStale = true;
    bool m_traceStale = true;
    bool m_bandEdgeEnable = false;
    bool m_extCorrectionEnable = true;
    std::shared_ptr<KVX_API::ExternalCorrectionBase> m_extCorrection;
    ExtResponse m_extResponse;
    ExtGain m_extGain;
    bool m_hdrPath = false;
    bool m_hdrCorrectionEnable = false;
    bool m_lfPath = false;
    double m_ctrFreqHz = 0.0;
    double m_tuningOffset = 1e10;
    bool m_sidebandFlag = true;
    double m_sampleRate = 0.0;
    double m_bandwidth = 0.0;
    IFResponseData m_ifResponse;
    StoredResponse m_storedResponse;
    IFNormCorrection* m_ifNormCorrection = nullptr;
    HDRNormCorrection* m_hdrNormCorrection = nullptr;
    HighPhaseData m_highPhase;
    bool m_highPhaseValid = false;
    RFChanResponse m_rfChanResp[2];
    std::uint32_t m_preampState = 0;
    TraceParams m_trace;
    std::int32_t m_fftSize = 1024;
    std::int32_t m_halfFftSize = 512;

    // The channel response (Hz baseband, dB, rad).
    Numa::VecReal64 m_respFreqs, m_respMagnitudes, m_respPhases;
    // The design's target (dB, rad) and the RF channel-response term (dB on the grid).
    Numa::VecReal64 m_targetMagnitudes, m_targetPhases;
    Numa::VecReal64 m_rfChanResponse;
    // GLW trace correction, power ratio per trace point.
    Numa::VecReal64 m_tracePowerRatios;
    // Design grid and complex target.
    Numa::VecReal64 m_designFreqs, m_targetReal, m_targetImag;

    std::uint32_t m_rfMaxTaps = 1001;
    std::uint32_t m_rfMinTaps = 101;
    std::uint32_t m_lfMaxTaps = 1001;
    std::uint32_t m_lfMinTaps = 101;
    double m_rfBwThreshold = 40000.0;
    double m_lfBwThreshold = 10000.0;

    Numa::VecCplx64 m_taps;  // centred
    std::uint64_t m_tapsDesigns = 0;  // counts the designs that set m_taps
    // ApplyToIQ's filter between calls: a call takes it under the lock, filters outside it
    // and puts it back while it still holds the current design (m_iqFilterDesign), so a
    // record costs no new filter; a call that finds none builds its own.
    std::unique_ptr<KVX_API::chdesign::TapFilter> m_iqFilter;
    std::uint64_t m_iqFilterDesign = 0;
    double m_ifLevelCorrectionAtOffsetFreq = 1.0;

    // DSP objects owned by the correction.
    std::unique_ptr<Numa::CubicHermiteInterpolation> m_hermite;
    std::unique_ptr<Numa::Spline> m_spline;
    std::unique_ptr<Numa::FIRFilter> m_fir;
    std::unique_ptr<Numa::FT> m_ft;
    // The minimum phase's workspace, kept from computation to computation.
    KVX_API::chdesign::MinimumPhaseWork m_minPhase;
    // Filter design workspaces: the spline onto the tap grid (its design points seldom
    // change, so its factorised system is kept) and the level's spline and values.
    Numa::Spline m_designSpline, m_levelSpline;
    Numa::VecReal64 m_levelWork;

    bool m_responseDataPresent = false;
    bool m_storedResponsePresent = false;
    double m_lfLevelCorrectionAtCF = 0.0;  // dB
    bool m_extCorrectionStale = false;
    bool m_hdrNormUpdated = false;
    bool m_ifNormUpdated = false;

    std::uint64_t m_responseUpdates = 0;
};

}  // namespace KVX500_API
