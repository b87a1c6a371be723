// One-port calibration through the exports over the emulated 500/600-family instrument. The
// emulated reflection path answers one ratio: the test sets it to what a port with known
// error terms reads for each standard and for a device, so a correct calibration gives the
// device's own reflection back. Also: which calibration a measurement uses, the factory
// calibration's date from the instrument's flash, and the exports' codes without the VNA.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "consumers/vna/VNACalibration.hpp"
#include "consumers/vna/VNAMeas.hpp"
#include "kvx_api.h"
#include "numa/VNACoaxCalKitCorrection.hpp"
#include "tests/api/connection/tg_backend.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/StringConversions.hpp"

namespace {

using namespace KVX_API;
using cplx = std::complex<double>;
namespace fs = std::filesystem;

// The port's error terms: what the instrument reads for a reflection g.
const cplx kEd {0.05, 0.02}, kEs {0.1, -0.05}, kEr = std::polar(0.8, 0.3);
// A one-port error model: kEd is added to each reading, kEr scales the reflection, and kEs sends
// part of it back to the port. A perfect load, g = 0, reads exactly kEd. Three unknown terms need
// three standards, which is why the calibrations here hold three rows.
cplx reads(cplx g) { return kEd + kEr * g / (1.0 - kEs * g); }

// Differs from the ideal standards 1, -1 and 0, and has two unequal parts that are not zero, so an
// echoed standard, a swapped part or a lost sign would all miss the tolerance.
const cplx kDut = std::polar(0.4, -1.1);
// The records are 16-bit samples of a tone of 8,000 counts, averaged over a record of
// 8,192 samples: a reading holds to a few parts in 1e5, and the corrected reflection (which
// also carries the errors of the three measured standards) to within 1e-4.
constexpr double kTolerance = 1e-4;
// About 12,207 Hz, from the same 8,192 samples as the record length above.
constexpr double kResolution = 100e6 / 8192.0;

// The callbacks are plain functions, so what they collect has to live outside the fixture. The
// mutex guards the vectors, bits and counter below, which callbacks fill while a test waits on
// gCv.
std::mutex gMutex;
std::condition_variable gCv;
std::vector<cplx> gPoints;
std::vector<double> gFreqs;
// Gets one entry at each sweep's completion, so a non-empty vector also serves as the signal that
// a sweep has ended.
std::vector<bool> gWithin;
std::vector<float> gCalProgress;
std::uint16_t gCalBits = 0;
// A counter rather than a flag, so that a wait for the next standard is not satisfied by the
// completion of an earlier one.
int gCalComplete = 0;

// Appends the n points of a call to both vectors under one lock, so entry k of gFreqs belongs to
// entry k of gPoints however the points are split over calls.
void onFreq(std::uintptr_t, std::uint16_t, float, std::int32_t n, const double* f, const double* re, const double* im)
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        for (std::int32_t k = 0; k < n; ++k) {
            gFreqs.push_back(f[k]);
            gPoints.emplace_back(re[k], im[k]);
        }
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    gCv.notify_all();
}
void onComplete(bool within)
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        gWithin.push_back(within);
    }
    gCv.notify_all();
}
// Bits are ORed together, so one reported early is still seen at the end. Nothing is notified
// because no test waits for progress; it is read after a completion.
void onCalStatus(std::uintptr_t, std::uint16_t bits, float progress)
{
    std::lock_guard<std::mutex> l(gMutex);
    gCalProgress.push_back(progress);
    gCalBits |= bits;
}
void onCalComplete()
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        ++gCalComplete;
    }
    gCv.notify_all();
}

// Tests call connectVna first, then init and measureOneSweep for a measurement, or
// VNA_InitializeCalibration and measureStandard for a calibration run.
class VnaCalibrationRun : public kvx::tgtest::TgFixture {
protected:
    void SetUp() override
    {
        ConnFixture::SetUp();
        kvx::tgtest::setScript({});
        std::lock_guard<std::mutex> l(gMutex);
        // These are globals, so results of an earlier test would otherwise satisfy a wait or shift
        // the indices of this one.
        gPoints.clear();
        gFreqs.clear();
        gWithin.clear();
        gCalProgress.clear();
        gCalBits = 0;
        gCalComplete = 0;
    }
    void TearDown() override
    {
        // The callbacks are taken out before the base class tears the connection down, so no
        // registration is carried into the next test.
        VNA_RegisterMeasurementFrequencyCallback(nullptr);
        VNA_RegisterMeasurementCompleteCallback(nullptr);
        VNA_RegisterCalibrationStatusCallback(nullptr);
        VNA_RegisterCalibrationCompleteCallback(nullptr);
        options(0);
        ConnFixture::TearDown();
    }

