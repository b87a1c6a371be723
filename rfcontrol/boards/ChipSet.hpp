#pragma once
// The chip drivers of one board, by role, owned. A board file fills one from the board
// revision and options; the RF control hands the drivers out through its accessors.
#include <array>
#include <cstdint>
#include <memory>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

struct ChipSet {
    std::unique_ptr<iADC> adc;
    std::array<std::unique_ptr<iADC>, 5> monitorAdc;
    std::unique_ptr<iTempSense> tempSensor;
    std::unique_ptr<iTempSense> mfcTempSensor;
    std::unique_ptr<iDAC> refOscDac;
    std::unique_ptr<iDAC> auxDac;
    std::unique_ptr<iDAC> dualDac;
    std::unique_ptr<iCGen> cgen;
    std::unique_ptr<iLO> lo1;
    std::unique_ptr<iLO> lo1ClockSynth;
    std::unique_ptr<iLO> pll;
    std::unique_ptr<iLO> lo2;
    std::unique_ptr<iLO> tgLo;
    std::unique_ptr<iGain> ifGain;
    std::unique_ptr<iGain> lfGain;
    std::unique_ptr<iAttenuator> ifAttenuator;
    std::unique_ptr<iAttenuator> rfAttenuator;
    std::unique_ptr<iAttenuator> rfAttenuator2;
    std::unique_ptr<iAttenuator> rf1dBAttenuator;
    std::unique_ptr<iVoltSense> voltageMonitor;
    std::unique_ptr<iGPS> gps;
    std::unique_ptr<iLO> externalSigGen;
    // Which first-LO arrangement the board has (-1 none known).
    std::int32_t loType = -1;
};

// What a board file chooses by, besides the register map the bus answers.
struct BoardOptions {
    std::uint8_t revision = 0;
    bool externalLo1 = false;  // an external generator stands in for LO1
};

// One per family: the chips its boards carry, with their parameters.
ChipSet MakeBoard300(ChipBus& bus, const BoardOptions& options);
ChipSet MakeBoard500(ChipBus& bus, const BoardOptions& options);

}  // namespace KVX_API
