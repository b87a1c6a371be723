// The calibration controller end to end on the emulated 300 instrument through the C
// exports: synthetic constants in its flash, the front-end model's IF chain, IQ blocks,
// swept IQ, external gain, every output path against the IQ block, replay and the
// alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "numa/FFT.hpp"
#include "platform/clock.hpp"
#include "tests/family300/calconst300_fixture.hpp"
#include "tests/family300/emulated300_fixture.hpp"
#include "tests/support/correction_paths.hpp"
#include "tests/support/recorded_frames.hpp"

namespace kvx::family300test {
namespace {

constexpr double kCf = 1e9;
constexpr double kBandwidth = 40e6;
constexpr int kLength = 4096;

struct Tone {
    double level = 0.0;  // mean magnitude
    double freq = 0.0;  // Hz, from the phase steps
};

Tone readTone()
{
    // Generous: a loaded machine may be slow to deliver.
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i)
        EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    std::vector<float> iq(2 * kLength);
    int got = 0;
    EXPECT_EQ(IQBLK_GetIQData(iq.data(), &got, kLength), noError);
    EXPECT_EQ(IQBLK_FinishedIQData(), noError);
    double rate = 0.0;
    EXPECT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
    Tone t;
    std::complex<double> turn {};
    for (int k = 0; k < got; ++k) {
        const std::complex<double> x(iq[2 * k], iq[2 * k + 1]);
        t.level += std::abs(x);
        if (k > 0)
            turn += x * std::conj(std::complex<double>(iq[2 * k - 2], iq[2 * k - 1]));
    }
    t.level = got > 0 ? t.level / got : 0.0;
    t.freq = std::arg(turn) * rate / (2.0 * std::numbers::pi);
    return t;
}

double dB(double ratio) { return 20.0 * std::log10(ratio); }

// The model's IF chain: 0.1 dB per MHz about the 28 MHz IF.
double tilt(double adcHz) { return 0.1 * (adcHz - 28e6) / 1e6; }

class CalibrationE2E300 : public Emulated300 {
protected:
    void SetUp() override
    {
        Emulated300::SetUp();
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        model_->setIFResponse(tilt);
    }
    // The tone offset from the centre (at the ADC and in the IQ block alike at this
    // tuning), one IQ block.
    Tone block(double offset)
    {
        model_->setTone(-30.0, 28e6 + offset);
        EXPECT_EQ(IQBLK_SetIQBandwidth(kBandwidth), noError);
        EXPECT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
        EXPECT_EQ(CONFIG_SetCenterFreq(kCf), noError);
        EXPECT_EQ(CONFIG_SetReferenceLevel(-10.0), noError);
        EXPECT_EQ(IQBLK_AcquireIQData(), noError);
        const Tone t = readTone();
        EXPECT_EQ(DEVICE_Stop(), noError);
        EXPECT_NEAR(t.freq, offset, 1e3);
        return t;
    }
    // Levels (dB) of the tone across the band.
    std::vector<double> acrossTheBand()
    {
        std::vector<double> out;
        for (double offset : kOffsets)
            out.push_back(dB(block(offset).level));
        return out;
    }
    static double spread(const std::vector<double>& v)
    {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return *hi - *lo;
    }
    // Blocks 5 (nominal gains) and 6 (both rows: the model's tilt at the tuning of kCf,
    // plus `extra` dB at an offset from it), from what the instrument connected now tells.
    void storeConstants(const std::function<double(double offset)>& extra = {})
    {
        ASSERT_EQ(CONFIG_SetCenterFreq(kCf), noError);
        const KVX_API::CenterFreqSettings t = *hw().GetCurrentFreqSettings();
        const auto rows = rfRows(hw());
        const GainModel model = hw().GetGainModel();
        // Gain points every 50 MHz: the in-band slope fit finds enough of them in every band.
        std::vector<double> gainFreqs;
        for (double f = 10e6; f < 6.3e9; f += 50e6)
            gainFreqs.push_back(f);
        emu().setBlock(5, block5(1, rows, gainFreqs, model).b);
        // RF offset x lies at ADC 28 MHz + x at this tuning (the IQ block shows it at +x).
        constexpr std::int32_t kPoints = 501;
        constexpr double kStep = 100e3;
        const double first = kCf - 250 * kStep;
        emu().setBlock(6,
                       responseBlock(2, kPoints, kCf, first, kStep, t.LO1HighSide, [&](std::int32_t, std::int32_t k) {
                           const double offset = first + k * kStep - kCf;
                           return tilt(28e6 + offset) + (extra ? extra(offset) : 0.0);
                       }).b);
    }
    static constexpr double kOffsets[] = {-15e6, 0.0, 15e6};
};

TEST_F(CalibrationE2E300, StoredResponseFlattensTheBandForBlocksSweptIQAndExternalGain)
{
    connect();
    const std::vector<double> raw = acrossTheBand();
    EXPECT_GT(spread(raw), 2.9) << "the model's tilt without stored constants";
    storeConstants();
    ASSERT_EQ(DEVICE_Disconnect(), noError);

    connect();
    const std::vector<double> flat = acrossTheBand();
    EXPECT_LT(spread(flat), 0.1);
    EXPECT_NEAR(flat[1], raw[1], 0.05) << "the centre keeps its level";
    EXPECT_EQ(calibration().GetActiveChannelCorrection(), &calibration().GetCorrection(0)) << "first IF high";

    // A swept IQ record of the same tuning has the block's level (the tone still at +15 MHz).
    double freqs[] = {kCf}, bws[] = {kBandwidth};
    SweptIQConfigRecord r {1, 1, freqs, bws};
    ASSERT_EQ(UseAutoStepping(true, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&r))), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    const Tone swept = readTone();
    EXPECT_EQ(DEVICE_Stop(), noError);
    EXPECT_EQ(UseAutoStepping(false, 0), noError);
    EXPECT_NEAR(dB(swept.level), flat[2], 0.1);
    EXPECT_NEAR(swept.freq, 15e6, 1e3);

