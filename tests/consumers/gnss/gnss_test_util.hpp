/*
 * Builds the input of a GNSS handler test and plays the instrument behind it. The two free
 * functions turn text and time stamps into checksummed sentences and blocks of 16-bit words, while
 * the host answers from public fields that a test sets beforehand. What is written to the host is
 * logged and also fed back, so a later read of the DAC or of the reference source sees the earlier
 * write. 1PPS edges pass through a locked queue, oldest first.
 */
#pragma once
// A connection for the GNSS handler: a reference oscillator whose frequency error follows
// the DAC code, a reference-time record, 1PPS edges of the 300 family's producer event and
// the 500/600 family's auxiliary monitor fed with blocks.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "consumers/auxdata/AuxMonitor.hpp"
#include "consumers/gnss/GNSSHandler.hpp"

namespace kvx::gnsstest {

using Words = std::vector<std::uint16_t>;

// "$body*HH\r\n" with the sentence's checksum.
inline std::string nmea(const std::string& body)
{
    unsigned cs = 0;
    for (char c : body)
        cs ^= static_cast<unsigned char>(c);
    // The '*', two hex digits, CR, LF and the closing zero take 6 of the 8 bytes. Body "A" gives
    // cs 0x41, so the tail starts with "*41".
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", cs);
    return "$" + body + tail;
}

// An auxiliary block with a text record (when text is not empty) and a time-stamp record
// (when stamp is not 0).
inline Words auxBlock(const std::string& text, std::uint64_t stamp)
{
    Words w {0, 0, 0, 0, 0, 0, 0};
    if (!text.empty()) {
        // Word 6 is the mask of the records present. Two characters share a word, the first in the
        // high byte, and an odd last one is padded with 0: "ABC" gives 0x4142, 0x4300.
        w[6] |= 1u << 0;
        Words t;
        for (std::size_t i = 0; i < text.size(); i += 2)
            t.push_back(
                static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]) << 8 |
                                           (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0)));
        w.push_back(0);
        w.push_back(static_cast<std::uint16_t>(t.size()));
        w.insert(w.end(), t.begin(), t.end());
    }
    if (stamp != 0) {
        w[6] |= 1u << 4;
        // Record 4 is 5 words long: a 0 and the stamp's four words, lowest first. Stamp 0x10002
        // gives 2, 1, 0, 0.
        w.insert(w.end(), {4, 5, 0});
        for (int k = 0; k < 4; ++k)
            w.push_back(static_cast<std::uint16_t>(stamp >> (16 * k)));
    }
    return w;
}

class FakeHost : public KVX_API::GnssHandlerHost {
public:
    struct TimeSet {
        std::int64_t seconds;
        std::uint64_t nanoseconds;
        std::uint64_t timestamp;
    };

    std::uint32_t family = 1;
    std::uint8_t hwVersion = 6;
    std::uint64_t rate = 112000000;
    bool enabled = true;
    KVX_API::AuxMonitor monitor {nullptr};
    bool hasMonitor = true;
    std::uint32_t refSource = 1;
    double sinceSet = 100.0;
    std::vector<TimeSet> times;
    std::uint32_t dac = 512;
    std::uint32_t dacMax = 1023;
    std::vector<std::uint32_t> writes;
    std::vector<bool> ppsSwitches;

    // 300 family: producer event 2.
    void queuePps(std::uint64_t stamp)
    {
        std::lock_guard l(m_);
        pps_.push_back(stamp);
    }

    std::uint32_t Family() override { return family; }
    std::uint8_t HardwareVersion() override { return hwVersion; }
    std::uint64_t TimestampRate() override { return rate; }
    bool GnssEnabled() override { return enabled; }
    bool TakePpsEvent(std::uint64_t* timestamp) override
    {
        std::lock_guard l(m_);
        *timestamp = 0;
        if (pps_.empty())
            return false;
        *timestamp = pps_.front();
        pps_.pop_front();
        return true;
    }
    KVX_API::AuxMonitor* Monitor() override { return hasMonitor ? &monitor : nullptr; }
    std::uint32_t ReferenceTimeSource() override { return refSource; }
    double SecondsSinceReferenceTimeSet() override { return sinceSet; }
    void SetReferenceTime(std::int64_t s, std::uint64_t ns, std::uint64_t ts) override
    {
        times.push_back({s, ns, ts});
        // Queries after this see a time just set: source 2 and age 0, in place of the initial
        // source 1 and 100 s.
        refSource = 2;
        sinceSet = 0.0;
    }
    std::uint32_t RefOscDac() override { return dac; }
    void WriteRefOscDac(std::uint32_t code) override
    {
        writes.push_back(code);
        dac = code;
    }
    std::uint32_t RefOscDacMax() override { return dacMax; }
    void Set1PPsEnable(bool on) override { ppsSwitches.push_back(on); }

private:
    // Guards pps_ alone, so edges can be queued on one thread and taken on another.
    std::mutex m_;
    std::deque<std::uint64_t> pps_;
};

}  // namespace kvx::gnsstest
