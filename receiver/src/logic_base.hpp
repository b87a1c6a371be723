#pragma once
// The link under every client instance: the TCP connection to the receiver's server, a
// reader thread that cuts the byte stream into packets, a dispatcher thread that hands each
// unit to its support, the registration handshake and the keep-alive reply.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "units.hpp"

namespace owl_k5200 {

enum class eFamily { NB, WB };

// The service each family connects to ("5556" NB, "5555" WB). Tests point it elsewhere.
std::string ServiceFor(eFamily family);
void SetServiceOverride(eFamily family, const std::string& service);  // empty: the default

using TcpSocketPtr = std::shared_ptr<boost::asio::ip::tcp::socket>;

class cSocketConnection {
public:
    cSocketConnection(eFamily family, std::string host);
    // Up to six attempts; throws "Unable to make the NB client socket connection." (or WB).
    TcpSocketPtr Connect();

private:
    boost::asio::io_context ioContext_;
    std::string host_;
    eFamily family_;
};

class cLogicBase : public cIFSPacketTransmitterBase,
                   public cUnitSupportBase::cUnitCallbackHandlerBase,
                   public cUnit_20_10::cCallbackInterface,
                   public cUnit_20_13::cCallbackInterface {
public:
    enum class eState : std::uint32_t { Idle = 0, Pending = 1, Granted = 2, Refused = 3 };

    explicit cLogicBase(TcpSocketPtr socket);
    virtual ~cLogicBase();
    cLogicBase(const cLogicBase&) = delete;
    cLogicBase& operator=(const cLogicBase&) = delete;

    void Transmit(const cIFSPacketPtr& packet) override;
    virtual void RegisterUnits(std::uint32_t priority);
    virtual void OnConnectionGranted(const std::string&) {}
    virtual void OnConnectionRefused(const std::string&) {}
    virtual void OnIdle() {}

    void OnUnknownUnit(const cPortionPtr& unit) override;
    void OnUnitWithoutCallback(std::uint8_t, std::uint8_t) override {}
    void OnUnit_20_10() override;
    void OnUnit_20_13(const std::string& text) override;

    void RegisterSupport(const std::shared_ptr<cUnitSupportBase>& support);
    // Registration with priority 10 and the wait for the answer; never throws.
    void RequestConnection();

    std::string RegistrationText(std::uint32_t priority) const;
    eState State() const;
    bool ReaderFailed() const { return readerError_.load(); }
    std::uint64_t TypeTag() const { return typeTag_; }
    // True on this instance's dispatcher thread, i.e. inside one of its callbacks.
    bool OnDispatcherThread() const { return std::this_thread::get_id() == dispatcherId_; }

protected:
    // Lets the threads run; the most-derived constructor calls it once it is complete, so no
    // unit reaches an object that is still being built.
    void StartLink();
    // Stop request, socket shut down, threads joined. Idempotent; the most-derived
    // destructor calls it first so that no callback runs while the object is taken apart.
    void StopLink();
    // Waits under the connection-state lock until `done()` holds or the link has ended
    // (reader failed or stopping); returns done().
    template <class Pred> bool WaitOnLink(Pred done)
    {
        std::unique_lock<std::mutex> lock(stateMutex_);
        stateCv_.wait(lock, [&] { return done() || readerError_.load() || stop_.load(); });
        return done();
    }
    void NotifyWaiters();

    std::uint64_t typeTag_ = 0;

private:
    void ThreadPacketReader();
    void PacketDispatcher();
    void DispatchPacket(cIFSPacket& packet);
    void ReadPacket();
    void ReportReaderFailure(const std::string& text);

    TcpSocketPtr socket_;
    std::thread readerThread_;
    std::atomic<bool> readerError_ {false};
    mutable std::mutex stateMutex_;
    std::condition_variable stateCv_;
    eState state_ = eState::Idle;
    std::atomic<bool> stop_ {false};
    bool started_ = false;  // guarded by queueMutex_
    bool stopped_ = false;  // StopLink ran
    std::thread dispatcherThread_;
    std::thread::id dispatcherId_;
    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<cIFSPacketPtr> queue_;
    mutable std::mutex mapMutex_;
    std::map<std::uint16_t, std::shared_ptr<cUnitSupportBase>> map_;
    std::shared_ptr<cUnit_20_10::cSupport> support20_10_;
    std::shared_ptr<cUnit_20_11::cSupport> support20_11_;
    std::shared_ptr<cUnit_20_12::cSupport> support20_12_;
    std::shared_ptr<cUnit_20_13::cSupport> support20_13_;
    std::mutex transmitMutex_;
};

}  // namespace owl_k5200