    // 6 dB of external gain ahead of the input: the levels come down by 6 dB.
    ASSERT_EQ(SetExternalGainIndB(6.0), noError);
    EXPECT_NEAR(dB(block(15e6).level), flat[2] - 6.0, 0.05);
    EXPECT_NEAR(dB(block(0.0).level), flat[1] - 6.0, 0.05);
}

// Rows: every path that carries the tone's level; columns: external gain and tables set
// and changed, and stored constants that leave a response falling 0.2 dB per MHz either
// side of the centre. Each path moves as the IQ block does.
TEST_F(CalibrationE2E300, EveryPathCarriesTheCorrectionsAsTheIQBlockDoes)
{
    // Swept steps follow each other in sample time, as the instrument runs its register stream.
    emu().setPacedRegisterStream(true);
    kvx::test::correctionpaths::Rig rig;
    rig.centre = kCf;
    rig.connect = [&](bool flat) {
        DEVICE_Disconnect();
        connect();
        storeConstants([flat](double offset) { return flat ? 0.0 : -0.2 * std::abs(offset) / 1e6; });
        ASSERT_EQ(DEVICE_Disconnect(), noError);
        connect();
    };
    rig.placeTone = [&] { model_->setTone(-30.0, hw().GetDigitalIFFreq() + 2e6); };
    // The correction lifts what the response lowers.
    rig.notFlatShift = [](double offset) { return 0.2 * std::abs(offset) / 1e6; };
    kvx::test::correctionpaths::runTable(rig);
}

