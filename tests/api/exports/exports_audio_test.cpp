// Audio exports: the connection check, argument checks, the settings, audio from the
// simulated instrument, start, stop and disconnect loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kvx_api.h"
#include "tests/api/exports/audio_fixture.hpp"

namespace {

using kvx::test::ExportsAudio;

struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

TEST_F(ExportsAudio, EveryExportAnswers101WithoutConnection)
{
    bool b = false;
    uint32_t u = 0;
    float f = 0;
    double d = 0;
    int16_t s[4];
    uint16_t n = 0;
    const Named calls[] = {
        {"AUDIO_Start", [] { return AUDIO_Start(); }},
        {"AUDIO_StartAudio", [] { return AUDIO_StartAudio(); }},
        {"AUDIO_Stop", [] { return AUDIO_Stop(); }},
        {"AUDIO_StopAudio", [] { return AUDIO_StopAudio(); }},
        {"AUDIO_Running", [&] { return AUDIO_Running(&b); }},
        {"AUDIO_GetEnable", [&] { return AUDIO_GetEnable(&b); }},
        {"AUDIO_GetData", [&] { return AUDIO_GetData(s, 4, &n); }},
        {"AUDIO_RegisterDataCallback", [] { return AUDIO_RegisterDataCallback(nullptr); }},
        {"AUDIO_RegisterDebugCallback", [] { return AUDIO_RegisterDebugCallback(nullptr); }},
        {"AUDIO_SetMode", [] { return AUDIO_SetMode(1); }},
        {"AUDIO_GetMode", [&] { return AUDIO_GetMode(&u); }},
        {"AUDIO_SetVolume", [] { return AUDIO_SetVolume(0.5f); }},
        {"AUDIO_GetVolume", [&] { return AUDIO_GetVolume(&f); }},
        {"AUDIO_SetMute", [] { return AUDIO_SetMute(true); }},
        {"AUDIO_GetMute", [&] { return AUDIO_GetMute(&b); }},
        {"AUDIO_SetFrequencyOffset", [] { return AUDIO_SetFrequencyOffset(1e3); }},
        {"AUDIO_GetFrequencyOffset", [&] { return AUDIO_GetFrequencyOffset(&d); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
}

TEST_F(ExportsAudio, SettingsAndArgumentChecks)
{
    ASSERT_EQ(SetSimMode(), noError);
    EXPECT_EQ(AUDIO_Stop(), noError) << "a stop before any start";

    const Named nullOutputs[] = {
        {"AUDIO_Running", [] { return AUDIO_Running(nullptr); }},
        {"AUDIO_GetEnable", [] { return AUDIO_GetEnable(nullptr); }},
        {"AUDIO_GetData",
         [] {
             uint16_t n = 0;
             return AUDIO_GetData(nullptr, 10, &n);
         }},
        {"AUDIO_GetData count",
         [] {
             int16_t s[4];
             return AUDIO_GetData(s, 4, nullptr);
         }},
        {"AUDIO_GetMode", [] { return AUDIO_GetMode(nullptr); }},
        {"AUDIO_GetVolume", [] { return AUDIO_GetVolume(nullptr); }},
        {"AUDIO_GetMute", [] { return AUDIO_GetMute(nullptr); }},
        {"AUDIO_GetFrequencyOffset", [] { return AUDIO_GetFrequencyOffset(nullptr); }},
    };
    for (const Named& c : nullOutputs)
        EXPECT_EQ(c.call(), errorParameter) << c.name;

    // Defaults of a new connection.
    uint32_t mode = 9;
    float volume = 0;
    bool mute = true, running = true;
    double offset = 1;
    EXPECT_EQ(AUDIO_GetMode(&mode), noError);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(AUDIO_GetVolume(&volume), noError);
    EXPECT_EQ(volume, 1.0f);
    EXPECT_EQ(AUDIO_GetMute(&mute), noError);
    EXPECT_FALSE(mute);
    EXPECT_EQ(AUDIO_GetFrequencyOffset(&offset), noError);
    EXPECT_EQ(offset, 0.0);
    EXPECT_EQ(AUDIO_Running(&running), noError);
    EXPECT_FALSE(running);

    // Any mode is kept as set.
    EXPECT_EQ(AUDIO_SetMode(7), noError);
    EXPECT_EQ(AUDIO_GetMode(&mode), noError);
    EXPECT_EQ(mode, 7u);
    EXPECT_EQ(AUDIO_SetVolume(0.25f), noError);
    EXPECT_EQ(AUDIO_GetVolume(&volume), noError);
    EXPECT_EQ(volume, 0.25f);
    EXPECT_EQ(AUDIO_SetMute(true), noError);
    EXPECT_EQ(AUDIO_GetMute(&mute), noError);
    EXPECT_TRUE(mute);

    // The offset: +-2e7 Hz; beyond, 302 and the old one kept.
    EXPECT_EQ(AUDIO_SetFrequencyOffset(2e7), noError);
    EXPECT_EQ(AUDIO_SetFrequencyOffset(-2.0001e7), errorParameter);
    EXPECT_EQ(AUDIO_SetFrequencyOffset(NAN), errorParameter);
    EXPECT_EQ(AUDIO_GetFrequencyOffset(&offset), noError);
    EXPECT_EQ(offset, 2e7);

    uint16_t n = 5;
    EXPECT_EQ(AUDIO_GetData(nullptr, 0, &n), noError);
    EXPECT_EQ(n, 0u);
}

TEST_F(ExportsAudio, StartStopAndDisconnectLoops)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(SetSimMode(), noError);
        ASSERT_EQ(AUDIO_SetMode(static_cast<uint32_t>(round)), noError);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(AUDIO_Start(), noError);
            EXPECT_EQ(AUDIO_StartAudio(), noError);
            bool running = false;
            EXPECT_EQ(AUDIO_GetEnable(&running), noError);
            EXPECT_TRUE(running);
            EXPECT_EQ(AUDIO_StopAudio(), noError);
            EXPECT_EQ(AUDIO_Running(&running), noError);
            EXPECT_FALSE(running);
        }
        // Left running: the disconnect stops it.
        EXPECT_EQ(AUDIO_Start(), noError);
        ASSERT_EQ(DEVICE_Disconnect(), noError);
    }
    ASSERT_EQ(SetSimMode(), noError);
}

TEST_F(ExportsAudio, TheSimulatedInstrumentGivesAudio)
{
    ASSERT_EQ(SetSimMode(), noError);
    static std::atomic<uint64_t> received {0};
    received = 0;
    ASSERT_EQ(AUDIO_RegisterDebugCallback([](uint64_t frames, uint64_t) { received = frames; }), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(AUDIO_Start(), noError);
    EXPECT_GE(collect(512).size(), 512u);
    EXPECT_EQ(AUDIO_Stop(), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

}  // namespace
