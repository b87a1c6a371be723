// Scan and scan-demodulation modes with the fake radio.
#include "plugin_fixture.hpp"

#include <cmath>
#include <future>

using namespace kvx::sdrtap;
using namespace kvx::sdrtap::test;

namespace {

class SdrTapScan : public PluginTest {
protected:
    // Default radio: 250000 S/s has the rate entry {3, 250000, 100000, 10000}.
    std::shared_ptr<FakeRadio> startSweep(uint32_t blockLength = 4096, uint64_t rate = 250000, uint64_t bw = 100000)
    {
        // The entry's margin of 10000 is taken off both sides, so a 100 kHz bandwidth moves 100 -
        // 2 * 10 = 80 kHz per step, and the 1 MHz width takes 13 steps.
        auto radio = defineRadio(0, "10.0.0.2");
        ScanParams p = scan(0, 0, rate, bw, blockLength);
        EXPECT_EQ(startSdrScanRecord(&p), 0);
        return radio;
    }
    // Waits for `n` blocks and returns their descriptors (all kept).
    std::vector<BlockDescriptor> sweepBlocks(size_t n)
    {
        // EXPECT is used because ASSERT cannot leave a function that returns a value; callers
        // check the size before indexing. n must stay within the 64 blocks the host keeps.
        EXPECT_TRUE(host.waitBlocks(n));
        std::vector<BlockDescriptor> out;
        for (const Block& b : host.blocks())
            out.push_back(b.bd);
        return out;
    }
    // The first step is centred half a step inside the lower edge: 99.5 + 0.04 = 99.54 MHz. Step
    // 12 is 99.54 + 12 * 0.08 = 100.50 MHz.
    static uint64_t stepFreq(int i) { return 99540000u + 80000u * static_cast<uint64_t>(i); }
};

TEST_F(SdrTapScan, SweepsThePartsExample)
{
    auto radio = startSweep();
    // 27 blocks are two whole sweeps of 13 and the first step of a third, so the wrap is seen
    // twice.
    const auto blocks = sweepBlocks(27);
    ASSERT_GE(blocks.size(), 27u);
    for (size_t i = 0; i < 27; ++i) {
        SCOPED_TRACE(i);
        const BlockDescriptor& bd = blocks[i];
        EXPECT_EQ(bd.kind, SDRTAP_BLOCK_SWEEP);
        EXPECT_EQ(bd.centerFrequency, stepFreq(static_cast<int>(i % 13)));  // 99.54 .. 100.50 MHz, then again
        EXPECT_EQ(bd.sampleRate, 250000u);
        EXPECT_EQ(bd.bandwidth, 100000u);
        EXPECT_EQ(bd.bandwidth2, 100000u);
        EXPECT_EQ(bd.count, 4096u);
        EXPECT_EQ(bd.echo, 0x5C00u);
        EXPECT_EQ(bd.gain, 10);
    }
    EXPECT_EQ(blocks[12].centerFrequency, 100500000u);
    // The shared oscillator sits at the sweep centre; each step tunes by offset.
    const TuneRequest t = radio->lastTune(0);
    // Target plus offset stays at 100 MHz: a target of 99.54 MHz needs an offset of 460 kHz.
    EXPECT_DOUBLE_EQ(t.loOffset, 100e6 - t.targetFreq);
    // Every step: settle (rate / 13) plus one block, samples-and-done.
    const auto cmds = radio->commands(0);
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].mode, StreamMode::NumSampsAndDone);
    // Integer division gives 19230 settling samples, so 23326 in total.
    EXPECT_EQ(cmds[1].numSamps, 250000u / 13 + 4096u);
}

