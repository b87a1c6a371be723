/*
 * Turns blocks of real samples into a persistence bitmap, spectrum traces and spectrogram lines.
 * Setters change the settings under a mutex and rebuild an immutable plan with a new generation
 * number, which clears the results. Apply takes the current plan, transforms without the lock,
 * then locks again and merges its results, unless the generation has changed meanwhile. It
 * publishes a frame buffer when no reader holds one; GetFrameBuffer hands it out and
 * FinishFrameBuffer gives it back. Apply's scratch arrays and the open spectrogram line are not
 * locked, so one thread at a time may call it.
 */
#include "numa/GLwProcessing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/numa/src/fft_plans.hpp"
#include "numa/Kernels.hpp"
#include "numa/Window.hpp"

namespace Numa {

namespace {

constexpr double kImpedance = 50.0;
constexpr double kMinPowerW = 1e-30;  // floor for the log units (-270 dBm)
constexpr std::int32_t kDefaultSogramLines = 1000;
// Spectra an average line sums in float before the sum joins its double total: at most
// about 1e-5 of rounding per run, whatever the interval.
constexpr std::size_t kLineSumRun = 256;

// Divides out 2, 3 and 5 and looks whether 1 is left: 360 passes, 14 leaves 7 and fails. n must be
// at least 1, as zero stays divisible for ever.
bool smooth235(std::size_t n) noexcept
{
    for (std::size_t p : {2u, 3u, 5u})
        while (n % p == 0)
            n /= p;
    return n == 1;
}

// Smallest even 2-3-5 smooth length not below n.
std::size_t nextSmoothEven(std::size_t n) noexcept
{
    // An even length makes n / 2, used both as the hop and as the highest bin, exact. For example
    // 13 goes to 14, which fails on its factor 7, and then to 16.
    n = std::max<std::size_t>(n, 2);
    if (n % 2 != 0)
        ++n;
    while (!smooth235(n))
        n += 2;
    return n;
}

// These two units are levels in dB. Traces in them can use the fast dB kernel; the others go
// through levelOf point by point.
bool logUnit(std::uint32_t unit) { return unit == 0 || unit == 4; }

// Level of a power (W) in a vertical unit.
double levelOf(double watts, std::uint32_t unit)
{
    // The floor keeps the logarithm finite at zero power. One milliwatt gives 0 in unit 0, about
    // 0.224 (volts) in unit 2, 0.0045 (amperes) in unit 3 and 47.0 (dB over a millivolt) in unit
    // 4.
    const double p = std::max(watts, kMinPowerW);
    switch (unit) {
    case 1:
        return p;
    case 2:
        return std::sqrt(p * kImpedance);
    case 3:
        return std::sqrt(p / kImpedance);
    case 4:
        return 10.0 * std::log10(p * kImpedance) + 60.0;
    default:
        return 10.0 * std::log10(p) + 30.0;
    }
}

// What a settings change fixes; immutable once built, shared with a pass under way.
struct Plan {
    // Apply compares this with the current plan's number to see whether its results still fit the
    // settings.
    std::uint64_t generation = 0;
    double adcRate = 112e6;
    double tickRate = 112e6;
    double fcenter = 28e6;
    double span = 10e6;
    double actualRBW = 0.0;
    std::size_t n = 0;  // transform length
    std::size_t hop = 0;  // samples between spectra
    // Limits the spectra that feed traces and bitmap in one pass. Spectrogram lines with an
    // interval may use more.
    std::size_t spectraPerPass = 1;
    std::size_t passSamples = 0;
    double df = 0.0;  // bin spacing
    int width = 801;
    int height = 201;
    std::uint32_t unit = 0;
    double top = 0.0;
    double bottom = -100.0;
    bool infinite = false;
    double persistence = 1.0;
    bool triggeredOnly = false;
    bool spectrum = false;
    bool sogram = false;
    std::array<std::uint32_t, GLwProcessing::kTraceCount> traceTypes {};
    std::vector<float> window;
    std::size_t binLo = 0;  // bins a spectrum needs: binLo .. binHi
    std::size_t binHi = 0;
    // Per column: the bins of its cell (lo > hi: interpolate at bin b0 + frac).
    std::vector<std::int32_t> colLo, colHi;
    // Weight of bin b0 + 1, read only for columns whose colLo is above colHi. At 0.25 the column
    // takes three quarters of bin b0 and a quarter of the next.
    std::vector<float> colFrac;
    std::vector<float> colScale;  // W per |X|^2, flatness included
    double binScale = 0.0;  // W per |X|^2 without flatness
    // Row of a level: row = rowA - rowB * level (log units: level of 10 log10 P).
    double rowA = 0.0, rowB = 0.0;
    // Spectrogram.
    std::size_t sLo = 0;  // first bin of a line
    std::size_t sCount = 0;  // bins of a line (0: no line)
    std::vector<double> sScale;  // W per |X|^2 of each line bin, flatness included
    std::int32_t lineCount = kDefaultSogramLines;
    std::uint32_t sogramType = GLwProcessing::kTraceNormal;
    double lineInterval = 0.0;

