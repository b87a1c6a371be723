// Records from a test producer of ramp frames: where free-run and triggered records start,
// the record header, the acquisition information, repeated reads and the ring sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <vector>

#include "tests/consumers/iqblock/iq_test_util.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "numa/DigitalSource.hpp"

// The allocation-failure case asks for an impossible ring; under the address sanitizer
// that must answer null like the plain allocator does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace KVX_API;
using kvx::test::FrameSpec;
using kvx::test::kT0;
using kvx::test::rampAt;
using kvx::test::rampFrame;

constexpr std::int64_t kS = kFrameSamples;

class IQRecord : public ::testing::Test {
protected:
    IQRecord()
    {
        ctx_.allocateBuffersAtConstruction = true;
        ctx_.frameDescriptor = kvx::test::kDescriptor;
        iq_ = std::make_unique<IQConsumer>(&ctx_, 64 * static_cast<std::int64_t>(kFrameBytes));
    }
    // What a run preparation does before each run.
    void arm(int frames, std::int64_t adcSamples, std::int64_t preTrigger)
    {
        iq_->SetFramesRequired(frames);
        ASSERT_EQ(iq_->AllocateBuffer(adcSamples, preTrigger), 0);
        iq_->Reset(false);
    }
    void feed(std::uint32_t k, FrameSpec s = {}) { iq_->CopyFrame(rampFrame(k, s).data()); }
    // Frames until the record is full, at most maxFrames; a triggered record takes its
    // trigger in the third frame.
    void fill(bool triggered, std::uint16_t triggerIndex, std::uint32_t maxFrames)
    {
        std::uint32_t k = 0;
        if (triggered) {
            feed(k++);
            feed(k++);
            feed(k++, {.status = 0x80, .triggerIndex = triggerIndex});
        }
        while (!iq_->IsBufferFull() && k < maxFrames)
            feed(k++);
    }
    std::vector<float> adc(int count, std::uint64_t* ts = nullptr)
    {
        Numa::VecReal32 out;
        EXPECT_EQ(iq_->GetADCData(out, count, 1.0f, ts), 0);
        return std::vector<float>(out.begin(), out.end());
    }

    ConsumerContext ctx_;
    std::unique_ptr<IQConsumer> iq_;
};

TEST_F(IQRecord, FreeRunRecordIsTheFirstAcceptedFrames)
{
    const int count = 3 * kS - 50;
    arm(3, count, 500);
    EXPECT_EQ(iq_->GetADCData(*std::make_unique<Numa::VecReal32>(), 10, 1.0f, nullptr), 303);
    feed(0, {.descriptor = 65535});  // taken while a setting changed
    feed(1, {.descriptor = 4});  // old settings
    for (std::uint32_t k = 2; k < 8; ++k)
        feed(k);
    ASSERT_TRUE(iq_->IsBufferFull());
    std::uint64_t ts = 0;
    const auto s = adc(count, &ts);
    EXPECT_EQ(ts, kT0 + 2 * kS);
    EXPECT_EQ(s.front(), rampAt(2 * kS));
    EXPECT_EQ(s.back(), rampAt(2 * kS + count - 1));
    for (int i = 0; i < count; i += 997)
        ASSERT_EQ(s[i], rampAt(2 * kS + i)) << i;

    IQHeader h {};
    ASSERT_EQ(iq_->GetAcqInfo(&h), 0);
    EXPECT_EQ(h.firstFrameCounter, 2u);
    // The first IQ sample's instant, as the acquisition record states it: with no IQ
    // samples asked for before the trigger, the trigger's (the pre-trigger ADC samples are
    // the filter's lead-in).
    EXPECT_EQ(h.firstSampleTimestamp, kT0 + 2 * kS + 500);
    EXPECT_EQ(h.firstSampleTimestamp, iq_->ComputeAcqInfo().sample0Timestamp);
    EXPECT_EQ(h.triggerIndex16, 0);  // the trigger position, at the first sample
    EXPECT_EQ(h.centreFrequency, 0.0);
}

