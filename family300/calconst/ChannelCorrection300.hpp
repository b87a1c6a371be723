#pragma once
// The 300 family's channel correction. From calibration data (the IF channel response
// row of the current path with the RF path gain tables, or one LF path gain row), the IF
// normalisation of the last alignment and the client's external gain and response
// tables, it keeps an estimate of the channel response around the tuned centre and a
// complex FIR filter that inverts it at the current sample rate and bandwidth.
//
// Two modes, fixed by the data given: IF mode (the 28 MHz IF is digitised; the response
// is known on offsets from the centre) and LF mode (the LF input is sampled directly; the
// response is known on absolute frequencies). Every request compares the parameters with
// those of the last computation (doubles bit for bit) and rebuilds only what changed.
//
// Thread safety: the core calls one correction from the IQ reader, run preparation,
// swept set-up and data-file header threads; every public operation takes the object's
// mutex.
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/calkit/correction_design.hpp"
#include "common/channel_correction_base.hpp"
#include "common/norm_correction_base.hpp"
#include "numa/Interpolation.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX300_API {

using KVX_API::Status;

// One IF normalisation: how the IF response changed between the factory reference and
// the last alignment, relative to its middle point.
class IFNormCorrection : public KVX_API::IFNormCorrectionBase {
public:
    IFNormCorrection();
    ~IFNormCorrection() override;

    // The factory reference row; an empty freqs clears it. 302 when the lengths differ.
    Status SetReference(const Numa::VecReal64& freqs, const Numa::VecReal64& response, double centreFreq,
                        double tuningOffset, std::uint8_t lo1HighSide);
    // The response measured by an alignment; with a reference held, the normalisation
    // becomes (response - reference) minus its middle value. 302 (nothing changed) when
    // the response does not match the reference's length.
    Status Update(const Numa::VecReal64& freqs, const Numa::VecReal64& response, double temperature);
    // False until a normalisation is ready. The normalisation comes reversed when
    // lo1HighSide differs from the reference row's side.
    bool GetNormalization(Numa::VecReal64* freqs, Numa::VecReal64* norm, double* centreFreq, double* tuningOffset,
                          std::uint8_t lo1HighSide) const;
    bool IsReady() const;

private:
    mutable std::mutex m_mutex;
    bool m_referenceSet = false;
    bool m_normReady = false;
    std::uint8_t m_referenceLO1HighSide = 0;
    Numa::VecReal64 m_freqs;  // reference frequencies minus the reference centre
    Numa::VecReal64 m_reference;  // dB
    double m_referenceTuningOffset = 0.0;
    double m_referenceCentreFreq = 0.0;
    Numa::VecReal64 m_latest;  // dB
    Numa::VecReal64 m_norm;  // dB
    Numa::VecReal64 m_normReversed;  // dB
};

class ChannelCorrection : public KVX_API::ChannelCorrectionBase {
public:
    enum Mode : std::uint8_t { kModeIF = 0, kModeLF = 1 };

    // Limits and constants of the design.
    static constexpr double kIFCentre = 28e6;  // the digitised IF, added to reported frequencies
    static constexpr double kLowFreqLimit = 35e6;  // below it the IF response gets the low-frequency correction
    static constexpr double kBwThresholdIF = 40000.0;  // filtering only above these bandwidths
    static constexpr double kBwThresholdLF = 10000.0;
    static constexpr std::int32_t kMaxTaps = 1001;
    static constexpr std::int32_t kMinTaps = 101;
    static constexpr std::int32_t kFftLength = 1024;  // minimum-phase grid
    static constexpr std::int32_t kHalfLength = 512;
    static constexpr double kDesignMargin = 3e6;  // response kept beyond the band edges, Hz
    static constexpr double kLfGridStep = 1000.0;  // the LF response's grid round 0 Hz
    static constexpr std::int32_t kLfGridPoints = 31;
    static constexpr double kLfZeroDrop = 0.5;  // dB below the first LF point at 0 Hz

    ChannelCorrection();
    ~ChannelCorrection() override;

    // --- calibration data (the calibration controller) -------------------------------
    // A response row: absolute frequencies (strictly increasing) and dB values, with the
    // row's centre, tuning offset and LO1 side. An empty row leaves the correction
    // transparent (0). A malformed row (lengths differ, not finite, not increasing, fewer
    // than two points, or an LF row of fewer than three) also leaves it transparent, is
    // logged once and answers 302.
    Status SetResponseData(std::uint8_t mode, const Numa::VecReal64& freqs, const Numa::VecReal64& values,
                           double centreFreq, double tuningOffset, std::int32_t lo1HighSide);
    // The same with the RF path gain tables (a row per path index, a column per gain
    // frequency). Tables whose shape does not match their frequencies are not used (302).
    Status SetIFResponseData(std::uint8_t mode, const Numa::VecReal64& freqs, const Numa::VecReal64& values,
                             double centreFreq, double tuningOffset, std::int32_t lo1HighSide,
                             const Numa::VecReal64& gainFreqs, const Numa::MatReal64& gainMatrix);
    // A correction read back from a recorded file: magnitudes in dB, phases in degrees.
    // Switches the object into playback until the next SetResponseData.
    Status SetPlaybackResponse(std::uint8_t mode, const Numa::VecReal32& freqs, const Numa::VecReal32& magnitudes,
                               const Numa::VecReal32& phasesDeg);

