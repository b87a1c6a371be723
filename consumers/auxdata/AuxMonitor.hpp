#pragma once
// Housekeeping data of the 500/600 family beside the sample stream: GNSS receiver text,
// the 1PPS time stamp, battery status, temperatures and ADC diagnostics. The monitor
// polls the controller every 100 ms for an auxiliary block, each decoder takes the record
// of its type out of it and keeps the newest decoded messages in a bounded queue, from
// which the readers take them.
//
// Auxiliary block (16-bit words): words 0 to 5 the controller's response header, word 6
// the mask of record types present, records from word 7 on, each {type, length L, L
// payload words}.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "kvx_api.h"

namespace KVX_API {

class cUSBControlBase;

// Decoder keys.
enum AuxDataKey : int {
    kAuxGnssMessage = 0,
    kAuxBattery = 1,
    kAuxTemperature = 2,
    kAuxADC = 3,
    kAuxGnssTimeStamp = 4,
    // The same records as keys 0 and 4 in queues of their own: the GNSS handler takes from
    // these, the client from 0 and 4, so neither steals the other's messages.
    kAuxGnssMessageStream2 = 5,
    kAuxGnssTimeStampStream2 = 6,
};

// Record types of the block.
enum AuxRecordType : std::uint16_t {
    kAuxTypeGnssText = 0,
    kAuxTypeBattery = 1,
    kAuxTypeTemperature = 2,
    kAuxTypeADC = 3,
    kAuxTypeTimeStamp = 4,
};

// Words of a GNSS text record taken at most (two characters each).
inline constexpr std::size_t kAuxGnssTextWords = sizeof(AUX_DATA_GNSSMessage::text) / 2;

class AuxDataMessage {
public:
    virtual ~AuxDataMessage();
};

template <class T> class StatusMessageWithPayload : public AuxDataMessage {
public:
    T payload {};
};

class GNSSMessageAuxData : public StatusMessageWithPayload<AUX_DATA_GNSSMessage> {};
class BatteryAuxData : public StatusMessageWithPayload<AUX_DATA_BatteryStatus> {};
class TemperatureAuxData : public StatusMessageWithPayload<AUX_DATA_Temperature> {};
class ADCAuxData : public StatusMessageWithPayload<AUX_DATA_ADCDataBlock> {};
class GNSSTimeStampAuxData : public StatusMessageWithPayload<AUX_DATA_GNSSTimeStamp> {};

// The record of `type` in a block, or an empty span: the block must have the type's bit
// in its mask; a record whose 2 + L words run past the block ends the walk.
std::span<const std::uint16_t> FindAuxRecord(std::span<const std::uint16_t> block, std::uint16_t type);

class AuxDataDecoder {
public:
    explicit AuxDataDecoder(std::uint32_t capacity) : capacity_(capacity) {}
    AuxDataDecoder(const AuxDataDecoder&) = delete;
    AuxDataDecoder& operator=(const AuxDataDecoder&) = delete;
    virtual ~AuxDataDecoder();

    virtual void Decode(std::span<const std::uint16_t> block) = 0;
    // Drops the oldest messages while the queue is full, then appends.
    virtual void Push(std::unique_ptr<AuxDataMessage> message);
    // The oldest message, or null.
    virtual std::unique_ptr<AuxDataMessage> Pop();
    virtual void Clear();

    bool HasData() const;
    std::size_t Size() const;
    std::uint32_t Capacity() const { return capacity_; }

protected:
    mutable std::mutex m_;

private:
    std::deque<std::unique_ptr<AuxDataMessage>> queue_;
    std::uint32_t capacity_;
    bool hasData_ = false;
    std::condition_variable pushed_;
};

class GNSSDataDecoder : public AuxDataDecoder {
public:
    GNSSDataDecoder() : AuxDataDecoder(100) {}
    void Decode(std::span<const std::uint16_t> block) override;
};

class BatteryDecoder : public AuxDataDecoder {
public:
    BatteryDecoder() : AuxDataDecoder(1) {}
    void Decode(std::span<const std::uint16_t> block) override;
};

class TemperatureDecoder : public AuxDataDecoder {
public:
    TemperatureDecoder() : AuxDataDecoder(1) {}
    void Decode(std::span<const std::uint16_t> block) override;
};

class ADCDiagnosticsDecoder : public AuxDataDecoder {
public:
    ADCDiagnosticsDecoder() : AuxDataDecoder(1) {}
    void Decode(std::span<const std::uint16_t> block) override;
};

class GNSSTimeStampDecoder : public AuxDataDecoder {
public:
    GNSSTimeStampDecoder() : AuxDataDecoder(1) {}
    void Decode(std::span<const std::uint16_t> block) override;
    std::uint64_t LastTimeStamp() const;

private:
    std::uint64_t last_ = 0;  // the stamp last queued; under m_
};

class GNSSDataDecoder_Stream2 : public GNSSDataDecoder {};
class GNSSTimeStampDecoder_Stream2 : public GNSSTimeStampDecoder {};

class AuxMonitor {
public:
    static constexpr std::uint32_t kPollIntervalMs = 100;

    // usb may be null (nothing is read then); not owned.
    explicit AuxMonitor(cUSBControlBase* usb);
    AuxMonitor(const AuxMonitor&) = delete;
    AuxMonitor& operator=(const AuxMonitor&) = delete;
    virtual ~AuxMonitor();

    virtual void StartMonitoring();
    // Joins the poll thread and empties every queue, so stale messages never survive a
    // restart.
    virtual void StopMonitoring();
    virtual void ClearAll();
    // Throws std::out_of_range for a key without a decoder.
    virtual void ClearAuxData(int key);

    // The oldest queued message of a key, or null; std::out_of_range for an unknown key.
    std::unique_ptr<AuxDataMessage> GetAuxData(int key);
    bool IsRunning() const { return running_.load(); }

    // One poll of the thread: read a block and hand it to every decoder in key order. The
    // thread polls every 100 ms of the platform's clock (kvx::platform::currentClock), so
    // under a clock that a test holds still it polls only as the test moves it on.
    void PollOnce();
    // Hands a block to every decoder in key order.
    void DecodeBlock(std::span<const std::uint16_t> block);
    // Type mask of the records asked for (0x1F).
    std::uint16_t RequestMask() const;

private:
    void Run();
    AuxDataDecoder& Decoder(int key);

    std::set<int> requested_;
    std::map<int, std::unique_ptr<AuxDataDecoder>> decoders_;
    std::thread thread_;
    std::atomic<bool> stop_ {false};
    std::atomic<bool> running_ {false};
    cUSBControlBase* usb_;
    std::uint32_t pollMs_ = kPollIntervalMs;
    std::mutex startStop_;  // start and stop come from any thread
    std::mutex wakeMutex_;
    std::condition_variable wake_;  // a stop wakes the poll thread
};

// The newest queued message of `key` copied into out: 0; 3502 when none waits or it is
// of another type (logged); the message is consumed either way.
template <class T> int ReadAuxData(AuxMonitor& monitor, int key, T* out);

}  // namespace KVX_API