TEST_F(IQRecord, TriggeredRecordStartsThePreTriggerSamplesBeforeTheTrigger)
{
    iq_->SetTriggered(true);
    const std::int64_t pre = 10000;  // history of trunc(10000 / 8178) + 1 = 2 frames
    // 500 IQ samples of 8 ADC samples before the trigger.
    iq_->SetRecordLength(1000);
    iq_->SetDecimation(8.0);
    iq_->SetRecordTriggerPosition(50.0);
    arm(3, 3 * kS, pre);
    EXPECT_EQ(iq_->GetFramesRequired(), 5);
    feed(0);
    feed(1, {.status = 0x80, .triggerIndex = 10});  // history not complete yet: ignored
    feed(2);
    feed(3, {.status = 0x02});
    feed(4);
    feed(5, {.status = 0x180, .event8Index = 55, .triggerIndex = 1234});
    feed(6, {.status = 0x40, .event6Index = 77});
    EXPECT_FALSE(iq_->IsBufferFull());
    feed(7, {.status = 0x40, .event6Index = 88});
    ASSERT_TRUE(iq_->IsBufferFull());
    feed(8, {.status = 0x01});  // after the record: not taken

    // Held: frames 3..7, trigger frame at position 2.
    const std::int64_t trigger = 5 * kS + 1234;
    const std::int64_t start = trigger - pre;
    std::uint64_t ts = 0;
    const auto s = adc(3 * kS, &ts);
    EXPECT_EQ(ts, kT0 + 3 * kS);
    EXPECT_EQ(s.front(), rampAt(start));
    EXPECT_EQ(s[pre], rampAt(trigger));
    EXPECT_EQ(s.back(), rampAt(start + 3 * kS - 1));

    IQHeader h {};
    ASSERT_EQ(iq_->GetAcqInfo(&h), 0);
    // Every index counts from the first IQ sample, 4,000 ADC samples before the trigger.
    const std::int64_t first = trigger - 4000;
    const IQHeader want {0.0,
                         0.0,
                         0x1C2,
                         kT0 + static_cast<std::uint64_t>(first),
                         3u,
                         4000,
                         static_cast<std::uint16_t>(5 * kS + 55 - first),
                         static_cast<std::uint16_t>(6 * kS + 77 - first)};
    EXPECT_EQ(h.statusWord, want.statusWord);
    EXPECT_EQ(h.firstSampleTimestamp, want.firstSampleTimestamp);
    EXPECT_EQ(h.firstFrameCounter, want.firstFrameCounter);
    EXPECT_EQ(h.triggerIndex16, want.triggerIndex16);
    EXPECT_EQ(h.event8Index16, want.event8Index16);
    EXPECT_EQ(h.event6Index16, want.event6Index16);
}

// The producer counts the blocks of frames it takes in before it hands their frames over: a
// record armed while a block is handed over starts with the next block, whose frames came
// after the run. Frames from no producer (a count of 0) are taken as they come.
TEST_F(IQRecord, ARecordArmedDuringABlockStartsWithTheNextBlock)
{
    ctx_.blocksTaken = 7;
    feed(0);
    arm(1, kS, 0);
    feed(1);
    feed(2);
    EXPECT_FALSE(iq_->IsBufferFull());
    ctx_.blocksTaken = 8;
    feed(3);
    ASSERT_TRUE(iq_->IsBufferFull());
    std::uint64_t ts = 0;
    EXPECT_EQ(adc(kS, &ts).front(), rampAt(3 * kS));
    EXPECT_EQ(ts, kT0 + 3 * kS);

    ctx_.blocksTaken = 0;
    arm(1, kS, 0);
    feed(4);
    EXPECT_TRUE(iq_->IsBufferFull());
}

