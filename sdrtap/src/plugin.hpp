#pragma once
// Internal state of the plug-in: the device list, the eight device slots with their
// channels, and the operations the exports hand work to.
#include <sdrtap.h>

#include "radio.hpp"
#include "resampler.hpp"

#include <array>
#include <atomic>
#include <complex>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvx::sdrtap {

constexpr uint64_t kNoFreq = 0xFFFFFFFFFFFFFFFFull;
constexpr int32_t kNoGain = INT32_MIN;
constexpr uint32_t kMaxBlock = 524288;
constexpr uint32_t kResampledOut = 532480;
constexpr uint32_t kCarry = 8192;
constexpr uint32_t kMaxRecv = 131072;
constexpr uint64_t kHostRate = 288000;
constexpr const char* kAntennaOption = "Antenna: Use RX2 instead RX/TX";

enum ChanState : uint32_t { Idle = 0, Prepared = 1, Tuning = 2, Receiving = 3 };
enum StartMode : uint8_t { ModeRecord = 0, ModeScan = 1 };
enum Command : uint32_t { CmdNone = 0, CmdStart = 1, CmdStop = 2 };

using Sample = std::complex<float>;

struct StreamHolder {
    StreamArgs args;
    std::shared_ptr<IRxStream> streamer;
    StreamCommand cmd;
    RxMetadata md;
};

struct ChannelCaps {
    std::vector<std::string> antennas;
    std::vector<std::string> clockSources;
    RangeList freq, rates, gain, bandwidth;
};

struct RadioHandle {
    std::string address;
    std::shared_ptr<IRadio> radio;
    uint32_t channels = 0;
    ChannelCaps caps[4];
};

struct ResamplerDeleter {
    void operator()(IResampler* r) const { DeleteResampler(r); }
};

// Worker-owned state of one channel. `state` and `scanning` are also read by the exports.
struct ChannelState {
    std::atomic<uint32_t> state {Idle};
    std::atomic<bool> scanning {false};
    BlockDescriptor bd {};
    std::unique_ptr<StreamHolder> stream;
    RecordParams rec {};
    ScanParams scan {};
    bool sweepEnd = false;
    uint64_t sweepFreq = kNoFreq;
    DemodRequest workerRing[16] {};
    uint8_t workerWrite = 15;
    uint32_t settle = 0;
    std::unique_ptr<Resampler, ResamplerDeleter> resampler;
    uint32_t resampledFill = 0;
    uint64_t rsOutRate = 0, rsInRate = 0;
    double rsRatio = 0;
    uint32_t rsMaxTaps = 0;
    std::vector<Sample> rsOut;
    std::vector<Sample> carry;
    uint32_t carryCount = 0;
    std::vector<Sample> block;
    uint32_t directFill = 0;
    int64_t noDataDeadlineMs = 0;
    uint8_t noDataRetries = 0;
    bool startFailReported = false;  // one StatusBlock per failed start
};

// What the exports hand a channel; guarded by DeviceSlot::handMutex, held only for a copy.
struct ChannelHandover {
    RecordParams stagedRec {};
    ScanParams stagedScan {};
    uint32_t command = CmdNone;
    uint8_t startMode = ModeRecord;
    DemodRequest hostRing[16] {};
    uint8_t hostWrite = 15;
    bool handoverFlag = false;
    ScanParams handover {};
};

// A frequency, gain or read-back request of adjustSdr, carried out by the worker.
struct AdjustJob {
    enum Kind { Frequency, Gain, ReadBack } kind = Frequency;
    uint32_t channel = 0;
    uint64_t hz = 0;
    int32_t db = 0;
    bool pending = false, done = false, ok = false;
};

struct DeviceSlot {
    uint32_t index = 0;

    // Worker thread and its events (stop: manual reset; command and scan: auto reset).
    std::thread worker;
    std::atomic<std::thread::id> workerId {};
    std::atomic<bool> done {true};
    std::mutex evMutex;
    std::condition_variable evCv;
    bool evStop = false, evCommand = false, evScan = false, evAdjust = false;

    // Exports on one slot run one at a time.
    std::recursive_mutex exportMutex;

    ChannelState ch[4];
    std::mutex handMutex;
    ChannelHandover hand[4];

    bool loSet = false;
    uint64_t loFreq = 0, loSpan = 0;
    std::unique_ptr<RadioHandle> radio;

    std::mutex errMutex;
    std::string errorText;  // the last failure, at most 79 characters
    StatusBlock status {};

    uint64_t lastFileTime = 0, lastCounterTime = 0;
    std::vector<Sample> rx;
    float scale = 20.0f;
    double rxTimeout = 0.01;
    bool morePending = false;

