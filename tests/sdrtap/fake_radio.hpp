#pragma once
// A scripted radio for the plug-in's tests: configurable channels, ranges, rates, gains,
// antennas and clock sources; deterministic samples in scripted chunk sizes; scripted
// errors, end of burst and exceptions; every call recorded.
#include "radio.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvx::sdrtap::test {

struct FakeRadioConfig {
    std::string serial = "F00001";
    std::string mboardId = "B210";
    std::optional<std::string> mboardName = std::string("fake");
    bool hasMboardKeys = true;
    size_t channels = 1;
    std::vector<std::string> antennas = {"TX/RX", "RX2"};
    std::vector<std::string> clockSources = {"internal", "external"};
    RangeList freq = {{50e6, 6e9, 1}};
    RangeList rates = {{250000, 250000, 0}, {1000000, 1000000, 0}, {2000000, 2000000, 0}};
    RangeList gain = {{0, 76, 1}};
    RangeList bandwidth = {{200000, 56e6, 0}};
    // Rate reported back = asked * rateError (1: exact).
    double rateError = 1.0;
    // Samples: I = k mod 100000, Q = k / 100000 (k counts per channel), unless a tone is set.
    double toneHz = 0;  // complex tone at the rate last set, when not 0
    size_t chunk = 20000;  // largest count of one receive call
    bool fill = true;  // false: leave the buffer as it is (benchmarks of the plug-in's own path)
};

// What a receive call does, in script order; when the script is empty the stream runs
// normally (continuous: chunks; bursts: until the burst's count is delivered).
struct RxAction {
    enum Kind { Samples, Nothing, Error, Throw } kind = Samples;
    size_t count = 0;  // Samples / Error: how many samples to deliver with it
    int error = 0;
    std::string what;
};

class FakeRadio;

class FakeStream final : public IRxStream {
public:
    FakeStream(FakeRadio& radio, size_t channel) : radio_(radio), channel_(channel) {}
    size_t numChannels() const override { return 1; }
    size_t recv(std::complex<float>* buf, size_t n, RxMetadata& md, double timeout) override;
    void issueStreamCommand(const StreamCommand& cmd) override;

private:
    FakeRadio& radio_;
    size_t channel_;
};

class FakeRadio final : public IRadio, public std::enable_shared_from_this<FakeRadio> {
public:
    explicit FakeRadio(FakeRadioConfig cfg) : cfg_(std::move(cfg)) {}

    std::map<std::string, std::string> rxInfo(size_t chan) override;
    size_t rxChannelCount() override { return cfg_.channels; }
    std::vector<std::string> rxAntennas(size_t) override { return cfg_.antennas; }
    std::vector<std::string> clockSources(size_t) override { return cfg_.clockSources; }
    void setClockSource(const std::string& s) override { log("clock " + s); }
    RangeList rxFrontendFreqRange(size_t) override { return cfg_.freq; }
    RangeList rxRates(size_t) override { return cfg_.rates; }
    RangeList rxGainRange(size_t) override { return cfg_.gain; }
    RangeList rxBandwidthRange(size_t) override { return cfg_.bandwidth; }
    void setRxIqBalanceAuto(bool on) override { log(std::string("iqbalance ") + (on ? "on" : "off")); }
    void setRxAgc(bool on, size_t c) override { log("agc " + std::to_string(c) + (on ? " on" : " off")); }
    void setRxGain(double g, size_t c) override;
    double rxGain(size_t c) override;
    void setRxRate(double r, size_t c) override;
    double rxRate(size_t c) override;
    void setRxFreq(const TuneRequest& req, size_t c) override;
    double rxFreq(size_t c) override;
    void setRxAntenna(const std::string& a, size_t c) override;
    std::shared_ptr<IRxStream> rxStream(const StreamArgs& args) override;

    // --- test side ---
    void script(size_t channel, std::vector<RxAction> actions);
    void setStalled(bool stalled) { stalled_ = stalled; }
    std::vector<std::string> calls() const;
    size_t countCalls(const std::string& prefix) const;
    double gainOf(size_t c) const;
    double freqOf(size_t c) const;
    TuneRequest lastTune(size_t c) const;
    std::string antennaOf(size_t c) const;
    std::vector<StreamCommand> commands(size_t c) const;
    const FakeRadioConfig& config() const { return cfg_; }

private:
    friend class FakeStream;
    void log(const std::string& s);
    size_t produce(size_t channel, std::complex<float>* buf, size_t n, RxMetadata& md);

    FakeRadioConfig cfg_;
    mutable std::mutex m_;
    std::vector<std::string> calls_;
    double gain_[4] = {}, rate_[4] = {}, freq_[4] = {};
    TuneRequest tune_[4];
    std::string antenna_[4];
    std::vector<StreamCommand> commands_[4];
    std::deque<RxAction> script_[4];
    uint64_t counter_[4] = {};
    bool streaming_[4] = {};
    uint64_t burstLeft_[4] = {};
    std::atomic<bool> stalled_ {false};
};

class FakeBackend final : public IRadioBackend {
public:
    // Radios answer at "addr=<host>" or "serial=<serial>" (with any further keys).
    void addRadio(const std::string& key, std::shared_ptr<FakeRadio> radio);
    // What a search for a device type finds.
    void setFound(const std::string& type, std::vector<DeviceArgs> found);
    void failSearch(const std::string& type, const std::string& what);

    std::vector<DeviceArgs> find(const DeviceArgs& hint) override;
    std::shared_ptr<IRadio> open(const std::string& address) override;

    std::vector<std::string> opens() const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<FakeRadio>> radios_;
    std::map<std::string, std::vector<DeviceArgs>> found_;
    std::map<std::string, std::string> failures_;
    std::vector<std::string> opens_;
};

}  // namespace kvx::sdrtap::test
