// The external signal generator against a fake SCPI generator on the loopback address: the
// exact bytes it receives, the settings file, and generators that do not answer, refuse the
// connection or close it (each ends within the deadline with the driver unusable).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "rfcontrol/drivers/External_SigGen.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using KVX_API::External_SigGen;
using namespace std::chrono_literals;

// A generator on 127.0.0.1: records what arrives and answers "1" to every "*OPC?" unless
// silent; one connection at a time.
class FakeGenerator {
public:
    // Silent takes connections and records bytes but never replies. CloseAtAccept hangs up
    // straight after accepting, and that connection is still counted.
    enum Mode { Answering, Silent, CloseAtAccept };

    // The socket is already listening when the constructor returns, so a driver can connect at
    // once even if the thread has not yet reached its first poll.
    explicit FakeGenerator(Mode mode) : mode_(mode)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port; getsockname below finds out which one it was.
        a.sin_port = 0;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0)
            ADD_FAILURE() << "no loopback listener";
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once listen_ and port_ have their values, because serve() uses the socket
        // straight away.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the listener is closed, so serve() cannot poll a closed
    // descriptor. The 10 ms poll timeout keeps the wait for it short.
    ~FakeGenerator()
    {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }

    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, since serve() may be appending on its own thread.
    std::string received() const
    {
        std::lock_guard<std::mutex> g(m_);
        return bytes_;
    }
    int accepted() const { return accepted_; }
    // Closes the present connection.
    void dropClient() { drop_ = true; }

private:
    // Runs on thread_ until stop_ is set. Each pass handles a requested hang-up, then waits for
    // one descriptor and either accepts a client or reads from the present one.
    void serve()
    {
        int client = -1;
        std::string pending;
        while (!stop_) {
            // A request made while no client is connected stays pending and closes the next one.
            if (client >= 0 && drop_) {
                ::close(client);
                client = -1;
                drop_ = false;
            }
            // While a client is connected the listener is not polled, so a further connection
            // waits in the backlog until this one ends.
            pollfd p {client >= 0 ? client : listen_, POLLIN, 0};
            // The short timeout is what lets the loop notice stop_ and drop_ when no data comes.
            if (::poll(&p, 1, 10) <= 0)
                continue;
            if (client < 0) {
                client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                ++accepted_;
                if (mode_ == CloseAtAccept) {
                    ::close(client);
                    client = -1;
                }
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) {
                ::close(client);
                client = -1;
                continue;
            }
            {
                // Only bytes_ is shared with the test thread; pending belongs to this thread and
                // needs no lock. The bytes are recorded before the answer goes out, so a driver
                // that has its answer can rely on received() holding the query.
                std::lock_guard<std::mutex> g(m_);
                bytes_.append(buf, static_cast<std::size_t>(n));
            }
            // TCP may split a query over two reads or join several in one, so the search runs over
            // the collected text and not over buf alone.
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto at = pending.find("*OPC?\r\n"); at != std::string::npos; at = pending.find("*OPC?\r\n")) {
                // Seven is the length of the query with its CR LF. Everything up to its end is
                // dropped, so each query is answered once.
                pending.erase(0, at + 7);
                if (mode_ == Answering)
                    (void)::send(client, "1\n", 2, MSG_NOSIGNAL);
            }
        }
        if (client >= 0)
            ::close(client);
    }

    Mode mode_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    // Although declared before the flags, the thread is only started in the constructor's body,
    // when all members are initialised.
    std::thread thread_;
    std::atomic<bool> stop_ {false};
    std::atomic<bool> drop_ {false};
    std::atomic<int> accepted_ {0};
    mutable std::mutex m_;
    std::string bytes_;
};

