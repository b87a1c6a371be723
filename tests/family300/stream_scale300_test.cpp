// Streams on the emulated 300-family instrument with its signal model keep volts at the RF
// input when the reference level or the centre frequency changes under them.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/family300/emulated300_fixture.hpp"
#include "tests/support/if_recording_rows.hpp"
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

// IF recordings go on through a change of settings: one connection per file count.
class IFRecording300 : public kvx::test::ifrecording::Rows<kvx::family300test::Emulated300> {
protected:
    void toneAt(double dbm) override { model_->setTone(dbm, hw().GetDigitalIFFreq() + 1e6); }
};

TEST_P(IFRecording300, EachFileHoldsTheLengthAskedAcrossAChangeAndKeepsItsTrigger) { recordEachRowOfTheCount(); }

INSTANTIATE_TEST_SUITE_P(Counts, IFRecording300, kvx::test::ifrecording::counts(), kvx::test::ifrecording::countName);

TEST_F(IFRecording300, EachClientReadHoldsOneSettingsFramesAndItsScale) { readAcrossEitherChange(); }

TEST_F(IFRecording300, AnInt16SiqFileMarksTheClippingAGainFallBrings) { clipOfAnInt16Siq(); }

}  // namespace
