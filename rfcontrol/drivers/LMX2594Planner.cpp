/*
 * Turns a VCO frequency into a full set of PLL settings by searching a table of PFD entries.
 * planPfd tries the integer search, then the fractional one, passes the winner to computeNDivider,
 * and for a fractional plan gives the resulting N to chooseMashOrder. getFracOrderParams holds the
 * minimum N and delay figures that both searches and validateLMXsettings consult, so a change
 * there moves planning and checking together. Results go into the caller's Settings, whose VCO
 * frequency must be set beforehand.
 */
#include "rfcontrol/drivers/LMX2594Planner.hpp"

#include <cmath>

#include "rfcontrol/drivers/SynthMath.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API::lmx2594 {

namespace {

constexpr double kU32Max = 4294967295.0;
// Boundaries of the MASH order table.
constexpr double kVco10G = 10000000010.0;
constexpr double kVco10GOrder1 = 10000010000.0;
// The extra 10 Hz keeps a VCO frequency of exactly 12.5 GHz, or one a rounding error above it, in
// the lower range, because the tests use a strict less-than.
constexpr double kVco12G5 = 12500000010.0;
constexpr double kMaxFractionalPfd = 3e8;
constexpr double kMaxOrder4Pfd = 240e6;

// The integer part of a non-negative real as an unsigned 32-bit number; values outside
// the range (NaN included) saturate instead of reaching an undefined conversion.
std::uint32_t truncU32(double x)
{
    // Written as a negated comparison because NaN fails it and so becomes 0, like the negative
    // values.
    if (!(x >= 0.0))
        return 0;
    if (x >= kU32Max)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(x);
}

PfdTable makePrimary()
{
    PfdTable t;
    // denBase makes round frequency steps exact: 140 MHz / 280 is 0.5 MHz, so a denominator that
    // is a multiple of 280 reaches such steps without rounding. fPfd must agree with the dividers,
    // as 1120 MHz / 8 = 140 MHz does for id 2, or validatePfdTable reports the entry.
    const auto add = [&t](int id, double fPfd, std::uint8_t refSelect, std::uint8_t rPre, std::uint32_t denBase) {
        PfdEntry e;
        e.fPfd = fPfd;
        e.refSelect = refSelect;
        e.osc2x = 0;
        e.pllRPre = rPre;
        e.mult = 1;
        e.pllR = 1;
        e.denMode = 2;
        e.denBase = denBase;
        e.spare = -1.0;
        e.numOffset = 1;
        e.pfdDelayAdjust = 0;
        t.emplace(id, e);
    };
    add(1, 124444444.44444445, 1, 9, 1120);
    add(2, 140000000.0, 1, 8, 280);
    add(3, 160000000.0, 1, 7, 320);
    add(4, 168000000.0, 0, 2, 336);
    add(5, 186666666.66666666, 1, 6, 560);
    return t;
}

}  // namespace

const PfdTable& builtInPrimaryTable()
{
    static const PfdTable table = makePrimary();
    return table;
}

// The empty table has an effect: planPfd then lets a zero-rated primary entry win.
const PfdTable& builtInSecondaryTable()
{
    static const PfdTable table;
    return table;
}

// Distance in Hz from cf to the nearest harmonic of fPfd. At a cf of 1 GHz, a 140 MHz PFD has its
// 7th harmonic at 980 MHz, 20 MHz away and inside the default 22 MHz limit; a 160 MHz PFD has 960
// MHz, 40 MHz away, and passes.
double distanceToResidual(const PlannerLimits& limits, double cf, double fPfd)
{
    const double resDist = static_cast<double>(limits.minResDist);
    // The harmonic check does not apply here, so the result is set far above minResDist (2.2 GHz
    // with the defaults) and the candidate counts as clear.
    if (!(cf > 0.0) || cf >= static_cast<double>(limits.resCfLimit))
        return 100.0 * resDist;
    // Below the first harmonic, the rounding further down could give k = 0 and measure the
    // distance to 0 Hz instead.
    if (fPfd > cf)
        return fPfd - cf;
    const double k = static_cast<double>(truncU32(cf / fPfd + 0.5));
    return static_cast<double>(truncU32(std::fabs(std::round(cf - k * fPfd))));
}

