// The VNA port's one-port measurement and factory procedure against the recording fakes:
// the record the timed acquisition asks for, the reflection measured from scripted
// records and instrument stamps, the windows, the settle on a path change, retries and
// refused stamps, the frequency-list commands, the index checks, the swept standard, the
// corrected device measurement, the plots and the procedure's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "common/vna_records.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "numa/VNACoaxCalKitCorrection.hpp"
#include "platform/settings.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/fakes/null_usb.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/text_file.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;
using KVX500_API::cCalibration500;
using KVX_API::Status;
using Cplx = std::complex<double>;

// At this rate the usual 112000-sample window lasts 1 ms and its frequency bins are 1000 Hz apart.
constexpr double kFs = 112e6;
// Exactly a quarter of the sample rate, so the tone without its offset advances a quarter turn per
// sample. Window distances that are not multiples of four therefore leave a visible phase turn.
constexpr double kDigitalIF = 28e6;
// It is about 1.23 bins of a 112000-sample window, and over the default window distance of 200000
// samples it adds 1234.5 * 200000 / 112e6 = 2.2 turns. A measurement that ignores it gets the
// phase wrong.
constexpr double kTgOffset = 1234.5;  // actual minus requested generator frequency

// Where the instrument's stamps put the windows of one attempt, relative to the record.
struct Stamps {
    // Absolute sample counts on one clock: t0 is the first sample of the record, refr the start of
    // the reference window and refl the start of the reflection window. The tests keep t0 <= refr
    // <= refl except where they want a refusal.
    std::uint64_t t0, refr, refl;
};

// The instrument as the measurement sees it: stamps captured by the sequencer and a record
// in which the tone turns to reflection(f) times itself from the reflection window on.
class Bridge : public kvx::fakes::NullUSB500 {
public:
    // Each call counts as one attempt and takes its stamps from the script. They stay in current,
    // from which BridgeIQ builds the record, so within an attempt the stamps have to be read
    // before the ADC data.
    std::int32_t ReadInlineTimestamps(std::vector<std::uint64_t>& out) override
    {
        current = script(attempts++);
        // Ten slots are filled, of which only 1 (reference) and 2 (reflection) carry a stamp here.
        // The rest stay 0.
        out.assign(10, 0);
        out[1] = current.refr;
        out[2] = current.refl;
        return 0;
    }
    // By default the record starts at 1000 and the windows at 5000 and 205000. A 112000-sample
    // reflection window then ends at 317000, well inside the shortest record of 365120 samples, so
    // the first attempt succeeds.
    std::function<Stamps(int attempt)> script = [](int) { return Stamps {1000, 1000 + 4000, 1000 + 4000 + 200000}; };
    Stamps current {};
    int attempts = 0;
};

// Synthesizes the ADC record from the bridge's current stamps instead of replaying stored samples,
// so a record of whatever length and start time agrees with the stamps read for the same attempt.
class BridgeIQ : public kvx::fakes::FakeIQConsumer {
public:
    explicit BridgeIQ(Bridge& b) : bridge(b) {}
    // The tone's phase is computed from the absolute time n, not from the index i. It stays
    // continuous when t0 moves, and the phase between the two windows depends on their distance
    // alone.
    Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp) override
    {
        // The base call comes first because the timestamp and samples set below replace what it
        // wrote.
        FakeIQConsumer::GetADCData(out, count, scale, firstTimestamp);
        // One entry per record fetched, so the size of counts is the number of attempts and its
        // values are the lengths asked for.
        counts.push_back(count);
        *firstTimestamp = bridge.current.t0;
        out.Resize(static_cast<std::size_t>(count));
        // Taken once per record, at the frequency last tuned through the data manager. A
        // reflection that depends on frequency is constant within a record.
        const Cplx ratio = reflection(frequency);
        // The bridge switches shortly before the reflection window opens.
        const std::uint64_t switchAt = bridge.current.refl - 1000;
        // Phase advance per sample in radians. It uses the actual generator frequency, offset
        // included, as the real signal would.
        const double w = 2.0 * std::numbers::pi * (kDigitalIF + kTgOffset) / kFs;
        const double ws = w + 2.0 * std::numbers::pi * spurOffsetHz / kFs;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t n = bridge.current.t0 + static_cast<std::uint64_t>(i);
            const bool reflected = n >= switchAt;
            const Cplx g = reflected ? ratio : Cplx(1.0, 0.0);
            double x = 0.5 * (g * std::polar(1.0, w * static_cast<double>(n) + 0.3)).real();
            // The spur joins only after the switch. The reference phasor stays clean, and the
            // error in the measured ratio comes from the reflection window alone.
            if (reflected)
                x += 0.5 * spur * std::cos(ws * static_cast<double>(n) + 1.0);
            out[static_cast<std::size_t>(i)] = static_cast<float>(x);
        }
        return 0;
    }
    Status GetAcqInfo(KVX_API::IQHeader* out) override
    {
        // Scripted words are used up one per call. Once the queue is empty the header keeps the
        // last word, or whatever a test put there directly, and that word applies to later
        // acquisitions too.
        if (!statusWords.empty()) {
            header.statusWord = statusWords.front();
            statusWords.pop_front();
        }
        return FakeIQConsumer::GetAcqInfo(out);
    }
    Bridge& bridge;
    std::deque<std::uint16_t> statusWords;
    std::function<Cplx(double f)> reflection = [](double) { return std::polar(0.6, -1.1); };
    // Overwritten by TunedDataManager::SetCenterFreq, which is how the reflection follows the
    // procedure through a frequency list.
    double frequency = 1e9;
    std::vector<int> counts;
    // A second tone in the reflection path, spurOffsetHz above the measured one, with
    // spur times the reference's amplitude.
    double spur = 0.0;
    double spurOffsetHz = 0.0;
};

// Links the tuning path to the record generator: what the procedure tunes to decides which
// reflection the next record shows. It also plays the swept controller.
class TunedDataManager : public kvx::fakes::FakeDataManager {
public:
    using FakeDataManager::SetCenterFreq;
    // Not owned. The fixture sets it in SetUp; while it is null, tuning only reaches the base
    // fake.
    BridgeIQ* iq = nullptr;
    Status SetCenterFreq(double cf) override
    {
        FakeDataManager::SetCenterFreq(cf);
        if (iq != nullptr)
            iq->frequency = cf;
        return 0;
    }
    // The swept controller's results, handed out in order.
    struct SweptResult {
        Status status;
        Cplx value;
    };
    // One entry is consumed per GetVNAResult call, and an empty queue answers errorDataNotReady,
    // so a test has to queue at least as many results as the sweep reads.
    std::deque<SweptResult> swept;
    Status GetVNAResult(std::uint16_t* bits, double* f, double* tgf, std::complex<double>* value) override
    {
        // Called before the queue is looked at, so a request that finds no result still passes
        // through the base fake. The value set further down replaces what the base wrote.
        FakeDataManager::GetVNAResult(bits, f, tgf, value);
        if (swept.empty())
            return errorDataNotReady;
        const SweptResult r = swept.front();
        swept.pop_front();
        *value = r.value;
        return r.status;
    }
};

