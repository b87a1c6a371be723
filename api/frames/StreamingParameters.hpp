#pragma once
// Where the data frames come from: the instrument, a replayed file or nothing (simulation).
#include <cstdint>
#include <string>

namespace KVX_API {

struct StreamingParameters {
    enum : std::uint32_t { kUsb = 0, kReplayFile = 1, kSimulation = 2 };
    std::uint32_t sourceKind = kUsb;
    std::wstring replayFile;
    double startPercent = 0.0;
    double endPercent = 100.0;
    double skipTimeSeconds = 0.0;
    bool loop = false;
    bool realTime = false;
};

}  // namespace KVX_API
