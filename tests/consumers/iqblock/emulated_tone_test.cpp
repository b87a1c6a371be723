// The IQ block consumer behind the producer thread, fed by the emulated instrument: a tone
// lands at the right baseband frequency and level (checked with a separate FFT), and
// start/stop/disconnect cycles with client reads in flight stay clean.
#include <gtest/gtest.h>
#include <fftw3.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <thread>

#include "emulator/EmulatedInstrument.hpp"
#include "api/frames/Producer.hpp"
#include "api/frames/ProducerHost.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "numa/DigitalSource.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "api/usb/cUSBController.hpp"

namespace {

using namespace KVX_API;

constexpr std::uint16_t kDescriptor = 21;
constexpr double kIF = 28e6;
constexpr double kBandwidth = 10e6;
constexpr int kRecordLength = 4096;
constexpr int kToneBin = 439;  // 439 x 14 MS/s / 4096 = 1.500488 MHz above the centre
constexpr double kAmplitude = 8000.0;

class Host : public ProducerHost {
public:
    ConsumerContext* GetConsumerContext() override { return &context; }
    bool ConnectionCheckPasses() override { return true; }
    bool InstrumentTimeNow(std::int64_t* s, std::uint64_t* ns) override
    {
        *s = 0;
        *ns = 0;
        return true;
    }
    std::uint64_t TimeStampOf(std::int64_t s, std::uint64_t ns) override
    {
        return static_cast<std::uint64_t>(s) * 112'000'000ull + ns * 112 / 1000;
    }
    void ReplayCompleted() override {}
    void ReplayPosition(std::uint32_t) override {}
    ConsumerContext context;
};

class EmulatedTone : public ::testing::Test {
protected:
    void SetUp() override
    {
        GLOGGER().setCurrentOptionMask(0);
        GLOGGER().setDefaultLogMask();
        kvx::emu::InstrumentConfig cfg;
        cfg.signal.kind = kvx::emu::TestSignal::Kind::Tone;
        cfg.signal.frequencyHz = kIF + kToneBin * (112e6 / 8) / kRecordLength;
        cfg.signal.amplitude = kAmplitude;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        emu_->instrument().setReg(kvx::emu::kRegFrameDescriptor, kDescriptor);
        host_.context.frameDescriptor = kDescriptor;
        host_.context.allocateBuffersAtConstruction = true;
        iq_ = std::make_unique<IQConsumer>(&host_.context, 64 * static_cast<std::int64_t>(kFrameBytes));
        ctl_ = std::make_unique<cUSBController>(nullptr, &params_);
        ASSERT_EQ(ctl_->Connect(0), 0);
        ctl_->GetProducer()->SetHost(&host_);
        ctl_->GetProducer()->RegisterConsumer(iq_.get());

        Numa::DigitalSource ds;
        ds.SetSource(kIF, 2 * kBandwidth, 112e6);
        ds.SetParameters(0.0, kBandwidth);
        adcSamples_ = ds.GetRequiredOrigDataLen(kRecordLength);
        frames_ = static_cast<int>((adcSamples_ + kFrameSamples - 1) / kFrameSamples);
    }
    void TearDown() override
    {
        if (ctl_)
            ctl_->Disconnect();
        ctl_.reset();
        emu_.reset();
    }
    // What the connection object's run preparation does.
    void prepare()
    {
        iq_->SetFramesRequired(frames_);
        ASSERT_EQ(iq_->AllocateBuffer(adcSamples_, 0), 0);
        iq_->SetDecimation(8.0);
        iq_->SetRecordLength(kRecordLength);
        iq_->Reset(false);
    }

    kvx::test::ScopedRoot root_;
    StreamingParameters params_;
    Host host_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<IQConsumer> iq_;
    std::unique_ptr<cUSBController> ctl_;
    std::int64_t adcSamples_ = 0;
    int frames_ = 0;
};

TEST_F(EmulatedTone, ToneAtItsBasebandFrequencyAndLevel)
{
    prepare();
    ASSERT_TRUE(ctl_->Run());
    ASSERT_TRUE(iq_->WaitRecordComplete(20000));
    ASSERT_TRUE(ctl_->Stop());
    Numa::VecCplx32 iq;
    ASSERT_EQ(iq_->GetIQData(iq, kRecordLength, kIF, kBandwidth, 112e6, 1.0), 0);
    ASSERT_EQ(iq.size(), static_cast<std::size_t>(kRecordLength));

    // Plain DFT of the block, no window: the tone sits exactly on one bin.
    std::vector<std::complex<float>> in(iq.begin(), iq.end()), out(kRecordLength);
    fftwf_plan plan = fftwf_plan_dft_1d(kRecordLength, reinterpret_cast<fftwf_complex*>(in.data()),
                                        reinterpret_cast<fftwf_complex*>(out.data()), FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    int peak = 0;
    for (int k = 1; k < kRecordLength; ++k)
        if (std::abs(out[k]) > std::abs(out[peak]))
            peak = k;
    EXPECT_EQ(peak, kToneBin);  // positive offset: no spectral inversion
    const double level = std::abs(out[peak]) / kRecordLength;
    const double expected = kAmplitude / 32767.0;  // full scale 1.0, peak amplitude kept
    EXPECT_NEAR(20 * std::log10(level / expected), 0.0, 0.05);
    double rest = 0.0;
    for (int k = 0; k < kRecordLength; ++k)
        if (k != peak)
            rest = std::max(rest, static_cast<double>(std::abs(out[k])) / kRecordLength);
    EXPECT_LT(20 * std::log10(rest / level), -60.0);
}

TEST_F(EmulatedTone, StartStopDisconnectCyclesWithClientReads)
{
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        prepare();
        std::atomic<bool> done {false};
        std::thread client([&] {
            Numa::VecCplx32 out;
            Numa::VecReal32 adc;
            IQHeader h;
            while (!done.load()) {
                iq_->GetIQData(out, 256, kIF, kBandwidth, 112e6, 1.0);
                iq_->GetADCData(adc, 1000, 1.0f, nullptr);
                iq_->GetAcqInfo(&h);
                iq_->WaitReady(1);
            }
        });
        ASSERT_TRUE(ctl_->Run());
        EXPECT_TRUE(iq_->WaitRecordComplete(20000));
        if (cycle % 2 == 1)
            iq_->Reset(false);  // a new record while the stream runs
        ASSERT_TRUE(ctl_->Stop());
        done = true;
        client.join();
    }
    // Disconnect with the stream running and a client waiting.
    // Triggered before the reset, so a frame still in flight from the last stop cannot
    // open an untriggered record. Nothing triggers: the record stays open.
    iq_->SetTriggered(true);
    prepare();
    ASSERT_TRUE(ctl_->Run());
    std::thread waiter([&] { EXPECT_FALSE(iq_->WaitRecordComplete(200)); });
    ctl_->Disconnect();
    waiter.join();
    ctl_.reset();
    Numa::VecCplx32 out;
    EXPECT_EQ(iq_->GetIQData(out, 10, kIF, kBandwidth, 112e6, 1.0), 303);
}

}  // namespace