class VnaHW : public kvx::fakes::FakeHW {
public:
    using FakeHW::FakeHW;
    // The tests change tg directly between measurements, and the procedure reads the same object
    // through this pointer, so a change takes effect without rebuilding anything.
    KVX_API::TgState* GetTgState() override { return &tg; }
    Status BuildVNAFreqList(std::uint32_t count, const double* freqs, Numa::VecReal64* list) override
    {
        // Stands in for the instrument's tuning grid by rounding to multiples of 500 Hz. For
        // example 1000000250.5 would become 1000000500, while the whole-megahertz lists used here
        // pass through unchanged.
        list->Import(freqs, count);
        for (std::size_t i = 0; i < list->GetSize(); ++i)
            (*list)[i] = std::round((*list)[i] / 500.0) * 500.0;
        return 0;
    }
    Status GetVNAFreqBandRangeDefault(Numa::MatReal64* bands) override
    {
        // One band, one row of lower and upper limit.
        bands->Resize(1, 2);
        (*bands)(0, 0) = 1e6;
        (*bands)(0, 1) = 20e9;
        return 0;
    }
    KVX_API::TgState tg {};
};

class VnaOnePort500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Plot output is off by default. Error and VNA messages have to be enabled, because
        // several tests count lines in the log, and the log is emptied so that those counts start
        // at zero.
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR | KVX_API::LOG_VNA);
        KVX_API::GLOGGER().resetLog();
        // The constants and the VNA state are shared by the whole process. Without a reset here
        // and in TearDown, a list, a window kind or a remembered generator path would carry over
        // into the next test.
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
        cCalibration500::ResetVnaState();
        dm.UseFlashFolders(root_.path() / "flash");
        // From here on SetCenterFreq drives the frequency that the synthetic record is made for.
        dm.iq = &iq;
        // Comes back as the temperature stored with each swept point.
        dm.recorder().answer<double>("GetDeviceTemperature", 41.25);
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, "B0C0500");
        dm.recorder().answer<const char*>("GetErrorString", "some error");
        // Output 1 is the ready flag. Without it set to true, waiting for the record would not see
        // data arrive.
        dm.recorder().output<bool>("WaitForIQDataReady", 1, true);
        dm.recorder().output<double>("GetADCSampleRate", 0, kFs);
        dm.recorder().output<double>("GetVNAMinMaxFreq", 0, 1e6);
        // The upper limit of 6 GHz is what the frequency-list test runs into with its 5.8 to 6.2
        // GHz list.
        dm.recorder().output<double>("GetVNAMinMaxFreq", 1, 6e9);
        hw.freqSettings.CenterFreq = 1e9;
        hw.freqSettings.DigitalIFFreq = kDigitalIF;
        hw.tg.ReqFreq = 1e9;
        // Requested and actual frequency differ by the same offset that the synthetic tone
        // carries, so the procedure can correct for it.
        hw.tg.ActualFreq = 1e9 + kTgOffset;
        hw.tg.MixedWithLO1 = 1;
        // Built last, when the fakes already hold their scripted answers, so calls made during
        // construction would get them too.
        cal = std::make_unique<cCalibration500>(context, dm, rf, hw, bridge, iq);
    }
    void TearDown() override
    {
        // The object goes before the state shared by the process is reset, so nothing it does on
        // destruction can write into the fresh state.
        cal.reset();
        cCalibration500::ResetVnaState();
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
    }
    static int logCount(const std::string& needle) { return kvx::test::logCount(needle); }
    static std::string readFile(const char* windowsPath)
    {
        return kvx::test::readFile(kvx::platform::mapFixedPath(windowsPath));
    }
    // Runs one measurement of 112000 samples, by default with an empty window, that is without
    // one. The start value 99 lies far outside any reflection used here, so a result that was not
    // written stands out.
    Cplx measure(Status* status = nullptr, Numa::VecReal32 window = {})
    {
        double re = 99.0, im = 99.0;
        const Status st = cal->CAL_VNA_OnePort_MeasureReflectionCoefficient(&re, &im, 112000, window);
        if (status != nullptr)
            *status = st;
        return {re, im};
    }
    KVX500_API::CalibrationConstants500& constants() { return cal->Constants(); }
    KVX500_API::VNAOnePortCalibConstant& constant() { return *cal->Constants().GetVNAOnePort(); }
    // Returns a copy, so a list taken before a command can be compared with the one after it.
    std::vector<double> requested() { return cCalibration500::VnaState().requested; }

    kvx::test::ScopedRoot root_;
    TunedDataManager dm;
    kvx::fakes::FakeRFControl rf;
    // The order of these members matters: hw is built from dm, iq from bridge and context from rf,
    // and cal, declared last, is destroyed before the fakes it was built on.
    VnaHW hw {dm};
    Bridge bridge;
    BridgeIQ iq {bridge};
    KVX500_API::FamilyContext500 context {rf};
    std::unique_ptr<cCalibration500> cal;
};

// ---- the timed acquisition ---------------------------------------------------------------------

TEST_F(VnaOnePort500, RecordLengthFollowsSamplesSettleAndStep)
{
    // Settle time is in microseconds and costs 112 samples each at 112 MHz: 10000 us add 1120000
    // to the 365120 samples needed without settling, and 2000 us add 224000.
    const struct {
        std::int32_t n, settle;
        std::int64_t samples;
    } plans[] = {{112000, 0, 365120}, {112000, 10000, 1485120}, {112000, 2000, 589120}};
    for (const auto& p : plans)
        EXPECT_EQ(cCalibration500::VnaRecordSamples(p.n, p.settle, 0), p.samples) << p.settle;
    // The window length is the sample rate over the step: 112e6 / 1000 = 112000 and 112e6 / 100 =
    // 1120000. A finer step needs a longer window.
    EXPECT_EQ(cCalibration500::VnaSamplesForStep(kFs, 1000.0), 112000);
    EXPECT_EQ(cCalibration500::VnaSamplesForStep(kFs, 100.0), 1120000);

    // The first measurement after load waits for the generator's path; a measurement of
    // the public operation waits 2 ms from then on.
    Status st = errorFailed;
    measure(&st);
    ASSERT_EQ(st, noError);
    EXPECT_EQ(cal->LastVnaRecordSamples(), 1485120);
    // Nothing about the generator's path changed since the call before, so the 10 ms are not spent
    // again and the record drops back to its length without settling.
    measure(&st);
    EXPECT_EQ(cal->LastVnaRecordSamples(), 365120);
    double re = 0, im = 0;
    ASSERT_EQ(cal->CAL_VNA_OnePort_MeasureReflection(&re, &im), noError);
    EXPECT_EQ(cal->LastVnaRecordSamples(), 589120);
    // The instrument is asked for half the number of ADC samples: 589120 / 2 = 294560. This is why
    // a record length in samples has to be even.
    EXPECT_EQ(dm.recorder().lastArgs("SetIQRecordLength").at(0), "294560");

    // An accepted IBS step sets the window length.
    hw.recorder().answer<bool>("AdjustVNAFreqStep", true);
    // The call still passes 112000 samples, but the accepted 100 Hz step replaces that by 1120000.
    // The settle time expected below is the 2 ms that the public operation left in force.
    hw.recorder().output<double>("AdjustVNAFreqStep", 1, 100.0);
    measure(&st);
    ASSERT_EQ(st, noError);
    EXPECT_EQ(cal->LastVnaRecordSamples(), cCalibration500::VnaRecordSamples(1120000, 2000, 0));
    EXPECT_EQ(logCount("Nsamples = 1120000 (Default: 112000)"), 1);
}

