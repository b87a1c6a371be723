#pragma once
// A five-channel temperature sensor behind the FPGA register bridge (channel 0 local,
// 1 to 4 remote diodes). Each channel is read at most once a second: the monitor,
// the alignment and API threads all ask, and within the second they get the last
// answer, a failed read included.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class TempSense_LM95214 : public iTempSense {
public:
    static constexpr std::uint32_t kChannels = 5;
    static constexpr std::chrono::seconds kReadInterval {1};

    TempSense_LM95214(ChipBus& bus, std::uint32_t base);
    ~TempSense_LM95214() override;

    // Channel 1, the first remote diode; -9999.0 when it cannot be read.
    double GetTemperature() override;
    // False, out unchanged, for a channel beyond 4 or a failed read.
    bool GetTemperature(std::uint32_t channel, double* out) override;

    std::uint32_t Base() const { return m_base; }
    ChipBus& Bus() const { return m_bus; }

protected:
    struct Reading {
        std::chrono::steady_clock::time_point at {};
        std::uint16_t raw = 0;
        bool ok = false;
        bool valid = false;  // read at least once
    };
    // Raw value of a channel, from the cache within the read interval.
    bool rawValue(std::uint32_t channel, std::uint16_t* raw);

    ChipBus& m_bus;
    std::uint32_t m_base;
    std::mutex m_cacheLock;  // never held across bus traffic
    std::array<Reading, kChannels> m_cache {};
};

}  // namespace KVX_API
