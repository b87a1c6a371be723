#pragma once
// The fixture of the audio export tests: audio goes to the null device, the instrument is
// disconnected after each test, and samples are collected through AUDIO_GetData.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "kvx_api.h"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"

namespace kvx::test {

class ExportsAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests never play through the machine's sound device.
        kvx::platform::registrySet("SOFTWARE\\Corvane\\KVX", "AudioDevice", "null");
    }
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }

    // Collects `wanted` samples through AUDIO_GetData (60 s at most).
    static std::vector<int16_t> collect(std::size_t wanted)
    {
        std::vector<int16_t> audio;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (audio.size() < wanted && std::chrono::steady_clock::now() < end) {
            int16_t chunk[1000];
            uint16_t n = 0;
            const auto room = static_cast<uint16_t>(std::min<std::size_t>(1000, wanted - audio.size()));
            EXPECT_EQ(AUDIO_GetData(chunk, room, &n), noError);
            audio.insert(audio.end(), chunk, chunk + n);
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return audio;
    }

    kvx::test::ScopedRoot root_;
};

}  // namespace kvx::test
