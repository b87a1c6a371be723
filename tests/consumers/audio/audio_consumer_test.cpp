// The audio consumer, its playback queue, the sinks and the shared-memory mirror: driven
// with frames handed over directly, the null sink on an injected clock, and ALSA's "null"
// device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "consumers/audio/AudioConsumer.hpp"
#include "consumers/audio/AudioOutput.hpp"
#include "consumers/audio/AudioProcessing.hpp"
#include "consumers/audio/AudioSink.hpp"
#include "api/frames/DataFrame.hpp"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;
namespace fs = std::filesystem;

// Waits (polling) up to 60 s for a condition the workers bring about.
template <class Pred> bool Eventually(Pred pred)
{
    // The deadline is only reached on failure. A true condition ends the wait within about a
    // millisecond, so the long limit costs a passing test nothing and tolerates a slow host.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A frame of an AM carrier at 28 MHz with the given frame counter.
std::vector<std::uint8_t> Frame(std::uint32_t counter, std::uint64_t firstSample = 0)
{
    std::vector<std::uint8_t> frame(kFrameBytes);
    auto* s = reinterpret_cast<std::int16_t*>(frame.data());
    for (std::size_t n = 0; n < kFrameSamples; ++n) {
        // Time counts from firstSample, so frames made with consecutive starts join without a jump
        // in the 1 kHz modulation or the carrier.
        const double t = static_cast<double>(firstSample + n) / 112e6;
        // At 112 MHz a 28 MHz carrier repeats after four samples, so the phase needs only the
        // sample number modulo 4: 1, 0, -1, 0. The envelope runs from 2000 to 6000, well within 16
        // bits.
        s[n] = static_cast<std::int16_t>(
            std::lround(4000.0 * (1.0 + 0.5 * std::cos(2.0 * std::numbers::pi * 1000.0 * t)) *
                        std::cos(std::numbers::pi / 2.0 * static_cast<double>((firstSample + n) % 4))));
    }
    FooterOf(frame.data())->frameId = counter;
    return frame;
}

// Frames enough for `blocks` engine blocks, counters from 1.
std::vector<std::vector<std::uint8_t>> Frames(int blocks)
{
    // Rounds up to whole frames, so the last block is complete even when the block length is not a
    // multiple of the frame length.
    const std::size_t n =
        (static_cast<std::size_t>(blocks) * AudioProcessing::kBlockLength + kFrameSamples - 1) / kFrameSamples;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t k = 0; k < n; ++k)
        frames.push_back(Frame(static_cast<std::uint32_t>(k + 1), k * kFrameSamples));
    return frames;
}

// ---- sinks --------------------------------------------------------------------------

TEST(AudioSinks, AlsaPlaysThroughTheNullDevice)
{
    std::string error;
    // ALSA's "null" device discards what it is given, so this runs on hosts without sound
    // hardware.
    auto sink = OpenAlsaAudioSink("null", &error);
    ASSERT_NE(sink, nullptr) << error;
    std::vector<std::int16_t> buffer(AudioSink::kBufferSamples, 1000);
    // Five more buffers than the queue holds, so the later ones can only be accepted if earlier
    // ones have been freed.
    for (unsigned i = 0; i < AudioSink::kBuffers + 5; ++i)
        ASSERT_TRUE(sink->Play(buffer.data(), buffer.size()));
    sink->Drain();
}

