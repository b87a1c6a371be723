// Identity and version records, the log text's status line, register and battery reads
// and the temperature test of the connection object.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "api/connection/VersionInfo.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/auxdata/AuxMonitor.hpp"
#include "kvx_api.h"
#include "tests/api/connection/test_backend.hpp"

namespace {

using namespace KVX_API;

// Connects to an emulated instrument whose serial number and firmware version are fixed, so the
// tests can compare against literal values. The family is the only choice: 0 for the 300 family, 1
// for the 500 family.
class Identity : public kvx::conntest::ConnFixture {
protected:
    cDataManager& connect(int family = 0)
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = family;
        cfg.serial = "B123456";
        cfg.fwMajor = 2;
        cfg.fwMinor = 7;
        cDataManager& d = make(cfg);
        // An EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. A
        // test goes on after a failed connect, with this failure already recorded.
        EXPECT_EQ(d.Connect(0, false), 0);
        return d;
    }
};

TEST_F(Identity, VersionRecordAnswersFromTheInstrument)
{
    cDataManager& d = connect();
    ASSERT_NE(d.GetVersionInfo(), nullptr) << "a connected instrument has the instrument's record";
    std::wstring serial, name;
    EXPECT_EQ(d.GetDeviceSerialNumber(serial), 0);
    EXPECT_EQ(serial, L"B123456");
    std::string narrow;
    EXPECT_EQ(d.GetDeviceSerialNumberString(narrow), 0);
    EXPECT_EQ(narrow, "B123456");
    EXPECT_EQ(d.GetDeviceNomenclature(name), 0);
    EXPECT_EQ(name, L"KVX306");
    std::uint8_t major = 0, minor = 0;
    EXPECT_EQ(d.GetFirmwareVersion(&major, &minor), 0);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
    // Starts at 9 because the expected family is 0: a call that wrote nothing would otherwise
    // pass.
    std::uint32_t family = 9;
    EXPECT_EQ(d.GetDeviceFamily(&family), 0);
    EXPECT_EQ(family, 0u);
    const VersionTriple v = d.GetDataFileVersion();
    EXPECT_EQ(v, (VersionTriple {1, 2, 0}));
    char api[100];
    // Filled with non-zero bytes so that the string ends only where GetAPIVersion itself wrote a
    // terminator.
    std::memset(api, 'x', sizeof api);
    EXPECT_EQ(d.GetAPIVersion(api), 0);
    EXPECT_STREQ(api, "3.13.0087.0");
}

// A header of a chosen format version with version items of chosen introduction versions.
class TestHeader : public VersionedHeaderFile {
public:
    // Each item is given its name, the format version that introduced it, its value and its size.
    // With format 1.1.0, for example, FPGA_FW_Version (1.1.0) counts as present and
    // Device_Nomenclature (1.2.0) as absent.
    explicit TestHeader(VersionTriple format) : VersionedHeaderFile(format, 16384)
    {
        ItemCluster* c = AddCluster("VersionInfo", {1, 0, 0}, 512);
        c->Add<VersionTriple>("FX3_SW_Version", {1, 0, 0}, {2, 5, 0}, 4);
        c->Add<VersionTriple>("FPGA_FW_Version", {1, 1, 0}, {3, 1, 0}, 4);
        c->Add<VersionTriple>("HW_Version", {1, 0, 0}, {4, 0, 0}, 4);
        c->Add<std::string>("Device_SN", {1, 0, 0}, "R998877", 64);
        c->Add<std::string>("Device_Nomenclature", {1, 2, 0}, "KVX503A", 32);
        c->Add<std::uint32_t>("Wrong_Type", {1, 0, 0}, 7u, 4);
    }
    // Needs no file: the format is the one given to the constructor.
    VersionTriple ReadFileFormat(std::FILE*) override { return FormatVersion(); }
};

