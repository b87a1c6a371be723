/*
 * Puts UHD's discovery, radio and stream objects behind the program's own radio interfaces and
 * converts value types at that border. A caller takes the shared backend, which is built on first
 * use unless another was set, then searches for or opens a radio by address and asks it for a
 * receive stream. With the loopback switch on, search and open check the address before they call
 * UHD. UHD's exceptions are not caught here and reach the caller. A mutex guards the backend
 * pointer and the switch is atomic, so both may be changed while other threads use them.
 */
#include "uhd_radio.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <uhd/device.hpp>
#include <uhd/usrp/multi_usrp.hpp>

namespace kvx::sdrtap {

// ---------------------------------------------------------------- conversions

RangeList fromUhd(const uhd::meta_range_t& r)
{
    RangeList out;
    out.reserve(r.size());
    for (const uhd::range_t& x : r)
        out.push_back(Range {x.start(), x.stop(), x.step()});
    return out;
}

DeviceArgs fromUhd(const uhd::device_addr_t& a)
{
    DeviceArgs out;
    for (const std::string& k : a.keys())
        out[k] = a.get(k);
    return out;
}

// The error code crosses over by number, so the codes that receiveStep compares with must equal
// UHD's. UHD's own time stamp is not taken along; block times come from readClocks.
RxMetadata fromUhd(const uhd::rx_metadata_t& md)
{
    RxMetadata out;
    out.endOfBurst = md.end_of_burst;
    out.errorCode = static_cast<int>(md.error_code);
    return out;
}

uhd::device_addr_t toUhd(const DeviceArgs& a)
{
    uhd::device_addr_t out;
    for (const auto& [k, v] : a)
        out[k] = v;
    return out;
}

uhd::stream_cmd_t toUhd(const StreamCommand& c)
{
    // The mode is cast by number, so the values of StreamMode must match those of UHD's
    // stream_mode_t.
    uhd::stream_cmd_t out(static_cast<uhd::stream_cmd_t::stream_mode_t>(static_cast<int>(c.mode)));
    out.num_samps = c.numSamps;
    out.stream_now = c.streamNow;
    return out;
}

// This constructor sets the RF frequency to target plus offset and leaves the DSP to make up the
// difference: 100 MHz with an offset of 5 MHz puts the RF stage at 105 MHz.
uhd::tune_request_t toUhd(const TuneRequest& t) { return uhd::tune_request_t(t.targetFreq, t.loOffset); }

uhd::stream_args_t toUhd(const StreamArgs& a)
{
    uhd::stream_args_t out(a.cpuFormat, a.wireFormat);
    out.args = uhd::device_addr_t(a.args);
    out.channels = a.channels;
    return out;
}

// ---------------------------------------------------------------- loopback guard

namespace {
std::atomic<bool> g_loopbackOnly {false};
}

void setUhdLoopbackOnly(bool on) { g_loopbackOnly = on; }
bool uhdLoopbackOnly() { return g_loopbackOnly; }

// Accepts numeric addresses only and looks up no names, so "localhost" gives false. The IPv4 value
// is in network byte order and must be swapped before its top byte is compared with 127.
bool isLoopbackLiteral(const std::string& host)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

namespace {

// Throws instead of returning a result, so that find and open both stop before UHD is reached. A
// missing "addr" key is refused as well.
void checkLoopback(const DeviceArgs& a, const char* what)
{
    if (!g_loopbackOnly)
        return;
    auto it = a.find("addr");
    if (it == a.end() || !isLoopbackLiteral(it->second))
        throw std::runtime_error(std::string(what) + " refused: not a loopback address");
    // Any other address-like key must stay on loopback as well.
    for (const auto& [k, v] : a)
        if (k.find("addr") != std::string::npos && !isLoopbackLiteral(v))
            throw std::runtime_error(std::string(what) + " refused: not a loopback address");
}

// ---------------------------------------------------------------- adapter

class UhdStream final : public IRxStream {
public:
    explicit UhdStream(uhd::rx_streamer::sptr s) : s_(std::move(s)) {}
    size_t numChannels() const override { return s_->get_num_channels(); }
    // Passing false for one_packet lets UHD join several packets until n samples are there or the
    // timeout ends, so the count can be anything from 0 to n. md is replaced on each call.
    size_t recv(std::complex<float>* buf, size_t n, RxMetadata& md, double timeout) override
    {
        uhd::rx_metadata_t m;
        const size_t got = s_->recv(buf, n, m, timeout, false);
        md = fromUhd(m);
        return got;
    }
    void issueStreamCommand(const StreamCommand& cmd) override { s_->issue_stream_cmd(toUhd(cmd)); }

private:
    uhd::rx_streamer::sptr s_;
};

// Holds a shared pointer to the UHD radio and forwards to it. Clock source and IQ balance apply to
// all boards or channels at once; the other setters act on the channel given.
class UhdRadio final : public IRadio {
public:
    explicit UhdRadio(uhd::usrp::multi_usrp::sptr u) : u_(std::move(u)) {}
    std::map<std::string, std::string> rxInfo(size_t chan) override
    {
        std::map<std::string, std::string> out;
        auto info = u_->get_usrp_rx_info(chan);
        for (const std::string& k : info.keys())
            out[k] = info[k];
        return out;
    }
    size_t rxChannelCount() override { return u_->get_rx_num_channels(); }
    std::vector<std::string> rxAntennas(size_t chan) override { return u_->get_rx_antennas(chan); }
    std::vector<std::string> clockSources(size_t mboard) override { return u_->get_clock_sources(mboard); }
    void setClockSource(const std::string& s) override { u_->set_clock_source(s, uhd::usrp::multi_usrp::ALL_MBOARDS); }
    RangeList rxFrontendFreqRange(size_t chan) override { return fromUhd(u_->get_fe_rx_freq_range(chan)); }
    RangeList rxRates(size_t chan) override { return fromUhd(u_->get_rx_rates(chan)); }
    RangeList rxGainRange(size_t chan) override { return fromUhd(u_->get_rx_gain_range(chan)); }
    RangeList rxBandwidthRange(size_t chan) override { return fromUhd(u_->get_rx_bandwidth_range(chan)); }
    void setRxIqBalanceAuto(bool enable) override { u_->set_rx_iq_balance(enable, uhd::usrp::multi_usrp::ALL_CHANS); }
    void setRxAgc(bool enable, size_t chan) override { u_->set_rx_agc(enable, chan); }
    void setRxGain(double gain, size_t chan) override { u_->set_rx_gain(gain, chan); }
    double rxGain(size_t chan) override { return u_->get_rx_gain(chan); }
    void setRxRate(double rate, size_t chan) override { u_->set_rx_rate(rate, chan); }
    double rxRate(size_t chan) override { return u_->get_rx_rate(chan); }
    void setRxFreq(const TuneRequest& req, size_t chan) override { u_->set_rx_freq(toUhd(req), chan); }
    double rxFreq(size_t chan) override { return u_->get_rx_freq(chan); }
    void setRxAntenna(const std::string& name, size_t chan) override { u_->set_rx_antenna(name, chan); }
    // A null stream is passed on as null, which openStream turns into an error text.
    std::shared_ptr<IRxStream> rxStream(const StreamArgs& args) override
    {
        uhd::rx_streamer::sptr s = u_->get_rx_stream(toUhd(args));
        if (!s)
            return nullptr;
        return std::make_shared<UhdStream>(std::move(s));
    }

private:
    uhd::usrp::multi_usrp::sptr u_;
};

class UhdBackend final : public IRadioBackend {
public:
    std::vector<DeviceArgs> find(const DeviceArgs& hint) override
    {
        checkLoopback(hint, "Search");
        std::vector<DeviceArgs> out;
        for (const uhd::device_addr_t& a : uhd::device::find(toUhd(hint), uhd::device::ANY))
            out.push_back(fromUhd(a));
        return out;
    }
    std::shared_ptr<IRadio> open(const std::string& address) override
    {
        // The text is split into keys only for this check; UHD gets the whole string, including
        // the frame counts that openRadio appends.
        checkLoopback(parseArgs(address), "Open");
        uhd::usrp::multi_usrp::sptr u = uhd::usrp::multi_usrp::make(uhd::device_addr_t(address));
        if (!u)
            return nullptr;
        return std::make_shared<UhdRadio>(std::move(u));
    }
};

}  // namespace

std::shared_ptr<IRadioBackend> makeUhdBackend() { return std::make_shared<UhdBackend>(); }

// ---------------------------------------------------------------- backend selection

namespace {
std::mutex g_backendMutex;
std::shared_ptr<IRadioBackend> g_backend;
}  // namespace

// Creation happens under the lock, so two first callers get the same backend. The returned shared
// pointer keeps it alive for a caller even if setRadioBackend swaps it meanwhile.
std::shared_ptr<IRadioBackend> radioBackend()
{
    std::lock_guard<std::mutex> lock(g_backendMutex);
    if (!g_backend)
        g_backend = makeUhdBackend();
    return g_backend;
}

// Setting null makes the next radioBackend call build the UHD backend again. Radios that are
// already open are not touched.
void setRadioBackend(std::shared_ptr<IRadioBackend> backend)
{
    std::lock_guard<std::mutex> lock(g_backendMutex);
    g_backend = std::move(backend);
}

// ---------------------------------------------------------------- small helpers

double rangesStart(const RangeList& r) { return r.empty() ? 0.0 : r.front().start; }
// Takes the last range's end, which is the highest value only if the list is ascending. Gaps do
// not show: 10 to 20 and 30 to 40 give 10 and 40. An empty list gives 0.
double rangesStop(const RangeList& r) { return r.empty() ? 0.0 : r.back().stop; }

// parseArgs reads this text back as long as no key or value contains a comma and no key contains
// an equals sign, since nothing is escaped.
std::string argsToString(const DeviceArgs& a)
{
    std::string s;
    for (const auto& [k, v] : a) {
        if (!s.empty())
            s += ',';
        s += k + "=" + v;
    }
    return s;
}

std::string argsPrintable(const DeviceArgs& a)
{
    std::string s = "Device Address:\n";
    for (const auto& [k, v] : a)
        s += "    " + k + ": " + v + "\n";
    return s;
}

// Splits at commas, then at the first equals sign, so a value may contain further ones.
// "type=b200,,fast" gives type = b200 and fast with an empty value; the empty item is skipped. A
// repeated key keeps its last value.
DeviceArgs parseArgs(const std::string& text)
{
    DeviceArgs out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            if (eq == std::string::npos)
                out[item] = "";
            else
                out[item.substr(0, eq)] = item.substr(eq + 1);
        }
        // The last item ends at text.size(), so this moves start beyond it and ends the loop.
        // Empty text takes one pass and yields no arguments.
        start = end + 1;
    }
    return out;
}

}  // namespace kvx::sdrtap
