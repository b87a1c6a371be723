/*
 * Simulates a radio and its backend in memory, so the plug-in can be driven without hardware. A
 * test registers a radio with the backend, open() hands out that shared object, rxStream() makes a
 * stream on one channel, and stream commands set the state that produce() reads on a receive.
 * Scripted actions take precedence over that state. Setters and stream commands add text entries
 * to one call log, which tests read back. Per-channel state sits in four-element arrays, so a
 * channel must be 0 to 3, and the radio's mutex guards it.
 */
#include "fake_radio.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace kvx::sdrtap::test {

// ---------------------------------------------------------------- stream

size_t FakeStream::recv(std::complex<float>* buf, size_t n, RxMetadata& md, double)
{
    // The timeout is ignored: a call with nothing to deliver returns 0 at once instead of waiting.
    return radio_.produce(channel_, buf, n, md);
}

void FakeStream::issueStreamCommand(const StreamCommand& cmd)
{
    std::lock_guard<std::mutex> l(radio_.m_);
    radio_.commands_[channel_].push_back(cmd);
    // Appended directly because log() would lock m_ again, and std::mutex is not recursive.
    radio_.calls_.push_back("stream " + std::to_string(channel_) + " " + std::to_string(static_cast<int>(cmd.mode)) +
                            " " + std::to_string(cmd.numSamps));
    switch (cmd.mode) {
    case StreamMode::StartContinuous:
        radio_.streaming_[channel_] = true;
        break;
    case StreamMode::StopContinuous:
        radio_.streaming_[channel_] = false;
        // Stopping also drops what is left of a burst, so no late samples follow.
        radio_.burstLeft_[channel_] = 0;
        break;
    default:
        // Modes other than start and stop count as a burst. The new count replaces an unfinished
        // one and ends continuous streaming.
        radio_.streaming_[channel_] = false;
        radio_.burstLeft_[channel_] = cmd.numSamps;
        break;
    }
}

// ---------------------------------------------------------------- radio

std::map<std::string, std::string> FakeRadio::rxInfo(size_t)
{
    std::map<std::string, std::string> info;
    if (cfg_.hasMboardKeys) {
        info["mboard_serial"] = cfg_.serial;
        info["mboard_id"] = cfg_.mboardId;
    }
    if (cfg_.mboardName)
        info["mboard_name"] = *cfg_.mboardName;
    return info;
}

void FakeRadio::log(const std::string& s)
{
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(s);
}

void FakeRadio::setRxGain(double g, size_t c)
{
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back("gain " + std::to_string(c) + " " + std::to_string(static_cast<int>(g)));
    // The log keeps the gain asked for, cut to a whole number, while the stored gain is clamped.
    // With the default range 0 to 76, asking for 80 logs 80 and reads back 76.
    if (!cfg_.gain.empty())
        g = std::clamp(g, cfg_.gain.front().start, cfg_.gain.back().stop);
    gain_[c] = g;
}

double FakeRadio::rxGain(size_t c)
{
    std::lock_guard<std::mutex> l(m_);
    return gain_[c];
}

void FakeRadio::setRxRate(double r, size_t c)
{
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back("rate " + std::to_string(c) + " " + std::to_string(static_cast<long long>(r)));
    // Only the stored rate carries the error: 1000000 asked with rateError 1.001 logs 1000000 but
    // reads back 1001000.
    rate_[c] = r * cfg_.rateError;
}

double FakeRadio::rxRate(size_t c)
{
    std::lock_guard<std::mutex> l(m_);
    return rate_[c];
}

void FakeRadio::setRxFreq(const TuneRequest& req, size_t c)
{
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back("freq " + std::to_string(c) + " " + std::to_string(static_cast<long long>(req.targetFreq)) + " " +
                     std::to_string(static_cast<long long>(req.loOffset)));
    freq_[c] = req.targetFreq;
    tune_[c] = req;
}

double FakeRadio::rxFreq(size_t c)
{
    std::lock_guard<std::mutex> l(m_);
    return freq_[c];
}

void FakeRadio::setRxAntenna(const std::string& a, size_t c)
{
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back("antenna " + std::to_string(c) + " " + a);
    antenna_[c] = a;
}

std::shared_ptr<IRxStream> FakeRadio::rxStream(const StreamArgs& args)
{
    // log() takes the mutex itself, so it must not be held here. A refused request is logged too.
    log("rxstream " + args.cpuFormat + " " + args.wireFormat);
    if (args.channels.size() != 1)
        return nullptr;
    // The stream keeps a plain reference, so the radio must outlive it.
    return std::make_shared<FakeStream>(*this, args.channels[0]);
}

void FakeRadio::script(size_t channel, std::vector<RxAction> actions)
{
    std::lock_guard<std::mutex> l(m_);
    for (RxAction& a : actions)
        script_[channel].push_back(std::move(a));
}