TEST(ReplayVersion, ItemsNewerThanTheFileCountAsAbsent)
{
    struct Row {
        VersionTriple format;
        VersionBytes fpga;
        const wchar_t* nomenclature;
    };
    // Format 1.0.0 is older than both the FPGA item and the nomenclature, which gives {0, 0} and
    // the default name KVX300. From 1.1.0 the FPGA triple 3.1.0 shows, as {1, 3} with the minor
    // number first. From 1.2.0 the stored name replaces the default.
    const Row rows[] = {
        {{1, 0, 0}, {0, 0}, L"KVX300"},
        {{1, 1, 0}, {1, 3}, L"KVX300"},
        {{1, 2, 0}, {1, 3}, L"KVX503A"},
    };
    for (const Row& r : rows) {
        ReplayVersionInfo info(nullptr, std::make_shared<TestHeader>(r.format));
        EXPECT_EQ(info.GetFPGAVersion(), r.fpga) << int(r.format.minor);
        EXPECT_EQ(info.GetNomenclature(), r.nomenclature) << int(r.format.minor);
        EXPECT_EQ(info.GetFX3Version(), (VersionBytes {5, 2})) << "triple 2.5.0 reads {minor, major}";
        // Only the major number of the triple 4.0.0 is returned.
        EXPECT_EQ(info.GetHWVersion(), 4);
        EXPECT_EQ(info.GetSerialNumber(), L"R998877");
    }
    ReplayVersionInfo none(nullptr, nullptr);
    EXPECT_EQ(none.GetSerialNumber(), L"");
    EXPECT_EQ(none.GetNomenclature(), L"") << "no header: empty, not the default";
    EXPECT_EQ(none.GetFX3Version(), (VersionBytes {0, 0}));
    EXPECT_EQ(none.GetHWVersion(), 0);
    char* names = nullptr;
    std::uint32_t count = 5;
    EXPECT_EQ(none.GetCalibConstantFileInfo(&names, &names, &count), 302);
    EXPECT_EQ(count, 5u) << "nothing filled without a calibration object";

    // Format 1.2.0 is new enough for all the items, so an absent answer below is due to the type
    // or the cluster, not to the version.
    TestHeader h({1, 2, 0});
    std::uint32_t u = 0;
    VersionTriple t;
    std::string s;
    // Read as the type it was stored with, the item is found. This shows that the failure on the
    // next line comes from the type alone.
    EXPECT_TRUE(GetUIntItem(&h, "VersionInfo", "Wrong_Type", u));
    EXPECT_FALSE(GetVersionInfoTriple(&h, "Wrong_Type", t)) << "an item of another type is absent";
    EXPECT_FALSE(GetStringItem(&h, "NoSuchCluster", "Device_SN", s));
    EXPECT_FALSE(GetStringItem(nullptr, "VersionInfo", "Device_SN", s));
}

TEST_F(Identity, LogStatusLineFollowsTheBoardIdentification)
{
    cDataManager& d = connect();
    struct Row {
        std::uint16_t board;
        bool failExchange;
        const char* line;
    };
    // Two ways to the same line: a board number that is not recognised while exchanges work, and a
    // known board whose exchange fails.
    const Row rows[] = {
        {0x1234, false, "[Error reading system temperature]"},
        {0xA306, true, "[Error reading system temperature]"},
    };
    for (const Row& r : rows) {
        inst().setReg(0, r.board);
        if (r.failExchange)
            inst().failNextOut(20);
        char text[300];
        std::memset(text, 'Q', sizeof text);
        EXPECT_EQ(d.GetLog(text, 200), 0);
        EXPECT_STREQ(text, r.line) << "a buffer too small for log text holds the status line alone";
        EXPECT_EQ(text[199], 'Q') << "nothing written past the given size";
        // Clears injected failures that were not used up, which would otherwise hit the next row
        // or the known-board part.
        inst().failNextOut(0);
    }
    // A known board: the temperature line, whatever the sensor answers.
    inst().setReg(0, 0xA306);
    char text[200];
    EXPECT_EQ(d.GetLog(text, sizeof text), 0);
    EXPECT_TRUE(std::strstr(text, "[System temperature: ") != nullptr ||
                std::strcmp(text, "[Unable to retrieve system temperature]") == 0)
        << text;
    // 200 bytes were accepted just above and 199 are refused, so 200 is the smallest size. A null
    // buffer is refused whatever its size.
    EXPECT_EQ(d.GetLog(text, 199), 302);
    EXPECT_EQ(d.GetLog(nullptr, 500), 302);
}

