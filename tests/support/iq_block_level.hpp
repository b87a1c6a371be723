#pragma once
// Takes one IQ block through the exports (a Run, whether or not frames flow) and answers
// its mean power in dB; the instrument is left running.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kvx_api.h"

namespace kvx::test {

inline double acquireBlockDb(int length)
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
    double power = 0.0;
    for (int k = 0; k < got; ++k)
        power += double(iq[2 * k]) * iq[2 * k] + double(iq[2 * k + 1]) * iq[2 * k + 1];
    return 10.0 * std::log10(power / std::max(got, 1));
}

}  // namespace kvx::test