size_t FakeRadio::produce(size_t c, std::complex<float>* buf, size_t n, RxMetadata& md)
{
    std::lock_guard<std::mutex> l(m_);
    // Tested before the script, so a stall uses up no action and moves no sample index.
    if (stalled_)
        return 0;
    size_t k = 0;
    if (!script_[c].empty()) {
        // Copied before the pop, which destroys the queued element. Popping first also means a
        // Throw action fires once and the next receive goes on with the script.
        RxAction a = script_[c].front();
        script_[c].pop_front();
        switch (a.kind) {
        case RxAction::Nothing:
            return 0;
        case RxAction::Throw:
            throw std::runtime_error(a.what);
        case RxAction::Error:
            // An error can carry samples: they are delivered in the same call as the error code.
            md.errorCode = a.error;
            k = std::min(n, a.count);
            break;
        case RxAction::Samples:
            // Limited by the buffer but not by cfg_.chunk. What does not fit is dropped, and
            // burstLeft_ is not reduced.
            k = std::min(n, a.count);
            break;
        }
    } else if (streaming_[c]) {
        k = std::min(n, cfg_.chunk);
    } else if (burstLeft_[c] > 0) {
        // A burst of 50000 with chunk 20000 and a larger buffer arrives as 20000, 20000 and 10000,
        // the last marked as end of burst.
        k = static_cast<size_t>(std::min<uint64_t>({n, cfg_.chunk, burstLeft_[c]}));
        burstLeft_[c] -= k;
        if (burstLeft_[c] == 0)
            md.endOfBurst = true;
    }
    if (!cfg_.fill) {
        // The index advances even when the buffer is left alone, so sample positions stay
        // consistent.
        counter_[c] += k;
        return k;
    }
    for (size_t i = 0; i < k; ++i) {
        // Stream commands do not reset this index, so a restarted stream continues the numbering.
        const uint64_t idx = counter_[c]++;
        if (cfg_.toneHz != 0 && rate_[c] > 0) {
            // The phase comes from the running index, not from i, so the tone stays continuous
            // across receive calls at a fixed rate.
            const double ph = 2 * std::numbers::pi * cfg_.toneHz * static_cast<double>(idx) / rate_[c];
            buf[i] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
        } else {
            // Split in two because a float holds whole numbers exactly only up to 2^24. Index
            // 250003 becomes I = 50003, Q = 2.
            buf[i] = {static_cast<float>(idx % 100000), static_cast<float>(idx / 100000)};
        }
    }
    return k;
}

std::vector<std::string> FakeRadio::calls() const
{
    std::lock_guard<std::mutex> l(m_);
    return calls_;
}

size_t FakeRadio::countCalls(const std::string& prefix) const
{
    std::lock_guard<std::mutex> l(m_);
    // rfind with position 0 matches only at the start of an entry, so "gain 1" counts gain
    // settings of channel 1.
    return static_cast<size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

double FakeRadio::gainOf(size_t c) const
{
    std::lock_guard<std::mutex> l(m_);
    return gain_[c];
}

double FakeRadio::freqOf(size_t c) const
{
    std::lock_guard<std::mutex> l(m_);
    return freq_[c];
}

TuneRequest FakeRadio::lastTune(size_t c) const
{
    std::lock_guard<std::mutex> l(m_);
    return tune_[c];
}

std::string FakeRadio::antennaOf(size_t c) const
{
    std::lock_guard<std::mutex> l(m_);
    return antenna_[c];
}

std::vector<StreamCommand> FakeRadio::commands(size_t c) const
{
    std::lock_guard<std::mutex> l(m_);
    return commands_[c];
}

// ---------------------------------------------------------------- backend

void FakeBackend::addRadio(const std::string& key, std::shared_ptr<FakeRadio> radio)
{
    std::lock_guard<std::mutex> l(m_);
    radios_[key] = std::move(radio);
}

void FakeBackend::setFound(const std::string& type, std::vector<DeviceArgs> found)
{
    std::lock_guard<std::mutex> l(m_);
    found_[type] = std::move(found);
}

void FakeBackend::failSearch(const std::string& type, const std::string& what)
{
    std::lock_guard<std::mutex> l(m_);
    failures_[type] = what;
}

std::vector<DeviceArgs> FakeBackend::find(const DeviceArgs& hint)
{
    std::lock_guard<std::mutex> l(m_);
    // A hint without a type uses the empty string as its key, in both maps.
    const std::string type = hint.count("type") ? hint.at("type") : "";
    // A planned failure wins over results set for the same type.
    if (failures_.count(type))
        throw std::runtime_error(failures_.at(type));
    return found_.count(type) ? found_.at(type) : std::vector<DeviceArgs> {};
}

std::shared_ptr<IRadio> FakeBackend::open(const std::string& address)
{
    std::lock_guard<std::mutex> l(m_);
    // Recorded before the lookup, so failed attempts show up in opens() as well.
    opens_.push_back(address);
    const DeviceArgs a = parseArgs(address);
    std::string key;
    // With both keys present, addr decides and serial is not looked at.
    if (a.count("addr"))
        key = "addr=" + a.at("addr");
    else if (a.count("serial"))
        key = "serial=" + a.at("serial");
    auto it = radios_.find(key);
    if (it == radios_.end())
        throw std::runtime_error("No devices found for " + address);
    // Opening the same address again returns the same object, with its log, script and sample
    // index carried over.
    return it->second;
}

std::vector<std::string> FakeBackend::opens() const
{
    std::lock_guard<std::mutex> l(m_);
    return opens_;
}

}  // namespace kvx::sdrtap::test
