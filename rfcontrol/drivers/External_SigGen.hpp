#pragma once
// A laboratory signal generator standing in for the first LO (engineering option
// OPT_USE_EXTERNAL_LO1): SCPI over TCP, each command followed by a "*OPC?" completion wait.
// The generator's address, level and level calibration offset come from the engineering
// file "nj_external_lo1.txt"; its output is switched on at construction and off at
// destruction. Every exchange has a deadline: a generator that does not answer in time (or
// closes the connection) is logged and the driver stays unusable, so the tuning thread never
// hangs on it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class External_SigGen : public iLO {
public:
    static constexpr const char* kFileName = "nj_external_lo1.txt";
    static constexpr std::uint16_t kPort = 5025;
    static constexpr std::size_t kMaxLineChars = 1023;
    static constexpr std::size_t kMaxWordChars = 255;
    static constexpr std::size_t kMaxAddressChars = 99;
    static constexpr std::size_t kMaxCommandChars = 19998;
    static constexpr std::chrono::milliseconds kDefaultDeadline {3000};

    // Where the generator is reached. A test points port at its own server on the loopback
    // address; the settings file's "timeout" line (seconds) replaces the deadline.
    struct Options {
        std::uint16_t port = kPort;
        std::chrono::milliseconds deadline = kDefaultDeadline;
    };

    // What the settings file gave; valid when at least three lines named a known key.
    struct Settings {
        std::string address = "127.0.0.1";
        double level = 0.0;
        double offset = 0.0;
        std::chrono::milliseconds deadline {0};  // 0: none given
        int known = 0;
    };
    static Settings ParseSettings(std::string_view bytes, const std::string& shownPath);

    explicit External_SigGen(ChipBus& bus);
    External_SigGen(ChipBus& bus, const Options& options);
    ~External_SigGen() override;

    void SetLOFreq(double freq) override;
    // The level calibration offset in dB.
    double GetReferenceFreq() override { return m_offset; }

    ChipBus& Bus() const { return m_bus; }
    bool Usable() const { return m_usable; }
    bool Connected() const;
    const std::string& Address() const { return m_address; }
    double Level() const { return m_level; }
    std::chrono::milliseconds Deadline() const { return m_deadline; }

private:
    class Link;

    bool readSettings();
    bool send(std::string_view text);
    void waitForCompletion();
    void command(const char* head, double value);
    void fail(const char* what);

    ChipBus& m_bus;
    std::unique_ptr<Link> m_link;
    bool m_usable = false;
    double m_level = 0.0;
    double m_offset = 0.0;
    std::string m_address = "127.0.0.1";
    std::uint16_t m_port;
    std::chrono::milliseconds m_deadline;
};

}  // namespace KVX_API