// A port on the loopback address that nobody listens on.
std::uint16_t closedPort()
{
    // Binding to port 0 gets a free port from the kernel. The socket is closed without ever
    // listening, so a connection to that port is refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

class ExternalSigGen : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().resetLog();
    }

    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before a driver is built.
    static void settings(const std::string& text)
    {
        std::ofstream(kvx::platform::nightjarDir() / External_SigGen::kFileName) << text;
    }
    static int logLines(const std::string& needle)
    {
        std::string text(1 << 20, '\0');
        KVX_API::GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
        // The buffer starts as all zeros, so the first zero marks the end of the dumped text.
        text.resize(text.find('\0'));
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }
    // The deadline given here holds only if the settings file has no timeout line of its own.
    static External_SigGen::Options at(std::uint16_t port, std::chrono::milliseconds deadline = 2000ms)
    {
        return External_SigGen::Options {port, deadline};
    }

    kvx::test::ScopedRoot root;
    // The settling pauses after each completion pass on a clock of the test's own.
    kvx::platform::ManualClock clock;
    // Declared after clock, so it is destroyed first and never outlives the clock it refers to.
    kvx::platform::ScopedClock useClock {clock};
    kvx::fakes::RecordingBus bus;
};

TEST_F(ExternalSigGen, ExactBytesFromConstructionToDestruction)
{
    FakeGenerator gen(FakeGenerator::Answering);
    // Keys match in any case, and the comment line, the blank line and the unknown key do not
    // spoil the file.
    settings("# the bench generator\n"
             "IPADDR 127.0.0.1\n"
             "power -5.5\n"
             "\n"
             "Offset 1.25\n"
             "comment ignored\n");
    std::string expected = ":OUTPut:STATe 1\r\n*OPC?\r\n:SOURce:POWer:LEVel:IMMediate:AMPLitude -5.500000\r\n*OPC?\r\n";
    {
        // The inner block ends the driver's life before the last comparison, because its
        // destructor sends the output-off command.
        External_SigGen sg(bus, at(gen.port()));
        ASSERT_TRUE(sg.Usable());
        EXPECT_EQ(sg.Address(), "127.0.0.1");
        // The offset from the file is what the driver reports as its reference frequency.
        EXPECT_DOUBLE_EQ(sg.GetReferenceFreq(), 1.25);
        EXPECT_EQ(gen.received(), expected);

        sg.SetLOFreq(2.4e9);
        // Numbers are written with six decimals and no exponent, so 2.4e9 is sent as
        // 2400000000.000000.
        expected += ":SOURce:FREQuency:CW 2400000000.000000\r\n*OPC?\r\n";
        EXPECT_EQ(gen.received(), expected);
        // NaN is dropped without a command, so the received text stays the same.
        sg.SetLOFreq(std::nan(""));
        EXPECT_EQ(gen.received(), expected);
        // The other operations keep the interface's defaults.
        EXPECT_DOUBLE_EQ(sg.GetLOFreq(), 0.0);
    }
    expected += ":OUTPut:STATe 0\r\n*OPC?\r\n";
    EXPECT_EQ(gen.received(), expected);
    EXPECT_TRUE(bus.events.empty());
}

