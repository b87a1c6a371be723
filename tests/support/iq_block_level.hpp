#pragma once
// Takes one IQ block through the exports (a Run, whether or not frames flow): its samples,
// or its mean power in dB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kvx_api.h"

namespace kvx::test {

// One block's interleaved samples, as many as were asked; the instrument is left running.
inline std::vector<float> acquireBlock(int length)
{
    EXPECT_EQ(IQBLK_AcquireIQData(), noError);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    std::vector<float> iq(2 * static_cast<std::size_t>(length));
    int got = 0;
    EXPECT_EQ(IQBLK_GetIQData(iq.data(), &got, length), noError);
    EXPECT_EQ(IQBLK_FinishedIQData(), noError);
    EXPECT_EQ(got, length);
    iq.resize(2 * static_cast<std::size_t>(std::clamp(got, 0, length)));
    return iq;
}

inline double acquireBlockDb(int length)
{
    const std::vector<float> iq = acquireBlock(length);
    const int got = static_cast<int>(iq.size() / 2);
    double power = 0.0;
    for (int k = 0; k < got; ++k)
        power += double(iq[2 * k]) * iq[2 * k] + double(iq[2 * k + 1]) * iq[2 * k + 1];
    return 10.0 * std::log10(power / std::max(got, 1));
}

}  // namespace kvx::test
