#pragma once
// The 300 family's second LO: an integer-N synthesizer with integrated VCO
// (2.052 to 2.448 GHz) and a divide-by-2 output, on a 4 MHz phase detector. Three 24-bit
// latches are written whole; the last one is remembered.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LO2_ADF4360 : public iLO {
public:
    // Latch words that never change: the R counter (112 MHz / 28) and the control latch
    // of newer and older boards.
    static constexpr std::uint32_t kRCounterLatch = 0x240071;
    static constexpr std::uint32_t kControlLatchRev3 = 0xD5128;
    static constexpr std::uint32_t kControlLatchEarly = 0xB5120;

    LO2_ADF4360(ChipBus& bus, double initialRefFreq);
    ~LO2_ADF4360() override;

    void Initialize(CalibrationBase* calibration) override;
    void SetLOFreq(double freq) override;
    void SetToLowFreq() override;
    void SetToHighFreq() override;
    double GetLOFreq() override;
    double GetReferenceFreq() override { return m_initialRefFreq; }
    void WriteLatch(std::uint32_t word) override;
    std::uint32_t GetLastLatch() override { return m_lastLatch; }

    double InitialRefFreq() const { return m_initialRefFreq; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    double m_initialRefFreq;
    std::uint32_t m_lastLatch = 0;
    std::int32_t m_prescaler = 8;
    std::int32_t m_pfdMHz = 4;
};

}  // namespace KVX_API
