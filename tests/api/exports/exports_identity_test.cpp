// Identity, version, power, log, frame statistics, reset and replay exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <string>

#include "api/connection/cDataManager.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "api/exports/PowerStatus.hpp"
#include "api/frames/FrameStatistics.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

// One row of a call table: the lambda binds the arguments, so calls with different signatures can
// share one loop that checks a single expected answer. The name is printed on failure, since the
// lambda itself cannot say which export it wraps.
struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

// Shared ground for the cases below. The logger's option mask and the frame statistics level
// outlive a connection, so both are put back here rather than left to each case. A case that
// connects or enters simulation need not disconnect itself.
class IdentityExports : public ::testing::Test {
protected:
    void SetUp() override { KVX_API::GLOGGER().setCurrentOptionMask(0); }
    void TearDown() override
    {
        // This also runs after cases that never connected, so DEVICE_Disconnect has to answer
        // noError with nothing open. It comes before the mask and the level are cleared, so the
        // connection ends under the settings the case ran with.
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::FrameStatistics::SetLevel(0);
    }
    // A recorded data file whose header the test fills.
    std::wstring dataFile(const char* name, const std::function<void(KVX_API::KVXVersionedHeaderFile&)>& fill)
    {
        const auto path = root_.path() / name;
        KVX_API::KVXVersionedHeaderFile h(nullptr);
        // The file ID is set before fill runs, so a case can add to the header or overwrite the
        // ID. Only the header is written and no frames follow; ReplayIdentityComesFromTheFile
        // relies on that when it expects the replay to be complete at once.
        h.Set<std::string>("FileID", "File_ID", KVX_API::KVXVersionedHeaderFile::kFileId);
        fill(h);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        h.Write(f);
        std::fclose(f);
        return path.wstring();
    }

    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    // Declared after clock_ because it is built from it: members are constructed in declaration
    // order and destroyed in reverse, so the guard is gone before the clock it was given.
    kvx::platform::ScopedClock clockGuard_ {clock_};
};