// Multiplies the two distances, each in units of its limit, so a distance at or under its limit
// makes the rating 0. With fVco 8.05 GHz, cf 1.08 GHz and a 160 MHz PFD, the integer boundary at 8
// GHz is 50 MHz away (8.33) and the harmonic at 1.12 GHz is 40 MHz away (1.82), which gives 15.15.
double ratePfdCandidate(const PlannerLimits& limits, double cf, double fVco, double fPfd, double* distRes,
                        double* distInt, double* altRating)
{
    const double minInt = static_cast<double>(limits.minIntDist);
    const double minRes = static_cast<double>(limits.minResDist);
    const double ratio = fVco / fPfd;
    const double n0 = static_cast<double>(truncU32(ratio + 0.5));
    const double dInt = std::fabs(std::round(fVco - n0 * fPfd));
    const double intScore = dInt > minInt ? dInt / minInt : 0.0;
    // The same minimum N that MASH order 4 needs; a PFD too high for it rates 0 however clear of
    // spurs it is.
    const bool nOk = fVco <= 1e10 ? ratio >= 44.0 : ratio >= 48.0;
    double dRes, alt, rating;
    if (cf > 0.0 && cf < static_cast<double>(limits.resCfLimit)) {
        dRes = distanceToResidual(limits, cf, fPfd);
        const double resScore = dRes > minRes ? dRes / minRes : 0.0;
        // Both factors are floored at 1, so one distance under its limit does not wipe out the
        // other: with the default limits, 20 MHz to an integer boundary and 20 MHz to a harmonic
        // give 14 * 1 = 14.
        alt = std::fmax((dInt - minInt) / 1e6, 1.0) * std::fmax((dRes - minRes) / 1e6, 1.0);
        rating = resScore * intScore * (nOk ? 1.0 : 0.0);
    } else {
        // A negative distance marks the harmonic check as not applied.
        dRes = -1e6;
        alt = dInt / 1e6;
        rating = intScore * (nOk ? 1.0 : 0.0);
    }
    if (distRes)
        *distRes = dRes;
    if (distInt)
        *distInt = dInt;
    if (altRating)
        *altRating = alt;
    return rating;
}

// Keeps the qualifying entry with the highest PFD, using settings.fPfd as the best so far. For
// fVco 7.56 GHz with no harmonic check, id 2 (140 MHz, N 54) is taken first and id 4 (168 MHz, N
// 45) replaces it. With cf at 1.18 GHz, id 4 is dropped for its harmonic at 1.176 GHz, and id 2
// stands.
bool findIntegerModePfd(const PlannerLimits& limits, double cf, int forcedId, const PfdTable& table, Settings& settings,
                        PfdEntry* out, int* outId)
{
    settings.fPfd = -1.0;
    bool found = false;
    bool rejected = false;
    const double fVco = settings.fVco;
    for (const auto& [id, e] : table) {
        if (forcedId != kFreeChoice && id != forcedId)
            continue;
        double whole = 0.0;
        const double frac = std::modf(fVco / e.fPfd, &whole);
        if (!(std::fabs(frac) < 1e-6) || !(e.fPfd > settings.fPfd))
            continue;
        settings.mashOrder = 0;
        std::uint32_t minN = 0;
        std::uint16_t dly = 0;
        getFracOrderParams(e, 0, fVco, &minN, &dly);
        if (truncU32(fVco / e.fPfd) < minN)
            continue;
        // A forced id skips the spur check but must still divide the VCO frequency evenly and meet
        // the minimum N.
        if (forcedId == kFreeChoice) {
            const double d = distanceToResidual(limits, cf, e.fPfd);
            KVX_LOG(LOG_LMX_DETAIL,
                    "LMX2594: Integer Mode Spurious Avoidance: fPfd = %.6fMHz [%d], distance to residual = %.6fMHz",
                    e.fPfd / 1e6, id, d / 1e6);
            if (d <= static_cast<double>(limits.minResDist)) {
                rejected = true;
                continue;
            }
        } else {
            KVX_LOG(LOG_LMX_DETAIL, "LMX2594: Using Integer Mode Override: fPfd = %.6fMHz [%d]", e.fPfd / 1e6, id);
        }
        settings.fPfd = e.fPfd;
        if (out)
            *out = e;
        if (outId)
            *outId = id;
        found = true;
    }
    if (!found && rejected)
        KVX_LOG(LOG_LMX_DETAIL, "LMX2594: Integer Mode Spurious Avoidance for CF of %.6fMHz", cf / 1e6);
    return found;
}