TEST_F(VnaOnePort500, ScriptedReflectionIsMeasuredBackWithEveryWindowKind)
{
    // The windows sit at arbitrary places: only their distance turns the phase.
    bridge.script = [](int) { return Stamps {777777, 777777 + 3001, 777777 + 3001 + 131313}; };
    // The window distance of 131313 samples is 32828.25 turns of the 28 MHz tone plus about 1.447
    // turns of the generator offset. Both fractions have to be taken out before the measured phase
    // agrees with this value.
    const Cplx ratio = iq.reflection(1e9);
    // Kind 0 means no window, 1 to 3 are real windows and 4 is out of range.
    for (double kind : {0.0, 1.0, 2.0, 3.0, 4.0}) {
        SCOPED_TRACE(kind);
        // The command stores the kind without checking it, so 4 is accepted here and refused only
        // when the window is made.
        ASSERT_EQ(cal->CAL_VNA_OnePort_Command(30, 0, 112000, kind, 0), noError);
        Numa::VecReal32 window;
        EXPECT_EQ(cal->MakeVnaWindow(window, 112000), kind < 4 ? noError : errorParameter);
        // Kinds 0 and 4 both leave the vector empty. Only the status tells the deliberate case
        // from the refused one, and the measurement treats an empty window as none.
        EXPECT_EQ(window.GetSize(), kind == 0.0 || kind == 4.0 ? 0u : 112000u);
        // Handed the window, and through the list loop, which makes its own.
        Status st = errorFailed;
        const Cplx direct = measure(&st, window);
        ASSERT_EQ(st, noError);
        const double f = 1e9;
        double re = 99.0, im = 99.0, t = 0.0;
        // Succeeds for kind 4 as well: the list loop then measures without a window.
        ASSERT_EQ(cal->CAL_VNA_OnePort_MeasureFrequencyList(1, &f, &re, &im, &t), noError);
        for (const Cplx rc : {direct, Cplx(re, im)}) {
            EXPECT_NEAR(std::abs(rc), std::abs(ratio), 1e-3);
            // The angle of the quotient is compared, not the difference of two angles, which could
            // be off by a full turn near +-pi.
            EXPECT_NEAR(std::arg(rc / ratio), 0.0, 1e-3);
        }
    }
    // Without the generator's offset in the tone frequency the phase would be off.
    hw.tg.ActualFreq = hw.tg.ReqFreq;
    Status st = errorFailed;
    const Cplx rc = measure(&st);
    // The uncorrected offset turns the phase by 1234.5 * 131313 / 112e6 = 1.447 turns. The
    // fraction of 0.447 turns is about 2.8 rad, far above the limit.
    EXPECT_GT(std::abs(std::arg(rc / ratio)), 0.1);
}

TEST_F(VnaOnePort500, TheWindowOfTheKindSetsHowMuchOfANeighbouringToneLeaksIn)
{
    // A tone 40.5 bins (of fs / n) above the measured one joins the reflection path, at three
    // times the reference's amplitude. Without a window about 1 / (40.5 pi) of it leaks into
    // the reflection phasor; Hann and Blackman-Harris keep it out, Hamming's far sidelobes
    // let about a seventh of that through.
    constexpr double kBins = 40.5;
    // The half bin in 40.5 puts the tone on top of a sidelobe of the unwindowed spectrum. At a
    // whole number of bins it would fall into a null and leak nothing, whatever the window.
    iq.spur = 3.0;
    iq.spurOffsetHz = kBins * kFs / 112000.0;
    const Cplx ratio = iq.reflection(1e9);
    // 3 / (40.5 pi) is about 0.0236, the expected reflection error without a window. Errors below
    // are divided by it, so a tolerance of 0.01 means roughly 0.00024 in reflection.
    const double open = iq.spur / (kBins * std::numbers::pi);
    const double f = 1e9;
    // Distance between the measured and the scripted reflection for the kind currently set. It
    // goes through the list loop because that is the path that makes its own window.
    auto listError = [&] {
        double re = 99.0, im = 99.0, t = 0.0;
        EXPECT_EQ(cal->CAL_VNA_OnePort_MeasureFrequencyList(1, &f, &re, &im, &t), noError);
        return std::abs(Cplx(re, im) - ratio);
    };
    const struct {
        int kind;
        // The 0.147 follows from the Hamming coefficients: far from the peak the sidelobes scale
        // with 0.54 - 0.46 = 0.08, and dividing by the mean 0.54 gives about 0.148 of the
        // unwindowed leak.
        double leak;  // share of the unwindowed leak
    } kinds[] = {{0, 1.0}, {1, 0.0}, {2, 0.147}, {3, 0.0}, {4, 1.0}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        ASSERT_EQ(cal->CAL_VNA_OnePort_Command(30, 0, 112000, k.kind, 0), noError);
        EXPECT_NEAR(listError() / open, k.leak, 0.01);
    }

    // A single measurement handed no window measures without one; once an IBS step sets the
    // window length, the window of the kind is made for it.
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(30, 0, 112000, 1, 0), noError);
    Status st = errorFailed;
    // Kind 1 is set, yet the full leak shows, because measure() hands over an empty window and no
    // step adjustment has been accepted so far.
    EXPECT_NEAR(std::abs(measure(&st) - ratio) / open, 1.0, 0.01);
    ASSERT_EQ(st, noError);
    hw.recorder().answer<bool>("AdjustVNAFreqStep", true);
    // 112e6 / 1000 gives 112000 samples again. The window length does not change, so the drop in
    // leakage can only come from the window being made.
    hw.recorder().output<double>("AdjustVNAFreqStep", 1, 1000.0);
    EXPECT_LT(std::abs(measure(&st) - ratio) / open, 0.01);
    ASSERT_EQ(st, noError);
}

TEST_F(VnaOnePort500, AChangeOfTheGeneratorPathWaitsTenMillisecondsMore)
{
    // These are 365120 and 1485120 samples, 10 ms apart at 112 MHz.
    const std::int64_t plain = cCalibration500::VnaRecordSamples(112000, 0, 0);
    const std::int64_t settled = cCalibration500::VnaRecordSamples(112000, 10000, 0);
    // The rows build on each other, since each is judged against the path left by the row before
    // it. A band change costs the extra wait only while the generator is not mixed with LO1. In
    // the third row the band goes from 0 to 1 unnoticed, and in the sixth the change back to 0 is
    // waited for. Reordering rows changes the expected lengths.
    const struct {
        const char* what;
        std::uint8_t mixing;
        std::uint32_t band;
        std::int64_t samples;
    } steps[] = {
        {"first after load", 1, 0, settled}, {"unchanged", 1, 0, plain},   {"band while mixing", 1, 1, plain},
        {"mixing off", 0, 1, settled},       {"unchanged", 0, 1, plain},   {"band while not mixing", 0, 0, settled},
        {"unchanged", 0, 0, plain},          {"mixing on", 1, 0, settled},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        hw.tg.MixedWithLO1 = step.mixing;
        hw.tg.HighBand = step.band;
        Status st = errorFailed;
        // Each row measures exactly once. A second call would find the path unchanged and report
        // the plain length.
        measure(&st);
        ASSERT_EQ(st, noError);
        EXPECT_EQ(cal->LastVnaRecordSamples(), step.samples);
    }
}