TEST(AudioSinks, AMissingAlsaDeviceIsReported)
{
    std::string error;
    EXPECT_EQ(OpenAlsaAudioSink("kvx_no_such_pcm_device", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(AudioSinks, TheDeviceNameIsASetting)
{
    kvx::test::ScopedRoot root;
    EXPECT_EQ(ConfiguredAudioDevice(), "default");
    // The name is looked up at each call: the same function that answered "default" a moment ago
    // now answers "null".
    kvx::platform::registrySet("SOFTWARE\\Corvane\\KVX", "AudioDevice", "null");
    EXPECT_EQ(ConfiguredAudioDevice(), "null");
    std::string error;
    EXPECT_NE(DefaultAudioSinkFactory()(&error), nullptr) << error;
}

// The sink runs on a manual clock that nothing else in this test moves, so the time measured is
// exactly the time Play spent waiting.
TEST(AudioSinks, NullSinkQueuesTwentyBuffersAndThenKeepsPace)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    NullAudioSink sink;
    std::vector<std::int16_t> buffer(AudioSink::kBufferSamples);
    const auto start = clock.steadyNow();
    for (unsigned i = 0; i < AudioSink::kBuffers; ++i)
        sink.Play(buffer.data(), buffer.size());
    EXPECT_EQ(sink.Queued(), 20u);
    // The first twenty buffers find free places, so no clock time passes.
    EXPECT_EQ(clock.steadyNow(), start);
    // The 21st waits until the oldest has played (128 ms of clock time).
    sink.Play(buffer.data(), buffer.size());
    EXPECT_GE(clock.steadyNow() - start, std::chrono::milliseconds(128));
    EXPECT_LT(clock.steadyNow() - start, std::chrono::milliseconds(140));
    EXPECT_EQ(sink.Queued(), 20u);
    sink.Drain();
    // Drain lets everything still queued play out, which is why all 21 buffers count as played
    // afterwards.
    EXPECT_EQ(sink.Queued(), 0u);
    EXPECT_EQ(sink.SamplesPlayed(), 21u * AudioSink::kBufferSamples);
}

// ---- playback queue ------------------------------------------------------------------

TEST(AudioOutputQueue, FullBuffersGoToTheSinkAndPartOnesWait)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    NullAudioSink* sink = nullptr;
    {
        // The factory keeps a plain pointer to a sink that the output owns. It is valid only while
        // the output lives, so the checks stay inside this block.
        AudioOutput output([&](std::string*) {
            auto s = std::make_unique<NullAudioSink>();
            sink = s.get();
            return s;
        });
        output.OpenDevice();
        ASSERT_TRUE(output.DeviceOpen());
        // Two writes of 3000 make 6000 samples: the first completes nothing, the second fills one
        // buffer of 4096 and leaves 1904 waiting.
        std::vector<std::int16_t> samples(3000, 7);
        output.Write(samples.data(), 3000);
        EXPECT_EQ(output.BuffersCompleted(), 0u);
        output.Write(samples.data(), 3000);
        EXPECT_EQ(output.BuffersCompleted(), 1u);
        EXPECT_EQ(sink->SamplesPlayed(), AudioSink::kBufferSamples);
    }
}

TEST(AudioOutputQueue, ADeviceThatCannotBeOpenedIsSkipped)
{
    int opens = 0;
    {
        // Fails like a missing device and counts the attempts, so the test can tell whether a
        // second OpenDevice tries again.
        AudioOutput output([&](std::string* error) -> std::unique_ptr<AudioSink> {
            ++opens;
            *error = "no device";
            return nullptr;
        });
        output.OpenDevice();
        output.OpenDevice();
        EXPECT_FALSE(output.DeviceOpen());
        // Far more than 20 buffers: nothing waits for a device that is not there.
        std::vector<std::int16_t> samples(4096, 1);
        for (int i = 0; i < 50; ++i)
            output.Write(samples.data(), 4096);
        // Buffers count as completed even without a sink: 50 writes of 4096 samples give 50.
        EXPECT_EQ(output.BuffersCompleted(), 50u);
    }  // nor does the destructor
    // The failure is remembered; neither the second OpenDevice nor the writes called the factory
    // again.
    EXPECT_EQ(opens, 1);
}

// ---- the shared-memory mirror ------------------------------------------------------------

class AudioMirror : public ::testing::Test {
protected:
    // The mirror is opened by a relative name, so each test works in its own directory. The
    // current directory belongs to the whole process and has to be put back in TearDown, before
    // root_ is destroyed.
    void SetUp() override
    {
        previous_ = fs::current_path();
        fs::current_path(root_.path());
    }
    void TearDown() override { fs::current_path(previous_); }

    static std::vector<std::uint8_t> ReadFile(const fs::path& p)
    {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fs::file_size(p)));
        std::ifstream in(p, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    static void WriteFile(const fs::path& p, std::size_t size, std::uint8_t fill)
    {
        // Truncating an existing file replaces its contents but not its permissions.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::vector<char> bytes(size, static_cast<char>(fill));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    kvx::test::ScopedRoot root_;
    fs::path previous_;
};

TEST_F(AudioMirror, AFileOfAnotherLengthIsRecreatedZeroFilled)
{
    WriteFile("sharedmem", 100, 0xAB);
    // Taken from the file itself rather than assumed, as the mode of a new file depends on the
    // umask of the host.
    const auto permissions = fs::status("sharedmem").permissions();
    // The mirror works without a sound device, so these tests pass no sink factory and never open
    // one.
    AudioOutput output(nullptr);
    ASSERT_TRUE(output.OpenMirror());
    EXPECT_TRUE(output.MirrorEnabled());
    output.CloseMirror();
    const auto bytes = ReadFile("sharedmem");
    ASSERT_EQ(bytes.size(), AudioOutput::kMirrorBytes);
    // A null result means none of the old bytes is left anywhere in the file.
    EXPECT_EQ(std::memchr(bytes.data(), 0xAB, bytes.size()), nullptr);
    EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 4096, 0), 4096);
    EXPECT_EQ(fs::status("sharedmem").permissions(), permissions) << "an existing file keeps its permissions";
}