    cDataManager& connectVna()
    {
        auto& dm = connectTg();
        inst().setPacedRegisterStream(true);
        // EXPECT is used because the gtest ASSERT macros need a function that returns void.
        EXPECT_EQ(VNA_RegisterMeasurementFrequencyCallback(&onFreq), noError);
        EXPECT_EQ(VNA_RegisterMeasurementCompleteCallback(&onComplete), noError);
        EXPECT_EQ(VNA_RegisterCalibrationStatusCallback(&onCalStatus), noError);
        EXPECT_EQ(VNA_RegisterCalibrationCompleteCallback(&onCalComplete), noError);
        return dm;
    }

    // Sets a measurement of the list up; the list comes back aligned.
    ReturnStatus init(std::vector<double>& f, VNACalibrationHandle user, ::VNADTFSettings& dtf, std::uint32_t level = 0)
    {
        ::VNAMeasRequest req {level, kResolution, static_cast<std::uint32_t>(f.size()), f.data(), 0, 0};
        // Clears the answers of an earlier set-up, so the status fields a test reads come from
        // this call.
        dtf = {};
        dtf.velocityFactor = 0.66;
        const ReturnStatus st = VNA_InitializeMeasurement(&dtf, &req, user);
        // The request points into f itself, so alignment changes the values in place and the
        // vector just has to take the returned count. Callers that need the original list must
        // pass a copy.
        f.resize(req.count);
        return st;
    }

    // One sweep's corrected points, each checked against the device.
    void measureOneSweep(const std::vector<double>& f, bool within = true)
    {
        {
            // Has to come before the start: an entry left in gWithin by an earlier sweep would end
            // the wait at once, and old points would be compared.
            std::lock_guard<std::mutex> l(gMutex);
            gPoints.clear();
            gFreqs.clear();
            gWithin.clear();
        }
        // The port reads about 0.262 - 0.219i for the device's 0.181 - 0.356i. That gap is more
        // than a thousand times the tolerance, so an uncorrected point cannot pass.
        inst().setReflection(reads(kDut));
        ASSERT_EQ(VNA_StartMeasureReflectionCoef(), noError);
        {
            std::unique_lock<std::mutex> l(gMutex);
            // The predicate covers both a sweep that completes before the wait begins and a
            // spurious wake-up; the 60 seconds just bound a hang.
            ASSERT_TRUE(gCv.wait_for(l, std::chrono::seconds(60), [] { return !gWithin.empty(); }));
        }
        // The lock is not held across this call. The callbacks take gMutex, so a stop that waited
        // for one of them would hang.
        EXPECT_EQ(VNA_StopMeasurement(), noError);
        std::lock_guard<std::mutex> l(gMutex);
        // More points than the list may have arrived before the stop took effect; just the first
        // sweep's worth is compared.
        ASSERT_GE(gPoints.size(), f.size());
        for (std::size_t k = 0; k < f.size(); ++k) {
            // The match is exact, so f must be the list as init returned it and not the one asked
            // for.
            EXPECT_EQ(gFreqs[k], f[k]) << k;
            EXPECT_LT(std::abs(gPoints[k] - kDut), kTolerance) << k << ": " << gPoints[k];
        }
        // The first entry belongs to the sweep whose points were compared; later ones may come
        // from sweeps begun before the stop.
        EXPECT_EQ(gWithin.front(), within);
    }

