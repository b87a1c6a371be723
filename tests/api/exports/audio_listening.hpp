#pragma once
// What the audio export tests listen with: a thread draining AUDIO_GetData into one record,
// the judges of a burst, and the measuring calls the events are made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kvx_api.h"

namespace kvx::test {

// Drains AUDIO_GetData on its own thread into one record, so that nothing is lost however
// long an event takes.
class Listener {
public:
    Listener()
        : thread_([this] {
              std::vector<int16_t> chunk(4096);
              while (!stop_.load()) {
                  uint16_t n = 0;
                  if (AUDIO_GetData(chunk.data(), static_cast<uint16_t>(chunk.size()), &n) != noError || n == 0) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      continue;
                  }
                  std::lock_guard lock(m_);
                  audio_.insert(audio_.end(), chunk.begin(), chunk.begin() + n);
              }
          })
    {}
    ~Listener()
    {
        stop_ = true;
        thread_.join();
    }
    std::size_t Size()
    {
        std::lock_guard lock(m_);
        return audio_.size();
    }
    // Waits until `count` samples have come (60 s at most, for a starved machine).
    bool WaitFor(std::size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Size() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Size() >= count;
    }
    std::vector<int16_t> Range(std::size_t first, std::size_t last)
    {
        std::lock_guard lock(m_);
        last = std::min(last, audio_.size());
        first = std::min(first, last);
        return {audio_.begin() + static_cast<std::ptrdiff_t>(first), audio_.begin() + static_cast<std::ptrdiff_t>(last)};
    }

private:
    std::mutex m_;
    std::vector<int16_t> audio_;
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

// The longest run of samples of one sign at or beyond `level`.
inline std::size_t longestLoudRun(const std::vector<int16_t>& a, int level)
{
    std::size_t best = 0, run = 0;
    int last = 0;
    for (int16_t v : a) {
        const int sign = v >= level ? 1 : (v <= -level ? -1 : 0);
        run = sign == 0 ? 0 : (sign == last ? run + 1 : 1);
        last = sign;
        best = std::max(best, run);
    }
    return best;
}

inline int loudest(const std::vector<int16_t>& a)
{
    int m = 0;
    for (int16_t v : a)
        m = std::max(m, std::abs(int(v)));
    return m;
}

inline ReturnStatus waitTrace()
{
    bool ready = false;
    ReturnStatus st = noError;
    for (int i = 0; i < 600 && !ready && st == noError; ++i)
        st = SPECTRUM_WaitForTraceReady(100, &ready);
    EXPECT_TRUE(ready);
    return st;
}

// A trace of `span` around the centre with the measurement enabled for it alone.
inline ReturnStatus trace(double span)
{
    if (const ReturnStatus st = SPECTRUM_SetEnable(true); st != noError)
        return st;
    Spectrum_Settings s;
    EXPECT_EQ(SPECTRUM_GetSettings(&s), noError);
    s.span = span;
    s.rbw = span / 1000.0;
    s.traceLength = 801;
    EXPECT_EQ(SPECTRUM_SetSettings(s), noError);
    EXPECT_EQ(SPECTRUM_AcquireTrace(), noError);
    const ReturnStatus st = waitTrace();
    EXPECT_EQ(SPECTRUM_SetEnable(false), noError);
    return st;
}

inline ReturnStatus iqBlock()
{
    EXPECT_EQ(IQBLK_SetIQRecordLength(4096), noError);
    if (const ReturnStatus st = IQBLK_AcquireIQData(); st != noError)
        return st;
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    std::vector<float> iq(2 * 4096);
    int n = 0;
    return IQBLK_GetIQData(iq.data(), &n, 4096);
}

}  // namespace kvx::test
