// Record mode with the fake radio: the worker, channel set-up, block delivery, time stamps,
// recovery from stalls and stream errors, and adjustments.
#include "plugin_fixture.hpp"

#include <platform/clock.hpp>

using namespace kvx::sdrtap;
using namespace kvx::sdrtap::test;
using kvx::platform::ManualClock;
using kvx::platform::ScopedClock;

namespace {

// The 100 ns ticks from 1601-01-01 to 1970-01-01: 134774 days of 864000000000 ticks.
constexpr uint64_t kFileTimeEpoch = 116444736000000000ull;

class SdrTapRecord : public PluginTest {
protected:
    // Turns the manual clock's system time into 100 ns ticks since 1601. 1750000000 s is
    // 17500000000000000 ticks, and with the epoch added 133944736000000000.
    static uint64_t fileTime(const ManualClock& c)
    {
        return kFileTimeEpoch +
            static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(c.systemNow().time_since_epoch()).count() /
                   100);
    }
    // The steady clock in the same 100 ns unit, but with no epoch added.
    static uint64_t counter(const ManualClock& c)
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(c.steadyNow().time_since_epoch()).count() / 100);
    }
};

// Blocks of 65536 are cut from receive calls of 20000 samples, so block and call borders don't
// line up. That is what tests the carry-over of samples and the time stamps inside a call.
TEST_F(SdrTapRecord, DirectBlocksAreContiguousAndTimeStamped)
{
    ManualClock clock;
    clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
    ScopedClock use(clock);
    // Declared after the clock objects so that it is destroyed before them. If an ASSERT leaves
    // the test early, the workers are stopped while the clock they read still exists.
    WorkersStopFirst stopFirst;
    FakeRadioConfig cfg;
    cfg.rates = {{250000, 250000, 0}, {1000000, 1000000, 0}, {20e6, 20e6, 0}};
    cfg.chunk = 20000;
    auto radio = defineRadio(0, "10.0.0.2", cfg);
    // The worker goes on delivering until the stop, so more than four blocks may come. The checks
    // below count samples from 0 and therefore need the first four.
    host.keepOnly(4);
    RecordParams p = record(0, 0, 1000000, 65536, 100000000);
    ASSERT_EQ(startSdrRecord(&p), 0);
    ASSERT_TRUE(host.waitBlocks(4));
    EXPECT_EQ(stopSdrRecord(0, 0), 0);
    EXPECT_FALSE(workerAlive(0));  // the last channel's stop joins the worker

    const auto blocks = host.blocks();
    uint64_t k = 0;
    for (size_t b = 0; b < 4; ++b) {
        SCOPED_TRACE(b);
        const BlockDescriptor& bd = blocks[b].bd;
        EXPECT_EQ(bd.word0, 5u);
        EXPECT_EQ(bd.echo, 0xE000u);
        EXPECT_EQ(bd.kind, SDRTAP_BLOCK_RECORD);
        EXPECT_EQ(bd.count, 65536u);
        EXPECT_EQ(bd.sampleRate, 1000000u);
        EXPECT_EQ(bd.centerFrequency, 100000000u);
        EXPECT_EQ(bd.bandwidth, 500000u);
        EXPECT_EQ(bd.gain, 20);
        // Each block starts after the last sample of the one before, scaled by 20.
        ASSERT_EQ(blocks[b].samples.size(), 65536u);
        for (const auto& s : blocks[b].samples) {
            // The sample number k is split in two so that each part stays small enough for a float
            // to hold exactly: k = 262143 gives 20 * 62143 and 20 * 2. This allows an exact
            // comparison, and a lost or doubled sample shows up at once.
            ASSERT_EQ(s, std::complex<float>(20.0f * (k % 100000), 20.0f * (k / 100000))) << k;
            ++k;
        }
        // Time of the receive call that brought the first sample, plus its position there.
        const uint64_t pos = (b * 65536) % 20000;
        // Block 1 starts at sample 65536, which is 5536 samples into its receive call (65536 - 3 *
        // 20000). At 1 MHz a sample lasts 10 ticks, so the block is stamped 55360 ticks after the
        // call. The clock isn't advanced in this test, so the same base time holds for the four
        // blocks.
        EXPECT_NEAR(static_cast<double>(bd.fileTime), static_cast<double>(fileTime(clock) + pos * 10), 1.0);
        EXPECT_NEAR(static_cast<double>(bd.counterTime), static_cast<double>(counter(clock) + pos * 10), 1.0);
    }
    // Highest rate 20 MHz, 100 MHz wanted: the oscillator goes to 99.975 MHz.
    EXPECT_DOUBLE_EQ(radio->freqOf(0), 100e6);
    EXPECT_DOUBLE_EQ(radio->lastTune(0).loOffset, -25000.0);
    EXPECT_EQ(radio->antennaOf(0), "TX/RX");
    EXPECT_EQ(radio->countCalls("iqbalance off"), 1u);
    EXPECT_EQ(radio->countCalls("clock internal"), 1u);
    EXPECT_EQ(backend->opens().back(), "addr=10.0.0.2,num_recv_frames=32,num_send_frames=32");
}