// Valid pointers are passed throughout, so the missing connection is the one reason left for a
// refusal. NullPointersAnswer302 is the counterpart: connected in simulation, with bad arguments.
TEST_F(IdentityExports, WithoutConnectionTextsStayEmpty)
{
    char text[DEVINFO_MAX_STRLEN];
    wchar_t wide[DEVINFO_MAX_STRLEN];
    DeviceInfoRecord info;
    PowerStatusRecord power;
    bool b = false;
    uint32_t u = 0;
    const Named calls[] = {
        {"DEVICE_GetNomenclatureW", [&] { return DEVICE_GetNomenclatureW(wide); }},
        {"DEVICE_GetInfo", [&] { return DEVICE_GetInfo(&info); }},
        {"GetMFCFPGAVersion", [&] { return GetMFCFPGAVersion(text); }},
        {"GetMFCHWVersion", [&] { return GetMFCHWVersion(text); }},
        {"DEVICE_AllowResetOnError", [&] { return DEVICE_AllowResetOnError(&b); }},
        {"DEVICE_SetAllocateConsumerBuffersAtConstruction",
         [&] { return DEVICE_SetAllocateConsumerBuffersAtConstruction(true); }},
        {"POWER_GetStatus", [&] { return POWER_GetStatus(&power); }},
        {"ReadBatteryRegisterValue", [&] { return ReadBatteryRegisterValue(1, &u); }},
        {"ReadBatteryChargerRegisterValue", [&] { return ReadBatteryChargerRegisterValue(1, &u); }},
        {"PLAYBACK_GetReplayComplete", [&] { return PLAYBACK_GetReplayComplete(&b); }},
        {"PLAYBACK_RegisterCompletedCallback", [&] { return PLAYBACK_RegisterCompletedCallback(nullptr); }},
        {"FrameStatsGetString",
         [&] {
             const char* t = nullptr;
             return FrameStatsGetString(&t);
         }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;

    // Filled with a non-zero byte so that the empty string checked below can only come from a
    // terminator the call wrote, although it answered an error.
    std::memset(text, 'Q', sizeof text);
    EXPECT_EQ(DEVICE_GetNomenclature(text), errorNotConnected);
    EXPECT_STREQ(text, "");
    // Large enough to get past the size check: GetLog refuses 150 as a parameter error but accepts
    // 200, as the cases below show. Here the text is written in spite of the error answer.
    char log[300];
    EXPECT_EQ(GetLog(log, sizeof log), errorNotConnected);
    EXPECT_STREQ(log, "Not connected");
    EXPECT_EQ(FrameStatsEnable(2), noError) << "the level is process-wide";
    EXPECT_EQ(KVX_API::FrameStatistics::Level(), 2);
}

// Each identity text is emptied at 101, before any connect and after a disconnect of
// either family: never the caller's old contents, never unterminated.
TEST_F(IdentityExports, EveryIdentityTextIsEmptyAt101BeforeAConnectAndAfterADisconnect)
{
    using TextCall = ReturnStatus (*)(char*);
    // Both names of each text are listed because a caller may use either. These calls share the
    // plain char* signature; the wide nomenclature and the info record need their own buffers and
    // are checked separately in the lambda.
    const std::pair<const char*, TextCall> texts[] = {
        {"DEVICE_GetFWVersion", DEVICE_GetFWVersion},       {"GetFirmwareVersion", GetFirmwareVersion},
        {"DEVICE_GetFPGAVersion", DEVICE_GetFPGAVersion},   {"GetFPGAVersion", GetFPGAVersion},
        {"DEVICE_GetHWVersion", DEVICE_GetHWVersion},       {"GetHWVersion", GetHWVersion},
        {"DEVICE_GetSerialNumber", DEVICE_GetSerialNumber}, {"GetDeviceSerialNumber", GetDeviceSerialNumber},
        {"DEVICE_GetNomenclature", DEVICE_GetNomenclature}, {"GetDeviceNomenclature", GetDeviceNomenclature},
        {"GetMFCFPGAVersion", GetMFCFPGAVersion},           {"GetMFCHWVersion", GetMFCHWVersion},
    };
    const auto expectAllEmpty = [&](const char* when) {
        for (const auto& [name, call] : texts) {
            char text[DEVINFO_MAX_STRLEN];
            // Refilled for every call, so a terminator left by the previous export cannot pass for
            // one written by this export.
            std::memset(text, 'x', sizeof text);
            EXPECT_EQ(call(text), errorNotConnected) << name << ", " << when;
            EXPECT_EQ(text[0], '\0') << name << ", " << when;
        }
        wchar_t wide[DEVINFO_MAX_STRLEN];
        std::wmemset(wide, L'x', DEVINFO_MAX_STRLEN);
        EXPECT_EQ(DEVICE_GetNomenclatureW(wide), errorNotConnected) << when;
        EXPECT_EQ(wide[0], L'\0') << "DEVICE_GetNomenclatureW, " << when;
        DeviceInfoRecord info;
        // Filling the whole record leaves each text field without a terminator. A zero first
        // character in all six then shows that the call emptied every one, not just the first.
        std::memset(&info, 'x', sizeof info);
        EXPECT_EQ(DEVICE_GetInfo(&info), errorNotConnected) << when;
        for (const char* t :
             {info.nomenclature, info.serialNum, info.apiVersion, info.fwVersion, info.fpgaVersion, info.hwVersion})
            EXPECT_EQ(t[0], '\0') << "DEVICE_GetInfo, " << when;
    };
    expectAllEmpty("before any connect");
    KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
    // Family 0 is the 300 and family 1 the 500/600. The emulator lives inside the loop body, so
    // each pass connects to an instrument of its own, and the disconnect comes before that
    // instrument is destroyed.
    for (const int family : {0, 1}) {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = family;
        kvx::emu::ScopedEmulator emu(cfg);
        ASSERT_EQ(DEVICE_Connect(0), noError) << family;
        char text[DEVINFO_MAX_STRLEN];
        // A real read while connected makes the check after the disconnect meaningful: there was a
        // text to give, and it must no longer be given.
        ASSERT_EQ(DEVICE_GetFWVersion(text), noError);
        ASSERT_EQ(DEVICE_Disconnect(), noError);
        expectAllEmpty(family == 0 ? "after a disconnect of the 300 family"
                                   : "after a disconnect of the 500/600 family");
    }
}

TEST_F(IdentityExports, NullPointersAnswer302)
{
    // Simulation supplies a connection. Without it these exports could answer errorNotConnected,
    // as the first case shows, and the argument check would not be reached.
    ASSERT_EQ(SetSimMode(), noError);
    char text[DEVINFO_MAX_STRLEN];
    uint32_t a3[3], a7[7];
    uint64_t b2[2], b4[4];
    // The rows expect errorParameter. Two GetLog rows pass a good pointer with sizes below the
    // accepted range, and the FrameStatsGetData rows make only the last or only the first of four
    // pointers null, so a check that looks at just one of them fails.
    const Named calls[] = {
        {"DEVICE_GetNomenclatureW", [] { return DEVICE_GetNomenclatureW(nullptr); }},
        {"DEVICE_GetNomenclature", [] { return DEVICE_GetNomenclature(nullptr); }},
        {"DEVICE_GetInfo", [] { return DEVICE_GetInfo(nullptr); }},
        {"GetMFCFPGAVersion", [] { return GetMFCFPGAVersion(nullptr); }},
        {"GetMFCHWVersion", [] { return GetMFCHWVersion(nullptr); }},
        {"DEVICE_AllowResetOnError", [] { return DEVICE_AllowResetOnError(nullptr); }},
        {"POWER_GetStatus", [] { return POWER_GetStatus(nullptr); }},
        {"ReadBatteryRegisterValue", [] { return ReadBatteryRegisterValue(1, nullptr); }},
        {"ReadBatteryChargerRegisterValue", [] { return ReadBatteryChargerRegisterValue(1, nullptr); }},
        {"GetLog null", [] { return GetLog(nullptr, 500); }},
        {"GetLog 99", [&] { return GetLog(text, 99); }},
        {"GetLog 150", [&] { return GetLog(text, 150); }},
        {"FrameStatsGetString", [] { return FrameStatsGetString(nullptr); }},
        {"FrameStatsGetData", [&] { return FrameStatsGetData(a3, a7, b2, nullptr); }},
        {"FrameStatsGetData header", [&] { return FrameStatsGetData(nullptr, a7, b2, b4); }},
        {"PLAYBACK_GetReplayComplete", [] { return PLAYBACK_GetReplayComplete(nullptr); }},
        {"ResetDeviceOnConnect", [] { return ResetDeviceOnConnect(0, nullptr); }},
        {"PLAYBACK_OpenDiskFile", [] { return PLAYBACK_OpenDiskFile(nullptr, 0, 100, 0, false, false); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorParameter) << c.name;
}

TEST_F(IdentityExports, SecondNamesAreTheSameFunctions)
{
    // The addresses are compared rather than the answers, so a second function that merely behaves
    // alike would not pass.
    EXPECT_EQ(reinterpret_cast<void*>(&PLAYBACK_HasReplayCompleted),
              reinterpret_cast<void*>(&PLAYBACK_GetReplayComplete));
}

// The log text never follows the caller's old contents and never leaves the given size.
TEST_F(IdentityExports, GetLogSizesTable)
{
    ASSERT_EQ(SetSimMode(), noError);
    // The log of earlier cases (an emulated instrument's "KVX" model) would read as old contents.
    KVX_API::GLOGGER().resetLog();
    // The marker must not contain a capital X: the buffers below are filled with that letter, and
    // finding one in the text counts as old contents. The lower-case x in the marker does no harm.
    KVX_API::GLOGGER().logMessage(KVX_API::LOG_ERROR, "identity-export-test marker line");
    struct Row {
        int size;
        bool logText;
    };
    // The step lies between 1099 and 1100. Smaller accepted sizes get the mode text alone; from
    // 1100 on the log lines come before it.
    const Row rows[] = {{200, false}, {201, false}, {650, false}, {1099, false}, {1100, true}, {4000, true}};
    for (const Row& r : rows) {
        // Sixteen guard characters follow the size passed to GetLog. For size 200 the string holds
        // 216, and index 200 is the first that must stay X. If the call wrote no terminator,
        // strlen would stop at the string's own end and return 216, which fails the length check
        // instead of running on.
        std::string buffer(static_cast<std::size_t>(r.size) + 16, 'X');
        ASSERT_EQ(GetLog(buffer.data(), r.size), noError) << r.size;
        const std::size_t len = std::strlen(buffer.c_str());
        EXPECT_LT(len, static_cast<std::size_t>(r.size)) << r.size;
        EXPECT_EQ(buffer[static_cast<std::size_t>(r.size)], 'X') << "nothing past the size: " << r.size;
        const std::string text = buffer.c_str();
        EXPECT_EQ(text.find('X'), std::string::npos) << "old contents left in the text: " << r.size;
        EXPECT_TRUE(text.ends_with("[Playback mode]")) << text;
        // The text always ends with the mode, so being longer than that ending is what shows that
        // log lines were included.
        EXPECT_EQ(text.size() > std::strlen("[Playback mode]"), r.logText) << r.size;
    }
}

TEST_F(IdentityExports, PowerStatusDecodeTable)
{
    struct Row {
        uint16_t flags, percent, smart;
        PowerStatusRecord expected;
    };
    // Read across the rows: in flags, 0x0001 is external power, 0x0002 the battery, and 0x0004 is
    // what the one row with the last value set has. For example 0x0003 with 55 percent and no
    // smart bits gives both present, 55.0 and charging; at 100 percent with 0x0020 charging turns
    // false. The first row also shows that 0x1000 reports no over-temperature when the battery is
    // absent.
    const Row rows[] = {
        // No battery: charge 0 and not charging whatever the other words hold.
        {0x0001, 90, 0x1000, {true, false, 0.0, false, false, false}},
        {0x0005, 90, 0x0000, {true, false, 0.0, false, false, true}},
        // Battery on external power: charging until the fully-charged bit.
        {0x0003, 55, 0x0000, {true, true, 55.0, true, false, false}},
        {0x0003, 100, 0x0020, {true, true, 100.0, false, false, false}},
        // Battery alone, over temperature.
        {0x0002, 12, 0x1000, {false, true, 12.0, false, true, false}},
    };
    for (const Row& r : rows) {
        const PowerStatusRecord p = KVX_API::exports::DecodePowerStatus(r.flags, r.percent, r.smart);
        // Compared field by field so that a failure names the field and prints the flags of its
        // row.
        EXPECT_EQ(p.externalPowerPresent, r.expected.externalPowerPresent) << r.flags;
        EXPECT_EQ(p.batteryPresent, r.expected.batteryPresent) << r.flags;
        EXPECT_EQ(p.batteryChargeLevel, r.expected.batteryChargeLevel) << r.flags;
        EXPECT_EQ(p.batteryCharging, r.expected.batteryCharging) << r.flags;
        EXPECT_EQ(p.batteryOverTemperature, r.expected.batteryOverTemperature) << r.flags;
        EXPECT_EQ(p.powerStatusFlag2, r.expected.powerStatusFlag2) << r.flags;
    }
    // The decoding is tested on raw words above because neither simulation nor the emulated 300
    // family delivers a status through POWER_GetStatus; both answer that monitoring is not
    // supported.
    ASSERT_EQ(SetSimMode(), noError);
    PowerStatusRecord p;
    EXPECT_EQ(POWER_GetStatus(&p), errorMonitoringNotSupported);
}

TEST_F(IdentityExports, SimulationIdentity)
{
    ASSERT_EQ(SetSimMode(), noError);
    wchar_t wide[DEVINFO_MAX_STRLEN];
    EXPECT_EQ(DEVICE_GetNomenclatureW(wide), noError);
    EXPECT_STREQ(wide, L"Not Set") << "no product initialised in simulation";
    char text[DEVINFO_MAX_STRLEN];
    EXPECT_EQ(DEVICE_GetNomenclature(text), noError);
    EXPECT_STREQ(text, "Not Set");
    // The buffer still holds "Not Set" from the call before, so the empty text shows that this
    // error path clears it too. The FPGA version below is likewise empty but answers noError, so
    // callers cannot take an empty text for a failure.
    EXPECT_EQ(GetMFCHWVersion(text), errorMFCHWNotPresent);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(GetMFCFPGAVersion(text), noError);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(DEVICE_SetAllocateConsumerBuffersAtConstruction(true), noError);
    // Read back from the data manager itself, as the export only answers a status. The object
    // exists here because SetSimMode made one; without it the same setter answers
    // errorNotConnected.
    EXPECT_TRUE(KVX_API::cDataManager::Instance()->Context().allocateBuffersAtConstruction.load());
}

TEST_F(IdentityExports, InfoOfTheEmulatedInstrument)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    cfg.serial = "B0C0042";
    cfg.model = "KVX306";
    cfg.fwMajor = 1;
    // Major 1 and minor 41 must come back as "V1.41" in the firmware text below.
    cfg.fwMinor = 41;
    kvx::emu::ScopedEmulator emu(cfg);
    KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
    ASSERT_EQ(DEVICE_Connect(0), noError);
    DeviceInfoRecord info;
    std::memset(&info, 'Q', sizeof info);
    ASSERT_EQ(DEVICE_GetInfo(&info), noError);
    EXPECT_STREQ(info.nomenclature, "KVX306");
    EXPECT_STREQ(info.serialNum, "B0C0042");
    // An exact match on the library's own version, so this line has to change together with it.
    EXPECT_STREQ(info.apiVersion, "3.13.0087.0");
    EXPECT_STREQ(info.fwVersion, "V1.41");
    // The configuration above sets neither the FPGA nor the hardware version, so only the leading
    // letter is checked.
    EXPECT_EQ(std::strncmp(info.fpgaVersion, "V", 1), 0);
    EXPECT_EQ(std::strncmp(info.hwVersion, "V", 1), 0);
    wchar_t wide[DEVINFO_MAX_STRLEN];
    EXPECT_EQ(DEVICE_GetNomenclatureW(wide), noError);
    EXPECT_STREQ(wide, L"KVX306");
    // Starts as the opposite of the expected answer, so a call that succeeds without writing the
    // flag fails the check.
    bool allow = true;
    EXPECT_EQ(DEVICE_AllowResetOnError(&allow), noError);
    EXPECT_FALSE(allow) << "the 300 family does not reset on errors";
    PowerStatusRecord p;
    EXPECT_EQ(POWER_GetStatus(&p), errorMonitoringNotSupported);
}

// None of these calls needs a connection: they take a device index and open the instrument
// themselves. The checks after the first call make sure that nothing stays open or allocated once
// it returns.
TEST_F(IdentityExports, ResetReboots)
{
    kvx::emu::ScopedEmulator emu;
    bool reset = false;
    EXPECT_EQ(ResetDeviceOnConnect(0, &reset), noError);
    EXPECT_TRUE(reset);
    EXPECT_EQ(KVX_API::cDataManager::Instance(), nullptr) << "no object that is not connected stays";
    EXPECT_EQ(emu.instrument().openDevices(), 0) << "the query closes the instrument again";
    EXPECT_EQ(DEVICE_Reset(0), noError);
    // From here the emulated instrument does not come back after a reboot. The switch stays in
    // force, so the resets that must succeed come before it.
    emu.instrument().setRebootReturns(false);
    EXPECT_EQ(ResetDevice(0), errorRebootFailure);
    EXPECT_EQ(DEVICE_Reset(5), errorRebootFailure) << "no such device";
}

TEST_F(IdentityExports, ReplayParameterChecks)
{
    ASSERT_EQ(SetSimMode(), noError);
    // Kept only to compare addresses, to show that a refused open leaves the current object alone.
    // It is not used after the first open that succeeds.
    KVX_API::cDataManager* sim = KVX_API::cDataManager::Instance();
    // The file exists and has a valid ID, so the refusals below come from the numbers; a missing
    // file gives a different error, checked at the end.
    const std::wstring file = dataFile("a.q7f", [](auto&) {});
    struct Row {
        int start, stop;
        double skip;
    };
    // The rows together require 0 <= start < stop <= 100 and a skip that is finite and not
    // negative. {100, 101} breaks the upper limit, {50, 50} is an empty range and {60, 40} a
    // reversed one. NaN needs a row of its own because a plain "less than zero" test is false for
    // it.
    const Row refused[] = {{100, 101, 0},      {50, 50, 0}, {0, 0, 0},      {0, 101, 0},
                           {-1, 10, 0},        {60, 40, 0}, {0, 100, -1.0}, {0, 100, std::nan("")},
                           {0, 100, 1.0 / 0.0}};
    for (const Row& r : refused) {
        EXPECT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), r.start, r.stop, r.skip, false, false),
                  errorStreamingInvalidParameters)
            << r.start << " " << r.stop << " " << r.skip;
        EXPECT_EQ(KVX_API::cDataManager::Instance(), sim) << "the object is left in place";
    }
    EXPECT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0.5, true, true), noError);
    EXPECT_NE(KVX_API::cDataManager::Instance(), nullptr);
    // The narrowest range at the upper end, one step wide, is still accepted.
    EXPECT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 99, 100, 0, false, false), noError);
    EXPECT_EQ(PLAYBACK_OpenDiskFile((root_.path() / "missing.q7f").wstring().c_str(), 0, 100, 0, false, false),
              errorStreamedFileOpenFailure);
}

