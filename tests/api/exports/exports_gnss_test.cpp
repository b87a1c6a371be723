// GNSS receiver, auxiliary-data, power-status and reference-time exports against the
// emulated instruments of both families and the simulated instrument.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "family500/hw/board500.hpp"
#include "kvx_api.h"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

namespace b = KVX500_API::board;
using Words = std::vector<std::uint16_t>;

// Pairs an export's name with a call that takes no arguments, so that a loop can hold many
// functions with different signatures to one expected status. The name goes into the failure
// message, since the failing source line is the same for all entries of a loop.
struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

int connectFirst() { return kvx::test::connectTheOnlyInstrument(); }

// Two characters a word, the first in the high byte; an odd text ends with a 0 byte.
Words textWords(const std::string& text)
{
    Words w;
    // "$PM" becomes 0x2450, 0x4D00: the third character has no partner, so its low byte is 0. The
    // casts to unsigned char keep a character of 0x80 or above from being sign-extended over the
    // rest of the word.
    for (std::size_t i = 0; i < text.size(); i += 2)
        w.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]) << 8 |
                                               (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0)));
    return w;
}

// Calls the predicate about every 10 ms until it holds, or gives up after 30 s. It is tested
// before the clock, so it runs at least once, and it is not called again after it has held.
// Predicates that consume a queued item can therefore leave the result in captured variables for
// the checks that follow. A predicate that blocks can overrun the limit, because the time is
// looked at between calls.
template <class Pred> bool eventually(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Fixture for tests that pick their own instrument: connect() for an emulated one, SetSimMode()
// for the simulated one, or none. The logger's option mask and the enable-on-connect setting
// outlive a test, so TearDown puts them back for the next one.
class GnssExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
    }
    void TearDown() override
    {
        // Disconnecting comes first, while the emulated instrument still exists; emu_ is released
        // last. The call has to answer noError even after a test that made no connection.
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        // Restored here and not in the tests that change it, because TearDown also runs when a
        // failed ASSERT leaves a test early.
        AUX_DATA_SetEnableOnConnect(true);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        emu_.reset();
    }
    // Builds an emulated instrument, 1 for the 500 family and another value for the 300 family,
    // and connects to it. The reference points into emu_ and is valid until TearDown or another
    // connect(). A failed connection is reported by EXPECT, since ASSERT cannot be used in a
    // function that returns a value, so the test carries on after it.
    kvx::emu::EmulatedInstrument& connect(int family)
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = family;
        if (family == 1) {
            cfg.board500 = kvx::emu::Board500 {};
        } else {
            cfg.fwMinor = 41;  // new enough for the 300 family
            // Set before the connection is made, so that the option is already in force while
            // connecting. SetUp and TearDown clear it again.
            KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
        }
        // The emulator has to exist before connectFirst() looks for the instrument.
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        EXPECT_EQ(connectFirst(), noError);
        return emu_->instrument();
    }
    // Waits until the monitor has polled twice more: what was scripted has been decoded.
    void awaitPolls()
    {
        // Two requests are needed, not one. With n = 10 the wait ends at 12: request 11 came after
        // the scripting and so gets the new data, and the arrival of request 12 is the sign that
        // the answer to 11 has been dealt with.
        const std::size_t n = emu_->instrument().auxRequests();
        EXPECT_TRUE(eventually([&] { return emu_->instrument().auxRequests() >= n + 2; }));
    }
    // Restarts monitoring with empty queues, then waits for two polls.
    void restartMonitoring()
    {
        // A failing ASSERT leaves just this helper; the calling test goes on. The stop is what
        // removes records decoded earlier, which a read would otherwise return in place of newly
        // scripted ones.
        ASSERT_EQ(AUX_DATA_StopMonitoring(), noError);
        ASSERT_EQ(AUX_DATA_StartMonitoring(), noError);
        awaitPolls();
    }

    kvx::test::ScopedRoot root_;
    // Null until connect() has run, and it stays null in the tests that use the simulated
    // instrument or no connection. awaitPolls() and restartMonitoring() dereference it, so they
    // need connect() first.
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

