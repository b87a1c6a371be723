// The chip-driver interfaces answer every operation a driver leaves out with a harmless
// default, so callers may call anything on any driver of the right role.
#include <gtest/gtest.h>

#include <cstring>

#include "common/chip_interfaces.hpp"

namespace {

using namespace KVX_API;

// Overrides nothing and just opens the inherited reference and calibration members to the test.
struct BareLO : iLO {
    double reference() const { return m_referenceFreq; }
    CalibrationBase* calibration() const { return m_calibration; }
    void setReference(double f) { m_referenceFreq = f; }
};
// These empty types can be created only while their interfaces have no pure virtual methods;
// making one pure would stop this test from compiling.
struct BareADC : iADC {};
struct BareDAC : iDAC {};
struct BareAttenuator : iAttenuator {};
struct BareGain : iGain {};
struct BareCGen : iCGen {};
struct BareGPS : iGPS {};
struct BareTemp : iTempSense {};
struct BareVolt : iVoltSense {};

TEST(ChipInterfaces, DefaultsAreSilentAndZero)
{
    BareLO lo;
    // Non-zero starting values, so that a default which cleared its outputs would show up in the
    // sum 7 + 8 + 9 = 24.
    std::uint8_t core = 7, band = 8, bias = 9;
    lo.GetVcoSettings(&core, &band, &bias);
    EXPECT_EQ(core + band + bias, 24);  // untouched
    // The setters are called before the getters to show that the defaults keep nothing: the
    // frequency still reads 0.
    lo.SetLOFreq(1e9, 0.0, true, 100e6);
    lo.SetField(3, 0xFFFF);
    EXPECT_EQ(lo.GetLOFreq(), 0.0);
    EXPECT_EQ(lo.GetField(0, 8, 0), 0u);
    EXPECT_EQ(lo.ReadRegister(1), 0u);
    EXPECT_FALSE(lo.PowerDown());
    EXPECT_FALSE(lo.IsVcoSettingCached(1e9));
    EXPECT_EQ(lo.LockWait(), 0u);
    // Null arrays with a non-zero count must be accepted, and the result reports no entries.
    EXPECT_EQ(lo.GetPfdTable(nullptr, nullptr, 4), 0u);
    EXPECT_FALSE(lo.ReadRegisters(nullptr, nullptr, 3));
    auto* cal = reinterpret_cast<CalibrationBase*>(&lo);  // only stored, never used
    // Initialize and GetReferenceFreq are backed by state in the base class: one stores the
    // pointer, the other returns the stored reference.
    lo.Initialize(cal);
    EXPECT_EQ(lo.calibration(), cal);
    lo.setReference(112e6);
    EXPECT_EQ(lo.GetReferenceFreq(), 112e6);

    BareADC adc;
    EXPECT_FALSE(adc.WriteRegister(1, 2));
    EXPECT_EQ(adc.ReadChannel(3), 0.0);
    BareDAC dac;
    dac.SetDAC(100, 1);
    EXPECT_EQ(dac.GetDAC(), 0u);
    BareAttenuator att;
    att.SetAttenuation(10.0, 1);
    EXPECT_EQ(att.GetAttenuation(), 0.0);
    EXPECT_EQ(att.GetAttenuation(1), 0.0);
    BareGain gain;
    EXPECT_EQ(gain.GetActualGain(12.0), 0.0);
    EXPECT_FALSE(gain.GetHighGainModeFor(30.0));
    BareCGen cgen;
    EXPECT_FALSE(cgen.DetectExternalReference(true, 10e6));
    EXPECT_FALSE(cgen.WriteLatch(1));
    EXPECT_FALSE(cgen.IsExternalReferenceSelected());
    BareGPS gps;
    char buffer[8] = "abc";
    // No message is reported as a null pointer, and the caller's buffer keeps its text.
    EXPECT_EQ(gps.RetrieveDataMessage(buffer, sizeof buffer, 1000), nullptr);
    EXPECT_STREQ(buffer, "abc");
    std::uint32_t mode = 5;
    EXPECT_FALSE(gps.GetSatSystem(&mode));
    EXPECT_EQ(mode, 5u);
    BareTemp temp;
    double t = 1.0;
    // The false result tells the caller that no reading was made, while the overload without
    // arguments can only answer 0.
    EXPECT_FALSE(temp.GetTemperature(0, &t));
    EXPECT_EQ(temp.GetTemperature(), 0.0);
    BareVolt volt;
    EXPECT_EQ(volt.ReadVoltage(2), 0.0);
}

TEST(ChipInterfaces, FieldDescriptorRecord)
{
    // The initialisers follow the member order name, register, start bit, width, so reordering the
    // members would break such tables.
    const FieldDescriptor table[] = {{"Frac1", 0, 4, 24}, {"RCounter", 4, 15, 10}};
    EXPECT_STREQ(table[1].name, "RCounter");
    EXPECT_EQ(table[1].reg, 4);
    EXPECT_EQ(table[1].start, 15);
    EXPECT_EQ(table[1].width, 10);
    // A size is a multiple of the alignment, so an odd 23 means alignment 1: the record is packed,
    // and added padding would fail here.
    EXPECT_EQ(sizeof(FieldDescriptor), 23u);
}

}  // namespace
