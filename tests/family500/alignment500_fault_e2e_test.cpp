// A faulted PRBS source on the emulated instrument: the alignment through the exports
// answers the measurement's failure, the connection is not aligned, and the cache file an
// earlier alignment left stays as it was, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "platform/clock.hpp"
#include "tests/family500/alignment500_e2e_fixture.hpp"
#include "tests/support/skip_clock.hpp"

namespace kvx::family500test {
namespace {

using Model = kvx::emu::SignalModel500;

class AlignmentFault500 : public Alignment500OnInstrument {};

std::vector<char> fileBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(AlignmentFault500, AFaultedPRBSSourceFailsTheAlignmentAndKeepsThePreviousCache)
{
    // The connections' wait for a whole second and the lock settling pass on the clock.
    kvx::test::SkipClock clock;
    kvx::platform::ScopedClock useClock(clock);
    connectWithConstants();
    // What an earlier alignment left (its content does not matter to this one).
    const std::filesystem::path path = cachePath();
    std::filesystem::create_directories(path.parent_path());
    std::vector<char> previous(1234);
    for (std::size_t i = 0; i < previous.size(); ++i)
        previous[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(path, std::ios::binary).write(previous.data(), static_cast<std::streamsize>(previous.size()));

    // A dead source: the comb has no centre line to measure against.
    frontEnd().setFault(Model::Stage::PRBSSource, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(ALIGN_RunAlignment(), errorFailed);
    bool aligned = true, needed = false;
    ASSERT_EQ(IsAligned(&aligned), noError);
    EXPECT_FALSE(aligned);
    ASSERT_EQ(ALIGN_GetAlignmentNeeded(&needed), noError);
    EXPECT_TRUE(needed);
    EXPECT_EQ(fileBytes(path), previous);
    // Nothing of the failed measurements reached the holders.
    EXPECT_FALSE(cal().GetIFNormCorrection(0).IsCorrectionValid());
    EXPECT_FALSE(cal().GetCorrection(KVX500_API::cCalibration500::kHDRCorrection).IsCorrectionEnabled());
}

}  // namespace
}  // namespace kvx::family500test