    // A factory calibration of level 0 from the error terms and a kit with a real short
    // (offset delay and loss), stored as the instrument keeps it: the short's loss and
    // offset impedance exchanged.
    void installFactory(double temperature)
    {
        KVX_API::VNACalKitData kit {};
        kit.shortOffsetDelay = 30.0;
        kit.shortOffsetZ0 = 50.0;
        kit.shortOffsetLoss = 2.0;
        kit.openOffsetDelay = 25.0;
        kit.openC0 = 40.0;
        Numa::VNACoaxCalKitCorrection model;
        // The model takes the kit with impedance 50 and loss 2 in their proper places; the
        // exchange is made later, in the stored copy alone.
        model.Init({kit.shortOffsetDelay, kit.shortOffsetZ0, kit.shortOffsetLoss, 0, 0, 0, 0, kit.openOffsetDelay,
                    kit.openOffsetZ0, kit.openOffsetLoss, kit.openC0, 0, 0, 0});
        // A reference into the script, so the assignments below change what the emulated
        // instrument holds. Level 1 is left without a calibration.
        kvx::tgtest::FactoryVnaCal& c = kvx::tgtest::script().factoryVna[0];
        c = {};
        c.valid = true;
        // Gives 15 points, as 3.5 GHz holds 14 steps of 0.25 GHz. The values are exact in a
        // double, so 4.0 GHz is included. The list point 1.0 GHz falls on this grid, while 2.2 GHz
        // lies between 2.0 and 2.25 GHz.
        for (double f = 0.5e9; f <= 4.0e9; f += 0.25e9) {
            c.freqs.push_back(f);
            c.open.push_back(reads(model.OpenReflectionCoefficient(f)));
            c.shortStd.push_back(reads(model.ShortReflectionCoefficient(f)));
            // The load is taken as perfect, so its reading is kEd at each frequency and needs no
            // kit model.
            c.load.push_back(reads(0.0));
        }
        c.temperature = temperature;
        c.kit = kit;
        // The stored impedance is now 2 and the loss 50, while the readings above were made with
        // 50 and 2. The correction reaches the device's value just when the library exchanges them
        // back.
        std::swap(c.kit.shortOffsetZ0, c.kit.shortOffsetLoss);
        c.settings = {40e6, 8192, -20.0, -10.0, true, -10.0, false};
    }

    // The instrument's temperature as a measurement set-up reads it.
    double deviceTemperature()
    {
        // Any valid list will do, since the temperature comes back with the set-up and no sweep is
        // started. A connection must be open.
        std::vector<double> f {1e9, 2e9};
        ::VNADTFSettings dtf {};
        EXPECT_EQ(init(f, nullptr, dtf), noError);
        return dtf.temperature;
    }

    // The calibration must have been initialized before. An ASSERT that fails in here ends this
    // helper but not the calling test.
    void measureStandard(VNACalibrationHandle h, std::int32_t standard, cplx reflection)
    {
        inst().setReflection(reads(reflection));
        int before = 0;
        {
            std::lock_guard<std::mutex> l(gMutex);
            // Read before the start, because a completion that came before the count was taken
            // would be missed and the wait would run out.
            before = gCalComplete;
        }
        ASSERT_EQ(VNA_CalibrateStandard(h, standard), noError);
        std::unique_lock<std::mutex> l(gMutex);
        ASSERT_TRUE(gCv.wait_for(l, std::chrono::seconds(60), [&] { return gCalComplete > before; }));
    }
};

