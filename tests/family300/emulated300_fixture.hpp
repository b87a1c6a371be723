#pragma once
// An emulated 300-family instrument reached through the C exports: board revision 7 (unless a
// test chooses another), FPGA
// firmware 1.0, its locks set and, unless a test turns it off, the front-end signal model
// on its data endpoint. The connection is closed after each test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModel300.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "family300/hw/cHW300.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace kvx::family300test {

// Real time, with the wall clock moved on by what a test adds.
class ShiftedClock : public kvx::platform::Clock {
public:
    std::chrono::system_clock::time_point systemNow() const override
    {
        return std::chrono::system_clock::now() + shift;
    }
    std::chrono::minutes shift {0};
};

class Emulated300 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        cfg.serial = "B0C0301";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        emu_->instrument().setReg(1, boardRevision_);
        emu_->instrument().setReg(2, 0x0100);  // FPGA firmware 1.0
        emu_->instrument().setReg(22, 0x7);  // LO1, LO2 and reference clock locked
        if (withModel_) {
            model_ = std::make_shared<kvx::emu::SignalModel300>();
            emu_->instrument().setSignalModel300(model_);
        }
    }
    void TearDown() override
    {
        DEVICE_Disconnect();
        emu_.reset();
    }
    void connect() { ASSERT_EQ(kvx::test::connectTheOnlyInstrument(), noError); }
    kvx::emu::EmulatedInstrument& emu() { return emu_->instrument(); }
    KVX300_API::cHW300& hw() { return dynamic_cast<KVX300_API::cHW300&>(*KVX_API::cDataManager::Instance()->GetHW()); }
    KVX300_API::cCalibration300& calibration() { return *KVX300_API::cCalibration300::Current(); }

    // A derived fixture's constructor may change these.
    bool withModel_ = true;  // false: the plain emulator's tone
    int boardRevision_ = 7;
    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModel300> model_;
};

}  // namespace kvx::family300test
