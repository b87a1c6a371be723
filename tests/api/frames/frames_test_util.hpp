#pragma once
// Test doubles of the frame path: a recording consumer, a connection object with a plain
// time reference, frame builders, and a USB device that wraps the emulated one and can be
// told to fail data transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "api/frames/IConsumer.hpp"
#include "api/frames/IFrame.hpp"
#include "api/frames/ProducerHost.hpp"
#include "kvxusb/Usb.hpp"

namespace kvx::test {

// What a consumer saw of one frame.
struct SeenFrame {
    std::uint32_t id;
    std::uint16_t status;
    std::uint64_t timeStamp;
    std::int16_t firstSample;
};

class TestConsumer : public KVX_API::IConsumer {
public:
    explicit TestConsumer(int framesRequired = 1 << 30) : required_(framesRequired) {}

    void SetStatus(int code) override { status_ = code; }
    int GetStatus() override { return status_; }
    void SetFrameIdCheck(bool on) override { idCheck_ = on; }
    bool ValidateFrameHeader(const std::uint8_t*) override { return true; }
    void SetFramesRequired(int n) override { required_ = n; }
    int GetFramesRequired() override { return required_; }
    void CopyFrame(const std::uint8_t* frame) override
    {
        const auto* f = KVX_API::FooterOf(frame);
        std::int16_t s0;
        std::memcpy(&s0, frame, 2);
        {
            std::lock_guard lock(m_);
            seen_.push_back({f->frameId, f->status, f->timeStamp, s0});
            if (limit_ > 0 && static_cast<int>(seen_.size()) >= limit_)
                full_ = true;
        }
        cv_.notify_all();
    }
    void Reset(bool) override
    {
        ++resets_;
        full_ = false;
    }
    bool IsActive() override { return active_; }
    bool IsBufferFull() override { return full_; }
    void ClearReady() override
    {
        std::lock_guard lock(m_);
        ready_ = false;
    }
    void SignalReady() override
    {
        {
            std::lock_guard lock(m_);
            ready_ = true;
        }
        cv_.notify_all();
    }
    bool IsReady() override
    {
        std::lock_guard lock(m_);
        return ready_;
    }
    bool WaitReady(int timeoutMs) override
    {
        ++readyWaits_;
        std::unique_lock lock(m_);
        if (autoReady_)
            ready_ = true;
        if (timeoutMs > 0)
            cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ready_; });
        const bool r = ready_;
        ready_ = false;
        return r;
    }

    // Waits (bounded, so a broken stream fails instead of hanging) until `n` frames came or
    // the status turned non-zero.
    bool WaitFrames(std::size_t n, std::chrono::seconds guard = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, guard, [&] { return seen_.size() >= n; });
    }
    bool WaitStatus(std::chrono::seconds guard = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + guard;
        while (status_ == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return status_ != 0;
    }
    std::vector<SeenFrame> Seen() const
    {
        std::lock_guard lock(m_);
        return seen_;
    }
    std::vector<std::uint32_t> Ids() const
    {
        std::vector<std::uint32_t> ids;
        for (const auto& s : Seen())
            ids.push_back(s.id);
        return ids;
    }
    std::size_t Count() const
    {
        std::lock_guard lock(m_);
        return seen_.size();
    }

    std::atomic<int> status_ {0};
    std::atomic<int> required_;
    std::atomic<bool> active_ {true};
    std::atomic<bool> full_ {false};
    std::atomic<bool> idCheck_ {true};
    std::atomic<int> resets_ {0};
    std::atomic<int> readyWaits_ {0};
    std::atomic<bool> autoReady_ {false};  // WaitReady finds the record fetched at once
    int limit_ = 0;  // buffer full after this many frames (0: never)

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<SeenFrame> seen_;
    bool ready_ = true;
};

// Connection object: time stamps count 112 MHz ticks from instant 0.
class TestHost : public KVX_API::ProducerHost {
public:
    KVX_API::ConsumerContext* GetConsumerContext() override { return &context; }
    bool ConnectionCheckPasses() override { return connected; }
    bool InstrumentTimeNow(std::int64_t* s, std::uint64_t* ns) override
    {
        *s = nowSeconds;
        *ns = 0;
        return true;
    }
    std::uint64_t TimeStampOf(std::int64_t s, std::uint64_t ns) override
    {
        return static_cast<std::uint64_t>(s) * 112'000'000ull + ns * 112 / 1000;
    }
    void ReplayCompleted() override { ++completed; }
    void ReplayPosition(std::uint32_t percent) override
    {
        std::lock_guard lock(m);
        positions.push_back(percent);
    }

    KVX_API::ConsumerContext context;
    std::atomic<bool> connected {true};
    std::int64_t nowSeconds = 100;
    std::atomic<int> completed {0};
    std::mutex m;
    std::vector<std::uint32_t> positions;
};

