// Streams on the emulated 500/600-family instrument with its front-end model keep volts at
// the RF input when the reference level or the centre frequency changes under them. Without
// factory tables the RF bands share one path gain, so a centre change between them keeps
// the scale: those rows guard against a stream that scales a kept gain wrongly.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/family500/emulated500_fixture.hpp"
#include "tests/support/if_recording_rows.hpp"
#include "tests/support/if_scale_after_stop_rows.hpp"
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

// IF recordings go on through a change of settings: one connection per file count.
class IFRecording500 : public kvx::test::ifrecording::Rows<kvx::family500test::Emulated500> {
protected:
    IFRecording500() { signalModel_ = true; }
    void toneAt(double dbm) override { frontEnd().setTone(dbm, hw().GetDigitalIFFreq() + 1e6); }
};

TEST_P(IFRecording500, EachFileHoldsTheLengthAskedAcrossAChangeAndKeepsItsTrigger) { recordEachRowOfTheCount(); }

INSTANTIATE_TEST_SUITE_P(Counts, IFRecording500, kvx::test::ifrecording::counts(), kvx::test::ifrecording::countName);

TEST_F(IFRecording500, EachClientReadHoldsOneSettingsFramesAndItsScale) { readAcrossEitherChange(); }

TEST_F(IFRecording500, AnInt16SiqFileMarksTheClippingAGainFallBrings) { clipOfAnInt16Siq(); }

// What a stopped IF stream leaves: the scale of the last samples delivered, and files whose
// pieces are each headed by their own settings. One connection per form.
class IFAfterStop500 : public kvx::family500test::Emulated500 {
protected:
    IFAfterStop500() { signalModel_ = true; }
    kvx::test::streamscale::Rig rig()
    {
        kvx::test::streamscale::Rig r;
        r.dir = root_.path();
        r.placeTone = [this] { frontEnd().setTone(-20.0, hw().GetDigitalIFFreq() + 1e6); };
        return r;
    }
};

class IFScaleAfterStop500 : public IFAfterStop500, public ::testing::WithParamInterface<kvx::test::ifafterstop::Form> {};

TEST_P(IFScaleAfterStop500, IsTheScaleOfTheLastSamplesDelivered)
{
    connect();
    kvx::test::ifafterstop::runForm(rig(), emu(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Forms, IFScaleAfterStop500, kvx::test::ifafterstop::forms(), kvx::test::ifafterstop::formName);

class IFPieces500 : public IFAfterStop500, public ::testing::WithParamInterface<int> {};

TEST_P(IFPieces500, EachPieceOfASplitRecordingIsHeadedByItsOwnSettings)
{
    connect();
    kvx::test::ifafterstop::splitRecording(rig(), emu(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Forms, IFPieces500, kvx::test::ifafterstop::fileForms(), kvx::test::ifafterstop::fileFormName);

}  // namespace