    // Zero while the spectrogram is off, though sCount keeps the number a line would have. Code
    // that makes or stores lines must ask here.
    std::size_t SogramPoints() const { return sogram ? sCount : 0; }
};

// The values asked for, already limited by the setters. makePlan relies on those limits, such as a
// width and height of at least 2 and a top above the bottom.
struct Settings {
    double adcRate = 112e6;
    double span = 10e6;
    double rbw = 100e3;
    std::int32_t width = 801;
    std::int32_t height = 201;
    std::uint32_t unit = 0;
    double top = 0.0;
    double bottom = -100.0;
    bool infinite = false;
    double persistence = 1.0;
    bool triggeredOnly = false;
    double fcenter = 28e6;
    double tickRate = 112e6;
    bool spectrum = false;
    bool sogram = false;
    std::array<std::uint32_t, GLwProcessing::kTraceCount> traceTypes {
        GLwProcessing::kTraceNormal, GLwProcessing::kTraceMaxHold, GLwProcessing::kTraceOff};
    double lineInterval = 0.0;
    // Zero stands for the default number of lines.
    double lineCount = 0.0;
    // Offsets in Hz from fcenter. Both at zero mean the whole span.
    double lowOffset = 0.0;
    double highOffset = 0.0;
    std::uint32_t sogramType = GLwProcessing::kTraceNormal;
    double gainScaling = 1.0;
    std::vector<double> flatnessPowerRatio;  // per trace point
};

// Infinities take the fallback too, not the nearer limit. NaN has to be caught first, as
// std::clamp would let it through.
double clampFinite(double v, double lo, double hi, double fallback)
{
    if (!std::isfinite(v))
        return fallback;
    return std::clamp(v, lo, hi);
}

// Derives all that a pass needs from the settings alone, so Apply can work from the plan without
// the lock.
std::shared_ptr<const Plan> makePlan(const Settings& s, std::uint64_t generation)
{
    auto p = std::make_shared<Plan>();
    p->generation = generation;
    p->adcRate = s.adcRate;
    p->tickRate = s.tickRate;
    p->fcenter = s.fcenter;
    p->span = s.span;
    p->width = s.width;
    p->height = s.height;
    p->unit = s.unit;
    p->top = s.top;
    p->bottom = s.bottom;
    p->infinite = s.infinite;
    p->persistence = s.persistence;
    p->triggeredOnly = s.triggeredOnly;
    p->spectrum = s.spectrum;
    p->sogram = s.sogram;
    p->traceTypes = s.traceTypes;
    p->sogramType = s.sogramType;

    double minRBW = 0.0, maxRBW = 0.0;
    GLwProcessing::FindRBWRange(s.adcRate, s.span, minRBW, maxRBW);
    const double rbw = std::clamp(s.rbw, minRBW, maxRBW);
    // A narrower resolution needs a longer transform. The small subtraction keeps rounding from
    // adding a sample: 2048.0000000001 stays 2048 and does not become 2049.
    const double wanted = std::ceil(GLwProcessing::kWindowNoiseBandwidthBins * s.adcRate / rbw - 1e-9);
    // Capping the wish at four times the limit keeps the cast in range and the search short. The
    // true limits are applied on the next line.
    std::size_t n =
        nextSmoothEven(static_cast<std::size_t>(std::max(1.0, std::min(wanted, 4.0 * GLwProcessing::kMaxFFTLength))));
    n = std::clamp(n, GLwProcessing::kMinFFTLength, GLwProcessing::kMaxFFTLength);
    p->n = n;
    p->hop = n / 2;
    p->df = s.adcRate / static_cast<double>(n);
    // Worked out from the final length, since rounding and limits move it away from the bandwidth
    // asked for.
    p->actualRBW = GLwProcessing::kWindowNoiseBandwidthBins * p->df;
    // Shares a fixed budget of points among spectra, each costing its transform plus its columns.
    // At least one spectrum is always taken, however large.
    p->spectraPerPass = std::max<std::size_t>(1, GLwProcessing::kPassPoints / (n + static_cast<std::size_t>(s.width)));
    // Spectra overlap by half, so three of length 1000 need 2 * 500 + 1000 = 2000 samples.
    p->passSamples = (p->spectraPerPass - 1) * p->hop + n;

    Window w(WINDOW_BLACKMAN_HARRIS, n, 0.0, true);
    const VecReal64& coeffs = w.GetCoefficients();
    p->window.assign(coeffs.GetPtr(), coeffs.GetPtr() + coeffs.GetSize());
    // With sum = 500 and a gain of 1, a sine of 1 V peak gives |X| = 250. The scale below is
    // 1.6e-7, and 62500 times that is the expected 0.01 W.
    const double sum = w.Sum();

    // A sine of peak A gives |X| = A * sum / 2 in its bin; A volts carry A^2 / 100 W.
    p->binScale = 4.0 / (sum * sum) * s.gainScaling * s.gainScaling / (2.0 * kImpedance);

    const std::size_t nyquist = n / 2;
    // Limits the value while it is still a double, so a bin far outside the spectrum cannot
    // overflow the cast. Valid bins run from 0 to n / 2.
    auto clampBin = [&](double b) {
        return static_cast<std::int32_t>(std::clamp(b, 0.0, static_cast<double>(nyquist)));
    };
    const int width = s.width;
    const double step = s.span / (width - 1);
    // Half the width of a column's cell, in bins. Cells of neighbouring columns touch, so no bin
    // within the span is passed over.
    const double half = step / 2.0 / p->df;
    p->colLo.resize(width);
    p->colHi.resize(width);
    p->colFrac.resize(width);
    p->colScale.resize(width);
    // Start crossed over, so that the first column sets both ends.
    std::size_t lo = nyquist, hi = 0;
    // The ratios are used only when there is one for each column. After a change of width they are
    // ignored until a matching set arrives.
    const bool flat = s.flatnessPowerRatio.size() == static_cast<std::size_t>(width);
    for (int i = 0; i < width; ++i) {
        // The cell takes in its lower edge and leaves out its upper one, so a bin on the border
        // belongs to one column. With half = 1.5, c = 10 takes bins 9 to 11 and c = 13 takes bins
        // 12 to 14.
        const double c = (s.fcenter - s.span / 2.0 + i * step) / p->df;
        std::int32_t a = clampBin(std::ceil(c - half));
        std::int32_t b = clampBin(std::ceil(c + half) - 1.0);
        // Tested on the unclamped values. A cell beyond the spectrum that would hold bins is thus
        // clamped to the end bin and not taken for an empty one. With half = 0.2, c = 10.4 has no
        // bin and is interpolated from bins 10 and 11.
        if (std::ceil(c - half) > std::ceil(c + half) - 1.0) {
            // No bin in the cell: interpolate between the two nearest.
            const double cc = std::clamp(c, 0.0, static_cast<double>(nyquist));
            // Held one below the highest bin so that b0 + 1 exists. At the very top the fraction
            // becomes 1 and the column reads the last bin.
            const auto b0 = static_cast<std::int32_t>(std::min<double>(std::floor(cc), nyquist - 1.0));
            a = b0;
            // An upper end below the lower one is the mark by which traceSpectrum knows to
            // interpolate.
            b = b0 - 1;
            p->colFrac[i] = static_cast<float>(cc - b0);
            lo = std::min<std::size_t>(lo, b0);
            hi = std::max<std::size_t>(hi, b0 + 1);
        } else {
            lo = std::min<std::size_t>(lo, a);
            hi = std::max<std::size_t>(hi, b);
        }
        p->colLo[i] = a;
        p->colHi[i] = b;
        p->colScale[i] = static_cast<float>(p->binScale * (flat ? s.flatnessPowerRatio[i] : 1.0));
    }

    // Spectrogram bins.
    double sl = s.lowOffset, sh = s.highOffset;
    // Only the pair of zeros means the whole span; a single zero is taken as the centre frequency.
    if (sl == 0.0 && sh == 0.0) {
        sl = -s.span / 2.0;
        sh = s.span / 2.0;
    }
    if (sl > sh)
        std::swap(sl, sh);
    // Cutting both ends to the span can leave sl above sh when the window lies wholly outside. The
    // count below then becomes zero.
    sl = std::max(sl, -s.span / 2.0);
    sh = std::min(sh, s.span / 2.0);
    // Rounds inward, so only bins inside the window count. The tolerance keeps a bin that lies
    // exactly on the limit: a quotient of 3.0000000000004 still gives 3, not 4.
    const std::int32_t sLo = clampBin(std::ceil((s.fcenter + sl) / p->df - 1e-9));
    const std::int32_t sHi = clampBin(std::floor((s.fcenter + sh) / p->df + 1e-9));
    p->sLo = static_cast<std::size_t>(sLo);
    // A window that falls between two neighbouring bins has sHi below sLo and gives no line
    // points.
    p->sCount = sl <= sh && sHi >= sLo ? static_cast<std::size_t>(sHi - sLo + 1) : 0;
    // A line bin takes the flatness of its place on the trace grid (linear between points),
    // so lines and traces made from the same spectra agree.
    p->sScale.assign(p->sCount, p->binScale);
    if (flat && width > 1) {
        const double traceFirst = s.fcenter - s.span / 2.0;
        for (std::size_t k = 0; k < p->sCount; ++k) {
            // The bin's place counted in trace points, held to the ends of the grid.
            const double u = std::clamp((static_cast<double>(p->sLo + k) * p->df - traceFirst) / step, 0.0,
                                        static_cast<double>(width - 1));
            // At most width - 2, so that the point after it exists. For u = 2.25 the ratio is 0.75
            // of point 2 plus 0.25 of point 3.
            const auto i0 = std::min(static_cast<std::size_t>(u), static_cast<std::size_t>(width - 2));
            const double t = u - static_cast<double>(i0);
            p->sScale[k] *= s.flatnessPowerRatio[i0] * (1.0 - t) + s.flatnessPowerRatio[i0 + 1] * t;
        }
    }
    // Widens the range of extracted bins so that one set of powers serves both the traces and the
    // lines.
    if (p->sogram && p->sCount > 0) {
        lo = std::min(lo, p->sLo);
        hi = std::max(hi, p->sLo + p->sCount - 1);
    }
    p->binLo = lo;
    p->binHi = std::max(hi, lo);
    p->lineInterval = s.lineInterval;
    // Rounded before the test, so 0.4 gives the default and 2.5 gives 3 lines.
    const double lines = std::round(s.lineCount);
    p->lineCount = lines < 1.0 ? kDefaultSogramLines
                               : static_cast<std::int32_t>(std::min<double>(lines, GLwProcessing::kMaxSogramLines));

    // Rows: level l lands in row round((top - l) / (top - bottom) * (height - 1)).
    const double range = s.top - s.bottom;
    // Row 0 is the top level. With top 0, bottom -100 and height 201, rowB is 2 and a level of -30
    // lands in row 60.
    p->rowB = (s.height - 1) / range;
    p->rowA = s.top * p->rowB;
    return p;
}

}  // namespace

struct GLwProcessing::Impl {
    // Guards the settings, the plan, the results and the published buffer. The scratch arrays and
    // the open line further down belong to Apply and are used without it.
    mutable std::mutex m;
    Settings s;
    std::uint64_t generation = 1;
    std::shared_ptr<const Plan> plan;