// Every GNSS function but the installed query, with outputs to look at.
std::vector<Named> gnssCalls(bool* flag, std::uint32_t* value, std::int32_t* length, const char** text,
                             std::uint64_t* stamp, char* buffer)
{
    // The getters capture the pointers by value, so the caller's variables must outlive the
    // returned list, and buffer must hold at least the 16 characters passed with it. Several
    // entries share flag and value, so what these hold after a loop comes from more than one call.
    return {
        {"GNSS_SetEnable", [] { return GNSS_SetEnable(true); }},
        {"GNSS_GetEnable", [=] { return GNSS_GetEnable(flag); }},
        {"GNSS_SetAntennaPower", [] { return GNSS_SetAntennaPower(true); }},
        {"GNSS_GetAntennaPower", [=] { return GNSS_GetAntennaPower(flag); }},
        {"GNSS_ResetIO", [] { return GNSS_ResetIO(true); }},
        {"GNSS_SendControlMessage", [] { return GNSS_SendControlMessage("$PMTK605*31\r\n", 1000); }},
        {"GNSS_RetrieveDataMessage", [=] { return GNSS_RetrieveDataMessage(buffer, 16, 1000); }},
        {"GNSS_SetSatSystem", [] { return GNSS_SetSatSystem(1); }},
        {"GNSS_GetSatSystem", [=] { return GNSS_GetSatSystem(value); }},
        {"GNSS_SetEnableOutputNavMessages", [] { return GNSS_SetEnableOutputNavMessages(1); }},
        {"GNSS_GetEnableOutputNavMessages", [=] { return GNSS_GetEnableOutputNavMessages(value); }},
        {"GNSS_SetEnableAllNavMessagesInDataStream", [] { return GNSS_SetEnableAllNavMessagesInDataStream(true); }},
        {"GNSS_GetEnableAllNavMessagesInDataStream", [=] { return GNSS_GetEnableAllNavMessagesInDataStream(flag); }},
        {"GNSS_QueryRxFirmwareVersion", [] { return GNSS_QueryRxFirmwareVersion(); }},
        {"GNSS_SetSyncPPSNMEA", [] { return GNSS_SetSyncPPSNMEA(true); }},
        {"GNSS_ClearNavMessageData", [] { return GNSS_ClearNavMessageData(); }},
        {"GNSS_GetNavMessageData", [=] { return GNSS_GetNavMessageData(length, text); }},
        {"GNSS_Get1PPSTimestamp", [=] { return GNSS_Get1PPSTimestamp(flag, stamp); }},
    };
}

// Every auxiliary-data reader and starter, and the power status: the functions that need
// a monitor.
std::vector<Named> monitorCalls()
{
    // Static storage lets the lambdas name these records without capturing them and keeps the
    // records alive after the function has returned. The loops look at the status alone, so the
    // contents left by earlier calls do not matter.
    static AUX_DATA_BatteryStatus battery;
    static AUX_DATA_GNSSMessage message;
    static AUX_DATA_GNSSTimeStamp stamp;
    static AUX_DATA_Temperature temperature;
    static AUX_DATA_ADCDataBlock adc;
    static PowerStatusRecord power;
    return {
        {"AUX_DATA_ReadBattery", [] { return AUX_DATA_ReadBattery(&battery); }},
        {"AUX_DATA_ReadGNSSMessage", [] { return AUX_DATA_ReadGNSSMessage(&message); }},
        {"AUX_DATA_ReadGNSSTimeStamp", [] { return AUX_DATA_ReadGNSSTimeStamp(&stamp); }},
        {"AUX_DATA_ReadTemperature", [] { return AUX_DATA_ReadTemperature(&temperature); }},
        {"AUX_DATA_ReadADC", [] { return AUX_DATA_ReadADC(&adc); }},
        {"AUX_DATA_ReadAllItems", [] { return AUX_DATA_ReadAllItems(&battery, &message, &stamp, &temperature, &adc); }},
        {"AUX_DATA_StartMonitoring", [] { return AUX_DATA_StartMonitoring(); }},
        {"AUX_DATA_StopMonitoring", [] { return AUX_DATA_StopMonitoring(); }},
        {"POWER_GetStatus", [] { return POWER_GetStatus(&power); }},
    };
}

TEST_F(GnssExports, WithoutConnectionEveryFunctionAnswers101)
{
    // Real outputs are passed throughout, so that the error can be put down to the missing
    // connection and not to a null argument.
    bool flag = false;
    std::uint32_t value = 0;
    std::int32_t length = 0;
    const char* text = nullptr;
    std::uint64_t stamp = 0;
    char buffer[16] = "";
    for (const Named& n : gnssCalls(&flag, &value, &length, &text, &stamp, buffer))
        EXPECT_EQ(n.call(), errorNotConnected) << n.name;
    for (const Named& n : monitorCalls())
        EXPECT_EQ(n.call(), errorNotConnected) << n.name;
    // The enable-on-connect pair needs no connection.
    bool on = false;
    // Both values are written and read back, so a getter with a fixed answer would fail one of the
    // two checks. The sequence ends on true, the value TearDown also restores.
    EXPECT_EQ(AUX_DATA_SetEnableOnConnect(false), noError);
    EXPECT_EQ(AUX_DATA_GetEnableOnConnect(&on), noError);
    EXPECT_FALSE(on);
    EXPECT_EQ(AUX_DATA_SetEnableOnConnect(true), noError);
    EXPECT_EQ(AUX_DATA_GetEnableOnConnect(&on), noError);
    EXPECT_TRUE(on);
    EXPECT_EQ(AUX_DATA_GetEnableOnConnect(nullptr), errorParameter);
}

