// The data-file header's channel-correction group written from the 500/600 channel
// correction as the active one of the calibration object, and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstddef>
#include <string>

#include "common/calibration_base.hpp"
#include "common/chw.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "family500/calconst/ChannelCorrection500.hpp"
#include "numa/Vec.hpp"
#include "test_root.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

using namespace KVX_API;

// Gives the abstract hardware interface the least it needs to be constructed. Code that asks it
// for settings gets null or default values.
class HeaderHW : public cHW {
public:
    using cHW::cHW;
    RFControlBase* GetRFControl() override { return nullptr; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return nullptr; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return nullptr; }
    LevelConstants GetLevelConstants() override { return {}; }
    HardwareCapabilities* GetHardwareCapabilities() override { return nullptr; }
};

// Lets the test choose the active correction directly. The pointer does not own its target, which
// must outlive any header update; null means no correction is active.
class ActiveCorrectionCalibration : public CalibrationBase {
public:
    using CalibrationBase::CalibrationBase;
    CalibrationBaseConstants* GetCalibrationConstants() override { return nullptr; }
    void InvalidateChannelCorrections() override {}
    void SetExternalGain(double) override {}
    ChannelCorrectionBase* GetActiveChannelCorrection() override { return active; }
    ChannelCorrectionBase* active = nullptr;
};

TEST(ChannelCorrection500Header, TheHeaderCarriesTheReportedCorrection)
{
    kvx::test::ScopedRoot root;
    // The calibration object needs this manager for its construction and the manager has to return
    // that object, so the pointer is filled in afterwards.
    struct Dm : kvx::fakes::FakeDataManager {
        CalibrationBase* GetCalibration() override { return cal; }
        cHW* GetHW() override { return hw; }
        bool IsConnected() override { return true; }
        CalibrationBase* cal = nullptr;
        cHW* hw = nullptr;
    } dm;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeIQConsumer iq;
    HeaderHW hw {dm};
    // The controller channel is only held by reference; nothing here calls it.
    alignas(std::max_align_t) unsigned char usbStorage[64] = {};
    ActiveCorrectionCalibration cal {dm, rf, hw, *reinterpret_cast<cUSBControlBase*>(usbStorage), iq};
    dm.cal = &cal;
    dm.recorder().output<std::string>("GetAPIVersion", 0, "3.13.87");
    for (const char* version : {"GetFirmwareVersion", "GetFPGAVersion"})
        dm.recorder().output<std::uint8_t>(version, 0, 1);

    KVX500_API::ChannelCorrection cc;
    Numa::VecReal64 f, v;
    // Points run from 18 to 38 MHz with index 10 on the 28 MHz reference, where the response is
    // 1.0 dB. The header therefore has to carry +1.0 dB at index 0 and -1.0 dB at index 20.
    f.Ramp(21, 18e6, 1e6);
    v.Ramp(21, 0.0, 0.1);
    cc.SetIFResponseData(false, f, v, 28e6, 0.0);
    cc.SetTunedCenterFreq(1e9);
    cc.SetTuningOffset(0.0);
    cc.SetSidebandFlag(0);
    cc.SetCorrectionEnabled(true);
    cal.active = &cc;

    KVXVersionedHeaderFile writer(&dm);
    // Update() collects the values through the manager, so the active correction must be set
    // before it; Write() then puts them into the stream.
    writer.Update();
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    writer.Write(file);
    // A stream open for both directions needs a reposition between writing and reading.
    std::fseek(file, 0, SEEK_SET);
    KVXVersionedHeaderFile reader(nullptr);
    reader.Read(file);
    std::fclose(file);

    // 99 is a type the header is not expected to hold, so a Get() that leaves the variable
    // untouched is noticed.
    std::uint32_t type = 99, entries = 0;
    ChannelCorrectionTable ft, at, pt;
    ASSERT_TRUE(reader.Get("Channel_Correction", "Channel_Correction_Type", type));
    ASSERT_TRUE(reader.Get("Channel_Correction", "Number_Table_Entries", entries));
    ASSERT_TRUE(reader.Get("Channel_Correction", "Frequency_Table", ft));
    ASSERT_TRUE(reader.Get("Channel_Correction", "Amplitude_Table", at));
    ASSERT_TRUE(reader.Get("Channel_Correction", "Phase_Table", pt));
    EXPECT_EQ(type, 1u);  // the RF path
    ASSERT_EQ(entries, 21u);
    for (std::size_t k = 0; k < 21; ++k) {
        EXPECT_FLOAT_EQ(ft.values[k], static_cast<float>(f[k])) << k;  // baseband + 28 MHz
        EXPECT_NEAR(at.values[k], -(v[k] - v[10]), 1e-5) << k;
        EXPECT_EQ(pt.values[k], 0.0f) << k;
    }
    // The tables are longer than the entry count; the first value past the 21 used ones must be
    // zero.
    EXPECT_EQ(ft.values[21], 0.0f);

    // A recorded correction read back from the header reproduces it.
    Numa::VecReal64 rf32(entries), ra(entries), rp(entries);
    for (std::size_t k = 0; k < entries; ++k) {
        rf32[k] = ft.values[k];
        ra[k] = at.values[k];
        rp[k] = pt.values[k];
    }
    // The header holds the negated response and loading negates again, which restores the original
    // sign: v[0] - v[10] = -1.0 dB. The frequency returns to baseband, 18 - 28 = -10 MHz, within
    // the rounding of a float.
    KVX500_API::ChannelCorrection replay;
    EXPECT_EQ(replay.SetIFResponseCalibration(false, rf32, ra, rp), 0);
    const auto s = replay.GetState();
    EXPECT_NEAR(s.storedFreqs[0], -10e6, 1.0);
    EXPECT_NEAR(s.storedMagnitudes[0], v[0] - v[10], 1e-5);
}

}  // namespace