    // Working state (under m).
    std::vector<float> bitmap;
    // Kept in watts like the pass traces. Publish converts them to the vertical unit.
    std::vector<double> maxHold, minHold;
    // False makes the next pass set both holds. Otherwise the zeros from the reset would pin the
    // minimum hold at zero.
    bool holdsValid = false;
    std::array<std::vector<double>, 4> passTraces;  // last, average, max, min of the newest pass
    bool passTracesValid = false;
    bool haveLastTimestamp = false;
    std::uint64_t lastTimestamp = 0;
    std::uint64_t frames = 0, passes = 0, fftTotal = 0;
    // Accumulated since the last publication.
    std::uint32_t accPasses = 0;
    // These go on growing while a reader holds the buffer, so the next one published reports the
    // passes made in between as well.
    std::uint64_t accFfts = 0;
    std::uint32_t accStatus = 0;
    bool accTriggered = false;
    std::uint64_t accTimestamp = 0;
    double accBacklog = 0.0;
    // Spectrogram line ring, by sequence number.
    std::vector<std::int16_t> lines;
    std::vector<std::uint64_t> lineTicks;
    std::vector<std::uint8_t> lineTriggered;
    std::size_t linePoints = 0;
    std::uint64_t lineSeq = 0;  // sequence of the next line
    std::uint64_t linesHandedOut = 0;  // lines made up to the buffer handed out last

    // Published frame buffer.
    bool published = false, fresh = false, held = false;
    // Its pointers lead into pubBitmap and pubTraces, so those must not be written while the
    // buffer is held.
    FrameBuffer pub;
    std::vector<float> pubBitmap;
    std::array<std::vector<float>, kTraceCount> pubTraces;
    std::uint64_t pubFirstSeq = 0;
    std::uint32_t pubLineCount = 0;
    // Spectrogram window of the buffer handed out last.
    std::uint64_t outFirstSeq = 0;
    // Fixed when a buffer is handed out, so a reader's line numbers keep their meaning while new
    // passes add lines.
    std::uint32_t outLineCount = 0;

    double procSeconds = 0.0;  // smoothed processing time of a pass

    // Worker scratch (Apply only).
    VecCplx32 fftBuf;
    // Powers of the two spectra of one transform. Bin b is at index b - binLo.
    std::vector<float> pw1, pw2;
    std::vector<float> passHits;
    // The pass's trace points: powers (W) of the spectrum at hand, its levels, and the last,
    // sum, largest and smallest so far.
    std::vector<float> colP, colLevel, trLast, trSum, trMax, trMin;
    // The open line's spectra folded by its trace type (an average's run of float sums
    // joins gSum every kLineSumRun spectra).
    std::vector<float> gAcc;
    std::vector<double> gSum;
    std::vector<std::int16_t> passLines;
    std::vector<std::uint64_t> passLineTicks;
    std::vector<std::uint8_t> passLineTriggered;
    // The open spectrogram line: the spectra of one interval so far, across passes (Apply
    // only; lineGeneration names the plan it belongs to).
    std::uint64_t lineGeneration = 0;
    bool lineOpen = false;
    std::int64_t lineInterval = 0;  // index of the open line's interval
    std::uint64_t lineTicks0 = 0;  // the open line's stamp
    std::uint64_t lineLastTicks = 0;  // stamp of the open line's newest spectrum
    std::size_t lineMembers = 0;
    bool lineTrigger = false;

    // The caller must hold m, except in the constructor. The new generation makes a pass under way
    // discard its results, and all results so far are cleared, since they no longer fit the plan.
    void Rebuild()
    {
        ++generation;
        plan = makePlan(s, generation);
        ResetState();
    }

    // Sizes the results for the current plan, which must already be set. The smoothed processing
    // time is kept.
    void ResetState()
    {
        const Plan& p = *plan;
        bitmap.assign(static_cast<std::size_t>(p.width) * p.height, 0.0f);
        maxHold.assign(p.width, 0.0);
        minHold.assign(p.width, 0.0);
        holdsValid = false;
        for (auto& t : passTraces)
            t.assign(p.width, 0.0);
        passTracesValid = false;
        haveLastTimestamp = false;
        frames = passes = fftTotal = 0;
        accPasses = 0;
        accFfts = 0;
        accStatus = 0;
        accTriggered = false;
        accTimestamp = 0;
        accBacklog = 0.0;
        linePoints = p.SogramPoints();
        lines.assign(linePoints * static_cast<std::size_t>(p.lineCount), 0);
        lineTicks.assign(p.lineCount, 0);
        lineTriggered.assign(p.lineCount, 0);
        lineSeq = 0;
        linesHandedOut = 0;
        // A held buffer's memory stays as it is; only its news are withdrawn.
        fresh = false;
        // A buffer in a reader's hands stays published. Its spectrogram lines can no longer be
        // fetched, as the ring has been cleared and the line counts go to zero below.
        if (!held)
            published = false;
        outFirstSeq = 0;
        outLineCount = 0;
        pubFirstSeq = 0;
        pubLineCount = 0;
    }

