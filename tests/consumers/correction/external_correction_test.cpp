// External correction: the sum of up to three tables, each held flat beyond its ends and
// interpolated with the shape-preserving cubic; the golden values were computed separately
// from the same edge rules and the Fritsch-Carlson slopes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "common/calibration_base.hpp"
#include "consumers/correction/ExternalCorrection.hpp"
#include "common/chw.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

using namespace KVX_API;

// The upper end of the hardware range as passed to the constructor. Tables may hold points above
// it, as the 7 GHz cases do.
constexpr double kMaxFreq = 6.2e9;

struct Table {
    std::vector<double> f, m;
    bool enable = true;
    // The result points into f and m without copying them, so the Table has to outlive it and must
    // not be resized while it is in use.
    ExternalCorrectionTable c() const
    {
        return {static_cast<std::uint8_t>(enable), static_cast<std::int32_t>(f.size()), f.data(), m.data()};
    }
};
const Table kOff {{}, {}, false};

Numa::VecReal64 grid(std::initializer_list<double> v) { return Numa::VecReal64(v); }

TEST(ExternalCorrection, GoldenTable)
{
    // Without a data manager there is no calibration to notify, and the tables work all the same.
    ExternalCorrection ec(nullptr, kMaxFreq);
    const Table cable {{100e6, 200e6, 400e6, 1e9}, {-0.5, -1.0, -1.8, -3.0}};
    const Table amp {{50e6}, {2.0}};
    const auto t1 = cable.c(), t2 = amp.c(), t3 = kOff.c();
    ASSERT_EQ(ec.SetTables(&t1, &t2, &t3), 0);
    // At 150 MHz the first point's slope is 0, because the table is flat below it, and the slope
    // at 200 MHz is -0.0045 dB per MHz. The cubic's midpoint is -0.75 + 100/8 * 0.0045 = -0.69375,
    // and the amplifier's flat 2.0 makes it 1.30625.
    const std::pair<double, double> golden[] = {
        {0, 1.5},    {50e6, 1.5}, {100e6, 1.5}, {150e6, 1.30625}, {300e6, 0.558088235294}, {700e6, -0.611764705882},
        {1e9, -1.0}, {3e9, -1.0}, {6.2e9, -1.0}};
    Numa::VecReal64 f, dB;
    // The grid grows by one element per golden row, which relies on Resize keeping the values
    // already stored.
    for (const auto& g : golden)
        f.Resize(f.size() + 1), f[f.size() - 1] = g.first;
    ASSERT_EQ(ec.GetCorrections(dB, f), 0);
    ASSERT_EQ(dB.size(), f.size());
    for (std::size_t i = 0; i < f.size(); ++i)
        EXPECT_NEAR(dB[i], golden[i].second, 1e-9) << f[i];
    // The single-frequency call must agree with the grid call for the same tables.
    double one = 0;
    ASSERT_EQ(ec.GetCorrection(&one, 300e6), 0);
    EXPECT_NEAR(one, 0.558088235294, 1e-9);
}

TEST(ExternalCorrection, BasebandGridUsesTheTableMirroredAboutZero)
{
    ExternalCorrection ec(nullptr, kMaxFreq);
    const Table t {{0, 10e6, 20e6}, {0, 0.3, 1.0}};
    const auto t1 = t.c(), off = kOff.c();
    ASSERT_EQ(ec.SetTables(&t1, &off, &off), 0);
    const auto f = grid({-20e6, -15e6, -10e6, -5e6, 0, 5e6, 10e6, 15e6, 20e6});
    // The value depends on the distance from zero, so -15 MHz and 15 MHz agree. The slope at 10
    // MHz is 0.042 dB per MHz, the harmonic mean of 0.03 and 0.07, and the slope at the end is 0,
    // so the midpoint is 0.65 + 10/8 * 0.042 = 0.7025.
    const double want[] = {1.0, 0.7025, 0.3, 0.0975, 0.0, 0.0975, 0.3, 0.7025, 1.0};
    Numa::VecReal64 dB;
    ASSERT_EQ(ec.GetCorrections(dB, f), 0);
    for (std::size_t i = 0; i < f.size(); ++i)
        EXPECT_NEAR(dB[i], want[i], 1e-9) << f[i];
}

