#pragma once
// The instruments a case of the C exports runs on: the simulated one and an emulated
// instrument of each family with its defaults (no pacing, nothing scripted).
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"

namespace kvx::test {

struct Instrument {
    const char* name;
    int family;  // -1: the simulated instrument
    const char* model;
};

inline auto everyInstrument()
{
    return ::testing::Values(Instrument {"Simulated", -1, ""}, Instrument {"Emulated300", 0, "KVX306"},
                             Instrument {"Emulated500", 1, "KVX503A"});
}

inline std::string instrumentName(const ::testing::TestParamInfo<Instrument>& i) { return i.param.name; }

// Connects to the instrument; an emulated one lives in emu until the case ends.
inline void connectTo(const Instrument& in, std::unique_ptr<kvx::emu::ScopedEmulator>& emu)
{
    if (in.family < 0) {
        ASSERT_EQ(SetSimMode(), noError);
        return;
    }
    kvx::emu::InstrumentConfig cfg;
    cfg.family = in.family;
    cfg.model = in.model;
    emu = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
    SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    ASSERT_EQ(DEVICE_Connect(0), noError);
}

// A client on another thread reading the IQ header, the acquisition record, the sample
// rate, the run state and the swept mode in a loop, from construction to Stop.
class PollingClient {
public:
    PollingClient()
        : thread_([this] {
              while (!stop_.load()) {
                  IQBLK_HEADER header;
                  GetIQHeader(&header);
                  IQBLK_ACQINFO info;
                  IQBLK_GetIQAcqInfo(&info);
                  double rate = 0;
                  IQBLK_GetIQSampleRate(&rate);
                  bool running = false;
                  DEVICE_GetEnable(&running);
                  uint32_t mode = 0;
                  GetSweptIQMode(&mode);
                  ++polls_;
              }
          })
    {}
    ~PollingClient() { Stop(); }
    PollingClient(const PollingClient&) = delete;
    PollingClient& operator=(const PollingClient&) = delete;
    // Ends the loop; the rounds it polled.
    int Stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        return polls_.load();
    }

private:
    std::atomic<bool> stop_ {false};
    std::atomic<int> polls_ {0};
    std::thread thread_;
};

}  // namespace kvx::test