// Picks the best rating, or the best alternative rating when no rating is above 0 and
// acceptZeroRated is off. With it on and all ratings 0, the last suitable entry in id order wins,
// since the comparisons accept ties. A free search fails when no entry passes the PFD and minimum
// N limits.
bool findFractionalModePfd(const PlannerLimits& limits, double cf, double fVco, int forcedId, const PfdTable& table,
                           PfdEntry* out, int* outId, bool acceptZeroRated)
{
    double bestRating = 0.0, bestAlt = 0.0;
    const PfdEntry* best = nullptr;
    const PfdEntry* alt = nullptr;
    int bestId = kFreeChoice, altId = kFreeChoice;
    for (const auto& [id, e] : table) {
        // A forced id is returned as it stands, with neither the PFD limit nor the minimum N
        // tested.
        if (forcedId != kFreeChoice) {
            if (id != forcedId)
                continue;
            KVX_LOG(LOG_LMX_DETAIL, "LMX2594: Using Fractional Mode Override: fPfd = %.6fMHz [%d]", e.fPfd / 1e6, id);
            if (out)
                *out = e;
            if (outId)
                *outId = id;
            return true;
        }
        if (e.fPfd > kMaxFractionalPfd)
            continue;
        std::uint32_t minN = 0;
        std::uint16_t dly = 0;
        // Candidates must allow order 3, which means N of at least 36, or 40 above 10 GHz;
        // chooseMashOrder may still pick order 4 later.
        getFracOrderParams(e, 3, fVco, &minN, &dly);
        if (truncU32(fVco / e.fPfd) < minN)
            continue;
        double distRes = 0, distInt = 0, altRating = 0;
        const double rating = ratePfdCandidate(limits, cf, fVco, e.fPfd, &distRes, &distInt, &altRating);
        if (rating >= bestRating) {
            best = &e;
            bestId = id;
            bestRating = rating;
        }
        if (altRating >= bestAlt) {
            alt = &e;
            altId = id;
            bestAlt = altRating;
        }
        KVX_LOG(LOG_LMX_DETAIL,
                "LMX2594: Integer/Spurious Avoidance: fPfd = %.6fMHz [%d], distance to Int = %.6fMHz, distance to "
                "residual = %.6fMHz, rating = %f, [alt rating = %f]",
                e.fPfd / 1e6, id, distInt / 1e6, distRes / 1e6, rating, altRating);
    }
    const PfdEntry* chosen = nullptr;
    int chosenId = kFreeChoice;
    if ((bestRating > 0.0 || acceptZeroRated) && best) {
        chosen = best;
        chosenId = bestId;
    } else if (alt) {
        chosen = alt;
        chosenId = altId;
    }
    if (!chosen)
        return false;
    if (out)
        *out = *chosen;
    if (outId)
        *outId = chosenId;
    return true;
}

// For 8.05 GHz and 140 MHz with base 280 in mode 2, the ratio 57.5 gives N 57, den 280 * 15339168
// = 4294967040 and num 2147483520; an offset of 1 then adds about 0.033 Hz.
double computeNDivider(double fPfd, double fVco, std::uint32_t denBase, std::uint32_t denMode, std::uint32_t numOffset,
                       std::uint32_t* nOut, std::uint32_t* numOut, std::uint32_t* denOut)
{
    const double ratio = fVco / fPfd;
    std::uint32_t n = truncU32(ratio);
    const double frac = ratio - static_cast<double>(n);
    const std::uint32_t num0 = truncU32(frac * static_cast<double>(denBase) + 0.5);
    // The caller's values are read here and stay in use for a mode outside 0 to 2 or a base of 0
    // in mode 2, so they must be initialised.
    std::uint64_t num = *numOut;
    std::uint32_t den = *denOut;
    switch (denMode) {
    case 0: {
        const double g = GcdOfDoubles(static_cast<double>(num0), static_cast<double>(denBase));
        if (g > 0.0) {
            num = truncU32(static_cast<double>(num0) / g);
            den = truncU32(static_cast<double>(denBase) / g);
        }
        break;
    }
    case 1:
        num = num0;
        den = denBase;
        break;
    case 2:
        // The largest multiple of the base that 32 bits hold; a base of 0 has none.
        if (denBase != 0) {
            den = denBase * (0xFFFFFFFFu / denBase);
            num = truncU32(static_cast<double>(den) * frac + 0.5);
        }
        break;
    default:
        break;
    }
    num += numOffset;
    // Rounding or the offset can bring the fraction up to 1, and the excess carries into N. num is
    // 64 bits wide so that adding the offset cannot wrap before this test.
    if (num >= den) {
        num -= den;
        n += n < 0xFFFFFFFFu ? 1 : 0;
    }
    if (num > 0xFFFFFFFFu)
        num = 0xFFFFFFFFu;
    *nOut = n;
    *numOut = static_cast<std::uint32_t>(num);
    *denOut = den;
    const double fraction = den != 0 ? static_cast<double>(num) * fPfd / static_cast<double>(den) : 0.0;
    return fraction + static_cast<double>(n) * fPfd - fVco;
}