TEST_F(AudioMirror, ANewFileIsPrivateAndAFileOfTheRightLengthIsKept)
{
    {
        // The inner block ends the first output, and with it its hold on the file, before the file
        // is examined and rewritten.
        AudioOutput output(nullptr);
        ASSERT_TRUE(output.OpenMirror());
    }
    // Only the owner may read or write the file, since it carries the audio being heard.
    EXPECT_EQ(fs::status("sharedmem").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    WriteFile("sharedmem", AudioOutput::kMirrorBytes, 0x5A);
    AudioOutput output(nullptr);
    ASSERT_TRUE(output.OpenMirror());
    output.CloseMirror();
    const auto bytes = ReadFile("sharedmem");
    ASSERT_EQ(bytes.size(), AudioOutput::kMirrorBytes);
    // The fill value survives at both ends, so a file that already has the right length is neither
    // cleared nor cut.
    EXPECT_EQ(bytes.front(), 0x5A);
    EXPECT_EQ(bytes.back(), 0x5A);
}

TEST_F(AudioMirror, LayoutAfterOneBuffer)
{
    AudioOutput output(nullptr);
    ASSERT_TRUE(output.OpenMirror());
    std::vector<std::int16_t> samples(AudioOutput::kBufferSamples);
    // The ramp has samples of both signs, to check the sign extension to 32 bits. Past k = 3922
    // (32752) the cast wraps, 3923 becoming -32768, so all 4096 samples differ and a misplaced one
    // would be noticed.
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<std::int16_t>(static_cast<int>(k) * 16 - 30000);
    // 4000 and 96 samples fill one buffer of 4096 across two writes.
    output.Write(samples.data(), 4000);
    output.Write(samples.data() + 4000, 96);
    output.Write(samples.data(), 10);  // the next buffer is not full: not mirrored yet
    const auto bytes = ReadFile("sharedmem");
    ASSERT_EQ(bytes.size(), AudioOutput::kMirrorBytes);
    // Puts the word together from single bytes, lowest first, so the check fixes the file's byte
    // order and does not depend on the host's.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
            std::uint32_t(bytes[at + 3]) << 24;
    };
    // The file begins with the sample count, followed by one 32-bit word per sample: sample 1
    // (-29984) lies at byte 8.
    EXPECT_EQ(u32(0), 4096u);
    for (std::size_t k = 0; k < samples.size(); ++k)
        ASSERT_EQ(static_cast<std::int32_t>(u32(4 + 4 * k)), samples[k]) << k;
    // The word after the last sample, at byte 16388, is still zero; the ten samples of the
    // unfinished buffer have left no trace.
    EXPECT_EQ(u32(4 + 4 * 4096), 0u);
}

TEST_F(AudioMirror, NeverFollowsASymlinkOrUsesAnotherKindOfFile)
{
    // The target has the wrong length on purpose. Had the link been followed, the target would
    // have been resized, and its 16 bytes below show that it was not.
    WriteFile("target", 16, 0x11);
    fs::create_symlink("target", "sharedmem");
    AudioOutput output(nullptr);
    EXPECT_FALSE(output.OpenMirror());
    EXPECT_FALSE(output.MirrorEnabled());
    EXPECT_EQ(ReadFile("target").size(), 16u);
    fs::remove("sharedmem");
    fs::create_directory("sharedmem");
    // The same object may try again after a refusal, and a directory of that name is refused as
    // well.
    EXPECT_FALSE(output.OpenMirror());
}

// ---- the consumer ----------------------------------------------------------------------

