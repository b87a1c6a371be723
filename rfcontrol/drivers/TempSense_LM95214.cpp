/*
 * Converts the sensor's two byte-wide registers per channel into degrees. The public getters go
 * through rawValue, which answers from a per-channel cache while it is fresh and otherwise reads
 * the bus and stores the outcome.
 */
#include "rfcontrol/drivers/TempSense_LM95214.hpp"

#include "platform/clock.hpp"

namespace KVX_API {

namespace {
constexpr std::uint32_t kMsbRegister = 0x10, kLsbRegister = 0x20;  // plus the channel
constexpr double kDegreesPerCount = 128.0 / 32767.0;
}  // namespace

TempSense_LM95214::TempSense_LM95214(ChipBus& bus, std::uint32_t base) : m_bus(bus), m_base(base) {}

TempSense_LM95214::~TempSense_LM95214() = default;

// The channel must be below kChannels, because the cache is indexed without a check here.
bool TempSense_LM95214::rawValue(std::uint32_t channel, std::uint16_t* raw)
{
    const kvx::platform::Clock& clock = kvx::platform::currentClock();
    {
        std::lock_guard<std::mutex> lock(m_cacheLock);
        const Reading& last = m_cache[channel];
        if (last.valid && clock.steadyNow() - last.at < kReadInterval) {
            *raw = last.raw;
            return last.ok;
        }
    }
    RegisterPair pairs[2] = {{m_base | (kMsbRegister + channel), 0}, {m_base | (kLsbRegister + channel), 0}};
    const bool ok = m_bus.readRegisters(pairs, 2, true);
    // Bytes 0x19 and 0x00 join to 6400 counts, which kDegreesPerCount scales to about 25.0.
    const auto value = static_cast<std::uint16_t>(ok ? ((pairs[0].value & 0xFF) << 8) | (pairs[1].value & 0xFF) : 0);
    std::lock_guard<std::mutex> lock(m_cacheLock);
    m_cache[channel] = Reading {clock.steadyNow(), value, ok, true};
    *raw = value;
    return ok;
}

bool TempSense_LM95214::GetTemperature(std::uint32_t channel, double* out)
{
    if (channel >= kChannels)
        return false;
    std::uint16_t raw = 0;
    if (!rawValue(channel, &raw))
        return false;
    // The signed cast yields temperatures below zero: 0xFF00 becomes -256 counts, about -1.0
    // degrees.
    if (out != nullptr)
        *out = static_cast<std::int16_t>(raw) * kDegreesPerCount;
    return true;
}

double TempSense_LM95214::GetTemperature()
{
    double out = -9999.0;
    GetTemperature(1, &out);
    return out;
}

}  // namespace KVX_API
