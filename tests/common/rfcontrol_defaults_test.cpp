// Base answers of the hardware-access interface: setters do nothing, queries answer
// false, 0, 0.0 or null, except the answers the interface fixes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/common/out_probe.hpp"
#include "common/rfcontrol_base.hpp"

namespace {

using namespace KVX_API;
using kvx::test::OutProbe;

TEST(RFControlDefaults, FixedAnswers)
{
    RFControlBase rf;
    EXPECT_EQ(rf.GetProductFamily(), 3u);
    EXPECT_EQ(rf.GetLOType(), -1);
    EXPECT_EQ(rf.GetMFCBoardRevision(), -1);
    EXPECT_EQ(rf.GetTGBridgeSelect(), 2u);
    EXPECT_EQ(rf.GetMfcLO1X2BandPath(), 2u);
    EXPECT_EQ(rf.GetTriggerTransition(), 1u);
    EXPECT_EQ(rf.GetMFC20dBThruPreampSwitchOut(), 1u);
    EXPECT_EQ(rf.GetMFC20dBThruPreampPath(), 1u);
    EXPECT_EQ(rf.GetMfcPreselectorPath(), 1u);
    EXPECT_EQ(rf.GetMFCLOControlDAC(), 0u);
    EXPECT_EQ(rf.GetControlRegisters(), nullptr);

    // The outputs start at nonzero values, so a base method that stored a 0 before returning -1
    // would show up in the checks below.
    std::uint32_t state = 5;
    const std::uint32_t ids[2] = {1000, 1001};
    std::uint32_t states[2] = {7, 7};
    EXPECT_EQ(rf.ReadControlLine(1000, &state), -1);
    EXPECT_EQ(rf.ReadControlLines(ids, states, 2), -1);
    EXPECT_EQ(rf.WriteControlLine(1000, 1), -1);
    EXPECT_EQ(rf.WriteControlLines(ids, states, 2), -1);
    EXPECT_EQ(state, 5u);
    EXPECT_EQ(states[0], 7u);
}

// These answers let a caller query a product that lacks the part: numbers read as zero, lock and
// presence as false, drivers as null.
TEST(RFControlDefaults, ZeroNullAndFalseAnswers)
{
    RFControlBase rf;
    EXPECT_EQ(rf.GetMFCFPGAVersion(), 0.0);
    EXPECT_EQ(rf.GetMFCRFAttenuatorLevel(), 0.0);
    EXPECT_EQ(rf.ReadScratchPadDouble(4), 0.0);
    EXPECT_EQ(rf.ReadTemp(), 0.0);
    EXPECT_EQ(rf.ReadScratchPadU16(238), 0u);
    EXPECT_EQ(rf.readRegister(0x16), 0u);
    EXPECT_EQ(rf.GetFPGASerial(), 0u);
    EXPECT_FALSE(rf.LO1Locked());
    EXPECT_FALSE(rf.LO1Locked(true, true));
    EXPECT_FALSE(rf.IsMFCPresent());
    EXPECT_FALSE(rf.GetFX3Log());

    // The getters return pointers to different driver types; converting them to const void* lets
    // one loop check them all.
    const std::vector<const void*> drivers = {
        rf.GetADC(),
        rf.GetMonitorADC1(),
        rf.GetMonitorADC2(),
        rf.GetMonitorADC3(),
        rf.GetMonitorADC4(),
        rf.GetMonitorADC5(),
        rf.GetTempSensor(),
        rf.GetMFCTempSensor(),
        rf.GetRefOscDAC(),
        rf.GetAuxDAC(),
        rf.GetDualDAC(),
        rf.GetLO1(),
        rf.GetLO1ClockSynth(),
        rf.GetPLL(),
        rf.GetLO2(),
        rf.GetTGLO(),
        rf.GetIFGain(),
        rf.GetLFGain(),
        rf.GetIFAttenuator(),
        rf.GetRFAttenuator(),
        rf.GetRFAttenuator2(),
        rf.GetRF1dBAttenuator(),
        rf.GetVoltageMonitor(),
        rf.GetCGen(),
        rf.GetExternalSigGen(),
    };
    // Fails when a getter is added to or dropped from the list without this count being changed
    // too.
    EXPECT_EQ(drivers.size(), 25u);
    for (const void* d : drivers)
        EXPECT_EQ(d, nullptr);

    // Each probe stands in for an output argument and can tell afterwards whether anything was
    // assigned to it.
    OutProbe value, first, second, index, byte;
    rf.BuildMfcLO1InputBandPathRegValue(1, value);
    rf.BuildMfcLO1X2BandPathRegValues(2, first, second);
    EXPECT_FALSE(rf.GetFreqBandSwitchInfo(12, index, byte));
    // The preset value shows that a refused bulk read leaves the caller's pair as it was, instead
    // of clearing it.
    RegisterPair pairs[2] = {{0x16, 0xBEEF}, {0x17, 0xBEEF}};
    EXPECT_FALSE(rf.readRegisters(pairs, 2, false));
    EXPECT_EQ(pairs[0].value, 0xBEEFu);
    for (OutProbe* o : {&value, &first, &second, &index, &byte})
        EXPECT_TRUE(o->untouched());

    // Setters and actions are accepted and change nothing.
    rf.openTransaction();
    // The field and queue writes run inside an open transaction, the order a real caller uses,
    // though the base does nothing with it.
    rf.writeRegisterField(0x30, RegisterField {4, 1, 0}, 1);
    rf.spiWriteRegisterQueue(6, 0x40, {1u, 2u, 3u});
    rf.SetFreqBandSelect(12);
    rf.SetFreqBandSelect(FilterBand3);
    rf.SetFirstIFSelect(IF1FreqHigh);
    rf.SetMFC10dBEnable(true, true);
    rf.closeTransaction();
    // Still 0 after band 12 and FilterBand3 were selected: the base keeps no state, so a getter
    // cannot be used to confirm a setter.
    EXPECT_EQ(rf.GetFreqBandSelect(), 0u);
    EXPECT_FALSE(rf.GetMFC10dBEnable());
}

}  // namespace
