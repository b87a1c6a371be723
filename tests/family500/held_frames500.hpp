#pragma once
// A client's stream left running under a measurement, and the controller holding the
// frames it took at the measurement's first new tuning (the client's settings under the
// measurement's FrameDescriptor) until the measurement is ready to take frames: the order
// a busy link gives whenever frames of the old settings are still on their way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"

namespace kvx::family500test {

// One block as a client takes it; the stream runs on after it. The measurement's record
// should be as long, so that the IQ consumer holds this one until the measurement arms it.
inline void takeClientBlock(KVX_API::cDataManager& dm, int length = 4096)
{
    ASSERT_EQ(IQBLK_SetIQRecordLength(static_cast<std::uint32_t>(length)), noError);
    ASSERT_EQ(IQBLK_AcquireIQData(), noError);
    bool ready = false;
    ASSERT_EQ(IQBLK_WaitForIQDataReady(5000, &ready), noError);
    ASSERT_TRUE(ready);
    std::vector<float> iq(2 * static_cast<std::size_t>(length));
    int got = 0;
    ASSERT_EQ(IQBLK_GetIQData(iq.data(), &got, length), noError);
    std::uint32_t running = 0;
    ASSERT_EQ(dm.GetRunState(&running), noError);
    ASSERT_EQ(running, 1u);
    ASSERT_TRUE(dm.GetIQConsumer()->IsBufferFull());
}

// Runs `measure` on a thread of its own while this one lets the held frames go once the
// IQ consumer takes frames; the measurement's answer.
template <class F> auto measureWithFramesHeld(KVX_API::cDataManager& dm, kvx::emu::EmulatedInstrument& emu, F measure)
{
    emu.holdFramesAtNextDescriptor(4);
    std::atomic<bool> done {false};
    decltype(measure()) answer {};
    std::thread worker([&] {
        answer = measure();
        done = true;
    });
    KVX_API::IQConsumer* iq = dm.GetIQConsumer();
    while (!done.load()) {
        if (emu.framesHeld() && iq->GetFramesRequired() > 0 && !iq->IsBufferFull())
            emu.releaseFrames();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    // The measurement met the client's stream: the frames were taken.
    EXPECT_FALSE(emu.frameHoldPending());
    return answer;
}

}  // namespace kvx::family500test
