// The recording fakes: what they record, how they answer, and that they can be
// used from several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/calibration_base.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

using namespace KVX_API;
using kvx::fakes::FakeDataManager;
using kvx::fakes::FakeRFControl;

// Drives the recording fakes, mostly through the interfaces they implement, and reads back what
// they logged and answered. Each fake has a recorder: a call adds its name and its arguments as
// text, and a script set beforehand under the same name decides the return value (answer,
// answerOnce) or what is written through an argument (output, by position counted from zero).
// Without a script the call gives a default or the fake's own public state. The chip fakes are
// handed the recorder of another fake, so their calls land in one log and their relative order can
// be checked.
TEST(FakeRFControl, RecordsNamesAndArgumentsInOrder)
{
    FakeRFControl rf;
    RFControlBase& base = rf;
    base.openTransaction();
    base.SetPreampEnable(true);
    base.writeRegister(0x8030, 0x10);
    base.WriteScratchPadDouble(4, 1.5e9);
    base.closeTransaction();

    const std::vector<std::string> expected = {"openTransaction", "SetPreampEnable", "writeRegister",
                                               "WriteScratchPadDouble", "closeTransaction"};
    EXPECT_EQ(rf.recorder().names(), expected);
    EXPECT_EQ(rf.recorder().lastArgs("SetPreampEnable"), (std::vector<std::string> {"true"}));
    // Integers are logged in decimal whatever base the call used: 0x8030 is 32768 + 48 = 32816,
    // and 0x10 is 16.
    EXPECT_EQ(rf.recorder().lastArgs("writeRegister"), (std::vector<std::string> {"32816", "16"}));
    EXPECT_EQ(rf.recorder().lastArgs("WriteScratchPadDouble"), (std::vector<std::string> {"4", "1500000000"}));
    EXPECT_EQ(rf.recorder().count("SetPreampEnable"), 1u);
    // Asking for the arguments of a call that was not made throws instead of giving an empty list,
    // so it cannot be mistaken for a call without arguments.
    EXPECT_THROW(rf.recorder().lastArgs("LO2Locked"), std::logic_error);
}

TEST(FakeRFControl, UnscriptedAnswersAreTheInterfaceDefaults)
{
    FakeRFControl rf;
    // The defaults are not all zero: code that value-initialised its answers would fail on the 3,
    // 2, 1 and -1 expected here.
    EXPECT_EQ(rf.GetProductFamily(), 3u);
    EXPECT_EQ(rf.GetLOType(), -1);
    EXPECT_EQ(rf.GetTGBridgeSelect(), 2u);
    EXPECT_EQ(rf.GetTriggerTransition(), 1u);
    EXPECT_EQ(rf.WriteControlLine(1000, 1), -1);
    EXPECT_EQ(rf.GetLO1(), nullptr);
    EXPECT_FALSE(rf.LO1Locked());
    EXPECT_EQ(rf.ReadTemp(), 0.0);
    EXPECT_EQ(rf.GetControlRegisters(), nullptr);
}

TEST(FakeRFControl, ScriptedAnswersOnceThenStanding)
{
    FakeRFControl rf;
    rf.recorder().answer<bool>("LO1Locked", true);
    // Scripted after the standing answer and still used first, then spent, so three calls give
    // false, true, true.
    rf.recorder().answerOnce<bool>("LO1Locked", false);
    EXPECT_FALSE(rf.LO1Locked());  // one-shot first
    EXPECT_TRUE(rf.LO1Locked());
    EXPECT_TRUE(rf.LO1Locked());
    // Overloads share the name; both see the script.
    EXPECT_TRUE(rf.LO1Locked(true, false));

    // The template argument is spelled out because a script must have exactly the method's return
    // type; a plain 0x1234 would be deduced as int.
    rf.recorder().answer<std::uint16_t>("ReadScratchPadU16", 0x1234);
    EXPECT_EQ(rf.ReadScratchPadU16(238), 0x1234);

    cControlRegisters regs;
    // The script holds the pointer itself, so regs has to outlive the calls that hand it back.
    rf.recorder().answer<cControlRegisters*>("GetControlRegisters", &regs);
    EXPECT_EQ(rf.GetControlRegisters(), &regs);
}