TEST_F(Identity, FailedExchangeIsReportedNotReadAsZero)
{
    cDataManager& d = connect();
    // Charger register n sits at 0x2500 + n, so 19 (0x13) is 0x2513. Battery register 0x10 is at
    // 0x2410 in the same way. The battery must be marked present, or the battery read would end
    // with 3603 for that reason.
    inst().setReg(0x2513, 0x4000);  // charger register 19: battery present
    inst().setReg(0x2410, 1234);
    std::uint32_t v = 77;
    ASSERT_EQ(d.ReadRegister(0x2410, &v), 0);
    EXPECT_EQ(v, 1234u);

    // One count of failures has to last for all three reads below, each of which must report 3002.
    inst().failNextOut(20);
    v = 77;
    EXPECT_EQ(d.ReadRegister(0x2410, &v), 3002);
    EXPECT_EQ(v, 77u) << "the value is left alone";
    EXPECT_EQ(d.ReadBatteryChargerRegisterValue(19, &v), 3002);
    EXPECT_EQ(d.ReadBatteryRegisterValue(0x10, &v), 3002);
    // Exchanges work again, so the 302 that follows is for the null pointer.
    inst().failNextOut(0);
    EXPECT_EQ(d.ReadRegister(0x2410, nullptr), 302);
}

TEST_F(Identity, BatteryRegisterTable)
{
    cDataManager& d = connect();
    struct Row {
        std::uint16_t charger19;
        std::uint16_t battery;
        Status status;
        std::uint32_t value;
    };
    // Bit 0x4000 of charger register 19 says that a battery is present. Without it the read ends
    // with 3603 and v keeps its 77. 0xFFFF has the bit set too, but counts as no answer and gives
    // 3603 as well. A battery value of 0xFFFF gives 3601, yet is still handed over.
    const Row rows[] = {
        {0x4000, 1234, 0, 1234},
        {0x4001, 0xFFFF, 3601, 0xFFFF},
        {0x0001, 1234, 3603, 77},
        {0xFFFF, 1234, 3603, 77},  // the charger does not answer
    };
    for (const Row& r : rows) {
        inst().setReg(0x2513, r.charger19);
        inst().setReg(0x2410, r.battery);
        std::uint32_t v = 77;
        EXPECT_EQ(d.ReadBatteryRegisterValue(0x110, &v), r.status) << r.charger19;  // 0x110 & 0xFF = 0x10
        EXPECT_EQ(v, r.value) << r.charger19;
    }
    // Charger register 5: here 0xFFFF is reported as 3601, as for a battery register.
    inst().setReg(0x2505, 0xFFFF);
    std::uint32_t v = 0;
    EXPECT_EQ(d.ReadBatteryChargerRegisterValue(5, &v), 3601);
}

TEST_F(Identity, PowerStatusNeedsMonitoring)
{
    connect(0);
    PowerStatusRecord p {};
    EXPECT_EQ(POWER_GetStatus(&p), 3501) << "the 300 family has no auxiliary monitoring";
    // The pointer is checked before the monitoring: on the same instrument a null record gives
    // 302, not 3501.
    EXPECT_EQ(POWER_GetStatus(nullptr), 302);

    connect(1);
    // Monitoring is off in these tests: one poll of the monitor by hand.
    ASSERT_NE(KVX_API::cDataManager::Instance()->Monitor(), nullptr);
    // Reached through Instance() because POWER_GetStatus takes no object. Without this poll there
    // would be no battery data to report.
    KVX_API::cDataManager::Instance()->Monitor()->PollOnce();
    // Fatal on failure, since the fields below mean something only after a successful call.
    ASSERT_EQ(POWER_GetStatus(&p), 0);
    // The emulator's battery block: flags 3, 87 percent, smart status 1.
    EXPECT_TRUE(p.externalPowerPresent);
    EXPECT_TRUE(p.batteryPresent);
    EXPECT_EQ(p.batteryChargeLevel, 87.0);
    EXPECT_TRUE(p.batteryCharging);
    EXPECT_FALSE(p.batteryOverTemperature);
    EXPECT_FALSE(p.powerStatusFlag2);
}

TEST_F(Identity, TemperatureTestStepsAndWraps)
{
    cDataManager& d = make();
    // The test mode is switched on by the command line and needs no connected instrument.
    d.ApplyCommandLine({"prog", "/TempTest"});
    ASSERT_TRUE(d.TemperatureTest());
    cDataManager::TemperatureTestValue() = 40.0;
    // Each read first adds 5 and then returns the value, so 40 gives 45. After 85 the next step
    // does not give 90 but starts again at 25.
    const double expected[] = {45, 50, 55, 60, 65, 70, 75, 80, 85, 25, 30};
    for (double e : expected)
        EXPECT_EQ(d.GetDeviceTemperature(), e);
    // The value is static and outlives this object, so it is put back for later tests.
    cDataManager::TemperatureTestValue() = 40.0;
}