TEST_F(VnaOnePort500, ShortRecordsAreRetriedAndBadStampsRefused)
{
    // The reflection window ends 5000 samples past the record in the first attempt.
    const std::int64_t base = cCalibration500::VnaRecordSamples(112000, 10000, 0);
    // With base 1485120 the first reflection window starts at 1378120 and ends at 1490120, 5000
    // samples too late. The second attempt ends at 312000 and fits.
    bridge.script = [base](int attempt) {
        const auto refl = static_cast<std::uint64_t>(base - 112000 + 5000);
        return attempt == 0 ? Stamps {0, 100, refl} : Stamps {0, 100, 200000};
    };
    Status st = errorFailed;
    measure(&st);
    ASSERT_EQ(st, noError);
    ASSERT_EQ(iq.counts.size(), 2u);
    EXPECT_EQ(iq.counts[0], base);
    // 1485120 + 105002 = 1590122. The last 1 is there because the length is halved for the
    // instrument and so must be even.
    EXPECT_EQ(iq.counts[1], base + 5000 + 1 + 100000 + 1) << "shortfall + 100000, made even";

    // A reflection window that always ends past whatever record was asked for.
    iq.counts.clear();
    // The script reads the length of the record just requested, so the window end moves out by as
    // much as the retry lengthened the record, and no attempt can catch up.
    bridge.script = [this](int) {
        return Stamps {0, 100, static_cast<std::uint64_t>(cal->LastVnaRecordSamples() - 112000 + 5000)};
    };
    measure(&st);
    EXPECT_EQ(st, errorFailed);
    // Ten records in all, the first one included, before the measurement gives up.
    EXPECT_EQ(iq.counts.size(), 10u);
    EXPECT_EQ(logCount("MAX ATTEMPTED reached (10)"), 1);

    // Both cases are wrong in their order, which a longer record cannot mend. In the first the
    // record starts at 5000, after the reference window opened at 4000; in the second the
    // reflection stamp 50000 precedes the reference stamp 100000.
    const struct {
        const char* what;
        Stamps s;
    } bad[] = {
        {"record starts after the reference stamp", {5000, 4000, 100000}},
        {"reflection before reference", {0, 100000, 50000}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        iq.counts.clear();
        bridge.script = [&](int) { return b.s; };
        double re = 7.0, im = 7.0;
        Numa::VecReal32 window;
        EXPECT_EQ(cal->CAL_VNA_OnePort_MeasureReflectionCoefficient(&re, &im, 112000, window), errorFailed);
        // The outputs are written only on success, so the caller's value survives a refusal.
        EXPECT_EQ(re, 7.0);
        EXPECT_EQ(iq.counts.size(), 1u) << "no retry";
    }
    // One message per refused case. The shortfalls earlier in the test use a different message and
    // do not count here.
    EXPECT_EQ(logCount("Improper time placement"), 2);
}

TEST_F(VnaOnePort500, FailuresCloseTheTransactionAndOverrangeIsReported)
{
    // Applies to the next Run only, so the measurements further down run normally.
    dm.recorder().answerOnce<Status>("Run", errorTransfer);
    Status st = noError;
    measure(&st);
    EXPECT_EQ(st, errorTransfer);
    // Equal counts show that the error path closes what it opened. The next check is needed
    // because the two would also be equal if no transaction had been opened.
    EXPECT_EQ(rf.recorder().count("openTransaction"), rf.recorder().count("closeTransaction"));
    EXPECT_GE(rf.recorder().count("closeTransaction"), 1u);

    // Set in the header itself with no words queued, so it holds for each acquisition until it is
    // cleared.
    iq.header.statusWord = KVX_API::kIQStatusAdcOverrange;
    double re = 7.0, im = 7.0;
    Numa::VecReal32 window;
    EXPECT_EQ(cal->CAL_VNA_OnePort_MeasureReflectionCoefficient(&re, &im, 112000, window), errorADCOverrange);
    EXPECT_EQ(re, 7.0);

    // In the power estimate an overrange marks its point and the others are measured.
    iq.header.statusWord = 0;
    // One word per point: the first frequency overranges and the second is good.
    iq.statusWords = {KVX_API::kIQStatusAdcOverrange, 0};
    iq.powerdBm = -20.0;
    const double freqs[] = {1e9, 2e9};
    // Path 3 is the reflection path. The status stays noError although one point failed, so the
    // marker in the file and the log line are what tell of it.
    EXPECT_EQ(cal->CAL_VNA_OnePort_EstimateAmplitudes(3, 2, freqs), noError);
    const std::string text = readFile("c:\\temp\\_nightjar\\nj_estAmpReflection.csv");
    // 999.999 takes the place of a power that could not be measured, which keeps one row per
    // frequency.
    EXPECT_EQ(text.substr(0, text.find('\n')), "1000000000,999.999");
    const std::string second = text.substr(text.find('\n') + 1);
    EXPECT_EQ(second.rfind("2000000000,", 0), 0u);
    // The number starts after the 11 characters of \"2000000000,\". The power written is the
    // reading plus the path gain normalization, not the bare -20 dBm.
    EXPECT_NEAR(std::stod(second.substr(11)), -20.0 + constants().GetPathGainNormalization(), 1e-9);
    EXPECT_EQ(logCount("Error: KVX_API::errorADCOverrange, Path: reflection, Freq 1000.000 MHz"), 1);
    EXPECT_EQ(cal->CAL_VNA_OnePort_EstimateAmplitudes(4, 2, freqs), errorParameter);
}

// ---- frequency lists ---------------------------------------------------------------------------

TEST_F(VnaOnePort500, FrequencyListCommands)
{
    std::uint32_t n = 0;
    for (bool grid : {false, true}) {
        // While no list has been set, both the requested list and the grid answer 0xFFFFFFFF and
        // not 0, so a caller must not take the count as a size unchecked.
        ASSERT_EQ(cal->CAL_VNA_OnePort_GetNumFreqs(grid, &n), noError);
        EXPECT_EQ(n, 0xFFFFFFFFu);
    }
    // In the first row the steps run past the stop until it is covered: 10 MHz / 3 MHz is 3.33, so
    // four steps are made and the list ends at 1.012 GHz. A negative step, as in the second row,
    // means that many repeats of the start, and the stop is not used. In the third row 6.1 GHz
    // stays although it exceeds the maximum; the last entry would be 6.4 GHz and becomes 6 GHz.
    const struct {
        double start, stop, step;
        std::vector<double> list;
    } lists[] = {
        {1e9, 1.01e9, 3e6, {1e9, 1.003e9, 1.006e9, 1.009e9, 1.012e9}},
        {2e9, 0, -5, {2e9, 2e9, 2e9, 2e9, 2e9}},
        {5.8e9, 6.2e9, 0.3e9, {5.8e9, 6.1e9, 6e9}},  // only the last entry is lowered to the maximum
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.start);
        ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, l.start, l.stop, l.step, 0), noError);
        EXPECT_EQ(requested(), l.list);
        ASSERT_EQ(cal->CAL_VNA_OnePort_GetNumFreqs(false, &n), noError);
        EXPECT_EQ(n, l.list.size());
        std::uint32_t count = 0;
        double* freqs = nullptr;
        // The count comes with a pointer to the frequencies and has to agree with GetNumFreqs.
        ASSERT_EQ(cal->CAL_VNA_OnePort_GetFrequencies(&count, &freqs), noError);
        EXPECT_EQ(count, l.list.size());
    }

    // Refusals leave both lists as they were.
    const std::vector<double> before = requested();
    // Both lists are compared because a command that failed halfway could have replaced one and
    // not the other.
    const std::vector<double> beforeGrid = cCalibration500::VnaState().grid;
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 2e9, 0, 0), errorParameter);
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 2e9, 0.1, 0), errorParameter);
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1e9 + 100000 * 10.0, 10.0, 0), errorParameter) << "100,001 points";
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 0, -100001, 0), errorParameter) << "100,001 repeats";
    // Number 7 names a list file that does not exist here.
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(1, 7, 0, 0, 0), errorFileOpen);
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(12345, 0, 0, 0, 0), errorParameter);
    EXPECT_EQ(requested(), before);
    EXPECT_EQ(cCalibration500::VnaState().grid, beforeGrid);

    // A list file: one frequency a line, taken as it is.
    const fs::path file = kvx::platform::mapFixedPath("c:\\temp\\_nightjar\\nj_vnaFreqList3.csv");
    fs::create_directories(file.parent_path());
    // The lines mix plain digits, exponent notation and a Windows line end, and each has to be
    // read as a number.
    std::ofstream(file) << "1000000250.5\n2e9\r\n3000000000\n";
    // The file number is rounded to the nearest integer, so 2.6 opens list file 3.
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(1, 2.6, 0, 0, 0), noError);
    EXPECT_EQ(requested(), (std::vector<double> {1000000250.5, 2e9, 3e9}));
    // A list from a file skips the tuning grid: 1000000250.5 stays as it is in the grid list too,
    // where rounding to 500 Hz would have made it 1000000500.
    EXPECT_EQ(cCalibration500::VnaState().grid, requested());
    std::ofstream(file) << "1e9\nnot a number\n";
    // A line that is not a number rejects the whole file, including the good line before it, and
    // the three earlier frequencies remain.
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(1, 3, 0, 0, 0), errorParameter);
    EXPECT_EQ(requested().size(), 3u);

    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(30, 1500, 56000.9, 2, 0), noError);
    // The sample count is truncated, 56000.9 to 56000, unlike the file number above, which is
    // rounded.
    EXPECT_EQ(cCalibration500::VnaState().sampleCount, 56000);
    EXPECT_EQ(cCalibration500::VnaState().settleMicroseconds, 1500);
    EXPECT_EQ(cCalibration500::VnaState().windowKind, 2);
}