// The block length counts samples after resampling: 65536 at 288000 take about 56889 samples at
// 250000 from the radio.
TEST_F(SdrTapRecord, ResampledBlocksAreFullLength)
{
    auto radio = defineRadio(0, "10.0.0.2");  // offers 250000: chain 250000 -> 288000
    host.keepOnly(3);
    RecordParams p = record(0, 0, 288000, 65536);
    ASSERT_EQ(startSdrRecord(&p), 0);
    ASSERT_TRUE(host.waitBlocks(3));
    for (const Block& b : host.blocks()) {
        // Resampling may leave a block up to 10 samples short of 65536.
        EXPECT_GE(b.bd.count, 65526u);
        EXPECT_EQ(b.bd.sampleRate, 288000u);
    }
    // The radio itself runs at 250000, while the descriptor names the 288000 that the host asked
    // for.
    EXPECT_EQ(radio->countCalls("rate 0 250000"), 1u);
}

// Both 128000 and 250000 could feed the 288000 output; the lower one must be chosen.
TEST_F(SdrTapRecord, SmallestCoveredInputRateFeedsTheResampler)
{
    FakeRadioConfig cfg;
    cfg.rates = {{128000, 128000, 0}, {250000, 250000, 0}};
    auto radio = defineRadio(0, "10.0.0.2", cfg);
    {
        // Rate entries covering both 128000 and 250000.
        updateList([](DeviceListRecord& l) {
            DeviceEntry& e = l.entries[0];
            // The new entry is added at the end, so 128000 can't win just by being listed first.
            // It has to be there before startSdrRecord(), as the worker's choice depends on it.
            e.rates[e.rateCount++] = RateEntry {3, 0, 0, 128000, 128000, 100000, 10000};
        });
    }
    RecordParams p = record(0, 0, 288000, 65536);
    ASSERT_EQ(startSdrRecord(&p), 0);
    ASSERT_TRUE(host.waitBlocks(1));
    EXPECT_EQ(radio->countCalls("rate 0 128000"), 1u);
}

