#pragma once
// An RF control over a connected emulated instrument, with a small register map of the
// tests' own (every register below 0x1000, so the emulator models each one) and a
// product object that records what reaches it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rfcontrol/RFControl.hpp"
#include "common/definitions.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "common/product_interfaces.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "api/usb/cUSBController.hpp"

namespace kvx::rftest {

using Pair = std::pair<std::uint32_t, std::uint16_t>;
using Packet = std::vector<Pair>;

// Register numbers of the test map.
namespace reg {
inline constexpr std::uint32_t BoardId = 0x01, FirmwareRev = 0x02, Serial0 = 0x04, Test = 0x12, ExtRef = 0x14,
                               LockEnable = 0x15, LockStatus = 0x16, RefCount = 0x18, LockSticky = 0x1B, SpiCs = 0x20,
                               SpiLow = 0x22, SpiHigh = 0x23, SpiReadLow = 0x24, SpiReadHigh = 0x25, FrontEnd = 0x30,
                               LFPath = 0x31, LO1Control = 0x32, IFControl = 0x33, IFFilter = 0x34, TGControl = 0x35,
                               BandSwitch = 0x36, NormControl = 0x37, LO1Vco0 = 0x38, LO1Vco1 = 0x39, TGVco0 = 0x3A,
                               TGVco1 = 0x3B, Trigger = 0x40, Latch = 0x41, FrameDescriptor = 0x43, TriggerDelay = 0x47,
                               FrameId0 = 0x4A, FrameId1 = 0x4B, TimeStamp0 = 0x4C, IFTrigHigh0 = 0x50,
                               IFTrigHigh1 = 0x51, IFTrigLow0 = 0x52, IFTrigLow1 = 0x53, FiveVolt = 0x58,
                               FreqBand = 0x59, MfcProbe = 0x5A, MfcId = 0x5B, MfcBoard = 0x5C,
                               // control-line registers 1 to 7
    Line1 = 0x90, Line2 = 0x91, Line3 = 0x92, Line4 = 0x93, Line5 = 0x94, Line6 = 0x95, Line7 = 0x96, MfcDac = 0x97;
}  // namespace reg

// The test register map: the 500/600 layout for the fields, registers moved where the
// emulator keeps them.
class TestRegisters : public KVX_API::cControlRegisters {
public:
    TestRegisters();
};

class TestDefinitions : public KVX_API::cDefinitions {
public:
    explicit TestDefinitions(std::uint32_t family);
};

// Records every call that reaches it as a text line; its power-up writes one marker
// register so that tests see where it ran.
class TestProduct : public KVX_API::RFControlProduct {
public:
    static constexpr std::uint32_t kMarkerRegister = 0x7F;
    explicit TestProduct(KVX_API::RFControlBase& rf) : RFControlProduct(rf) {}

    std::vector<std::string> calls;
    bool lockAnswer = true;

    void InitializeProduct() override;
    void ShutdownProduct() override { calls.push_back("ShutdownProduct"); }
    double ReadTemp() override
    {
        calls.push_back("ReadTemp");
        return 42.5;
    }
    bool LO1Locked(bool a, bool b) override;
    bool LO1ClockLocked() override
    {
        calls.push_back("LO1ClockLocked");
        return lockAnswer;
    }
    bool LO2Locked() override
    {
        calls.push_back("LO2Locked");
        return lockAnswer;
    }
    bool LO1VcoLocked() override
    {
        calls.push_back("LO1VcoLocked");
        return lockAnswer;
    }
    bool GetLO2Enable() override
    {
        calls.push_back("GetLO2Enable");
        return true;
    }
    void SetLO2Enable(bool v) override { calls.push_back(std::string("SetLO2Enable(") + (v ? "1)" : "0)")); }
    bool GetMEAmpEnable() override
    {
        calls.push_back("GetMEAmpEnable");
        return true;
    }
    void SetMEAmpEnable(bool v) override { calls.push_back(std::string("SetMEAmpEnable(") + (v ? "1)" : "0)")); }
    bool GetMEAmpSelect() override
    {
        calls.push_back("GetMEAmpSelect");
        return true;
    }
    void SetMEAmpSelect(bool v) override { calls.push_back(std::string("SetMEAmpSelect(") + (v ? "1)" : "0)")); }
    bool GetLFAmpEnable() override
    {
        calls.push_back("GetLFAmpEnable");
        return true;
    }
    void SetLFAmpEnable(bool v) override { calls.push_back(std::string("SetLFAmpEnable(") + (v ? "1)" : "0)")); }
    bool GetNrmSourceEnable() override
    {
        calls.push_back("GetNrmSourceEnable");
        return true;
    }
    void SetNrmSourceEnable(bool v) override
    {
        calls.push_back(std::string("SetNrmSourceEnable(") + (v ? "1)" : "0)"));
    }
    std::uint32_t GetDigitalPathDelaySamples() override
    {
        calls.push_back("GetDigitalPathDelaySamples");
        return 17;
    }
    void SetPreampEnable(bool v) override { calls.push_back(std::string("SetPreampEnable(") + (v ? "1)" : "0)")); }
    void SetInputEnable(bool v) override { calls.push_back(std::string("SetInputEnable(") + (v ? "1)" : "0)")); }
    bool GetInputEnable() override
    {
        calls.push_back("GetInputEnable");
        return true;
    }
};

// Constructor tables of the two test back-ends (family 0 and family 1).
const KVX_API::BackendExports& testExports(std::uint32_t family);

// A connected controller and an RF control over it.
class RfFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void options(std::uint64_t mask) { KVX_API::GLOGGER().setCurrentOptionMask(mask); }

    // Installs an instrument of `family`, connects, sets the board revision and builds the
    // RF control for it (InitializeProduct included unless `initialize` is false).
    KVX_API::RFControl& make(int family, std::uint8_t boardRevision = 5, bool initialize = true,
                             kvx::emu::InstrumentConfig cfg = {});
    // Like make, for a subclass of RFControl.
    template <class T> T& makeAs(int family, std::uint8_t boardRevision = 5, kvx::emu::InstrumentConfig cfg = {})
    {
        connect(family, boardRevision, std::move(cfg));
        auto rf = std::make_unique<T>(nullptr, ctl_.get());
        T& ref = *rf;
        adopt(std::move(rf));
        ref.InitializeProduct(static_cast<std::uint32_t>(family));
        mark();
        return ref;
    }

    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }
    KVX_API::RFControl& rf() { return *rf_; }
    TestProduct& product() { return *dynamic_cast<TestProduct*>(rf_->GetProduct()); }

    // From here on, captures count only later traffic.
    void mark();
    // Register-write packets sent since the mark, each as its (address, value) pairs.
    std::vector<Packet> writePackets() const;
    // Number of register-read exchanges since the mark.
    std::size_t readExchanges() const;
    // Every register write since the mark, in order, as the instrument executed it.
    std::vector<Pair> writes() const;
    std::size_t exchangesSinceMark() const { return emu_->instrument().exchangeCount() - exchangeMark_; }

    void connect(int family, std::uint8_t boardRevision, kvx::emu::InstrumentConfig cfg);
    void adopt(std::unique_ptr<KVX_API::RFControl> rf);

    kvx::test::ScopedRoot root_;
    KVX_API::StreamingParameters params_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<KVX_API::cUSBController> ctl_;
    std::unique_ptr<KVX_API::RFControl> rf_;
    std::size_t requestMark_ = 0;
    std::size_t writeMark_ = 0;
    std::size_t exchangeMark_ = 0;
};

}  // namespace kvx::rftest