    // Copies the working state into the published buffer. The caller must hold m and make sure
    // that held is false, or the reader's memory would change under it.
    void Publish()
    {
        const Plan& p = *plan;
        ++frames;
        pub.passCount = accPasses;
        pub.frameNumber = frames;
        pub.fftCount = accFfts;
        pub.fftCountTotal = fftTotal;
        pub.status = accStatus;
        pub.timestamp = accTimestamp;
        pub.triggered = accTriggered;
        pub.bitmapWidth = static_cast<std::uint32_t>(p.width);
        pub.bitmapHeight = static_cast<std::uint32_t>(p.height);
        pub.traceLength = static_cast<std::uint32_t>(p.width);
        pub.verticalUnit = p.unit;
        // Limited to the range of 32 bits before the cast, which would be undefined beyond it.
        pub.backlogMicroseconds = static_cast<std::uint32_t>(std::clamp(accBacklog * 1e6, 0.0, 4294967295.0));
        pub.spectrumValid = p.spectrum;
        pub.sogramValid = p.sogram;
        // A copy, because the working bitmap goes on fading and growing with later passes.
        pubBitmap = bitmap;
        pub.bitmap = p.spectrum ? pubBitmap.data() : nullptr;
        pub.traces.assign(kTraceCount, nullptr);
        for (int t = 0; t < kTraceCount; ++t) {
            auto& out = pubTraces[t];
            const std::uint32_t type = p.traceTypes[t];
            // A trace that is off, or that no pass has filled yet, keeps the null pointer set
            // above.
            if (!p.spectrum || type == kTraceOff || !passTracesValid) {
                out.clear();
                continue;
            }
            const std::vector<double>* src = nullptr;
            switch (type) {
            case kTraceNormal:
                src = &passTraces[0];
                break;
            case kTraceAverage:
                src = &passTraces[1];
                break;
            case kTraceMax:
                src = &passTraces[2];
                break;
            case kTraceMin:
                src = &passTraces[3];
                break;
            case kTraceMaxHold:
                src = &maxHold;
                break;
            case kTraceMinHold:
                src = &minHold;
                break;
            default:
                break;
            }
            if (src == nullptr) {
                out.clear();
                continue;
            }
            out.resize(src->size());
            for (std::size_t i = 0; i < src->size(); ++i)
                out[i] = static_cast<float>(levelOf((*src)[i], p.unit));
            pub.traces[t] = out.data();
        }
        const auto held_ = static_cast<std::uint64_t>(std::min<std::uint64_t>(lineSeq, p.lineCount));
        pubFirstSeq = lineSeq - held_;
        pubLineCount = static_cast<std::uint32_t>(held_);
        pub.sogramLineCount = pubLineCount;
        pub.sogramLinePoints = static_cast<std::uint32_t>(linePoints);
        std::uint32_t trig = 0;
        for (std::uint64_t q = pubFirstSeq; q < lineSeq; ++q)
            trig += lineTriggered[q % p.lineCount];
        pub.sogramTriggeredLines = trig;
        pub.sogramFirstTimestamp = held_ > 0 ? lineTicks[pubFirstSeq % p.lineCount] : 0;
        pub.sogramLastTimestamp = held_ > 0 ? lineTicks[(lineSeq - 1) % p.lineCount] : 0;
        pub.sogramLinesTotal = lineSeq;
        // The next buffer starts counting afresh. Timestamp and backlog need no clearing, as each
        // pass overwrites them.
        accPasses = 0;
        accFfts = 0;
        accStatus = 0;
        accTriggered = false;
        published = true;
        fresh = true;
    }

