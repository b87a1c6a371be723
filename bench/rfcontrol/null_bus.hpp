/*
 * Stubs that keep no state: writes, switches and pauses return at once and reads give fixed
 * answers, so a benchmark times the driver's own arithmetic and bookkeeping plus the virtual
 * calls. A value written is not seen by a later read, so a driver run on this bus has to work from
 * its own copy of the registers. With nothing stored, the order of calls does not matter.
 */
#pragma once
// A chip bus that does nothing, for timing a driver's own cost, and the rate a tuning is
// measured against: the fastest swept step rate, one step per two frames of 8,178 samples
// at 112 MS/s, about 6,850 steps a second.
#include <cstdint>
#include <vector>

#include "common/chip_bus.hpp"

namespace KVX_API {

// Dividing tunings per second by this gives the multiple of the swept rate: 68,476 tunings a
// second is about 10.
inline constexpr double kStepsPerSecond = 112e6 / (2.0 * 8178.0);

class NullBus : public ChipBus {
public:
    void spiWord(std::uint32_t, std::uint32_t) override {}
    void spiBlock(std::uint8_t, std::uint16_t, const std::vector<std::uint32_t>&) override {}
    std::uint32_t spiShadow(std::uint32_t, std::uint32_t) override { return 0; }
    std::uint32_t readRegister(std::uint32_t) override { return 0; }
    // Reports success but leaves the pairs as the caller filled them.
    bool readRegisters(RegisterPair*, std::int32_t, bool) override { return true; }
    void writeRegister(std::uint32_t, std::uint32_t) override {}
    std::uint32_t readField(std::uint32_t, const RegisterField&) override { return 0; }
    void writeField(std::uint32_t, const RegisterField&, std::uint32_t) override {}
    // Lock is there on the first query, so a loop polling for it adds no waiting to the timing.
    bool locked(LockSignal) override { return true; }
    void setSwitch(BoardSwitch, bool) override {}
    // The same word for either kind of readback: bit 28 set and 0x40 placed from bit 20 up,
    // 0x14000000 in all.
    std::uint32_t vcoReadback(VcoReadback) override { return (1u << 28) | (0x40u << 20); }
    void pauseMicroseconds(std::uint32_t) override {}
    void syncMark() override {}
    void synchronizedSleep(std::uint32_t) override {}
    void writeScratch(std::uint32_t, std::uint16_t) override {}
    std::uint16_t readScratch(std::uint32_t) override { return 0; }
    void queueScratch(std::uint32_t, std::uint16_t) override {}
    void queueScratchDouble(std::uint32_t, double) override {}
    void writeScratchDouble(std::uint32_t, double) override {}
    double readScratchDouble(std::uint32_t) override { return 0.0; }
    void commitScratch() override {}
    void clearScratch() override {}
    // There is no map behind this bus, so code timed on it must not follow the pointer.
    const cControlRegisters* registerMap() override { return nullptr; }
    std::uint32_t productFamily() override { return 1; }
    std::uint8_t boardRevision() override { return 7; }
    bool converterBoardPresent() override { return false; }
    bool trackingGeneratorEnabled() override { return false; }
    bool hardwareReadback() override { return false; }
    bool converter18GHz() override { return false; }
    std::int32_t converterRevision() override { return 0; }
    void selectExternalReference(bool) override {}
    void setInternalReferenceOut(bool) override {}
    void setReferenceCountEnable(bool) override {}
    void setReferenceCountStart(bool) override {}
    bool referenceCountDone() override { return false; }
    bool referenceCountOverflow() override { return false; }
    void setConverterAttenuation(double) override {}
    double converterAttenuation() override { return 0.0; }

protected:
    bool beginBurst() override { return false; }
    void endBurst(bool) override {}
};

}  // namespace KVX_API