TEST_F(GnssExports, Emulated300HasNeitherReceiverNorMonitor)
{
    connect(0);
    bool flag = true;
    // flag starts as true, so the check after this call shows that the getter writes false even
    // though it answers with an error.
    EXPECT_EQ(GNSS_GetEnable(&flag), errorGNSSNotInstalled);
    EXPECT_FALSE(flag);
    // The installed query is the exception among the GNSS functions: a missing receiver is a valid
    // answer, given as noError and false. That is why gnssCalls() leaves it out.
    EXPECT_EQ(GNSS_GetHwInstalled(&flag), noError);
    EXPECT_FALSE(flag);
    std::uint32_t value = 0;
    std::int32_t length = 0;
    const char* text = nullptr;
    std::uint64_t stamp = 0;
    char buffer[16] = "";
    for (const Named& n : gnssCalls(&flag, &value, &length, &text, &stamp, buffer))
        EXPECT_EQ(n.call(), errorGNSSNotInstalled) << n.name;
    for (const Named& n : monitorCalls())
        EXPECT_EQ(n.call(), errorMonitoringNotSupported) << n.name;
}

TEST_F(GnssExports, SimulationHasNoReceiverAndAnEmptyDataStreamText)
{
    ASSERT_EQ(SetSimMode(), noError);
    bool flag = true;
    std::uint32_t value = 0;
    std::int32_t length = 7;
    const char* text = nullptr;
    std::uint64_t stamp = 0;
    char buffer[16] = "";
    for (const Named& n : gnssCalls(&flag, &value, &length, &text, &stamp, buffer))
        EXPECT_EQ(n.call(), errorGNSSNotInstalled) << n.name;
    EXPECT_EQ(GNSS_GetHwInstalled(&flag), noError);
    EXPECT_FALSE(flag);
    for (const Named& n : monitorCalls())
        EXPECT_EQ(n.call(), errorMonitoringNotSupported) << n.name;
    char* stream = nullptr;
    // Unlike GNSS_GetNavMessageData, which answers errorGNSSNotInstalled here, the data-stream
    // text is available without a receiver. With nothing received it is an empty string and not a
    // null pointer, so a caller can use it as text without a check.
    EXPECT_EQ(DEVICE_GetGnssRxMessageDataFromDataStream(&length, &stream), noError);
    EXPECT_EQ(length, 0);
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(stream, "");
}

TEST_F(GnssExports, ReferenceTime)
{
    ASSERT_EQ(SetSimMode(), noError);
    std::uint64_t rate = 0;
    ASSERT_EQ(REFTIME_GetTimestampRate(&rate), noError);
    EXPECT_EQ(rate, 112000000u);

    // Ties tick 1120000000 to the time 1700000000.25 s. At the rate of 112000000 ticks a second
    // checked above, that tick lies 10 s after tick 0.
    ASSERT_EQ(REFTIME_SetReferenceTime(1700000000, 250000000, 1120000000), noError);
    std::uint32_t source = 0;
    ASSERT_EQ(REFTIME_GetReferenceTimeSource(&source), noError);
    EXPECT_EQ(source, 3u) << "set by the caller";
    std::int64_t s = 0;
    std::uint64_t ns = 0, ts = 0;
    // A null output is skipped while the other two are still filled.
    ASSERT_EQ(REFTIME_GetReferenceTime(&s, nullptr, &ts), noError);
    EXPECT_EQ(s, 1700000000);
    EXPECT_EQ(ts, 1120000000u);
    // The conversions invert each other.
    for (std::uint64_t t : {1120000000ull, 1120000001ull, 5000000000ull, 1000ull}) {
        // The values cover the reference itself, one tick after it, a stamp beyond 32 bits, and
        // 1000, which lies almost 10 s before the reference and needs a negative difference. One
        // tick is about 8.93 ns: stored as 8 or 9 ns it is 0.896 or 1.008 ticks, and the way back
        // must still land on the same tick.
        ASSERT_EQ(REFTIME_GetTimeFromTimestamp(t, &s, &ns), noError);
        std::uint64_t back = 0;
        ASSERT_EQ(REFTIME_GetTimestampFromTime(s, ns, &back), noError);
        EXPECT_EQ(back, t);
    }
    // 56000000 ticks at 112000000 a second are 0.5 s; added to the reference's 0.25 s this gives
    // 0.75 s within the same second.
    ASSERT_EQ(REFTIME_GetTimeFromTimestamp(1120000000ull + 56000000ull, &s, &ns), noError);
    EXPECT_EQ(s, 1700000000);
    EXPECT_EQ(ns, 750000000u) << "half a second later";

    s = 0;
    ns = 12345;
    EXPECT_EQ(REFTIME_GetCurrentTime(&s, &ns, nullptr), noError);
    EXPECT_GT(s, 0) << "filled without a time-stamp output";
    EXPECT_LT(ns, 1000000000u);
    // Starts negative, so that a result of 0 or more shows the output was written.
    double interval = -1;
    EXPECT_EQ(REFTIME_GetIntervalSinceRefTimeSet(&interval), noError);
    EXPECT_GE(interval, 0.0);

    // Three zeros are not taken as a reference at time 0: the source changes from 3 to 1, and the
    // nanoseconds of the new reference are 0.
    ASSERT_EQ(REFTIME_SetReferenceTime(0, 0, 0), noError);
    ASSERT_EQ(REFTIME_GetReferenceTimeSource(&source), noError);
    EXPECT_EQ(source, 1u) << "the system clock, not the caller";
    ASSERT_EQ(REFTIME_GetReferenceTime(&s, &ns, nullptr), noError);
    EXPECT_EQ(ns, 0u) << "a whole second";

    // Here no output is left to fill, which is an error, whereas the calls above may leave out one
    // output of several.
    const std::vector<Named> nulls = {
        {"REFTIME_GetCurrentTime", [] { return REFTIME_GetCurrentTime(nullptr, nullptr, nullptr); }},
        {"REFTIME_GetTimeFromTimestamp", [] { return REFTIME_GetTimeFromTimestamp(1, nullptr, nullptr); }},
        {"REFTIME_GetTimestampFromTime", [] { return REFTIME_GetTimestampFromTime(1, 1, nullptr); }},
        {"REFTIME_GetTimestampRate", [] { return REFTIME_GetTimestampRate(nullptr); }},
        {"REFTIME_GetReferenceTimeSource", [] { return REFTIME_GetReferenceTimeSource(nullptr); }},
        {"REFTIME_GetIntervalSinceRefTimeSet", [] { return REFTIME_GetIntervalSinceRefTimeSet(nullptr); }},
    };
    for (const Named& n : nulls)
        EXPECT_EQ(n.call(), errorParameter) << n.name;
}