// A consumer whose workers can be held at their start, or refused, and whose input worker
// can be held before it reads the ring (a host that does not run it).
class TestConsumer : public AudioConsumer {
public:
    TestConsumer(ConsumerContext* context, AudioSinkFactory sinks) : AudioConsumer(context, std::move(sinks)) {}
    // Release comes first because a held worker could not end. Stopping here, not in the base
    // destructor, matters too: the workers use this class's mutex, condition and overridden
    // method, which are gone once this destructor has finished.
    ~TestConsumer() override
    {
        Release();
        Stop();
    }
    // Launches are counted from 0 over the life of the object, so a given index is refused once
    // and the next start gets through; -1 refuses none.
    std::atomic<int> refuseLaunch {-1};  // index of the launch that fails
    // Read at each launch, so it must be set before Start.
    bool holdWorkers = false;
    // Takes effect the next time the input worker comes to BeforeInputRead. A worker already past
    // that point carries on, so tests send a frame and wait for InputHeld before relying on the
    // hold.
    void HoldInput()
    {
        std::lock_guard lock(m_);
        holdInput_ = true;
    }
    void ReleaseInput()
    {
        {
            std::lock_guard lock(m_);
            holdInput_ = false;
        }
        cv_.notify_all();
    }
    bool InputHeld()
    {
        std::lock_guard lock(m_);
        return inputHeld_;
    }
    // Ends both kinds of hold. released_ is never reset, so workers of later starts run straight
    // through even while holdWorkers is still set.
    void Release()
    {
        {
            std::lock_guard lock(m_);
            released_ = true;
            holdInput_ = false;
        }
        cv_.notify_all();
    }

protected:
    void BeforeInputRead() override
    {
        std::unique_lock lock(m_);
        // Set under the lock that the wait gives up, so a test that sees InputHeld true knows the
        // worker is stopped here and not yet reading the ring.
        inputHeld_ = holdInput_;
        cv_.wait(lock, [this] { return !holdInput_; });
        inputHeld_ = false;
    }
    std::thread LaunchWorker(std::function<void()> body) override
    {
        // Throws the error std::thread itself raises when the system has no thread to give, so
        // Start goes through its real failure path.
        if (launches_++ == refuseLaunch.load())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        if (!holdWorkers)
            return AudioConsumer::LaunchWorker(std::move(body));
        // The thread is really started, but waits before its body. Start therefore returns as
        // usual while no worker does any work.
        return AudioConsumer::LaunchWorker([this, body = std::move(body)] {
            {
                // The lock is confined to this block. Kept during the body, it would block
                // BeforeInputRead, which takes the same mutex.
                std::unique_lock lock(m_);
                cv_.wait(lock, [this] { return released_; });
            }
            body();
        });
    }

private:
    int launches_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    bool holdInput_ = false;
    bool inputHeld_ = false;
};

class AudioConsumerTest : public ::testing::Test {
protected:
    AudioConsumerTest()
    {
        // Runs when the consumer opens its device and notes the sink, which the consumer owns.
        // Until then sink_ stays null.
        consumer_ = std::make_unique<TestConsumer>(&context_, [this](std::string*) {
            auto s = std::make_unique<NullAudioSink>();
            sink_ = s.get();
            return s;
        });
        // The IF of 28 MHz at 112 MHz sampling matches the carrier Frame makes, so the demodulator
        // finds its signal in the middle of the channel.
        consumer_->SetTuning(40e6, 28e6, 112e6, 1e9);
        consumer_->SetMode(4);
        consumer_->SetDataCallback(&AudioConsumerTest::OnData);
        // The counter is static because the callback is a plain function without a context
        // pointer, so each test has to clear what the one before left.
        delivered_ = 0;
    }
    // The consumer goes first, while the context and the engine its workers use still exist.
    ~AudioConsumerTest() override { consumer_.reset(); }

    static void OnData(const std::int16_t*, std::uint16_t count) { delivered_ += count; }

    // Copies without asking whether the ring has room, which suits the few frames the tests pass
    // here; Stream asks first.
    void Feed(const std::vector<std::vector<std::uint8_t>>& frames)
    {
        for (const auto& f : frames)
            consumer_->CopyFrame(f.data());
    }

    // Hands over n frames of one stream as the producers do, the counters going on from
    // the last one (after `skip` counters missing).
    void Stream(int n, std::uint32_t skip = 0)
    {
        counter_ += skip;
        for (int k = 0; k < n; ++k) {
            // The counter advances even when the ring is full and the frame is not handed over, so
            // a refused frame leaves the same gap as one lost on the way.
            FooterOf(streamFrame_.data())->frameId = ++counter_;
            if (!consumer_->IsBufferFull())
                consumer_->CopyFrame(streamFrame_.data());
        }
    }