TEST(VnaCalibrationRunNoConnection, ArgumentsFirstThenTheConnection)
{
    kvx::test::ScopedRoot root;
    cDataManager::SetInstance(nullptr);
    // Not the address of an object, just a non-null value. These calls must return before they
    // look through it, which the expected codes confirm.
    auto* h = reinterpret_cast<VNACalibrationHandle>(0x1000);
    double f[2] = {1e9, 2e9};
    ::VNAMeasRequest req {0, 1e5, 2, f, 0, 1};
    ::VNACalKitData kit {};
    // With 3 standards the same arguments get as far as the connection check, so the number of
    // standards is what is refused here.
    for (std::int32_t n : {0, 4, -1})
        EXPECT_EQ(VNA_InitializeCalibration(h, &req, &kit, n), errorParameter) << n;
    EXPECT_EQ(VNA_InitializeCalibration(nullptr, &req, &kit, 3), errorParameter);
    EXPECT_EQ(VNA_InitializeCalibration(h, nullptr, &kit, 3), errorParameter);
    EXPECT_EQ(VNA_InitializeCalibration(h, &req, nullptr, 3), errorParameter);
    EXPECT_EQ(VNA_InitializeCalibration(h, &req, &kit, 3), errorNotConnected);
    EXPECT_EQ(VNA_CalibrateStandard(h, 0), errorNotConnected);
    EXPECT_EQ(VNA_CancelCalibration(), errorNotConnected);
    double* out = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(VNA_Calibration_GetCalFreqs(nullptr, &count), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetCalFreqs(&out, &count), errorNotConnected);
    bool exists = true;
    char text[VNA_CAL_DATETIME_MAX_STRLEN];
    EXPECT_EQ(VNA_FactoryCalibration_Exists(0, nullptr), errorParameter);
    EXPECT_EQ(VNA_FactoryCalibration_Exists(0, &exists), errorNotConnected);
    EXPECT_EQ(VNA_FactoryCalibration_GetDateTime(0, nullptr), errorParameter);
    EXPECT_EQ(VNA_FactoryCalibration_GetDateTime(0, text), errorNotConnected);
}

