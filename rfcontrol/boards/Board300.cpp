// The chips of the 300 family's board.
#include "rfcontrol/boards/ChipSet.hpp"
#include "rfcontrol/drivers/ADC_LT2261.hpp"
#include "rfcontrol/drivers/Attenuator_HMC624.hpp"
#include "rfcontrol/drivers/CGen_ADF4001.hpp"
#include "rfcontrol/drivers/DAC_LTC1661.hpp"
#include "rfcontrol/drivers/IFGain_ADL5201.hpp"
#include "rfcontrol/drivers/LFGain_AD8370.hpp"
#include "rfcontrol/drivers/LO1_MAX2870.hpp"
#include "rfcontrol/drivers/LO2_ADF4360.hpp"
#include "rfcontrol/drivers/TempMon_DS1722.hpp"
#include "rfcontrol/drivers/VoltMon_AD7888.hpp"

namespace KVX_API {

namespace {

// Passed to both LO drivers, so a new value here retunes the inputs of LO1 and LO2 together.
constexpr double kReferenceHz = 112e6;
constexpr double kLO1PhaseDetectorHz = 28e6;
// Has to agree with the two rates above: 112 MHz divided by 4 gives the 28 MHz phase detector
// rate. Change one of the three and the others must follow.
constexpr std::uint32_t kLO1ReferenceDivider = 4;

}  // namespace

// The options go unnamed because nothing here depends on them: this family gets the same chips
// whatever revision is asked for. Members not assigned below keep their defaults.
ChipSet MakeBoard300(ChipBus& bus, const BoardOptions&)
{
    ChipSet c;
    c.adc = std::make_unique<ADC_LT2261>(bus);
    c.tempSensor = std::make_unique<TempMon_DS1722>(bus);
    c.refOscDac = std::make_unique<DAC_LTC1661>(bus);
    c.cgen = std::make_unique<CGen_ADF4001>(bus);
    c.lo1 = std::make_unique<LO1_MAX2870>(bus, kReferenceHz, kLO1PhaseDetectorHz, kLO1ReferenceDivider);
    c.lo2 = std::make_unique<LO2_ADF4360>(bus, kReferenceHz);
    c.ifGain = std::make_unique<IFGain_ADL5201>(bus);
    c.lfGain = std::make_unique<LFGain_AD8370>(bus);
    c.rfAttenuator = std::make_unique<Attenuator_HMC624>(bus);
    c.voltageMonitor = std::make_unique<VoltMon_AD7888>(bus);
    return c;
}

}  // namespace KVX_API
