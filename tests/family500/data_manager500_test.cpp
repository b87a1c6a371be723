// The 500/600 connection-object extension against the recording RF control: the reference
// switch and its lock loop under a manual clock, and the LO1 pass-throughs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "family500/hw/DataManager500.hpp"
#include "platform/clock.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

using namespace KVX_API;
using kvx::fakes::FakeCGen;
using kvx::fakes::FakeDataManager;
using kvx::fakes::FakeHW;
using kvx::fakes::FakeLO;
using kvx::fakes::FakeRFControl;
using kvx::fakes::formatArg;
using KVX500_API::DataManager500;

// Members are built in declaration order, so the clock must come before scopedClock, and the
// context and the fakes before ext, which takes them in its constructor. cgen writes into rf's
// recorder, so its calls and those of the control land in one ordered list that switching() can
// compare.
class DataManager500Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These answers stand until a test gives the same name another one. They also outlive
        // recorder().clear(): the switch cases clear the record and still expect a CGen call.
        rf.recorder().answer<iCGen*>("GetCGen", &cgen);
        rf.recorder().answer<bool>("RefClkLockedSticky", false);  // a clean lock
    }

    // The switching calls, in order, without the loop's polls and sleeps.
    std::vector<std::string> switching() const
    {
        std::vector<std::string> out;
        for (const auto& c : rf.recorder().calls()) {
            // The sticky reads stay in the list, because their place among the writes is part of
            // what the tests check.
            if (c.name == "SynchronizedSleep" || c.name == "GetCGen" || c.name == "GetExtRefSelect")
                continue;
            // Only the first argument is shown, so a call with false reads
            // "SetExtRefSelect(false)" and a call without arguments is its bare name.
            out.push_back(c.name + (c.args.empty() ? "" : "(" + c.args[0] + ")"));
        }
        return out;
    }

    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scopedClock {clock};
    FakeRFControl rf;
    FakeDataManager dm;
    FakeHW hw {dm};
    KVX500_API::FamilyContext500 context {rf};
    FakeCGen cgen {rf.recorder(), "CGen"};
    DataManager500 ext {context, rf, hw, nullptr};
};

TEST_F(DataManager500Test, FirstCallSwitchesEvenWhenTheHardwareMatchesAndARepeatReturnsAtOnce)
{
    // The hardware already reports the requested state, so a shortcut taken on that readback would
    // leave the list below without its two select calls.
    rf.recorder().answer<bool>("GetExtRefSelect", false);
    EXPECT_EQ(ext.SetExternalRefEnable(false), 0);
    EXPECT_EQ(ext.GetLastElapsedExtRefLockTimeMilliseconds(), 201);  // 1 ms poll, 200 ms settling
    EXPECT_EQ(switching(),
              (std::vector<std::string> {"SetExtRefSelect(false)", "CGen.SelectInternalReference", "RefClkLockedSticky",
                                         "RefClkLockedSticky"}));
    bool enabled = true;
    EXPECT_EQ(ext.GetExternalRefEnable(&enabled), 0);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(ext.GetExternalRefEnable(nullptr), errorParameter);

    // The same state again: nothing is written and the elapsed time is kept.
    rf.recorder().clear();
    // Moving the clock makes a new measurement visible: a repeat that timed itself again could not
    // still answer 201.
    clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(ext.SetExternalRefEnable(false), 0);
    EXPECT_EQ(rf.recorder().count("SetExtRefSelect"), 0u);
    EXPECT_EQ(rf.recorder().count("RefClkLockedSticky"), 0u);
    EXPECT_EQ(ext.GetLastElapsedExtRefLockTimeMilliseconds(), 201);
}

TEST_F(DataManager500Test, ExternalSwitchLocksOrTimesOut)
{
    struct Case {
        const char* what;
        std::vector<bool> reads;  // one-shot readings after the clearing read
        bool standing;  // every later reading
        Status result;
        std::int64_t elapsedMs;
    };
    // A true reading means the lock was lost. In the second case the poll at 1 ms reads false, the
    // read after 200 ms of settling reads true, and the wait starts over: 201 + 201 = 402 ms. The
    // cases that end on a standing true run to the 5000 ms limit.
    const Case cases[] = {
        {"clean lock", {}, false, 0, 201},
        {"lock lost during settling, then held", {false, true}, false, 0, 402},
        {"lost during settling, never again", {false, true}, true, errorOscUnlockLocal, 5000},
        {"never locks", {}, true, errorOscUnlockLocal, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rf.recorder().clear();
        // Each case needs its own object, since one that has already switched to external would
        // return at once.
        DataManager500 fresh {context, rf, hw, nullptr};
        rf.recorder().answer<bool>("RefClkLockedSticky", c.standing);
        // One-shot answers are used up in the order they are queued, ahead of the standing one, so
        // the discarded reading has to be queued before those of the case.
        rf.recorder().answerOnce<bool>("RefClkLockedSticky", true);  // the clearing read, discarded
        for (bool r : c.reads)
            rf.recorder().answerOnce<bool>("RefClkLockedSticky", r);
        EXPECT_EQ(fresh.SetExternalRefEnable(true), c.result);
        EXPECT_EQ(fresh.GetLastElapsedExtRefLockTimeMilliseconds(), c.elapsedMs);
        const std::vector<std::string> calls = switching();
        // The number of reads after the first four calls differs by case, so only that prefix is
        // compared, and the size is asserted first to keep begin() + 4 inside the list.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
                  (std::vector<std::string> {"SetExtRefSelect(true)", "RefClkLockedSticky", "SetExtRefSelect(true)",
                                             "CGen.SelectExternalReference"}));
        // A failed switch still answers the requested state until the caller switches back.
        bool enabled = false;
        EXPECT_EQ(fresh.GetExternalRefEnable(&enabled), 0);
        EXPECT_TRUE(enabled);
    }
    // Polled about every millisecond until the limit.
    EXPECT_GE(rf.recorder().count("SynchronizedSleep"), 4990u);
}

TEST_F(DataManager500Test, LO1PassThroughs)
{
    FakeLO lo1 {rf.recorder(), "LO1"};
    FakeLO pll {rf.recorder(), "PLL"};
    lo1.programmed = 5e9;
    pll.programmed = 6e9;
    rf.recorder().answer<iLO*>("GetLO1", &lo1);
    rf.recorder().answer<iLO*>("GetPLL", &pll);
    // The LO type picks the source of the frequency: 1 reads the PLL, 0 reads LO1. The two fakes
    // hold different values, so a wrong choice shows.
    rf.recorder().answer<std::int32_t>("GetLOType", 1);
    EXPECT_EQ(ext.GetLO1Freq(), 6e9);
    rf.recorder().answer<std::int32_t>("GetLOType", 0);
    EXPECT_EQ(ext.GetLO1Freq(), 5e9);
    // The type is still 0 here, so the read meets the null LO1 and must answer 0.0.
    rf.recorder().answer<iLO*>("GetLO1", nullptr);
    EXPECT_EQ(ext.GetLO1Freq(), 0.0);

    ext.SetLO1Freq(4e9);
    // The setters go to the hardware object, not the RF control, so hw's own recorder is read.
    EXPECT_EQ(hw.recorder().lastArgs("SetLO1Freq"), std::vector<std::string> {formatArg(4e9)});
    ext.SetLO1FreqEx(4.5e9, 1e9, true);
    EXPECT_EQ(hw.recorder().lastArgs("SetLO1FreqEx"),
              (std::vector<std::string> {formatArg(4.5e9), formatArg(1e9), formatArg(true)}));
}

}  // namespace