TEST_F(ExternalSigGen, SettingsFileDecidesWhetherToConnect)
{
    FakeGenerator gen(FakeGenerator::Answering);
    struct Case {
        const char* name;
        std::string text;
        bool connects;
    };
    const std::string longWord(256, '1');
    // Three recognised lines are needed before the driver connects. The last case reaches three
    // with ipaddr twice and power once, and no offset at all. The long address has 8 + 97 + 1 =
    // 106 characters, above the limit of 99.
    const Case cases[] = {
        {"two known keys", "ipaddr 127.0.0.1\npower 0\n", false},
        {"a host name is no address", "ipaddr localhost\npower 0\noffset 0\n", false},
        {"a word over 255 characters", "ipaddr 127.0.0.1\npower " + longWord + "\noffset 0\n", false},
        {"an address over 99 characters", "ipaddr 127.0.0." + std::string(97, '0') + "1\npower 0\noffset 0\n", false},
        {"not a number", "ipaddr 127.0.0.1\npower -3dBm\noffset 0\n", false},
        {"one word", "ipaddr\npower 0\noffset 0\n", false},
        {"three keys, any case, CR LF", "IpAddr 127.0.0.1\r\nPOWER 0\r\noffset 2\r\n", true},
        {"a key twice counts twice", "ipaddr 127.0.0.1\nipaddr 127.0.0.1\npower 1\n", true},
    };
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings(c.text);
        // Built inside the loop so that its connection is closed before the next case; the fake
        // serves one client at a time.
        External_SigGen sg(bus, at(gen.port()));
        EXPECT_EQ(sg.Usable(), c.connects);
        connections += c.connects ? 1 : 0;
    }
    EXPECT_EQ(gen.accepted(), connections);
    // The log is not reset between cases, so this is the total over all eight files.
    EXPECT_EQ(logLines("Unable to parse"), 5);

    KVX_API::GLOGGER().resetLog();
    std::filesystem::remove(kvx::platform::nightjarDir() / External_SigGen::kFileName);
    External_SigGen none(bus, at(gen.port()));
    EXPECT_FALSE(none.Usable());
    EXPECT_EQ(logLines("Unable to locate external signal generator IP ADDRESS"), 1);
}

TEST_F(ExternalSigGen, UnreachableGeneratorsEndWithinTheDeadline)
{
    // The timeout is in seconds and overrides the 2000 ms that at() passes, giving the 200 ms
    // checked below.
    settings("ipaddr 127.0.0.1\npower 0\noffset -0.75\ntimeout 0.2\n");
    {
        SCOPED_TRACE("closed port");
        External_SigGen sg(bus, at(closedPort()));
        EXPECT_FALSE(sg.Usable());
        EXPECT_EQ(sg.Deadline(), 200ms);
        EXPECT_DOUBLE_EQ(sg.GetReferenceFreq(), -0.75);
        sg.SetLOFreq(1e9);
        // Still one line after SetLOFreq(): an unusable driver does not try to connect again.
        EXPECT_EQ(logLines("Unable to connect to external sig gen at 127.0.0.1"), 1);
    }
    {
        SCOPED_TRACE("silent generator");
        // Declared before the driver, so the fake is still serving when the driver is destroyed.
        FakeGenerator gen(FakeGenerator::Silent);
        External_SigGen sg(bus, at(gen.port()));
        EXPECT_FALSE(sg.Usable());
        EXPECT_FALSE(sg.Connected());
        EXPECT_DOUBLE_EQ(sg.GetReferenceFreq(), -0.75);
        sg.SetLOFreq(1e9);
        // After the first unanswered query nothing more is sent, neither the power level nor the
        // frequency.
        EXPECT_EQ(gen.received(), ":OUTPut:STATe 1\r\n*OPC?\r\n");
    }
    {
        SCOPED_TRACE("generator that hangs up at once");
        FakeGenerator gen(FakeGenerator::CloseAtAccept);
        External_SigGen sg(bus, at(gen.port()));
        EXPECT_FALSE(sg.Usable());
    }
}

// A generator that hangs up between two tunings: the next writes fail without SIGPIPE
// ending the process, and the driver stops using it.
TEST_F(ExternalSigGen, GeneratorClosingTheConnection)
{
    settings("ipaddr 127.0.0.1\npower 0\noffset 0\n");
    FakeGenerator gen(FakeGenerator::Answering);
    External_SigGen sg(bus, at(gen.port(), 500ms));
    ASSERT_TRUE(sg.Usable());
    gen.dropClient();
    // Real time, not the manual clock: the fake's thread needs up to one 10 ms poll to see the
    // request and close the connection.
    std::this_thread::sleep_for(50ms);
    // A first write after the peer has closed can still be accepted by the local socket, with the
    // error showing only later, so several tunings are made.
    for (int i = 0; i < 3; ++i)
        sg.SetLOFreq(1e9 + i);
    EXPECT_FALSE(sg.Usable());
    EXPECT_FALSE(sg.Connected());
}

}  // namespace