TEST_F(CalibrationE2E300, ReplayedTableDrivesTheStoredCorrection)
{
    // A recorded file: its header carries the correction the recording instrument used.
    const auto path = root_.path() / "replay.q7f";
    KVX_API::KVXVersionedHeaderFile h(nullptr);
    h.Set<std::string>("FileID", "File_ID", KVX_API::KVXVersionedHeaderFile::kFileId);
    h.Set("InstrumentSetup", "RF_Center_Frequency", kCf);
    KVX_API::ChannelCorrectionTable f, a, ph;
    const float freqs[] = {18e6f, 23e6f, 28e6f, 33e6f, 38e6f}, mags[] = {-1.0f, 0.5f, 2.5f, 1.0f, 0.0f};
    for (std::size_t i = 0; i < 5; ++i) {
        f.values[i] = freqs[i];
        a.values[i] = mags[i];
    }
    h.Set("Channel_Correction", "Channel_Correction_Type", 1u);
    h.Set("Channel_Correction", "Number_Table_Entries", 5u);
    h.Set("Channel_Correction", "Frequency_Table", f);
    h.Set("Channel_Correction", "Amplitude_Table", a);
    h.Set("Channel_Correction", "Phase_Table", ph);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    h.Write(file);
    std::fclose(file);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(path.wstring().c_str(), 0, 100, 0, false, false), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ChannelCorrection& stored = calibration().GetStoredCorrection();
    EXPECT_EQ(calibration().GetActiveChannelCorrection(), &stored);
    const auto state = stored.GetState();
    EXPECT_TRUE(state.playbackActive);
    EXPECT_NEAR(state.playbackLevelFactor, std::pow(10.0, 2.5 / 20.0), 1e-6) << "the table's middle point";
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// A recording of a real tone 2.5 MHz above its centre, digitised at 28 MHz, whose header
// stores the correction its instrument applied: `dbAt` (dB at an offset from the IF) over
// +-20 MHz.
std::wstring writeRecording(const std::filesystem::path& path, const std::function<double(double offset)>& dbAt)
{
    constexpr double kIF = 28e6, kCounts = 12000.0;
    KVX_API::KVXVersionedHeaderFile h(nullptr);
    kvx::test::describeRecording(h, {kCf, 0.0, kIF, 4e-6});
    KVX_API::ChannelCorrectionTable f, a, ph;
    constexpr std::uint32_t kPoints = 41;
    for (std::uint32_t i = 0; i < kPoints; ++i) {
        const double offset = (static_cast<double>(i) - 20.0) * 1e6;
        f.values[i] = static_cast<float>(kIF + offset);
        a.values[i] = static_cast<float>(dbAt(offset));
    }
    h.Set("Channel_Correction", "Channel_Correction_Type", 1u);
    h.Set("Channel_Correction", "Number_Table_Entries", kPoints);
    h.Set("Channel_Correction", "Frequency_Table", f);
    h.Set("Channel_Correction", "Amplitude_Table", a);
    h.Set("Channel_Correction", "Phase_Table", ph);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr)
        return {};
    h.Write(file);
    // A whole number of periods in the file: the tone runs on where the replay loops.
    constexpr std::uint32_t kFrames = 300;
    const double samples = static_cast<double>(kFrames) * KVX_API::kFrameSamples;
    const double periods = std::round((kIF + 2.5e6) / KVX_API::kAdcSampleRate * samples);
    kvx::test::writeRecordedFrames(
        file, kFrames, [&](double n) { return kCounts * std::cos(2 * std::numbers::pi * periods * n / samples); });
    std::fclose(file);
    return path.wstring();
}

// A replay's paths against its IQ block: the recording's stored correction, flat at
// +10 dB or not flat, reaches every path as it reaches the block; an external gain or table
// set for the replay reaches none (the recorded correction already holds what the
// recording instrument had).
TEST_F(CalibrationE2E300, EveryPathOfAReplayCarriesTheRecordedCorrectionAsTheIQBlockDoes)
{
    namespace cp = kvx::test::correctionpaths;
    cp::PathReader reader(kCf, false);  // a replay cannot retune: no steps
    auto replay = [&](const char* name, const std::function<double(double)>& dbAt) {
        DEVICE_Disconnect();
        const std::wstring file = writeRecording(root_.path() / name, dbAt);
        ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, false), noError);
        reader.configure();
        reader.locate();
    };
    ASSERT_NO_FATAL_FAILURE(replay("flat0.q7f", [](double) { return 0.0; }));
    const cp::Levels base = reader.readAll();
    std::vector<cp::Column> columns;
    ASSERT_NO_FATAL_FAILURE(replay("flat10.q7f", [](double) { return 10.0; }));
    columns.push_back({"recorded +10", 10.0, reader.readAll()});
    ASSERT_EQ(SetExternalGainIndB(10.0), noError);
    ASSERT_EQ(cp::setTable(6.0), noError);
    columns.push_back({"gain, table", 10.0, reader.readAll()});
    ASSERT_NO_FATAL_FAILURE(
        replay("tilted.q7f", [](double offset) { return 10.0 - 0.2 * std::abs(offset) / 1e6; }));
    const double offset = reader.offset();
    columns.push_back({"not flat", 10.0 - 0.2 * std::abs(offset) / 1e6, reader.readAll()});
    std::printf("tone %+.3f MHz from the centre\n", offset / 1e6);
    cp::judge(base, columns);
}