// ---- data of the constants ---------------------------------------------------------------------

TEST_F(VnaOnePort500, LevelsAndStandardsOutsideTheDataAreRefused)
{
    // Three points, which fixes the number of values a standard must bring.
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1.002e9, 1e6, 0), noError);
    const double re[3] = {0.1, 0.2, 0.3}, im[3] = {0, 0, 0}, t[3] = {40, 40, 40};
    double *pr = nullptr, *pi = nullptr, *pt = nullptr, *pf = nullptr;
    std::uint32_t count = 0;
    // Neither 0 nor 1, so the checks below can tell whether a refused call wrote to it.
    std::uint8_t valid = 7;
    KVX_API::VnaFactoryCalInfo info {};
    Numa::VecReal64 f;
    Numa::MatReal64 mr, mi, mt;
    // 0xFFFFFFFF is -1 when taken as a signed number, so a bound checked on signed values would
    // let it through. Of the six combinations only level 0 with standard 0 is accepted.
    for (std::uint32_t level : {0u, 2u, 0xFFFFFFFFu})
        for (std::uint32_t standard : {0u, 3u}) {
            SCOPED_TRACE(::testing::Message() << level << "/" << standard);
            const Status expect = level < 2 && standard < 3 ? noError : errorParameter;
            EXPECT_EQ(cal->CAL_VNA_OnePort_SetStandardData(level, standard, 3, re, im, t), expect);
            EXPECT_EQ(cal->CAL_VNA_OnePort_GetStandardRows(level, standard, 0, &pr, &pi, &pt), expect);
            EXPECT_EQ(cal->CAL_VNA_OnePort_GetStandardData(level, standard, &count, &pf, &pr, &pi, &pt), expect);
        }
    // 0x80000000 is the most negative 32-bit value when read as signed, the other end of the same
    // check.
    for (std::uint32_t level : {2u, 0x80000000u}) {
        EXPECT_EQ(cal->GetVnaFactoryCalData(level, f, mr, mi, mt), errorParameter);
        EXPECT_EQ(cal->GetVnaFactoryCalInfo(&info, level), errorParameter);
        EXPECT_EQ(cal->IsVnaFactoryCalValid(&valid, level), errorParameter);
        EXPECT_EQ(valid, 7);
    }
    EXPECT_EQ(cal->CAL_VNA_OnePort_SetStandardData(0, 0, 2, re, im, t), errorParameter) << "count mismatch";

    // Level 0 holds data now; it stays valid for the same list only.
    ASSERT_EQ(cal->IsVnaFactoryCalValid(&valid, 0), noError);
    // The loop stored just one standard in level 0, and that is enough for the level to count as
    // valid.
    EXPECT_EQ(valid, 1);
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1.002e9, 1e6, 0), noError);
    ASSERT_EQ(cal->IsVnaFactoryCalValid(&valid, 0), noError);
    EXPECT_EQ(valid, 1) << "same list";
    // The longer stop gives four points in place of three, so the stored data no longer belong to
    // the list.
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1.003e9, 1e6, 0), noError);
    ASSERT_EQ(cal->IsVnaFactoryCalValid(&valid, 0), noError);
    EXPECT_EQ(valid, 0) << "another list";

    // The settings of a level whose data are not valid are still answered.
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(10, 1, 0, 5, 0), noError);
    ASSERT_EQ(cal->GetVnaFactoryCalInfo(&info, 0), noError);
    EXPECT_EQ(info.recordLength, 112000u);
    EXPECT_EQ(info.acquisitionBandwidth, 4e7);
    EXPECT_TRUE(info.preamp);
    EXPECT_FALSE(info.autoAttenuation);
    EXPECT_EQ(info.rfAttenuation, 5.0);
    KVX_API::VNACalKitData kit {};
    ASSERT_EQ(cal->GetVnaCalKitInfo(&kit), noError);
    // The kit values a fresh set of constants carries, without a file having been loaded.
    EXPECT_EQ(kit.shortOffsetDelay, 42.063);
    EXPECT_EQ(kit.openC2, 62.23);
}

