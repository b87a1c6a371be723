// The clock generators, converters, attenuators, gain stages and sensors of connected
// emulated instruments, through the C exports and the connection's RF control.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/kvx_emulator.h"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "rfcontrol/RFControl.hpp"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "api/usb/cUSBController.hpp"

namespace {

using Converter = kvx::emu::Board500::Converter;
using Spi = std::pair<std::uint16_t, std::uint32_t>;  // chip select, word

int connectFirst() { return kvx::test::connectTheOnlyInstrument(); }

KVX_API::RFControl* connectedRF()
{
    auto* dm = KVX_API::cDataManager::Instance();
    return dm ? dynamic_cast<KVX_API::RFControl*>(dm->GetRFControl()) : nullptr;
}

class ChipsConnected : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
        // The auxiliary monitor's polls would come between the exchanges the tests count.
        AUX_DATA_SetEnableOnConnect(false);
    }
    void TearDown() override
    {
        DEVICE_Disconnect();
        AUX_DATA_SetEnableOnConnect(true);
        kvx_emulator_uninstall();
        emu_.reset();
    }

    kvx::emu::EmulatedInstrument& use500(std::uint8_t revision, Converter converter = Converter::None)
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 1;
        cfg.model = "KVX518A";
        kvx::emu::Board500 board;
        board.revision = revision;
        board.converter = converter;
        cfg.board500 = board;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        return emu_->instrument();
    }

    kvx::emu::EmulatedInstrument& use300()
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        auto& inst = emu_->instrument();
        inst.setReg(1, 5);  // board revision
        inst.setReg(2, 0x0100);  // FPGA firmware 1.0
        inst.setReg(22, 0x7);  // LO1, LO2 and reference clock locked
        return inst;
    }

    // SPI transfers as the instrument received them, from its register writes.
    static std::vector<Spi> spiTransfers(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& log)
    {
        std::uint32_t low = 0, high = 0;
        std::vector<Spi> out;
        for (const auto& [a, v] : log) {
            if (a == kvx::emu::kRegSpiDataLow)
                low = v;
            else if (a == kvx::emu::kRegSpiDataHigh)
                high = v;
            else if (a == kvx::emu::kRegSpiChipSelect && !(v & 0x8000))
                out.emplace_back(v, (high << 16) | low);
        }
        return out;
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

TEST_F(ChipsConnected, DeviceTemperatureIsTheEmulatedBoardTemperatureOnBothFamilies)
{
    // Through the emulator's C entry point, as a C program would. The emulated 300
    // instrument reports no FPGA revision: allow it.
    SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    for (int family : {0, 1}) {
        SCOPED_TRACE(family);
        ASSERT_EQ(kvx_emulator_install(family, nullptr, family == 0 ? "KVX306" : "KVX518A", 1), 0);
        ASSERT_EQ(kvx_emulator_set_board_revision(family == 0 ? 5 : 6), 0);
        ASSERT_EQ(kvx_emulator_set_board_temperature(25.0), 0);
        ASSERT_EQ(connectFirst(), noError);
        EXPECT_NEAR(GetDeviceTemperature(), 25.0, family == 0 ? 0.0625 : 0.004);
        ASSERT_EQ(kvx_emulator_set_board_temperature(-24.5), 0);
        // The bridge sensor answers from its cache for up to a second; the SPI thermometer
        // is read every time.
        kvx::platform::ManualClock clock;
        kvx::platform::ScopedClock useClock(clock);
        if (family == 1) {
            EXPECT_NEAR(GetDeviceTemperature(), 25.0, 0.004);
            clock.advance(std::chrono::seconds(1));
        }
        EXPECT_NEAR(GetDeviceTemperature(), -24.5, family == 0 ? 0.0 : 0.004);
        KVX_API::RFControl* rf = connectedRF();
        ASSERT_NE(rf, nullptr);
        EXPECT_EQ(rf->GetPCBRevision(), family == 0 ? 5 : 6);
        ASSERT_EQ(DEVICE_Disconnect(), noError);
        kvx_emulator_uninstall();
    }
    EXPECT_EQ(kvx_emulator_set_board_temperature(20.0), -1);
}

TEST_F(ChipsConnected, ExternalReferenceIsDetectedByTheInstrumentsCount)
{
    auto& inst = use500(6);
    ASSERT_EQ(connectFirst(), noError);
    // The internal reference: -1.0, with the code that says no external one is measured.
    double freq = 0.0;
    EXPECT_EQ(CONFIG_GetExternalRefFrequency(&freq), errorExternalReferenceNotEnabled);
    EXPECT_EQ(freq, -1.0);

    KVX_API::RFControl* rf = connectedRF();
    ASSERT_NE(rf, nullptr);
    KVX_API::iCGen* cgen = rf->GetCGen();
    ASSERT_NE(cgen, nullptr);
    inst.setExternalReference(1.544e6);
    inst.clearWriteLog();
    {
        // The 30 ms settling wait passes on a manual clock without real waiting.
        kvx::platform::ManualClock clock;
        kvx::platform::ScopedClock useClock(clock);
        const auto before = clock.steadyNow();
        EXPECT_TRUE(cgen->DetectExternalReference(true, 0.0));
        EXPECT_GE(clock.steadyNow() - before, std::chrono::milliseconds(30));
    }
    ASSERT_EQ(CONFIG_GetExternalRefFrequency(&freq), noError);
    EXPECT_EQ(freq, 1.544e6);
    EXPECT_NE(inst.reg(0x14) & 1, 0) << "external reference selected";
    EXPECT_EQ(inst.reg(0x18) & 0x10, 0) << "counter disabled again";
    const std::uint16_t cgenCs = 1u << 5;
    std::vector<std::uint32_t> words;
    for (const Spi& s : spiTransfers(inst.writeLog()))
        if (s.first == cgenCs)
            words.push_back(s.second);
    ASSERT_EQ(words.size(), 7u);
    EXPECT_EQ(words[0], 0x0000A0u);
    EXPECT_EQ(words[3], 0xDFF816u);
    EXPECT_EQ(words[6], 0xDFF812u);

    // Nothing at the input: the count never completes and 10 MHz is assumed.
    inst.setExternalReference(0.0);
    EXPECT_TRUE(cgen->DetectExternalReference(true, 0.0));
    EXPECT_EQ(cgen->GetExternalRefFrequency(), 10e6);
    cgen->SelectInternalReference();
    EXPECT_EQ(CONFIG_GetExternalRefFrequency(&freq), errorExternalReferenceNotEnabled);
    EXPECT_EQ(freq, -1.0);
    EXPECT_EQ(inst.reg(0x14) & 1, 0);
}

TEST_F(ChipsConnected, SpiThermometerReadLeavesNoTransactionOpen)
{
    auto& inst = use300();
    ASSERT_EQ(connectFirst(), noError);
    KVX_API::RFControl* rf = connectedRF();
    ASSERT_NE(rf, nullptr);
    inst.setBoardTemperature(-24.5);
    EXPECT_EQ(rf->GetTempSensor()->GetTemperature(), -24.5);
    EXPECT_FALSE(rf->IsTransactionOpen());
    const std::size_t before = inst.exchangeCount();
    rf->writeRegister(0x70, 1);
    EXPECT_EQ(inst.exchangeCount(), before + 1) << "an immediate write leaves at once";
}

struct Profile {
    int family;
    std::uint8_t revision;
    const char* name;
};

class InitializeBurst : public ChipsConnected, public ::testing::WithParamInterface<Profile> {};

TEST_P(InitializeBurst, CarriesTheDriversInitialisationWordsInOrder)
{
    const Profile p = GetParam();
    auto& inst = p.family == 0 ? use300() : use500(p.revision);
    ASSERT_EQ(connectFirst(), noError);
    KVX_API::RFControl* rf = connectedRF();
    ASSERT_NE(rf, nullptr);
    inst.clearWriteLog();
    const std::size_t firstRequest = inst.requests().size();
    rf->InitializeHardware();

    std::vector<Spi> expect;
    std::vector<std::uint16_t> ours;
    if (p.family == 0) {
        // Thermometer, reference DAC, clock generator, IF gain (0 then 17 dB), LF gain
        // (1 dB), RF attenuator.
        expect = {{0x100, 0x80F8}, {0x20, 0xF800}, {0x40, 0x168196}, {0x40, 0x100014},  {0x40, 0x003801},
                  {0x01, 40},      {0x01, 6},      {0x10, 20},       {0x02, 0xFFFFFFFF}};
        ours = {0x100, 0x20, 0x40, 0x01, 0x10, 0x02};
    } else {
        const bool early = p.revision < 3;
        const std::uint32_t ifAtten17 = early ? 0xFFFFFFBB : 0xFFFFFFDD;
        expect = {{0x04, p.revision == 9 ? 0x80000u : 0x800u},  // reference DAC
                  {0x200, 2000},  // auxiliary DAC
                  {0x20, early ? 0x04F893u : 0x04F813u},
                  {0x20, 0x120028},
                  {0x20, 0x000E01},
                  {0x01, 40},
                  {0x01, 6},  // IF gain
                  {0x10, 0xFFFFFFFF},
                  {0x10, ifAtten17},  // IF attenuator
                  {0x08, 0},
                  {0x08, 0},  // RF attenuators
                  {0x100, 0},
                  {0x100, 0}};
        ours = {0x04, 0x200, 0x20, 0x01, 0x10, 0x08, 0x100};
    }
    // SPI transfers of the write packets, each with the packet that carried it.
    std::vector<Spi> seen;
    std::vector<std::size_t> packetOf;
    const auto requests = inst.requests();
    std::uint32_t low = 0, high = 0;
    for (std::size_t i = firstRequest; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.command != KVX_API::cmdWrReg && r.command != KVX_API::cmdWrRegOv)
            continue;
        const std::size_t n = r.payload.empty() ? 0 : r.payload[0];
        for (std::size_t k = 0; k < n && 2 + 2 * k < r.payload.size(); ++k) {
            const std::uint16_t a = r.payload[1 + 2 * k], v = r.payload[2 + 2 * k];
            if (a == kvx::emu::kRegSpiDataLow)
                low = v;
            else if (a == kvx::emu::kRegSpiDataHigh)
                high = v;
            else if (a == kvx::emu::kRegSpiChipSelect && std::find(ours.begin(), ours.end(), v) != ours.end()) {
                seen.emplace_back(v, (high << 16) | low);
                packetOf.push_back(i);
            }
        }
    }
    EXPECT_EQ(seen, expect);
    ASSERT_FALSE(packetOf.empty());
    // The 500/600 family's wideband synthesizers calibrate their VCO at start-up: their
    // lock-bit polls send what was queued before them, so the words span packets there.
    if (p.family == 0) {
        EXPECT_EQ(packetOf.front(), packetOf.back()) << "one burst";
    }

    if (p.family == 1) {
        // Monitor ADC start-up on the main board, none on the absent converter board.
        const std::vector<std::pair<std::uint32_t, std::uint16_t>> adc {
            {0x2218, 0x09}, {0x221A, 0x18}, {0x2118, 0x09}, {0x211A, 0x18}};
        std::vector<std::pair<std::uint32_t, std::uint16_t>> adcSeen;
        for (const auto& w : inst.writeLog())
            if (w.first >= 0x2100 && w.first < 0x2E00 && (w.first & 0xFF) >= 0x18 && (w.first & 0xFF) <= 0x1A)
                adcSeen.push_back(w);
        EXPECT_EQ(adcSeen, adc);
        // Scratch-pad mirrors of the IF attenuator, IF gain and auxiliary DAC.
        EXPECT_EQ(inst.reg(0x1000 + 20), 1700);
        EXPECT_EQ(inst.reg(0x1000 + 21), 11700);
        EXPECT_EQ(inst.reg(0x1000 + 24), 2000);
    }
}

const Profile kProfiles[] = {{0, 5, "Family300"}, {1, 2, "Rev2"}, {1, 6, "Rev6"}, {1, 9, "Rev9"}};

INSTANTIATE_TEST_SUITE_P(Boards, InitializeBurst, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<Profile>& info) { return std::string(info.param.name); });

}  // namespace