// Takes the highest order whose minimum N fits; the N limits repeat those in getFracOrderParams,
// so change both together. With the VCO at 8.05 GHz, a 140 MHz PFD (N 57) gets order 4 and a
// 186.667 MHz PFD (N 43) gets order 3. Order 1 is the fallback even when N is below its minimum.
void chooseMashOrder(const PfdEntry& entry, double fVco, std::uint32_t n, std::uint32_t* order,
                     std::uint16_t* pfdDlySel)
{
    std::uint32_t o;
    const bool lowPfd = entry.fPfd <= kMaxOrder4Pfd;
    if (n == 0)
        o = 0;
    else if (fVco < kVco10G)
        o = n >= 44 && lowPfd ? 4 : n >= 36 ? 3 : n >= 32 ? 2 : 1;
    else
        o = n >= 48 && lowPfd ? 4 : n >= 40 ? 3 : n >= 36 ? 2 : 1;
    *order = o;
    std::uint32_t minN = 0;
    getFracOrderParams(entry, o, fVco, &minN, pfdDlySel);
}

// Looks up the minimum N and the PFD delay by MASH order and VCO range. Either output pointer may
// be null, which planPfd uses to fetch the delay alone.
bool getFracOrderParams(const PfdEntry& entry, std::uint32_t order, double fVco, std::uint32_t* minN,
                        std::uint16_t* pfdDlySel)
{
    std::uint32_t n;
    int dly;
    switch (order) {
    case 0:
        if (fVco < kVco12G5) {
            n = 28;
            dly = 1;
        } else {
            n = 32;
            dly = 2;
        }
        break;
    case 1:
        if (fVco < kVco10GOrder1) {
            n = 28;
            dly = 1;
        } else if (fVco < kVco12G5) {
            n = 32;
            dly = 2;
        } else {
            n = 36;
            dly = 3;
        }
        break;
    case 2:
        n = fVco < kVco10G ? 32 : 36;
        dly = fVco < kVco10G ? 2 : 3;
        break;
    case 3:
        n = fVco < kVco10G ? 36 : 40;
        dly = fVco < kVco10G ? 3 : 4;
        break;
    case 4:
        n = fVco < kVco10G ? 44 : 48;
        dly = fVco < kVco10G ? 5 : 6;
        break;
    default:
        KVX_LOG(LOG_ERROR, "LO_LMX2594::getFracOrderParams(%d, %.0f) - Invalid mashOrder", static_cast<int>(order),
                fVco);
        return false;
    }
    // dly is signed so that a negative adjustment can pass below zero before the clamp: 1 with -3
    // gives -2 and ends as 1, while 6 with +5 ends as 10.
    if (entry.pfdDelayAdjust != 0) {
        dly += entry.pfdDelayAdjust;
        dly = dly < 1 ? 1 : dly > 10 ? 10 : dly;
    }
    if (minN)
        *minN = n;
    if (pfdDlySel)
        *pfdDlySel = static_cast<std::uint16_t>(dly);
    return true;
}

// A 140 MHz PFD gives lpfdAdj 0 and hpfdAdj 1; the 1120 MHz clock gives calClkDiv 3 and the 336
// MHz clock 1. Exactly 200 MHz still gives hpfdAdj 2.
void calibrationDividers(double fPfd, double fOsc, std::uint16_t* lpfdAdj, std::uint16_t* hpfdAdj,
                         std::uint16_t* calClkDiv)
{
    if (lpfdAdj)
        *lpfdAdj = fPfd < 2.5e6 ? 3 : fPfd < 5e6 ? 2 : fPfd < 10e6 ? 1 : 0;
    if (hpfdAdj)
        *hpfdAdj = fPfd > 200e6 ? 3 : fPfd > 150e6 ? 2 : fPfd > 100e6 ? 1 : 0;
    if (calClkDiv)
        *calClkDiv = fOsc > 800e6 ? 3 : fOsc > 400e6 ? 2 : fOsc > 200e6 ? 1 : 0;
}