// ---- the device under test ---------------------------------------------------------------------

TEST_F(VnaOnePort500, DeviceUnderTestIsCorrectedToTheScriptedReflection)
{
    // An imperfect bridge: measured = Ed + Er G / (1 - Es G).
    const Cplx ed(0.05, 0.02), es(0.1, -0.05), er(0.9, 0.1);
    auto raw = [&](Cplx g) { return ed + er * g / (1.0 - es * g); };
    const Cplx dut = std::polar(0.4, 0.7);
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1.004e9, 1e6, 0), noError);
    // The grid is used, not the requested list, since those are the frequencies the standards get
    // measured at.
    const std::vector<double> freqs = cCalibration500::VnaState().grid;
    Numa::VecReal64 fv(freqs.data(), freqs.size());

    Numa::VNACoaxCalKitCorrection::VNACoaxCalKitInfo kitInfo;
    // These have to be the values that the constants hold by default. The test makes its standards
    // from this model, and the procedure has to assume the same ones to undo the bridge.
    kitInfo.shortOffsetDelay = 42.063;
    kitInfo.shortOffsetLoss = 0.7;
    kitInfo.openOffsetDelay = 37.026;
    kitInfo.openOffsetLoss = 0.7;
    kitInfo.openC0 = 99.14;
    kitInfo.openC1 = 353.6;
    kitInfo.openC2 = 62.23;
    const Numa::VNACoaxCalKitCorrection model(kitInfo);

    // A full calibration run: measure the three standards, enable the constants, optionally put in
    // another kit, then measure the device and return the file written. Each call measures
    // everything afresh, so the result does not depend on earlier calls.
    auto corrected = [&](bool modelStandards, const double* kit) {
        // The standards, measured through the bridge.
        for (std::uint32_t s = 0; s < 3; ++s) {
            // Standard 0 is the open, 1 the short and 2 the load. Ideal standards reflect 1, -1
            // and 0; modelled ones take open and short from the kit model, and the load stays 0.
            iq.reflection = [&, s](double f) {
                const Cplx g = s == 2 ? Cplx(0, 0)
                    : !modelStandards ? Cplx(s == 0 ? 1.0 : -1.0, 0.0)
                    : s == 0          ? model.OpenReflectionCoefficient(f)
                                      : model.ShortReflectionCoefficient(f);
                return raw(g);
            };
            // Commands 100, 200 and 300 measure open, short and load.
            EXPECT_EQ(cal->CAL_VNA_OnePort_Command(static_cast<std::int32_t>(100 * (s + 1)), 0, 0, 0, 0), noError);
        }
        // Done after the standards are in place and before the device is measured, since the
        // correction draws on these constants.
        constant().SetEnabled(true);
        if (kit != nullptr) {
            KVX500_API::VNAOnePortCalibInfo info {};
            // Read, changed and written back, so that the other settings in the structure keep
            // their values.
            constant().GetCalibInfo(&info);
            std::copy(kit, kit + 14, info.calKit);
            constant().SetCalibInfo(&info);
        }
        iq.reflection = [&](double) { return raw(dut); };
        // The last argument has to match how the standards were simulated above. Otherwise the
        // error terms would be solved for the wrong known reflections and the device would come
        // out wrong.
        EXPECT_EQ(cal->CAL_VNA_OnePort_MeasureDUT(0, static_cast<std::uint32_t>(freqs.size()), freqs.data(), true,
                                                  false, modelStandards),
                  noError);
        return readFile("c:\\temp\\_nightjar\\nj_rcDUT.csv");
    };
    auto parse = [](const std::string& text) {
        std::vector<Cplx> out;
        std::istringstream in(text);
        std::string line;
        // Skips the heading. Of each row only frequency, real and imaginary part are read, and the
        // return loss and temperature behind them are ignored.
        std::getline(in, line);
        while (std::getline(in, line)) {
            double f = 0, re = 0, im = 0;
            char c = 0;
            std::istringstream l(line);
            l >> f >> c >> re >> c >> im;
            out.emplace_back(re, im);
        }
        return out;
    };
    // With modelStandards false the reflections 1, -1 and 0 are assumed, with true those of the
    // kit. Both have to lead back to the same device.
    for (bool modelStandards : {false, true}) {
        SCOPED_TRACE(modelStandards);
        const std::vector<Cplx> rc = parse(corrected(modelStandards, nullptr));
        ASSERT_EQ(rc.size(), freqs.size());
        for (const Cplx& v : rc)
            EXPECT_LT(std::abs(v - dut), 2e-3) << v;
    }
    // A kit with the short's offset Z0 and loss exchanged is read the right way.
    double swapped[14] = {42.063, 0.7, 50.0, 0, 0, 0, 0, 37.026, 50.0, 0.7, 99.14, 353.6, 62.23, 0};
    double proper[14] = {42.063, 50.0, 0.7, 0, 0, 0, 0, 37.026, 50.0, 0.7, 99.14, 353.6, 62.23, 0};
    // The whole files are compared, so the correction has to give the same numbers for both kits
    // at each frequency, not just close ones.
    EXPECT_EQ(corrected(true, swapped), corrected(true, proper));
    EXPECT_FALSE(readFile("c:\\temp\\_nightjar\\nj_unRcDUT.csv").empty());
}

// ---- the factory flow ---------------------------------------------------------------------------