// The steps build on each other: the receiver is off at first, then switched on, and the later
// checks rely on it staying on.
TEST_F(GnssExports, Emulated500Receiver)
{
    auto& inst = connect(1);
    bool flag = true;
    ASSERT_EQ(GNSS_GetHwInstalled(&flag), noError);
    EXPECT_TRUE(flag);
    ASSERT_EQ(GNSS_GetEnable(&flag), noError);
    EXPECT_FALSE(flag);

    // Off: the enabled functions answer 107 and nothing reaches the receiver.
    inst.clearGnssTransmitted();
    EXPECT_EQ(GNSS_SetSatSystem(1), errorGNSSNotEnabled);
    EXPECT_EQ(GNSS_SendControlMessage("$PMTK605*31\r\n", 1000), errorGNSSNotEnabled);
    // Neither starting value is what an empty result looks like, so the checks show that the
    // refused call still resets both outputs, to 0 and a null pointer.
    std::int32_t length = -1;
    const char* text = "x";
    EXPECT_EQ(GNSS_GetNavMessageData(&length, &text), errorGNSSNotEnabled);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(GNSS_QueryRxFirmwareVersion(), errorFailed) << "the driver refuses while off";
    std::uint32_t mask = 0;
    EXPECT_EQ(GNSS_GetEnableOutputNavMessages(&mask), errorFailed);
    // The failed getter writes its output as well: mask went in as 0 and comes back as 0x8000.
    EXPECT_EQ(mask, 0x8000u);
    EXPECT_TRUE(inst.gnssTransmitted().empty());

    // A message queued before the switch-on is discarded by it.
    inst.setAuxRecord(0, textWords("$OLD*00\r\n"), true);
    // The old message must be in the library's queue before the receiver is switched on. If it
    // were still on its way, the empty read further down would not show that the switch-on
    // discards it.
    awaitPolls();
    // From here the log collects the writes made by the switch-on alone.
    inst.clearWriteLog();
    ASSERT_EQ(GNSS_SetEnable(true), noError);
    const auto log = inst.writeLog();
    // Both entries address the same register with the same one-bit value; 0x8000 or 0x4000 in the
    // first number tells setting the bit from clearing it.
    const std::pair<std::uint32_t, std::uint16_t> resetOn {0x8000 | b::kGnssControlReg, 1u << b::kGnssResetBit},
        resetOff {0x4000 | b::kGnssControlReg, 1u << b::kGnssResetBit};
    // The search for the release starts at the reset that was found, so a release logged before
    // the reset does not count. If the reset is missing, both checks fail.
    const auto on = std::find(log.begin(), log.end(), resetOn);
    EXPECT_NE(on, log.end()) << "the serial path reset";
    EXPECT_NE(std::find(on, log.end(), resetOff), log.end()) << "and released";
    // The whole text sent since the last clear is compared, so this sentence must be the one thing
    // the switch-on transmits.
    EXPECT_EQ(inst.gnssTransmittedText(), "$PMTK353,1,1,0,0,0*2B\r\n") << "mode 1 selected";
    ASSERT_EQ(GNSS_GetEnable(&flag), noError);
    EXPECT_TRUE(flag);
    // With the receiver on, an empty result is noError, length 0 and a pointer to an empty string.
    // While it was off, the pointer was null.
    ASSERT_EQ(GNSS_GetNavMessageData(&length, &text), noError);
    EXPECT_EQ(length, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");

    // Commands, the receiver's sentences and the antenna.
    inst.clearGnssTransmitted();
    EXPECT_EQ(GNSS_SendControlMessage("$PMTK605*31\r\n", 100000), noError);
    EXPECT_EQ(inst.gnssTransmittedText(), "$PMTK605*31\r\n");
    EXPECT_EQ(GNSS_SendControlMessage(nullptr, 1000), errorParameter);
    inst.setGnssTransmitFull(true);
    // With no room to transmit, the call must give up once the limit in its second argument has
    // passed instead of waiting on. The full state is lifted right after, or the commands that
    // follow would run into it too.
    EXPECT_EQ(GNSS_SendControlMessage("$X", 2000), errorTimeout);
    inst.setGnssTransmitFull(false);
    EXPECT_EQ(GNSS_SetEnableOutputNavMessages(0x80), errorFailed);
    // 3 differs from the mode 1 selected at switch-on, so reading it back shows that the change
    // took effect.
    EXPECT_EQ(GNSS_SetSatSystem(3), noError);
    std::uint32_t mode = 0;
    EXPECT_EQ(GNSS_GetSatSystem(&mode), noError);
    EXPECT_EQ(mode, 3u);
    inst.queueGnssReceive(textWords("$GPTXT,OK*00\r\n"));
    char line[64] = "";
    EXPECT_EQ(GNSS_RetrieveDataMessage(line, sizeof line, 200000), noError);
    // The sentence was queued with its CR and LF; the line handed out ends before them.
    EXPECT_STREQ(line, "$GPTXT,OK*00");
    EXPECT_EQ(GNSS_RetrieveDataMessage(nullptr, 10, 1000), errorParameter);
    ASSERT_EQ(GNSS_SetAntennaPower(true), noError);
    ASSERT_EQ(GNSS_GetAntennaPower(&flag), noError);
    EXPECT_TRUE(flag);

    // Navigation messages from the monitor: whole, and a full one by its length.
    const std::string sentence = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    inst.setAuxRecord(0, textWords(sentence), true);
    // Having no message yet is also noError, so the length has to be tested as well. Polling stops
    // at the first message, which leaves length and text describing it for the checks below.
    ASSERT_TRUE(eventually([&] { return GNSS_GetNavMessageData(&length, &text) == noError && length > 0; }));
    // The sentence has 65 characters and travels in 33 words, the last one padded with a 0 byte.
    // The length must come back as 65 and not 66.
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), sentence);
    EXPECT_STREQ(text, sentence.c_str());
    const std::string full(1024, 'N');
    inst.setAuxRecord(0, textWords(full), true);
    ASSERT_TRUE(eventually([&] { return GNSS_GetNavMessageData(&length, &text) == noError && length > 0; }));
    EXPECT_EQ(length, 1024);
    // A record filled with 1024 characters has no room for a terminator of its own, yet the text
    // handed out must still end with a 0 byte right after them.
    EXPECT_EQ(text[1024], '\0');
    EXPECT_EQ(GNSS_GetNavMessageData(nullptr, &text), errorParameter);

    // 1PPS time stamps: none, then the scripted one once.
    bool valid = true;
    std::uint64_t stamp = 9;
    ASSERT_EQ(GNSS_Get1PPSTimestamp(&valid, &stamp), noError);
    EXPECT_FALSE(valid);
    EXPECT_EQ(stamp, 0u);
    // The stamp is spread over the second to fourth words, lowest first: 0x5678, 0x1234 and 0x0001
    // give 0x000112345678.
    inst.setAuxRecord(4, Words {0, 0x5678, 0x1234, 0x0001, 0}, true);
    // noError alone also means that no stamp has come in, so the wait goes on until valid is set.
    // The successful call takes the stamp, and the next one finds none.
    ASSERT_TRUE(eventually([&] { return GNSS_Get1PPSTimestamp(&valid, &stamp) == noError && valid; }));
    EXPECT_EQ(stamp, 0x000112345678ull);
    ASSERT_EQ(GNSS_Get1PPSTimestamp(&valid, &stamp), noError);
    EXPECT_FALSE(valid) << "read once";
    EXPECT_EQ(GNSS_Get1PPSTimestamp(nullptr, &stamp), errorParameter);
}

