/*
 * Connects to the server and runs the link on two threads. The reader polls the socket, cuts the
 * stream into packets and queues them; the dispatcher takes them off the queue, splits them into
 * units and passes each to the support registered under its key, or to OnUnknownUnit. Both threads
 * start in the constructor but wait until StartLink. Registration sets the state to Pending, and
 * the answer, arriving on the dispatcher thread, moves it on and wakes RequestConnection. A reader
 * failure or StopLink also ends that wait.
 */
#include "logic_base.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/file_io.hpp"
#include "trace_log.hpp"

namespace owl_k5200 {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::mutex gServiceMutex;
// Index 0 is NB and 1 is WB; an empty entry means the default service. Guarded by gServiceMutex.
std::string gServiceOverride[2];

const char* FamilyText(eFamily f) { return f == eFamily::NB ? "NB" : "WB"; }

}  // namespace

std::string ServiceFor(eFamily family)
{
    std::lock_guard<std::mutex> lock(gServiceMutex);
    const std::string& o = gServiceOverride[family == eFamily::NB ? 0 : 1];
    if (!o.empty())
        return o;
    return family == eFamily::NB ? "5556" : "5555";
}

void SetServiceOverride(eFamily family, const std::string& service)
{
    std::lock_guard<std::mutex> lock(gServiceMutex);
    gServiceOverride[family == eFamily::NB ? 0 : 1] = service;
}

cSocketConnection::cSocketConnection(eFamily family, std::string host) : host_(std::move(host)), family_(family) {}

TcpSocketPtr cSocketConnection::Connect()
{
    const std::string service = ServiceFor(family_);
    const std::string name = std::string("cOwl_k5200") + FamilyText(family_) + "SocketConnection";
    for (int attempt = 0; attempt < 6; ++attempt) {
        try {
            tcp::resolver resolver(ioContext_);
            auto endpoints = resolver.resolve(host_, service, tcp::resolver::address_configured);
            // Each attempt gets a fresh socket. It is tied to this object's ioContext_, so the
            // cSocketConnection must outlive every socket it returns.
            auto socket = std::make_shared<tcp::socket>(ioContext_);
            // Tries the resolved endpoints in turn and throws if none accepts, so one attempt
            // covers all the host's addresses. The next attempt follows without a pause.
            asio::connect(*socket, endpoints);
            PrintLine(std::string("Socket connection to ") + FamilyText(family_) + " QVH established");
            return socket;
        } catch (const std::exception& e) {
            PrintLine(name + " -> std::exception : " + e.what());
        } catch (...) {
        }
    }
    throw std::runtime_error(std::string("Unable to make the ") + FamilyText(family_) + " client socket connection.");
}

cLogicBase::cLogicBase(TcpSocketPtr socket) : socket_(std::move(socket))
{
    if (!socket_)
        throw std::invalid_argument("cLogicBase::cLogicBase -> constructor parameter 'pSocket' may not be a nullptr");
    boost::system::error_code ec;
    // Turns off Nagle's algorithm, so small packets are not held back to be merged with later
    // ones.
    socket_->set_option(tcp::no_delay(true), ec);
    if (ec)
        throw boost::system::system_error(ec, "set_option");

    support20_10_ = std::make_shared<cUnit_20_10::cSupport>(this, this, true);
    support20_11_ = std::make_shared<cUnit_20_11::cSupport>(this, this, true);
    support20_12_ = std::make_shared<cUnit_20_12::cSupport>(this, this, true);
    support20_13_ = std::make_shared<cUnit_20_13::cSupport>(this, this, true);
    RegisterSupport(support20_10_);
    RegisterSupport(support20_11_);
    RegisterSupport(support20_12_);
    RegisterSupport(support20_13_);

    // The supports are in the map before any thread exists. Both threads now block until started_
    // or stop_ is set.
    readerThread_ = std::thread(&cLogicBase::ThreadPacketReader, this);
    try {
        dispatcherThread_ = std::thread(&cLogicBase::PacketDispatcher, this);
        // Stored before StartLink releases the dispatcher, so OnDispatcherThread gives the right
        // answer inside callbacks.
        dispatcherId_ = dispatcherThread_.get_id();
    } catch (...) {
        // The destructor does not run for a constructor that throws, and destroying the still
        // joinable reader thread would terminate the process.
        StopLink();
        throw;
    }
}

cLogicBase::~cLogicBase() { StopLink(); }

void cLogicBase::StartLink()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        started_ = true;
    }
    queueCv_.notify_all();
}

