#pragma once
// Distance-to-fault set-up: which sweeps (span, step, points) reach a requested distance
// or fit a bandwidth limit, and the process-wide limits the calculator works in. One set
// of values for the process, shared by every connection, under one mutex.
#include <cstdint>

#include "common/family_types.hpp"

namespace KVX_API {

// One candidate sweep.
struct DTFSetupOption {
    bool valid = false;
    std::uint32_t points = 0;
    double stepHz = 0.0;
    double spanHz = 0.0;
    double maxDistance = 0.0;  // m
    double resolution = 0.0;  // m
};

// What a set-up answers for the option the client asked for.
struct DTFSetupResult {
    std::uint32_t optionUsed = 0;
    double constant = 0.0;
    double resolution = 0.0;  // m
    double maxDistance = 0.0;  // m
    double startFreq = 0.0;  // Hz
    double stopFreq = 0.0;  // Hz
    std::uint32_t points = 0;
    std::uint32_t numOptions = 0;
};

struct DTFSetupLimits {
    double minDistance, maxDistance;  // m
    double minSpan, maxSpan;  // Hz
    double minCenter, maxCenter;  // Hz
};

// Half the speed of light: metres of cable per second of round trip at velocity factor 1.
inline constexpr double kDtfHalfSpeedOfLight = 149896229.0;
inline constexpr double kDtfSpeedOfLight = 299792458.0;

// The option search itself, in units of 10 Hz: K = velocity factor x c / 2, g the grid
// step, maxSpan10 / b10 the span limit, P and Q the most and fewest points.
DTFSetupOption DTFOptionByDistance(double k, double distance, double g, double maxSpan10, std::uint32_t most,
                                   std::uint32_t fewest);
DTFSetupOption DTFOptionByBandwidth(double k, double b10, double g, std::uint32_t most, std::uint32_t fewest);

// The set-ups on a VNA frequency grid of gridHz. 302 for a distance, velocity factor or
// (by distance) bandwidth of 0 or below, or any value not finite; nothing changes then.
Status DTFSetupByDistance(double gridHz, double distance, double centerFreq, double velocityFactor, double bandwidth,
                          std::uint32_t optionIndex, DTFSetupResult& out);
Status DTFSetupByBandwidth(double gridHz, double centerFreq, double velocityFactor, double bandwidth,
                           std::uint32_t optionIndex, DTFSetupResult& out);
DTFSetupLimits DTFSetupGetLimits();
// Minimum and maximum reported distance (m).
Status DTFSetupSetDistanceLimits(double minDistance, double maxDistance);
// Usable frequency range (Hz); 302 unless fmin < fmax.
Status DTFSetupSetBandwidthLimits(double fmin, double fmax);
// Back to the values the process starts with (tests).
void DTFSetupRestoreDefaults();

}  // namespace KVX_API
