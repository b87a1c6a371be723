#pragma once
// A chip bus that records what a driver sends and answers from a small register file,
// so chip drivers run without an instrument.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/chip_bus.hpp"

namespace kvx::fakes {

struct BusEvent {
    enum Kind {
        SpiWord,
        SpiBlock,
        RegisterWrite,
        FieldWrite,
        Pause,
        SyncMark,
        Sleep,
        ScratchWrite,
        ScratchQueue,
        ScratchCommit,
        ScratchClear,
        BurstBegin,
        BurstEnd,
        Switch,  // a reference switch (target: the Switch id) set to value
        ConverterAttenuation,  // value: the level in dB
        LockRead,  // a lock bit read (target: the LockSignal)
        SwitchSet,  // a board switch (target: the BoardSwitch) set to value
        VcoRead,  // a VCO read-back (target: the VcoReadback, value: the word)
        ScratchQueueDouble,
        ScratchWriteDouble,  // value: the low word of the double's bits, words: the high word
    };
    enum SwitchId : std::uint32_t { ExtRefSelect, InternalRefOut, RefCountEnable, RefCountStart };
    Kind kind;
    std::uint32_t target = 0;  // chip-select mask, register, scratch cell or duration
    std::uint32_t value = 0;  // word, value, chip id or the low word of a double's bits
    std::vector<std::uint32_t> words;  // an SPI block's words

    bool operator==(const BusEvent&) const = default;
};

// Printed in test failures.
std::string Describe(const BusEvent& e);
void PrintTo(const BusEvent& e, std::ostream* os);

class RecordingBus : public KVX_API::ChipBus {
public:
    // --- what the board answers; set by the test ------------------------------------------
    const KVX_API::cControlRegisters* map = nullptr;
    std::uint32_t family = 0;
    std::uint8_t revision = 0;
    bool converterBoard = false;
    bool tgEnable = false;
    bool readback = false;
    std::map<KVX_API::LockSignal, bool> lockState;
    // Board switches as last set; VCO read-back words, answered and removed in turn (0 when none are left).
    std::map<KVX_API::BoardSwitch, bool> switches;
    std::map<KVX_API::VcoReadback, std::vector<std::uint32_t>> vcoWords;
    // Called at every lock-bit read (a test moves its clock here).
    std::function<void(KVX_API::LockSignal)> onLockRead;
    // FPGA registers read back what was written; SPI shadows by (mask, subaddress).
    std::map<std::uint32_t, std::uint32_t> registers;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> shadows;
    std::map<std::uint32_t, std::uint16_t> scratch;
    bool converter18 = false;
    std::int32_t converterRev = -1;
    // The reference counter reports done from this read of its done flag on (1: the
    // first; 0: never) and its overflow flag.
    int countDoneAtRead = 1;
    bool countOverflow = false;
    int countDoneReads = 0;
    // Register reads in order (single and grouped); failReads makes grouped reads fail.
    std::vector<std::uint32_t> reads;
    bool failReads = false;
    // The converter board's attenuator field, as the RF control would set and read it.
    double converterAttenuationLevel = 0.0;

    std::vector<BusEvent> events;
    int openBursts() const { return bursts_; }
    // The SPI words a chip select received, single words and blocks in order.
    std::vector<std::uint32_t> spiWords(std::uint32_t chipSelectMask) const;
    void clear() { events.clear(); }

    void spiWord(std::uint32_t chipSelectMask, std::uint32_t word) override;
    void spiBlock(std::uint8_t chipId, std::uint16_t chipSelectMask, const std::vector<std::uint32_t>& words) override;
    std::uint32_t spiShadow(std::uint32_t chipSelectMask, std::uint32_t subaddress) override;
    std::uint32_t readRegister(std::uint32_t address) override;
    bool readRegisters(KVX_API::RegisterPair* pairs, std::int32_t count, bool keepTransaction) override;
    void writeRegister(std::uint32_t address, std::uint32_t value) override;
    std::uint32_t readField(std::uint32_t reg, const KVX_API::RegisterField& field) override;
    void writeField(std::uint32_t reg, const KVX_API::RegisterField& field, std::uint32_t value) override;
    bool locked(KVX_API::LockSignal signal) override;
    void setSwitch(KVX_API::BoardSwitch which, bool on) override;
    std::uint32_t vcoReadback(KVX_API::VcoReadback which) override;
    void pauseMicroseconds(std::uint32_t microseconds) override;
    void syncMark() override;
    void synchronizedSleep(std::uint32_t milliseconds) override;
    void writeScratch(std::uint32_t cell, std::uint16_t value) override;
    std::uint16_t readScratch(std::uint32_t cell) override;
    void queueScratch(std::uint32_t cell, std::uint16_t value) override;
    void queueScratchDouble(std::uint32_t cell, double value) override;
    void writeScratchDouble(std::uint32_t cell, double value) override;
    double readScratchDouble(std::uint32_t cell) override;
    void commitScratch() override;
    void clearScratch() override;
    const KVX_API::cControlRegisters* registerMap() override { return map; }
    std::uint32_t productFamily() override { return family; }
    std::uint8_t boardRevision() override { return revision; }
    bool converterBoardPresent() override { return converterBoard; }
    bool trackingGeneratorEnabled() override { return tgEnable; }
    bool hardwareReadback() override { return readback; }
    bool converter18GHz() override { return converter18; }
    std::int32_t converterRevision() override { return converterRev; }
    void selectExternalReference(bool external) override { setSwitch(BusEvent::ExtRefSelect, external); }
    void setInternalReferenceOut(bool on) override { setSwitch(BusEvent::InternalRefOut, on); }
    void setReferenceCountEnable(bool on) override { setSwitch(BusEvent::RefCountEnable, on); }
    void setReferenceCountStart(bool on) override { setSwitch(BusEvent::RefCountStart, on); }
    bool referenceCountDone() override { return countDoneAtRead > 0 && ++countDoneReads >= countDoneAtRead; }
    bool referenceCountOverflow() override { return countOverflow; }
    void setConverterAttenuation(double dB) override;
    double converterAttenuation() override { return converterAttenuationLevel; }

protected:
    bool beginBurst() override;
    void endBurst(bool token) override;

private:
    void setSwitch(BusEvent::SwitchId id, bool on) { events.push_back({BusEvent::Switch, id, on ? 1u : 0u, {}}); }

    std::vector<std::pair<std::uint32_t, std::uint16_t>> queued_;
    int bursts_ = 0;
};

}  // namespace kvx::fakes