TEST_F(GnssExports, Emulated500AuxiliaryData)
{
    auto& inst = connect(1);
    PowerStatusRecord power {};
    // No start call comes before this, and the values checked below are those the emulator reports
    // when nothing has been scripted.
    ASSERT_TRUE(eventually([&] { return POWER_GetStatus(&power) == noError; })) << "monitoring started at connect";
    EXPECT_TRUE(power.externalPowerPresent);
    EXPECT_TRUE(power.batteryPresent);
    EXPECT_DOUBLE_EQ(power.batteryChargeLevel, 87.0);
    EXPECT_TRUE(power.batteryCharging);

    // Stopped: every reader finds nothing (the GNSS readers an empty result).
    ASSERT_EQ(AUX_DATA_StopMonitoring(), noError);
    AUX_DATA_BatteryStatus battery;
    AUX_DATA_GNSSMessage message;
    // The old text here and the stamp {1, 5} below give the empty results something to overwrite.
    std::strcpy(message.text, "stale");
    AUX_DATA_GNSSTimeStamp stamp {1, 5};
    AUX_DATA_Temperature temperature;
    AUX_DATA_ADCDataBlock adc;
    EXPECT_EQ(AUX_DATA_ReadBattery(&battery), errorAuxDataNotAvailable);
    EXPECT_EQ(AUX_DATA_ReadTemperature(&temperature), errorAuxDataNotAvailable);
    EXPECT_EQ(AUX_DATA_ReadADC(&adc), errorAuxDataNotAvailable);
    // The power status is lost along with the battery record, although the same call succeeded
    // before the stop.
    EXPECT_EQ(POWER_GetStatus(&power), errorAuxDataNotAvailable);
    EXPECT_EQ(AUX_DATA_ReadGNSSMessage(&message), noError);
    EXPECT_STREQ(message.text, "");
    EXPECT_EQ(AUX_DATA_ReadGNSSTimeStamp(&stamp), noError);
    EXPECT_EQ(stamp.valid, 0);
    EXPECT_EQ(stamp.timestamp, 0u);
    EXPECT_EQ(AUX_DATA_ReadAllItems(&battery, &message, &stamp, &temperature, &adc), errorAuxDataNotAvailable);

    // Battery absent: no charge and not charging, whatever the other words say.
    inst.setAuxRecord(1, Words {0x0001, 55, 0x0000, 0x0B80, 0, 0, 0});
    Words adcWords(20);
    // Each word holds its own index, so checking word 19 for 19 proves its position as well as the
    // count.
    for (std::size_t i = 0; i < adcWords.size(); ++i)
        adcWords[i] = static_cast<std::uint16_t>(i);
    // Record 2 comes back through AUX_DATA_ReadTemperature and record 3 through AUX_DATA_ReadADC.
    // They are scripted while monitoring is stopped, so the first poll after the start already
    // carries them.
    inst.setAuxRecord(2, Words {21, 22, 23, 24});
    inst.setAuxRecord(3, adcWords);
    ASSERT_EQ(AUX_DATA_StartMonitoring(), noError);
    // The stop emptied the queues, so the first status to arrive comes from the new battery
    // record. Without that, an older one with the battery present could end this wait.
    ASSERT_TRUE(eventually([&] { return POWER_GetStatus(&power) == noError; }));
    EXPECT_TRUE(power.externalPowerPresent);
    EXPECT_FALSE(power.batteryPresent);
    // The second word of the record is 55, but with no battery present the level is given as 0.
    EXPECT_DOUBLE_EQ(power.batteryChargeLevel, 0.0);
    EXPECT_FALSE(power.batteryCharging);
    ASSERT_TRUE(eventually([&] { return AUX_DATA_ReadTemperature(&temperature) == noError; }));
    EXPECT_EQ(temperature.words[3], 24);
    ASSERT_TRUE(eventually([&] { return AUX_DATA_ReadADC(&adc) == noError; }));
    EXPECT_EQ(adc.count, 20);
    EXPECT_EQ(adc.words[19], 19);

    // Only the battery's failure is reported by the read of all items.
    inst.setAuxRecord(1, std::nullopt);
    // Taking the record out of the script does not remove a battery status already decoded; the
    // restart does.
    restartMonitoring();
    // The temperature and ADC records are still scripted, so the error stems from the battery
    // alone. The next step turns this round: with a battery record and neither of the others, the
    // same call answers noError.
    EXPECT_EQ(AUX_DATA_ReadAllItems(&battery, &message, &stamp, &temperature, &adc), errorAuxDataNotAvailable);
    inst.setAuxRecord(1, Words {0x0003, 40, 0x0020, 0x0B80, 1, 2, 3});
    inst.setAuxRecord(2, std::nullopt);
    inst.setAuxRecord(3, std::nullopt);
    restartMonitoring();
    ASSERT_EQ(AUX_DATA_ReadAllItems(&battery, &message, &stamp, &temperature, &adc), noError);
    EXPECT_EQ(battery.words[1], 40);
    EXPECT_EQ(battery.words[6], 3);
    EXPECT_EQ(AUX_DATA_ReadAllItems(nullptr, &message, &stamp, &temperature, &adc), errorParameter);

    // A malformed block decodes to nothing and the monitor goes on.
    inst.setAuxRawBlock(Words {0, 0x1F, 1, 0xFFFF, 0x0003});
    restartMonitoring();
    // The battery record scripted earlier is still in place, and the restart has emptied the
    // queues. A successful read therefore has to come from a regular block decoded after the
    // restart.
    ASSERT_TRUE(eventually([&] { return AUX_DATA_ReadBattery(&battery) == noError; }));
}

