#pragma once
// The instruments a case of the C exports runs on: the simulated one and an emulated
// instrument of each family with its defaults (no pacing, nothing scripted).
#include <memory>
#include <string>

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

}  // namespace kvx::test