// Statistics need two equal sweeps in a row; the first sweep counts one point less, so
// the first line comes with the first point of the fourth sweep.
TEST_F(Identity, SweepTimingFirstLineAtTheFourthSweep)
{
    cDataManager& d = make();
    // The sweep lines are logged only under their own mask bit. The log is emptied so that lines
    // from earlier tests are not counted.
    GLOGGER().setCurrentLogMask(LOG_SWEEP_TIME | LOG_ERROR);
    GLOGGER().resetLog();
    d.LogSweepTiming(0.0, true);
    // Counts the statistics lines in the log by their " steps," text. Each search starts one
    // character after the last hit, so no hit is counted twice.
    auto lines = [] {
        std::string text(200000, '\0');
        GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
        int n = 0;
        for (std::size_t at = text.find(" steps,"); at != std::string::npos; at = text.find(" steps,", at + 1))
            ++n;
        return n;
    };
    const double sweep[] = {1.0e9, 1.1e9, 1.2e9};
    for (int k = 0; k < 3; ++k)
        for (double cf : sweep) {
            // Time moves only here, by the same 10 ms per point, so the sweeps do not differ in
            // timing.
            clock_.advance(std::chrono::milliseconds(10));
            d.LogSweepTiming(cf, false);
        }
    EXPECT_EQ(lines(), 0) << "three sweeps give no statistics yet";
    // The sweeps so far count 2, 3 and 3 points. The third is known to be complete only when the
    // frequency returns to 1.0e9, so this tenth point brings the first line.
    clock_.advance(std::chrono::milliseconds(10));
    d.LogSweepTiming(sweep[0], false);
    EXPECT_EQ(lines(), 1);
    d.LogSweepTiming(0.0, true);
}

// API callers and data-file writers read identity from several threads at once.
TEST_F(Identity, VersionRecordSharedAcrossThreads)
{
    cDataManager& d = connect();
    // Atomic because both threads count into it. It is compared once, after both have been joined.
    std::atomic<int> failures {0};
    auto reader = [&] {
        for (int i = 0; i < 50; ++i) {
            std::wstring serial;
            std::uint8_t major = 0, minor = 0;
            if (d.GetDeviceSerialNumber(serial) != 0 || serial != L"B123456" || d.GetFPGAVersion(&major, &minor) != 0)
                ++failures;
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Identity, AlignmentKeepsTheSweptConfiguration)
{
    cDataManager& d = connect();
    // The configuration takes plain pointers, so both arrays need pointCount entries and have to
    // stay alive while it is in use.
    double freqs[] = {1e9, 1.1e9, 1.2e9};
    double bws[] = {1e6, 1e6, 1e6};
    SweptIQConfig config {};
    config.kind = 1;
    config.pointCount = 3;
    config.centerFrequencies = freqs;
    config.secondValues = bws;
    ASSERT_EQ(d.SweptIQSetConfig(true, &config), 0);
    d.RunAlignment();  // its status does not matter: the configuration comes back either way
    EXPECT_TRUE(d.HasSweptIQConfig());
    // The first of the three points: the sweep is back at its start, not somewhere within it.
    EXPECT_EQ(d.SweptIQExpectedFrequency(), 1e9);
}

TEST_F(Identity, MfcSerialNumberIsWrittenToTheConverterFlash)
{
    {
        cDataManager& d = connect(1);
        EXPECT_EQ(d.SetMFCSerialNumber("M123456"), errorMFCHWNotPresent) << "no converter, nothing written";
        d.Disconnect();
    }
    // Set before connecting, so that the new connection finds a simulated converter. The first
    // part ran without it and got errorMFCHWNotPresent.
    options(OPT_SIM_MFC_32GHz);
    cDataManager& d = connect(1);
    ASSERT_EQ(d.SetMFCSerialNumber("M123456"), 0);
    const auto page = inst().flashPage(1, 2048);
    // Eight bytes for seven characters: the terminating zero has to be in the flash as well.
    EXPECT_EQ(std::memcmp(page.data(), "M123456", 8), 0);
    EXPECT_EQ(d.SetMFCSerialNumber(std::string(128, 'M')), errorParameter) << "the controller's length check";
}

}  // namespace
