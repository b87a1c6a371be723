#pragma once
// Turns a hang into a clear failure: the threads of a test tick after each call that
// returns; when no call has returned for a long time (far beyond any call's time-out, so
// load never trips it) the watch names what it was waiting for and ends the program, since
// a thread stuck in a call cannot be joined. Measured on the real steady clock: tests may
// have installed a manual one.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kvx::test {

class HangWatch {
public:
    explicit HangWatch(std::string what, std::chrono::seconds limit = std::chrono::seconds(300))
        : what_(std::move(what)), limit_(limit), thread_([this] { Run(); })
    {}
    ~HangWatch()
    {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

    void Tick()
    {
        std::lock_guard lock(m_);
        ++ticks_;
    }

private:
    void Run()
    {
        std::unique_lock lock(m_);
        for (;;) {
            const unsigned long seen = ticks_;
            if (cv_.wait_for(lock, limit_, [&] { return done_ || ticks_ != seen; })) {
                if (done_)
                    return;
                continue;
            }
            std::fprintf(stderr, "HangWatch: no call returned in %lld s: %s\n",
                         static_cast<long long>(limit_.count()), what_.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }

    std::string what_;
    std::chrono::seconds limit_;
    std::mutex m_;
    std::condition_variable cv_;
    unsigned long ticks_ = 0;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace kvx::test
