#pragma once
// A stand-in for the receiver's server on 127.0.0.1 (ephemeral port). It parses the packets
// the client sends from the wire tables alone, answers the registration as scripted, and
// sends whatever bytes a test gives it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire_bytes.hpp"

namespace owl_test {

struct ReceivedUnit {
    std::uint8_t group = 0;
    std::uint8_t id = 0;
    Bytes payload;
    bool Is(int g, int i) const { return group == g && id == i; }
};

class FakeReceiverServer {
public:
    enum class Answer { Grant, Refuse, Silence, Hangup };

    FakeReceiverServer();
    ~FakeReceiverServer();
    FakeReceiverServer(const FakeReceiverServer&) = delete;
    FakeReceiverServer& operator=(const FakeReceiverServer&) = delete;

    std::string Port() const { return std::to_string(port_); }

    // How the next registration requests are answered.
    void SetAnswer(Answer a, std::string text = "Client connection granted");

    // Sends raw bytes to the connected client (waits for the client to connect first).
    bool Send(const Bytes& bytes);
    // Closes the client's connection (the server dies for that client).
    void CloseClient();

    // Waits until the client connected / has sent `n` units in all / a unit of this kind.
    bool WaitForClient();
    bool WaitForUnitCount(std::size_t n);
    bool WaitForUnit(int group, int id, std::size_t occurrence = 1);
    std::vector<ReceivedUnit> Units() const;
    std::vector<Bytes> Packets() const;
    std::size_t CountOf(int group, int id) const;

private:
    template <class Pred> bool WaitFor(Pred p);
    void Run();
    bool ReadExactly(int fd, std::uint8_t* p, std::size_t n);

    int listenFd_ = -1;
    int clientFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool connected_ = false;
    bool stopping_ = false;
    Answer answer_ = Answer::Grant;
    std::string answerText_ = "Client connection granted";
    std::vector<ReceivedUnit> units_;
    std::vector<Bytes> packets_;
    std::mutex sendMutex_;
};

}  // namespace owl_test
