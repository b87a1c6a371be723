/*
 * Gives a test a freshly initialised plug-in wired to a fake radio backend, and records what the
 * plug-in sends back. SetUp resets the plug-in, installs the backend and console sink, then
 * registers the host's list callback through initSdr. defineRadio puts a radio in a slot, and
 * record or scan builds parameters whose data and status callbacks lead to the same Host. Those
 * callbacks store under the host's mutex and notify, while tests wait on the condition variable or
 * poll. TearDown resets the plug-in before it removes the backend and sink.
 */
#pragma once
// Shared set-up of the plug-in tests: a fake radio backend, captured console lines, and a
// host that collects device lists, blocks and status blocks.
#include "fake_radio.hpp"
#include "plugin.hpp"
#include "test_root.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kvx::sdrtap::test {

// bd.samples keeps the address handed to the callback, so tests read the copy in samples, made
// while the callback ran.
struct Block {
    BlockDescriptor bd;
    std::vector<std::complex<float>> samples;
};

class Host {
public:
    // The plug-in takes callbacks and contexts as 64-bit integers, so the callbacks are static and
    // get their Host back by casting ctx.
    static void onList(uint64_t ctx, DeviceListRecord* list)
    {
        Host* h = reinterpret_cast<Host*>(ctx);
        std::lock_guard<std::mutex> l(h->m_);
        h->lists_.push_back(*list);
        h->cv_.notify_all();
    }
    static void onData(uint64_t ctx, BlockDescriptor* bd)
    {
        Host* h = reinterpret_cast<Host*>(ctx);
        std::lock_guard<std::mutex> l(h->m_);
        // Past keep_ blocks the samples are dropped, but the counters and last_ still advance, so
        // a long run stays countable without holding its data.
        if (h->blocks_.size() < h->keep_) {
            Block b {*bd, {}};
            // count is in complex samples: 4096 means 8192 floats.
            const auto* s = reinterpret_cast<const std::complex<float>*>(bd->samples);
            b.samples.assign(s, s + bd->count);
            h->blocks_.push_back(std::move(b));
        }
        h->last_ = *bd;
        // perChannel_ has four entries; a block from a higher channel counts in the total alone.
        if (bd->channel < 4)
            ++h->perChannel_[bd->channel];
        ++h->blockCount_;
        h->cv_.notify_all();
    }
    static void onStatus(uint64_t ctx, StatusBlock* sb)
    {
        Host* h = reinterpret_cast<Host*>(ctx);
        std::lock_guard<std::mutex> l(h->m_);
        h->statuses_.push_back(*sb);
        h->cv_.notify_all();
    }

    // Waits (bounded, never asserted on time) until `pred` holds under the host's lock.
    template <class Pred> bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> l(m_);
        // The predicate runs with m_ held, so it must not call the locking getters: the mutex is
        // not recursive. It is tested before the first sleep, so a condition already met returns
        // at once.
        return cv_.wait_for(l, limit, [&] { return pred(); });
    }
    bool waitBlocks(size_t n)
    {
        // n counts from the last clear(), so a test that wants two more blocks waits for
        // blockCount() + 2.
        return waitFor([&] { return blockCount_ >= n; });
    }
    std::vector<Block> blocks()
    {
        std::lock_guard<std::mutex> l(m_);
        return blocks_;
    }
    size_t blockCount()
    {
        std::lock_guard<std::mutex> l(m_);
        return blockCount_;
    }
    std::vector<StatusBlock> statuses()
    {
        std::lock_guard<std::mutex> l(m_);
        return statuses_;
    }
    std::vector<DeviceListRecord> lists()
    {
        std::lock_guard<std::mutex> l(m_);
        return lists_;
    }
    BlockDescriptor lastBlock()
    {
        std::lock_guard<std::mutex> l(m_);
        return last_;
    }
    size_t channelBlocks(uint32_t ch)
    {
        // ch must be below 4, the size of the array.
        std::lock_guard<std::mutex> l(m_);
        return perChannel_[ch];
    }
    // Full copies are kept of the first `n` blocks only.
    void keepOnly(size_t n)
    {
        std::lock_guard<std::mutex> l(m_);
        keep_ = n;
    }
    uint64_t ctx() { return reinterpret_cast<uint64_t>(this); }
    void clear()
    {
        std::lock_guard<std::mutex> l(m_);
        lists_.clear();
        blocks_.clear();
        blockCount_ = 0;
        // Undoes keepOnly() as well, so the next case again keeps 64 blocks.
        keep_ = 64;
        last_ = BlockDescriptor {};
        for (size_t& n : perChannel_)
            n = 0;
        statuses_.clear();
    }

    std::mutex m_;
    std::condition_variable cv_;

