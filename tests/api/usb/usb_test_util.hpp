#pragma once
// A controller against an emulated instrument, with a fresh settings root and the option
// mask under the test's control.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "common/rfcontrol_base.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "api/usb/cUSBController.hpp"

namespace kvx::test {

// Instrument configurations by family (the 300 family with a known model).
inline kvx::emu::InstrumentConfig cfg300()
{
    kvx::emu::InstrumentConfig c;
    c.family = 0;
    c.model = "KVX306";
    return c;
}
inline kvx::emu::InstrumentConfig cfg500()
{
    kvx::emu::InstrumentConfig c;
    c.family = 1;
    return c;
}
template <class F> kvx::emu::InstrumentConfig with(kvx::emu::InstrumentConfig c, F change)
{
    change(c);
    return c;
}

class UsbFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
    }
    void TearDown() override
    {
        ctl_.reset();
        emu_.reset();
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
    }
    void options(std::uint64_t mask) { KVX_API::GLOGGER().setCurrentOptionMask(mask); }

    // Installs an emulated instrument and builds a controller (not yet connected).
    KVX_API::cUSBController& make(kvx::emu::InstrumentConfig cfg = {})
    {
        ctl_.reset();
        emu_.reset();  // restores the previous back end before the new one goes in
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        ctl_ = std::make_unique<KVX_API::cUSBController>(nullptr, &params_);
        return *ctl_;
    }
    // Installs an instrument and connects to it; fails the test when that does not work.
    KVX_API::cUSBController& connected(kvx::emu::InstrumentConfig cfg = {})
    {
        auto& c = make(std::move(cfg));
        EXPECT_EQ(c.Connect(0), 0);
        return c;
    }
    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }
    // Starts the instrument's stream with a bare Run packet, without the frame pump, so the
    // test reads the data endpoint itself.
    bool startStream()
    {
        KVX_API::FX3Packet p;
        p.words[0] = static_cast<std::uint16_t>(ctl_->PacketCounter());
        ctl_->SetPacketCounter(ctl_->PacketCounter() + 1);
        p.words[1] = 8;
        p.words[2] = KVX_API::cmdRun;
        p.words[3] = 0xFFFF;
        p.count = 4;
        return ctl_->xferPacket(p, false);
    }
    // Words of the last request as it left on the wire.
    std::vector<std::uint16_t> lastWire() const
    {
        auto bytes = emu_->instrument().lastOutBytes();
        std::vector<std::uint16_t> w;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            w.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        return w;
    }

    ScopedRoot root_;
    KVX_API::StreamingParameters params_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<KVX_API::cUSBController> ctl_;
};

}  // namespace kvx::test