TEST(FakeRFControl, ScriptOfTheWrongTypeIsReported)
{
    FakeRFControl rf;
    rf.recorder().answer<int>("GetPCBRevision", 9);  // the call wants std::uint8_t
    // The mismatch comes to light at the call, not when the script is set. The 9 would fit a
    // std::uint8_t, but no conversion is tried.
    EXPECT_THROW(rf.GetPCBRevision(), std::logic_error);
}

TEST(FakeRFControl, ScriptedOutParameters)
{
    FakeRFControl rf;
    // Position 1 is the second parameter, the state pointer, and the last 1 is the value to write.
    // state starts at 7 so that the write shows.
    rf.recorder().output<std::uint32_t>("ReadControlLine", 1, 1);
    rf.recorder().answer<std::int32_t>("ReadControlLine", 0);
    std::uint32_t state = 7;
    EXPECT_EQ(rf.ReadControlLine(1049, &state), 0);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(rf.ReadControlLine(1049, nullptr), 0);  // no place to write: no crash
}

TEST(FakeDataManager, OutputsStringsAndArguments)
{
    FakeDataManager dm;
    DataManagerBase& base = dm;
    dm.recorder().output<double>("GetCenterFreq", 0, 2.4e9);
    double cf = 0.0;
    EXPECT_EQ(base.GetCenterFreq(&cf), 0);
    EXPECT_EQ(cf, 2.4e9);

    // An output script also serves a reference parameter; its type is that of the object written,
    // here std::wstring.
    dm.recorder().output<std::wstring>("GetDeviceSerialNumber", 0, L"B012345");
    std::wstring serial;
    EXPECT_EQ(base.GetDeviceSerialNumber(serial), 0);
    EXPECT_EQ(serial, L"B012345");

    dm.recorder().answer<Status>("SetCenterFreq", 3009);
    // A scripted error status does not stop the recording: the arguments are in the log
    // afterwards, with -1.0 written as "-1".
    EXPECT_EQ(base.SetCenterFreq(1e9, false, -1.0), 3009);
    EXPECT_EQ(dm.recorder().lastArgs("SetCenterFreq"), (std::vector<std::string> {"1000000000", "false", "-1"}));

    // Input texts are recorded; output buffers are not read.
    char model[20] = {};
    base.GetFlashProductInfoData(model, nullptr, nullptr, nullptr, 20);
    base.AddFlashFile(0, L"c:/cache/x.bin", "nj_refOscCC.bin", 1);
    // Texts are logged with their quotes, and wide ones with the L prefix too, so wide and narrow
    // arguments stay distinguishable.
    EXPECT_EQ(dm.recorder().lastArgs("AddFlashFile")[1], "L\"c:/cache/x.bin\"");
    EXPECT_EQ(dm.recorder().lastArgs("AddFlashFile")[2], "\"nj_refOscCC.bin\"");
    EXPECT_EQ(dm.recorder().lastArgs("GetFlashProductInfoData")[1], "null");

    EXPECT_STREQ(base.GetErrorString(9901), "");
    dm.recorder().answer<const char*>("GetErrorString", "Command is not supported by this instrument.");
    EXPECT_STREQ(base.GetErrorString(9901), "Command is not supported by this instrument.");
}

TEST(FakeDataManager, ScriptedTextsAreCutToTheCallersBuffer)
{
    FakeDataManager dm;
    DataManagerBase& base = dm;
    // The text has 26 characters, more than both the size passed below (8) and the real array
    // (20).
    dm.recorder().output<std::string>("GetFlashProductInfoData", 0, "KVX518-BASE-EXTENDED-MODEL");
    char model[20];
    std::memset(model, 'x', sizeof model);
    char canary = 'c';
    EXPECT_EQ(base.GetFlashProductInfoData(model, nullptr, nullptr, nullptr, 8), 0);
    EXPECT_STREQ(model, "KVX518-");  // seven characters and the terminator
    // The size passed in is the limit, not the array's length: indexes 0 to 7 take the text and
    // terminator, and index 8 is the first that must keep its fill.
    EXPECT_EQ(model[8], 'x');
    EXPECT_EQ(canary, 'c');

    dm.recorder().output<std::wstring>("RetrievePathToFlashFile", 1, L"/cache/nj_refOscCC.bin");
    wchar_t path[260] = {};
    EXPECT_EQ(base.RetrievePathToFlashFile(0, path, 260, "nj_refOscCC.bin"), 0);
    EXPECT_EQ(std::wstring(path), L"/cache/nj_refOscCC.bin");
    EXPECT_EQ(base.GetFlashProductInfoData(model, nullptr, nullptr, nullptr, 0), 0);  // no room: untouched
    EXPECT_STREQ(model, "KVX518-");
}