private:
    std::vector<DeviceListRecord> lists_;
    std::vector<Block> blocks_;
    size_t blockCount_ = 0;
    size_t keep_ = 64;
    BlockDescriptor last_ {};
    size_t perChannel_[4] = {};
    std::vector<StatusBlock> statuses_;
};

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPluginForTests();
        backend = std::make_shared<FakeBackend>();
        // Backend and sink are in place before initSdr runs, so the initialisation already meets
        // the fakes.
        setRadioBackend(backend);
        setConsoleSink([this](const std::string& line) {
            std::lock_guard<std::mutex> l(consoleMutex);
            console.push_back(line);
        });
        setSearchTypes({"b200", "usrp2"});
        HostInitRecord in {};
        in.version = 1;
        in.enabled = 1;
        in.context = host.ctx();
        in.deviceListCallback = reinterpret_cast<uint64_t>(&Host::onList);
        DriverInfoRecord out {};
        out.version = 2;
        ASSERT_EQ(initSdr(&in, &out), 0);
    }
    // A fresh plug-in, backend and host for the next case of a table.
    void restart()
    {
        // Workers must be stopped before the host is cleared, or a late block would count towards
        // the next case.
        TearDown();
        host.clear();
        {
            // The scope ends the lock before SetUp, since a console line logged there takes the
            // same mutex through the sink.
            std::lock_guard<std::mutex> l(consoleMutex);
            console.clear();
        }
        SetUp();
    }

    // Declared after a test's own clock, it stops every worker on any exit before the clock goes.
    struct WorkersStopFirst {
        // Locals die in reverse order, and TearDown runs after the test body has returned, which
        // is too late for a clock on its stack.
        ~WorkersStopFirst() { resetPluginForTests(); }
    };

    void TearDown() override
    {
        resetPluginForTests();
        setRadioBackend(nullptr);
        setConsoleSink(nullptr);
    }

    // A network radio entered at `index` by definition.
    std::shared_ptr<FakeRadio> defineRadio(uint8_t index, const std::string& host_, FakeRadioConfig cfg = {})
    {
        if (listCount() == 0) {  // starts need a searched list
            searchSdr();
            joinHelpers();
        }
        auto radio = std::make_shared<FakeRadio>(std::move(cfg));
        // Registered before the definition, so the backend already knows the address when the
        // device is defined.
        backend->addRadio("addr=" + host_, radio);
        EXPECT_EQ(defineSdrDevice(host_.c_str(), index), 0);
        joinHelpers();
        return radio;
    }

    RecordParams record(uint32_t device, uint32_t channel, uint64_t rate, uint32_t blockLength,
                        uint64_t freq = 100000000, const char* name = "radio-one:0")
    {
        RecordParams p {};
        p.version = 6;
        p.device = device;
        // The echo carries the channel, so a status for channel 1 can be told by 0xE001.
        p.echo = 0xE000 + channel;
        p.channel = channel;
        std::snprintf(p.name, sizeof p.name, "%s", name);
        p.loFrequency = 0;
        p.gain = 20;
        p.blockLength = blockLength;
        p.centerFrequency = freq;
        p.sampleRate = rate;
        p.bandwidth = rate / 2;
        p.dataContext = host.ctx();
        p.dataCallback = reinterpret_cast<uint64_t>(&Host::onData);
        p.statusContext = host.ctx();
        p.statusCallback = reinterpret_cast<uint64_t>(&Host::onStatus);
        return p;
    }

    // The defaults sweep 1 MHz around 100 MHz, that is from 99.5 to 100.5 MHz.
    ScanParams scan(uint32_t device, uint32_t channel, uint64_t rate, uint64_t bandwidth, uint32_t blockLength)
    {
        ScanParams p {};
        p.version = 2;
        p.device = device;
        p.channel = channel;
        p.echo = 0x5C00 + channel;
        std::snprintf(p.name, sizeof p.name, "%s", "radio-one:0");
        p.loSpan = 20000000;
        p.gain = 10;
        p.centerFrequency = 100000000;
        p.width = 1000000;
        p.blockLength = blockLength;
        p.sampleRate = rate;
        p.bandwidth = bandwidth;
        p.dataContext = host.ctx();
        p.dataCallback = reinterpret_cast<uint64_t>(&Host::onData);
        p.statusContext = host.ctx();
        p.statusCallback = reinterpret_cast<uint64_t>(&Host::onStatus);
        return p;
    }

    bool workerAlive(uint32_t device)
    {
        DeviceSlot& s = plugin().slots[device];
        std::lock_guard<std::recursive_mutex> l(s.exportMutex);
        return isWorkerAlive(s);
    }

    // Bounded wait for the worker of `device` to end by itself.
    bool waitWorkerEnd(uint32_t device)
    {
        // 2000 polls of 5 ms give the worker at least ten seconds.
        for (int i = 0; i < 2000; ++i) {
            if (!workerAlive(device))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Unlike Host::waitFor, the predicate runs with no lock held here, so it may call the host's
    // getters. 4000 polls of 5 ms allow at least 20 seconds.
    template <class Pred> bool eventually(Pred pred)
    {
        for (int i = 0; i < 4000; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    size_t consoleCount(const std::string& text)
    {
        std::lock_guard<std::mutex> l(consoleMutex);
        size_t n = 0;
        for (const std::string& s : console)
            if (s.find(text) != std::string::npos)
                ++n;
        return n;
    }

    kvx::test::ScopedRoot root;
    Host host;
    std::shared_ptr<FakeBackend> backend;
    std::mutex consoleMutex;
    std::vector<std::string> console;
};

// strnlen stops at the field's size, so a field filled to its last byte without a terminator is
// still read within bounds.
inline std::string text(const char* field, size_t room) { return std::string(field, strnlen(field, room)); }

}  // namespace kvx::sdrtap::test