    static inline std::atomic<std::uint64_t> delivered_ {0};
    // Made once and sent again and again with a new counter, as computing the samples for each
    // frame would be too slow for the full rate.
    std::vector<std::uint8_t> streamFrame_ = Frame(0);
    std::uint32_t counter_ = 0;
    kvx::test::ScopedRoot root_;
    ConsumerContext context_;
    AudioProcessing engine_;
    NullAudioSink* sink_ = nullptr;
    std::unique_ptr<TestConsumer> consumer_;
};

TEST_F(AudioConsumerTest, StartTwiceStartsOneSetAndStopWithoutStartDoesNothing)
{
    consumer_->Stop();
    EXPECT_FALSE(consumer_->Running());
    EXPECT_EQ(consumer_->GetFramesRequired(), 0);
    EXPECT_EQ(consumer_->Start(&engine_), 0);
    EXPECT_EQ(consumer_->Start(&engine_), 0);
    // Counts sets of workers, not threads: the second Start finds the set running and leaves it
    // alone, while a start after Stop adds one.
    EXPECT_EQ(consumer_->ThreadStarts(), 1u);
    EXPECT_TRUE(consumer_->IsActive());
    // A running consumer asks for 800 frames, a stopped one for none.
    EXPECT_EQ(consumer_->GetFramesRequired(), 800);
    consumer_->Stop();
    consumer_->Stop();
    EXPECT_FALSE(consumer_->IsActive());
    EXPECT_EQ(consumer_->Start(&engine_), 0);
    EXPECT_EQ(consumer_->ThreadStarts(), 2u);
}

// The start builds the engine before any frame comes, and a start with the mode and offset
// of the one before keeps its tables.
TEST_F(AudioConsumerTest, TheStartBuildsTheEngineAndKeepsItForTheSameModeAndOffset)
{
    consumer_->holdWorkers = true;  // no worker runs: the start alone builds
    consumer_->SetFrequencyOffset(2000.0);
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    EXPECT_EQ(engine_.Mode(), 4);
    EXPECT_EQ(engine_.IfFrequency(), 28e6 + 2000.0);
    EXPECT_EQ(engine_.TableBuilds(), 1u);
    consumer_->Release();
    consumer_->Stop();
    // Mode 4 and 28.002 MHz are unchanged, so the build count stays at 1 although a stop lies
    // between. The new offset further down moves the IF to 28.003 MHz and forces a second build.
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    consumer_->Stop();
    EXPECT_EQ(engine_.TableBuilds(), 1u);
    consumer_->SetFrequencyOffset(3000.0);
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    EXPECT_EQ(engine_.IfFrequency(), 28e6 + 3000.0);
    EXPECT_EQ(engine_.TableBuilds(), 2u);
}

TEST_F(AudioConsumerTest, AWorkerThatCannotStartLeavesNothingRunning)
{
    // Refusing each launch in turn covers a failure with no, one or two workers already started;
    // those must be ended before Start returns its error.
    for (int refused : {0, 1, 2}) {
        SCOPED_TRACE(refused);
        consumer_ = std::make_unique<TestConsumer>(&context_, nullptr);
        consumer_->refuseLaunch = refused;
        EXPECT_EQ(consumer_->Start(&engine_), errorFailed);
        EXPECT_FALSE(consumer_->Running());
        EXPECT_EQ(consumer_->ThreadStarts(), 0u);
        // The next start works.
        EXPECT_EQ(consumer_->Start(&engine_), 0);
        EXPECT_TRUE(consumer_->Running());
    }
}

TEST_F(AudioConsumerTest, LostFramesCountCounterGaps)
{
    struct Case {
        std::vector<std::uint32_t> counters;
        std::uint64_t lost;
    };
    // Each gap counts the numbers missing between neighbours: 4 to 10 lacks 5 to 9, so five. A
    // first frame, whatever its number, has nothing before it and loses nothing.
    const Case cases[] = {{{5, 7}, 1}, {{5, 6}, 0}, {{9}, 0}, {{3, 4, 10, 11}, 5}, {{0, 3}, 2}};
    for (const Case& c : cases) {
        // A new start clears the counts and the last counter seen. Otherwise each case would be
        // measured against the end of the one before.
        consumer_->Stop();
        ASSERT_EQ(consumer_->Start(&engine_), 0);
        for (std::uint32_t counter : c.counters)
            consumer_->CopyFrame(Frame(counter).data());
        EXPECT_EQ(consumer_->FramesReceived(), c.counters.size());
        EXPECT_EQ(consumer_->FramesLost(), c.lost) << c.counters.front();
    }
}