TEST_F(VnaOnePort500, FactoryCommandsRunTheFlowAndWriteTheirFiles)
{
    // The procedure has no frequencies to work on before a list is set, so both verification and
    // standard measurement refuse to start.
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(2000, 1, 0, 0, 0), errorParameter) << "no list yet";
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(100, 0, 0, 0, 0), errorParameter) << "no list yet";
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1.001e9, 1e6, 0), noError);
    const Cplx standards[] = {{0.9, 0.1}, {-0.95, 0.05}, {0.02, 0.01}};
    // Distinct values per standard, so data filed under the wrong one would not go unnoticed in
    // the constants.
    for (int s = 1; s <= 3; ++s) {
        iq.reflection = [&, s](double) { return standards[s - 1]; };
        ASSERT_EQ(cal->CAL_VNA_OnePort_Command(100 * s, 0, 0, 0, 0), noError) << s;
    }
    // The measuring command plus 1 writes the stored standard to its file without measuring it
    // again.
    for (const auto& [command, file] :
         {std::pair {101, "nj_rcOPEN.csv"}, std::pair {201, "nj_rcSHORT.csv"}, std::pair {301, "nj_rcLOAD.csv"}}) {
        ASSERT_EQ(cal->CAL_VNA_OnePort_Command(command, 0, 0, 0, 0), noError);
        const std::string text = readFile((std::string("c:\\temp\\_nightjar\\") + file).c_str());
        // A heading and two frequencies make three lines.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << file;
        // The search backwards starts before the final line break and so finds the beginning of
        // the last row, which has to be the highest frequency.
        EXPECT_EQ(text.find("1001000000,"), text.rfind('\n', text.size() - 2) + 1) << file;
    }
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(1001, 0, 0, 0, 0), noError);
    EXPECT_TRUE(fs::exists(kvx::platform::mapFixedPath("c:\\temp\\_nightjar\\Tempnj_vnaOnePortCC.bin")));
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(1100, 0, 0, 0, 0), noError);
    for (const char* f : {"nj_vnaCalKitInfoSaveTest.txt", "nj_vnaOPENSaveTest.csv", "nj_vnaSHORTSaveTest.csv",
                          "nj_vnaLOADSaveTest.csv"})
        EXPECT_FALSE(readFile((std::string("c:\\temp\\_nightjar\\") + f).c_str()).empty()) << f;

    // Verification on the stored calibration, and on the exported one.
    fs::remove(kvx::platform::mapFixedPath("c:\\temp\\_nightjar\\nj_rcDUT.csv"));
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(2000, 1, 0, 1, 0), noError);
    EXPECT_FALSE(readFile("c:\\temp\\_nightjar\\nj_rcDUT.csv").empty());
    // With a first argument of 0 the constants come from the file that command 1001 exported
    // above, so this step depends on that one.
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(2000, 0, 0, 0, 0), noError);
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(3000, 1, 0, 0, 0), noError);
    EXPECT_FALSE(readFile("c:\\temp\\_nightjar\\nj_estAmpCrossover.csv").empty());
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(3000, 0, 0, 0, 0), noError) << "none run";
}

TEST_F(VnaOnePort500, PlotsReachTheNumericWorkspaceOnlyWithTheOption)
{
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1.001e9, 1e6, 0), noError);
    const double freqs[] = {1e9, 1.001e9};
    const double re[] = {-0.75, -0.5}, im[] = {0.125, 0.25}, t[] = {40, 40};
    // Stores a short in level 0 directly, without a measurement. The standard-file plot at the end
    // has to show exactly these values.
    ASSERT_EQ(cal->CAL_VNA_OnePort_SetStandardData(0, 1, 2, re, im, t), noError);
    const fs::path dir = kvx::platform::engineeringDir();
    auto lines = [](const fs::path& p) { return kvx::test::splitLines(kvx::test::readFile(p)); };
    const struct {
        const char* what;
        std::function<Status()> run;
        const char* vector;
        // The number of plot commands in the script, checked along with the first and last so that
        // one missing in between is noticed too.
        std::size_t commands;
        const char *first, *last;
    } plots[] = {
        {"device under test", [&] { return cal->CAL_VNA_OnePort_MeasureDUT(0, 2, freqs, false, false, false); },
         "rc.txt", 7, "figure(4)", "title('DUT, RC Response: Phase');"},
        {"power estimate", [&] { return cal->CAL_VNA_OnePort_EstimateAmplitudes(2, 2, freqs); }, "adcPwr.txt", 4,
         "figure", "title('Reference, ADC Power');"},
        {"standard file", [&] { return cal->CAL_VNA_OnePort_Command(201, 0, 0, 0, 0); }, "rc.txt", 7, "h = figure; ",
         "title('SHORT, RC Response: Phase');"},
    };
    for (const auto& p : plots) {
        SCOPED_TRACE(p.what);
        for (bool option : {false, true}) {
            SCOPED_TRACE(option);
            // The folder is emptied before each run; files from the run before would otherwise
            // satisfy the checks, or break those made with the option off.
            fs::remove_all(dir);
            KVX_API::GLOGGER().setCurrentOptionMask(option ? KVX_API::OPT_VNA_MATLAB : 0);
            ASSERT_EQ(p.run(), noError);
            if (!option) {
                // With the option off neither the commands nor the data vectors may be written,
                // while the measurement itself still succeeds.
                EXPECT_FALSE(fs::exists(dir / "MLAccess_commands.m"));
                EXPECT_FALSE(fs::exists(dir / "freqHz.txt"));
                EXPECT_FALSE(fs::exists(dir / p.vector));
                continue;
            }
            EXPECT_EQ(lines(dir / "freqHz.txt"), (std::vector<std::string> {"1000000000", "1001000000"}));
            EXPECT_EQ(lines(dir / p.vector).size(), 2u);
            const std::vector<std::string> commands = lines(dir / "MLAccess_commands.m");
            ASSERT_EQ(commands.size(), p.commands);
            EXPECT_EQ(commands.front(), p.first);
            EXPECT_EQ(commands.back(), p.last);
        }
    }
    // The plots run in order, so rc.txt is the one written for the short: real and imaginary part
    // of its first point, separated by a tab.
    EXPECT_EQ(lines(dir / "rc.txt").front(), "-0.75\t0.125") << "the stored standard";
}

TEST_F(VnaOnePort500, TheConstantsFileInTheNightjarFolderIsNeverReachedThroughALink)
{
    const fs::path file = kvx::platform::mapFixedPath("c:\\temp\\_nightjar\\Tempnj_vnaOnePortCC.bin");
    const fs::path target = root_.path() / "elsewhere.bin";
    KVX_API::VNACalKitData kit {};
    // Reads the short's delay as the object now holds it. The constants differ only in this value,
    // so it tells which set is loaded.
    auto shortDelay = [&] {
        EXPECT_EQ(cal->GetVnaCalKitInfo(&kit), noError);
        return kit.shortOffsetDelay;
    };
    auto setShortDelay = [&](double v) {
        KVX500_API::VNAOnePortCalibInfo info {};
        constant().GetCalibInfo(&info);
        // Element 0 of the kit is the short's offset delay.
        info.calKit[0] = v;
        constant().SetCalibInfo(&info);
    };
    auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Constants that differ from the object's wait at the target.
    setShortDelay(11.0);
    ASSERT_EQ(constant().ExportToFile(target.c_str()), noError);
    // Back to the default, so that 11.0 can only reappear if the file at the target was read.
    setShortDelay(42.063);
    const std::string kept = bytes(target);

    // Export (command 1001): a link in place of the file is refused, the target untouched.
    fs::create_directories(file.parent_path());
    fs::create_symlink(target, file);
    EXPECT_EQ(cal->CAL_VNA_OnePort_Command(1001, 0, 0, 0, 0), noError) << "its status is not reported";
    EXPECT_EQ(bytes(target), kept);
    // The export must not replace the link by a new file either.
    EXPECT_TRUE(fs::is_symlink(file));

    // Import (command 2000 on the exported constants): a link is not read through.
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1.001e9, 1e6, 0), noError);
    // The status is left aside because no standards were measured here. What counts is whether the
    // delay changed.
    cal->CAL_VNA_OnePort_Command(2000, 0, 0, 0, 0);
    EXPECT_EQ(shortDelay(), 42.063);
    // The same bytes in a plain file are imported.
    fs::remove(file);
    fs::copy_file(target, file);
    cal->CAL_VNA_OnePort_Command(2000, 0, 0, 0, 0);
    EXPECT_EQ(shortDelay(), 11.0);
    // And exported into a plain file.
    setShortDelay(42.063);
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(1001, 0, 0, 0, 0), noError);
    // The exported file now holds the delay 42.063 and so differs from the copy it replaced, while
    // the target keeps its bytes.
    EXPECT_NE(bytes(file), kept);
    EXPECT_EQ(bytes(target), kept);
}