TEST(FakeDataManager, AccessorsAnswerScriptedObjects)
{
    FakeDataManager dm;
    FakeRFControl rf;
    EXPECT_EQ(dm.GetRFControl(), nullptr);
    // Scripted as the interface pointer that the method returns; a FakeRFControl* would be another
    // type and would not match.
    dm.recorder().answer<RFControlBase*>("GetRFControl", &rf);
    EXPECT_EQ(dm.GetRFControl(), &rf);
    const FakeDataManager& constDm = dm;
    EXPECT_EQ(constDm.GetHW(), nullptr);
    EXPECT_EQ(dm.GetDataFileVersion(), VersionTriple {});
}

TEST(FakeHW, BaseAnswersUnlessScripted)
{
    FakeDataManager dm;
    // The fake is built on the data manager, so dm is declared first and is destroyed after it.
    kvx::fakes::FakeHW hw(dm);
    cHW& base = hw;
    bool locked = false;
    // The default reports "not supported" and still sets the flag to true. locked starts as false
    // to prove that write.
    EXPECT_EQ(base.CheckLo1LockStatus(&locked, 1000), errorNotSupported);
    EXPECT_TRUE(locked);
    EXPECT_EQ(base.GetPathSelectMode(), 3u);

    hw.recorder().answer<Status>("CheckLo1LockStatus", 0);
    // Status and flag are scripted separately: answer turns the return value into 0, and output
    // replaces the default true with false.
    hw.recorder().output<bool>("CheckLo1LockStatus", 0, false);
    EXPECT_EQ(base.CheckLo1LockStatus(&locked, 1000), 0);
    EXPECT_FALSE(locked);

    // These public members are what the accessors expose, so a test changes the answers by
    // assignment, even after construction and without a script.
    hw.capabilities.MaxFreq = 18e9;
    EXPECT_EQ(base.GetHardwareCapabilities()->MaxFreq, 18e9);
    EXPECT_EQ(base.GetCurrentFreqSettings(), &hw.freqSettings);
    hw.levelConstants.Values[0] = -5.3;
    EXPECT_EQ(base.GetLevelConstants().Values[0], -5.3);

    base.SetFrameDescriptor(65535);
    base.SetReferenceLevel(-20.0);
    base.SetFrameDescriptor(7);
    EXPECT_EQ(hw.recorder().count("SetFrameDescriptor"), 2u);
    // lastArgs looks at the newest call of that name, so 7 hides the earlier 65535 although count
    // still sees both.
    EXPECT_EQ(hw.recorder().lastArgs("SetFrameDescriptor"), (std::vector<std::string> {"7"}));
}

TEST(FakeIQConsumer, CopiesTheScriptedRecord)
{
    kvx::fakes::FakeIQConsumer iq;
    iq.header.statusWord = kIQStatusAdcOverrange;
    IQHeader out {};
    EXPECT_EQ(iq.GetAcqInfo(&out), 0);
    EXPECT_EQ(out.statusWord, kIQStatusAdcOverrange);
    EXPECT_EQ(iq.ReservedOperation(), errorNotSupported);
    iq.recorder().answer<Status>("GetADCData", 303);
    std::uint64_t ts = 0;
    // Position 3 is the timestamp, after the vector, the 100 and the 1.0f. It is written even
    // though the scripted status is 303, and the value needs more than 32 bits, so a narrowed copy
    // would show.
    iq.recorder().output<std::uint64_t>("GetADCData", 3, 0x1122334455ull);
    alignas(std::max_align_t) unsigned char vec[64] = {};
    EXPECT_EQ(iq.GetADCData(*reinterpret_cast<Numa::VecReal32*>(vec), 100, 1.0f, &ts), 303);
    EXPECT_EQ(ts, 0x1122334455ull);
}