TEST_F(AudioConsumerTest, FramesBecomeAudioInTheRingTheCallbackAndTheSink)
{
    std::int16_t out[1000];
    EXPECT_EQ(consumer_->GetData(out, 1000), 0u);  // empty: at once
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    Feed(Frames(3));
    // Three blocks give 128 audio samples each, 384 in all.
    ASSERT_TRUE(Eventually([] { return delivered_.load() >= 3 * 128; }));
    EXPECT_EQ(consumer_->GetData(out, 84), 84u);
    // A read takes what is there and does not wait for the rest: 384 less the 84 already taken
    // leaves 300.
    EXPECT_EQ(consumer_->GetData(out, 1000), 300u);  // partial
    EXPECT_EQ(consumer_->GetData(out, 1000), 0u);
    consumer_->Stop();
    // Stop leaves the engine unconfigured, so the next Start has to configure it again.
    EXPECT_EQ(engine_.Mode(), AudioProcessing::kNotConfigured);
    ASSERT_NE(sink_, nullptr);
    // 384 samples are far short of a 4096-sample buffer, and Stop does not push the part-filled
    // one out.
    EXPECT_EQ(sink_->SamplesPlayed(), 0u) << "a partly filled buffer waits";
}

TEST_F(AudioConsumerTest, MuteKeepsTheRingAndTheCallbackButNotTheSinkOrTheMirror)
{
    const fs::path previous = fs::current_path();
    // The mirror file is created in the current directory, so the test moves to its own and goes
    // back at the end.
    fs::current_path(root_.path());
    // Set before Start, which opens the mirror when this setting is on.
    kvx::platform::registrySet("SOFTWARE\\Corvane\\KVX", "AudioSharedmem", "1");
    const auto frames = Frames(3);
    consumer_->SetMute(true);
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    EXPECT_TRUE(consumer_->Output().MirrorEnabled());
    Feed(frames);
    ASSERT_TRUE(Eventually([] { return delivered_.load() >= 3 * 128; }));
    std::int16_t out[512];
    // Muting does not touch the ring: all 384 samples can still be read.
    EXPECT_EQ(consumer_->GetData(out, 512), 384u);
    EXPECT_EQ(consumer_->Output().PendingSamples(), 0u) << "nothing reached the playback queue";
    consumer_->Stop();
    EXPECT_FALSE(consumer_->Output().MirrorEnabled());

    // Unmuted, the same audio goes to the playback queue (and from there, a buffer at a
    // time, to the sink and the mirror).
    consumer_->SetMute(false);
    // Cleared before the second start, so the wait below cannot be satisfied by samples of the
    // muted run.
    delivered_ = 0;
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    Feed(frames);
    ASSERT_TRUE(Eventually([] { return delivered_.load() >= 3 * 128; }));
    consumer_->Stop();
    // The part-filled buffer is kept across Stop, so the count can be read without racing the
    // workers.
    EXPECT_EQ(consumer_->Output().PendingSamples(), 384u);
    EXPECT_EQ(consumer_->GetData(out, 512), 384u);
    fs::current_path(previous);
}

TEST_F(AudioConsumerTest, DebugCallbackReportsFrameStatistics)
{
    // Static because a lambda turned into a plain function pointer cannot capture, and atomic
    // because the status thread writes them while the test reads.
    static std::atomic<std::uint64_t> received {0}, lost {0};
    static std::atomic<int> calls {0};
    calls = 0;
    consumer_->SetDebugCallback([](std::uint64_t r, std::uint64_t l) {
        received = r;
        lost = l;
        ++calls;
    });
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    // Waiting for the first report before feeding leaves the frames to be counted in a later one.
    ASSERT_TRUE(Eventually([] { return calls.load() >= 1; }));
    consumer_->CopyFrame(Frame(1).data());
    consumer_->CopyFrame(Frame(4).data());
    // The status thread reports once a second; stopping wakes it at once.
    ASSERT_TRUE(Eventually([] { return calls.load() >= 2; }));
    EXPECT_EQ(received.load(), 2u);
    // Counters 1 and 4 leave out 2 and 3.
    EXPECT_EQ(lost.load(), 2u);
    consumer_->Stop();
}