void cLogicBase::StopLink()
{
    if (stopped_)
        return;
    stopped_ = true;
    {
        // stop_ is atomic, yet it is set under the lock so that a thread which has just tested its
        // wait condition cannot fall asleep and miss the notification.
        std::lock_guard<std::mutex> lock(queueMutex_);
        stop_ = true;
    }
    queueCv_.notify_all();
    NotifyWaiters();
    // Shut down but keep the descriptor until both threads are gone, so its number cannot
    // be reused under a reader that is still polling it.
    boost::system::error_code ec;
    socket_->cancel(ec);
    // Ends a read the reader may be blocked in; without this the join below could wait for data
    // that never comes. Errors are ignored, as the peer may already be gone.
    socket_->shutdown(tcp::socket::shutdown_both, ec);
    // A thread cannot join itself, so StopLink must not be called from a callback or from OnIdle.
    if (dispatcherThread_.joinable())
        dispatcherThread_.join();
    if (readerThread_.joinable())
        readerThread_.join();
    socket_->close(ec);
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();
}

void cLogicBase::NotifyWaiters()
{
    {
        // The empty critical section is needed: WaitOnLink tests the atomic flags under this
        // mutex, so a waiter either sees the new flag or is already asleep and gets the
        // notification.
        std::lock_guard<std::mutex> lock(stateMutex_);
    }
    stateCv_.notify_all();
}

void cLogicBase::Transmit(const cIFSPacketPtr& packet)
{
    // Held for the whole write, so packets sent from different threads cannot mix on the stream.
    std::lock_guard<std::mutex> lock(transmitMutex_);
    boost::system::error_code ec;
    asio::write(*socket_, asio::buffer(packet->WireData(), packet->WireSize()), ec);
    if (ec)
        throw boost::system::system_error(ec, "write");
}

void cLogicBase::RegisterSupport(const std::shared_ptr<cUnitSupportBase>& support)
{
    if (!support)
        return;
    // Group in the high byte, id in the low byte, matching the key DispatchPacket reads from a
    // unit: group 20 and id 10 give 5130. A later support with the same key replaces the earlier
    // one.
    const auto key = static_cast<std::uint16_t>(support->GetGroup() * 256 + support->GetId());
    std::lock_guard<std::mutex> lock(mapMutex_);
    map_[key] = support;
}

std::string cLogicBase::RegistrationText(std::uint32_t priority) const
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        // The map is ordered by key, so names come out by group, then id, each followed by a
        // semicolon.
        for (const auto& [key, support] : map_) {
            text += support->GetRegistrationName();
            text += ';';
        }
    }
    return text + "Priority=" + std::to_string(priority);
}

void cLogicBase::RegisterUnits(std::uint32_t priority)
{
    // Built before stateMutex_ is taken. The dispatcher holds mapMutex_ when a callback takes
    // stateMutex_, so locking them here in the opposite order could deadlock.
    const std::string text = RegistrationText(priority);
    // Held across the send: a quick answer has to wait in OnUnit_20_13 until Pending is set, so
    // Pending cannot overwrite Granted or Refused.
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_ = eState::Idle;
    support20_12_->SendUnit(text);
    state_ = eState::Pending;
}

// Failures are printed and not passed on, so a caller learns the outcome from State().
void cLogicBase::RequestConnection()
{
    try {
        // From a callback the wait could never end: the answer needs this very thread.
        if (OnDispatcherThread())
            throw std::logic_error("Connect may not be called from a callback.");
        RegisterUnits(10);
        WaitOnLink([this] { return state_ != eState::Pending; });
        // The lock is not held here; State() takes it.
        const eState s = State();
        if (s == eState::Granted)
            return;
        // Still Pending after the wait means that the reader failed or the link is stopping, not
        // that the server answered.
        if (s == eState::Pending)
            throw std::runtime_error("The link to the server has ended.");
        throw std::runtime_error("Client connection resource allocation request failed!");
    } catch (const std::exception& e) {
        PrintLine(std::string("cBasicTestClient -> std::exception : ") + e.what());
    } catch (...) {
        PrintLine("Some exception occurred");
    }
}

cLogicBase::eState cLogicBase::State() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

// Steps over the unit's 2-byte length and 2-byte key; the body stays unread.
void cLogicBase::OnUnknownUnit(const cPortionPtr& unit) { unit->Skip(4); }

// Runs on the dispatcher thread, so a slow callback for an earlier unit delays this reply too.
void cLogicBase::OnUnit_20_10() { support20_11_->SendUnit(); }

void cLogicBase::OnUnit_20_13(const std::string& text)
{
    // The match is case-sensitive and may be anywhere in the text; any other text, even an empty
    // one, counts as granted.
    const bool refused = text.find("Failed") != std::string::npos;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_ = refused ? eState::Refused : eState::Granted;
    }
    // Waiters wake before the hook below runs, so RequestConnection may return first. The lock is
    // already released, which lets the hook call State().
    stateCv_.notify_all();
    if (refused)
        OnConnectionRefused(text);
    else
        OnConnectionGranted(text);
}

