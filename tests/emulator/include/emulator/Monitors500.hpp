#pragma once
// The 500/600 family's monitor converters as the emulated instrument answers them: two on
// the main board (0x2200: channel 9 the supply Vdd; 0x2100) and three on the converter
// board (0x2A00, 0x2B00, 0x2D00). Each channel holds a 10-bit code, split over the
// converter's shared low-bits register and its own high-bits register. The defaults put a
// healthy instrument inside the family's self-test limits: supply 3.30 V, and the
// converter's currents and LO detector mid-range for the fitted module kind.
//
// The reference oscillator's tune voltage (channel 3 of 0x2100) follows the code written to
// its tuning DAC: 0.5 V at code 0 to 2.5 V at full scale (12 bits, or 18 on the boards with
// the 18-bit DAC). The reference-lock indicator (bit 0 of the lock-status register) reads
// locked unless a test unlocks it.
//
// It also scripts read failures of the two bridge temperature sensors (board and
// converter): a read-registers command touching a failing sensor answers an error.
#include <array>
#include <cstdint>
#include <map>
#include <utility>

namespace kvx::emu {

class Monitors500 {
public:
    static constexpr std::uint32_t kMain1 = 0x2200, kMain2 = 0x2100;
    static constexpr std::uint32_t kConverter3 = 0x2A00, kConverter4 = 0x2B00, kConverter5 = 0x2D00;
    static constexpr unsigned kChannels = 10;  // 0: internal temperature, 9: Vdd

    // Healthy codes for a converter of the 18 GHz kind (true) or the other one, with the
    // revised monitor wiring (18 GHz revision 11, 32 GHz revision 2) or the first one.
    void setDefaults(bool converter18GHz, bool revisedConverter);
    void setCode(std::uint32_t base, unsigned channel, std::uint16_t code);
    std::uint16_t code(std::uint32_t base, unsigned channel) const;
    // The register value at address when it belongs to a monitor (false otherwise).
    // Converter-board monitors answer only while a converter is fitted.
    bool answer(std::uint32_t address, bool converterFitted, std::uint16_t* value) const;

    // An SPI word to chip select cs; dacBits is the width of the fitted tuning DAC.
    void spiWord(std::uint16_t cs, std::uint32_t word, unsigned dacBits);
    std::uint32_t refDacCode() const { return refDacCode_; }
    double tuneVolts() const;
    void setReferenceLocked(bool locked) { refLocked_ = locked; }
    // The lock-status register as read, given what it holds.
    std::uint16_t lockStatus(std::uint16_t held) const;

    void setSensorReadFailure(bool board, bool converter);
    // True when reading address fails (a register of a failing sensor).
    bool readFails(std::uint32_t address) const;

private:
    std::map<std::pair<std::uint32_t, unsigned>, std::uint16_t> codes_;
    void updateTuneVoltage();

    bool boardSensorFails_ = false, converterSensorFails_ = false;
    std::uint32_t refDacCode_ = 0;
    unsigned refDacBits_ = 12;
    bool refLocked_ = true;
};

}  // namespace kvx::emu