    // --- the interface -------------------------------------------------------------------
    Status GetChannelResponse(Numa::VecReal32& freqs, Numa::VecReal32& magnitudes, Numa::VecReal32& phases) override;
    void SetSampleRateAndBandwidth(double sampleRate, double bandwidth) override;
    std::uint32_t GetFilterLength() override;
    std::uint32_t GetFilterDelay() override;
    void SetTuningOffset(double hz) override;
    // The LO1 side of the current tuning (non-zero: high side).
    void SetCenterFreqFlag(std::uint8_t lo1HighSide) override;
    void SetTunedCenterFreq(double hz) override;
    // The RF path index of the current gain settings (the gain-table row).
    void SetPreampEnable(std::uint32_t pathIndex) override;
    // The family's own IF normalisation (null: none).
    using KVX_API::ChannelCorrectionBase::SetIFNormCorrection;
    void SetIFNormCorrection(IFNormCorrection* correction);
    bool GetIFNormEnable() override { return true; }
    void SetIFNormEnable(bool enable) override;
    void SetTraceFrequencies(double first, double step, std::uint32_t count) override;
    bool IsCorrectionEnabled() override;
    void SetCorrectionEnabled(bool enable) override;
    bool GetBandEdgeEnable() override { return false; }
    // The in-band gain slope from the RF path gain tables at every tuning.
    void SetBandEdgeEnable(bool enable) override;
    void SetExternalCorrection(std::shared_ptr<KVX_API::ExternalCorrectionBase> correction) override;
    void InvalidateExternalCorrection() override;
    void SetExternalGain(double dB) override;
    // The gain-table points the gain-slope fit uses.
    void SetBandIndices(std::int32_t first, std::int32_t last) override;
    Status GetTraceCorrection(Numa::VecReal64& powerRatios) override;
    // out gets in corrected, from input sample GetFilterDelay() + (taps - 1)/2 on and
    // GetFilterLength() samples shorter; 302 with an empty out for a shorter input.
    Status ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in) override;
    Status GetChannel(std::unique_ptr<KVX_API::ChannelCorrectionFilterBase>& out) override;
    void SetIFNormUpdated() override;

    // This family's names of the operations above.
    void SetLO1HighSide(std::int32_t side) { SetCenterFreqFlag(static_cast<std::uint8_t>(side != 0)); }
    void SetGainSlopeEnable(bool enable) { SetBandEdgeEnable(enable); }
    void MarkExternalCorrectionChanged() { InvalidateExternalCorrection(); }
    void SetGainSlopePointRange(std::int32_t first, std::int32_t last) { SetBandIndices(first, last); }
    void MarkIFNormUpdated() { SetIFNormUpdated(); }

    // What the last computation left, for tests and diagnostics.
    struct State {
        std::uint8_t mode = 0;
        bool dataPresent = false, playbackActive = false;
        double tuningOffset = 0.0;
        std::int32_t pathIndex = 0;  // gain-table row of the current gains
        std::int32_t gainPointFirst = 0, gainPointLast = 0;  // the gain-slope fit's points
        Numa::VecReal64 chFreqs, chMagnitude, chPhase;
        Numa::VecReal64 lowFreqCorrection;
        Numa::VecReal64 pbFreqs, pbMagnitude, pbPhase;
        Numa::VecCplx64 taps;
        double ifLevelCorrectionAtOffsetFreq = 1.0;
        double playbackLevelFactor = 1.0;
        double extResponseFactorAtCF = 1.0;
        double lfLevelAtCF = 0.0;
        std::uint64_t responseBuilds = 0;  // BuildIFResponse / BuildLFResponse runs
        std::uint64_t designs = 0;  // filter redesigns
        std::uint64_t traceBuilds = 0;
    };
    State GetState() const;