    std::mutex adjMutex;
    std::condition_variable adjCv;
    AdjustJob adj;
    bool adjClosed = true;  // no worker to serve adjustments
    std::mutex adjSerial;  // one adjustSdr at a time
};

struct PluginState {
    std::mutex hostMutex;
    HostInitRecord host {};
    bool initialised = false;
    uint8_t version[4] = {255, 255, 255, 255};  // private part, build, minor, major

    // The host's list: written, and handed to the host's callback, under listMutex (the
    // callback may call back in, hence recursive). Workers read their own copy under
    // entryMutex and never wait for a host callback.
    std::recursive_mutex listMutex;
    DeviceListRecord list {};
    std::mutex entryMutex;
    DeviceListRecord workerList {};
    std::mutex searchSerial;  // searches and definitions run one at a time

    std::array<DeviceSlot, 8> slots;

    PluginState();
    ~PluginState();
};

PluginState& plugin();

// --- host record access ---
HostInitRecord hostRecord();
bool hostEnabled();  // initialised and enabled word non-zero
DeviceEntry entrySnapshot(uint32_t index, bool* present = nullptr);
// Changes the list (and the workers' copy of it).
void updateList(const std::function<void(DeviceListRecord&)>& change);
// Calls the host's DeviceListCallback, when registered, with the list.
void notifyList();
uint32_t listCount();

// --- console and status ---
void console(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void setConsoleSink(std::function<void(const std::string&)> sink);  // nullptr: stdout
void setErrorText(DeviceSlot& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string errorText(DeviceSlot& s);
void reportStatus(DeviceSlot& s, uint32_t channel, const char* text);
void sendStatus(uint64_t callback, uint64_t context, uint32_t echo, const char* text);

// --- search (search.cpp) ---
void searchThread();
bool describeDevice(uint32_t index, const std::string& address, bool network, DeviceEntry& e);
void fillNetworkPlaceholder(uint32_t index, DeviceEntry& e);
void setupFirmwareFolder();
void setSearchTypes(std::vector<std::string> types);  // default {"b200", "usrp2"}
std::vector<std::string> searchTypes();
bool validHostText(const char* address);
void startHelper(std::function<void()> fn, std::function<void()> fallback);
void joinHelpers();

// --- worker (worker.cpp) ---
bool startWorker(DeviceSlot& s, const void* params, StartMode mode);
bool isWorkerAlive(DeviceSlot& s);
void closeDevice(DeviceSlot& s);
void resetDeviceSlot(DeviceSlot& s);
void resetChannel(ChannelState& c);
bool prepareChannel(DeviceSlot& s, uint32_t c);
bool openChannel(DeviceSlot& s, uint32_t c);
bool closeChannel(DeviceSlot& s, uint32_t c);
void signalCommand(DeviceSlot& s);
void signalScan(DeviceSlot& s);
bool channelActive(DeviceSlot& s, uint32_t c);
// Runs `job` on the worker and waits for it; false when the worker is gone.
bool runAdjust(DeviceSlot& s, AdjustJob job, AdjustJob& result);
int64_t nowMs();

// --- streaming (streaming.cpp) ---
bool receiveStep(DeviceSlot& s, uint32_t c, bool& pending);
bool deliverResampled(DeviceSlot& s, uint32_t c, uint32_t n);
bool deliverDirect(DeviceSlot& s, uint32_t c, uint32_t n);
void advanceBlockTime(uint64_t samples, double rate, uint64_t& fileTime, uint64_t& counterTime);
void readClocks(uint64_t& fileTime, uint64_t& counterTime);

// --- scan (scan.cpp) ---
bool tuneStep(DeviceSlot& s, uint32_t c);
bool buildTuneRequest(DeviceSlot& s, uint32_t c, uint64_t f, TuneRequest& req);
bool setChannelFrequency(DeviceSlot& s, uint32_t c, uint64_t hz);
bool setChannelGain(DeviceSlot& s, uint32_t c, int32_t db);
void serveScanEvent(DeviceSlot& s);
// Margin of the first rate entry of `entry` covering rate with a matching bandwidth.
uint64_t edgeMargin(const DeviceEntry& entry, uint64_t rate, uint64_t bandwidth);

// --- resampler use (channel_resampler.cpp) ---
bool findResamplerRate(DeviceSlot& s, uint32_t c, uint64_t rate, bool& use);
bool buildChannelResampler(DeviceSlot& s, uint32_t c, uint64_t rate);
// Adds the resampled-rate entry (step 11 of describing a radio) to `e`.
void addResampledRate(DeviceEntry& e);

// --- text helpers ---
void putText(void* record, size_t offset, size_t room, const std::string& text);
std::string getText(const char* field, size_t room);
std::string deviceName(const char* nameField);  // part before the last ':'

// For tests: close every device, forget the host and the list.
void resetPluginForTests();

}  // namespace kvx::sdrtap