// On failure *out is untouched, but s already holds the integer search's fPfd of -1 and MASH order
// 0. A forced id missing from the primary table is still looked for in the secondary one, for a
// fractional plan. The calibration dividers in s are left to the caller.
bool planPfd(const PlannerLimits& limits, double cf, int forcedId, const PfdTable& primary, const PfdTable& secondary,
             Settings& s, Plan* out)
{
    Plan plan;
    if (findIntegerModePfd(limits, cf, forcedId, primary, s, &plan.entry, &plan.id)) {
        s.fPfd = plan.entry.fPfd;
        s.freqError =
            computeNDivider(s.fPfd, s.fVco, plan.entry.denBase, plan.entry.denMode, 0, &s.pllN, &s.pllNum, &s.pllDen);
        getFracOrderParams(plan.entry, s.mashOrder, s.fVco, nullptr, &s.pfdDlySel);
        plan.integer = true;
    } else if (findFractionalModePfd(limits, cf, s.fVco, forcedId, primary, &plan.entry, &plan.id, secondary.empty()) ||
               findFractionalModePfd(limits, cf, s.fVco, forcedId, secondary, &plan.entry, &plan.id, false)) {
        KVX_LOG(LOG_LMX_DETAIL, "LMX2594: Final Integer/Spurious Avoidance: fPfd = %.6fMHz", plan.entry.fPfd / 1e6);
        s.fPfd = plan.entry.fPfd;
        s.mashOrder = 3;
        s.freqError = computeNDivider(s.fPfd, s.fVco, plan.entry.denBase, plan.entry.denMode, plan.entry.numOffset,
                                      &s.pllN, &s.pllNum, &s.pllDen);
        // Has to follow computeNDivider, because the order depends on the final N, including a
        // carry.
        chooseMashOrder(plan.entry, s.fVco, s.pllN, &s.mashOrder, &s.pfdDlySel);
    } else {
        return false;
    }
    if (out)
        *out = plan;
    return true;
}

// ---- checks ---------------------------------------------------------------------------------

bool validatePfdTable(const PfdTable& table)
{
    bool ok = true;
    for (const auto& [id, e] : table) {
        // Whole hertz are compared, so rounding in the table does not matter: 1120 MHz / 9 =
        // 124444444.44 matches id 1. A divider of 0 counts as a bad entry.
        const double divisor = static_cast<double>(e.pllR) * static_cast<double>(e.pllRPre);
        const double expected =
            divisor > 0.0 ? (e.osc2x ? 2.0 : 1.0) * oscInOf(e) * static_cast<double>(e.mult) / divisor : 0.0;
        if (divisor > 0.0 && std::trunc(e.fPfd) == std::trunc(expected)) {
            KVX_LOG(LOG_LMX_DETAIL, "LO_LMX2594::LO_LMX2594() - Validated fPfd entry for %.6fMHz [%d]", e.fPfd / 1e6,
                    id);
        } else {
            KVX_LOG(LOG_ERROR, "LO_LMX2594::LO_LMX2594() - Bad fPfd table entry for %.6fMHz [%d]", e.fPfd / 1e6, id);
            ok = false;
        }
    }
    return ok;
}

