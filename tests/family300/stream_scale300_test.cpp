// Streams on the emulated 300-family instrument with its signal model keep volts at the RF
// input when the reference level or the centre frequency changes under them.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/family300/emulated300_fixture.hpp"
#include "tests/support/stream_scale_rows.hpp"

namespace {

using kvx::test::streamscale::Reader;
using kvx::test::streamscale::Setting;

class StreamScale300 : public kvx::family300test::Emulated300,
                       public ::testing::WithParamInterface<std::tuple<Reader, Setting>> {};

TEST_P(StreamScale300, TheToneKeepsItsLevelAcrossChangesRestartsAndRuns)
{
    connect();
    kvx::test::streamscale::runRows(
        root_.path(), [this] { model_->setTone(-20.0, hw().GetDigitalIFFreq() + 1e6); }, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamScale300, kvx::test::streamscale::rows(), kvx::test::streamscale::rowName);

}  // namespace
