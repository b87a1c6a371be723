// Streams on the emulated 500/600-family instrument with its front-end model keep volts at
// the RF input when the reference level or the centre frequency changes under them.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/family500/emulated500_fixture.hpp"
#include "tests/support/stream_scale_rows.hpp"

namespace {

using kvx::test::streamscale::Reader;
using kvx::test::streamscale::Setting;

class StreamScale500 : public kvx::family500test::Emulated500,
                       public ::testing::WithParamInterface<std::tuple<Reader, Setting>> {
protected:
    StreamScale500() { signalModel_ = true; }
};

TEST_P(StreamScale500, TheToneKeepsItsLevelAcrossChangesRestartsAndRuns)
{
    connect();
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(5e6), noError);
    kvx::test::streamscale::Rig rig;
    rig.dir = root_.path();
    rig.placeTone = [this] { frontEnd().setTone(-20.0, hw().GetDigitalIFFreq() + 1e6); };
    kvx::test::streamscale::runRows(rig, std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamScale500,
    ::testing::Combine(::testing::Values(Reader::kFloat32, Reader::kInt16, Reader::kSiqFile, Reader::kIfFile,
                                         Reader::kGlwTrace),
                       ::testing::Values(Setting::kReferenceLevel, Setting::kCenterFrequency)),
    [](const auto& info) {
        return std::string(kvx::test::streamscale::name(std::get<0>(info.param))) +
            (std::get<1>(info.param) == Setting::kReferenceLevel ? "_ReferenceLevel" : "_CenterFrequency");
    });

}  // namespace
