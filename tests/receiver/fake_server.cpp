/*
 * Accepts one client on a loopback port and records the packets and units it sends, for tests to
 * wait on or copy out. The constructor listens and starts a thread; that thread cuts the stream
 * into packets, stores them under `m_`, wakes waiters through `cv_` and answers registration units
 * as scripted. Test threads share that state through the same mutex. Bytes to the client go out
 * through `Send`, under a separate mutex. The destructor wakes the thread and joins it before
 * closing the sockets.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace owl_test {

namespace {
// A safety net against a hung test, not a timing expectation.
constexpr auto kGiveUp = std::chrono::seconds(20);
}  // namespace

FakeReceiverServer::FakeReceiverServer()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("socket");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which is read back with `getsockname` after
    // binding.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because `Run` uses the listening socket straight away.
    thread_ = std::thread(&FakeReceiverServer::Run, this);
}

FakeReceiverServer::~FakeReceiverServer()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        // Set under the lock so that a client accepted at this very moment is either shut down
        // here or closed by `Run`.
        stopping_ = true;
        if (clientFd_ >= 0)
            ::shutdown(clientFd_, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // The shutdowns wake a blocked accept or recv. Closing waits for the join, so the descriptor
    // numbers cannot be reused while the thread still uses them.
    thread_.join();
    if (clientFd_ >= 0)
        ::close(clientFd_);
    ::close(listenFd_);
}

void FakeReceiverServer::SetAnswer(Answer a, std::string text)
{
    std::lock_guard<std::mutex> lock(m_);
    answer_ = a;
    answerText_ = std::move(text);
}

template <class Pred> bool FakeReceiverServer::WaitFor(Pred p)
{
    std::unique_lock<std::mutex> lock(m_);
    // Returns the predicate's last value, so false means the time ran out.
    return cv_.wait_for(lock, kGiveUp, p);
}

bool FakeReceiverServer::WaitForClient()
{
    return WaitFor([this] { return connected_; });
}

bool FakeReceiverServer::WaitForUnitCount(std::size_t n)
{
    return WaitFor([&] { return units_.size() >= n; });
}

bool FakeReceiverServer::WaitForUnit(int group, int id, std::size_t occurrence)
{
    return WaitFor([&] {
        std::size_t c = 0;
        for (const auto& u : units_)
            c += u.Is(group, id);
        return c >= occurrence;
    });
}

std::vector<ReceivedUnit> FakeReceiverServer::Units() const
{
    std::lock_guard<std::mutex> lock(m_);
    return units_;
}

std::vector<Bytes> FakeReceiverServer::Packets() const
{
    std::lock_guard<std::mutex> lock(m_);
    return packets_;
}

std::size_t FakeReceiverServer::CountOf(int group, int id) const
{
    std::lock_guard<std::mutex> lock(m_);
    std::size_t c = 0;
    for (const auto& u : units_)
        c += u.Is(group, id);
    return c;
}

bool FakeReceiverServer::Send(const Bytes& bytes)
{
    if (!WaitForClient())
        return false;
    // Keeps one call's bytes together when a test and the server thread send at once. `m_` is held
    // only to copy the descriptor, so a blocked send does not stop recording.
    std::lock_guard<std::mutex> lock(sendMutex_);
    int fd;
    {
        std::lock_guard<std::mutex> l(m_);
        fd = clientFd_;
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
        // May take only part of the bytes, hence the loop. `MSG_NOSIGNAL` turns a closed peer into
        // an error return instead of a SIGPIPE.
        const ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += static_cast<std::size_t>(w);
    }
    return true;
}

void FakeReceiverServer::CloseClient()
{
    WaitForClient();
    std::lock_guard<std::mutex> lock(m_);
    // Only shuts the connection down; the descriptor stays open until the destructor, as `Run` may
    // still be reading from it.
    if (clientFd_ >= 0)
        ::shutdown(clientFd_, SHUT_RDWR);
}

bool FakeReceiverServer::ReadExactly(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void FakeReceiverServer::Run()
{
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    {
        std::lock_guard<std::mutex> lock(m_);
        if (fd < 0 || stopping_) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        clientFd_ = fd;
        connected_ = true;
    }
    cv_.notify_all();
    for (;;) {
        // Packet: FA FA, u16 LEN, LEN bytes of units, FF FF.
        std::uint8_t header[4];
        if (!ReadExactly(fd, header, 4))
            break;
        const std::size_t len = static_cast<std::size_t>(header[2] << 8 | header[3]);
        // The 2 extra bytes are the end marker, which LEN does not count.
        Bytes rest(len + 2);
        if (!ReadExactly(fd, rest.data(), rest.size()))
            break;
        Bytes packet(header, header + 4);
        packet.insert(packet.end(), rest.begin(), rest.end());
        std::vector<ReceivedUnit> units;
        // Units: u16 ULEN, group, id, ULEN payload bytes.
        for (std::size_t off = 0; off + 4 <= len;) {
            const std::size_t ulen = static_cast<std::size_t>(rest[off] << 8 | rest[off + 1]);
            // A unit that claims more than LEN leaves ends the parsing; the units before it and
            // the raw packet are still recorded.
            if (off + 4 + ulen > len)
                break;
            ReceivedUnit u;
            u.group = rest[off + 2];
            u.id = rest[off + 3];
            u.payload.assign(rest.begin() + off + 4, rest.begin() + off + 4 + ulen);
            units.push_back(std::move(u));
            off += 4 + ulen;
        }
        Answer answer;
        std::string text;
        bool registration = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            packets_.push_back(packet);
            for (auto& u : units) {
                registration = registration || u.Is(20, 12);
                units_.push_back(std::move(u));
            }
            // Copied so that the answer is sent without `m_`: `Send` locks it again, and a
            // `std::mutex` locked twice by one thread deadlocks.
            answer = answer_;
            text = answerText_;
        }
        cv_.notify_all();
        if (!registration)
            continue;
        // Both answers use the same unit and differ only in the text the test has set. `Silence`
        // matches neither branch, so the connection stays open without a reply.
        if (answer == Answer::Grant || answer == Answer::Refuse) {
            Send(Packet(Unit(20, 13, Str16(text))));
        } else if (answer == Answer::Hangup) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

}  // namespace owl_test