TEST_F(IQRecord, TriggerByBit8AloneLeavesTheTriggerIndexUnset)
{
    iq_->SetTriggered(true);
    arm(2, 2 * kS, 100);
    feed(0);
    feed(1);
    feed(2, {.status = 0x100, .event8Index = 9});
    for (std::uint32_t k = 3; k < 6; ++k)
        feed(k);
    ASSERT_TRUE(iq_->IsBufferFull());
    IQHeader h {};
    ASSERT_EQ(iq_->GetAcqInfo(&h), 0);
    EXPECT_EQ(h.triggerIndex16, 0);  // unset
    EXPECT_EQ(h.event8Index16, kS + 9);
    EXPECT_EQ(h.firstSampleTimestamp, kT0 + kS);  // record from the first held frame
    iq_->SetRecordLength(100);
    iq_->SetTriggerPositionPercent(0.0);
    EXPECT_EQ(iq_->ComputeAcqInfo().triggerTimestamp, kT0 + kS);
}

TEST_F(IQRecord, IndicesAbove65535AreClamped)
{
    iq_->SetTriggered(true);
    const std::int64_t pre = 9 * kS;  // 10 frames of history
    // 9,000 IQ samples of 8 ADC samples before the trigger.
    iq_->SetRecordLength(10000);
    iq_->SetDecimation(8.0);
    iq_->SetRecordTriggerPosition(90.0);
    arm(10, 10 * kS, pre);
    std::uint32_t k = 0;
    for (; k < 11; ++k)
        feed(k);
    feed(k++, {.status = 0x80, .triggerIndex = 3});
    while (!iq_->IsBufferFull() && k < 40)
        feed(k++);
    IQHeader h {};
    ASSERT_EQ(iq_->GetAcqInfo(&h), 0);
    EXPECT_EQ(h.triggerIndex16, 65535);  // 72,000
    EXPECT_EQ(h.event8Index16, 0);
    const auto s = adc(kS);
    EXPECT_EQ(s.front(), rampAt(11 * kS + 3 - pre));
}

