#pragma once
// Persistence ("GLW") processing of real IF samples: a persistence bitmap, spectrum
// traces and spectrogram lines over a span around a centre in the digitised IF.
//
// Passes. Apply takes one block of real ADC samples (full scale 1.0) per pass with the
// time stamp of its first sample (ticks at the time-stamp rate), a trigger flag, the
// backlog (seconds of samples still waiting) and the block's status word. A pass cuts
// the block into spectra: windowed (4-term Blackman-Harris, scalloping 0.83 dB, noise
// bandwidth 2.004 bins) transforms of fftLength samples, fftStep = fftLength / 2 apart.
// GetSettings' passSamples is what a pass wants: (spectraPerPass - 1) * fftStep +
// fftLength samples; Apply works on however many whole spectra the block holds.
//
// Plan. fftLength is the smallest 2-3-5 smooth length whose noise bandwidth
// 2.004 * adcRate / fftLength is at most the resolution bandwidth (64 to 2^20 points);
// actualRBW is that noise bandwidth. A pass transforms at most 2^20 points in all
// (spectraPerPass = 2^20 / fftLength, at least 1). The pass interval
// (GetDynamicFFtInterval, the fifth GetSettings output) is the time between passes the
// caller should keep: at least 50 ms, at least one pass's samples, and at least twice
// the processing time of the recent passes (measured), so a slow machine is never
// flooded. coverage = passSamples / (interval * adcRate), the share of the signal seen.
//
// Levels. Volts = sample * gainScaling (UpdateSignalPathGainFlatness; 1.0 until set);
// a sine of peak amplitude A reads A^2 / (2 * 50 ohm) at its frequency, within the
// window's scalloping. Trace point i sits at fcenter - span/2 + i * span / (width - 1)
// in the IF; its value is the largest bin power in the cell of +-half a point spacing
// around it (power interpolated between the two nearest bins when no bin falls in the
// cell) times flatness[i] (the gain-flatness vector is a power ratio per trace point;
// ones until set, and ignored unless it has the trace's length). Frequencies
// outside 0 .. adcRate/2 take the nearest edge bin.
//
// Vertical units (the C interface's SPECTRUM_UNIT_ numbers): 0 dBm, 1 W, 2 V (rms),
// 3 A (rms), 4 dBmV, all at 50 ohm. Traces and the bitmap's amplitude axis use the
// unit; spectrogram lines always hold dBm.
//
// Bitmap. width x height float hit counts, row-major, row 0 at topLevel and row
// height - 1 at bottomLevel (linear in the unit); every spectrum adds one hit per column,
// in the row of the column's level (levels beyond either end land in the end row).
// Persistence: with infinite persistence hits only accumulate; otherwise, before a
// pass's hits are added, the bitmap is multiplied by exp(-dt / persistenceTime), dt the
// time between this pass's and the previous pass's time stamps; persistenceTime <= 0
// keeps only the newest pass. With triggeredOnly, passes without the trigger flag change
// nothing but the counters.
//
// Spectrum traces (kTraceCount, each by SetSpectrumTraceType):
//   kTraceOff      no trace (its pointer in the frame buffer is null)
//   kTraceNormal   the pass's last spectrum
//   kTraceMaxHold  the largest value since the last reset or settings change
//   kTraceMinHold  the smallest value since the last reset or settings change
//   kTraceAverage  the power mean of the pass's spectra
//   kTraceMax      the largest value of the pass
//   kTraceMin      the smallest value of the pass
// Defaults: trace 0 normal, trace 1 max hold, trace 2 off.
//
// Spectrogram. High-resolution lines at the transform's own bin spacing, covering
// fcenter + lowOffset .. fcenter + highOffset (both 0: the span), clipped to the
// span. lineInterval <= 0: one line per pass, of the spectra the bitmap and traces take
// (the first spectraPerPass), stamped at its first sample. Otherwise lines take every
// spectrum of the block (a caller that hands over every sample gets lines over the whole
// signal), and the stamp clock is cut into intervals of lineInterval (interval k from
// k * lineInterval); a line combines every spectrum whose first sample is stamped within
// its interval, across passes, and is stamped at the interval's start, so lines lie whole
// intervals apart (one apart where no samples are missing); an interval no spectrum falls
// in makes no line (where passes come further apart than the interval, one line a pass).
// A line is made once a block reaches its interval's end, a spectrum of another interval
// comes, or the stamps step back (a replay's turn: a recording shorter than the interval
// gives a line a turn). Spectra combine per bin by
// the spectrogram trace type (normal: last, max/min hold and max/min: largest/smallest,
// average: power mean). Values are int16 hundredths of a dBm (clamped to +-327.67 dBm).
// A line's trigger flag is set when a pass with the flag gave it a spectrum. lineCount
// lines are kept (1 to 10,000; 0 selects 1,000).
// Lines take the gain scaling and the flatness, each bin the power ratio of its place on
// the trace grid (linear between points, the end points beyond them).
//
// Frame buffers. After each pass (with the spectrum or the spectrogram configured)
// the bitmap, the traces in the unit and the spectrogram position are published as a
// frame buffer unless the client holds one: IsFrameBufferAvailable tells whether one is
// waiting; GetFrameBuffer hands it out and holds it (its memory stays unchanged until
// FinishFrameBuffer or the next GetFrameBuffer); FinishFrameBuffer lets the next pass
// publish again. Spectrogram lines are numbered within the latest frame buffer handed
// out: 0 the oldest held, GetSogramHiResLineCountWithLatestFrame() - 1 the newest; a
// line overwritten since then reads empty.
//
// Any settings change (SetParameters, Configure, SetFcenter, SetSogramParameters, a
// trace type) restarts the processing: bitmap, holds, lines and counters start over,
// and a pass already under way is discarded. So does ResetGLw.
//
// Threads: Apply runs on one thread at a time (the feeding worker); every other
// operation may run on any thread beside it. Out-of-range settings are clamped, never
// refused (GetSettings reports what is in force).
#include <cstdint>
#include <memory>
#include <vector>

