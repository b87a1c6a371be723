/*
 * Tracks for each object whether streaming is connected and running, while the removal flag and
 * its code are shared by all producers in the process and cleared by Start.
 */
#include "usb/Producer.hpp"

#include "kvx_status.h"
#include "status/StatusText.hpp"
#include "usb/UsbLog.hpp"

namespace KVX_API {

namespace {
std::atomic<bool> gDisconnected{false};
std::atomic<std::int32_t> gDisconnectCode{0};
}  // namespace

Producer::Producer(const StreamingParameters* params) : params_(params) {}

Producer::~Producer() { Disconnect(); }

void Producer::InitializeBuffer(kvx::usb::Endpoint* endpoint) {
    KVX_USBLOG(usblog::kTrace, "-Producer InitializeBuffer setup");
    // The endpoint cannot be swapped while running. A new one drops the old connection, so Start
    // must follow.
    if (running_ || endpoint == endpoint_) return;
    endpoint_ = endpoint;
    if (connected_) Disconnect();
}

void Producer::Start() {
    SetDisconnected(false, 0);
    connected_ = true;
    running_ = true;
}

void Producer::Stop() { running_ = false; }

void Producer::Disconnect() {
    running_ = false;
    connected_ = false;
}

void Producer::SetDisconnected(bool disconnected, std::int32_t code) {
    // In replay a nonzero code is ignored, so a removal report leaves the shared state alone.
    if (params_ && params_->sourceKind == StreamingParameters::kReplayFile && code != 0) return;
    // The code is stored first so that a thread seeing the flag set finds its reason already
    // there.
    gDisconnectCode = code;
    gDisconnected = disconnected;
    if (disconnected)
        KVX_USBLOG(usblog::kTrace, "SetDisconnected(disconnected=%d, reason='%s' [code %d])", disconnected ? 1 : 0,
                   statusText(code), code);
}

bool Producer::IsDisconnected() { return gDisconnected.load(); }
std::int32_t Producer::DisconnectCode() { return gDisconnectCode.load(); }

}  // namespace KVX_API
