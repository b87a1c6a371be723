// Streams on the emulated 500/600-family instrument with its front-end model keep volts at
// the RF input when the reference level or the centre frequency changes under them. Without
// factory tables the RF bands share one path gain, so a centre change between them keeps
// the scale: those rows guard against a stream that scales a kept gain wrongly.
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
    kvx::test::streamscale::runRows(
        root_.path(), [this] { frontEnd().setTone(-20.0, hw().GetDigitalIFFreq() + 1e6); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamScale500, kvx::test::streamscale::rows(), kvx::test::streamscale::rowName);
// The low-frequency path is digitised at another IF: the stream follows its frames' IF.
INSTANTIATE_TEST_SUITE_P(LowPath, StreamScale500, kvx::test::streamscale::lowPathRows(),
                         kvx::test::streamscale::rowName);

}  // namespace
