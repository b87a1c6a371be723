#pragma once
// The tracking generator of a connection: output, bridge, level, frequency and flatness
// correction, through the family's hardware object. Owned by the connection object,
// which forwards to it; without a hardware object every operation answers
// errorNotSupported (settings kept here still answer).
#include <cstdint>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/family_types.hpp"

namespace KVX_API {

class TrackingGenerator {
public:
    // `hw` is the connection's hardware-object slot; it changes with every connect.
    explicit TrackingGenerator(cHW* const& hw) : hw_(hw) {}

    Status GetBridgeEnable(bool* enabled);
    Status SetBridgeEnable(bool enable);
    Status SetBridgeSelect(std::uint32_t path);
    Status GetBridgeSelect(std::uint32_t* path);
    Status SetAttenuation(double atten);
    Status GetAttenuation(double* atten);
    Status GetEnable(bool* enabled);
    // Tells the registered callback after a successful change.
    Status SetEnable(bool enable);
    Status SetEnableChangeCallback(TgEnableChangeCallback callback);
    Status GetOutputLevel(double* level);
    Status SetOutputLevel(double level);
    Status SetOutputLevelInternal(double level);
    Status GetFreq(double* freq);
    Status SetFreq(double freq);
    Status SetSweepParams(double start, double stop, std::uint32_t points, std::uint32_t dwell);
    Status SweepRun();
    Status SweepStop();
    Status SetFlatnessCorrection(bool enable);
    bool GetFlatnessCorrection() const { return flatnessCorrection_; }

private:
    cHW* const& hw_;
    bool flatnessCorrection_ = false;
    TgEnableChangeCallback callback_ = nullptr;
};

}  // namespace KVX_API