#include "numa/Vec.hpp"

namespace Numa {

class GLwProcessing {
public:
    enum TraceType : std::uint32_t {
        kTraceOff = 0,
        kTraceNormal = 1,
        kTraceMaxHold = 2,
        kTraceMinHold = 3,
        kTraceAverage = 4,
        kTraceMax = 5,
        kTraceMin = 6,
    };
    static constexpr int kTraceCount = 3;
    static constexpr double kMaxSpan = 40e6;
    static constexpr std::size_t kMinFFTLength = 64;
    static constexpr std::size_t kMaxFFTLength = std::size_t {1} << 20;
    static constexpr std::size_t kPassPoints = std::size_t {1} << 20;
    static constexpr double kMinInterval = 0.05;
    static constexpr double kWindowNoiseBandwidthBins = 2.004;
    static constexpr double kWindowScallopingdB = 0.83;
    static constexpr int kMaxSogramLines = 10000;

    // What a frame buffer holds; pointers stay valid while the buffer is held.
    struct FrameBuffer {
        std::uint32_t passCount = 0;  // passes folded into this frame
        std::uint64_t frameNumber = 0;  // frames published since the last reset (this one included)
        std::uint64_t fftCount = 0;  // spectra folded into this frame
        std::uint64_t fftCountTotal = 0;  // spectra since the last reset
        std::uint32_t status = 0;  // OR of the frame's passes' status words
        std::uint64_t timestamp = 0;  // ticks of the first sample of the frame's last pass
        bool triggered = false;  // a pass of this frame had the trigger flag
        std::uint32_t bitmapWidth = 0;
        std::uint32_t bitmapHeight = 0;
        std::uint32_t traceLength = 0;  // points per trace (= bitmapWidth)
        std::uint32_t verticalUnit = 0;
        std::uint32_t backlogMicroseconds = 0;  // backlog reported with the frame's last pass
        bool spectrumValid = false;  // bitmap and traces present
        bool sogramValid = false;  // the spectrogram fields below are meaningful
        const float* bitmap = nullptr;  // width * height hit counts, row-major
        std::vector<const float*> traces;  // kTraceCount entries; null for a trace that is off
        std::uint32_t sogramLineCount = 0;  // lines held (numbered 0 .. count - 1)
        std::uint32_t sogramNewLines = 0;  // held lines made since the buffer handed out before
        std::uint32_t sogramLinePoints = 0;
        std::uint32_t sogramTriggeredLines = 0;  // of the held lines, those with the trigger flag
        std::uint64_t sogramFirstTimestamp = 0;  // ticks of the oldest held line
        std::uint64_t sogramLastTimestamp = 0;  // ticks of the newest line
        std::uint64_t sogramLinesTotal = 0;  // lines made since the last reset
    };