TEST_F(AudioConsumerTest, FrequencyOffsetWithinTwentyMegahertz)
{
    EXPECT_EQ(consumer_->SetFrequencyOffset(2e7), 0);
    // Just beyond the limit is refused, while the limit itself is accepted above. NaN needs care
    // of its own, as every ordered comparison with it is false.
    EXPECT_EQ(consumer_->SetFrequencyOffset(-2.0001e7), errorParameter);
    EXPECT_EQ(consumer_->SetFrequencyOffset(std::nan("")), errorParameter);
    // The two refused calls left the last accepted offset in place.
    EXPECT_EQ(consumer_->GetFrequencyOffset(), 2e7);
}

// A host that does not run the input worker for 0.3 s while frames come at the full rate
// costs no frame: the ring holds them, and once the worker runs every sample is demodulated
// in one stream.
TEST_F(AudioConsumerTest, AnInputWorkerHeldForAThirdOfASecondLosesNoFrame)
{
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    Stream(60);  // more than a block: the worker is running
    consumer_->HoldInput();
    // One more frame wakes the worker and takes it to the hold.
    Stream(1);
    ASSERT_TRUE(Eventually([&] { return consumer_->InputHeld(); }));
    // 0.3 s of frames as the instrument sends them, a millisecond's worth at a time.
    const auto frameTime = std::chrono::duration<double>(kFrameSamples / 112e6);
    const int frames = static_cast<int>(0.3 / frameTime.count());
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < frames; k += 14) {
        // Each wake-up is computed from the common start, so a late one is made up by the next and
        // the average rate stays that of the instrument.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(k * frameTime));
        Stream(std::min(14, frames - k));
    }
    consumer_->ReleaseInput();
    Stream(60);
    // Stream counts frames the ring refuses as well, so equality means that none was refused.
    EXPECT_EQ(consumer_->FramesReceived(), counter_);
    EXPECT_EQ(consumer_->FramesLost(), 0u);
    EXPECT_EQ(consumer_->Restarts(), 0u);
    // Whole blocks only, rounded down. The warm-up blocks are taken off because they are not
    // relied on for output, hence also a lower bound rather than an exact number.
    const std::uint64_t blocks = std::uint64_t(counter_) * kFrameSamples / AudioProcessing::kBlockLength;
    EXPECT_TRUE(Eventually([&] {
        return delivered_.load() >= (blocks - AudioProcessing::kWarmUpBlocks) * AudioProcessing::kOutputPerBlock;
    })) << delivered_.load()
        << " audio samples of " << blocks << " blocks";
}

// Held from the start past what the ring holds, the frames the ring refused and the ones
// missing from the counters are all in the debug callback's lost count, each once.
TEST_F(AudioConsumerTest, EveryFrameNotTakenIsCountedLostOnce)
{
    static std::atomic<std::uint64_t> received {0}, lost {0};
    static std::atomic<int> reports {0};
    reports = 0;
    consumer_->SetDebugCallback([](std::uint64_t r, std::uint64_t l) {
        received = r;
        lost = l;
        ++reports;
    });
    // Held before Start, so the worker cannot take anything out before the ring is full.
    consumer_->HoldInput();
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    Stream(1);
    ASSERT_TRUE(Eventually([&] { return consumer_->InputHeld(); }));
    constexpr int kRefused = 300;
    // With the frame already sent this fills the ring exactly, and the remaining 150 are refused.
    Stream(AudioConsumer::kRingFrames - 1 + kRefused / 2);
    // The counters of three frames are skipped first, then another 150 are refused, so both kinds
    // of loss lie in a single gap.
    Stream(kRefused / 2, 3);  // three frames lost on the way
    EXPECT_EQ(consumer_->FramesReceived(), std::uint64_t(AudioConsumer::kRingFrames));
    consumer_->ReleaseInput();
    // Less than a block left means the worker has drained what it can use and there is room for
    // new frames.
    ASSERT_TRUE(Eventually([&] { return consumer_->InputSamples() < std::int64_t(AudioProcessing::kBlockLength); }));
    // The first of these shows the gap: 300 refused and 3 skipped make 303 lost.
    Stream(20);
    // An older report may predate the last frames, so the test waits for one made after this
    // point.
    const int before = reports.load();
    ASSERT_TRUE(Eventually([&] { return reports.load() > before; }));
    EXPECT_EQ(received.load(), std::uint64_t(AudioConsumer::kRingFrames) + 20);
    EXPECT_EQ(lost.load(), std::uint64_t(kRefused) + 3);
    EXPECT_EQ(received.load() + lost.load(), counter_);
    EXPECT_EQ(consumer_->Restarts(), 1u) << "the samples after the refused frames start afresh";
}