void cLogicBase::ReportReaderFailure(const std::string& text)
{
    PrintLine(text);
    cTraceLogStream::Instance()->WriteLine(text);
    // Set before waking the waiters, which test it. It is not cleared again, so a failed link
    // stays failed.
    readerError_ = true;
    NotifyWaiters();
}

void cLogicBase::ReadPacket()
{
    std::array<std::uint8_t, cIFSPacket::kHeaderSize> header {};
    boost::system::error_code ec;
    asio::read(*socket_, asio::buffer(header), ec);
    if (ec)
        throw boost::system::system_error(ec, "read");
    const std::size_t len = static_cast<std::size_t>(header[2] << 8 | header[3]);
    // Sized for what the header announces (up to 65,535 unit bytes), never a fixed buffer.
    auto packet = std::make_shared<cIFSPacket>(len);
    std::memcpy(packet->HeaderData(), header.data(), header.size());
    // The end marker is read along with the units, or the next header would start with its two
    // bytes. A length of 300 reads 302 bytes.
    asio::read(*socket_, asio::buffer(packet->UnitData(), len + cIFSPacket::kEndMarkerSize), ec);
    if (ec)
        throw boost::system::system_error(ec, "read");
    packet->CompleteReceived(len);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(packet));
    }
    // One wake-up is enough: the dispatcher is the only other thread that waits on this condition.
    queueCv_.notify_one();
}

void cLogicBase::ThreadPacketReader()
{
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        queueCv_.wait(lock, [this] { return started_ || stop_.load(); });
    }
    while (!stop_) {
        // After a failure the thread lives on without touching the socket, calling OnIdle about
        // every 10 ms until the stop request.
        if (readerError_) {
            OnIdle();
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_.load(); });
            continue;
        }
        try {
            pollfd p {};
            p.fd = socket_->native_handle();
            p.events = POLLIN;
            // The 10 ms limit lets the loop look at stop_ even when nothing arrives. A hang-up
            // also makes poll return, and ReadPacket then raises the error.
            const int r = kvx::platform::retryOnInterrupt([&p] { return ::poll(&p, 1, 10); });
            if (r < 0 || !socket_->is_open() || (p.revents & POLLNVAL))
                throw std::runtime_error("Socket closed");
            if (r == 0)
                continue;
            ReadPacket();
        } catch (const std::exception& e) {
            if (stop_)
                break;  // the teardown ended the read: not a fault of the link
            ReportReaderFailure(std::string("ThreadPacketReader -> std::exception : ") + e.what());
        } catch (...) {
            if (stop_)
                break;
            ReportReaderFailure("ThreadPacketReader -> some exception");
        }
    }
}

void cLogicBase::PacketDispatcher()
{
    for (;;) {
        cIFSPacketPtr packet;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            // A stop request wins over waiting packets, which are then dropped undelivered.
            queueCv_.wait(lock, [this] { return stop_.load() || (started_ && !queue_.empty()); });
            if (stop_)
                return;
            packet = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called without queueMutex_, so the reader can go on queueing while callbacks run.
        DispatchPacket(*packet);
    }
}

void cLogicBase::DispatchPacket(cIFSPacket& packet)
{
    auto area = packet.UnitArea();
    while (area->ReadLeft() > 0 && !stop_) {
        const std::uint8_t* d = area->Data() + area->ReadPosition();
        const std::size_t left = area->ReadLeft();
        // The length counts the body only, without the 4 bytes of length and key. Bytes 00 02 14
        // 0A and two more make a 6-byte unit with key 5130. With fewer than 2 bytes left it is 0,
        // and the check below ends the loop.
        const std::size_t ulen = left >= 2 ? static_cast<std::size_t>(d[0] << 8 | d[1]) : 0;
        if (left < ulen + 4)
            return;  // not a whole unit: the rest of the packet is dropped
        const auto key = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
        // Taking the unit moves the area past it before any callback runs, so a unit that throws
        // cannot be met again.
        auto unit = area->TakePortion(ulen + 4);
        // Held during the callback, and the mutex is not recursive, so a callback must not call
        // RegisterSupport or RegistrationText on this object.
        std::lock_guard<std::mutex> lock(mapMutex_);
        // A malformed unit or a failing callback costs that unit only.
        try {
            auto it = map_.find(key);
            if (it != map_.end())
                it->second->OnReceive(unit);
            else
                OnUnknownUnit(unit);
        } catch (const std::exception& e) {
            cTraceLogStream::Instance()->WriteLine(std::string("PacketDispatcher -> std::exception : ") + e.what());
        } catch (...) {
            cTraceLogStream::Instance()->WriteLine("PacketDispatcher -> some exception");
        }
    }
}

}  // namespace owl_k5200
