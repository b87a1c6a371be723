/*
 * Stands in for the chip bus with in-memory maps and one ordered event list. Writes update a map,
 * where there is state to keep, and append an event; plain register and scratch reads answer from
 * the maps without an event, and absent entries read as 0. Scratch writes can also be queued, and
 * reach the map only on commit. Pauses and sleeps are logged without waiting, so drivers run at
 * full speed.
 */
#include "tests/fakes/recording_bus.hpp"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace kvx::fakes {

using KVX_API::cControlRegisters;

namespace {

const char* kindName(BusEvent::Kind k)
{
    // Indexed by the enum value, so the strings must stay in the order of BusEvent::Kind. A kind
    // added there needs its name at the same position here.
    static const char* const names[] = {"spi",       "block", "reg",    "field", "pause",   "sync",  "sleep",
                                        "cell",      "queue", "commit", "clear", "{",       "}",     "switch",
                                        "mfc-atten", "lock",  "set",    "vco",   "queue64", "cell64"};
    return names[k];
}

}  // namespace

std::string Describe(const BusEvent& e)
{
    // Holds one formatted piece at a time; the word list grows in the string, so a long block
    // can't overrun it. An SpiWord event with target 1 and value 0x2A prints as "spi(0x1, 0x2A)".
    char text[96];
    std::snprintf(text, sizeof text, "%s(0x%X, 0x%X", kindName(e.kind), e.target, e.value);
    std::string s = text;
    for (std::uint32_t w : e.words) {
        std::snprintf(text, sizeof text, ", 0x%X", w);
        s += text;
    }
    return s + ")";
}

void PrintTo(const BusEvent& e, std::ostream* os) { *os << Describe(e); }

std::vector<std::uint32_t> RecordingBus::spiWords(std::uint32_t chipSelectMask) const
{
    std::vector<std::uint32_t> out;
    for (const BusEvent& e : events) {
        // The whole mask must match: a word sent to mask 3 is not listed for mask 1. Registers and
        // cells can have equal target numbers, which is why the kind is checked as well.
        if (e.target != chipSelectMask)
            continue;
        if (e.kind == BusEvent::SpiWord)
            out.push_back(e.value);
        else if (e.kind == BusEvent::SpiBlock)
            out.insert(out.end(), e.words.begin(), e.words.end());
    }
    return out;
}

void RecordingBus::spiWord(std::uint32_t chipSelectMask, std::uint32_t word)
{
    events.push_back({BusEvent::SpiWord, chipSelectMask, word, {}});
}

void RecordingBus::spiBlock(std::uint8_t chipId, std::uint16_t chipSelectMask, const std::vector<std::uint32_t>& words)
{
    // The chip id goes into value, leaving target for the mask as with single words, so spiWords
    // can match both kinds alike.
    events.push_back({BusEvent::SpiBlock, chipSelectMask, chipId, words});
}

std::uint32_t RecordingBus::spiShadow(std::uint32_t chipSelectMask, std::uint32_t subaddress)
{
    // Answers only what the test put into shadows; spiWord and spiBlock don't update it.
    const auto it = shadows.find({chipSelectMask, subaddress});
    return it == shadows.end() ? 0 : it->second;
}

std::uint32_t RecordingBus::readRegister(std::uint32_t address)
{
    reads.push_back(address);
    const auto it = registers.find(address);
    return it == registers.end() ? 0 : it->second;
}

bool RecordingBus::readRegisters(KVX_API::RegisterPair* pairs, std::int32_t count, bool)
{
    // With failReads set, every value is zeroed and no address is added to reads, because
    // readRegister is not called.
    for (std::int32_t i = 0; i < count; ++i)
        pairs[i].value = failReads ? 0 : readRegister(pairs[i].address);
    return !failReads;
}

void RecordingBus::writeRegister(std::uint32_t address, std::uint32_t value)
{
    registers[address] = value;
    events.push_back({BusEvent::RegisterWrite, address, value, {}});
}

std::uint32_t RecordingBus::readField(std::uint32_t reg, const KVX_API::RegisterField& field)
{
    const auto it = registers.find(reg);
    const std::uint32_t value = it == registers.end() ? 0 : it->second;
    // The mask selects the bits in place and the shift brings them down to bit 0: with mask 0xF0
    // and StartBit 4, register 0x1234 gives 3. Masking StartBit with 31 keeps the shift below the
    // word width. This read is not added to reads.
    return (value & cControlRegisters::FieldMask(field)) >> (field.StartBit & 31);
}

void RecordingBus::writeField(std::uint32_t reg, const KVX_API::RegisterField& field, std::uint32_t value)
{
    const std::uint32_t mask = cControlRegisters::FieldMask(field);
    // Replaces the field's bits and keeps the others: writing 0xA through mask 0xF0 at StartBit 4
    // turns 0x1234 into 0x12A4. Excess high bits of value are cut off by the mask.
    registers[reg] = (registers[reg] & ~mask) | ((value << (field.StartBit & 31)) & mask);
    // Logs the value as passed, before shifting and masking, not the merged register.
    events.push_back({BusEvent::FieldWrite, reg, value, {}});
}