TEST_F(SdrTapScan, DemodRequestsAreServedOnePerSweep)
{
    startSweep();
    // A first block shows the channel is scanning, which a demodulation request needs.
    ASSERT_TRUE(host.waitBlocks(1));
    DemodRequest r {};
    r.valid = 1;
    r.device = 0;
    r.channel = 0;
    // The pass fields hold distinct values so that a swapped pair would show in the block below.
    r.pass16 = 0x1616;
    r.pass24 = 0x24;
    r.pass32 = 0x3232;
    r.centerFrequency = 100200000;
    r.pass48 = 48000;
    r.bandwidth = 12500;
    r.blockLength = 2048;
    r.sampleRate = 250000;
    r.pass80 = 0x80;
    for (int i = 0; i < 16; ++i)
        r.pass84[i] = static_cast<uint8_t>(i + 1);
    r.gain = 5;
    ASSERT_EQ(startSdrScanDemodRecord(&r), 0);
    // Queued straight after the first, so both wait in the ring together and the order of service
    // can be checked.
    r.centerFrequency = 100300000;
    ASSERT_EQ(startSdrScanDemodRecord(&r), 0);

    std::vector<size_t> demod;
    ASSERT_TRUE(eventually([&] {
        demod.clear();
        const auto blocks = host.blocks();
        for (size_t i = 0; i < blocks.size(); ++i)
            if (blocks[i].bd.kind == SDRTAP_BLOCK_DEMOD)
                demod.push_back(i);
        // One more block after the second result is required, because the loop below reads
        // blocks[k + 1]. Both results must fall within the 64 blocks the host keeps.
        return demod.size() == 2 && blocks.size() > demod[1] + 1;
    }));
    const auto blocks = host.blocks();
    const BlockDescriptor& d = blocks[demod[0]].bd;
    EXPECT_EQ(d.centerFrequency, 100200000u);
    EXPECT_EQ(d.sampleRate, 250000u);
    EXPECT_EQ(d.bandwidth, 12500u);
    // A demodulation block takes bandwidth2 from pass48, whereas a sweep block repeats its
    // bandwidth there.
    EXPECT_EQ(d.bandwidth2, 48000u);
    EXPECT_EQ(d.count, 2048u);
    EXPECT_EQ(d.gain, 5);
    // The numbers in the field names differ between request and block: pass24 arrives in pass84,
    // pass32 in pass88, pass16 in pass96, pass80 in pass104 and the 16 bytes of pass84 in pass108.
    EXPECT_EQ(d.pass84, 0x24u);
    EXPECT_EQ(d.pass88, 0x3232u);
    EXPECT_EQ(d.pass96, 0x1616u);
    EXPECT_EQ(d.pass104, 0x80u);
    EXPECT_EQ(d.pass108[15], 16);
    EXPECT_EQ(blocks[demod[1]].bd.centerFrequency, 100300000u);
    // Each is served right after a sweep's last step, and the sweep starts again;
    // the second waits for the next sweep.
    for (size_t k : demod) {
        ASSERT_GT(k, 0u);
        EXPECT_EQ(blocks[k - 1].bd.centerFrequency, 100500000u);
        EXPECT_EQ(blocks[k + 1].bd.centerFrequency, 99540000u);
        EXPECT_EQ(blocks[k + 1].bd.kind, SDRTAP_BLOCK_SWEEP);
        EXPECT_EQ(blocks[k + 1].bd.pass96, 0u);
    }
    // The first result plus a full sweep of 13 steps.
    EXPECT_EQ(demod[1] - demod[0], 14u);
}

TEST_F(SdrTapScan, NewParametersGainAndFrequencyWhileRunning)
{
    auto radio = startSweep();
    ASSERT_TRUE(host.waitBlocks(2));
    // A frequency change on a scanning channel fails; a gain change applies from the next step.
    AdjustParams a {};
    a.device = 0;
    a.channel = 0;
    a.frequency = 100000000;
    // kNoGain and kNoFreq mark the value to leave alone, so each call tests one change by itself.
    a.gain = kNoGain;
    EXPECT_EQ(adjustSdr(&a), -100);
    a.frequency = kNoFreq;
    a.gain = 30;
    EXPECT_EQ(adjustSdr(&a), 0);
    const size_t n = host.blockCount();
    // Two more blocks, since the one under way at the change may still carry the old gain.
    ASSERT_TRUE(host.waitBlocks(n + 2));
    EXPECT_EQ(host.lastBlock().gain, 30);
    EXPECT_GE(radio->countCalls("gain 0 30"), 1u);

    // New sweep parameters restart the sweep at their first frequency.
    ScanParams p = scan(0, 0, 250000, 100000, 4096);
    p.centerFrequency = 101000000;
    p.echo = 0x777;
    EXPECT_EQ(startSdrScanRecord(&p), 0);
    // The new echo tells blocks of the new sweep from those of the old one.
    ASSERT_TRUE(eventually([&] { return host.lastBlock().echo == 0x777u; }));
    const size_t m = host.blockCount();
    // More than one full sweep, so the steps have wrapped at least once within the new range.
    ASSERT_TRUE(host.waitBlocks(m + 14));
    const BlockDescriptor last = host.lastBlock();
    // The sweep keeps running, so the last block may be from any step. It is checked by range and
    // by the 80 kHz grid from 101 - 0.46 = 100.54 MHz.
    EXPECT_GE(last.centerFrequency, 100540000u);
    EXPECT_LE(last.centerFrequency, 101500000u);
    EXPECT_EQ((last.centerFrequency - 100540000u) % 80000u, 0u);
}

