// The per-constant calibration operations against the recording fakes: what a missing
// synthesizer leaves untouched, the order in which the tracking-generator sweep switches
// the generator and which LO1-only steps it leaves out; the VCO tables as bytes, the
// alignment difference, and each operation's data reaching its own constant and no other.
#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/null_usb.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cCalibration500;

// The normalisation sources a calibration selects, recorded.
class SourceRecordingCal : public cCalibration500 {
public:
    using cCalibration500::cCalibration500;
    // Each mode is noted before the base class runs, so a selection that the base refuses still
    // shows up in the list.
    KVX_API::Status SelectNormalizationSource(int mode) override
    {
        sources.push_back(mode);
        return cCalibration500::SelectNormalizationSource(mode);
    }
    // In order of selection and not reset by the fixture; a test that runs several cases on one
    // calibration object clears it between them.
    std::vector<int> sources;
};

class CalConstantOpsFakes500 : public CalConst500 {
protected:
    void SetUp() override
    {
        CalConst500::SetUp();
        // Scripted before the calibration object is built, so the serial number is already
        // available while the constructor runs.
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, "B0C0500");
        cal = std::make_unique<SourceRecordingCal>(context, dm, rf, hw, usb, iq);
        // Calls made during construction are dropped here, so the counts and orders a test checks
        // come from the operation under test.
        rf.recorder().clear();
        hw.recorder().clear();
        dm.recorder().clear();
    }
    // A new calibration object over an empty flash of its own, as after a first connection.
    void freshCalibration(const std::string& flash)
    {
        // The old object goes first: it must not outlive the process-wide state reset on the next
        // line, nor still be alive when the flash folder changes under it.
        cal.reset();
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
        // Has to come before the construction below, so that the new object is built over the new
        // folder and finds nothing that an earlier one stored.
        dm.UseFlashFolders(root_.path() / flash);
        cal = std::make_unique<SourceRecordingCal>(context, dm, rf, hw, usb, iq);
        rf.recorder().clear();
        hw.recorder().clear();
    }
    // The calibration object was built over devices that come from the base fixture, so it is
    // released before the base tears down.
    void TearDown() override
    {
        cal.reset();
        CalConst500::TearDown();
    }

    kvx::fakes::NullUSB500 usb;
    kvx::fakes::FakeIQConsumer iq;
    KVX500_API::FamilyContext500 context {rf};
    std::unique_ptr<SourceRecordingCal> cal;
};