TEST_F(VnaOnePort500, SweptStandardIsTakenFromTheSweptControllerWithTheProcedureSettings)
{
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(0, 1e9, 1.002e9, 1e6, 0), noError);
    // Values unlike the defaults, so that finding them in the controller's configuration shows
    // that they were passed on.
    ASSERT_EQ(cal->CAL_VNA_OnePort_Command(30, 1500, 56000, 2, 0), noError);
    const std::vector<Cplx> values = {{0.9, 0.1}, {0.8, 0.2}, {0.7, 0.3}};
    for (const Cplx& v : values)
        dm.swept.push_back({noError, v});
    ASSERT_EQ(cal->CAL_VNA_OnePort_MeasureStandardSwept(1, 2), noError);
    // Arguments 1 to 3 are the sample count, the settle time in microseconds and the window kind.
    const std::vector<std::string> args = dm.recorder().lastArgs("SetVNAAcquisitionConfigs");
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], "56000");
    EXPECT_EQ(args[2], "1500");
    EXPECT_EQ(args[3], "2");
    // One result is read per frequency, and the controller is reset once when the sweep is over.
    EXPECT_EQ(dm.recorder().count("GetVNAResult"), 3u);
    EXPECT_EQ(dm.recorder().count("ResetVNAAcquisitions"), 1u);
    std::uint32_t count = 0;
    double *pf = nullptr, *pr = nullptr, *pi = nullptr, *pt = nullptr;
    ASSERT_EQ(cal->CAL_VNA_OnePort_GetStandardData(1, 2, &count, &pf, &pr, &pi, &pt), noError);
    ASSERT_EQ(count, 3u);
    for (std::uint32_t k = 0; k < count; ++k) {
        EXPECT_EQ(pf[k], 1e9 + 1e6 * k);
        EXPECT_EQ(Cplx(pr[k], pi[k]), values[k]);
        // The temperature the fixture scripted is stored with each point.
        EXPECT_EQ(pt[k], 41.25);
    }

    // A failed result ends the sweep, the controller is reset and the standard stays.
    dm.swept = {{noError, {0.1, 0.1}}, {errorTransfer, {0.2, 0.2}}, {noError, {0.3, 0.3}}};
    EXPECT_EQ(cal->CAL_VNA_OnePort_MeasureStandardSwept(1, 2), errorTransfer);
    // Two in total, one for each sweep, so the failed one was cleaned up as well.
    EXPECT_EQ(dm.recorder().count("ResetVNAAcquisitions"), 2u);
    ASSERT_EQ(cal->CAL_VNA_OnePort_GetStandardData(1, 2, &count, &pf, &pr, &pi, &pt), noError);
    EXPECT_EQ(Cplx(pr[0], pi[0]), values[0]);
    // Level 2 and standard 3 are one past the last valid index.
    EXPECT_EQ(cal->CAL_VNA_OnePort_MeasureStandardSwept(2, 0), errorParameter);
    EXPECT_EQ(cal->CAL_VNA_OnePort_MeasureStandardSwept(0, 3), errorParameter);
}

// ---- text files --------------------------------------------------------------------------------

TEST_F(VnaOnePort500, ReflectionAndCalKitFilesByteForByte)
{
    // The first temperature has three decimals to show that the file keeps two, so 41.254 is
    // written as 41.25.
    const Numa::VecReal64 f {1e9, 1.5e9}, re {0.5, -0.1}, im {0.25, 0.3}, t {41.254, 40.0};
    ASSERT_EQ(cCalibration500::WriteReflectionFile("c:\\temp\\_nightjar\\nj_rcTest.csv", f, re, im, t), noError);
    char rl[2][64];
    // The first return loss is 10 log10(0.25 + 0.0625), about -5.05 dB, and the second is about
    // -10. They are computed and not typed in because at 16 digits the rounding of the
    // floating-point sum shows.
    for (int k = 0; k < 2; ++k)
        std::snprintf(rl[k], sizeof rl[k], "%.16g", 10.0 * std::log10(re[k] * re[k] + im[k] * im[k]));
    EXPECT_EQ(readFile("c:\\temp\\_nightjar\\nj_rcTest.csv"),
              std::string("%Freq, RC Real, RC Imag, Return Loss, Temp\n") + "1000000000,0.5,0.25," + rl[0] +
                  ",41.25,\n" + "1500000000,-0.1,0.3," + rl[1] + ",40.00,\n");
    const Numa::VecReal64 shortT {40.0};
    // One temperature for two frequencies is refused before the file is opened, which is why no
    // file may exist afterwards.
    EXPECT_EQ(cCalibration500::WriteReflectionFile("c:\\temp\\_nightjar\\nj_rcOther.csv", f, re, im, shortT),
              errorParameter);
    EXPECT_FALSE(fs::exists(kvx::platform::mapFixedPath("c:\\temp\\_nightjar\\nj_rcOther.csv")));

    // Seven values for the short, then seven for the open: offset delay, Z0 and loss, followed by
    // the four coefficients, L0 to L3 or C0 to C3.
    const double kit[14] = {42.063, 50.0, 0.7, 0, 0, 0, 0, 37.026, 50.0, 0.7, 99.14, 353.6, 62.23, 0};
    ASSERT_EQ(cCalibration500::WriteCalKitFile("c:\\temp\\_nightjar\\nj_kit.txt", kit), noError);
    EXPECT_EQ(readFile("c:\\temp\\_nightjar\\nj_kit.txt"),
              "Calibration kit short parameters:\n---------------------------------\n"
              "shortOffsetDelay 42.063000\nshortOffsetZ0 50.000000\nshortOffsetLoss 0.700000\n"
              "shortL0 0.000000\nshortL1 0.000000\nshortL2 0.000000\nshortL3 0.000000\n\n"
              "Calibration kit open parameters:\n--------------------------------\n"
              "openOffsetDelay 37.026000\nopenOffsetZ0 50.000000\nopenOffsetLoss 0.700000\n"
              "openC0 99.140000\nopenC1 353.600000\nopenC2 62.230000\nopenC3 0.000000\n");

    // A name that is a link is not followed.
    const fs::path target = root_.path() / "elsewhere.txt";
    std::ofstream(target) << "keep";
    // The folder already exists here, because the files written above went into it.
    fs::create_symlink(target, kvx::platform::mapFixedPath("c:\\temp\\_nightjar\\nj_link.txt"));
    EXPECT_EQ(cCalibration500::WriteCalKitFile("c:\\temp\\_nightjar\\nj_link.txt", kit), errorFileOpen);
    EXPECT_EQ(readFile(target.string().c_str()), "keep");
}

}  // namespace
}  // namespace kvx::family500test