TEST(ExternalCorrection, EdgeRules)
{
    struct Case {
        const char* name;
        Table t1, t2, t3;
        double f;
        double want;
    };
    const Case cases[] = {
        {"single point is flat everywhere", {{1e9}, {-4.0}}, kOff, kOff, 5e9, -4.0},
        {"single point below its frequency", {{1e9}, {-4.0}}, kOff, kOff, 1e6, -4.0},
        {"nothing enabled is 0 dB", kOff, kOff, kOff, 1e9, 0.0},
        {"three flat tables add", {{1e9}, {1.0}}, {{2e9}, {2.0}}, {{3e9}, {-0.5}}, 2.5e9, 2.5},
        {"disabled table is left out", {{1e9}, {1.0}}, {{1e9}, {7.0}, false}, kOff, 1e9, 1.0},
        {"enabled but empty table is left out", {{1e9}, {1.0}}, {{}, {}, true}, kOff, 1e9, 1.0},
        // The last point lies above the hardware range: its edge point goes 1 MHz higher.
        {"table beyond the hardware maximum", {{1e9, 7e9}, {0.0, 3.0}}, kOff, kOff, 7e9, 3.0},
        {"held flat up to the high edge", {{1e9, 7e9}, {0.0, 3.0}}, kOff, kOff, 7.0005e9, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalCorrection ec(nullptr, kMaxFreq);
        const auto a = c.t1.c(), b = c.t2.c(), d = c.t3.c();
        ASSERT_EQ(ec.SetTables(&a, &b, &d), 0);
        // Starts at a value no case expects, so a call that reports success without writing its
        // result fails, including the case that wants 0 dB.
        double dB = 99;
        ASSERT_EQ(ec.GetCorrection(&dB, c.f), 0);
        EXPECT_NEAR(dB, c.want, 1e-9);
        Numa::VecReal64 v;
        // A second query on the same object, with a grid on both sides of zero, repeats the mirror
        // rule for each table shape in the list.
        ASSERT_EQ(ec.GetCorrections(v, grid({-20e6, 0, 20e6})), 0);
        EXPECT_NEAR(v[0], v[2], 1e-12);  // symmetric about 0
    }
}

TEST(ExternalCorrection, BadInputIsRefusedAndChangesNothing)
{
    ExternalCorrection ec(nullptr, kMaxFreq);
    const Table good {{1e9}, {3.0}};
    const auto g = good.c(), off = kOff.c();
    ASSERT_EQ(ec.SetTables(&g, &off, &off), 0);
    const double nan = std::nan("");
    // In order: falling frequencies, a repeated frequency, a frequency that is not a number, an
    // infinite level and a negative frequency. Frequencies must rise strictly from zero or above,
    // and the values must be finite.
    const Table bad[] = {{{2e9, 1e9}, {0, 0}},
                         {{1e9, 1e9}, {0, 0}},
                         {{1e9, nan}, {0, 0}},
                         {{1e9, 2e9}, {0, INFINITY}},
                         {{-5e6, 1e9}, {0, 0}}};
    for (const auto& b : bad) {
        const auto bc = b.c();
        // The bad table sits in the second place beside a good first one, so one bad table is
        // enough to refuse the whole call.
        EXPECT_EQ(ec.SetTables(&g, &bc, &off), 302);
    }
    // Enabled and claiming three points, but without arrays. The count must not be trusted before
    // the pointers are checked.
    ExternalCorrectionTable missing {1, 3, nullptr, nullptr};
    EXPECT_EQ(ec.SetTables(&missing, &off, &off), 302);
    EXPECT_EQ(ec.SetTables(nullptr, &off, &off), 302);
    EXPECT_EQ(ec.SetTables(&g, &off, nullptr), 302);
    EXPECT_EQ(ec.GetCorrection(nullptr, 1e9), 302);
    double dB = 0;
    ASSERT_EQ(ec.GetCorrection(&dB, 1e9), 0);
    EXPECT_NEAR(dB, 3.0, 1e-12);  // the earlier tables are still in force
    // An empty grid is no error: the call succeeds and the result is empty too.
    Numa::VecReal64 empty, out;
    EXPECT_EQ(ec.GetCorrections(out, empty), 0);
    EXPECT_EQ(out.size(), 0u);
}

class MinimalHW : public cHW {
public:
    using cHW::cHW;
    // The getters hold no data. The object exists because the calibration object below needs a
    // hardware reference to be constructed.
    RFControlBase* GetRFControl() override { return nullptr; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return nullptr; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return nullptr; }
    LevelConstants GetLevelConstants() override { return {}; }
    HardwareCapabilities* GetHardwareCapabilities() override { return nullptr; }
};

class CountingCalibration : public CalibrationBase {
public:
    using CalibrationBase::CalibrationBase;
    CalibrationBaseConstants* GetCalibrationConstants() override { return nullptr; }
    // The only call this test observes: SetTables is expected to make it once for each accepted
    // set of tables.
    void InvalidateChannelCorrections() override { ++invalidations; }
    void SetExternalGain(double) override {}
    int invalidations = 0;
};

TEST(ExternalCorrection, EveryTableChangeInvalidatesTheChannelCorrections)
{
    struct Dm : kvx::fakes::FakeDataManager {
        // Null until the test assigns cal, which stands for a data manager whose calibration has
        // not been created yet.
        CalibrationBase* GetCalibration() override { return cal; }
        CalibrationBase* cal = nullptr;
    } dm;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeIQConsumer iq;
    MinimalHW hw {dm};
    // The controller channel is only held by reference; nothing here calls it.
    alignas(std::max_align_t) unsigned char usbStorage[64] = {};
    CountingCalibration cal {dm, rf, hw, *reinterpret_cast<cUSBControlBase*>(usbStorage), iq};

    ExternalCorrection ec(&dm, kMaxFreq);
    const auto off = kOff.c();
    EXPECT_EQ(ec.SetTables(&off, &off, &off), 0);  // no calibration object yet: nothing to tell
    // The correction object was built while this was still null, so the count of 1 below shows
    // that the calibration is looked up when the tables change, not kept from construction.
    dm.cal = &cal;
    EXPECT_EQ(ec.SetTables(&off, &off, &off), 0);
    EXPECT_EQ(cal.invalidations, 1);
    EXPECT_EQ(ec.SetTables(nullptr, &off, &off), 302);  // refused: nothing changed
    EXPECT_EQ(cal.invalidations, 1);
}

TEST(ExternalCorrection, QueriesWhileTablesAreReplaced)
{
    ExternalCorrection ec(nullptr, kMaxFreq);
    // Each table is constant, so a value of exactly 1.0 or 2.0 tells which one answered. The
    // different lengths would also expose a reader that pairs one table's size with the other's
    // data.
    const Table a {{1e9, 2e9}, {1.0, 1.0}}, b {{1e9, 2e9, 3e9}, {2.0, 2.0, 2.0}};
    const auto ta = a.c(), tb = b.c(), off = kOff.c();
    ASSERT_EQ(ec.SetTables(&ta, &off, &off), 0);
    std::atomic<bool> done {false};
    std::atomic<int> odd {0};
    std::thread reader([&] {
        Numa::VecReal64 v;
        // One frequency below both tables, one inside both, and one beyond the end of the first
        // but inside the second.
        const auto f = grid({5e8, 1.5e9, 2.5e9});
        while (!done.load()) {
            ec.GetCorrections(v, f);
            // Always one whole table or the other, never a mixture.
            if (!((v[0] == 1.0 && v[1] == 1.0 && v[2] == 1.0) || (v[0] == 2.0 && v[1] == 2.0 && v[2] == 2.0)))
                ++odd;
        }
    });
    // Even rounds install the second table, so the first round already replaces the one set above
    // and each later round swaps again.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(ec.SetTables(i % 2 ? &ta : &tb, &off, &off), 0);
    done = true;
    reader.join();
    EXPECT_EQ(odd.load(), 0);
}

}  // namespace