TEST(FakeThreads, ConcurrentCallsAreAllRecorded)
{
    FakeRFControl rf;
    // Scripted before the threads start, so each of them finds the answer in place on its first
    // call.
    rf.recorder().answer<bool>("RefClkLocked", true);
    constexpr int kThreads = 4;
    constexpr int kCalls = 500;
    std::vector<std::thread> threads;
    // rf is shared by reference, but t is copied because the loop goes on changing it while the
    // threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&rf, t] {
            for (int i = 0; i < kCalls; ++i) {
                rf.writeRegister(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i));
                EXPECT_TRUE(rf.RefClkLocked());
            }
        });
    // Joining comes before counting, so that no call is still being added; destroying a joinable
    // std::thread would also end the program.
    for (auto& th : threads)
        th.join();
    // Four threads with 500 calls each make 2000 entries; an entry lost in a race would lower the
    // count.
    EXPECT_EQ(rf.recorder().count("writeRegister"), static_cast<std::size_t>(kThreads * kCalls));
    EXPECT_EQ(rf.recorder().count("RefClkLocked"), static_cast<std::size_t>(kThreads * kCalls));
}

TEST(FakeChips, RecordIntoTheSharedLogAndAnswerTheirState)
{
    FakeRFControl rf;
    auto& rec = rf.recorder();
    kvx::fakes::FakeLO lo(rec, "LO1");
    kvx::fakes::FakeAttenuator att(rec, "RFAtten");
    kvx::fakes::FakeGain gain(rec, "IFGain");
    kvx::fakes::FakeDAC dac(rec, "AuxDAC");
    kvx::fakes::FakeCGen cgen(rec, "CGen");
    iLO& l = lo;
    l.SetLOFreq(5e9, 1e9, true, 112e6);
    // The offset is added when the frequency is read, not when it is set, so it also applies to
    // the 98 MHz set later, which reads back as 97999750 Hz.
    lo.readbackOffset = -250.0;
    EXPECT_EQ(l.GetLOFreq(), 5e9 - 250.0);
    l.SetLOFreq(98e6, false);
    EXPECT_EQ(l.GetLOFreq(), 98e6 - 250.0);
    // A chip's scripts are found under its own prefix, the name given at construction, followed by
    // a dot and the method.
    rec.answer<std::uint32_t>("LO1.LockWait", 400u);
    EXPECT_EQ(l.LockWait(), 400u);
    att.SetAttenuation(10.25, 1);
    att.SetAttenuation(3.0);
    EXPECT_EQ(att.GetAttenuation(1), 10.25);
    // Values are kept per index, and a call without an index has its own place: the 3.0 set above
    // does not appear under index 0.
    EXPECT_EQ(att.GetAttenuation(0), 0.0);
    EXPECT_EQ(att.GetAttenuation(), 3.0);
    gain.SetGain(12.0);
    EXPECT_EQ(gain.GetGain(), 12.0);
    dac.SetDAC(512, 0);
    EXPECT_EQ(dac.GetDAC(), 512u);
    cgen.SelectExternalReference();
    EXPECT_TRUE(cgen.IsExternalReferenceSelected());
    rf.SetPreampEnable(true);
    // GetDAC and IsExternalReferenceSelected were called too but leave no entry, unlike the other
    // getters used here. The call on rf itself carries no prefix.
    EXPECT_EQ(rec.names(),
              (std::vector<std::string> {"LO1.SetLOFreq", "LO1.GetLOFreq", "LO1.SetLOFreq", "LO1.GetLOFreq",
                                         "LO1.LockWait", "RFAtten.SetAttenuation", "RFAtten.SetAttenuation",
                                         "RFAtten.GetAttenuation", "RFAtten.GetAttenuation", "RFAtten.GetAttenuation",
                                         "IFGain.SetGain", "IFGain.GetGain", "AuxDAC.SetDAC",
                                         "CGen.SelectExternalReference", "SetPreampEnable"}));
    EXPECT_EQ(rec.lastArgs("RFAtten.SetAttenuation"), (std::vector<std::string> {"3"}));

    kvx::fakes::FakeConfigFile cfg(rec);
    cfg.overrides.Active = true;
    cfg.overrides.RFAttenSet = true;
    cfg.overrides.RFAtten = 12.0;
    // Reset(false) clears the marks but not the numbers, so a reader has to check RFAttenSet
    // before using RFAtten.
    cfg.Reset(false);
    HwConfigOverrides o;
    cfg.GetOverrides(o);
    EXPECT_FALSE(o.Active);
    EXPECT_FALSE(o.RFAttenSet);
    EXPECT_EQ(o.RFAtten, 12.0) << "values stay, unmarked";
}

}  // namespace
