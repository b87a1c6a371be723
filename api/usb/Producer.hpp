#pragma once
// The frame pump of the controller: the process-wide disconnect state and the run state
// the controller drives. Frame sources and the delivery thread build on this.
#include <atomic>
#include <cstdint>

#include "usb/StreamingParameters.hpp"

namespace kvx::usb {
class Endpoint;
}

namespace KVX_API {

class Producer {
public:
    explicit Producer(const StreamingParameters* params);
    virtual ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Data endpoint of the next run; a new endpoint ends a thread of the old one.
    void InitializeBuffer(kvx::usb::Endpoint* endpoint);
    void Start();
    void Stop();
    bool IsRunning() const { return running_.load(); }
    void Disconnect();
    void SetIQRecordActive(bool active) { iqRecordActive_ = active; }
    bool IQRecordActive() const { return iqRecordActive_.load(); }

    // Process-wide disconnect state (3101 removal, 3103/3104/3106 transfer failures).
    // In file replay a non-zero code is ignored.
    void SetDisconnected(bool disconnected, std::int32_t code);
    static bool IsDisconnected();
    static std::int32_t DisconnectCode();

    kvx::usb::Endpoint* Endpoint() const { return endpoint_; }
    const StreamingParameters* Parameters() const { return params_; }

private:
    const StreamingParameters* params_;
    kvx::usb::Endpoint* endpoint_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> iqRecordActive_{false};
};

}  // namespace KVX_API