// A block of frames in memory with footers filled from a few fields.
class TestBlock : public KVX_API::BasicFrame {
public:
    explicit TestBlock(std::uint32_t n) : BasicFrame(n) { SetValid(true); }
    KVX_API::DataFrameFooter& footer(std::uint32_t i) { return *KVX_API::FooterOf(Frame(i)); }
    // Consecutive frames: IDs from `id`, time stamps from `ts` in steps of one frame.
    TestBlock& numbered(std::uint32_t id, std::uint64_t ts)
    {
        for (std::uint32_t i = 0; i < FrameCount(); ++i) {
            footer(i).frameId = id + i;
            footer(i).timeStamp = ts + i * KVX_API::kFrameSamples;
        }
        return *this;
    }
};

// Wraps a device of the installed back end and fails data transfers on request.
class FaultyDevice : public kvx::usb::Device {
public:
    explicit FaultyDevice(std::unique_ptr<kvx::usb::Device> inner) : inner_(std::move(inner))
    {
        inner_->setRemovalHandler([this] {
            if (!silentRemoval)
                notifyRemoved();
        });
    }
    ~FaultyDevice() override { inner_->setRemovalHandler(nullptr); }

    std::uintptr_t deviceHandle() const override { return inner_->deviceHandle(); }
    int deviceCount() override { return inner_->deviceCount(); }
    bool open(std::uint8_t i) override { return inner_->open(i); }
    void close() override { inner_->close(); }
    void reset() override
    {
        ++resets;
        inner_->reset();
    }
    bool isOpen() const override { return inner_->isOpen(); }
    bool sendResetRequest() override { return inner_->sendResetRequest(); }
    std::uint16_t vendorId() const override { return inner_->vendorId(); }
    std::uint16_t productId() const override { return inner_->productId(); }
    std::wstring serialNumber() const override { return inner_->serialNumber(); }
    std::wstring productString() const override { return inner_->productString(); }
    bool isUsb3Link() const override { return inner_->isUsb3Link(); }
    kvx::usb::Endpoint* dataIn() override { return inner_->dataIn(); }
    kvx::usb::Endpoint* commandIn() override { return inner_->commandIn(); }
    kvx::usb::Endpoint* commandOut() override { return inner_->commandOut(); }
    bool transfer(kvx::usb::Endpoint* ep, std::uint8_t* b, std::size_t& n) override
    {
        return inner_->transfer(ep, b, n);
    }
    void abortEndpoint(kvx::usb::Endpoint* ep) override { inner_->abortEndpoint(ep); }
    // The system's removal notice, ahead of the device leaving the bus.
    void announceRemoval() { notifyRemoved(); }

    bool beginOverlapped(kvx::usb::Endpoint* ep, std::uint8_t* b, std::size_t n, kvx::usb::Overlapped& ov) override
    {
        if (ep == inner_->dataIn() && take(failBegins)) {
            ep->systemStatus = 0xC0000001;
            ep->usbStatus = 0x80000300;
            return false;
        }
        return inner_->beginOverlapped(ep, b, n, ov);
    }
    bool waitOverlapped(kvx::usb::Endpoint* ep, kvx::usb::Overlapped& ov, unsigned ms) override
    {
        if (ep == inner_->dataIn()) {
            ++dataWaits;
            if (stalled || take(failWaits))
                return false;
        }
        return inner_->waitOverlapped(ep, ov, ms);
    }
    bool finishOverlapped(kvx::usb::Endpoint* ep, kvx::usb::Overlapped& ov, std::size_t& n) override
    {
        const bool ok = inner_->finishOverlapped(ep, ov, n);
        if (ep == inner_->dataIn() && ok && take(failFinishes))
            return false;
        if (ep == inner_->dataIn() && ok && take(cancelFinishes)) {
            ep->lastError = kvx::usb::kErrorOperationAborted;
            return false;
        }
        return ok;
    }

    std::atomic<int> failBegins {0};  // next n data begins fail
    std::atomic<int> failWaits {0};  // next n data waits time out at once
    std::atomic<int> failFinishes {0};  // next n completed data transfers report failure
    std::atomic<int> cancelFinishes {0};  // next n report a cancelled transfer
    std::atomic<bool> stalled {false};  // every data wait times out at once
    std::atomic<bool> silentRemoval {false};  // the device leaves with no removal notice
    std::atomic<int> dataWaits {0};
    std::atomic<int> resets {0};

private:
    static bool take(std::atomic<int>& n)
    {
        int v = n.load();
        while (v > 0)
            if (n.compare_exchange_weak(v, v - 1))
                return true;
        return false;
    }
    std::unique_ptr<kvx::usb::Device> inner_;
};

// A back end whose devices are FaultyDevices over the back end installed before it.
class FaultyBackend : public kvx::usb::Backend {
public:
    explicit FaultyBackend(std::shared_ptr<kvx::usb::Backend> inner) : inner_(std::move(inner)) {}
    const char* name() const override { return "faulty"; }
    std::unique_ptr<kvx::usb::Device> createDevice() override
    {
        auto d = std::make_unique<FaultyDevice>(inner_->createDevice());
        last = d.get();
        return d;
    }
    std::unique_ptr<kvx::usb::BootloaderEnumerator> createBootloaderEnumerator() override
    {
        return inner_->createBootloaderEnumerator();
    }
    FaultyDevice* last = nullptr;

private:
    std::shared_ptr<kvx::usb::Backend> inner_;
};

}  // namespace kvx::test
