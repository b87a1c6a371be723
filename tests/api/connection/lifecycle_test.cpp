// Construction and destruction of the three forms, the connection check, the presets and
// the consumer registration.
#include <gtest/gtest.h>

#include "api/connection/AudioService.hpp"
#include "api/connection/InactiveConsumer.hpp"
#include "api/frames/SimulatedFeed.hpp"
#include "api/frames/SimulatedTone.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "tests/api/connection/test_backend.hpp"
#include "api/usb/cUSBController.hpp"

namespace {

using namespace KVX_API;

// Adds nothing to ConnFixture; the tests take from it make(), which builds a hardware-form object,
// and clock_, which sets the system time by hand.
class Lifecycle : public kvx::conntest::ConnFixture {};

// The code 101 covers three states that a caller can't tell apart: no object registered, a
// hardware object that has not connected yet, and one that has disconnected.
TEST_F(Lifecycle, CheckConnectionCases)
{
    // The log mask is zero for just the one call without an object, and the default mask is back
    // before the other cases run.
    cDataManager::SetInstance(nullptr);
    KVX_API::GLOGGER().setCurrentLogMask(0);
    EXPECT_EQ(cDataManager::CheckConnection(), 101) << "no object";
    KVX_API::GLOGGER().setDefaultLogMask();

    auto sim = std::make_unique<cDataManager>(nullptr);
    cDataManager::SetInstance(sim.get());
    EXPECT_EQ(cDataManager::CheckConnection(), 0) << "simulation passes without an instrument";
    sim.reset();
    // A raw pointer was registered above, so a destructor that left it in place would make the
    // next CheckConnection read a destroyed object.
    EXPECT_EQ(cDataManager::Instance(), nullptr) << "the destructor empties the process-wide reference";

    auto& dm = make({});
    EXPECT_EQ(cDataManager::CheckConnection(), 101) << "hardware object before connect";
    ASSERT_EQ(dm.Connect(0, true), 0);
    EXPECT_EQ(cDataManager::CheckConnection(), 0);
    EXPECT_EQ(dm.Disconnect(), 0);
    EXPECT_EQ(cDataManager::CheckConnection(), 101) << "after disconnect";
}

// The constructor argument picks the form: none is hardware, a null pointer is simulation, and
// parameters with a replay file are replay. The file named here does not exist, so construction
// must not depend on opening it; OpenReplay is the call that reports a missing file.
TEST_F(Lifecycle, FreshObjectsHoldDirtyPresetsInEveryForm)
{
    StreamingParameters replay;
    replay.replayFile = L"/nonexistent.q7f";
    make({});
    std::unique_ptr<cDataManager> objects[] = {std::make_unique<cDataManager>(),
                                               std::make_unique<cDataManager>(nullptr),
                                               std::make_unique<cDataManager>(&replay)};
    // Replay reports simulation mode 1 as well, so that flag separates hardware from the other
    // two, and sourceKind is what tells simulation from replay.
    const std::uint8_t sim[] = {0, 1, 1};
    const std::uint32_t kinds[] = {StreamingParameters::kUsb, StreamingParameters::kSimulation,
                                   StreamingParameters::kReplayFile};
    for (int i = 0; i < 3; ++i) {
        cDataManager& o = *objects[i];
        SCOPED_TRACE(i);
        // Each start value differs from the preset expected below, so a getter that wrote nothing
        // would fail the test.
        double cf = 0, bw = 0, ref = 1;
        o.GetCenterFreq(&cf);
        o.GetIQBandwidth(&bw);
        o.GetReferenceLevel(&ref);
        EXPECT_EQ(cf, 1.5e9);
        EXPECT_EQ(bw, 40e6);
        EXPECT_EQ(ref, 0.0);
        // Nothing has been tuned yet, so the presets must still be marked as pending; a clear flag
        // would claim that the instrument already holds them.
        EXPECT_TRUE(o.Path().CenterFreqDirty());
        EXPECT_TRUE(o.CachedIQBandwidthDirty());
        EXPECT_TRUE(o.Path().ReferenceLevelDirty());
        EXPECT_EQ(o.IQRecordLength(), 1024u);
        EXPECT_EQ(o.GetSimulationMode(), sim[i]);
        EXPECT_EQ(o.Streaming().sourceKind, kinds[i]);
        EXPECT_EQ(o.Limits().ADCSampleRate, 112e6);
        // The hardware and calibration objects do not exist at construction, so code that runs
        // before a connect or a replay open has to expect null here.
        EXPECT_EQ(o.GetHW(), nullptr);
        EXPECT_EQ(o.GetCalibration(), nullptr);
        EXPECT_EQ(o.GetDataManagerProduct(), nullptr);
        EXPECT_EQ(o.AlignmentStatus(), 3004u);
        // The consumers are in place; simulation and replay accept any FrameDescriptor.
        ASSERT_NE(dynamic_cast<IQConsumer*>(o.Consumer(cDataManager::kIQ)), nullptr);
        for (int slot = 0; slot < cDataManager::kConsumerCount; ++slot) {
            IConsumer* c = o.Consumer(static_cast<cDataManager::ConsumerSlot>(slot));
            ASSERT_NE(c, nullptr);
            auto* concrete = dynamic_cast<KVX_API::Consumer*>(c);
            auto* inactive = dynamic_cast<InactiveConsumer*>(c);
            // A slot holds either a real consumer or an InactiveConsumer, and FrameIdCheck is
            // called through whichever cast succeeded. This assertion has to come first, because
            // with both casts null the next line would dereference a null pointer.
            ASSERT_TRUE(concrete != nullptr || inactive != nullptr) << slot;
            EXPECT_EQ(concrete ? concrete->FrameIdCheck() : inactive->FrameIdCheck(), sim[i] == 0) << slot;
        }
    }
}

// Settings that the object can hold itself answer 0, while operations that need a back-end answer
// 9901 instead of calling through a null one. RunAlignment has its own code, 1207.
TEST_F(Lifecycle, SimulationOperationsNeverReachAMissingBackend)
{
    cDataManager sim(nullptr);
    // Starts true so that the false expected from GetTgEnable proves the getter wrote it.
    bool b = true;
    double d = 0;
    float f = 0;
    std::uint32_t u = 0;
    // A simulation scales by one until a run makes the factor.
    EXPECT_DOUBLE_EQ(sim.Path().Scaling(), 1.0);
    EXPECT_DOUBLE_EQ(sim.GetSampleGainScalingFactor(false), 1.0);
    EXPECT_EQ(sim.SetCenterFreq(2e9, false, 28e6), 0);
    EXPECT_EQ(sim.SetReferenceLevel(-20.0), 0);
    EXPECT_EQ(sim.SetCenterFreqInternal(1e9), 0) << "held for the next run";
    EXPECT_EQ(sim.SetTgEnable(true), 9901);
    // Simulation is an instrument without a tracking generator: it is off.
    EXPECT_EQ(sim.GetTgEnable(&b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(sim.GetRFAttenuator(&d), 9901);
    EXPECT_EQ(sim.GetAttenuatorStepSize(&f), 9901);
    EXPECT_EQ(sim.TuneVNAPoint(1e9, 0), 9901);
    EXPECT_EQ(sim.SetExternalRefEnable(true), 9901);
    EXPECT_EQ(sim.MountFlash(0, false), 9901);
    EXPECT_EQ(sim.SetExternalGainIndB(1.0), 9901);
    EXPECT_EQ(sim.RunAlignment(), 1207);
    EXPECT_EQ(sim.GetFrequencyReferenceSource(&u), 0);
    EXPECT_EQ(sim.GetLO1Freq(), 0.0);
    // No status is checked here; the call merely has to return without a back-end behind it.
    sim.SetLO1Freq(1e9);
    EXPECT_EQ(sim.PrepareForRun(), 0);
    EXPECT_EQ(sim.Run(1), 0);
    EXPECT_EQ(sim.GetCenterFreq(nullptr), 302);
}

// Only the simulated instrument has the shared feed; it streams the simulated tone above
// the IF while the instrument runs, and a stop or disconnect stills it.
TEST_F(Lifecycle, SimulationFeedFollowsTheSimulatedInstrument)
{
    EXPECT_EQ(make({}).SimulationFeed(), nullptr);
    cDataManager sim(nullptr);
    SimulatedFeed* feed = sim.SimulationFeed();
    ASSERT_NE(feed, nullptr);
    EXPECT_FALSE(feed->Running());
    ASSERT_EQ(sim.Run(0), 0);
    EXPECT_TRUE(feed->Running());
    // The expected value goes through RepeatingTone too, because the feed plays the adjusted tone
    // and not the plain sum of IF and offset.
    EXPECT_EQ(feed->ToneHz(), SimulatedFeed::RepeatingTone(sim.Path().DigitalIF() + SimulatedTone::kOffsetHz));
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_FALSE(feed->Running());
    // Started again so that Disconnect meets a running feed; after the Stop above the check would
    // pass even if Disconnect did nothing.
    ASSERT_EQ(sim.Run(0), 0);
    EXPECT_EQ(sim.Disconnect(), 0);
    EXPECT_FALSE(feed->Running());
}

}  // namespace

namespace {

TEST_F(Lifecycle, AlignmentAgeRoundsAndNeverWrapsWhenTheClockGoesBack)
{
    using std::chrono::minutes;
    using std::chrono::seconds;
    const auto base = std::chrono::system_clock::time_point(seconds(1700000000));
    clock_.setSystemTime(base);
    // 1700000000 s times 10,000,000 ticks per second.
    const std::uint64_t t = 17000000000000000ull;  // base in 100-ns ticks
    // 29 min 31 s is 29.52 minutes and rounds to 30; two seconds less is 29.48 and rounds to 29.
    clock_.setSystemTime(base + minutes(29) + seconds(31));
    EXPECT_EQ(KVX_API::cDataManager::MinutesSince(t), 30);
    clock_.setSystemTime(base + minutes(29) + seconds(29));
    EXPECT_EQ(KVX_API::cDataManager::MinutesSince(t), 29);
    // The current time is now below t, so a plain unsigned subtraction would wrap to a huge age;
    // the result has to stop at 0.
    clock_.setSystemTime(base - minutes(5));
    EXPECT_EQ(KVX_API::cDataManager::MinutesSince(t), 0) << "clock set back";
}

}  // namespace

namespace {

TEST_F(Lifecycle, CommandLineKeywordsSetPostLevelAndTemperatureTest)
{
    KVX_API::cDataManager sim(nullptr);
    // Arguments are handled from left to right and matched without regard to case; the program
    // name and the unknown "/other" are passed over. The low level, 1, wins because it comes after
    // the high one.
    sim.ApplyCommandLine({"host.exe", "/POSTHIGH", "/postlow", "/other", "/TempTest"});
    EXPECT_EQ(KVX_API::cDataManager::PostLevel().load(), 1) << "a later keyword overrides an earlier one";
    EXPECT_TRUE(sim.TemperatureTest());
    sim.ApplyCommandLine({"/postmedium"});
    EXPECT_EQ(KVX_API::cDataManager::PostLevel().load(), 2);
    // The post level is shared by the process and outlives this object, so the last call also
    // decides what later tests find: 0.
    sim.ApplyCommandLine({"/postnone"});
    EXPECT_EQ(KVX_API::cDataManager::PostLevel().load(), 0);
}

// The audio consumer's tuning follows the bandwidth and the centre frequency; the engine
// keeps the bandwidth.
TEST_F(Lifecycle, AudioTuningFollowsBandwidthAndCentreFrequency)
{
    cDataManager sim(nullptr);
    AudioService* audio = sim.Audio();
    ASSERT_NE(audio, nullptr);
    // Both sides are compared as IConsumer pointers; the service must tune the very object in the
    // audio slot, not a second one.
    ASSERT_EQ(static_cast<IConsumer*>(audio->Consumer()), sim.Consumer(cDataManager::kAudio));
    EXPECT_EQ(sim.SetIQBandwidth(20e6), 0);
    EXPECT_EQ(audio->Engine().GetBandwidth(), 20e6);
    EXPECT_EQ(audio->Consumer()->IQBandwidth(), 20e6);
    // Sample rate and IF were not set by this test: the consumer has to receive them along with
    // the bandwidth or already at construction.
    EXPECT_EQ(audio->Consumer()->SampleRate(), 112e6);
    EXPECT_EQ(audio->Consumer()->DigitalIFFreq(), 28e6);
    EXPECT_EQ(sim.SetCenterFreq(2e9, false, 28e6), 0);
    EXPECT_EQ(audio->Consumer()->CenterFreq(), 2e9);
    // Left running: the connection object stops it as it goes.
    EXPECT_EQ(audio->Start(), 0);
    EXPECT_TRUE(audio->Running());
}

}  // namespace
