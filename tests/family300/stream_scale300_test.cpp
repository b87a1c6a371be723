// Streams on the emulated 300-family instrument with its signal model keep volts at the RF
// input when the reference level or the centre frequency changes under them.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/family300/emulated300_fixture.hpp"
#include "tests/support/if_recording_rows.hpp"
#include "tests/support/if_scale_after_stop_rows.hpp"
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

// What a stopped IF stream leaves: the scale of the last samples delivered, and files whose
// pieces are each headed by their own settings. One connection per form.
class IFAfterStop300 : public kvx::family300test::Emulated300 {
protected:
    kvx::test::streamscale::Rig rig()
    {
        kvx::test::streamscale::Rig r;
        r.dir = root_.path();
        r.placeTone = [this] { model_->setTone(-20.0, hw().GetDigitalIFFreq() + 1e6); };
        return r;
    }
};

class IFScaleAfterStop300 : public IFAfterStop300, public ::testing::WithParamInterface<kvx::test::ifafterstop::Form> {};

TEST_P(IFScaleAfterStop300, IsTheScaleOfTheLastSamplesDelivered)
{
    connect();
    kvx::test::ifafterstop::runForm(rig(), emu(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Forms, IFScaleAfterStop300, kvx::test::ifafterstop::forms(), kvx::test::ifafterstop::formName);

class IFPieces300 : public IFAfterStop300, public ::testing::WithParamInterface<int> {};

TEST_P(IFPieces300, EachPieceOfASplitRecordingIsHeadedByItsOwnSettings)
{
    connect();
    kvx::test::ifafterstop::splitRecording(rig(), emu(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Forms, IFPieces300, kvx::test::ifafterstop::fileForms(), kvx::test::ifafterstop::fileFormName);

}  // namespace
