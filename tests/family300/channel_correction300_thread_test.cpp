// One 300-family channel correction used at once from an IQ reader thread and from a
// thread reading its response and trace correction while the tuning changes, as the
// core's IQ block reader, data-file header and swept set-up do.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "family300/calconst/ChannelCorrection300.hpp"
#include "numa/FFT.hpp"
#include "test_root.hpp"

namespace {

using KVX300_API::ChannelCorrection;

TEST(ChannelCorrection300Threads, IQReaderAndResponseReaderShareOneCorrection)
{
    kvx::test::ScopedRoot root;
    Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    ChannelCorrection cc;
    Numa::VecReal64 freqs, values;
    freqs.Ramp(201, 1e9 - 10e6, 100e3);
    values.Resize(201);
    for (std::size_t k = 0; k < 201; ++k)
        values[k] = 0.1 * (freqs[k] - 1e9) / 1e6;
    ASSERT_EQ(cc.SetResponseData(ChannelCorrection::kModeIF, freqs, values, 1e9, 0.0, 0), 0);
    cc.SetTunedCenterFreq(1e9);
    cc.SetSampleRateAndBandwidth(14e6, 10e6);
    cc.SetCorrectionEnabled(true);
    cc.SetTraceFrequencies(-4e6, 1e5, 81);

    constexpr int kRounds = 12;
    std::atomic<int> iqFailures {0}, readerFailures {0};
    std::thread iq([&] {
        const Numa::VecCplx32 in(2002 + 512, Numa::Cplx32(0.25f, 0.0f));
        Numa::VecCplx32 out;
        for (int i = 0; i < kRounds; ++i) {
            if (cc.ApplyToIQ(out, in) != 0 || out.GetSize() != 512)
                ++iqFailures;
        }
    });
    std::thread reader([&] {
        Numa::VecReal32 f, m, p;
        Numa::VecReal64 trace;
        for (int i = 0; i < kRounds; ++i) {
            cc.SetTunedCenterFreq(1e9 + 1e5 * (i % 3));
            cc.SetTuningOffset(1e4 * (i % 2));
            if (cc.GetChannelResponse(f, m, p) != 0 || cc.GetTraceCorrection(trace) != 0 || trace.GetSize() != 81)
                ++readerFailures;
        }
    });
    iq.join();
    reader.join();
    EXPECT_EQ(iqFailures.load(), 0);
    EXPECT_EQ(readerFailures.load(), 0);
}

}  // namespace
