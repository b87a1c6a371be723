#pragma once
// The 300 family's reference clock generator: locks the 112 MHz oscillator to the
// internal 10 MHz reference or to the external reference input.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class CGen_ADF4001 : public iCGen {
public:
    // Start-up latches: function latch (internal reference), R = 5, N = 56 (112 MHz from
    // 10 MHz at a 2 MHz phase detector); the function latch for the external reference.
    static constexpr std::uint32_t kInternalLatch = 0x168196;
    static constexpr std::uint32_t kReferenceLatch = 0x100014;
    static constexpr std::uint32_t kNLatch = 0x003801;
    static constexpr std::uint32_t kExternalLatch = 0x168092;

    explicit CGen_ADF4001(ChipBus& bus);
    ~CGen_ADF4001() override;

    void Initialize() override;
    void SelectExternalReference() override;
    void SelectInternalReference() override;
    bool WriteLatch(std::uint32_t word) override;
    std::uint32_t ReadbackLatch(std::uint8_t subaddress) override;
    bool IsExternalReferenceSelected() override { return m_external; }

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    bool m_external = false;
};

}  // namespace KVX_API
