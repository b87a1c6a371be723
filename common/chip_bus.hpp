#pragma once
// What a chip driver may do to the instrument, and all it may know of the board. The RF
// control implements it; a driver test implements it with a recorder.
//
// Writes made inside a burst (ChipBus::Burst) leave as one packet, in order, pauses and
// synchronisation marks included, and no other thread's traffic comes between them.
#include <cstdint>
#include <vector>

#include "common/burst_guard.hpp"
#include "common/control_registers.hpp"
#include "common/register_pair.hpp"

namespace KVX_API {

// Lock-detect outputs a driver may wait on.
enum class LockSignal : std::uint8_t { LO1, LO2, TG, RefClock, LO1Clock, LO1Vco };

// Board switches a driver sets while it programs its chip.
// OnePPSEnable and SelectGps1PPS route the GNSS receiver's 1PPS edge to the time stamps.
enum class BoardSwitch : std::uint8_t {
    DisableRefToLO1,
    NarrowTGLoopFilter,
    // The LMX2594 first LO's paths: its reference clock, its output filter and the output
    // to the microwave converter.
    LO1ClockInHighFreqPath,
    LO1OutFilteredPath,
    LO1OutMFCPath,
    // The second LO's RF path: low band (1.12 GHz) or high band (4.48 GHz).
    LO2RFLowbandSelect,
    OnePPSEnable,
    SelectGps1PPS,
};

// Synthesizers whose VCO state the FPGA reads back.
enum class VcoReadback : std::uint8_t { LO1, TG };

class ChipBus {
public:
    ChipBus() = default;
    ChipBus(const ChipBus&) = delete;
    ChipBus& operator=(const ChipBus&) = delete;
    virtual ~ChipBus();

    // --- SPI bus of the FPGA; a chip is named by its chip-select mask ---------------------
    virtual void spiWord(std::uint32_t chipSelectMask, std::uint32_t word) = 0;
    // Words in order as one block (chipId names the chip to the firmware); sent as single
    // words where the firmware takes no blocks.
    virtual void spiBlock(std::uint8_t chipId, std::uint16_t chipSelectMask,
                          const std::vector<std::uint32_t>& words) = 0;
    // The FPGA's copy of the last word the chip received at `subaddress`.
    virtual std::uint32_t spiShadow(std::uint32_t chipSelectMask, std::uint32_t subaddress) = 0;

    // --- FPGA registers, for chips behind the register bridge --------------------------------
    virtual std::uint32_t readRegister(std::uint32_t address) = 0;
    // Reads many at once; keepTransaction leaves an open burst open.
    virtual bool readRegisters(RegisterPair* pairs, std::int32_t count, bool keepTransaction) = 0;
    virtual void writeRegister(std::uint32_t address, std::uint32_t value) = 0;
    virtual std::uint32_t readField(std::uint32_t reg, const RegisterField& field) = 0;
    virtual void writeField(std::uint32_t reg, const RegisterField& field, std::uint32_t value) = 0;
    virtual bool locked(LockSignal signal) = 0;
    virtual void setSwitch(BoardSwitch which, bool on) = 0;
    // Starts the FPGA's read-back of a synthesizer's VCO state and answers its 32-bit word;
    // the read sends what is queued first.
    virtual std::uint32_t vcoReadback(VcoReadback which) = 0;

    // --- timing inside the instrument's command stream ---------------------------------------
    virtual void pauseMicroseconds(std::uint32_t microseconds) = 0;
    virtual void syncMark() = 0;
    // Waits on the host after everything queued so far has reached the instrument.
    virtual void synchronizedSleep(std::uint32_t milliseconds) = 0;

    // --- scratch-pad cells of the firmware ------------------------------------------------------
    virtual void writeScratch(std::uint32_t cell, std::uint16_t value) = 0;
    virtual std::uint16_t readScratch(std::uint32_t cell) = 0;
    // Queued cells leave together with commitScratch (or are dropped by clearScratch).
    virtual void queueScratch(std::uint32_t cell, std::uint16_t value) = 0;
    // A double over four cells from `cell` on, queued likewise.
    virtual void queueScratchDouble(std::uint32_t cell, double value) = 0;
    // A double over four cells, written in order now, and read as the instrument holds it.
    virtual void writeScratchDouble(std::uint32_t cell, double value) = 0;
    virtual double readScratchDouble(std::uint32_t cell) = 0;
    virtual void commitScratch() = 0;
    virtual void clearScratch() = 0;

    // --- the board as the drivers see it --------------------------------------------------------
    // The family register map: chip selects and bridge registers; null before product set-up.
    virtual const cControlRegisters* registerMap() = 0;
    virtual std::uint32_t productFamily() = 0;
    virtual std::uint8_t boardRevision() = 0;
    virtual bool converterBoardPresent() = 0;
    // The tracking generator's enable as last set.
    virtual bool trackingGeneratorEnabled() = 0;
    // True when getters should read the chip's shadow back instead of the driver's copy.
    virtual bool hardwareReadback() = 0;
    // The converter board's module kind and board revision (-1 when unknown).
    virtual bool converter18GHz() = 0;
    virtual std::int32_t converterRevision() = 0;

    // --- frequency reference: source switches and the FPGA's reference counter ---------------
    virtual void selectExternalReference(bool external) = 0;
    virtual void setInternalReferenceOut(bool on) = 0;
    virtual void setReferenceCountEnable(bool on) = 0;
    virtual void setReferenceCountStart(bool on) = 0;
    virtual bool referenceCountDone() = 0;
    virtual bool referenceCountOverflow() = 0;

    // --- the converter board's RF attenuator field, in 1-dB steps ---------------------------------
    virtual void setConverterAttenuation(double dB) = 0;
    virtual double converterAttenuation() = 0;

    // Chip-select mask of a register-map field; 0 without a register map.
    std::uint32_t chipSelect(RegisterField cControlRegisters::*field)
    {
        const cControlRegisters* map = registerMap();
        return map ? cControlRegisters::FieldMask(map->*field) : 0;
    }

    // Holds the bus for its lifetime: one packet, no other thread's traffic between.
    using Burst = BurstGuard<ChipBus>;

protected:
    // beginBurst answers a token that its endBurst receives back (the state to restore).
    virtual bool beginBurst() = 0;
    virtual void endBurst(bool token) = 0;

private:
    friend bool burstBegin(ChipBus& bus) { return bus.beginBurst(); }
    friend void burstEnd(ChipBus& bus, bool token) { bus.endBurst(token); }
};

}  // namespace KVX_API
