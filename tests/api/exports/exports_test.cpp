// The C exports: the connection check, null pointers, search shapes and the IQ-wait gate.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cwchar>
#include <string>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

namespace fs = std::filesystem;

// The name is streamed into the failure message, so a failing row in a table loop can be told from
// the others. std::function lets a row capture the test's locals by reference; those locals must
// outlive the loop that makes the calls.
struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

// Gives each test its own root and ends it without a connection.
class Exports : public ::testing::Test {
protected:
    // Runs after the test body has returned, so a ScopedEmulator local to the body is already
    // destroyed when this disconnect is made. Tests that connected nothing also pass through here,
    // so a disconnect with nothing connected has to answer noError too.
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }
    kvx::test::ScopedRoot root_;
};

// Every pointer handed over here is valid, so errorNotConnected (101) can only be about the
// missing connection and not about an argument.
TEST_F(Exports, InstrumentExportsAnswer101WithoutConnection)
{
    double d = 0;
    bool b = false;
    uint32_t u = 0;
    int i = 0;
    // Room for the two I/Q pairs that a length of 2 asks for: 2 x 2 = 4 floats.
    float f[4] = {};
    char text[DEVINFO_MAX_STRLEN];
    const Named calls[] = {
        {"CONFIG_Preset", [] { return CONFIG_Preset(); }},
        {"CONFIG_SetCenterFreq", [] { return CONFIG_SetCenterFreq(1e9); }},
        {"CONFIG_GetCenterFreq", [&] { return CONFIG_GetCenterFreq(&d); }},
        {"CONFIG_GetMaxCenterFreq", [&] { return CONFIG_GetMaxCenterFreq(&d); }},
        {"CONFIG_SetReferenceLevel", [] { return CONFIG_SetReferenceLevel(0); }},
        {"CONFIG_GetRFPreampEnable", [&] { return CONFIG_GetRFPreampEnable(&b); }},
        {"TRIG_SetTriggerMode", [] { return TRIG_SetTriggerMode(1); }},
        {"TRIG_GetTriggerMode", [&] { return TRIG_GetTriggerMode(&u); }},
        {"IQBLK_AcquireIQData", [] { return IQBLK_AcquireIQData(); }},
        {"IQBLK_SetIQBandwidth", [] { return IQBLK_SetIQBandwidth(1e6); }},
        {"IQBLK_GetIQRecordLength", [&] { return IQBLK_GetIQRecordLength(&u); }},
        {"IQBLK_WaitForIQDataReady", [&] { return IQBLK_WaitForIQDataReady(0, &b); }},
        {"IQBLK_GetIQData", [&] { return IQBLK_GetIQData(f, &i, 2); }},
        {"IQBLK_FinishedIQData", [] { return IQBLK_FinishedIQData(); }},
        {"DEVICE_Stop", [] { return DEVICE_Stop(); }},
        {"GetFirmwareVersion", [&] { return GetFirmwareVersion(text); }},
        {"DEVICE_GetNomenclature", [&] { return DEVICE_GetNomenclature(text); }},
        {"DEVICE_GetOverTemperatureStatus", [&] { return DEVICE_GetOverTemperatureStatus(&b); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
    // This export returns the temperature itself and has no status to return, so a missing
    // connection shows as the value -999.9, compared exactly.
    EXPECT_EQ(GetDeviceTemperature(), -999.9);
    // These work without an instrument.
    EXPECT_EQ(GetAPIVersion(text), noError);
    EXPECT_STREQ(text, "3.13.0087.0");
    // The switch is set and read back with no connection object, so it cannot be kept in one.
    EXPECT_EQ(DEVICE_POST_SetEnable(true), noError);
    EXPECT_EQ(DEVICE_POST_GetEnable(&b), noError);
    EXPECT_TRUE(b);
}

TEST_F(Exports, NullPointersAnswer302)
{
    // With a simulated instrument connected, 101 is ruled out as the answer, so the 302 expected
    // below must come from the argument checks.
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(SetSimMode(), noError) << "a second call keeps the first object";
    int n = 0;
    float f[4] = {};
    // Besides null pointers the table holds a length of 0, a record length of 0 and a NaN
    // frequency, which must get the same errorParameter. Where a call takes several arguments, the
    // IQ rows spoil one at a time and keep the others valid, so each check is proved by itself.
    const Named calls[] = {
        {"DEVICE_SearchW", [] { return DEVICE_SearchW(nullptr, nullptr, nullptr, nullptr); }},
        {"DEVICE_Search", [] { return DEVICE_Search(nullptr, nullptr, nullptr, nullptr); }},
        {"DEVICE_SearchIntW", [] { return DEVICE_SearchIntW(nullptr, nullptr, nullptr, nullptr); }},
        {"Search", [] { return Search(nullptr, nullptr, nullptr); }},
        {"CONFIG_GetCenterFreq", [] { return CONFIG_GetCenterFreq(nullptr); }},
        {"CONFIG_GetMinCenterFreq", [] { return CONFIG_GetMinCenterFreq(nullptr); }},
        {"TRIG_GetTriggerMode", [] { return TRIG_GetTriggerMode(nullptr); }},
        {"IQBLK_GetMaxIQBandwidth", [] { return IQBLK_GetMaxIQBandwidth(nullptr); }},
        {"IQBLK_GetIQRecordLength", [] { return IQBLK_GetIQRecordLength(nullptr); }},
        {"IQBLK_WaitForIQDataReady", [] { return IQBLK_WaitForIQDataReady(0, nullptr); }},
        {"IQBLK_GetIQData data", [&] { return IQBLK_GetIQData(nullptr, &n, 2); }},
        {"IQBLK_GetIQData count", [&] { return IQBLK_GetIQData(f, nullptr, 2); }},
        {"IQBLK_GetIQData length 0", [&] { return IQBLK_GetIQData(f, &n, 0); }},
        {"IQBLK_GetIQDataDeinterleaved", [&] { return IQBLK_GetIQDataDeinterleaved(f, nullptr, &n, 2); }},
        {"IQBLK_SetIQRecordLength 0", [] { return IQBLK_SetIQRecordLength(0); }},
        {"GetFPGAVersion", [] { return GetFPGAVersion(nullptr); }},
        {"GetDeviceSerialNumber", [] { return GetDeviceSerialNumber(nullptr); }},
        {"DEVICE_GetAPIVersion", [] { return DEVICE_GetAPIVersion(nullptr); }},
        {"DEVICE_POST_GetEnable", [] { return DEVICE_POST_GetEnable(nullptr); }},
        {"CONFIG_SetCenterFreq NaN", [] { return CONFIG_SetCenterFreq(std::nan("")); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorParameter) << c.name;
}

TEST_F(Exports, SecondNamesAreTheSameFunctions)
{
    // Equal addresses show that both names are one function, not a wrapper with the same
    // behaviour. The cast to void* lets the addresses be compared as plain pointers.
    EXPECT_EQ(reinterpret_cast<void*>(&Connect), reinterpret_cast<void*>(&DEVICE_Connect));
    // The leading :: is needed because ::testing::Test has a member named Run, which an
    // unqualified name would find first inside a fixture's test body.
    EXPECT_EQ(reinterpret_cast<void*>(&::Run), reinterpret_cast<void*>(&IQBLK_AcquireIQData));
    EXPECT_EQ(reinterpret_cast<void*>(&DEVICE_Run), reinterpret_cast<void*>(&IQBLK_AcquireIQData));
    EXPECT_EQ(reinterpret_cast<void*>(&GetCenterFreq), reinterpret_cast<void*>(&CONFIG_GetCenterFreq));
}

TEST_F(Exports, SearchCutsTextsToTheirSlots)
{
    // 105 characters are six more than the 99 that must come back; 99 and the terminator take 100
    // wide characters.
    const std::string longSerial(105, 'S');
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    cfg.serial = longSerial;
    cfg.model = "KVX306";
    kvx::emu::ScopedEmulator emu(cfg);
    int n = 0;
    int ids[DEVSRCH_MAX_NUM_DEVICES] = {};
    wchar_t serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    wchar_t type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    ASSERT_EQ(DEVICE_SearchW(&n, ids, serial, type), noError);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(std::wcslen(serial[0]), 99u);
    EXPECT_STREQ(type[0], L"KVX306");
    // The same three null arrays were passed in NullPointersAnswer302 and refused there; with a
    // valid count pointer they are accepted, so only the count is required.
    EXPECT_EQ(DEVICE_SearchW(&n, nullptr, nullptr, nullptr), noError);
    EXPECT_EQ(n, 1) << "the count alone";

    // DEVICE_SearchIntW fills in pointers instead of copying into the caller's arrays. Two
    // searches must hand out the same addresses, so the storage belongs to the API: a caller must
    // not free it, and must expect a later search to reuse it.
    int* idsA = nullptr;
    int* idsB = nullptr;
    const wchar_t** sA = nullptr;
    const wchar_t** sB = nullptr;
    ASSERT_EQ(DEVICE_SearchIntW(&n, &idsA, &sA, nullptr), noError);
    ASSERT_EQ(DEVICE_SearchIntW(&n, &idsB, &sB, nullptr), noError);
    EXPECT_EQ(idsA, idsB);
    EXPECT_EQ(sA, sB);
    EXPECT_EQ(std::wcslen(sB[0]), 99u);
}

// A failed connect leaves nothing connected: instrument exports answer 101.
TEST_F(Exports, FailedConnectLeavesExportsAt101)
{
    kvx::emu::ScopedEmulator emu;
    double cf = 0;
    // Only the failure is pinned, not its code; the checks that follow matter more, since they
    // must hold whatever the reason was.
    EXPECT_NE(DEVICE_Connect(7), noError);
    EXPECT_EQ(CONFIG_GetCenterFreq(&cf), errorNotConnected);
    EXPECT_EQ(DEVICE_Disconnect(), noError);
    EXPECT_EQ(DEVICE_Disconnect(), noError) << "nothing left to disconnect";
}

// What a connect that failed must leave: no connection object, every call at 101 (none
// reaching the instrument), and the instrument free for the next connect.
void expectNothingConnected(kvx::emu::EmulatedInstrument& instrument)
{
    // Instance() must report null here and not create an object on demand.
    EXPECT_EQ(KVX_API::cDataManager::Instance(), nullptr);
    char text[DEVINFO_MAX_STRLEN] = {};
    const Named calls[] = {
        {"DEVICE_GetSerialNumber", [&] { return DEVICE_GetSerialNumber(text); }},
        {"CONFIG_SetCenterFreq", [] { return CONFIG_SetCenterFreq(1e9); }},
        {"DEVICE_Run", [] { return DEVICE_Run(); }},
        {"ALIGN_RunAlignment", [] { return ALIGN_RunAlignment(); }},
        {"EST_RunPOST", [] { return EST_RunPOST(2); }},
        {"PLAYBACK_GetReplayComplete", [] {
             bool complete = false;
             return PLAYBACK_GetReplayComplete(&complete);
         }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
    // Counts the opens still held on the emulated instrument, so a handle left open by an error
    // path shows up even when the connection object is gone.
    EXPECT_EQ(instrument.openDevices(), 0) << "the failed connect still holds the instrument";
}

// Causes the instrument gives: each connect answers its status and leaves nothing behind.
TEST_F(Exports, AConnectThatFailsLeavesNothingConnected)
{
    // The POST rows below expect their statuses with this switch off, so a connect has to report
    // the codes the instrument gives whatever the switch says.
    DEVICE_POST_SetEnable(false);
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the faults capture nothing; each one edits a
        // default configuration, so a row differs from a good instrument only in the fields it
        // sets.
        void (*fault)(kvx::emu::InstrumentConfig&);
        ReturnStatus answer;
    } cases[] = {
        {"POST code 1", [](kvx::emu::InstrumentConfig& c) { c.postErrors = {1}; }, errorPOSTFailureFPGALoad},
        {"POST code 7", [](kvx::emu::InstrumentConfig& c) { c.postErrors = {7}; }, errorPOSTLinkFailure},
        {"unknown POST code", [](kvx::emu::InstrumentConfig& c) { c.postErrors = {9}; }, errorParameter},
        {"USB 2 link", [](kvx::emu::InstrumentConfig& c) { c.usb3 = false; }, errorPOSTFailureUsbSpeed},
        {"firmware older than required",
         [](kvx::emu::InstrumentConfig& c) {
             c.family = 0;
             c.model = "KVX306";
             c.fwMinor = 6;
         },
         errorIncompatibleFirmware},
        {"foreign vendor id", [](kvx::emu::InstrumentConfig& c) { c.vendorId = 0x1234; }, errorNotConnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvx::emu::InstrumentConfig cfg;
        c.fault(cfg);
        // A new emulator for each row keeps its open count apart from the rows before it.
        kvx::emu::ScopedEmulator emu(cfg);
        EXPECT_EQ(DEVICE_Connect(0), c.answer);
        expectNothingConnected(emu.instrument());
        // A simulated instrument now takes the place nothing holds.
        ASSERT_EQ(SetSimMode(), noError);
        // SetSimMode also answers noError when an object already exists, so a getter is called to
        // show that the connection really works.
        double cf = 0;
        EXPECT_EQ(CONFIG_GetCenterFreq(&cf), noError);
        // Clears the simulated instrument away so that the next row starts with no connection.
        EXPECT_EQ(DEVICE_Disconnect(), noError);
    }
    // After all the failures the same process must still connect to a good instrument and hold it
    // open exactly once.
    kvx::emu::ScopedEmulator good;
    EXPECT_EQ(DEVICE_Connect(0), noError);
    EXPECT_EQ(good.instrument().openDevices(), 1);
}

// The named objects of the connection made unusable: a FIFO or a link at the flash lock, a
// link at the folder of the lock files. The flash lock is made once per process, by the
// first connect that gets that far: these connects come before any good one.
TEST_F(Exports, AConnectWhoseLockCannotBeMadeLeavesNothingConnected)
{
    DEVICE_POST_SetEnable(false);
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    const fs::path objects = root_.path() / "objects";
    // The path has to match the one the connect uses, or the obstacle is planted beside the real
    // lock and has no effect. The first character of the object name is dropped: a name "/x" would
    // give objects/x.lock.
    const fs::path lock = objects / (kvx::platform::objectName("CVN_USB_CAPTURE_FLASH.mutex").substr(1) + ".lock");
    // Target of the planted links. It must stay empty: a lock file appearing here would mean that
    // the connect followed a link.
    const fs::path elsewhere = root_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        // These capture local paths, hence std::function here where the fault table above could
        // use plain pointers.
        std::function<void()> plant;
        std::function<void()> remove;
        ReturnStatus answer;
    } cases[] = {
        {"FIFO at the flash lock", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, [&] { fs::remove(lock); },
         errorFailed},
        {"link at the flash lock", [&] { fs::create_symlink(elsewhere / "lock", lock); }, [&] { fs::remove(lock); },
         errorFailed},
        {"link at the lock files' folder",
         [&] {
             // The real folder is moved aside, not deleted, so its contents survive the case.
             fs::rename(objects, root_.path() / "objects.real");
             fs::create_directory_symlink(elsewhere, objects);
         },
         [&] {
             // fs::remove deletes the link itself and not its target, which frees the name for the
             // real folder to move back.
             fs::remove(objects);
             fs::rename(root_.path() / "objects.real", objects);
         },
         errorCreateCachePath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvx::emu::ScopedEmulator emu;
        // The folder must exist before planting: mkfifo and the file link need a parent, and the
        // rename needs something to move.
        fs::create_directories(objects);
        c.plant();
        const ReturnStatus st = DEVICE_Connect(0);
        // Undone before the status is looked at, so the folder is restored even when the test
        // skips.
        c.remove();
        if (st == noError)
            GTEST_SKIP() << "an earlier connect of this process made the flash lock";
        EXPECT_EQ(st, c.answer);
        expectNothingConnected(emu.instrument());
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    // With the obstacles gone the connect must succeed, so a failure to make the lock may not be
    // remembered.
    kvx::emu::ScopedEmulator good;
    EXPECT_EQ(DEVICE_Connect(0), noError);
    EXPECT_EQ(good.instrument().openDevices(), 1);
}

// The reset exports leave no object behind, so a simulated instrument can follow; a replay
// that cannot open its file leaves no replay answering calls.
TEST_F(Exports, ResetsAndFailedReplaysLeaveNothingConnected)
{
    kvx::emu::ScopedEmulator emu;
    bool reset = true;
    EXPECT_EQ(ResetDeviceOnConnect(0, &reset), noError);
    expectNothingConnected(emu.instrument());
    // For an id that cannot be reset the status is still noError and the flag carries the bad
    // news, while DEVICE_Reset reports the same id through its status.
    EXPECT_EQ(ResetDeviceOnConnect(5, &reset), noError);
    EXPECT_FALSE(reset);
    expectNothingConnected(emu.instrument());
    EXPECT_EQ(DEVICE_Reset(5), errorRebootFailure);
    expectNothingConnected(emu.instrument());
    // Lies under the test's own root and is never created, so opening it has to fail.
    const fs::path missing = root_.path() / "missing.q7f";
    EXPECT_EQ(PLAYBACK_OpenDiskFile(missing.wstring().c_str(), 0, 100, 0.0, false, false),
              errorStreamedFileOpenFailure);
    expectNothingConnected(emu.instrument());
    ASSERT_EQ(SetSimMode(), noError);
    double cf = 0;
    EXPECT_EQ(CONFIG_GetCenterFreq(&cf), noError);
}

// A reader in a long wait holds the gate: a second reader gets 303 and a disconnect
// ends the first wait.
TEST_F(Exports, IQWaitGateAnswers303ToASecondReader)
{
    // No acquisition is started, so the reader below has no data to end its wait.
    ASSERT_EQ(SetSimMode(), noError);
    // Holds -1 until the reader stores its status; atomic because both threads touch it.
    std::atomic<int> first {-1};
    std::atomic<bool> started {false};
    std::thread reader([&] {
        bool ready = false;
        started = true;
        // The timeout is far longer than the test should take, so the return has to be brought
        // about by the disconnect.
        first = IQBLK_WaitForIQDataReady(600000, &ready);
    });
    // This shows only that the thread is running, not that it has entered the wait; the gate is
    // polled next for that.
    while (!started)
        std::this_thread::yield();
    // The first reader holds the gate once it is inside its wait.
    while (!KVX_API::cDataManager::Instance()->IQWaitGateHeld())
        std::this_thread::yield();
    // Starts as true so that the false expected below proves the refused call wrote to it.
    bool ready = true;
    EXPECT_EQ(IQBLK_WaitForIQDataReady(0, &ready), errorDataNotReady);
    EXPECT_FALSE(ready);
    // Must come before the join, which would otherwise sit out the reader's whole timeout.
    EXPECT_EQ(DEVICE_Disconnect(), noError);
    reader.join();
    EXPECT_EQ(first.load(), errorDataNotReady);
}

}  // namespace