// The frames' own records decide: a new gain of the same tuning goes on in the ring; frames
// tuned elsewhere are not the channel's; and wherever the samples do not continue the ones
// before (another tuning of the channel, frames elsewhere or lost, a discontinuity) what is
// left of the old ones is dropped and the engine starts afresh. Calls change nothing.
TEST_F(AudioConsumerTest, OnlySamplesThatDoNotContinueTheOnesBeforeStartAfresh)
{
    consumer_->holdWorkers = true;  // nothing drains the ring
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    // Descriptor: scaling, IF, centre.
    context_.frameScales.Record(7, 1e-4, 28e6, 1e9, -10.0);
    context_.frameScales.Record(8, 2e-4, 28e6, 1e9, -4.0);  // another reference level
    context_.frameScales.Record(9, 1e-4, 28e6, 1.1e9, -10.0);  // a trace's step elsewhere
    context_.frameScales.Record(10, 1e-4, 28.2e6, 1e9, -10.0);  // the channel at another IF
    auto frame = Frame(1);
    std::uint32_t counter = 1;
    std::uint64_t stamp = 1000;
    // Moves the counter on by one and the stamp by one frame's samples after each frame, so two
    // sends in a row continue each other unless a step changes something between them.
    const auto send = [&](std::uint16_t d, std::uint16_t status = 0) {
        FooterOf(frame.data())->frameDescriptor = d;
        FooterOf(frame.data())->frameId = counter++;
        FooterOf(frame.data())->timeStamp = stamp;
        FooterOf(frame.data())->status = status;
        stamp += kFrameSamples;
        consumer_->CopyFrame(frame.data());
    };
    // With the workers held nothing leaves the ring, so its sample count tells how many frames
    // were kept.
    const auto frames = [&] { return consumer_->InputSamples() / std::int64_t(kFrameSamples); };
    struct Step {
        const char* what;
        std::function<void()> send;
        std::int64_t framesInRing;
        std::uint64_t restarts;
    };
    // The steps build on each other, and the expected numbers are totals after each. After five
    // frames in the ring, two of descriptor 9 are left out; the next of descriptor 7 no longer
    // continues the old samples, so the five are dropped, one remains and the restarts go to 1.
    const Step steps[] = {
        {"the first frames", [&] { send(7), send(7); }, 2, 0},
        {"a new reference level", [&] { send(8); }, 3, 0},
        {"the level back", [&] { send(7); }, 4, 0},
        {"the channel tuned again as it was", [&] { send(7); }, 5, 0},
        {"a step elsewhere", [&] { send(9), send(9); }, 5, 0},
        {"the channel again after it", [&] { send(7); }, 1, 1},
        {"the channel at another IF", [&] { send(10); }, 1, 2},
        {"a frame lost", [&] { ++counter, stamp += kFrameSamples, send(10); }, 1, 3},
        {"a discontinuity", [&] { send(10, kStatusDiscontinuity); }, 1, 4},
        {"the stamps going on", [&] { send(10); }, 2, 4},
        {"a frame without a record (the settings changing)", [&] { send(65535); }, 3, 4},
        {"the client tuning the channel elsewhere", [&] { consumer_->SetTuning(40e6, 28e6, 112e6, 1.1e9); }, 3, 4},
        {"frames of the old centre", [&] { send(10); }, 3, 4},
        {"frames of the new", [&] { send(9); }, 1, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.send();
        EXPECT_EQ(frames(), step.framesInRing);
        EXPECT_EQ(consumer_->Restarts(), step.restarts);
    }
    // Every frame is still counted as received.
    EXPECT_EQ(consumer_->FramesReceived(), 15u);
    // The held workers must be let go before Stop, or they could not end.
    consumer_->Release();
    consumer_->Stop();
    ASSERT_EQ(consumer_->Start(&engine_), 0);
    send(10);
    EXPECT_EQ(consumer_->Restarts(), 0u) << "a start begins afresh by itself";
}

}  // namespace
