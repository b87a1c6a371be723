// Distance-to-fault set-up calculator. The option searches walk the step and span down in
// grid steps; they are computed here in closed form with the same results, so that tiny
// distances or fine grids answer at once.
#include "consumers/vna/DTFSetup.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace KVX_API {

namespace {

// Turns a requested distance or bandwidth into up to three candidate sweeps and answers with the
// one the client picked. Each set-up checks its arguments, takes the mutex, updates the grid step
// and span limit, runs its search once per row of kOptions, lets answer() choose and then stores
// the longest distance to report. The searches touch no shared state and work only on what is
// passed in. The shared values outlive the call, so the limits read later depend on the last
// set-up and on its kind.
struct Values {
    double minDistance = 3.0;
    double maxDistance = 1500.0;
    double defaultMaxDistance = 1500.0;
    double minSpan = 1e6;
    double maxSpan = 1e9;
    double lowFreq = 10e6;
    double highFreq = 7.5e9;
    double freqStep = 1e5;
    double minCenter = 10e6;
    double maxCenter = 1e9;
    bool byDistance = true;
    double velocityFactor = 0.0;
};

std::mutex gMutex;
Values gValues;

struct OptionPoints {
    std::uint32_t most, fewestByDistance, fewestByBandwidth;
};
constexpr OptionPoints kOptions[3] = {{201, 11, 11}, {1001, 501, 202}, {5001, 1501, 1501}};

// The step s counts in units of 10 Hz, and the resolution comes out as k over the span. With k =
// 149,896,229, s = 140,000 and 201 points, the step is 1.4 MHz, the span 280 MHz, the reach 107 m
// and the resolution about 0.54 m.
void finish(DTFSetupOption& o, double k, double s, double points)
{
    o.valid = true;
    o.points = static_cast<std::uint32_t>(points);
    o.stepHz = 10.0 * s;
    o.spanHz = 10.0 * (points - 1.0) * s;
    o.maxDistance = k / o.stepHz;
    o.resolution = o.maxDistance / (points - 1.0);
}

void recomputeCenters(Values& v, double span)
{
    // Half the span has to fit on both sides of the centre: 280 MHz within 10 MHz to 7.5 GHz
    // leaves centres from 150 MHz to 7.36 GHz.
    const double half = std::min(std::max(span, v.minSpan), v.maxSpan) / 2.0;
    v.maxCenter = v.highFreq - half;
    v.minCenter = v.lowFreq + half;
    // A span as wide as the usable range leaves the centre no room; the maximum then goes 1 MHz
    // above the minimum so that the interval is not empty.
    if (v.minCenter >= v.maxCenter)
        v.maxCenter = v.minCenter + 1e6;
}

std::uint32_t countOptions(const DTFSetupOption (&o)[3])
{
    // The fewest points grow from one option to the next, so once a search fails the later ones
    // fail too, and the valid options are the leading ones.
    std::uint32_t n = 0;
    while (n < 3 && o[n].valid)
        ++n;
    return n;
}

void answer(Values& v, const DTFSetupOption (&o)[3], double centerFreq, std::uint32_t index, DTFSetupResult& out)
{
    const std::uint32_t count = countOptions(o);
    if (count == 0) {
        out = DTFSetupResult {};
        out.optionUsed = 2;
        out.startFreq = v.minCenter;
        out.stopFreq = v.maxCenter;
        recomputeCenters(v, 2.6e9);
        return;
    }
    // An index past the last valid option falls back to that option; count is at least 1 here, so
    // the subtraction cannot wrap.
    const std::uint32_t i = std::min(index, count - 1);
    out.optionUsed = i;
    out.constant = 2.5;
    out.resolution = o[i].resolution;
    out.maxDistance = o[i].maxDistance;
    out.points = o[i].points;
    out.startFreq = centerFreq - o[i].spanHz / 2.0;
    out.stopFreq = centerFreq + o[i].spanHz / 2.0;
    out.numOptions = count;
    recomputeCenters(v, o[i].spanHz);
}

bool finite(std::initializer_list<double> values)
{
    // A NaN compares false with everything, so tests such as distance <= 0.0 would let it through.
    return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

DTFSetupOption DTFOptionByDistance(double k, double distance, double g, double maxSpan10, std::uint32_t most,
                                   std::uint32_t fewest)
{
    DTFSetupOption o;
    if (g <= 0.0)
        return o;
    const double exact = k / distance / 10.0;
    // Nearest grid multiple, then one lower if that is wider than the exact step, since a wider
    // step shortens the reach. For 100 m with k = 149,896,229 and g = 10,000, exact is 149,896.2,
    // which rounds to 150,000 and drops to 140,000.
    double s = std::max(std::trunc(exact / g + 0.5), 1.0) * g;
    if (s > std::trunc(exact) && s > g)
        s -= g;
    if (distance > k / (10.0 * s)) {
        // One grid step is the narrowest there is; if it does not reach the distance, no sweep on
        // this grid does.
        if (s <= g)
            return o;
        s -= g;
    }
    const double p = most, q = fewest;
    // With s = 140,000 and maxSpan10 = 1e8, 201 points fit whole; 1001 do not but 501 do, so as
    // many as fit are taken, 715.
    if ((p - 1.0) * s <= maxSpan10) {
        finish(o, k, s, p);
    } else if ((q - 1.0) * s <= maxSpan10) {
        finish(o, k, s, std::trunc(maxSpan10 / s) + 1.0);
    } else {
        // The largest smaller multiple of the grid that fits the fewest points, with as
        // many points as fit (the step is a multiple of g, so every smaller one is too).
        const double smaller = std::floor(maxSpan10 / ((q - 1.0) * g)) * g;
        if (smaller < g)
            return o;
        // A narrower step only lengthens the reach, so the distance stays covered. For 1501
        // points, g = 10,000 and maxSpan10 = 1e8, the step is 60,000 with 1,667 points.
        finish(o, k, smaller, std::min(p, std::floor(maxSpan10 / smaller) + 1.0));
    }
    return o;
}

DTFSetupOption DTFOptionByBandwidth(double k, double b10, double g, std::uint32_t most, std::uint32_t fewest)
{
    DTFSetupOption o;
    const double p = most, q = fewest;
    if (g <= 0.0 || b10 < (q - 1.0) * g)
        return o;
    // The most points whose step is at least one grid step; the first span tried always
    // has one, as it holds (Q - 1) steps.
    const double n = std::min(p, std::floor(b10 / g) + 1.0);
    const double exact = b10 / (n - 1.0);
    double s = std::max(std::trunc(exact / g + 0.5), 1.0) * g;
    if (s > std::trunc(exact))
        s -= g;
    double points = n;
    // The rounded step misses part of the span. For b10 = 33,300,000, g = 10,000 and 201 down to
    // 11 points, s is 160,000 and covers 32,000,000; the widest step, 3,330,000, covers it all
    // with 11 points.
    if ((n - 1.0) * s != b10) {
        // The widest grid step that still gives the fewest points or more.
        const double widest = std::floor(b10 / ((q - 1.0) * g)) * g;
        if (widest > s) {
            s = widest;
            points = std::trunc(b10 / s) + 1.0;
        }
    }
    finish(o, k, s, points);
    return o;
}

Status DTFSetupByDistance(double gridHz, double distance, double centerFreq, double velocityFactor, double bandwidth,
                          std::uint32_t optionIndex, DTFSetupResult& out)
{
    if (!finite({gridHz, distance, centerFreq, velocityFactor, bandwidth}) || distance <= 0.0 ||
        velocityFactor <= 0.0 || bandwidth == 0.0)
        return errorParameter;
    if (gridHz <= 0.0)
        return errorNotSupported;
    std::lock_guard lock(gMutex);
    Values& v = gValues;
    v.freqStep = gridHz;
    v.minSpan = std::max(10.0 * gridHz, 1e6);
    const double k = velocityFactor * kDtfHalfSpeedOfLight;
    // A grid below 10 Hz truncates to 0 here, which the search answers with an invalid option.
    const double g = std::trunc(v.freqStep / 10.0);
    const double maxSpan10 = std::trunc(v.maxSpan / 10.0);
    DTFSetupOption o[3];
    for (int i = 0; i < 3; ++i)
        o[i] = DTFOptionByDistance(k, distance, g, maxSpan10, kOptions[i].most, kOptions[i].fewestByDistance);
    answer(v, o, centerFreq, optionIndex, out);
    v.byDistance = true;
    v.velocityFactor = velocityFactor;
    v.maxDistance = std::min(v.defaultMaxDistance, std::trunc(k / gridHz));
    return noError;
}

Status DTFSetupByBandwidth(double gridHz, double centerFreq, double velocityFactor, double bandwidth,
                           std::uint32_t optionIndex, DTFSetupResult& out)
{
    if (!finite({gridHz, centerFreq, velocityFactor, bandwidth}) || velocityFactor <= 0.0)
        return errorParameter;
    if (gridHz <= 0.0)
        return errorNotSupported;
    std::lock_guard lock(gMutex);
    Values& v = gValues;
    const double k = velocityFactor * kDtfHalfSpeedOfLight;
    // A step of k / 1500 reaches 1500 m. With k = 149,896,229 and a 30 kHz grid, 99,931 Hz is
    // rounded to 90 kHz, three grid steps.
    const double step0 = std::max(k / 1500.0, gridHz);
    v.freqStep = std::trunc(step0 / gridHz + 0.5) * gridHz;
    v.minSpan = std::max(10.0 * v.freqStep, 1e6);
    const double g = std::trunc(v.freqStep / 10.0);
    const double b10 = std::trunc(std::min(std::max(bandwidth, v.minSpan), v.maxSpan) / 10.0);
    DTFSetupOption o[3];
    for (int i = 0; i < 3; ++i)
        o[i] = DTFOptionByBandwidth(k, b10, g, kOptions[i].most, kOptions[i].fewestByBandwidth);
    answer(v, o, centerFreq, optionIndex, out);
    v.byDistance = false;
    v.velocityFactor = velocityFactor;
    v.maxDistance = std::min(v.defaultMaxDistance, std::trunc(k / v.freqStep));
    return noError;
}

DTFSetupLimits DTFSetupGetLimits()
{
    std::lock_guard lock(gMutex);
    const Values& v = gValues;
    DTFSetupLimits l {};
    l.minDistance = v.minDistance;
    l.maxDistance = v.byDistance
        ? v.maxDistance
        : std::min(v.defaultMaxDistance, std::trunc(v.velocityFactor * kDtfHalfSpeedOfLight / 500.0));
    l.minSpan = v.byDistance ? std::max(v.minSpan, 1e6) : v.minSpan;
    l.maxSpan = v.maxSpan;
    l.minCenter = v.minCenter;
    l.maxCenter = v.maxCenter;
    return l;
}

Status DTFSetupSetDistanceLimits(double minDistance, double maxDistance)
{
    std::lock_guard lock(gMutex);
    gValues.minDistance = minDistance;
    // The default is replaced too, because each set-up caps its reported maximum with it.
    gValues.maxDistance = gValues.defaultMaxDistance = maxDistance;
    return noError;
}

Status DTFSetupSetBandwidthLimits(double fmin, double fmax)
{
    // An inverted or empty range would invert every clamp the set-ups make.
    if (!finite({fmin, fmax}) || !(fmin < fmax))
        return errorParameter;
    std::lock_guard lock(gMutex);
    gValues.lowFreq = fmin;
    gValues.highFreq = fmax;
    gValues.maxSpan = fmax - fmin;
    gValues.minSpan = 1e6;
    return noError;
}

void DTFSetupRestoreDefaults()
{
    std::lock_guard lock(gMutex);
    gValues = Values {};
}

}  // namespace KVX_API