// An overflow is survived, while alignment errors, broken chains and exceptions close the channel.
// Of the four, only the exception reaches the host as a status.
TEST_F(SdrTapRecord, StreamErrorsAndFailures)
{
    struct Case {
        const char* name;
        RxAction action;
        bool keepsRunning;
        const char* status;
    };
    const Case cases[] = {
        {"alignment", {RxAction::Error, 100, 12, ""}, false, nullptr},
        {"broken chain", {RxAction::Error, 100, 4, ""}, false, nullptr},
        {"overflow", {RxAction::Error, 100, 8, ""}, true, nullptr},
        {"exception", {RxAction::Throw, 0, 0, "usb gone"}, false, "usb gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        auto radio = defineRadio(0, "10.0.0.2");
        // 1000 good samples come before the action. With the 100 that an error brings along that
        // makes 1100, well short of a 4096 block, so a channel that closes must have delivered
        // none.
        radio->script(0, {{RxAction::Samples, 1000, 0, ""}, c.action});
        RecordParams p = record(0, 0, 1000000, 4096);
        ASSERT_EQ(startSdrRecord(&p), 0);
        if (c.keepsRunning) {
            ASSERT_TRUE(host.waitBlocks(3));
            EXPECT_TRUE(workerAlive(0));
        } else {
            // No stop is called here: the worker has to end by itself.
            ASSERT_TRUE(waitWorkerEnd(0));  // the only channel closed: the worker ends
            EXPECT_EQ(host.blockCount(), 0u);
        }
        const auto st = host.statuses();
        if (c.status) {
            ASSERT_EQ(st.size(), 1u);
            EXPECT_EQ(text(st[0].message, 128), c.status);
            EXPECT_EQ(st[0].echo, 0xE000u);
        } else {
            EXPECT_TRUE(st.empty());
        }
    }
}

// A stalled stream is restarted three times; the fourth stall in a row closes the streams and
// opens the radio anew. Time moves only through advance(), so the test doesn't sit through the
// real timeouts.
TEST_F(SdrTapRecord, StalledStreamRestartsThenReconnects)
{
    ManualClock clock;
    ScopedClock use(clock);
    WorkersStopFirst stopFirst;
    auto radio = defineRadio(0, "10.0.0.2");
    RecordParams p = record(0, 0, 1000000, 4096);
    ASSERT_EQ(startSdrRecord(&p), 0);
    ASSERT_TRUE(host.waitBlocks(1));
    radio->setStalled(true);
    const size_t opensBefore = backend->opens().size();
    for (size_t i = 1; i <= 4; ++i) {
        // Counted before the clock moves; counted afterwards, a quick worker might already have
        // restarted and the wait below would miss it.
        const size_t starts = radio->countCalls("stream 0 97");
        // One jump of 3001 ms must set off one recovery step. The worker acts on its own thread,
        // so the result is waited for.
        clock.advance(std::chrono::milliseconds(3001));
        ASSERT_TRUE(eventually([&] { return radio->countCalls("stream 0 97") > starts; })) << i;
        // The fourth step prints the reconnect message instead, so the restart count is only
        // compared for the first three.
        if (i <= 3) {
            EXPECT_EQ(consoleCount("No IQ data, restart stream!"), i);
        }
    }
    EXPECT_EQ(consoleCount("No IQ data, close all streams, reconnect to device and restart streams!"), 1u);
    EXPECT_EQ(backend->opens().size(), opensBefore + 1);  // the radio was opened anew
    // Data again: blocks flow and the channel keeps running.
    const size_t blocks = host.blockCount();
    radio->setStalled(false);
    // Two more blocks than were counted during the stall show that data really flows again.
    ASSERT_TRUE(host.waitBlocks(blocks + 2));
    EXPECT_TRUE(workerAlive(0));
}

// Both channels of a device share one worker. Stopping channel 0 must leave it running for channel
// 1, and only the second stop ends it.
TEST_F(SdrTapRecord, TwoChannelsStopOneThenTheOther)
{
    FakeRadioConfig cfg;
    cfg.channels = 2;
    auto radio = defineRadio(0, "10.0.0.2", cfg);
    RecordParams p0 = record(0, 0, 1000000, 4096), p1 = record(0, 1, 1000000, 4096);
    ASSERT_EQ(startSdrRecord(&p0), 0);
    ASSERT_EQ(startSdrRecord(&p1), 0);
    auto countFor = [&](uint32_t ch) { return host.channelBlocks(ch); };
    ASSERT_TRUE(eventually([&] { return countFor(0) >= 2 && countFor(1) >= 2; }));
    EXPECT_EQ(stopSdrRecord(0, 0), 0);
    EXPECT_EQ(plugin().slots[0].ch[0].state.load(), static_cast<uint32_t>(Idle));
    // Taken after channel 0 has stopped, so the three further blocks prove that channel 1 kept
    // going.
    const size_t ch1 = countFor(1);
    ASSERT_TRUE(eventually([&] { return countFor(1) >= ch1 + 3; }));
    EXPECT_TRUE(workerAlive(0));
    EXPECT_EQ(stopSdrRecord(0, 1), 0);
    EXPECT_FALSE(workerAlive(0));
}

// Shows two ways to fail: a bad name is refused at once with -104, while a bad version is accepted
// with 0 and fails later in the worker.
TEST_F(SdrTapRecord, StartChecks)
{
    defineRadio(0, "10.0.0.2");
    RecordParams shortName = record(0, 0, 1000000, 4096, 100000000, "radio1:0");  // "radio1": 6
    EXPECT_EQ(startSdrRecord(&shortName), -104);
    // Seven characters before the colon are enough where six were not.
    RecordParams seven = record(0, 0, 1000000, 4096, 100000000, "radio12:0");
    EXPECT_EQ(startSdrRecord(&seven), 0);
    ASSERT_TRUE(host.waitBlocks(1));
    EXPECT_EQ(stopSdrRecord(0, 0), 0);

    // Accepted, but the old version never opens; the host hears of it.
    RecordParams v5 = record(0, 0, 1000000, 4096);
    v5.version = 5;
    EXPECT_EQ(startSdrRecord(&v5), 0);
    // The state and the status are written by the worker, so its end is awaited before they are
    // read.
    ASSERT_TRUE(waitWorkerEnd(0));
    EXPECT_EQ(plugin().slots[0].ch[0].state.load(), static_cast<uint32_t>(Idle));
    ASSERT_EQ(host.statuses().size(), 1u);
    EXPECT_EQ(text(host.statuses()[0].message, 128), "Unsupported record parameter version");
}

// The start returns 0 because the radio is opened later, in the worker. The reason for the failure
// must then be found twice, in the slot's error text and in exactly one status to the host.
TEST_F(SdrTapRecord, FailedOpensLeaveTextAndOneStatus)
{
    struct Case {
        const char* name;
        size_t channels;
        double rateError;
        uint32_t channel;
        const char* text;
    };
    // Channels count from 0 in the parameters and from 1 in the texts: channel 2 on a two-channel
    // radio gives "3/2", and channel 0 gives "RX:1". The rate error is a factor: 1000000 * 1.001 =
    // 1001000, which is too far off to be accepted.
    const Case cases[] = {
        {"channel beyond radio", 2, 1.0, 2, "addr=10.0.0.2: Can not start record on channel: 3/2"},
        {"rate read-back off", 1, 1.001, 0, "addr=10.0.0.2:RX:1:Sample rate error: 1001000.00/1000000.00 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        FakeRadioConfig cfg;
        cfg.channels = c.channels;
        cfg.rateError = c.rateError;
        defineRadio(0, "10.0.0.2", cfg);
        RecordParams p = record(0, c.channel, 1000000, 4096);
        EXPECT_EQ(startSdrRecord(&p), 0);
        ASSERT_TRUE(waitWorkerEnd(0));
        EXPECT_EQ(errorText(plugin().slots[0]), c.text);
        ASSERT_EQ(host.statuses().size(), 1u);
        EXPECT_EQ(text(host.statuses()[0].message, 128), c.text);
        EXPECT_EQ(host.blockCount(), 0u);
    }
}

TEST_F(SdrTapRecord, AntennaOption)
{
    struct Case {
        uint64_t value;
        std::vector<std::string> antennas;
        const char* expected;
    };
    // The option value is an index into the radio's antenna list: 1 picks "B" from A, B, C. A
    // value past the end, such as 5, falls back to the first antenna.
    const Case cases[] = {
        {0, {"TX/RX", "RX2"}, "TX/RX"}, {1, {"TX/RX", "RX2"}, "RX2"}, {1, {"A", "B", "C"}, "B"},
        {2, {"A", "B", "C"}, "C"},      {5, {"A", "B", "C"}, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        restart();
        FakeRadioConfig cfg;
        cfg.antennas = c.antennas;
        auto radio = defineRadio(0, "10.0.0.2", cfg);
        {
            // Every case reads the option from the entry, as a TX/RX + RX2 radio has it.
            updateList([](DeviceListRecord& l) {
                DeviceEntry& e = l.entries[0];
                std::snprintf(e.options[0].text, sizeof e.options[0].text, "%s", kAntennaOption);
                e.optionCount = 1;
            });
        }
        RecordParams p = record(0, 0, 1000000, 4096);
        // The value belongs to the option at the same index in the entry, here the antenna option
        // written above.
        p.options[0] = c.value;
        ASSERT_EQ(startSdrRecord(&p), 0);
        ASSERT_TRUE(host.waitBlocks(1));
        EXPECT_EQ(radio->antennaOf(0), c.expected);
    }
}

TEST_F(SdrTapRecord, AdjustFrequencyAndGainThroughTheWorker)
{
    auto radio = defineRadio(0, "10.0.0.2");
    RecordParams p = record(0, 0, 1000000, 4096, 100000000);
    ASSERT_EQ(startSdrRecord(&p), 0);
    ASSERT_TRUE(host.waitBlocks(1));

    AdjustParams a {};
    a.device = 0;
    a.channel = 0;
    // kNoFreq and kNoGain mean "leave as it is", so this request asks for no change at all.
    a.frequency = kNoFreq;
    a.gain = kNoGain;
    // Taken after the first block, when the set-up calls to the radio are done, so an equal count
    // means that the adjustment didn't touch the radio.
    const size_t calls = radio->calls().size();
    EXPECT_EQ(adjustSdr(&a), 0);
    EXPECT_EQ(radio->calls().size(), calls);  // nothing changed

    a.frequency = 100100000;
    a.gain = 33;
    EXPECT_EQ(adjustSdr(&a), 0);
    // Checked without waiting: adjustSdr() must not return before the worker has applied the
    // change.
    EXPECT_DOUBLE_EQ(radio->freqOf(0), 100100000.0);
    EXPECT_DOUBLE_EQ(radio->gainOf(0), 33.0);

    AdjustParams rb {};
    rb.device = 0;
    rb.channel = 0;
    // With readBack set, the frequency travels the other way: it starts at 0 here and is filled in
    // by the call.
    rb.readBack = 1;
    rb.gain = kNoGain;
    EXPECT_EQ(adjustSdr(&rb), 0);
    EXPECT_EQ(rb.frequency, 100100000u);

    // Outside the shared oscillator's band, or outside the gain range: -100.
    a.frequency = 900000000;
    a.gain = kNoGain;
    EXPECT_EQ(adjustSdr(&a), -100);
    a.frequency = kNoFreq;
    a.gain = 99;
    EXPECT_EQ(adjustSdr(&a), -100);

    // Blocks after the change carry the new frequency.
    const size_t n = host.blockCount();
    ASSERT_TRUE(host.waitBlocks(n + 2));
    // Still 100.1 MHz, so the refused request for 900 MHz has left nothing behind.
    EXPECT_EQ(host.lastBlock().centerFrequency, 100100000u);
}

}  // namespace