void validateLMXsettings(const Settings& s, const PfdEntry& e)
{
// The prefix is joined to the message by literal concatenation, so the first argument must be a
// string literal.
#define KVX_LMX_RULE(...) KVX_LOG(LOG_ERROR, "LO_LMX2594::validateLMXsettings() - " __VA_ARGS__)
    const double fOsc = s.fOsc;
    const double fIn = (e.osc2x + 1.0) * fOsc / (e.pllRPre != 0 ? e.pllRPre : 1.0);
    const double fMult = e.mult * fIn;
    if ((e.osc2x + 1.0) * fOsc > 1.4e9)
        KVX_LMX_RULE("Maximum Input Frequency for the OSCin doubler is 700 MHz");
    if (e.mult != 1) {
        if (e.mult == 2)
            KVX_LMX_RULE("A Multiply value of 2 is not supported");
        else if (e.mult > 6)
            KVX_LMX_RULE("Multiply Values of greater than 6 are not supported");
        else if (fIn < 30e6)
            KVX_LMX_RULE("Minimum input frequency to the Multiplier is 30 MHz");
        else if (fIn > 70e6)
            KVX_LMX_RULE("Maximum input frequency to the Multiplier is 70 MHz");
        else if (fMult < 180e6)
            KVX_LMX_RULE("When the multiplier is engaged, the output frequency has to be at least 180 MHz");
        else if (fMult > 250e6)
            KVX_LMX_RULE("When the multiplier is engaged, the output frequency can not be greater than 250 MHz");
    }
    if (fMult > 250e6 && e.pllR >= 2)
        KVX_LMX_RULE("The PLL_R divider maximum input freqeuncy is 250 MHz, the PLL_R_PRE divider needs to to reduce "
                     "this input frequency");
    if (s.pllNum >= s.pllDen)
        KVX_LMX_RULE("Numerator is >= Denominator, %ul >= %ul", s.pllNum, s.pllDen);
    std::uint32_t minN = 0;
    std::uint16_t dly = 0;
    // An order above 4 has no minimum N or delay, so the checks that need them are skipped.
    const bool known = getFracOrderParams(e, s.mashOrder, s.fVco, &minN, &dly);
    if (s.pllN < 28)
        KVX_LMX_RULE("PLL_N values below 28 are not supported");
    else if (known && s.pllN < minN)
        KVX_LMX_RULE("This PLL_N value is too low for this MASH_ORDER, but could be supported if the MASH_ORDER is "
                     "reduced");
    if (known && e.pfdDelayAdjust == 0 && s.pfdDlySel != dly)
        KVX_LMX_RULE("Invalid PFD_DLY_SELECT, should be %d", static_cast<int>(dly));
    const double maxPfd = s.mashOrder == 0 ? 400e6 : s.mashOrder <= 3 ? 300e6 : 240e6;
    if (s.fPfd > maxPfd)
        KVX_LMX_RULE("Maximum Phase Detector Frequency for this MASH_ORDER is %.0fMHz", maxPfd / 1e6);
    if (s.fVco < 7.5e9)
        KVX_LMX_RULE("Minimum VCO Frequency is 7.5 GHz");
    else if (s.fVco > 15e9)
        KVX_LMX_RULE("Maximum VCO Frequency is 15 GHz");
    std::uint16_t lpfd = 0, hpfd = 0, calClk = 0;
    calibrationDividers(s.fPfd, fOsc, &lpfd, &hpfd, &calClk);
    if (s.fcalLpfdAdj != lpfd)
        KVX_LMX_RULE("FCAL_LPFD_ADJ should be set to %d for this phase detector frequency", static_cast<int>(lpfd));
    if (s.fcalHpfdAdj != hpfd)
        KVX_LMX_RULE("FCAL_HPFD_ADJ should be set to %d for this phase detector frequency", static_cast<int>(hpfd));
    if (s.calClkDiv < calClk)
        KVX_LMX_RULE("For this OSCin freuqency, CAL_CLK_DIV needs to be set to %d for proper VCO Calibration",
                     static_cast<int>(calClk));
    else if (s.calClkDiv > calClk)
        KVX_LMX_RULE("VCO calibration time can be improved by adjusting CAL_CLK_DIV down to %d",
                     static_cast<int>(calClk));
    if (s.outaPowerDown)
        KVX_LMX_RULE("Output A should always be powered on");
    if (!s.outbPowerDown)
        KVX_LMX_RULE("Output B should always be powered off");
    // A limit of 0 means none: chdiv 0 to 2 is unlimited here, 3 allows 11.3 GHz and 4 allows 10
    // GHz. The phase sync rule is reached when this limit holds.
    const double chdivLimit = s.chdiv <= 2 ? 0.0 : (s.chdiv % 2 == 1 ? 11.3e9 : 10e9);
    if (chdivLimit > 0.0 && s.fVco > chdivLimit)
        KVX_LMX_RULE(" The maximum frequency of %.0f GHz for current channel divider value has been exceeded",
                     chdivLimit / 1e9);
    else if (s.chdiv >= 16 && s.vcoPhaseSyncEn)
        KVX_LMX_RULE(" VCO Phase SYNC for channel divider does not work above a channel divide value of 256");
#undef KVX_LMX_RULE
}

}  // namespace KVX_API::lmx2594
