// The calibration-file exports on the emulated 300 instrument: its cal-config store empty
// or holding synthetic blocks, short buffers, simulation and replay; and the stored path
// gain reaching the level of an IQ block.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "family300/hw/cHW300.hpp"
#include "kvx_api.h"
#include "tests/family300/calconst300_fixture.hpp"
#include "tests/family300/emulated300_fixture.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace kvx::family300test {
namespace {

// The order is part of the check: entry i of the exported table has to carry name i, and the error
// string lists the names in this order, each followed by a newline.
const char* const kSeven[7] = {
    "Reference Oscillator calibration constants",
    "RF signal path RF attenuator calibration constants",
    "RF signal path IF-VGA calibration constants",
    "RF signal path gain calibration constants",
    "IF channel response calibration constants",
    "LF signal path gain calibration constants",
    "IF channel response normalization calibration constants",
};

// Caller's side of the version export. The pointer arrays n and t refer to this object's own
// buffers, so a copied table would still point into the one it was copied from. The '#' texts and
// the count of -5 are markers: a refused call has to leave them as they are.
struct FileTable {
    char names[CALIB_CONSTANT_FILES_MAX_ENTRIES][CALIB_CONSTANT_FILE_NAME_LEN];
    char texts[CALIB_CONSTANT_FILES_MAX_ENTRIES][CALIB_CONSTANT_FILE_VERSION_LEN];
    char* n[CALIB_CONSTANT_FILES_MAX_ENTRIES];
    char* t[CALIB_CONSTANT_FILES_MAX_ENTRIES];
    int32_t count = -5;
    FileTable()
    {
        for (int i = 0; i < CALIB_CONSTANT_FILES_MAX_ENTRIES; ++i) {
            n[i] = names[i];
            t[i] = texts[i];
            names[i][0] = texts[i][0] = '#';
            names[i][1] = texts[i][1] = '\0';
        }
    }
    ReturnStatus read() { return GetCalibConstantFilesVersion(n, t, &count); }
};

// The filler is '#' rather than zero, so an empty result means that the export itself wrote a
// terminator at the front.
std::string errorString(int32_t size = CALIB_CONSTANT_FILES_ERROR_STRING_LEN)
{
    std::vector<char> text(static_cast<std::size_t>(size) + 4, '#');
    EXPECT_EQ(GetCalibConstantFilesErrorString(text.data(), size), noError);
    return text.data();
}

class CalFiles300 : public Emulated300 {
protected:
    CalFiles300() { withModel_ = false; }
    // Mean magnitude of an IQ block with the emulator's tone 2 MHz above the centre.
    double toneLevel(double cf)
    {
        constexpr int kLength = 4096;
        EXPECT_EQ(IQBLK_SetIQBandwidth(10e6), noError);
        EXPECT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
        EXPECT_EQ(CONFIG_SetCenterFreq(cf), noError);
        EXPECT_EQ(CONFIG_SetReferenceLevel(-10.0), noError);
        kvx::emu::TestSignal tone;
        // An offset of 2 MHz lies well inside the 10 MHz bandwidth set above, which reaches 5 MHz
        // to each side of the centre.
        tone.frequencyHz = hw().GetDigitalIFFreq() + 2e6;
        tone.amplitude = 6000.0;
        emu_->instrument().setSignal(tone);
        EXPECT_EQ(IQBLK_AcquireIQData(), noError);
        // Up to 50 waits of 100 ms each, so a slow machine gets about five seconds; the loop ends
        // as soon as a wait reports the block ready.
        bool ready = false;
        for (int i = 0; i < 50 && !ready; ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        std::vector<float> iq(2 * kLength);
        int got = 0;
        EXPECT_EQ(IQBLK_GetIQData(iq.data(), &got, kLength), noError);
        EXPECT_EQ(IQBLK_FinishedIQData(), noError);
        EXPECT_EQ(DEVICE_Stop(), noError);
        double magnitude = 0.0;
        for (int k = 0; k < got; ++k)
            magnitude += std::abs(std::complex<double>(iq[2 * k], iq[2 * k + 1]));
        return got > 0 ? magnitude / got : 0.0;
    }
};

// Three sessions on one emulator: an empty store, the RF path gain alone, then the full set.
// Blocks are stored only between a disconnect and the next connect, so each session starts with a
// settled store.
TEST_F(CalFiles300, NothingStoredThenSyntheticBlocksAndAReconnect)
{
    connect();
    std::string all;
    for (const char* d : kSeven)
        all += std::string(d) + "\n";
    EXPECT_EQ(errorString(), all);
    FileTable t;
    ASSERT_EQ(t.read(), noError);
    ASSERT_EQ(t.count, 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(t.names[i], kSeven[i]);
        // A version text of "-1" marks a file that is not stored; "0" is a real version, as the
        // full set below shows.
        EXPECT_STREQ(t.texts[i], "-1");
    }
    const double nominalLevel = toneLevel(1e9);
    // Settings, gain model and rows are kept as values here, because the session they come from
    // ends before they are used.
    const KVX300_API::RefLevelSettings300 before = hw().GetCurrentRefLevelSettings300();
    const KVX300_API::GainModel model = hw().GetGainModel();
    const auto rows = rfRows(hw());
    ASSERT_EQ(DEVICE_Disconnect(), noError);

    // The RF path gain stored 0.2 dB above nominal (the plan keeps its IF VGA step: 15.3 dB
    // were left for it, now 15.1): the tone comes out 0.2 dB lower.
    emu_->instrument().setBlock(5, block5(1, rows, {10e6, 3e9, 7e9}, model, 0.2f).b);
    connect();
    const double storedLevel = toneLevel(1e9);
    const KVX300_API::RefLevelSettings300 after = hw().GetCurrentRefLevelSettings300();
    // Equal VGA and attenuator settings show that the level change comes from the stored gain and
    // not from another gain plan. A shift of -0.2 dB is a magnitude ratio of about 0.977.
    EXPECT_EQ(after.IFVGASetting, before.IFVGASetting);
    EXPECT_EQ(after.RFAttenSetting, before.RFAttenSetting);
    EXPECT_NEAR(20.0 * std::log10(storedLevel / nominalLevel), -0.2, 0.02);
    ASSERT_EQ(DEVICE_Disconnect(), noError);

    // Every block stored.
    auto& emu = emu_->instrument();
    // Block 5 is still in the store from the step before, so these six complete the set and the
    // error string becomes empty.
    emu.setBlock(1, Payload {}.i32(1).i32(700).f64(31.5).b);
    emu.setBlock(2, block2().b);
    emu.setBlock(3, block3().b);
    emu.setBlock(4, block4().b);
    emu.setBlock(6, ifResp(2, 5).b);
    emu.setBlock(8, ifResp(2, 5).b);
    connect();
    EXPECT_EQ(errorString(), "");
    FileTable stored;
    ASSERT_EQ(stored.read(), noError);
    ASSERT_EQ(stored.count, 7);
    const char* versions[7] = {"1", "0", "0", "1", "1", "0", "1"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(stored.texts[i], versions[i]) << kSeven[i];
}

TEST_F(CalFiles300, ShortBuffersAndMissingArguments)
{
    // The same arguments give errorParameter once connected, so the missing connection is reported
    // ahead of the null buffer.
    EXPECT_EQ(GetCalibConstantFilesErrorString(nullptr, 10), errorNotConnected) << "no connection object";
    FileTable none;
    EXPECT_EQ(none.read(), errorNotConnected);
    connect();
    // A size of 12 leaves room for 11 characters and the terminator: "Reference O".
    EXPECT_EQ(errorString(12), std::string(kSeven[0]).substr(0, 11));
    char one[2] = {'#', '#'};
    EXPECT_EQ(GetCalibConstantFilesErrorString(one, 1), noError);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(GetCalibConstantFilesErrorString(one, 0), errorParameter);
    EXPECT_EQ(GetCalibConstantFilesErrorString(nullptr, 10), errorParameter);
    FileTable t;
    EXPECT_EQ(GetCalibConstantFilesVersion(nullptr, t.t, &t.count), errorParameter);
    EXPECT_EQ(GetCalibConstantFilesVersion(t.n, t.t, nullptr), errorParameter);
    // A null in the middle of the array refuses the whole call: entries 0 to 2 are valid, yet name
    // 0 and the count keep their markers.
    t.n[3] = nullptr;
    EXPECT_EQ(t.read(), errorParameter);
    EXPECT_EQ(t.count, -5);
    EXPECT_STREQ(t.names[0], "#") << "nothing written";
}

TEST_F(CalFiles300, SimulationHasNoTableAndReplayReportsNothing)
{
    emu_.reset();
    ASSERT_EQ(SetSimMode(), noError);
    FileTable t;
    EXPECT_EQ(t.read(), errorParameter);
    EXPECT_EQ(t.count, -5);
    EXPECT_STREQ(t.names[0], "#");
    // The text ends in its own terminator, so it can be compared as a string after a call that
    // must not touch it.
    char text[4] = {'#', '#', '#', '\0'};
    EXPECT_EQ(GetCalibConstantFilesErrorString(text, 4), errorParameter);
    EXPECT_STREQ(text, "###");
    ASSERT_EQ(DEVICE_Disconnect(), noError);

    // A replayed file: a header alone.
    const auto path = root_.path() / "replay.q7f";
    KVX_API::KVXVersionedHeaderFile h(nullptr);
    h.Set<std::string>("FileID", "File_ID", KVX_API::KVXVersionedHeaderFile::kFileId);
    h.Set("InstrumentSetup", "RF_Center_Frequency", 1e9);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    h.Write(f);
    std::fclose(f);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(path.wstring().c_str(), 0, 100, 0, false, false), noError);
    // A replayed file gives an empty list, unlike a connected instrument with an empty store,
    // which gives all seven names.
    EXPECT_EQ(errorString(), "");
}

}  // namespace
}  // namespace kvx::family300test