private:
    // The LF response as BuildLFResponse derives it.
    struct LFResponse {
        Numa::VecReal64 freqs, magnitude, phase, extResponse;
    };

    bool dataUsable() const { return m_ifDataPresent || m_playbackActive; }
    std::uint32_t filterDelay() const;
    bool aboveThreshold() const;
    Status updateIfNeeded();
    // Rebuilds the response when a compared parameter changed; changed tells whether it did.
    Status updateResponse(bool& changed);
    Status updateResponseIF(bool& changed);
    Status updateResponseLF(bool& changed);
    void adjustChannelResponse();
    Status updateExternalIF();

    // Response estimation and filter design.
    Status buildIFResponse(std::int32_t side, const Numa::VecReal64& correction);
    Status estimateResponse(double offset, const Numa::VecReal64& values, const Numa::VecReal64& correction,
                            std::int32_t side, Numa::VecReal64& freqs, Numa::VecReal64& magnitude);
    Status lowFreqCorrection(Numa::VecReal64& out);
    Status gainSlopeCorrection(Numa::VecReal64& out);
    Status buildLFResponse(bool forReport, LFResponse& r);
    Status prepareIF();
    Status prepareLF();
    Status designIF();
    Status designLF();
    Status externalResponseAt(const Numa::VecReal64& freqs, Numa::VecReal64& negatedDb);
    void installTaps();
    void logOnce(bool& flag, const char* what);

    mutable std::mutex m_mutex;

    // Parameters of the last computation (NaN: never computed).
    double m_prevTuningOffset;
    std::int32_t m_prevLO1HighSide = -1;
    std::int32_t m_prevPathIndex = -1;
    double m_prevSampleRate;
    double m_prevBandwidth;
    double m_prevTunedCF;
    bool m_prevSlopeWanted = false;  // gain slope or low-frequency correction at the last build

    bool m_correctionEnabled = false;
    bool m_ifNormEnabled = false;
    bool m_responseStale = true;
    bool m_traceStale = true;
    bool m_forceRebuild = true;  // data or a response option changed
    bool m_gainSlopeEnabled = false;

    std::shared_ptr<KVX_API::ExternalCorrectionBase> m_externalCorrection;
    Numa::VecReal64 m_extResponse;  // dB, relative to the centre
    Numa::VecReal64 m_extResponseShifted;  // dB
    double m_extResponseAtCF = 0.0;
    double m_extResponseFactorAtCFBase = 1.0;  // from the centre value alone
    double m_extResponseFactorAtCF = 1.0;  // with the tuning offset's share
    double m_extGainDb = 0.0;
    double m_extGainFactor = 1.0;

    std::uint8_t m_mode = kModeIF;
    double m_tunedCF = 0.0;
    double m_tuningOffset = 0.0;
    std::int32_t m_lo1HighSide = 0;
    double m_sampleRate = 0.0;
    double m_bandwidth = 0.0;

    Numa::VecReal64 m_respFreqs, m_respValues;
    double m_respCentreFreq = 0.0;
    double m_respTuningOffset = 0.0;
    std::int32_t m_respLO1HighSide = 0;
    std::int32_t m_gainPointFirst = 0;
    std::int32_t m_gainPointLast = -1;
    Numa::VecReal64 m_respOffsets;

    Numa::VecReal64 m_pbFreqs, m_pbMagnitude, m_pbPhase;

    IFNormCorrection* m_ifNorm = nullptr;

    Numa::MatReal64 m_gainMatrix;
    Numa::VecReal64 m_gainFreqs;
    bool m_gainTablesPresent = false;
    std::int32_t m_pathIndex = 0;

    double m_traceFirst = -1.0, m_traceStep = -1.0, m_traceCentre = 0.0;
    std::uint32_t m_traceCount = 0;
    // The grid and tuning the trace correction was last computed for.
    double m_prevTraceFirst, m_prevTraceStep, m_prevTraceTunedCF;
    std::int64_t m_prevTraceCount = -1;
    std::int32_t m_prevTracePath = -1;

    Numa::VecReal64 m_chFreqs, m_chMagnitude, m_chPhase;
    Numa::VecReal64 m_invMagnitude, m_invPhase, m_designFreqs, m_designReal, m_designImag;
    Numa::VecReal64 m_lowFreqCorrection;
    Numa::VecReal64 m_tracePowerRatios;  // GLW trace correction, power ratio per trace point

    Numa::VecCplx64 m_taps;
    KVX_API::chdesign::TapFilter m_filter;  // m_taps, with the record level riding in them
    double m_ifLevelCorrectionAtOffsetFreq = 1.0;

    // Spline workspaces, each kept for the grid it mostly meets so that its factorised
    // system is reused from design to design: the response offsets, the design band, and
    // the level's points round the offset; and the minimum phase's workspace.
    Numa::Spline m_spline, m_designSpline, m_levelSpline;
    KVX_API::chdesign::MinimumPhaseWork m_minPhase;
    Numa::VecReal64 m_levelRatio;  // designIF: the response round the offset as a voltage ratio
    // Response and design buffers kept from build to build: the row and its shifted
    // offsets, the response being built (swapped with m_ch*), and the design spectrum.
    Numa::VecReal64 m_workRow, m_workShifted, m_workValues, m_workFreqs, m_workMagnitude, m_workPhase;
    Numa::VecCplx64 m_spectrum;
    Numa::CubicHermiteInterpolation m_hermite;

    bool m_ifDataPresent = false;
    bool m_playbackActive = false;
    double m_playbackLevelFactor = 1.0;
    double m_lfLevelAtCF = 0.0;
    bool m_externalChanged = false;
    bool m_ifNormUpdated = false;

    bool m_loggedNormLength = false;  // a normalisation of the wrong length is logged once

    std::uint64_t m_responseBuilds = 0;
    std::uint64_t m_designs = 0;
    std::uint64_t m_traceBuilds = 0;
};

}  // namespace KVX300_API