TEST_F(IQRecord, AcquisitionInfoTable)
{
    struct Case {
        std::uint16_t status;
        std::uint32_t acq;
    };
    const Case cases[] = {{0x0000, 0x0}, {0x0001, 0x1}, {0x0002, 0x2}, {0x0004, 0x4}, {0x0008, 0x4},
                          {0x0010, 0x4}, {0x0020, 0x8}, {0x0040, 0x0}, {0x003F, 0xF}, {0x0800, 0x0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        iq_->SetTriggered(false);
        arm(1, kS, 300);
        iq_->SetRecordLength(1000);
        iq_->SetTriggerPositionPercent(25.0);
        iq_->SetRecordTriggerPosition(25.0);  // as a run's preparation fixes it
        iq_->SetDecimation(8.0);
        feed(4, {.status = c.status});
        ASSERT_TRUE(iq_->IsBufferFull());
        const IQRecordTiming t = iq_->ComputeAcqInfo();
        EXPECT_EQ(t.acqStatus, c.acq);
        EXPECT_EQ(t.triggerTimestamp, kT0 + 4 * kS + 300);  // free run: trigger at the pre-trigger samples
        EXPECT_EQ(t.triggerSampleIndex, 250u);  // 25 % of 1000
        EXPECT_EQ(t.sample0Timestamp, kT0 + 4 * kS + 300 - 2000);  // 250 IQ samples x 8
        IQHeader h {};
        ASSERT_EQ(iq_->GetAcqInfo(&h), 0);
        EXPECT_EQ(h.firstSampleTimestamp + h.triggerIndex16, t.triggerTimestamp);
        arm(2, kS, 300);  // a changed demand resets the record
    }
}

TEST_F(IQRecord, RepeatedReadsReturnTheSameRecordWithoutWaiting)
{
    Numa::DigitalSource ds;
    ds.SetSource(28e6, 20e6, 112e6);
    ds.SetParameters(0.0, 10e6);
    const int recordLength = 2000;
    const std::int64_t n = ds.GetRequiredOrigDataLen(recordLength);
    const int frames = static_cast<int>((n + kS - 1) / kS);
    for (bool triggered : {false, true}) {
        SCOPED_TRACE(triggered);
        iq_->SetTriggered(triggered);
        arm(frames, n, 0);
        iq_->SetRecordLength(recordLength);
        Numa::VecCplx32 a, b;
        EXPECT_EQ(iq_->GetIQData(a, recordLength, 28e6, 10e6, 112e6, 1.0), 303);
        fill(triggered, 100, 40);
        ASSERT_TRUE(iq_->IsBufferFull());
        EXPECT_EQ(iq_->GetIQData(a, 0, 28e6, 10e6, 112e6, 1.0), 302);
        ASSERT_EQ(iq_->GetIQData(a, recordLength + 500, 28e6, 10e6, 112e6, 1.0), 0);
        ASSERT_EQ(a.size(), static_cast<std::size_t>(recordLength));  // at most the record length
        ASSERT_EQ(iq_->GetIQData(b, recordLength, 28e6, 10e6, 112e6, 1.0), 0);
        ASSERT_EQ(b.size(), a.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(a[i], b[i]) << i;
        EXPECT_EQ(adc(100), adc(100));
        EXPECT_TRUE(iq_->IsReady());
        ASSERT_EQ(iq_->GetIQData(b, 10, 28e6, 10e6, 112e6, 1.0), 0);
        EXPECT_EQ(b.size(), 10u);
    }
}

// A record of many processing pieces, free-running and triggered (its start inside a
// frame), read into the caller's storage: the samples the whole ADC record converts to,
// exactly as many as asked for, and nothing written beyond them.
TEST_F(IQRecord, LongReadIsTheWholeRecordsConversion)
{
    Numa::DigitalSource ds;
    ds.SetSource(28e6, 80e6, 112e6);
    ds.SetParameters(0.0, 40e6);
    const int recordLength = 100000;
    const std::int64_t n = ds.GetRequiredOrigDataLen(recordLength);
    const int frames = static_cast<int>((n + kS - 1) / kS);
    ASSERT_LT(frames + 8, 64);
    for (bool triggered : {false, true}) {
        SCOPED_TRACE(triggered);
        iq_->SetTriggered(triggered);
        arm(frames, n, triggered ? 1234 : 0);
        iq_->SetRecordLength(recordLength);
        fill(triggered, 4000, 60);
        ASSERT_TRUE(iq_->IsBufferFull());
        Numa::VecReal32 adc;
        ASSERT_EQ(iq_->GetADCData(adc, static_cast<int>(n), static_cast<float>(2.0 * 3.051850947599719e-5), nullptr),
                  0);
        Numa::VecCplx32 want;
        ds.Apply(want, adc);
        ASSERT_GE(want.size(), static_cast<std::size_t>(recordLength));
        for (int asked : {recordLength, 777}) {
            std::vector<Numa::Cplx32> got(recordLength + 1, Numa::Cplx32(9.0f, 9.0f));
            std::size_t written = 0;
            ASSERT_EQ(iq_->GetIQData(Numa::IQOut(got.data()), asked, &written, 28e6, 40e6, 112e6, 2.0), 0);
            ASSERT_EQ(written, static_cast<std::size_t>(asked));
            for (int i = 0; i < asked; ++i)
                ASSERT_LT(std::abs(got[i] - want[i]), 1e-5f * (1.0f + std::abs(want[i]))) << i;
            EXPECT_EQ(got[asked], Numa::Cplx32(9.0f, 9.0f));
        }
    }
}

TEST_F(IQRecord, BadArgumentsAnswerStatus)
{
    arm(1, kS, 0);
    feed(0);
    ASSERT_TRUE(iq_->IsBufferFull());
    Numa::VecCplx32 out;
    EXPECT_EQ(iq_->GetIQData(out, 100, 90e6, 10e6, 112e6, 1.0), 302);  // IF beyond the Nyquist rate
    EXPECT_EQ(iq_->GetIFSamples(nullptr, 0, 10, 1.0), 302);
    float f[4];
    EXPECT_EQ(iq_->GetIFSamples(f, 0, 4, 32767.0), 0);
    EXPECT_EQ(f[3], rampAt(3));
    EXPECT_EQ(iq_->GetAcqInfo(nullptr), 302);
    double p;
    EXPECT_EQ(iq_->GetPowerdBm(&p, Numa::VecReal32()), 302);
    Numa::VecReal32 v;
    EXPECT_EQ(iq_->GetADCData(v, 0, 1.0f, nullptr), 302);
    EXPECT_EQ(iq_->AllocateBuffer(-1, 0), 302);
}

TEST_F(IQRecord, PowerOfASignalInto50Ohm)
{
    // A square wave of +-1 V about a 3 V offset: 1 V^2 / 50 ohm = 20 mW = 13.01 dBm.
    Numa::VecReal32 v(1000);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = 3.0f + ((i % 2) ? 1.0f : -1.0f);
    double p = 0.0;
    ASSERT_EQ(iq_->GetPowerdBm(&p, v), 0);
    EXPECT_NEAR(p, 13.0103, 1e-3);
}

TEST(IQRingCapacity, GoldenValues)
{
    EXPECT_EQ(IQConsumer::FullRingCapacity(2.25), 527317533);
    EXPECT_EQ(IQConsumer::FullRingCapacity(1.0), 246838198);
    EXPECT_EQ(IQConsumer::FullRingCapacity(9.0), 2041905941);
    EXPECT_EQ(IQConsumer::GetMaxRecordTime(), 2.25);
    EXPECT_EQ(IQConsumer::SetMaxRecordTime(0.5), 302);
    EXPECT_EQ(IQConsumer::SetMaxRecordTime(9.5), 302);
    EXPECT_EQ(IQConsumer::GetMaxRecordTime(), 2.25);

    ConsumerContext ctx;
    {
        IQConsumer quarter(&ctx);  // buffers not allocated at construction: a quarter
        EXPECT_EQ(quarter.FullRingBytes(), 527317533);
        EXPECT_EQ(quarter.RingCapacity(), 527317533 / 4 + 1);
    }
    ctx.allocateBuffersAtConstruction = true;
    IQConsumer full(&ctx);
    EXPECT_EQ(full.RingCapacity(), 527317534);
}

TEST(IQRingCapacity, LongRecordGrowsTheRingAndFailedAllocationAnswersStatus)
{
    ConsumerContext ctx;
    IQConsumer iq(&ctx, 40 * static_cast<std::int64_t>(kFrameBytes));
    EXPECT_EQ(iq.RingCapacity(), 10 * static_cast<std::int64_t>(kFrameBytes) + 1);
    ASSERT_EQ(iq.AllocateBuffer(kS, 0), 0);  // fits the quarter ring
    EXPECT_EQ(iq.RingCapacity(), 10 * static_cast<std::int64_t>(kFrameBytes) + 1);
    ASSERT_EQ(iq.AllocateBuffer(10 * kS, 0), 0);  // needs the full ring
    EXPECT_EQ(iq.RingCapacity(), 40 * static_cast<std::int64_t>(kFrameBytes) + 1);

    IQConsumer huge(&ctx, std::int64_t {1} << 60);
    EXPECT_EQ(huge.RingCapacity(), 0);
    EXPECT_EQ(huge.AllocateBuffer(kS, 0), 301);
    huge.SetFramesRequired(1);
    huge.CopyFrame(rampFrame(0, {.descriptor = 0}).data());  // no ring: dropped, no crash
    EXPECT_FALSE(huge.IsBufferFull());
    Numa::VecReal32 v;
    EXPECT_EQ(huge.GetADCData(v, 10, 1.0f, nullptr), 303);
}

}  // namespace