TEST_F(GnssExports, MonitoringOffAtConnectWhenDisabled)
{
    // Has to come before connect(), because the setting takes effect at the moment of connecting.
    ASSERT_EQ(AUX_DATA_SetEnableOnConnect(false), noError);
    auto& inst = connect(1);
    const std::size_t before = inst.auxRequests();
    // That something does not happen cannot be waited for with eventually(), so the request count
    // is compared across a fixed pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(inst.auxRequests(), before) << "no polls";
    PowerStatusRecord power;
    // The answer differs from the 300 family's errorMonitoringNotSupported: the monitor exists but
    // has delivered nothing. An explicit start below gets it going in spite of the setting.
    EXPECT_EQ(POWER_GetStatus(&power), errorAuxDataNotAvailable);
    ASSERT_EQ(AUX_DATA_StartMonitoring(), noError);
    EXPECT_TRUE(eventually([&] { return POWER_GetStatus(&power) == noError; }));
}

TEST_F(GnssExports, Emulated500DataStreamText)
{
    auto& inst = connect(1);
    std::int32_t length = -1;
    char* text = nullptr;
    ASSERT_EQ(DEVICE_GetGnssRxMessageDataFromDataStream(&length, &text), noError);
    EXPECT_EQ(length, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(DEVICE_GetGnssRxMessageDataFromDataStream(nullptr, &text), errorParameter);

    const std::string sentence = "$GPZDA,201530.00,04,07,2002,00,00*60\r\n";
    // The text travels in the footers of the data stream, so the instrument has to be running for
    // it to arrive.
    ASSERT_EQ(DEVICE_Run(), noError);
    inst.setFooterGnssText(sentence);
    std::string got;
    // The text may come in several pieces, so each call appends what it gets, by length. The wait
    // ends at the expected size or above; surplus or repeated text then fails the comparison below
    // instead of running into the time limit.
    ASSERT_TRUE(eventually([&] {
        if (DEVICE_GetGnssRxMessageDataFromDataStream(&length, &text) == noError && length > 0)
            got.append(text, static_cast<std::size_t>(length));
        return got.size() >= sentence.size();
    }));
    EXPECT_EQ(got, sentence);
    DEVICE_Stop();
}

// ---- the GNSS handler -------------------------------------------------------------------------

const std::string kRmc = "$GPRMC,081530.00,A,5230.000,N,01320.000,E,0.0,0.0,150726,,*3F\r\n";
// Must agree with the time 081530 and the date 150726 in kRmc: midnight of that day is 1784073600,
// and 8 h 15 min 30 s add 29730. Change the two together.
constexpr std::int64_t kRmcSecond = 1784103330;  // 2026-07-15 08:15:30 UTC

// The 300 family: sentences fed by the client, 1PPS marks in the frames (producer event 2).
TEST_F(GnssExports, Emulated300HandlerAlignsFromFedSentencesAndFrameMarks)
{
    auto& inst = connect(0);
    bool flag = true;
    ASSERT_EQ(GNSS_GetStatusRxLock(&flag), noError);
    EXPECT_FALSE(flag);
    ASSERT_EQ(CONFIG_GetEnableGnssTimeRefAlign(&flag), noError);
    EXPECT_FALSE(flag) << "off on the 300 family until asked";
    ASSERT_EQ(CONFIG_SetEnableGnssTimeRefAlign(true), noError);
    ASSERT_EQ(CONFIG_GetEnableGnssTimeRefAlign(&flag), noError);
    EXPECT_TRUE(flag);
    EXPECT_EQ(GNSS_SetDataExternalNavMessage(nullptr), errorParameter);
    // A single fed sentence is enough for the lock. It is processed in the background, hence the
    // wait that follows.
    ASSERT_EQ(GNSS_SetDataExternalNavMessage(kRmc.c_str()), noError);
    ASSERT_TRUE(eventually([&] { return GNSS_GetStatusRxLock(&flag) == noError && flag; }));

    ASSERT_EQ(DEVICE_Run(), noError);
    inst.setTriggerMarks(2000, 4000);
    // The sentence is fed again on each pass, since alignment needs a sentence and a frame mark to
    // come together and the marks arrive at their own pace.
    ASSERT_TRUE(eventually([&] {
        GNSS_SetDataExternalNavMessage(kRmc.c_str());
        return CONFIG_GetStatusGnssTimeRefAlign(&flag) == noError && flag;
    }));
    DEVICE_Stop();
    std::int64_t seconds = 0;
    std::uint64_t ns = 1, ts = 0;
    ASSERT_EQ(REFTIME_GetReferenceTime(&seconds, &ns, &ts), noError);
    // A mark belongs to the start of the second after the one named in the sentence, so the
    // reference is one second later with 0 nanoseconds.
    EXPECT_EQ(seconds, kRmcSecond + 1);
    EXPECT_EQ(ns, 0u);
    EXPECT_NE(ts, 0u);
    std::uint32_t source = 0;
    ASSERT_EQ(REFTIME_GetReferenceTimeSource(&source), noError);
    // 2 stands apart from 3, a reference set by the caller, and 1, the system clock, which the
    // ReferenceTime test checks.
    EXPECT_EQ(source, 2u);
    EXPECT_EQ(GNSS_SetEnableDebugOutput(0, nullptr), noError);
}

// The 500/600 family: scripted text and 1PPS records; the correction modes through the
// exports, and a receiver switched off ends the correction.
TEST_F(GnssExports, Emulated500HandlerAlignsAndCorrects)
{
    auto& inst = connect(1);
    ASSERT_EQ(GNSS_SetEnable(true), noError);
    bool flag = false;
    ASSERT_EQ(CONFIG_GetEnableGnssTimeRefAlign(&flag), noError);
    EXPECT_TRUE(flag) << "on for the 500/600 family";
    EXPECT_EQ(GNSS_SetDataExternalNavMessage(kRmc.c_str()), noError) << "accepted, not used";
    inst.setAuxRecord(0, textWords(kRmc));
    ASSERT_TRUE(eventually([&] { return GNSS_GetStatusRxLock(&flag) == noError && flag; }));
    // The edge after the sentence (a repeated stamp is one edge).
    const std::uint64_t stamp = 0x0001'1234'5678ull;
    // Sent once the lock shows that the sentence has been decoded. The edge has to follow the
    // sentence, because it is given the sentence's second plus one.
    inst.setAuxRecord(4, Words {0, 0x5678, 0x1234, 0x0001, 0});
    ASSERT_TRUE(eventually([&] { return CONFIG_GetStatusGnssTimeRefAlign(&flag) == noError && flag; }));
    std::int64_t seconds = 0;
    std::uint64_t ns = 1, ts = 0;
    ASSERT_EQ(REFTIME_GetReferenceTime(&seconds, &ns, &ts), noError);
    EXPECT_EQ(seconds, kRmcSecond + 1);
    EXPECT_EQ(ts, stamp);

    // Modes: only while GNSS is the frequency reference.
    std::uint32_t mode = 9, state = 9, value = 9;
    // Refused while the frequency reference is not GNSS. After the source is set to 2 below, mode
    // 2 is accepted but 1 and 5 are still refused, so the value is checked as well as the source.
    EXPECT_EQ(CONFIG_SetModeGnssFreqRefCorrection(4), errorParameter);
    ASSERT_EQ(CONFIG_GetModeGnssFreqRefCorrection(&mode), noError);
    EXPECT_EQ(mode, 0u);
    ASSERT_EQ(CONFIG_SetFrequencyReferenceSource(2), noError);
    std::uint32_t source = 0;
    ASSERT_EQ(CONFIG_GetFrequencyReferenceSource(&source), noError);
    EXPECT_EQ(source, 2u);
    EXPECT_EQ(CONFIG_SetModeGnssFreqRefCorrection(1), errorParameter);
    EXPECT_EQ(CONFIG_SetModeGnssFreqRefCorrection(5), errorParameter);
    ASSERT_EQ(CONFIG_SetModeGnssFreqRefCorrection(2), noError);
    ASSERT_EQ(CONFIG_GetModeGnssFreqRefCorrection(&mode), noError);
    EXPECT_EQ(mode, 2u);
    // Correction starts in the background. Waiting for state 1 makes sure that it is running
    // before the receiver is switched off, so the later state 0 is a real change.
    ASSERT_TRUE(eventually(
        [&] { return CONFIG_GetStatusGnssFreqRefCorrection(&state, &value) == noError && state == 1 && value == 0; }));
    // Switched off while correcting: OFF in the next pass, with no offsets.
    ASSERT_EQ(GNSS_SetEnable(false), noError);
    ASSERT_TRUE(eventually(
        [&] { return CONFIG_GetStatusGnssFreqRefCorrection(&state, &value) == noError && state == 0 && value == 0; }));
    double f = 0, p = 0;
    ASSERT_EQ(CONFIG_GetStatusGnssFreqRefCorrectionOffset(&f, &p), noError);
    // -1e13 is what both offsets hold when there is none to report. It is a fixed value and not a
    // computed one, so an exact comparison of doubles is in order.
    EXPECT_EQ(f, -1e13);
    EXPECT_EQ(p, -1e13);
    // Leaving GNSS as the frequency reference also resets the correction mode, from the 2 set
    // above to 0.
    ASSERT_EQ(CONFIG_SetFrequencyReferenceSource(0), noError);
    ASSERT_EQ(CONFIG_GetModeGnssFreqRefCorrection(&mode), noError);
    EXPECT_EQ(mode, 0u);
}

}  // namespace
