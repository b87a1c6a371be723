// One 500/600 channel correction used at once from an IQ reader thread and from a thread
// that retunes it, changes its external gain and reads its response and swept filter, as
// the IQ block reader, the run preparation and the IF-stream header writer do.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/channel_correction_filter_base.hpp"
#include "family500/calconst/ChannelCorrection500.hpp"
#include "numa/FFT.hpp"
#include "test_root.hpp"

namespace {

using KVX500_API::ChannelCorrection;

TEST(ChannelCorrection500Threads, IQReaderAndSettersShareOneCorrection)
{
    kvx::test::ScopedRoot root;
    Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    ChannelCorrection cc;
    Numa::VecReal64 freqs, values;
    freqs.Ramp(301, 28e6 - 15e6, 100e3);
    values.Resize(301);
    for (std::size_t k = 0; k < 301; ++k)
        values[k] = 0.1 * (freqs[k] - 28e6) / 1e6;
    cc.SetIFResponseData(false, freqs, values, 28e6, 0.0);
    cc.SetTunedCenterFreq(1e9);
    cc.SetTuningOffset(0.0);
    cc.SetSampleRateAndBandwidth(14e6, 10e6);
    cc.SetCorrectionEnabled(true);

    constexpr int kRounds = 12;
    constexpr std::size_t kRecord = 4096;
    std::atomic<int> iqFailures {0}, otherFailures {0};
    std::thread iq([&] {
        const Numa::VecCplx32 in(2002 + kRecord, Numa::Cplx32(0.25f, 0.0f));
        Numa::VecCplx32 out;
        for (int i = 0; i < kRounds; ++i)
            if (cc.ApplyToIQ(out, in) != 0 || out.GetSize() != kRecord)
                ++iqFailures;
    });
    std::thread other([&] {
        Numa::VecReal32 f, m, p;
        std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
        for (int i = 0; i < kRounds; ++i) {
            cc.SetTunedCenterFreq(1e9 + 1e5 * (i % 3));
            cc.SetTuningOffset(1e4 * (i % 2));
            cc.SetExternalGain(0.5 * (i % 4));
            if (cc.GetChannelResponse(f, m, p) != 0 || cc.GetChannel(filter) != 0 || !filter)
                ++otherFailures;
        }
    });
    iq.join();
    other.join();
    EXPECT_EQ(iqFailures.load(), 0);
    EXPECT_EQ(otherFailures.load(), 0);
}

}  // namespace
