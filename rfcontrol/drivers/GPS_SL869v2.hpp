#pragma once
// The GNSS receiver behind the FPGA's UART bridge: a control register (enable, antenna
// power, reset, all navigation messages in the data stream, receive-empty and
// transmit-full flags), a transmit and a receive data register, each 16-bit access
// carrying two characters, the first in the high byte. Commands are PMTK sentences with
// their NMEA checksum; received sentences are collected one line at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

// Reassembles lines from the receiver's two-character words. A line ends with CR LF in
// one word, or with a CR as a word's second character and LF as the next word's first:
// that word's second character is held as the first of the next line.
class GnssLineAssembler {
public:
    // Next word, or nothing when the time limit is over.
    using NextWord = std::function<std::optional<std::uint16_t>()>;

    // Appends one line to the NUL-terminated text in buffer (size bytes, terminator
    // included): never beyond size - 1; the rest of a longer line is read and dropped.
    void Collect(char* buffer, std::int32_t size, const NextWord& next);
    char Held() const { return held_; }
    void Reset() { held_ = 0; }

private:
    char held_ = 0;
};

class GPS_SL869v2 : public iGPS {
public:
    explicit GPS_SL869v2(ChipBus& bus);
    ~GPS_SL869v2() override;

    ChipBus& Bus() const { return m_bus; }

    bool GetEnable() override;
    void SetEnable(bool enable) override;
    bool GetAntennaPower() override;
    void SetAntennaPower(bool on) override;
    bool SendControlMessage(const char* text, std::uint32_t timeoutUs) override;
    char* RetrieveDataMessage(char* buffer, std::int32_t size, std::uint32_t timeoutUs) override;
    void ResetIO(bool reset) override;
    bool SetSatSystem(std::uint32_t mode) override;
    bool GetSatSystem(std::uint32_t* mode) override;
    bool SetEnableOutputNavMessages(std::uint32_t mask) override;
    bool GetEnableOutputNavMessages(std::uint32_t* mask) override;
    bool SetEnableAllNavMessagesInDataStream(bool enable) override;
    bool GetEnableAllNavMessagesInDataStream(bool* enabled) override;
    bool QueryRxFirmwareVersion() override;
    bool SetSyncPPSNMEA(bool sync) override;

    // Completes a command in place: '*' when missing, the two hex digits of the XOR of the
    // characters between '$' and '*', CR LF.
    static void AddChecksum(std::string& text);

    static constexpr std::uint32_t kCommandTimeoutUs = 1000000;
    static constexpr std::uint32_t kNoNavMessages = 0x8000;

protected:
    ChipBus& m_bus;

private:
    const cControlRegisters* map();
    bool enabledLocked();
    bool sendLocked(const char* text, std::uint32_t timeoutUs);
    bool command(const std::string& text);
    // Waits while the flag is set; false once the time since the operation began reaches
    // timeoutUs.
    bool waitWhile(RegisterField cControlRegisters::*flag, std::uint32_t timeoutUs);
    std::int64_t elapsedUs() const;

    // One operation at a time: the GNSS handler's thread and API threads share the driver.
    std::recursive_mutex m_lock;
    std::int32_t m_enable = -1;  // -1 until read from the instrument
    GnssLineAssembler m_lines;
    std::chrono::steady_clock::time_point m_start {};
    std::uint32_t m_satSystem = 0;
    std::uint32_t m_navMask = kNoNavMessages;
};

}  // namespace KVX_API