// Empty on purpose: the case below checks that registration is accepted, not that the callbacks
// are called.
void positionCallback(uint32_t) {}
void completedCallback() {}

TEST_F(IdentityExports, ReplayIdentityComesFromTheFile)
{
    const std::wstring file = dataFile("id.q7f", [](KVX_API::KVXVersionedHeaderFile& h) {
        h.Set<std::string>("VersionInfo", "Device_SN", "R4455");
        h.Set<std::string>("VersionInfo", "Device_Nomenclature", "KVX306B");
        // The firmware text is taken from this entry and the FPGA text from the next. {2, 5, 0}
        // reads back as "V2.5" and {3, 17, 0} as "V3.17"; the zero in third place does not appear.
        h.Set("VersionInfo", "FX3_SW_Version", KVX_API::VersionTriple {2, 5, 0});
        h.Set("VersionInfo", "FPGA_FW_Version", KVX_API::VersionTriple {3, 17, 0});
    });
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, false, false), noError);
    DeviceInfoRecord info;
    ASSERT_EQ(DEVICE_GetInfo(&info), noError);
    EXPECT_STREQ(info.serialNum, "R4455");
    EXPECT_STREQ(info.nomenclature, "KVX306B");
    EXPECT_STREQ(info.fwVersion, "V2.5");
    EXPECT_STREQ(info.fpgaVersion, "V3.17");
    EXPECT_STREQ(info.hwVersion, "V0") << "no hardware version in the file";
    bool complete = false;
    EXPECT_EQ(PLAYBACK_GetReplayComplete(&complete), noError);
    EXPECT_TRUE(complete) << "a header without frames has nothing to replay";
    EXPECT_EQ(PLAYBACK_RegisterPositionCallback(&positionCallback), noError);
    EXPECT_EQ(PLAYBACK_RegisterCompletedCallback(&completedCallback), noError);
    // Below the 1100 bytes from which GetLog adds log lines, so the mode text is the entire answer
    // and can be compared exactly.
    char log[300];
    EXPECT_EQ(GetLog(log, sizeof log), noError);
    EXPECT_STREQ(log, "[Playback mode]");
}

