#pragma once
// First-order recursive filters with state kept between calls.
#include "numa/Vec.hpp"

namespace Numa {

// y[n] = b0 x[n] + b1 x[n-1] - a1 y[n-1]
// (taps 1, -1, -0.9991 give the DC blocker y[n] = x[n] - x[n-1] + 0.9991 y[n-1]).
class FirstOrderIIRFilter {
public:
    FirstOrderIIRFilter() = default;
    FirstOrderIIRFilter(double b0, double b1, double a1) { SetTaps(b0, b1, a1); }
    void SetTaps(double b0, double b1, double a1) noexcept;
    void Reset() noexcept { x1_ = y1_ = 0.0; }
    // As if the last input had been `input` and the last output `output`.
    void Reset(double input, double output) noexcept
    {
        x1_ = input;
        y1_ = output;
    }
    double Step(double x) noexcept
    {
        const double y = b0_ * x + b1_ * x1_ - a1_ * y1_;
        x1_ = x;
        y1_ = y;
        return y;
    }
    void Apply(VecReal32& out, const VecReal32& in);
    void Apply(VecReal64& out, const VecReal64& in);

private:
    double b0_ = 1.0, b1_ = 0.0, a1_ = 0.0;
    double x1_ = 0.0, y1_ = 0.0;
};

// RC low-pass: y[n] = y[n-1] + alpha (g x[n] - y[n-1]), alpha = 1 - exp(-1 / (tau fs)),
// the sampled step response of an RC network of time constant tau with DC gain g.
class FirstOrderRCLowPass {
public:
    explicit FirstOrderRCLowPass(double gain = 1.0) : gain_(gain) {}
    FirstOrderRCLowPass(double timeConstant, double sampleRate, double gain = 1.0) : gain_(gain)
    {
        SetTimeConstant(timeConstant, sampleRate);
    }
    // tau > 0 and fs > 0, else NumaException. Keeps the state.
    void SetTimeConstant(double timeConstant, double sampleRate);
    void SetGain(double gain) noexcept { gain_ = gain; }
    double GetAlpha() const noexcept { return alpha_; }
    void Reset(double state = 0.0) noexcept { y_ = state; }
    double Step(double x) noexcept
    {
        y_ += alpha_ * (gain_ * x - y_);
        return y_;
    }
    void Apply(VecReal32& out, const VecReal32& in);
    void Apply(VecReal64& out, const VecReal64& in);

private:
    double gain_ = 1.0;
    double alpha_ = 1.0;
    double y_ = 0.0;
};

}  // namespace Numa
