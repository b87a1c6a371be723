#include <gtest/gtest.h>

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