TEST_F(CalConstantOpsFakes500, MissingSynthesizerChangesNothing)
{
    // Shares the RF recorder under a prefix: a frequency set on this synthesizer is recorded there
    // as lo1.SetLOFreq, the name the last check of the loop counts.
    kvx::fakes::FakeLO lo1(rf.recorder(), "lo1");
    // The second row gets past the LO1 check but no PLL is scripted; the third has an LO1, yet no
    // answer for GetTGLO, which is the synthesizer that the tracking-generator derivation needs.
    const struct {
        const char* name;
        KVX_API::iLO* lo1;
        std::int32_t loType;
        std::function<KVX_API::Status(cCalibration500&)> derive;
    } cases[] = {
        {"no LO1", nullptr, 0, [](cCalibration500& c) { return c.CAL_LO1VCO_DeriveTuningTable(); }},
        {"LO1 with a clock but no PLL", &lo1, 1, [](cCalibration500& c) { return c.CAL_LO1VCO_DeriveTuningTable(); }},
        {"no TG LO", &lo1, 1, [](cCalibration500& c) { return c.CAL_TGVCO_DeriveTuningTable(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rf.recorder().clear();
        hw.recorder().clear();
        dm.recorder().clear();
        // Replaced on each pass, so a null LO1 from the first row does not carry over to the later
        // ones.
        rf.recorder().answer<KVX_API::iLO*>("GetLO1", c.lo1);
        hw.capabilities.LOType = c.loType;
        EXPECT_EQ(c.derive(*cal), errorFailed);
        // The failure has to come before any side effect: no generator switched, no retune, no
        // clock bypass and no LO frequency written.
        for (const char* call : {"SetTgEnable", "SetCenterFreq"})
            EXPECT_EQ(hw.recorder().count(call), 0u) << call;
        // The generator can also be switched through the device manager, so its recorder is
        // checked as well as that of the hardware.
        EXPECT_EQ(dm.recorder().count("SetTgEnable"), 0u);
        EXPECT_EQ(rf.recorder().count("SetLO1ClockBypass"), 0u);
        EXPECT_EQ(rf.recorder().count("lo1.SetLOFreq"), 0u);
    }
}

TEST_F(CalConstantOpsFakes500, TgSweepSwitchesTheGeneratorOnFirstAndOffAfter)
{
    kvx::fakes::FakeLO tg(rf.recorder(), "tg");
    rf.recorder().answer<KVX_API::iLO*>("GetTGLO", &tg);
    // The generator starts switched off, which is also the state the sweep is expected to leave
    // behind.
    hw.recorder().answer<bool>("GetTgEnable", false);
    // Lock is reported at the first query, through the output argument as well as the status on
    // the next line, so no step of the sweep runs into a lock failure.
    hw.recorder().output<bool>("CheckTgLockStatus", 0, true);
    hw.recorder().answer<KVX_API::Status>("CheckTgLockStatus", noError);
    ASSERT_EQ(cal->CAL_TGVCO_DeriveTuningTable(), noError);

    // Switching calls are kept with their argument and lock checks as the bare name. On and off
    // can thus be told apart, while the lock checks still compare equal and can be counted with
    // one string.
    std::vector<std::string> order;
    for (const auto& call : hw.recorder().calls())
        if (call.name == "SetTgEnable" || call.name == "CheckTgLockStatus")
            order.push_back(call.name + (call.name == "SetTgEnable" ? call.args.at(0) : ""));
    // Fatal, because front() and back() below are undefined on an empty list.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), "SetTgEnable" + kvx::fakes::formatArg(true));
    EXPECT_EQ(order.back(), "SetTgEnable" + kvx::fakes::formatArg(false));
    // With 3801 table frequencies this is 3 * 3801 - 1 = 11402 lock checks. A change to the
    // frequency grid or to the number of checks per step shows up here, and a changed grid also in
    // the table size below.
    EXPECT_EQ(std::count(order.begin(), order.end(), "CheckTgLockStatus"), 3 * 3801 - 1);
    // These calls belong to the LO1 derivation alone; the tracking-generator sweep shares the
    // procedure but must not touch the LO1 reference or clock.
    for (const char* call : {"GetPLL", "SetLO1ClockBypass", "SetDisableRefToLO1"})
        EXPECT_EQ(rf.recorder().count(call), 0u) << call;
    EXPECT_EQ(hw.recorder().count("SetCenterFreq"), 0u) << "the TG sweep does not retune";
    EXPECT_EQ(cal->Constants().GetTgVco()->GetCount(), 3801);
}

TEST_F(CalConstantOpsFakes500, FailedPhaseMeasurementKeepsTheTableAndRestoresTheSource)
{
    // Each row gives the source number its measurement selects: 3 for PRBS and 4 for the high-band
    // phase. The captures refer to the fixture's object, so both rows run on the same one.
    const struct {
        const char* name;
        std::function<KVX_API::Status()> calibrate;
        int source;
        std::function<bool()> inForce;
    } cases[] = {
        {"PRBS", [&] { return cal->CalPRBSNorm500_Calibrate(); }, 3,
         [&] { return cal->Constants().GetPRBSNorm()->OkToUse(); }},
        {"high-band phase", [&] { return cal->CalHighPhase_Calibrate(); }, 4,
         [&] { return cal->Constants().GetHighPhase()->OkToUse(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cal->sources.clear();
        // Compared with the state before the attempt rather than with a fixed value, so the check
        // holds whether or not the table was in force to begin with.
        const bool before = c.inForce();
        // Only the next sample rate query fails. That is enough to break the measurement, and the
        // answer is used up before the second row scripts its own.
        dm.recorder().answerOnce<KVX_API::Status>("GetADCSampleRate", errorFailed);
        EXPECT_EQ(c.calibrate(), errorFailed) << "the measurement's failure is the answer";
        // The measurement's own source comes first and then 0, so the source is put back on the
        // failure path too. For PRBS the list is 3, 0.
        EXPECT_EQ(cal->sources, (std::vector<int> {c.source, 0}));
        EXPECT_EQ(c.inForce(), before);
    }
}

// Numbers as text, one list after another.
class Text {
public:
    // Returning the object allows chains such as text(get(&n))(n). This relies on the C++17 rule
    // that the callee expression is evaluated before the arguments of its call: get has filled n
    // by the time the next link reads it. Split into the arguments of one call, the order would no
    // longer be fixed. A byte passed here prints as a character, so callers cast it to int first.
    template <class T> Text& operator()(const T& v)
    {
        out_ << v << ' ';
        return *this;
    }
    // A null pointer gives an empty pair of brackets whatever the count says, so a getter that
    // failed without allocating can still be written out.
    template <class T> Text& list(const T* p, std::size_t n)
    {
        out_ << '[';
        for (std::size_t i = 0; p != nullptr && i < n; ++i) {
            out_ << (i ? "," : "");
            // One-byte types would be streamed as characters; as integers, payload bytes stay
            // readable and a zero byte does not end up in the text.
            if constexpr (sizeof(T) == 1)
                out_ << static_cast<int>(p[i]);
            else
                out_ << p[i];
        }
        out_ << "] ";
        return *this;
    }
    std::string str() const { return out_.str(); }

private:
    // With the default precision of 6, 101000000 would print as 1.01e+08 and neighbouring
    // frequencies could look alike; 12 digits print it in full. The extra digits would also expose
    // float rounding, so the expected strings use values that are exact in binary, such as 0.125
    // or -2.25.
    std::ostringstream out_ = [] {
        std::ostringstream o;
        o.precision(12);
        return o;
    }();
};

// What each constant holds: in force or not, the few settings the operations keep beside
// the payload, then the payload. Serialising may put a table in force or end a forced
// level, so this is the last look at a calibration object.
std::map<std::string, std::string> holdings(KVX500_API::CalibrationConstants500& k)
{
    // The names are the keys that Row::constant refers to. A constant that is not listed here is
    // not watched, so a new one has to be added for the cross-check to cover it.
    const std::pair<const char*, KVX500_API::CalibConstantBase*> constants[] = {
        {"reference oscillator", k.GetRefOsc()},
        {"LO1 VCO", k.GetLo1Vco()},
        {"TG VCO", k.GetTgVco()},
        {"LF path gain", k.GetLFPathGain()},
        {"1 dB steps", k.GetRFPathRF1dBAtten()},
        {"20 dB steps", k.GetRFPathRF20dBAtten()},
        {"10 dB steps", k.GetRFPathRF10dBAtten()},
        {"IF VGA norm", k.GetRFPathIFVGA()},
        {"IF attenuator norm", k.GetRFPathIFAtten()},
        {"IF channel response", k.GetIFChanResp()},
        {"RF channel response", k.GetRFChanResp()},
        {"RF path gain norm", k.GetRFPathGainNorm()},
        {"PRBS norm", k.GetPRBSNorm()},
        {"high-band phase", k.GetHighPhase()},
        {"TG flatness", k.GetTGFlatness()},
        {"VNA one-port", k.GetVNAOnePort()},
        {"LO1 power", k.GetLo1OutputPower()},
        {"LO1 converter power", k.GetLo1MFCOutputPower()},
        {"LO1 VCO override", k.GetLo1VcoFreqOverride()},
    };
    std::map<std::string, Text> out;
    // Read in a pass of its own, before anything is serialised, because serialising can change
    // whether a table is in force.
    for (const auto& [name, c] : constants)
        out[name](c->IsEnabled() ? "in force" : "not in force");
    // Queried at an arbitrary 1 GHz: a forced level answers at any frequency, while without one
    // the status and the initial zeros are recorded. It has to run before the payload loop, which
    // may end the forced level.
    const auto forced = [](auto& table, Text& t) {
        std::int32_t level = 0, current = 0;
        t("level")(table.GetOutputLevel(1e9, &level, &current))(level)(current);
    };
    forced(*k.GetLo1OutputPower(), out["LO1 power"]);
    forced(*k.GetLo1MFCOutputPower(), out["LO1 converter power"]);
    KVX500_API::HighPhaseCalibInfo phase;
    k.GetHighPhase()->GetCalibInfo(&phase);
    out["high-band phase"]("at")(phase.measurementFreq);
    KVX500_API::GainNormCalibInfo norm {};
    k.GetRFPathGainNorm()->GetCalibInfo(&norm);
    out["RF path gain norm"]("aligned").list(norm.alignLevel, 2)("preamp")(k.GetRFPathGainNorm()->GetPreampState());
    // The row counts passed below, 4, 2 and 2, are those of the step tables. The level is reset
    // for each row, so a row that refuses to answer still gives the same text every time.
    const auto refLevels = [](auto& steps, std::int32_t rows, Text& t) {
        for (std::int32_t r = 0; r < rows; ++r) {
            float level = 0.0f;
            t("ref")(steps.GetCalibRefLevel(r, &level))(level);
        }
    };
    refLevels(*k.GetRFPathRF1dBAtten(), 4, out["1 dB steps"]);
    refLevels(*k.GetRFPathRF20dBAtten(), 2, out["20 dB steps"]);
    refLevels(*k.GetRFPathRF10dBAtten(), 2, out["10 dB steps"]);
    // A second pass over the same list, after the settings have been read. The status goes into
    // the text, so a payload that can no longer be serialised counts as a change too.
    for (const auto& [name, c] : constants) {
        std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        const KVX_API::Status st = c->SerializePayload(&data, &size);
        out[name]("payload")(st).list(st == noError ? data : nullptr, static_cast<std::size_t>(size));
        // The buffer is handed over to the caller; it is still null when nothing was allocated,
        // which delete[] accepts.
        delete[] data;
    }
    // Text holds a stream and can be neither copied nor compared, so the result is reduced to
    // plain strings.
    std::map<std::string, std::string> texts;
    for (const auto& [name, t] : out)
        texts[name] = t.str();
    return texts;
}

TEST_F(CalConstantOpsFakes500, VcoTablesAsBytes)
{
    // Core, band and bias of each entry one after the other; the count also with a null
    // buffer (302 then), so a caller can size its buffer first.
    using Get = KVX_API::Status (cCalibration500::*)(std::uint32_t*, std::uint8_t*);
    const struct {
        const char* name;
        // A function rather than a reference, so the constant is looked up on the calibration
        // object at the moment it is used.
        std::function<KVX500_API::VcoCalibConstant&()> constant;
        Get get;
        float values[6];  // all cores, all bands, all biases
        // The grouped input becomes one triple per frequency: cores 1, 2, bands 10, 20 and biases
        // 3, 4 give 1, 10, 3 for 4 GHz and 2, 20, 4 for 5 GHz.
        std::vector<std::uint8_t> bytes;
    } tables[] = {
        {"LO1",
         [&]() -> KVX500_API::VcoCalibConstant& { return *cal->Constants().GetLo1Vco(); },
         &cCalibration500::GetLo1VcoTuningTable,
         {1, 2, 10, 20, 3, 4},
         {1, 10, 3, 2, 20, 4}},
        {"TG",
         [&]() -> KVX500_API::VcoCalibConstant& { return *cal->Constants().GetTgVco(); },
         &cCalibration500::GetTgVcoTuningTable,
         {5, 6, 50, 60, 7, 8},
         {5, 50, 7, 6, 60, 8}},
    };
    const double freqs[2] = {4e9, 5e9};
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        // The frequencies fix the number of entries, so they go in before the values, which are
        // given for the same count.
        ASSERT_EQ(t.constant().SetFrequencies(2, freqs), noError);
        ASSERT_EQ(t.constant().SetValues(2, t.values), noError);
        std::uint32_t n = 0;
        EXPECT_EQ((cal.get()->*t.get)(&n, nullptr), errorParameter);
        EXPECT_EQ(n, 2u);
        // Three bytes for each entry, sized from the count that the refused call has just
        // reported: 6 for two entries.
        std::vector<std::uint8_t> bytes(3 * n);
        EXPECT_EQ((cal.get()->*t.get)(&n, bytes.data()), noError);
        EXPECT_EQ(bytes, t.bytes);
        // The count pointer is mandatory even when a buffer is given.
        EXPECT_EQ((cal.get()->*t.get)(nullptr, bytes.data()), errorParameter);
    }
}

TEST_F(CalConstantOpsFakes500, AlignmentDifferenceOfTheTenMegahertzPoint)
{
    // The level less the drift of the asked preamplifier state's 10 MHz point (column 0)
    // since calibration; nothing while the normalisation is not in force.
    KVX500_API::RFPathGainNormCalibConstant& norm = *cal->Constants().GetRFPathGainNorm();
    ASSERT_EQ(norm.PrepareCalibration(2), noError);
    // Calibrated at 10 MHz and 112 MHz, then aligned: drifts 1.5 and 3 dB without the
    // preamplifier, 0.25 and -1 dB with it.
    const struct {
        bool preamp;
        float calibrated[2], aligned[2];
    } states[] = {{false, {-20.0f, -30.0f}, {-21.5f, -33.0f}}, {true, {-15.0f, -25.0f}, {-15.25f, -24.0f}}};
    for (const auto& s : states) {
        // Selects which state's row the calibration and alignment data below are written to. The
        // loop ends with the preamplifier on, so the later case without it shows that the argument
        // of ApplyAlignmentDifference picks the row, not the last selection.
        ASSERT_EQ(norm.SetPreampState(s.preamp), noError);
        for (std::int32_t point = 0; point < 2; ++point)
            ASSERT_EQ(
                norm.SetCalibData(point, point == 0 ? 10e6 : 112e6, -10.0f, s.calibrated[point], s.calibrated[point]),
                noError);
        // The drift is the calibrated level less the aligned one: -20 - (-21.5) = 1.5 at 10 MHz
        // without the preamplifier, and -15 - (-15.25) = 0.25 with it.
        ASSERT_EQ(norm.SetAlignmentData(2, s.aligned), noError);
    }
    // The 112 MHz column would give 5 - 3 = 2 and 5 + 1 = 6 instead, so taking the wrong column
    // cannot pass unnoticed.
    const struct {
        const char* name;
        bool inForce, preamp;
        float expected;
    } cases[] = {
        {"preamplifier off", true, false, 5.0f - 1.5f},
        {"preamplifier on", true, true, 5.0f - 0.25f},
        {"not in force", false, true, 5.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(norm.SetEnabled(c.inForce), noError);
        // The level is corrected in place, so each case starts again from 5 dB. When the
        // normalisation is not in force the call still succeeds and leaves it alone.
        float level = 5.0f;
        EXPECT_EQ(cal->ApplyAlignmentDifference(c.preamp, &level), noError);
        EXPECT_FLOAT_EQ(level, c.expected);
    }
    EXPECT_EQ(cal->ApplyAlignmentDifference(false, nullptr), errorParameter);
}

// Float values as the operations carry them in u32 arrays.
std::vector<std::uint32_t> floatBits(const std::vector<float>& v)
{
    std::vector<std::uint32_t> bits(v.size());
    std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
    return bits;
}

TEST_F(CalConstantOpsFakes500, EachOperationReachesItsOwnConstantAndNoOther)
{
    // Each row sets data through an operation and reads them back through its partner on
    // a new calibration object; the data must have changed what the row's constant holds
    // and nothing another constant holds. A partner that needs a live measurement is
    // replaced by the constant's own reading. The hardware set-ups belong to no constant.
    using Cal = cCalibration500;
    const std::filesystem::path csv = root_.path() / "override.csv";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // row imports it. The two lines starting with # carry no entry, which leaves two.
    std::ofstream(csv) << "#remark: bench 4\n# columns\n4600.5, 112.25, 20.0, -1500\n9100.0, 100.0, 5.5, 250\n";
    const std::filesystem::path exported = root_.path() / "exported.csv";
    struct Row {
        const char* name;
        const char* constant;  // null: none
        std::function<void(Cal&)> set;
        std::function<std::string(Cal&)> get;
        // The text that get must return, in the format of Text: a status of 0 stands for noError
        // and each value is followed by a space.
        std::string expected;
    };
    double freqs[3] = {1e9, 2e9, 3e9};
    std::vector<std::uint32_t> gains = floatBits({-1.5f, -2.25f, 0.125f});
    double temps[3] = {40.0, 41.0, 42.5};
    const Row rows[] = {
        {"reference oscillator DAC", "reference oscillator",
         [](Cal& c) { EXPECT_EQ(c.SetRefOscCalValue(700), noError); },
         [](Cal& c) {
             std::uint32_t dac = 0;
             return Text()(c.GetRefOscCalValue(&dac))(dac).str();
         },
         "0 700 "},
        {"LF path gain data and settings (read once stored and loaded)", "LF path gain",
         [&](Cal& c) {
             // An ASSERT in these lambdas leaves only the lambda, not the test: the row's reading
             // still runs afterwards and reports its own mismatch.
             for (const std::uint32_t table : {0u, 1u, 2u})
                 ASSERT_EQ(c.BeginLFPathGainCal(table, false, table == 0 ? 4 : 2, 3, freqs), noError);
             EXPECT_EQ(c.SetLFPathGainCalData(1, 1, 3, gains.data(), temps), noError);
             EXPECT_EQ(c.StoreLFPathGainCal(), noError);
             EXPECT_EQ(c.LoadLFPathGainCal(), noError);
         },
         [](Cal& c) {
             // The settings start at 9, a value neither answer has, so the 0 and 1 in the expected
             // text prove that the outputs were written.
             std::uint32_t n = 0, off = 9, on = 9;
             float* g = nullptr;
             double *f = nullptr, *t = nullptr;
             Text text;
             text(c.GetLFPathGainCalData(1, 1, &n, &g, &f, &t))(n).list(g, n).list(f, n).list(t, n);
             // The getter allocates all three arrays and the caller frees them, after they have
             // been written to the text.
             delete[] g;
             delete[] f;
             delete[] t;
             text(c.GetLFPathGainCalSetting(1, 0, &off))(off)(c.GetLFPathGainCalSetting(1, 1, &on))(on);
             return text.str();
         },
         "0 3 [-1.5,-2.25,0.125] [1000000000,2000000000,3000000000] [40,41,42.5] 0 0 0 1 "},
    };
    // (steps, their begin and their step values; row 0 of the two-row steps at the 112 MHz
    // alignment value, row 1 one step above; the 1 dB rows at their attenuations above it)
    using Begin = KVX_API::Status (Cal::*)(bool, std::uint32_t, double*);
    using StepValue = KVX_API::Status (Cal::*)(std::uint32_t, float*);
    const struct {
        const char* constant;
        Begin begin;
        StepValue value;
        std::uint32_t steps;
        // From the alignment value of -9.5 the 20 dB steps give -9.5 and -9.5 + 20 = 10.5, the 10
        // dB steps -9.5 and 0.5. The 1 dB rows lie 0, 7, 8 and 31 dB above it: -9.5, -2.5, -1.5
        // and 21.5.
        std::string expected;
    } stepRows[] = {
        {"1 dB steps", &Cal::BeginRF1dBAttenCal, &Cal::GetRF1dBAttenStepValue, 4, "0 -9.5 0 -2.5 0 -1.5 0 21.5 "},
        {"20 dB steps", &Cal::BeginRF20dBAttenCal, &Cal::GetRF20dBAttenStepValue, 2, "0 -9.5 0 10.5 "},
        {"10 dB steps", &Cal::BeginRF10dBAttenCal, &Cal::GetRF10dBAttenStepValue, 2, "0 -9.5 0 0.5 "},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // The lambdas capture r by reference and run much later, in the loop at the end. That works
    // because r is bound to an element of stepRows, which lives as long as the test; a copy made
    // per iteration would be gone by then.
    for (const auto& r : stepRows)
        all.push_back({r.constant, r.constant,
                       [&](Cal& c) {
                           // The begin on the next line derives its reference levels from this
                           // value, so it has to be set first.
                           EXPECT_EQ(c.SetAlignmentValue(112e6, -9.5f), noError);
                           EXPECT_EQ((c.*r.begin)(false, 3, freqs), noError);
                       },
                       [&](Cal& c) {
                           Text text;
                           for (std::uint32_t step = 0; step < r.steps; ++step) {
                               float v = 0.0f;
                               text((c.*r.value)(step, &v))(v);
                           }
                           return text.str();
                       },
                       r.expected});
    // 32 values from 0 down to -7.75 in steps of 0.25, each different, so a shifted or swapped
    // entry shows.
    const std::vector<float> norm32 = [] {
        std::vector<float> v(32);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = -0.25f * static_cast<float>(i);
        return v;
    }();
    // Built with Text so that both sides print alike. The first element is -0.25 times 0, a
    // negative zero, and prints as -0.
    const std::string norm32Text = Text()(0)(32).list(norm32.data(), 32).str();
    const Row more[] = {
        {"IF VGA normalisation (set by its measurement)", "IF VGA norm",
         [&](Cal& c) { ASSERT_EQ(c.Constants().GetRFPathIFVGA()->SetNormData(32, norm32.data()), noError); },
         [](Cal& c) {
             std::int32_t n = 0;
             float* v = nullptr;
             const KVX_API::Status st = c.GetRFSPIFVgaNormValues(&n, &v);
             const std::string t = Text()(st)(n).list(v, static_cast<std::size_t>(n)).str();
             delete[] v;
             return t;
         },
         norm32Text},
        {"IF attenuator normalisation (set by its measurement)", "IF attenuator norm",
         [&](Cal& c) { ASSERT_EQ(c.Constants().GetRFPathIFAtten()->SetNormData(32, norm32.data()), noError); },
         [](Cal& c) {
             std::int32_t n = 0;
             float* v = nullptr;
             const KVX_API::Status st = c.GetRFSPIFAttenNormValues(&n, &v);
             const std::string t = Text()(st)(n).list(v, static_cast<std::size_t>(n)).str();
             delete[] v;
             return t;
         },
         norm32Text},
        {"IF channel response row", "IF channel response",
         [](Cal& c) {
             // Two rows of three points; only row 1 is filled, so a reading from row 0 would not
             // match.
             ASSERT_EQ(c.BeginIFChanRespCal(2, 3), noError);
             float values[3] = {0.5f, -0.75f, 1.25f};
             EXPECT_EQ(c.SetIFChanRespCalData(1, 500e6, 480e6, 20000, 3, values), noError);
         },
         [](Cal& c) {
             double centre = 0, first = 0;
             std::uint64_t step = 0, offset = 0;
             std::uint32_t n = 0;
             float* v = nullptr;
             std::uint8_t high = 9;
             Text text;
             text(c.GetIFChanRespCalData(1, &centre, &first, &step, &n, &v, &offset, &high))(centre)(first)(step)(n)
                 .list(v, n)(static_cast<int>(high));
             delete[] v;
             // With two rows prepared, index 1 is the last valid one; index 2 is just past the end
             // and is refused with 302.
             text("select")(c.SelectIFChanRespCalRow(1))(c.SelectIFChanRespCalRow(2));
             return text.str();
         },
         "0 500000000 480000000 20000 3 [0.5,-0.75,1.25] 0 select 0 302 "},
        {"RF channel response row, preamplifier on (read by the correction)", "RF channel response",
         [](Cal& c) {
             double offsets[2] = {-1e6, 1e6};
             double centres[2] = {1e9, 2e9};
             // The centres and offsets are prepared for the state with the preamplifier on. The
             // reading below expects the values in that matrix and zeros in the same row of the
             // other.
             ASSERT_EQ(c.BeginRFChanRespCal(true, 2, offsets, 2, centres), noError);
             float values[2] = {0.25f, -0.5f};
             EXPECT_EQ(c.SetRFChanRespCalData(1, 2, values), noError);
         },
         [](Cal& c) {
             Numa::VecReal64 offsets, centres;
             Numa::MatReal32 off, on;
             Text text;
             text(c.Constants().GetRFChanResp()->GetCalibData(offsets, centres, off, on))
                 .list(offsets.GetPtr(), offsets.GetSize())
                 .list(centres.GetPtr(), centres.GetSize())
                 .list(on[1], on.GetCols())
                 .list(off[1], off.GetCols());
             // The centres to calibrate come from the band plan: 10 MHz steps over its one
             // RF band from 1 MHz above its start, then its stop.
             std::uint32_t n = 0;
             // Between 100 and 150 MHz this gives 101, 111, 121 and 131 MHz and then the stop at
             // 150: five centres, none at 141.
             double* f = nullptr;
             text("centres")(c.GetRFChanRespCalFreqCount(&n))(n)(c.GetRFChanRespCalFreqs(&f)).list(f, n);
             delete[] f;
             return text.str();
         },
         "0 [-1000000,1000000] [1000000000,2000000000] [0.25,-0.5] [0,0] centres 0 5 0 "
         "[101000000,111000000,121000000,131000000,150000000] "},
        {"RF path gain normalisation point, selected state", "RF path gain norm",
         [](Cal& c) {
             EXPECT_EQ(c.SetAlignmentValue(112e6, -7.25f), noError);
             // (its begin measures the headrooms first)
             ASSERT_EQ(c.Constants().GetRFPathGainNorm()->PrepareCalibration(2), noError);
             // Chooses the state that the next call writes to; without it the data could land in
             // the row of the other preamplifier state.
             EXPECT_EQ(c.SelectRFPathGainNormCalPoint(true, false), noError);
             EXPECT_EQ(c.SetRFPathGainNormCalData(1, 112e6, -10.5f, -20.25f, -21.0f), noError);
         },
         [](Cal& c) {
             float level = 0.0f;
             Text text;
             text(c.GetRFPathGainNormCalLevel(&level))(level);
             // The state written is read first and then the other, which must still hold zeros.
             // Both the reference and the current level come back as -21; the -20.25 passed in
             // does not appear.
             for (const bool preamp : {true, false}) {
                 double f = 0.0;
                 float pm = 0, ref = 0, cur = 0;
                 text(c.SelectRFPathGainNormCalPoint(preamp, false))(
                     c.GetRFPathGainNormCalData(1, &f, &pm, &ref, &cur))(pm)(ref)(cur);
             }
             return text.str();
         },
         "0 -7.25 0 0 -10.5 -21 -21 0 0 0 0 0 "},
        {"high-band phase measurement frequency (read by its measurement)", "high-band phase",
         [](Cal& c) { EXPECT_EQ(c.SetHighPhaseCalParameter(5.25e9), noError); },
         [](Cal& c) {
             KVX500_API::HighPhaseCalibInfo info;
             c.Constants().GetHighPhase()->GetCalibInfo(&info);
             return Text()(info.measurementFreq).str();
         },
         "5250000000 "},
        {"TG flatness table", "TG flatness",
         [&](Cal& c) {
             ASSERT_EQ(c.BeginTgFlatnessCal(3, freqs), noError);
             EXPECT_EQ(c.SelectTgFlatnessCalSetup(), noError);
             float levels[3] = {12.0f, 14.0f, -3.0f};
             // The first three values are the first DAC's and the last three the second's, one for
             // each frequency. They are kept as whole numbers, so 600.4 reads back as 600.
             float dacs[6] = {100.0f, 200.0f, 300.0f, 400.0f, 500.0f, 600.4f};
             EXPECT_EQ(c.SetTgFlatnessCalData(3, 0, 0, levels, dacs, 6), noError);
         },
         [](Cal& c) {
             std::int32_t n = 0;
             double* f = nullptr;
             // The reference starts at 1, whose bit pattern is not that of 0.0f, so the final 0 in
             // the expected text shows that it was written.
             std::uint32_t *pwr = nullptr, *dac1 = nullptr, *dac2 = nullptr, ref = 1;
             Text text;
             text(c.GetTgFlatnessTable(&n, &f, &pwr, &dac1, &dac2, &ref));
             const auto un = static_cast<std::size_t>(n);
             // The powers travel as unsigned words; read as signed, the third one prints as -3
             // instead of 4294967293.
             std::vector<std::int32_t> p(pwr, pwr + un);
             text.list(f, un).list(p.data(), un).list(dac1, un).list(dac2, un)(std::bit_cast<float>(ref));
             for (auto* a : {pwr, dac1, dac2})
                 delete[] a;
             delete[] f;
             return text.str();
         },
         "0 [1000000000,2000000000,3000000000] [12,14,-3] [100,200,300] [400,500,600] 0 "},
        {"LO1 converter power table", "LO1 converter power",
         [](Cal& c) {
             double f[2] = {8e9, 12e9};
             std::int32_t levels[2] = {-3, 2};
             std::int32_t currents[2] = {4, 6};
             EXPECT_EQ(c.StoreLo1MFCOutputPowerCal(2, f, levels, currents), noError);
         },
         [](Cal& c) {
             std::uint32_t n = 0;
             double* f = nullptr;
             std::int32_t *levels = nullptr, *currents = nullptr;
             std::int32_t level = 0, current = 0;
             Text text;
             text(c.GetLo1MFCOutputPowerEntries(&n, &f, &levels, &currents))(n).list(f, n).list(levels, n).list(
                 currents, n);
             delete[] f;
             delete[] levels;
             delete[] currents;
             // Above the last table frequency, 12 GHz, the last entry answers: level 2 and current
             // 6.
             text("at 13 GHz")(c.GetLo1MFCOutputLevel(13e9, &level, &current))(level)(current);
             return text.str();
         },
         "0 2 [8000000000,12000000000] [-3,2] [4,6] at 13 GHz 0 2 6 "},
        {"LO1 converter power, forced level", "LO1 converter power",
         [](Cal& c) { EXPECT_EQ(c.SetLo1MFCManufacturingOutputLevel(9e9, 5, 3), noError); },
         [](Cal& c) {
             std::int32_t level = 0, current = 0;
             return Text()(c.GetLo1MFCOutputLevel(1e9, &level, &current))(level)(current).str();
         },
         "0 5 3 "},
        {"LO1 VCO override, CSV in and out", "LO1 VCO override",
         [&](Cal& c) { EXPECT_EQ(c.ImportLo1VcoFreqOverrideCsv(csv.string()), noError); },
         [&](Cal& c) {
             std::uint32_t n = 0;
             Text text;
             text(c.GetLo1VcoFreqOverrideCount(&n))(n);
             for (std::uint32_t i = 0; i < n; ++i) {
                 double core = 0, ref = 0, range = 0;
                 std::uint32_t offset = 0;
                 // The offset is carried unsigned, so it is cast back for the negative entry to
                 // print as -1500.
                 text(c.GetLo1VcoFreqOverrideEntry(i, &core, &ref, &range, &offset))(core)(
                     ref)(range)(static_cast<std::int32_t>(offset));
             }
             // Exported and imported again, the same entries.
             text("again")(c.ExportLo1VcoFreqOverrideCsv(exported.string()))(
                 c.ImportLo1VcoFreqOverrideCsv(exported.string()))(c.GetLo1VcoFreqOverrideCount(&n))(n);
             return text.str();
         },
         "0 2 0 4600.5 112.25 20 -1500 0 9100 100 5.5 250 again 0 0 0 2 "},
    };
    all.insert(all.end(), std::begin(more), std::end(more));
    // The generator's level DAC, LO power and output attenuator: hardware only.
    kvx::fakes::FakeDAC aux(rf.recorder(), "aux");
    kvx::fakes::FakeLO tg(rf.recorder(), "tg");
    rf.recorder().answer<KVX_API::iDAC*>("GetAuxDAC", &aux);
    rf.recorder().answer<KVX_API::iLO*>("GetTGLO", &tg);
    // With no constant named, the loop below requires that every listed constant still holds what
    // it held on an untouched object.
    all.push_back({"TG level DAC, LO power and output attenuation", nullptr,
                   [](Cal& c) {
                       EXPECT_EQ(c.SetTgLevelDAC(321), noError);
                       EXPECT_EQ(c.SetTgLoOutputPower(2), noError);
                       EXPECT_EQ(c.SetTgOutputAttenuation(15), noError);
                   },
                   [&](Cal&) {
                       // The fakes stand for chips on the RF board, so two of the values are found
                       // in its recorder under their prefixes; the attenuation goes through the
                       // hardware's recorder.
                       return Text()(rf.recorder().lastArgs("aux.SetDAC").at(0))(
                                  rf.recorder().lastArgs("tg.SetOutputPower").at(0))(
                                  hw.recorder().lastArgs("SetTgOutputAttenuation").at(0))
                           .str();
                   },
                   "321 2 15 "});

    KVX_API::BandPlanEntry plan[2] = {};
    plan[0].StopFreq = 100e6;
    plan[1].StartFreq = 100e6;
    plan[1].StopFreq = 150e6;
    // Output 0 is the number of entries and output 1 the pointer to them, so the plan array has to
    // stay alive until the last row has run.
    hw.recorder().output<std::uint32_t>("GetBandPlan", 0, 2);
    hw.recorder().output<KVX_API::BandPlanEntry*>("GetBandPlan", 1, plan);
    hw.capabilities.MaxFreq = 150e6;

    // The baseline is built the same way as the object of each row, so differences found later
    // come from the row's operation. The answers scripted above must survive the clearing of the
    // recorders in freshCalibration, since the rows depend on them.
    freshCalibration("flash-untouched");
    const std::map<std::string, std::string> untouched = holdings(cal->Constants());
    int n = 0;
    for (const Row& row : all) {
        SCOPED_TRACE(row.name);
        // A numbered folder for each row keeps what one row stores, such as the LF path gain, from
        // being loaded by the next.
        freshCalibration("flash-" + std::to_string(n++));
        row.set(*cal);
        EXPECT_EQ(row.get(*cal), row.expected);
        // Taken after set and get, because serialising can alter the object and would disturb the
        // row's own reading.
        const std::map<std::string, std::string> now = holdings(cal->Constants());
        ASSERT_EQ(now.size(), untouched.size());
        if (row.constant != nullptr) {
            // Guards against a row whose constant is misspelt, for which no entry would ever be
            // checked for a change.
            ASSERT_EQ(now.count(row.constant), 1u);
        }
        for (const auto& [name, held] : now)
            if (row.constant != nullptr && name == row.constant) {
                // Without this check, an operation that stores nothing could pass whenever its
                // expected text matched the defaults.
                EXPECT_NE(held, untouched.at(name)) << name << " did not change";
            } else {
                EXPECT_EQ(held, untouched.at(name)) << name << " changed";
            }
    }
}

}  // namespace
}  // namespace kvx::family500test
