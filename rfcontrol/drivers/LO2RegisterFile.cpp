/*
 * Turns engineering text into second-LO register writes. Small scanners each take one token from
 * the front of a string_view, the line parser chains two of them per line and passes accepted
 * pairs to the caller's callback, and the loader finds the file by frequency, runs the parser and
 * then publishes the frequency word. A scanner that fails has consumed nothing but leading white
 * space.
 */
#include "rfcontrol/drivers/LO2RegisterFile.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/engineering_file.hpp"
#include "common/scratch_cells.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API::lo2 {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void skipSpace(std::string_view& text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
}

}  // namespace

bool ScanHex(std::string_view& text, std::uint32_t& out)
{
    skipSpace(text);
    std::string_view t = text;
    // The prefix goes only when a hex digit follows: "0x1F" gives 31, while "0xg" reads as 0 and
    // leaves "xg" in the text.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && std::isxdigit(static_cast<unsigned char>(t[2])))
        t.remove_prefix(2);
    std::uint32_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    if (r.ec != std::errc())
        return false;
    out = v;
    // Counted from text, not from t, so that a dropped prefix is consumed too.
    text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
    return true;
}

bool ScanDecimal(std::string_view& text, std::int32_t& out)
{
    skipSpace(text);
    std::string_view t = text;
    if (!t.empty() && t[0] == '+')
        t.remove_prefix(1);
    std::int32_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    if (r.ec != std::errc())
        return false;
    out = v;
    text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
    return true;
}

bool ScanWord(std::string_view& text, std::string_view& out, std::size_t maxChars)
{
    skipSpace(text);
    std::size_t n = 0;
    while (n < text.size() && !isSpace(text[n]))
        ++n;
    if (n == 0 || n > maxChars)
        return false;
    out = text.substr(0, n);
    text.remove_prefix(n);
    return true;
}

std::uint16_t FrequencyWord(double freq)
{
    const double v = freq * 1e-5;
    // The negated test sends NaN to 0 along with zero and negative values.
    if (!(v > 0.0))
        return 0;
    // 4.48 GHz gives 44800; from 6.5535 GHz up the word stays at 65535 instead of wrapping.
    return v >= 65535.0 ? 65535 : static_cast<std::uint16_t>(v);
}

void ParseRegisterFile(std::string_view bytes, const std::string& shownPath, double freq, std::uint32_t registers,
                       const std::function<void(std::uint32_t data, std::uint32_t reg)>& write)
{
    ForEachLine(bytes, kMaxLineChars, [&](std::string_view line, int number) {
        if (line.empty() || line.front() == '#')
            return;
        std::string_view rest = line;
        std::uint32_t reg = 0, data = 0;
        // The tests run left to right, so register and data are compared only after both were
        // scanned. Text after the second number is ignored.
        if (!ScanHex(rest, reg) || !ScanHex(rest, data) || reg >= registers || data > kMaxData) {
            const std::string shown(line);
            KVX_LOG(LOG_ERROR, "Unable to parse %s, line %d: [%s]", shownPath.c_str(), number, shown.c_str());
            return;
        }
        KVX_LOG(LOG_ALL_BUT_ERROR, "LO2 override freq: %1.2f MHz    reg: 0x%x  data: 0x%08x", freq / 1e6, reg, data);
        write(data, reg);
    });
}

void LoadRegisterFile(ChipBus& bus, double freq, std::uint32_t registers,
                      const std::function<void(std::uint32_t data, std::uint32_t reg)>& write)
{
    char name[64];
    // Rounds to whole hertz: 1.12e9 names LO2_1120000000.txt.
    std::snprintf(name, sizeof name, "LO2_%1.0f.txt", freq);
    const std::filesystem::path path = kvx::platform::nightjarDir() / name;
    const EngineeringFile file = ReadEngineeringFile(path, kMaxFileBytes);
    if (file.result != EngineeringFile::Read) {
        KVX_LOG(LOG_ERROR, "Unable to open file: %s", path.string().c_str());
        return;
    }
    ParseRegisterFile(file.bytes, path.string(), freq, registers, write);
    // Comes after the register writes, and also when lines were rejected; a file that cannot be
    // read returns before it.
    bus.writeScratch(scratch::kLo2FrequencyWord, FrequencyWord(freq));
}

}  // namespace KVX_API::lo2