    // Index into the ring of line `line` of the buffer handed out; -1 when not held.
    std::int64_t LineSlot(std::int32_t line) const
    {
        // Lines are numbered from the oldest in the buffer handed out, not in the ring as it is
        // now.
        if (line < 0 || static_cast<std::uint32_t>(line) >= outLineCount || !plan)
            return -1;
        const std::uint64_t seq = outFirstSeq + static_cast<std::uint64_t>(line);
        const auto cap = static_cast<std::uint64_t>(plan->lineCount);
        if (seq >= lineSeq || lineSeq - seq > cap)
            return -1;
        return static_cast<std::int64_t>(seq % cap);
    }
};

GLwProcessing::GLwProcessing(double ticksPerSecond) : impl_(std::make_unique<Impl>())
{
    if (std::isfinite(ticksPerSecond) && ticksPerSecond > 0.0)
        impl_->s.tickRate = ticksPerSecond;
    // From here on plan is never null, which the other methods rely on.
    impl_->Rebuild();
}

GLwProcessing::~GLwProcessing() = default;

void GLwProcessing::SetTimestampRate(double ticksPerSecond)
{
    if (!std::isfinite(ticksPerSecond) || ticksPerSecond <= 0.0)
        return;
    std::lock_guard lock(impl_->m);
    impl_->s.tickRate = ticksPerSecond;
    impl_->Rebuild();
}

void GLwProcessing::SetFcenter(double ifHz)
{
    std::lock_guard lock(impl_->m);
    const double f = clampFinite(ifHz, 0.0, impl_->s.adcRate / 2.0, impl_->s.fcenter);
    // Setting the same frequency again must not rebuild, as that would throw away the bitmap, the
    // holds and the lines.
    if (f == impl_->s.fcenter)
        return;
    impl_->s.fcenter = f;
    impl_->Rebuild();
}

double GLwProcessing::GetFcenter() const
{
    std::lock_guard lock(impl_->m);
    return impl_->s.fcenter;
}

// Limits every value before storing it and then rebuilds, even when nothing has changed. The
// sample rate comes first, because the limits of span and centre depend on it.
void GLwProcessing::SetParameters(double adcRate, double span, double rbw, std::int32_t width, std::int32_t height,
                                  std::uint32_t unit, double topLevel, double bottomLevel, bool infinitePersistence,
                                  double persistenceTime, bool triggeredOnly)
{
    std::lock_guard lock(impl_->m);
    Settings& s = impl_->s;
    s.adcRate = clampFinite(adcRate, 1e3, 1e10, s.adcRate);
    s.span = clampFinite(span, 1.0, std::min(kMaxSpan, s.adcRate / 2.0), s.span);
    s.rbw = clampFinite(rbw, 1e-3, 1e12, s.rbw);
    // At least 2 each: the column spacing divides by width - 1, and height - 1 scales the rows.
    s.width = std::clamp(width, 2, 100001);
    s.height = std::clamp(height, 2, 10001);
    s.unit = unit <= 4 ? unit : 0;
    double top = clampFinite(topLevel, -1e6, 1e6, 0.0);
    double bottom = clampFinite(bottomLevel, -1e6, 1e6, -100.0);
    // The row formula divides by top minus bottom, so the two are put in order and, if equal, set
    // one unit apart.
    if (top < bottom)
        std::swap(top, bottom);
    if (top == bottom)
        bottom = top - 1.0;
    s.top = top;
    s.bottom = bottom;
    s.infinite = infinitePersistence;
    // Zero or a negative time means no afterglow: Apply then empties the bitmap before it adds
    // each pass.
    s.persistence = clampFinite(persistenceTime, -1.0, 1e9, 1.0);
    s.triggeredOnly = triggeredOnly;
    // A lower sample rate can leave the stored centre above half of it, so the centre is pulled
    // down as well.
    s.fcenter = std::min(s.fcenter, s.adcRate / 2.0);
    impl_->Rebuild();
}

void GLwProcessing::SetSpectrumTraceType(std::int32_t trace, std::uint32_t type)
{
    if (trace < 0 || trace >= kTraceCount || type > kTraceMin)
        return;
    std::lock_guard lock(impl_->m);
    impl_->s.traceTypes[trace] = type;
    impl_->Rebuild();
}

std::uint32_t GLwProcessing::GetSpectrumTraceType(std::int32_t trace) const
{
    if (trace < 0 || trace >= kTraceCount)
        return kTraceOff;
    std::lock_guard lock(impl_->m);
    return impl_->s.traceTypes[trace];
}

void GLwProcessing::Configure(bool spectrum, bool spectrogram)
{
    std::lock_guard lock(impl_->m);
    impl_->s.spectrum = spectrum;
    impl_->s.sogram = spectrogram;
    impl_->Rebuild();
}

// The lower end is the larger of what the longest transform can resolve and span / 10000; the
// upper end is span / 5 but never below the lower end. A span of 10 MHz gives at most 2 MHz, and a
// zero span leaves a single value.
void GLwProcessing::FindRBWRange(double adcRate, double span, double& minRBW, double& maxRBW)
{
    if (!std::isfinite(adcRate) || adcRate <= 0.0)
        adcRate = 112e6;
    if (!std::isfinite(span) || span < 0.0)
        span = 0.0;
    span = std::min(span, kMaxSpan);
    minRBW = std::max(kWindowNoiseBandwidthBins * adcRate / static_cast<double>(kMaxFFTLength), span / 10000.0);
    maxRBW = std::max(minRBW, span / 5.0);
}

double GLwProcessing::GetDynamicFFtInterval() const
{
    std::lock_guard lock(impl_->m);
    const Plan& p = *impl_->plan;
    // Twice the smoothed processing time leaves about half of the interval free. The pass's own
    // duration is a floor as well, so passes need not overlap in time.
    return std::max({kMinInterval, static_cast<double>(p.passSamples) / p.adcRate, 2.0 * impl_->procSeconds});
}

void GLwProcessing::GetSettings(std::int32_t& passSamples, std::int32_t& fftLength, std::int32_t& fftStep,
                                double& binSpacing, double& passInterval, float& coverage, double& actualRBW,
                                std::int32_t& bitmapWidth, std::int32_t& bitmapHeight, std::int32_t& spectraPerPass,
                                bool& spectrumEnabled, bool& spectrogramEnabled) const
{
    // Must come before the lock: the call takes m itself, and locking a std::mutex twice on one
    // thread would deadlock.
    const double interval = GetDynamicFFtInterval();
    std::lock_guard lock(impl_->m);
    const Plan& p = *impl_->plan;
    passSamples = static_cast<std::int32_t>(p.passSamples);
    fftLength = static_cast<std::int32_t>(p.n);
    fftStep = static_cast<std::int32_t>(p.hop);
    binSpacing = p.df;
    passInterval = interval;
    // The share of the time that is looked at. A pass of 2000 samples at 1 MHz lasts 2 ms, so an
    // interval of 10 ms gives 0.2.
    coverage = static_cast<float>(std::min(1.0, static_cast<double>(p.passSamples) / (interval * p.adcRate)));
    actualRBW = p.actualRBW;
    bitmapWidth = p.width;
    bitmapHeight = p.height;
    spectraPerPass = static_cast<std::int32_t>(p.spectraPerPass);
    spectrumEnabled = p.spectrum;
    spectrogramEnabled = p.sogram;
}

void GLwProcessing::GetFreqSettings(std::int32_t& count, double& first, double& last, double& step) const
{
    std::lock_guard lock(impl_->m);
    const Plan& p = *impl_->plan;
    count = p.width;
    first = p.fcenter - p.span / 2.0;
    last = p.fcenter + p.span / 2.0;
    // The same grid as the columns in makePlan, with the first and last points on the edges of the
    // span.
    step = p.span / (p.width - 1);
}

std::int32_t GLwProcessing::GetTraceLength() const
{
    std::lock_guard lock(impl_->m);
    return impl_->plan->width;
}

void GLwProcessing::GetFrameInfo(std::uint64_t& frames, std::uint64_t& passes) const
{
    std::lock_guard lock(impl_->m);
    frames = impl_->frames;
    passes = impl_->passes;
}

void GLwProcessing::SetSogramParameters(double lineInterval, double lineCount, double lowOffset, double highOffset)
{
    std::lock_guard lock(impl_->m);
    Settings& s = impl_->s;
    // An interval of zero means one line for each pass.
    s.lineInterval = clampFinite(lineInterval, 0.0, 3600.0, 0.0);
    s.lineCount = clampFinite(lineCount, 0.0, kMaxSogramLines, 0.0);
    s.lowOffset = clampFinite(lowOffset, -kMaxSpan, kMaxSpan, 0.0);
    s.highOffset = clampFinite(highOffset, -kMaxSpan, kMaxSpan, 0.0);
    impl_->Rebuild();
}

void GLwProcessing::SetSogramTraceType(std::uint32_t type)
{
    // Lines cannot be switched off by their type; Configure does that.
    if (type == kTraceOff || type > kTraceMin)
        return;
    std::lock_guard lock(impl_->m);
    impl_->s.sogramType = type;
    impl_->Rebuild();
}

void GLwProcessing::GetSogramSettings(std::int32_t& linePoints, std::int32_t& lineCount, double& pointSpacing,
                                      double& lineInterval, double& firstPointOffset, std::uint32_t& traceType,
                                      bool& enabled) const
{
    std::lock_guard lock(impl_->m);
    const Plan& p = *impl_->plan;
    // Taken from sCount, so the geometry is reported even while the spectrogram is off.
    const std::size_t points = p.sCount;
    linePoints = static_cast<std::int32_t>(points);
    lineCount = p.lineCount;
    pointSpacing = p.df;
    lineInterval = p.lineInterval;
    // Lines begin on a whole bin, so this can lie slightly above the lower offset asked for.
    firstPointOffset = points > 0 ? static_cast<double>(p.sLo) * p.df - p.fcenter : 0.0;
    traceType = p.sogramType;
    enabled = p.sogram;
}

std::int32_t GLwProcessing::GetSogramHiResLineCountWithLatestFrame() const
{
    std::lock_guard lock(impl_->m);
    return static_cast<std::int32_t>(impl_->outLineCount);
}

bool GLwProcessing::GetSogramHiResLineTriggered(std::int32_t line) const
{
    std::lock_guard lock(impl_->m);
    const std::int64_t slot = impl_->LineSlot(line);
    return slot >= 0 && impl_->lineTriggered[static_cast<std::size_t>(slot)] != 0;
}

double GLwProcessing::GetSogramHiResLineTimestamp(std::int32_t line) const
{
    std::lock_guard lock(impl_->m);
    const std::int64_t slot = impl_->LineSlot(line);
    if (slot < 0)
        return 0.0;
    return static_cast<double>(impl_->lineTicks[static_cast<std::size_t>(slot)]) / impl_->plan->tickRate;
}

void GLwProcessing::GetSogramHiResLine(VecInt16& out, std::int32_t line, double& timestamp, std::int32_t firstPoint,
                                       std::int32_t count) const
{
    std::lock_guard lock(impl_->m);
    const std::int64_t slot = impl_->LineSlot(line);
    timestamp = 0.0;
    const auto points = static_cast<std::int64_t>(impl_->linePoints);
    // A bad first point gives an empty line, but the timestamp is still filled in when the line
    // itself is held.
    if (slot < 0 || firstPoint < 0 || firstPoint >= points) {
        out.Resize(0);
        if (slot >= 0)
            timestamp = static_cast<double>(impl_->lineTicks[static_cast<std::size_t>(slot)]) / impl_->plan->tickRate;
        return;
    }
    // A count of zero or less means the rest of the line. With 500 points, starting at 450 and
    // asking for 100 gives 50.
    const std::int64_t n = count <= 0 ? points - firstPoint : std::min<std::int64_t>(count, points - firstPoint);
    out.Resize(static_cast<std::size_t>(n));
    // Points are stored in hundredths of a dBm, as closeLine wrote them.
    const std::int16_t* src = impl_->lines.data() + static_cast<std::size_t>(slot) * impl_->linePoints + firstPoint;
    std::copy_n(src, n, out.GetPtr());
    timestamp = static_cast<double>(impl_->lineTicks[static_cast<std::size_t>(slot)]) / impl_->plan->tickRate;
}

bool GLwProcessing::IsFrameBufferAvailable() const
{
    std::lock_guard lock(impl_->m);
    return impl_->fresh;
}

// Returns false and leaves out untouched when nothing is published. The buffer's pointers lead
// into memory owned here, which stays unchanged until FinishFrameBuffer is called.
bool GLwProcessing::GetFrameBuffer(FrameBuffer& out)
{
    std::lock_guard lock(impl_->m);
    if (!impl_->published)
        return false;
    out = impl_->pub;
    // With 1500 lines in total and 1450 handed out before, 50 are new. The outer limit covers a
    // reader so slow that new lines have already left the ring, and the inner one keeps the
    // unsigned difference from wrapping after a reset.
    out.sogramNewLines = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        out.sogramLinesTotal - std::min(impl_->linesHandedOut, out.sogramLinesTotal), out.sogramLineCount));
    impl_->linesHandedOut = out.sogramLinesTotal;
    impl_->held = true;
    impl_->fresh = false;
    impl_->outFirstSeq = impl_->pubFirstSeq;
    impl_->outLineCount = impl_->pubLineCount;
    return true;
}

