#pragma once
// Callback tables that record every call as a line of text, and a fixture that points the
// clients at fake servers inside a private working directory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "owl_k5200.h"
#include "test_root.hpp"

namespace owl_test {

class Events {
public:
    void Add(std::string e);
    bool WaitCount(std::size_t n);
    // Waits for an event equal to `e`.
    bool WaitFor(const std::string& e);
    std::vector<std::string> Get() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> list_;
};

// Tables whose every member records into the Events passed as context.
cOwl_k5200NBClientCallbackInterface RecordingNBTable();
cOwl_k5200WBClientCallbackInterface RecordingWBTable();

class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    OwlK5200Handle CreateNB();
    OwlK5200Handle CreateWB();
    // The trace log files below the program's working directory, oldest first.
    std::vector<std::filesystem::path> LogFiles() const;
    // What the process's trace log took since this case began.
    std::string LogText() const;

    std::unique_ptr<kvx::test::ScopedRoot> root_;
    std::filesystem::path oldCwd_;
    // The line that opens this case's part of the trace log.
    std::string logMarker_;
    std::unique_ptr<FakeReceiverServer> nbServer_;
    std::unique_ptr<FakeReceiverServer> wbServer_;
    cOwl_k5200NBClientCallbackInterface nbTable_ {};
    cOwl_k5200WBClientCallbackInterface wbTable_ {};
    Events events_;
    OwlK5200Handle nb_ = nullptr;
    OwlK5200Handle wb_ = nullptr;
};

}  // namespace owl_test