void RecordingBus::setConverterAttenuation(double dB)
{
    converterAttenuationLevel = dB;
    // The event carries whole dB only, so 12.5 is logged as 12; the exact level is in
    // converterAttenuationLevel.
    events.push_back({BusEvent::ConverterAttenuation, 0, static_cast<std::uint32_t>(dB), {}});
}

bool RecordingBus::locked(KVX_API::LockSignal signal)
{
    events.push_back({BusEvent::LockRead, static_cast<std::uint32_t>(signal), 0, {}});
    // Runs before the lookup, so a callback that changes lockState affects this same read. A
    // signal missing from the map reads as unlocked.
    if (onLockRead)
        onLockRead(signal);
    const auto it = lockState.find(signal);
    return it != lockState.end() && it->second;
}

void RecordingBus::setSwitch(KVX_API::BoardSwitch which, bool on)
{
    switches[which] = on;
    events.push_back({BusEvent::SwitchSet, static_cast<std::uint32_t>(which), on ? 1u : 0u, {}});
}

std::uint32_t RecordingBus::vcoReadback(KVX_API::VcoReadback which)
{
    std::vector<std::uint32_t>& script = vcoWords[which];
    std::uint32_t word = 0;
    if (!script.empty()) {
        // Words are used up from the front: a script of {5, 7} answers 5, then 7, then 0 from
        // there on.
        word = script.front();
        script.erase(script.begin());
    }
    events.push_back({BusEvent::VcoRead, static_cast<std::uint32_t>(which), word, {}});
    return word;
}

void RecordingBus::pauseMicroseconds(std::uint32_t microseconds)
{
    events.push_back({BusEvent::Pause, microseconds, 0, {}});
}

void RecordingBus::syncMark() { events.push_back({BusEvent::SyncMark, 0, 0, {}}); }

void RecordingBus::synchronizedSleep(std::uint32_t milliseconds)
{
    events.push_back({BusEvent::Sleep, milliseconds, 0, {}});
}

void RecordingBus::writeScratch(std::uint32_t cell, std::uint16_t value)
{
    scratch[cell] = value;
    events.push_back({BusEvent::ScratchWrite, cell, value, {}});
}

std::uint16_t RecordingBus::readScratch(std::uint32_t cell)
{
    const auto it = scratch.find(cell);
    return it == scratch.end() ? 0 : it->second;
}

void RecordingBus::queueScratch(std::uint32_t cell, std::uint16_t value)
{
    // Only queued: readScratch keeps returning the old value until commitScratch.
    queued_.emplace_back(cell, value);
    events.push_back({BusEvent::ScratchQueue, cell, value, {}});
}

void RecordingBus::queueScratchDouble(std::uint32_t cell, double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Splits the bits into four 16-bit cells, lowest first. For 1.0, bits 0x3FF0000000000000,
    // cells 0 to 2 of the group get 0 and cell 3 gets 0x3FF0. The copy through memcpy keeps the
    // exact bit pattern.
    for (std::uint32_t i = 0; i < 4; ++i)
        queued_.emplace_back(cell + i, static_cast<std::uint16_t>(bits >> (16 * i)));
    // One event stands for all four cells, so a test compares the double as a unit and not as four
    // queue entries.
    events.push_back({BusEvent::ScratchQueueDouble,
                      cell,
                      static_cast<std::uint32_t>(bits),
                      {static_cast<std::uint32_t>(bits >> 32)}});
}

void RecordingBus::writeScratchDouble(std::uint32_t cell, double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Takes effect at once, with the same cell layout as the queued form. Entries already queued
    // for these cells stay queued and overwrite them at the next commit.
    for (std::uint32_t i = 0; i < 4; ++i)
        scratch[cell + i] = static_cast<std::uint16_t>(bits >> (16 * i));
    events.push_back({BusEvent::ScratchWriteDouble,
                      cell,
                      static_cast<std::uint32_t>(bits),
                      {static_cast<std::uint32_t>(bits >> 32)}});
}

double RecordingBus::readScratchDouble(std::uint32_t cell)
{
    std::uint64_t bits = 0;
    // Reverses the split used by the writers. Cells never written count as 0, so an untouched
    // group reads as 0.0.
    for (std::uint32_t i = 0; i < 4; ++i)
        bits |= static_cast<std::uint64_t>(readScratch(cell + i)) << (16 * i);
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void RecordingBus::commitScratch()
{
    // Applied in queue order, so the last value queued for a cell wins. The queue is then emptied,
    // so a second commit writes nothing but still logs its event.
    for (const auto& [cell, value] : queued_)
        scratch[cell] = value;
    queued_.clear();
    events.push_back({BusEvent::ScratchCommit, 0, 0, {}});
}

void RecordingBus::clearScratch()
{
    // Drops pending entries only; committed cells keep their values.
    queued_.clear();
    events.push_back({BusEvent::ScratchClear, 0, 0, {}});
}

bool RecordingBus::beginBurst()
{
    events.push_back({BusEvent::BurstBegin, 0, 0, {}});
    // Tells whether a burst was already open: the outermost call returns false and nested ones
    // return true.
    return bursts_++ > 0;
}

void RecordingBus::endBurst(bool)
{
    // The token is ignored and the depth simply counted down, so each call must pair with a
    // beginBurst. After balanced use openBursts returns 0.
    --bursts_;
    events.push_back({BusEvent::BurstEnd, 0, 0, {}});
}

}  // namespace kvx::fakes
