// The chips of the 500/600 family's boards, by board revision: revision 9 carries the
// LMX2594 first LO; earlier ones the ADF5355 with, from revision 6, an LMX2571 clock.
#include "rfcontrol/boards/ChipSet.hpp"
#include "rfcontrol/drivers/ADC_ADT7411.hpp"
#include "rfcontrol/drivers/ADC_LT2261.hpp"
#include "rfcontrol/drivers/Attenuator_HMC939A.hpp"
#include "rfcontrol/drivers/Attenuator_PE43704.hpp"
#include "rfcontrol/drivers/CGen_ADF4106.hpp"
#include "rfcontrol/drivers/DAC121S101.hpp"
#include "rfcontrol/drivers/DAC_AD5322.hpp"
#include "rfcontrol/drivers/DAC_AD5680.hpp"
#include "rfcontrol/drivers/External_SigGen.hpp"
#include "rfcontrol/drivers/GPS_SL869v2.hpp"
#include "rfcontrol/drivers/IFAttenuator_DAT31R5.hpp"
#include "rfcontrol/drivers/IFAttenuator_HMC759LP3E.hpp"
#include "rfcontrol/drivers/IFGain_ADL5201.hpp"
#include "rfcontrol/drivers/LO2_HMC704LP4E.hpp"
#include "rfcontrol/drivers/LO2_HMC833LP6GE.hpp"
#include "rfcontrol/drivers/LO_ADF5355.hpp"
#include "rfcontrol/drivers/LO_LMX2571.hpp"
#include "rfcontrol/drivers/LO_LMX2594.hpp"
#include "rfcontrol/drivers/PLL_ADF4155.hpp"
#include "rfcontrol/drivers/TempSense_LM95214.hpp"

namespace KVX_API {

namespace {

// Goes to the second LO driver in both revision branches, so a change here reaches each board of
// the family.
constexpr double kReferenceHz = 112e6;
// Monitor ADCs: register bases, the last three on the converter board.
constexpr std::uint32_t kMonitorAdcBase[5] = {0x2200, 0x2100, 0x2A00, 0x2B00, 0x2D00};
constexpr std::uint32_t kTempSensorBase = 0x2300;
constexpr std::uint32_t kMfcTempSensorBase = 0x2C00;
// Matched exactly, whereas the revision below it is a lower bound: 6, 7 and 8 get the LMX2571.
constexpr std::uint8_t kLmx2594Revision = 9;
constexpr std::uint8_t kLmx2571Revision = 6;

// Looks up the chip select through the bus and keeps only its low 16 bits, so 0x12345 would become
// 0x2345.
std::uint16_t cs(ChipBus& bus, RegisterField cControlRegisters::*field)
{
    return static_cast<std::uint16_t>(bus.chipSelect(field) & 0xFFFF);
}

// Reads a member straight from the register map. With no map it yields T {}, which is 0 for a
// number, so construction carries on with a zero base instead of dereferencing null.
template <class T> T mapValue(ChipBus& bus, T cControlRegisters::*member)
{
    const cControlRegisters* map = bus.registerMap();
    return map ? map->*member : T {};
}

}  // namespace

// Register locations are looked up while the drivers are being built, so the bus needs its
// register map before this call; otherwise the mapValue arguments are zero.
ChipSet MakeBoard500(ChipBus& bus, const BoardOptions& options)
{
    using R = cControlRegisters;
    ChipSet c;
    c.adc = std::make_unique<ADC_LT2261>(bus);
    // The index picks the base and, from 2 up, sets the flag for the converter board, so the order
    // of the table matters. The scale figures are tied together: 28 / 9 equals 7.0 / 2.25, and the
    // two step sizes divide those same ranges by 1024.
    for (std::size_t i = 0; i < c.monitorAdc.size(); ++i)
        c.monitorAdc[i] = std::make_unique<ADC_ADT7411>(bus, kMonitorAdcBase[i], i >= 2, 1024, 7.0, 2.25, 28.0 / 9.0,
                                                        2.25 / 1024.0, 7.0 / 1024.0, 1.0 / 1023.0);
    c.tempSensor = std::make_unique<TempSense_LM95214>(bus, kTempSensorBase);
    c.mfcTempSensor = std::make_unique<TempSense_LM95214>(bus, kMfcTempSensorBase);
    c.auxDac = std::make_unique<DAC121S101>(bus, cs(bus, &R::AuxDACChipSelect), 2000);
    c.dualDac = std::make_unique<DAC_AD5322>(bus, mapValue(bus, &R::MFCDACBase), 64);
    c.cgen = std::make_unique<CGen_ADF4106>(bus);
    // Comes in addition to the board's own first LO, which is still built below.
    if (options.externalLo1)
        c.externalSigGen = std::make_unique<External_SigGen>(bus);
    // The value of loType has to match the parts fitted here: 0 is the ADF5355 alone, 1 the
    // ADF5355 with its LMX2571 clock, 2 the LMX2594. Revision 4 ends with 0, revision 7 with 1.
    if (options.revision != kLmx2594Revision) {
        if (options.revision >= kLmx2571Revision) {
            c.lo1ClockSynth = std::make_unique<LO_LMX2571>(bus, cs(bus, &R::LO1ClockChipSelect));
            c.loType = 1;
        } else {
            c.loType = 0;
        }
        c.lo1 = std::make_unique<LO_ADF5355>(bus, 0, cs(bus, &R::LO1ChipSelect));
        c.pll = std::make_unique<PLL_ADF4155>(bus, cs(bus, &R::PLLChipSelect));
        c.lo2 = std::make_unique<LO2_HMC833LP6GE>(bus, kReferenceHz);
        c.refOscDac = std::make_unique<DAC121S101>(bus, cs(bus, &R::RefDACChipSelect), 2048);
    } else {
        // Located by a base from the map, not by a chip select. On this path pll and lo1ClockSynth
        // are left unassigned.
        c.lo1 = std::make_unique<LO_LMX2594>(bus, mapValue(bus, &R::LO1SynthBase));
        c.lo2 = std::make_unique<LO2_HMC704LP4E>(bus, kReferenceHz, 1.12e9, 4.48e9);
        c.refOscDac = std::make_unique<DAC_AD5680>(bus, cs(bus, &R::RefDACChipSelect), 0x20000);
        c.loType = 2;
    }
    // Shares its driver class with the older first LO; the index 1 and its own chip select tell
    // them apart.
    c.tgLo = std::make_unique<LO_ADF5355>(bus, 1, cs(bus, &R::TGLOChipSelect));
    c.ifGain = std::make_unique<IFGain_ADL5201>(bus);
    // Independent of the LO choice above: revision 9 takes the DAT31R5 as revision 3 does, and
    // revision 2 the HMC759LP3E.
    if (options.revision >= 3)
        c.ifAttenuator = std::make_unique<IFAttenuator_DAT31R5>(bus);
    else
        c.ifAttenuator = std::make_unique<IFAttenuator_HMC759LP3E>(bus);
    // The two PE43704 parts differ only in their chip select.
    c.rfAttenuator = std::make_unique<Attenuator_PE43704>(bus, cs(bus, &R::RFAttenChipSelect));
    c.rfAttenuator2 = std::make_unique<Attenuator_PE43704>(bus, cs(bus, &R::RFAtten2ChipSelect));
    c.rf1dBAttenuator = std::make_unique<Attenuator_HMC939A>(bus, mapValue(bus, &R::MFCAttenReg));
    c.gps = std::make_unique<GPS_SL869v2>(bus);
    return c;
}

}  // namespace KVX_API
