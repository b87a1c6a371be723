#pragma once
// What the two second-LO drivers share: the chips' open-mode SPI word, and the engineering
// register files "LO2_<Hz>.txt" of the nightjar folder (one "register data" pair in
// hexadecimal a line) that replace a tuning while OPT_USE_LO2_REG_FILES is set.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/chip_bus.hpp"

namespace KVX_API::lo2 {

// Register words carry 24 data bits.
inline constexpr std::uint32_t kMaxData = 0xFFFFFF;
// Lines of the engineering files longer than this are cut.
inline constexpr std::size_t kMaxLineChars = 1023;
inline constexpr std::size_t kMaxFileBytes = 1u << 20;

// The open-mode serial word: register in bits 30..25, data in bits 24..1.
constexpr std::uint32_t OpenModeWord(std::uint32_t reg, std::uint32_t data) { return (reg << 25) | (data << 1); }

// The chip select of the register map's LO2 field.
inline std::uint16_t ChipSelect(ChipBus& bus)
{
    return static_cast<std::uint16_t>(bus.chipSelect(&cControlRegisters::LO2ChipSelect) & 0xFFFF);
}

// A number at the front of `text` as "%x" (base 16, optional 0x) or "%d" reads it, after
// white space; advances `text`. False when there is none or it does not fit 32 bits.
bool ScanHex(std::string_view& text, std::uint32_t& out);
bool ScanDecimal(std::string_view& text, std::int32_t& out);
// A word of at most `maxChars` characters after white space; false for none or a longer one.
bool ScanWord(std::string_view& text, std::string_view& out, std::size_t maxChars);

// The lines of a register file: each good line's (data, register) goes to `write`.
void ParseRegisterFile(std::string_view bytes, const std::string& shownPath, double freq, std::uint32_t registers,
                       const std::function<void(std::uint32_t data, std::uint32_t reg)>& write);
// Reads "LO2_<freq>.txt" and hands each good line's (data, register) to `write`; a line
// whose register lies outside [0, registers) or whose data has more than 24 bits is logged
// as unparsable. Then announces the frequency in scratch-pad word 18. Nothing is written
// when the file cannot be opened.
void LoadRegisterFile(ChipBus& bus, double freq, std::uint32_t registers,
                      const std::function<void(std::uint32_t data, std::uint32_t reg)>& write);

// Scratch-pad word 18: the LO2 frequency in units of 100 kHz.
std::uint16_t FrequencyWord(double freq);

}  // namespace KVX_API::lo2