void GLwProcessing::FinishFrameBuffer()
{
    std::lock_guard lock(impl_->m);
    // Publishes nothing itself. The next pass that yields spectra does, with all that has gathered
    // since.
    impl_->held = false;
}

void GLwProcessing::ResetGLw()
{
    std::lock_guard lock(impl_->m);
    impl_->Rebuild();
}

void GLwProcessing::UpdateSignalPathGainFlatness(double gainScaling, const VecReal64& powerRatios)
{
    std::lock_guard lock(impl_->m);
    Settings& s = impl_->s;
    // An amplitude factor, as makePlan squares it. A value that is not positive and finite becomes
    // 1.
    s.gainScaling = std::isfinite(gainScaling) && gainScaling > 0.0 ? gainScaling : 1.0;
    s.flatnessPowerRatio.assign(powerRatios.GetPtr(), powerRatios.GetPtr() + powerRatios.GetSize());
    // A negative or non-finite ratio counts as no correction at its point. The number of ratios is
    // checked against the width in makePlan.
    for (double& f : s.flatnessPowerRatio)
        if (!std::isfinite(f) || f < 0.0)
            f = 1.0;
    impl_->Rebuild();
}

void GLwProcessing::Apply(const float* samples, std::int64_t count, std::uint64_t timestamp, bool trigger,
                          double backlogSeconds, std::uint32_t status)
{
    const auto started = std::chrono::steady_clock::now();
    Impl& d = *impl_;
    std::shared_ptr<const Plan> planPtr;
    {
        std::lock_guard lock(d.m);
        // The shared pointer keeps this plan alive for the whole pass, even if a setter replaces
        // it meanwhile.
        planPtr = d.plan;
    }
    const Plan& p = *planPtr;
    const bool work = (p.spectrum || p.sogram) && !(p.triggeredOnly && !trigger) && samples != nullptr;
    // With n = 1000 and a hop of 500, 2600 samples give 1600 / 500 + 1 = 4 spectra, and the last
    // 100 samples go unused. The test on count comes first, so the unsigned subtraction cannot
    // wrap.
    const std::size_t blockSpectra =
        work && count >= static_cast<std::int64_t>(p.n) ? (static_cast<std::size_t>(count) - p.n) / p.hop + 1 : 0;
    const std::size_t sPoints = p.SogramPoints();
    const double ticksPerSample = p.tickRate / p.adcRate;
    const double intervalTicks = p.lineInterval * p.tickRate;
    // The bitmap and traces take the pass's first spectraPerPass spectra. Lines of an
    // interval take every one; one line a pass takes the same spectra as the traces.
    const std::size_t traceSpectra = p.spectrum ? std::min(blockSpectra, p.spectraPerPass) : 0;
    const std::size_t lineSpectra =
        sPoints == 0 ? 0 : (intervalTicks > 0.0 ? blockSpectra : std::min(blockSpectra, p.spectraPerPass));
    const std::size_t spectra = std::max(traceSpectra, lineSpectra);
    // Too short a block, a missing trigger or disabled outputs still count as a pass, but nothing
    // is added or published.
    if (spectra == 0) {
        std::lock_guard lock(d.m);
        if (d.plan->generation == p.generation)
            ++d.passes;
        return;
    }

    const std::size_t n = p.n;
    const auto width = static_cast<std::size_t>(p.width);
    const auto height = static_cast<std::size_t>(p.height);
    d.fftBuf.Resize(n);
    const std::size_t bins = p.binHi - p.binLo + 1;
    d.pw1.resize(bins);
    d.pw2.resize(bins);
    if (p.spectrum) {
        // Cleared for each pass, because hits are added to it. The trace arrays need no clearing,
        // as the first spectrum overwrites them.
        d.passHits.assign(width * height, 0.0f);
        d.colP.resize(width);
        d.colLevel.resize(width);
        d.trLast.resize(width);
        d.trSum.resize(width);
        d.trMax.resize(width);
        d.trMin.resize(width);
    }
    std::size_t passLineCount = 0;
    // An open line from an older plan has other bins or another interval, so it is dropped, not
    // finished.
    if (sPoints > 0 && d.lineGeneration != p.generation) {
        d.lineGeneration = p.generation;
        d.lineOpen = false;
        d.gAcc.assign(sPoints, 0.0f);
        d.gSum.assign(sPoints, 0.0);
    }
    const bool logRows = logUnit(p.unit);
    // Turns 10 log10 of watts into the unit as levelOf does. For unit 4 it is 16.99 + 60 = 76.99,
    // so one milliwatt gives -30 + 76.99 = 46.99.
    const double unitOffset = p.unit == 4 ? 10.0 * std::log10(kImpedance) + 60.0 : 30.0;
    const bool average = p.sogramType == kTraceAverage;

    // The open line, combined per its trace type, joins the pass's finished lines.
    auto closeLine = [&] {
        if (d.passLines.size() < (passLineCount + 1) * sPoints) {
            d.passLines.resize((passLineCount + 1) * sPoints);
            d.passLineTicks.resize(passLineCount + 1);
            d.passLineTriggered.resize(passLineCount + 1);
        }
        std::int16_t* line = d.passLines.data() + passLineCount * sPoints;
        const double members = static_cast<double>(d.lineMembers);
        for (std::size_t k = 0; k < sPoints; ++k) {
            // An average adds the run of float sums still in gAcc to the runs already moved to
            // gSum. The other types have their result in gAcc.
            const double folded = average ? (d.gSum[k] + d.gAcc[k]) / members : d.gAcc[k];
            const double v = folded * p.sScale[k];
            const double dBm = 10.0 * std::log10(std::max(v, kMinPowerW)) + 30.0;
            // Stored in hundredths of a dBm: -63.257 becomes -6326. The power floor of -270 dBm
            // gives -27000, which still fits 16 bits.
            line[k] = static_cast<std::int16_t>(std::clamp(std::nearbyint(dBm * 100.0), -32768.0, 32767.0));
        }
        d.passLineTicks[passLineCount] = d.lineTicks0;
        d.passLineTriggered[passLineCount] = d.lineTrigger ? 1 : 0;
        ++passLineCount;
        d.lineOpen = false;
    };

    // One spectrum's line bins (powers, without the scaling) into the open line.
    auto foldLine = [&](const float* src, std::size_t index) {
        // The stamp of the spectrum's first sample. With a hop of 500 and half a tick per sample,
        // index 2 lies 500 ticks after the block's stamp.
        const std::uint64_t ticks =
            timestamp + static_cast<std::uint64_t>(std::llround(static_cast<double>(index * p.hop) * ticksPerSample));
        if (intervalTicks > 0.0) {
            // Intervals lie on the stamp clock, so every run, restart or replay turn keeps
            // the same grid. A spectrum of another interval ends the open line, and so do
            // stamps that step back (a replay's turn): the interval's samples are then
            // through, however short the recording.
            const auto k = static_cast<std::int64_t>(std::floor(static_cast<double>(ticks) / intervalTicks));
            if (d.lineOpen && (k != d.lineInterval || ticks <= d.lineLastTicks))
                closeLine();
            if (!d.lineOpen) {
                d.lineInterval = k;
                // The line is stamped with the start of its interval, not with its first spectrum.
                // With 1000 ticks per interval, a spectrum at 3400 opens interval 3, stamped 3000.
                d.lineTicks0 = static_cast<std::uint64_t>(std::llround(static_cast<double>(k) * intervalTicks));
            }
        } else if (!d.lineOpen) {
            d.lineTicks0 = ticks;
        }
        d.lineLastTicks = ticks;
        float* acc = d.gAcc.data();
        // The first spectrum is copied in, so whatever the last line left in gAcc does not matter.
        if (!d.lineOpen) {
            d.lineOpen = true;
            d.lineMembers = 1;
            d.lineTrigger = trigger;
            std::copy_n(src, sPoints, acc);
            if (average)
                std::fill(d.gSum.begin(), d.gSum.end(), 0.0);
            return;
        }
        ++d.lineMembers;
        d.lineTrigger = d.lineTrigger || trigger;
        switch (p.sogramType) {
        case kTraceMaxHold:
        case kTraceMax:
            Kernels::Max(acc, acc, src, sPoints);
            break;
        case kTraceMinHold:
        case kTraceMin:
            Kernels::Min(acc, acc, src, sPoints);
            break;
        case kTraceAverage:
            // True at members 257, 513 and so on: the finished run of 256 moves to the double sum
            // and this spectrum starts a new run. Member 1 has already returned above.
            if (d.lineMembers % kLineSumRun == 1) {
                for (std::size_t k = 0; k < sPoints; ++k)
                    d.gSum[k] += acc[k];
                std::copy_n(src, sPoints, acc);
            } else {
                Kernels::Add(acc, acc, src, sPoints);
            }
            break;
        // A normal line shows the newest spectrum of its interval.
        default:
            std::copy_n(src, sPoints, acc);
            break;
        }
    };

    // One spectrum's trace points into the pass's traces and bitmap hits.
    auto traceSpectrum = [&](const float* pw, bool first) {
        float* v = d.colP.data();
        for (std::size_t i = 0; i < width; ++i) {
            const std::int32_t lo = p.colLo[i], hi = p.colHi[i];
            float m;
            // Takes the strongest bin of the cell, so a narrow signal stays visible when many bins
            // share a column.
            if (hi >= lo) {
                m = pw[lo - p.binLo];
                for (std::int32_t b = lo + 1; b <= hi; ++b)
                    m = std::max(m, pw[b - p.binLo]);
            } else {
                const float f = p.colFrac[i];
                m = pw[lo - p.binLo] * (1.0f - f) + pw[lo + 1 - p.binLo] * f;
            }
            v[i] = m * p.colScale[i];
        }
        std::copy_n(v, width, d.trLast.data());
        if (first) {
            std::copy_n(v, width, d.trSum.data());
            std::copy_n(v, width, d.trMax.data());
            std::copy_n(v, width, d.trMin.data());
        } else {
            Kernels::Add(d.trSum.data(), d.trSum.data(), v, width);
            Kernels::Max(d.trMax.data(), d.trMax.data(), v, width);
            Kernels::Min(d.trMin.data(), d.trMin.data(), v, width);
        }
        float* level = d.colLevel.data();
        // Both ways must agree with levelOf, which Publish uses for the traces, or the bitmap and
        // the traces would not line up.
        if (logRows) {
            Kernels::PowerToDb(level, v, width, static_cast<float>(kMinPowerW));
            for (std::size_t i = 0; i < width; ++i)
                level[i] += static_cast<float>(unitOffset);
        } else {
            for (std::size_t i = 0; i < width; ++i)
                level[i] = static_cast<float>(levelOf(v[i], p.unit));
        }
        // Rows from 0 up: adding a half and truncating rounds to the nearest.
        const double lastRow = static_cast<double>(height - 1);
        for (std::size_t i = 0; i < width; ++i) {
            // Levels above the top or below the bottom are counted in the edge rows and not
            // dropped, so each spectrum adds one hit in every column.
            const double row = std::clamp(p.rowA - p.rowB * static_cast<double>(level[i]), 0.0, lastRow);
            d.passHits[static_cast<std::size_t>(row + 0.5) * width + i] += 1.0f;
        }
    };

    // Two real spectra per complex transform: z = w x1 + j w x2, whose bin powers part into
    // the two spectra's (spectra past the traces' need only the lines' bins).
    Cplx32* z = d.fftBuf.GetPtr();
    const float* w = p.window.data();
    // Passes one spectrum to the traces, the line or both, according to its place in the block.
    // Spectra must come in time order, as foldLine closes a line when the stamps do not advance.
    auto take = [&](const float* pw, std::size_t s) {
        if (s < traceSpectra)
            traceSpectrum(pw, s == 0);
        // pw starts at binLo while a line starts at sLo, hence the shift.
        if (s < lineSpectra)
            foldLine(pw + (p.sLo - p.binLo), s);
    };
    for (std::size_t s = 0; s < spectra; s += 2) {
        const float* x1 = samples + s * p.hop;
        // An odd count leaves the last spectrum without a partner, and a null second input is
        // passed: 5 spectra take 3 transforms.
        const bool pair = s + 1 < spectra;
        Kernels::InterleaveWeighted(z, x1, pair ? x1 + p.hop : nullptr, w, n);
        detail::fftExecute(z, z, n, false);
        // If s is past the trace spectra, so is s + 1, and lines must be on for the loop to get
        // this far. sPoints is then above zero and the narrower range is valid.
        const bool traced = s < traceSpectra;
        const std::size_t bLo = traced ? p.binLo : p.sLo;
        const std::size_t bHi = traced ? p.binHi : p.sLo + sPoints - 1;
        // The shift keeps bin b at index b - binLo, whichever range is extracted.
        Kernels::PackedPowers(d.pw1.data() + (bLo - p.binLo), d.pw2.data() + (bLo - p.binLo), z, n, bLo,
                              bHi - bLo + 1);
        take(d.pw1.data(), s);
        if (pair)
            take(d.pw2.data(), s + 1);
    }
    if (d.lineOpen && sPoints > 0) {
        // A line is done once its interval's samples are through (one line a pass without
        // an interval).
        const double blockEnd = static_cast<double>(timestamp) + static_cast<double>(count) * ticksPerSample;
        // Closes the line if the block reaches the end of its interval: interval 3 of 1000 ticks
        // ends at 4000. Otherwise it stays open, and the next pass adds to it.
        if (intervalTicks <= 0.0 || blockEnd >= static_cast<double>(d.lineInterval + 1) * intervalTicks)
            closeLine();
    }

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard lock(d.m);
    // The bitmap, traces and ring may by now have other sizes, so the old results must not be
    // merged.
    if (d.plan->generation != p.generation)
        return;  // the settings changed under the pass
    // Smooths out single slow passes. A mean of 4 ms followed by a pass of 8 ms gives 5 ms, and
    // the first measurement is taken as it is.
    d.procSeconds = d.procSeconds == 0.0 ? elapsed : 0.75 * d.procSeconds + 0.25 * elapsed;
    ++d.passes;
    // With the spectrum on, the count reports the spectra behind the traces and leaves out extra
    // ones taken for lines only.
    const std::size_t folded = p.spectrum ? traceSpectra : spectra;
    d.fftTotal += folded;
    if (p.spectrum) {
        if (!p.infinite) {
            if (p.persistence <= 0.0) {
                std::fill(d.bitmap.begin(), d.bitmap.end(), 0.0f);
            } else if (d.haveLastTimestamp && timestamp > d.lastTimestamp) {
                const double dt = static_cast<double>(timestamp - d.lastTimestamp) / p.tickRate;
                const auto f = static_cast<float>(std::exp(-dt / p.persistence));
                for (float& v : d.bitmap)
                    v *= f;
            }
        }
        // Added after the fading, so that this pass's hits come in at full weight.
        for (std::size_t i = 0; i < d.bitmap.size(); ++i)
            d.bitmap[i] += d.passHits[i];
        for (std::size_t i = 0; i < width; ++i) {
            d.passTraces[0][i] = d.trLast[i];
            d.passTraces[1][i] = static_cast<double>(d.trSum[i]) / static_cast<double>(traceSpectra);
            d.passTraces[2][i] = d.trMax[i];
            d.passTraces[3][i] = d.trMin[i];
            if (d.holdsValid) {
                d.maxHold[i] = std::max(d.maxHold[i], static_cast<double>(d.trMax[i]));
                d.minHold[i] = std::min(d.minHold[i], static_cast<double>(d.trMin[i]));
            } else {
                d.maxHold[i] = d.trMax[i];
                d.minHold[i] = d.trMin[i];
            }
        }
        d.holdsValid = true;
        d.passTracesValid = true;
    }
    d.haveLastTimestamp = true;
    d.lastTimestamp = timestamp;
    // Copies the finished lines to the ring in time order, where each one overwrites the oldest
    // once the ring is full.
    if (sPoints > 0 && sPoints == d.linePoints) {
        const auto cap = static_cast<std::uint64_t>(p.lineCount);
        for (std::size_t g = 0; g < passLineCount; ++g) {
            const std::size_t slot = static_cast<std::size_t>(d.lineSeq % cap);
            std::copy_n(d.passLines.data() + g * sPoints, sPoints, d.lines.data() + slot * sPoints);
            d.lineTicks[slot] = d.passLineTicks[g];
            d.lineTriggered[slot] = d.passLineTriggered[g];
            ++d.lineSeq;
        }
    }
    ++d.accPasses;
    d.accFfts += folded;
    // Status bits and the trigger gather over the passes, while the stamp and the backlog are
    // those of the newest.
    d.accStatus |= status;
    d.accTriggered = d.accTriggered || trigger;
    d.accTimestamp = timestamp;
    d.accBacklog = backlogSeconds;
    // While a reader holds the buffer its memory must not change, so the results only gather. The
    // first pass after FinishFrameBuffer publishes them.
    if (!d.held)
        d.Publish();
}

}  // namespace Numa
