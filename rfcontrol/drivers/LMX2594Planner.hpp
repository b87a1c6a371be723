#pragma once
// The LMX2594 first LO's frequency planner: which phase-detector frequency (PFD) to use
// for a VCO frequency and the RF centre frequency (CF) it serves, and the N divider, the
// 32-bit fraction and the sigma-delta (MASH) order that go with it. An integer-N plan when
// the VCO frequency is a multiple of a PFD whose harmonics stay clear of the CF; otherwise
// a fractional plan whose PFD keeps the VCO away from integer boundaries and the CF away
// from PFD harmonics. Pure computation: no register is written and nothing is allocated.
//
// The rules of the chip that every plan is checked against (validatePfdTable,
// validateLMXsettings) live here too; they only log.
#include <cstdint>
#include <map>

namespace KVX_API::lmx2594 {

// A PFD setting of the reference path.
struct PfdEntry {
    double fPfd = 0.0;  // Hz
    std::uint8_t refSelect = 0;  // 1: the 1120 MHz LO1 reference clock, 0: the 336 MHz clock
    std::uint8_t osc2x = 0;
    std::uint8_t pllRPre = 0;
    std::uint8_t mult = 0;
    std::uint8_t pllR = 0;
    std::uint32_t denMode = 0;  // 0, 1 or 2 (computeNDivider)
    std::uint32_t denBase = 0;
    double spare = -1.0;  // read by nothing
    std::uint32_t numOffset = 0;
    std::int8_t pfdDelayAdjust = 0;  // 0: none
};

// PFD entries by id, walked in ascending id.
using PfdTable = std::map<int, PfdEntry>;

// The plan currently programmed.
struct Settings {
    double loFreq = 0.0;
    std::uint16_t divider = 1;  // 1: VCO to output, 2: channel divider by 2
    double fOsc = 0.0;
    double fVco = 0.0;
    double fPfd = 0.0;
    std::uint32_t pllN = 0;
    std::uint32_t pllNum = 0;
    std::uint32_t pllDen = 0;
    std::uint32_t mashOrder = 0;
    std::uint16_t pfdDlySel = 0;
    double freqError = 0.0;  // achieved minus wanted VCO frequency, Hz
    std::uint32_t outaMux = 0;
    std::uint16_t fcalLpfdAdj = 0;
    std::uint16_t fcalHpfdAdj = 0;
    std::uint16_t calClkDiv = 0;
    bool outaPowerDown = false;
    std::uint16_t outaPwr = 0;
    bool outbPowerDown = false;
    std::uint32_t outbMux = 0;
    std::uint16_t chdiv = 0;
    bool vcoPhaseSyncEn = false;
    std::uint8_t outIsel = 0;
};

// Spur limits of the planner.
struct PlannerLimits {
    std::uint64_t minIntDist = 6000000;  // VCO to an integer boundary, Hz
    std::uint64_t minResDist = 22000000;  // CF to a PFD harmonic, Hz
    std::uint64_t resCfLimit = 7500000000;  // the harmonic check applies below this CF
};

// The id meaning "no id forced".
inline constexpr int kFreeChoice = -1;

// OSCin of a reference select.
inline constexpr double kOscIn1120 = 1120e6;
inline constexpr double kOscIn336 = 336e6;
inline double oscInOf(const PfdEntry& e) { return e.refSelect == 1 ? kOscIn1120 : kOscIn336; }

// The built-in tables: primary ids 1 to 5, secondary empty.
const PfdTable& builtInPrimaryTable();
const PfdTable& builtInSecondaryTable();

double distanceToResidual(const PlannerLimits& limits, double cf, double fPfd);
double ratePfdCandidate(const PlannerLimits& limits, double cf, double fVco, double fPfd, double* distRes,
                        double* distInt, double* altRating);
// Uses settings.fVco; sets settings.fPfd (the choice, or -1) and settings.mashOrder 0.
bool findIntegerModePfd(const PlannerLimits& limits, double cf, int forcedId, const PfdTable& table, Settings& settings,
                        PfdEntry* out, int* outId);
bool findFractionalModePfd(const PlannerLimits& limits, double cf, double fVco, int forcedId, const PfdTable& table,
                           PfdEntry* out, int* outId, bool acceptZeroRated);
// Returns the error of the programmed VCO frequency in Hz.
double computeNDivider(double fPfd, double fVco, std::uint32_t denBase, std::uint32_t denMode, std::uint32_t numOffset,
                       std::uint32_t* n, std::uint32_t* num, std::uint32_t* den);
void chooseMashOrder(const PfdEntry& entry, double fVco, std::uint32_t n, std::uint32_t* order,
                     std::uint16_t* pfdDlySel);
// False (and a logged error, outputs untouched) for an order other than 0 to 4.
bool getFracOrderParams(const PfdEntry& entry, std::uint32_t order, double fVco, std::uint32_t* minN,
                        std::uint16_t* pfdDlySel);
void calibrationDividers(double fPfd, double fOsc, std::uint16_t* lpfdAdj, std::uint16_t* hpfdAdj,
                         std::uint16_t* calClkDiv);

// A whole plan for settings.fVco: an integer plan over the primary table, else a fractional
// plan over the primary table (a zero-rated entry accepted when the secondary table is
// empty), else over the secondary. On success settings holds fPfd, N, NUM, DEN, the error,
// the MASH order and PFD_DLY_SEL; false when no entry qualifies.
struct Plan {
    int id = kFreeChoice;
    PfdEntry entry;
    bool integer = false;
};
bool planPfd(const PlannerLimits& limits, double cf, int forcedId, const PfdTable& primary, const PfdTable& secondary,
             Settings& settings, Plan* out);

// Checks: false when an entry's fPfd does not match its dividers (logged, the entry stays).
bool validatePfdTable(const PfdTable& table);
// Logs every rule of the chip that the settings and the entry break.
void validateLMXsettings(const Settings& settings, const PfdEntry& entry);

}  // namespace KVX_API::lmx2594