    // Time stamps count ticksPerSecond (the instrument's 112e6).
    explicit GLwProcessing(double ticksPerSecond = 112e6);
    ~GLwProcessing();
    GLwProcessing(const GLwProcessing&) = delete;
    GLwProcessing& operator=(const GLwProcessing&) = delete;

    void SetTimestampRate(double ticksPerSecond);
    // Centre of the span in the digitised IF, Hz.
    void SetFcenter(double ifHz);
    double GetFcenter() const;

    // adcRate (samples/s), span (Hz, to kMaxSpan), rbw (Hz, into FindRBWRange),
    // bitmap width (trace points, 2 to 100,001) and height (rows, 2 to 10,001), vertical
    // unit, topLevel and bottomLevel of the bitmap in the unit (swapped when inverted),
    // infinite persistence, persistence time (s), triggered-only.
    // Defaults: 112e6, 10e6, 100e3, 801, 201, dBm, 0, -100, false, 1.0, false.
    void SetParameters(double adcRate, double span, double rbw, std::int32_t width, std::int32_t height,
                       std::uint32_t unit, double topLevel, double bottomLevel, bool infinitePersistence,
                       double persistenceTime, bool triggeredOnly);
    // Trace 0 .. kTraceCount - 1, type as TraceType; others are ignored.
    void SetSpectrumTraceType(std::int32_t trace, std::uint32_t type);
    std::uint32_t GetSpectrumTraceType(std::int32_t trace) const;
    // Which products passes make: bitmap and traces, spectrogram lines.
    void Configure(bool spectrum, bool spectrogram);

    // The twelve values in force.
    void GetSettings(std::int32_t& passSamples, std::int32_t& fftLength, std::int32_t& fftStep, double& binSpacing,
                     double& passInterval, float& coverage, double& actualRBW, std::int32_t& bitmapWidth,
                     std::int32_t& bitmapHeight, std::int32_t& spectraPerPass, bool& spectrumEnabled,
                     bool& spectrogramEnabled) const;
    // Smallest and largest resolution bandwidth for a span, both non-decreasing in the
    // span: max(2.004 * adcRate / 2^20, span / 10,000) and span / 5 (not below the first).
    static void FindRBWRange(double adcRate, double span, double& minRBW, double& maxRBW);
    double GetDynamicFFtInterval() const;
    // Trace points and their IF frequencies.
    void GetFreqSettings(std::int32_t& count, double& first, double& last, double& step) const;
    std::int32_t GetTraceLength() const;
    // Frame buffers published and passes applied since the last reset.
    void GetFrameInfo(std::uint64_t& frames, std::uint64_t& passes) const;

    // lineInterval (s), lineCount, lowOffset and highOffset (Hz from the centre).
    void SetSogramParameters(double lineInterval, double lineCount, double lowOffset, double highOffset);
    void SetSogramTraceType(std::uint32_t type);
    // linePoints, lineCount (kept), pointSpacing (Hz), lineInterval (s as set, 0: one per pass),
    // firstPointOffset (Hz from the centre), trace type, spectrogram enabled.
    void GetSogramSettings(std::int32_t& linePoints, std::int32_t& lineCount, double& pointSpacing,
                           double& lineInterval, double& firstPointOffset, std::uint32_t& traceType,
                           bool& enabled) const;
    std::int32_t GetSogramHiResLineCountWithLatestFrame() const;
    bool GetSogramHiResLineTriggered(std::int32_t line) const;
    // Seconds; 0 for a line not held.
    double GetSogramHiResLineTimestamp(std::int32_t line) const;
    // count points from firstPoint (count <= 0: to the line's end), clipped to the line;
    // out is empty for a line not held.
    void GetSogramHiResLine(VecInt16& out, std::int32_t line, double& timestamp, std::int32_t firstPoint,
                            std::int32_t count) const;

    bool IsFrameBufferAvailable() const;
    // Hands out the newest frame buffer and holds it; false (out untouched) when none
    // has been published yet.
    bool GetFrameBuffer(FrameBuffer& out);
    void FinishFrameBuffer();
    void ResetGLw();

    // gainScaling: volts per full-scale sample; powerRatios: the power ratio each trace
    // point's (and each spectrogram bin's) power is multiplied by.
    void UpdateSignalPathGainFlatness(double gainScaling, const VecReal64& powerRatios);

    // One pass over count samples (see above).
    void Apply(const float* samples, std::int64_t count, std::uint64_t timestamp, bool trigger, double backlogSeconds,
               std::uint32_t status);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Numa