TEST_F(CalibrationE2E300, AlignmentUpdatesTheIFNormalisationsAndTurnsTheDriftTermOn)
{
    ShiftedClock clock;
    kvx::platform::ScopedClock use(clock);
    // Each record must arrive within the alignment's one-second wait. An unpaced instrument
    // fills every transfer the host has queued at once, so after each retune a slow host
    // first wades through a second's worth of frames of the old tuning; at a slow sample
    // clock only the frames the host has not yet taken are stale.
    emu().setRealTimePacing(true, 0.01);
    // Block 8: both reference rows flat.
    emu().setBlock(8, responseBlock(2, 501, 2.16e9, 2.16e9 - 250 * 100e3, 100e3, 1, [](std::int32_t, std::int32_t) {
                          return 0.0;
                      }).b);
    connect();
    auto& constants = *static_cast<CalibrationConstants300*>(calibration().GetCalibrationConstants());
    EXPECT_FALSE(calibration().GetIFNormalization(0).IsReady());
    EXPECT_FALSE(calibration().GetIFNormalization(1).IsReady());
    EXPECT_EQ(constants.RFPathGainNorm().GetGainNormalization(kCf, 1), 0.0) << "no drift term before an alignment";
    // The plan's record shortened to eight blocks: the same measurement in milliseconds.
    IFChanRespNormCalibInfo plan = constants.IFChanRespNormInfo();
    plan.values[5] = 8;
    ASSERT_EQ(constants.IFChanRespNorm().SetCalibInfo(plan), noError);

    bool aligned = true, needed = false, warm = true;
    EXPECT_EQ(IsAligned(&aligned), noError);
    EXPECT_FALSE(aligned);
    ASSERT_EQ(ALIGN_RunAlignment(), noError);
    EXPECT_EQ(IsAligned(&aligned), noError);
    EXPECT_TRUE(aligned);
    EXPECT_TRUE(calibration().GetIFNormalization(0).IsReady());
    EXPECT_TRUE(calibration().GetIFNormalization(1).IsReady());
    EXPECT_NE(constants.RFPathGainNorm().GetGainNormalization(kCf, 1), 0.0) << "the drift term after it";

    // Aligned cold: warm after 30 minutes, and then an alignment is needed again.
    for (const auto& [shift, expectWarm] : {std::pair {0, false}, std::pair {29, false}, std::pair {30, true}}) {
        SCOPED_TRACE(shift);
        clock.shift = std::chrono::minutes(shift);
        EXPECT_EQ(ALIGN_GetWarmupStatus(&warm), noError);
        EXPECT_EQ(warm, expectWarm);
        EXPECT_EQ(ALIGN_GetAlignmentNeeded(&needed), noError);
        EXPECT_EQ(needed, expectWarm);
    }
    std::uint32_t minutes = 0;
    EXPECT_EQ(GetMinutesForFirstAlignment(&minutes), noError);
    EXPECT_EQ(minutes, 30u);
    EXPECT_EQ(GetMinutesForOtherAlignment(&minutes), noError);
    EXPECT_EQ(minutes, 60u);
}

}  // namespace
}  // namespace kvx::family300test