TEST_F(IdentityExports, FrameStatisticsLevelAndReadOut)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(FrameStatsEnable(3), noError);
    EXPECT_EQ(KVX_API::FrameStatistics::Level(), 3);
    // A negative level is not an error: the answer is noError and the level stays at 3.
    ASSERT_EQ(FrameStatsEnable(-1), noError);
    EXPECT_EQ(KVX_API::FrameStatistics::Level(), 3) << "a negative level keeps the current one";
    ASSERT_EQ(FrameStatsReset(), noError);
    EXPECT_EQ(KVX_API::FrameStatistics::Level(), 3) << "the reset restores the level";
    // The four arrays must have the lengths used here, since the call receives bare pointers and
    // cannot check them.
    uint32_t header[3] = {}, counters[7];
    uint64_t stamps[2], times[4];
    ASSERT_EQ(FrameStatsGetData(header, counters, stamps, times), noError);
    EXPECT_EQ(header[0], 7u);
    EXPECT_EQ(counters[0], 0u) << "no frames since the reset";
    // The call hands out a pointer to its text instead of filling a buffer; the test only reads it
    // and does not free it.
    const char* text = nullptr;
    ASSERT_EQ(FrameStatsGetString(&text), noError);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, "FrameStats:"), nullptr);
}

// These exports work on the process-wide logger, so the case neither connects nor enters
// simulation.
TEST_F(IdentityExports, LogAdministration)
{
    ResetLog();
    KVX_API::GLOGGER().logMessage(KVX_API::LOG_ERROR, "identity-export-test error line");
    uint32_t lines = 0, errors = 0, version = 0;
    char last[300] = {};
    // Answers true on success, unlike the exports that return noError. The counts below are lower
    // limits, so further lines logged since the reset do not break the case.
    ASSERT_TRUE(GetLogStats(&lines, &errors, last, sizeof last, &version));
    EXPECT_GE(lines, 1u);
    EXPECT_GE(errors, 1u);
    EXPECT_NE(std::strstr(last, "identity-export-test error line"), nullptr);
    char small[500];
    std::memset(small, 'Q', sizeof small);
    DumpLogData(small, sizeof small);
    EXPECT_EQ(small[0], 'Q') << "below 1000 bytes the buffer is left alone";
    // The same fill at a size above the 1000-byte limit, where the dump must contain the logged
    // line.
    std::string big(4000, 'Q');
    DumpLogData(big.data(), 4000);
    EXPECT_NE(std::strstr(big.c_str(), "identity-export-test error line"), nullptr);
    // Another mask is set first, so the value read back shows that SetDefaultLogMask replaced it.
    SetCurrentLogMask(0x1);
    SetDefaultLogMask();
    EXPECT_EQ(GetCurrentLogMask(), UINT64_C(0x7219));
    // The last three calls have no result checked here; they need only return. Logging is switched
    // on and then off again.
    DumpMemoryLog();
    EnableLogging(true);
    EnableLogging(false);
}

// Each case runs in its own process: the level read first is the load value.
TEST_F(IdentityExports, PostLevelStartsAtNoneAndEnableMeansLow)
{
    bool enabled = true;
    ASSERT_EQ(DEVICE_POST_GetEnable(&enabled), noError);
    EXPECT_FALSE(enabled);
    // A level above low is set directly, so the 1 read below shows that enabling sets low and does
    // not merely keep a level that is already on.
    KVX_API::cDataManager::PostLevel() = 3;
    ASSERT_EQ(DEVICE_POST_SetEnable(true), noError);
    EXPECT_EQ(KVX_API::cDataManager::PostLevel().load(), 1);
    ASSERT_EQ(DEVICE_POST_GetEnable(&enabled), noError);
    EXPECT_TRUE(enabled);
    // This also leaves the process-wide level at zero, which TearDown does not touch.
    ASSERT_EQ(DEVICE_POST_SetEnable(false), noError);
    EXPECT_EQ(KVX_API::cDataManager::PostLevel().load(), 0);
}

}  // namespace
