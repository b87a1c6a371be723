#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "numa/FFT.hpp"
#include "numa/FIRFilter.hpp"

using namespace Numa;

// Many threads asking for new and shared plans at once: every result must be right.
TEST(NumaThreads, ConcurrentPlanningAndTransforms)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (std::size_t n : {60u, 61u, 62u, 128u, 129u}) {
                const std::size_t len = n + static_cast<std::size_t>(t % 3);
                VecCplx32 x(len), y, z;
                for (std::size_t k = 0; k < len; ++k)
                    x[k] = Cplx32(float(k % 7), float(t));
                FT::Forward(y, x);
                FT::Inverse(z, y);
                for (std::size_t k = 0; k < len; ++k)
                    if (std::abs(z[k] - x[k]) > 1e-3f)
                        ++failures[static_cast<std::size_t>(t)];
            }
            // Long filters run on the shared plans too.
            VecReal32 taps(200, 0.005f);
            SFIRFilter f(taps);
            VecReal32 in(5000, 1.0f), out;
            f.Apply(out, in);
            if (std::abs(out[4999] - 1.0f) > 1e-3f)
                ++failures[static_cast<std::size_t>(t)];
        });
    }
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

// A streaming thread's first transform of a length runs on an estimated plan while the
// measured one is made in the background; its results, and those of a thread that finds
// the estimate in place, stay right before and after the measured plan replaces it.
TEST(NumaThreads, BackgroundMeasuredPlansReplaceEstimatesUnderRunningTransforms)
{
    FFT::SetPlanningEffort(FFT::Effort::Measure);
    constexpr std::size_t n = 1350;  // 2 x 3^3 x 5^2: not planned by any other case
    VecCplx32 x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = Cplx32(float(k % 11) - 5.0f, float(k % 5));
    // The definition, in double precision.
    std::vector<Cplx64> want(n);
    for (std::size_t m = 0; m < n; ++m) {
        Cplx64 acc(0.0, 0.0);
        for (std::size_t k = 0; k < n; ++k)
            acc += Cplx64(x[k].real(), x[k].imag()) * std::polar(1.0, -2.0 * M_PI * double(m * k % n) / double(n));
        want[m] = acc;
    }
    const auto worst = [&](const VecCplx32& y) {
        double e = 0.0;
        for (std::size_t m = 0; m < n; ++m)
            e = std::max(e, std::abs(Cplx64(y[m].real(), y[m].imag()) - want[m]));
        return e;
    };
    std::vector<double> errors(2, 0.0);
    std::atomic<bool> planned {false};  // the streaming thread has its plan
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            FFT::SetBackgroundMeasuring(t == 0);
            while (t == 1 && !planned.load())
                std::this_thread::yield();
            VecCplx32 y;
            int after = 0;  // transforms once the measuring has ended
            while (after < 20) {
                const bool measuring = FFT::MeasuringInBackground();
                FT::Forward(y, x);
                planned.store(true);
                errors[static_cast<std::size_t>(t)] = std::max(errors[static_cast<std::size_t>(t)], worst(y));
                if (!measuring)
                    ++after;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    FFT::SetPlanningEffort(FFT::Effort::Estimate);
    for (double e : errors)
        EXPECT_LT(e, 1e-2);
}