// The option for uncorrected data goes first and gives status 0. Next comes a user calibration of
// the same level that covers the list, status 2, then the factory calibration of that level,
// status 1. With neither, the status is 0 and the set-up still succeeds.
TEST_F(VnaCalibrationRun, TheCalibrationInUseFollowsWhatIsAvailable)
{
    // The VNA range is not a whole number of 2.5 MHz steps wide.
    kvx::tgtest::script().vnaMaxFreq = 6e9 - 1e6;
    connectVna();
    // Both kinds of calibration get the instrument's present temperature, so the difference is
    // near zero and calOutOfTemperature stays 0 in each case.
    const double t = deviceTemperature();
    installFactory(t);
    // A user calibration of level `level` at the list's own points, or at others.
    auto userCal = [t](std::uint32_t level, std::vector<double> f) {
        VNACalibrationHandle h = nullptr;
        EXPECT_EQ(VNA_CreateCalibration(&h), noError);
        VNACalibration& c = *reinterpret_cast<VNACalibration*>(h);
        c.srcPowerLevelId = level;
        c.record.freqs = Numa::VecReal64(f.size());
        // The rows follow standardIds: 0 is the open, 1 the short and 2 the load, with ideal
        // reflections 1, -1 and 0. The columns are equal because the error terms do not depend on
        // frequency.
        c.record.measuredRe.Resize(3, f.size());
        c.record.measuredIm.Resize(3, f.size());
        for (std::size_t k = 0; k < f.size(); ++k) {
            c.record.freqs[k] = f[k];
            const cplx rows[3] = {reads(1.0), reads(-1.0), reads(0.0)};
            for (std::size_t r = 0; r < 3; ++r) {
                c.record.measuredRe(r, k) = rows[r].real();
                c.record.measuredIm(r, k) = rows[r].imag();
            }
        }
        c.record.standardIds = {0, 1, 2};
        c.record.temperature = t;
        c.record.temperatureValid = true;
        return h;
    };
    const std::vector<double> list {1.0e9, 1.5e9, 2.0e9};
    VNACalibrationHandle same = userCal(0, list);
    // Spans 0.9 to 2.1 GHz and so covers the list, but shares none of its points, which makes
    // interpolation necessary.
    VNACalibrationHandle other = userCal(0, {0.9e9, 1.2e9, 1.7e9, 2.1e9});
    // Starts at 1.2 GHz, above the list's first point at 1.0 GHz, so that point would need
    // extrapolation.
    VNACalibrationHandle narrow = userCal(0, {1.2e9, 2.0e9});
    VNACalibrationHandle level1 = userCal(1, list);
    struct Case {
        const char* what;
        VNACalibrationHandle user;
        std::uint32_t level;
        std::uint64_t options;
        std::uint32_t status;
        bool interpolated;
    } cases[] = {
        {"factory", nullptr, 0, 0, 1, false},
        {"no factory for the level", nullptr, 1, 0, 0, false},
        {"uncorrected by option", nullptr, 0, OPT_VNA_UNCAL_MSMT, 0, false},
        {"uncorrected by option, with a user calibration", same, 0, OPT_VNA_UNCAL_MSMT, 0, false},
        {"user at the list's points", same, 0, 0, 2, false},
        {"user at other points", other, 0, 0, 2, true},
        {"user not covering: factory", narrow, 0, 0, 1, false},
        {"user of another level: factory", level1, 0, 0, 1, false},
        {"user of another level, no factory: none", same, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        options(c.options);
        // A fresh copy for each case, as init may move and drop points in the vector it is given.
        std::vector<double> f = list;
        ::VNADTFSettings dtf {};
        ASSERT_EQ(init(f, c.user, dtf, c.level), noError) << c.what;
        EXPECT_EQ(dtf.calStatus, c.status) << c.what;
        EXPECT_EQ(dtf.calInterpolated != 0, c.interpolated) << c.what;
        EXPECT_EQ(dtf.calOutOfTemperature, 0) << c.what;
    }
    options(0);
    // A handle the library does not hold.
    std::vector<double> f = list;
    ::VNADTFSettings dtf {};
    // A readable address that belongs to no calibration, so it has to be refused by looking it up,
    // not by a null check.
    EXPECT_EQ(init(f, reinterpret_cast<VNACalibrationHandle>(&dtf), dtf), errorParameter);
    // A "Full" calibration steps 2.5 MHz from the range's bottom and ends at or below its top.
    VNACalibrationHandle full = nullptr;
    ASSERT_EQ(VNA_CreateCalibration(&full), noError);
    ::VNAMeasRequest req {0, kResolution, 0, nullptr, 0, 0};
    ::VNACalKitData kit {};
    // The request carries no list and asks for none of its own, which makes the run a "Full" one
    // whose frequencies the library chooses.
    ASSERT_EQ(VNA_InitializeCalibration(full, &req, &kit, 3), noError);
    double* freqs = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(VNA_Calibration_GetCalFreqs(&freqs, &count), noError);
    // The width is 5.989 GHz, or 2395.6 steps; the cast cuts this to 2395, and the starting point
    // makes 2396. The last frequency is then 5.9975 GHz, below the top at 5.999 GHz.
    ASSERT_EQ(count, 1u + static_cast<std::uint32_t>((6e9 - 1e6 - 1e7) / 2.5e6));
    EXPECT_EQ(freqs[0], 1e7);
    EXPECT_EQ(freqs[count - 1], 1e7 + 2.5e6 * (count - 1));
    EXPECT_LE(freqs[count - 1], 6e9 - 1e6);
    // The caller owns the returned array and has to release it with free, not delete.
    std::free(freqs);
    char type[VNA_CAL_TYPE_MAX_STRLEN];
    ASSERT_EQ(VNA_Calibration_GetType(full, type), noError);
    EXPECT_STREQ(type, "Full");
    // Standards outside the run, and the run's own bounds.
    EXPECT_EQ(VNA_CalibrateStandard(full, 3), errorParameter);
    EXPECT_EQ(VNA_CalibrateStandard(full, -1), errorParameter);
    EXPECT_EQ(VNA_CalibrateStandard(nullptr, 0), errorParameter);
    for (VNACalibrationHandle* h : {&same, &other, &narrow, &level1, &full})
        VNA_DestroyCalibration(h);
}

TEST_F(VnaCalibrationRun, FactoryCalibrationCorrectsToTheDevice)
{
    connectVna();
    const double t = deviceTemperature();
    installFactory(t);
    bool exists = false;
    ASSERT_EQ(VNA_FactoryCalibration_Exists(0, &exists), noError);
    EXPECT_TRUE(exists);
    ASSERT_EQ(VNA_FactoryCalibration_Exists(1, &exists), noError);
    EXPECT_FALSE(exists);

    std::vector<double> f {1.0e9, 2.2e9};
    ::VNADTFSettings dtf {};
    ASSERT_EQ(init(f, nullptr, dtf), noError);
    ASSERT_EQ(dtf.calStatus, 1u);
    EXPECT_EQ(dtf.calOutOfTemperature, 0);
    measureOneSweep(f, true);

    // Calibrated 10 degrees from today's temperature: still corrected, but out of its window.
    installFactory(t + 10.0);
    // The set-up is repeated because it is what reports the calibration's state. The new
    // difference of 10 exceeds the limit of 5 that VNA_GetCalDeltaTempLimit reports in the exports
    // test.
    ASSERT_EQ(init(f, nullptr, dtf), noError);
    EXPECT_EQ(dtf.calStatus, 1u);
    EXPECT_EQ(dtf.calOutOfTemperature, 1);
    measureOneSweep(f, false);
}

TEST_F(VnaCalibrationRun, UserCalibrationRunCorrectsToTheDeviceAlsoFromItsFile)
{
    connectVna();
    VNACalibrationHandle h = nullptr;
    ASSERT_EQ(VNA_CreateCalibration(&h), noError);
    ASSERT_EQ(VNA_Calibration_SetUser(h, "bench 3"), noError);
    std::vector<double> f {1.0e9, 2.2e9};
    ::VNAMeasRequest req {0, kResolution, 2, f.data(), 0, 1};
    ::VNACalKitData kit {};  // ideal standards
    std::strcpy(kit.text, "ideal kit");
    ASSERT_EQ(VNA_InitializeCalibration(h, &req, &kit, 3), noError);
    // Starts a standard and cancels it; if the start fails, -1 makes the check fail as well. The
    // loop below then measures standard 0 again, so a cancelled run must remain usable.
    EXPECT_EQ(VNA_CalibrateStandard(h, 0) == noError ? VNA_CancelCalibration() : -1, noError);

    const cplx standards[3] = {1.0, -1.0, 0.0};
    for (std::int32_t s = 0; s < 3; ++s) {
        {
            std::lock_guard<std::mutex> l(gMutex);
            // Drops the progress of the cancelled start and of the standard before, so the exact
            // comparison below sees one standard.
            gCalProgress.clear();
        }
        measureStandard(h, s, standards[s]);
        std::lock_guard<std::mutex> l(gMutex);
        // With two frequencies each one done is half of the standard, hence 50 and then 100.
        EXPECT_EQ(gCalProgress, (std::vector<float> {50.0f, 100.0f})) << s;
    }
    // Not cleared in the loop, so 0 covers the cancelled start as well as the three standards.
    EXPECT_EQ(gCalBits, 0);
    // Refers to the library's own object, so it is valid until the calibration is destroyed below.
    const VNACalibration& c = *reinterpret_cast<VNACalibration*>(h);
    EXPECT_EQ(c.user, "bench 3");
    EXPECT_STREQ(c.record.calKit.text, "ideal kit");
    ASSERT_EQ(c.record.measuredRe.GetRows(), 3u);
    // Row 1 is the short and column 1 the second frequency. The record keeps the raw reading with
    // the error terms in it, not the corrected -1.
    EXPECT_LT(std::abs(cplx(c.record.measuredRe(1, 1), c.record.measuredIm(1, 1)) - reads(-1.0)), kTolerance);

    // A copy, since the set-up may change the list and the original is needed again for the
    // calibration read from the file.
    std::vector<double> m = f;
    ::VNADTFSettings dtf {};
    ASSERT_EQ(init(m, h, dtf), noError);
    ASSERT_EQ(dtf.calStatus, 2u);
    EXPECT_EQ(dtf.calInterpolated, 0);
    measureOneSweep(m);

    // The same calibration through its file, in a new object.
    const std::string path = (root_.path() / "bench3.cal").string();
    ASSERT_EQ(VNA_WriteCalibration(h, path.c_str()), noError);
    // Destroyed before the read, so the second measurement depends on what the file held.
    VNA_DestroyCalibration(&h);
    VNACalibrationHandle read = nullptr;
    ASSERT_EQ(VNA_ReadCalibration(&read, path.c_str()), noError);
    ASSERT_NE(read, nullptr);
    m = f;
    ASSERT_EQ(init(m, read, dtf), noError);
    ASSERT_EQ(dtf.calStatus, 2u);
    measureOneSweep(m);
    VNA_DestroyCalibration(&read);
}

TEST_F(VnaCalibrationRun, FactoryCalibrationDateIsThatOfItsFlashFile)
{
    connectVna();
    char text[VNA_CAL_DATETIME_MAX_STRLEN] = {};
    EXPECT_EQ(VNA_FactoryCalibration_GetDateTime(0, text), errorParameter) << "no factory calibration";
    installFactory(25.0);
    // The calibration in the instrument is not enough: its date is taken from the flash file, so
    // both must be present.
    EXPECT_EQ(VNA_FactoryCalibration_GetDateTime(0, text), errorParameter) << "no file on the flash";
    const fs::path src = root_.path() / "onePort.bin";
    std::ofstream(src) << "one-port constants";
    const std::wstring wsrc = string2wstring(src.string());
    // Mounted before the file is added and before its path is asked for.
    ASSERT_EQ(MountFlash(0, true), noError);
    ASSERT_EQ(AddFlashFile(0, wsrc.c_str(), "nj_vnaOnePortCC.bin", true), noError);
    ASSERT_EQ(VNA_FactoryCalibration_GetDateTime(0, text), noError);
    wchar_t path[260] = {};
    ASSERT_EQ(RetrievePathToFlashFile(0, path, 260, "nj_vnaOnePortCC.bin"), noError);
    struct stat st {};
    // The time is taken from the file on the flash, not from the source, because copying can give
    // the new file a different time.
    ASSERT_EQ(::stat(wstring2string(path).c_str(), &st), 0);
    char expected[64] = {};
    const std::time_t t = st.st_mtime;
    ASSERT_NE(::ctime_r(&t, expected), nullptr);
    EXPECT_STREQ(text, expected);
    EXPECT_EQ(VNA_FactoryCalibration_GetDateTime(1, text), errorParameter) << "none for level 1";
}

TEST_F(VnaCalibrationRun, InstrumentsWithoutTheVnaAnswerWithCodes)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    auto& dm300 = make(cfg, false);
    inst().setReg(1, 5);
    inst().setReg(2, 0x0100);
    inst().setReg(22, 0x7);
    ASSERT_EQ(dm300.Connect(0, true), 0);
    VNACalibrationHandle h = nullptr;
    // Creating succeeds on this family too, so the refusals below come from the instrument and not
    // from the handle.
    ASSERT_EQ(VNA_CreateCalibration(&h), noError);
    double f[2] = {1.0e9, 2.0e9};
    ::VNAMeasRequest req {0, 1e5, 2, f, 0, 1};
    ::VNACalKitData kit {};
    EXPECT_EQ(VNA_InitializeCalibration(h, &req, &kit, 3), errorNotSupported);
    EXPECT_EQ(VNA_CalibrateStandard(h, 0), errorNotSupported);
    EXPECT_EQ(VNA_CancelCalibration(), errorNotSupported);
    double* out = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(VNA_Calibration_GetCalFreqs(&out, &count), errorNotSupported);
    bool exists = true;
    // A question about existence is answered with noError and false, unlike the calls above. The
    // variable starts as true to show that it is written.
    EXPECT_EQ(VNA_FactoryCalibration_Exists(0, &exists), noError);
    EXPECT_FALSE(exists);
    char text[VNA_CAL_DATETIME_MAX_STRLEN];
    EXPECT_EQ(VNA_FactoryCalibration_GetDateTime(0, text), errorParameter) << "no factory calibration";
    VNA_DestroyCalibration(&h);
}

// Simulation has no factory calibration either: the date answers as a missing one does.
TEST(VnaFactoryCalibration, SimulationHasNone)
{
    kvx::test::ScopedRoot root;
    ASSERT_EQ(SetSimMode(), noError);
    bool exists = true;
    EXPECT_EQ(VNA_FactoryCalibration_Exists(0, &exists), noError);
    EXPECT_FALSE(exists);
    char text[VNA_CAL_DATETIME_MAX_STRLEN] = {};
    EXPECT_EQ(VNA_FactoryCalibration_GetDateTime(0, text), errorParameter);
    // There is no fixture to clean up here, so the simulated device is closed by hand and not left
    // for the next test.
    EXPECT_EQ(DEVICE_Disconnect(), noError);
}

}  // namespace
