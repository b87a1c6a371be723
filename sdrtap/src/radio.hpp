#pragma once
// What the plug-in needs of a radio, in our own terms. The UHD adapter (uhd_radio.cpp)
// implements it over UHD; tests implement it with a scripted fake.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvx::sdrtap {

struct Range {
    double start = 0, stop = 0, step = 0;
    bool operator==(const Range&) const = default;
};
// A list of ranges (UHD's meta range).
using RangeList = std::vector<Range>;

double rangesStart(const RangeList& r);
double rangesStop(const RangeList& r);

// A device address: key/value pairs.
using DeviceArgs = std::map<std::string, std::string>;
std::string argsToString(const DeviceArgs& a);  // "k=v,k=v"
std::string argsPrintable(const DeviceArgs& a);  // one "    key: value" line per key

enum class StreamMode : int {
    StartContinuous = 97,
    StopContinuous = 111,
    NumSampsAndDone = 100,
    NumSampsAndMore = 109,
};

struct StreamCommand {
    StreamMode mode = StreamMode::StopContinuous;
    uint64_t numSamps = 0;
    bool streamNow = true;
};

// Receive metadata error codes, as the radio reports them.
enum RxError : int {
    RxNone = 0,
    RxTimeout = 1,
    RxLateCommand = 2,
    RxBrokenChain = 4,
    RxOverflow = 8,
    RxAlignment = 12,
    RxBadPacket = 15
};

struct RxMetadata {
    bool endOfBurst = false;
    int errorCode = RxNone;
    void reset() { *this = RxMetadata {}; }
};

struct StreamArgs {
    std::string cpuFormat = "fc32";
    std::string wireFormat = "sc16";
    std::string args;
    std::vector<size_t> channels;
};

class IRxStream {
public:
    virtual ~IRxStream() = default;
    virtual size_t numChannels() const = 0;
    // Receives up to `n` complex samples into `buf`; may return fewer (0 on time-out).
    virtual size_t recv(std::complex<float>* buf, size_t n, RxMetadata& md, double timeoutSeconds) = 0;
    virtual void issueStreamCommand(const StreamCommand& cmd) = 0;
};

struct TuneRequest {
    double targetFreq = 0;
    double loOffset = 0;
};

// One opened multi-channel radio. Operations may throw std::exception on failure.
class IRadio {
public:
    virtual ~IRadio() = default;
    virtual std::map<std::string, std::string> rxInfo(size_t chan) = 0;
    virtual size_t rxChannelCount() = 0;
    virtual std::vector<std::string> rxAntennas(size_t chan) = 0;
    virtual std::vector<std::string> clockSources(size_t mboard) = 0;
    virtual void setClockSource(const std::string& source) = 0;  // all mainboards
    virtual RangeList rxFrontendFreqRange(size_t chan) = 0;
    virtual RangeList rxRates(size_t chan) = 0;
    virtual RangeList rxGainRange(size_t chan) = 0;
    virtual RangeList rxBandwidthRange(size_t chan) = 0;
    virtual void setRxIqBalanceAuto(bool enable) = 0;  // all channels
    virtual void setRxAgc(bool enable, size_t chan) = 0;
    virtual void setRxGain(double gain, size_t chan) = 0;
    virtual double rxGain(size_t chan) = 0;
    virtual void setRxRate(double rate, size_t chan) = 0;
    virtual double rxRate(size_t chan) = 0;
    virtual void setRxFreq(const TuneRequest& req, size_t chan) = 0;
    virtual double rxFreq(size_t chan) = 0;
    virtual void setRxAntenna(const std::string& name, size_t chan) = 0;
    virtual std::shared_ptr<IRxStream> rxStream(const StreamArgs& args) = 0;
};

// Discovery and opening.
class IRadioBackend {
public:
    virtual ~IRadioBackend() = default;
    virtual std::vector<DeviceArgs> find(const DeviceArgs& hint) = 0;
    // Null when nothing answers; may throw.
    virtual std::shared_ptr<IRadio> open(const std::string& address) = 0;
};

// The backend in use: UHD unless a test installed another.
std::shared_ptr<IRadioBackend> radioBackend();
void setRadioBackend(std::shared_ptr<IRadioBackend> backend);  // nullptr: back to UHD

// Parses "k=v,k=v" (no escaping; what the plug-in itself builds).
DeviceArgs parseArgs(const std::string& text);

}  // namespace kvx::sdrtap
