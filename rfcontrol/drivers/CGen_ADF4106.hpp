#pragma once
// The 500/600 family's reference clock generator: keeps the 112 MHz oscillator locked to
// the internal 10 MHz reference or to an external reference, whose frequency it takes
// from the caller or has the FPGA count.
#include <cstdint>
#include <span>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class CGen_ADF4106 : public iCGen {
public:
    // One external reference the chip can lock to: the FPGA's count window for it and the
    // latch words that keep the oscillator at 112 MHz.
    struct ReferenceRow {
        double frequency;  // Hz
        std::uint32_t countLow;
        std::uint32_t countHigh;
        std::uint32_t rWord;
        std::uint32_t nWord;
        std::uint32_t latchBegin;
        std::uint32_t latchEnd;
    };
    // Board revisions below 3 (prescaler 8) and from 3 on (prescaler 64). Row 0 (10 MHz)
    // is the fallback.
    static std::span<const ReferenceRow> Table(std::uint8_t boardRevision);
    static constexpr std::uint32_t Prescaler(std::uint8_t boardRevision) { return boardRevision < 3 ? 8 : 64; }
    // Reads of the counter's done flag before the count is taken as it stands.
    static constexpr int kMaxCountDoneReads = 50;

    explicit CGen_ADF4106(ChipBus& bus);
    ~CGen_ADF4106() override;

    void Initialize() override;
    bool DetectExternalReference(bool autoDetect, double freq) override;
    void SelectExternalReference() override;
    // The detected external frequency while the external reference is selected, else -1.
    double GetExternalRefFrequency() override;
    void SelectInternalReference() override;
    bool WriteLatch(std::uint32_t word) override;
    std::uint32_t ReadbackLatch(std::uint8_t subaddress) override;
    bool IsExternalReferenceSelected() override { return m_external; }

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    bool m_external = false;
    double m_externalFreq = 0.0;
};

}  // namespace KVX_API