TEST_F(SdrTapScan, OtherModeIsRefusedWithAStatus)
{
    FakeRadioConfig cfg;
    // The second channel is free, so the refusals come from the scan on channel 0 and not from a
    // busy channel.
    cfg.channels = 2;
    defineRadio(0, "10.0.0.2", cfg);
    ScanParams sp = scan(0, 0, 250000, 100000, 4096);
    ASSERT_EQ(startSdrScanRecord(&sp), 0);
    ASSERT_TRUE(host.waitBlocks(1));
    RecordParams rp = record(0, 1, 1000000, 4096);
    EXPECT_EQ(startSdrRecord(&rp), -106);
    ScanParams other = scan(0, 1, 250000, 100000, 4096);
    EXPECT_EQ(startSdrScanRecord(&other), -106);
    DemodRequest d {};
    d.device = 0;
    d.channel = 1;
    EXPECT_EQ(startSdrScanDemodRecord(&d), -105);  // channel 1 does not scan
    const auto st = host.statuses();
    // Two statuses for three refusals: the demodulation request fails by its return value alone.
    // They are read without waiting, so they must have arrived when the calls return.
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(text(st[0].message, 128), "Can not start recording, stop scanner!");
    EXPECT_EQ(st[0].echo, 0xE001u);
    EXPECT_EQ(text(st[1].message, 128), "Scanner only exclusively allowed!");
    // The scan goes on.
    const size_t n = host.blockCount();
    ASSERT_TRUE(host.waitBlocks(n + 2));
    // A refused start must leave the channel as it was.
    EXPECT_EQ(plugin().slots[0].ch[1].state.load(), static_cast<uint32_t>(Idle));
}

TEST_F(SdrTapScan, ResampledStepsWaitOneSecondAndFillTheirBlock)
{
    auto radio = defineRadio(0, "10.0.0.2");
    // 288000 is offered as the resampled rate {3, 288000, 75000, 0}.
    ScanParams p = scan(0, 0, 288000, 75000, 4096);
    ASSERT_EQ(startSdrScanRecord(&p), 0);
    ASSERT_TRUE(host.waitBlocks(3));
    for (const Block& b : host.blocks()) {
        // The resampler may come out a few samples short, so up to 10 missing from 4096 are
        // accepted.
        EXPECT_GE(b.bd.count, 4086u);
        EXPECT_EQ(b.bd.sampleRate, 288000u);
    }
    // The radio itself runs at 250000 S/s, set once and not again at each step; the blocks report
    // the resampled 288000.
    EXPECT_EQ(radio->countCalls("rate 0 250000"), 1u);
    const auto cmds = radio->commands(0);
    ASSERT_GE(cmds.size(), 2u);
    // One second at the radio's rate plus the input for one block: 250000 + 3555 = 253555 samples.
    EXPECT_GE(cmds[1].numSamps, 250000u + 4096u * 250000u / 288000u);
}

TEST_F(SdrTapScan, StepNoWiderThanTwiceTheMarginIsRefused)
{
    defineRadio(0, "10.0.0.2");
    // {3, 2000000, 0, 400000}: a 600 kHz step would move by -200 kHz.
    ScanParams p = scan(0, 0, 2000000, 600000, 4096);
    EXPECT_EQ(startSdrScanRecord(&p), -104);
    ASSERT_EQ(host.statuses().size(), 1u);
    EXPECT_EQ(text(host.statuses()[0].message, 128), "Scan step size too small!");
    // The refusal comes before a worker is left running.
    EXPECT_FALSE(workerAlive(0));
}

TEST_F(SdrTapScan, SeventeenthRequestOverwritesTheFirst)
{
    // A slot that looks busy to the exports, with no worker taking requests off the ring.
    DeviceSlot& s = plugin().slots[3];
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    {
        std::lock_guard<std::recursive_mutex> l(s.exportMutex);
        // done at false together with a running thread passes for a live worker, and the scanning
        // flag makes the export accept requests for channel 1.
        s.done = false;
        s.worker = std::thread([gate] { gate.wait(); });
        s.ch[1].scanning = true;
    }
    for (uint32_t i = 1; i <= 17; ++i) {
        DemodRequest r {};
        r.valid = 1;
        r.device = 3;
        r.channel = 1;
        r.centerFrequency = i;
        // The 17th call also returns 0: a full ring drops its oldest request rather than refusing
        // the new one.
        ASSERT_EQ(startSdrScanDemodRecord(&r), 0);
    }
    serveScanEvent(s);  // what the worker does on the scan event
    std::vector<uint64_t> queued;
    for (int k = 1; k <= 16; ++k) {
        // Reading starts one past workerWrite, at the oldest entry, and ends at k = 16 on
        // workerWrite itself, the newest. The 17th request took the slot of the first, so 2 to 17
        // remain in order.
        const DemodRequest& r = s.ch[1].workerRing[(s.ch[1].workerWrite + k) % 16];
        if (r.valid == 1)
            queued.push_back(r.centerFrequency);
    }
    std::vector<uint64_t> expected;
    for (uint64_t i = 2; i <= 17; ++i)
        expected.push_back(i);
    EXPECT_EQ(queued, expected);
    // The gate opens first so that a join of the thread can return; done is set by hand because
    // this thread does not set it.
    release.set_value();
    s.done = true;
    s.ch[1].scanning = false;
    EXPECT_FALSE(workerAlive(3));
}

}  // namespace
