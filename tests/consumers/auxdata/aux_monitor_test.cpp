// The auxiliary-data monitor: records found in blocks by type and length, decoded into
// bounded queues per key, and the poll thread against readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "consumers/auxdata/AuxMonitor.hpp"
#include "platform/clock.hpp"

namespace {

using namespace KVX_API;
using Words = std::vector<std::uint16_t>;

// A block as the controller returns it: six header words, the type mask, the records.
Words block(std::uint16_t mask, std::initializer_list<Words> records)
{
    // The mask is word 6 and the first record starts at word 7, so b[7] is its type and b[8] its
    // length. The cases that damage a block by index rely on this layout.
    Words b {0, 0, 25, 0, 0, 0, mask};
    for (const Words& r : records)
        b.insert(b.end(), r.begin(), r.end());
    return b;
}
Words record(std::uint16_t type, Words payload)
{
    // The length counts payload words only, without the type and length words: kBattery becomes
    // {1, 7, ...}, nine words in all.
    Words r {type, static_cast<std::uint16_t>(payload.size())};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}
Words stampRecord(std::uint64_t v)
{
    // The payload is a zero word followed by the 64-bit value, lowest word first:
    // 0x0123456789ABCDEF is sent as CDEF, 89AB, 4567, 0123. The five words are the least a stamp
    // needs, as the four-word case in the table shows.
    return record(4,
                  {0, static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v >> 16),
                   static_cast<std::uint16_t>(v >> 32), static_cast<std::uint16_t>(v >> 48)});
}
const Words kBattery {0x0003, 55, 0x0020, 0x0B80, 4, 5, 6};
const Words kTemperature {11, 12, 13, 14};

// What every key holds after decoding, as the number of queued messages.
std::vector<std::size_t> counts(AuxMonitor& m)
{
    // Counting empties the queues, because a message can only be counted by taking it out. A
    // second call on the same monitor returns zeros until another block is decoded.
    std::vector<std::size_t> n;
    for (int key = 0; key <= 6; ++key) {
        std::size_t k = 0;
        // GetAuxData returns null for an empty queue, which ends the loop.
        while (m.GetAuxData(key))
            ++k;
        n.push_back(k);
    }
    return n;
}

TEST(AuxMonitorDecode, BlocksTable)
{
    // Twenty words is the shortest ADC record that is accepted: 19 words give no message, while 21
    // give one message.
    Words adc(20);
    for (std::size_t i = 0; i < adc.size(); ++i)
        adc[i] = static_cast<std::uint16_t>(100 + i);
    Words longAdc = adc;
    longAdc.push_back(999);
    const struct {
        const char* name;
        Words block;
        // Types 0 to 4 arrive under the key of the same number. Text is queued again under key 5
        // and the time stamp under key 6, so five records give seven messages in the "all five"
        // row.
        std::vector<std::size_t> expected;  // messages per key 0..6
    } rows[] = {
        {"mask 0x04 with only a temperature", block(0x04, {record(2, kTemperature)}), {0, 0, 1, 0, 0, 0, 0}},
        {"all five",
         block(0x1F,
               {record(0, {0x4142}), record(1, kBattery), record(2, kTemperature), record(3, adc), stampRecord(7)}),
         {1, 1, 1, 1, 1, 1, 1}},
        {"battery with L = 6",
         block(0x02, {record(1, Words(kBattery.begin(), kBattery.end() - 1))}),
         {0, 0, 0, 0, 0, 0, 0}},
        {"temperature with L = 3", block(0x04, {record(2, {1, 2, 3})}), {0, 0, 0, 0, 0, 0, 0}},
        {"ADC with 19 words", block(0x08, {record(3, Words(19, 1))}), {0, 0, 0, 0, 0, 0, 0}},
        {"time stamp with 4 words", block(0x10, {record(4, {0, 1, 2, 3})}), {0, 0, 0, 0, 0, 0, 0}},
        {"empty text record", block(0x01, {record(0, {})}), {0, 0, 0, 0, 0, 0, 0}},
        {"record present but its bit clear", block(0x00, {record(2, kTemperature)}), {0, 0, 0, 0, 0, 0, 0}},
        {"bit set, record missing", block(0x04, {record(1, kBattery)}), {0, 0, 0, 0, 0, 0, 0}},
        {"a record after one that runs past the block",
         [] {
             // Mask 0x06 announces battery and temperature. The temperature record appended below
             // is well formed, but the search steps from record to record by length, so the false
             // 500 carries it past the end and neither record is found.
             Words b = block(0x06, {record(1, kBattery)});
             b[8] = 500;  // battery claims 500 words
             b.insert(b.end(), {2, 4, 1, 2, 3, 4});
             return b;
         }(),
         {0, 0, 0, 0, 0, 0, 0}},
        {"temperature cut short by the block's end",
         [] {
             // The record still claims four words while only three are left, so it has to be
             // dropped rather than read past the end of the block.
             Words b = block(0x04, {record(2, kTemperature)});
             b.pop_back();
             return b;
         }(),
         {0, 0, 0, 0, 0, 0, 0}},
        {"six words only", Words {0, 0, 25, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
        {"mask word and nothing else", Words {0, 0, 25, 0, 0, 0, 0x1F}, {0, 0, 0, 0, 0, 0, 0}},
        {"type word without a length", Words {0, 0, 25, 0, 0, 0, 0x04, 2}, {0, 0, 0, 0, 0, 0, 0}},
        {"ADC longer than 20 words", block(0x08, {record(3, longAdc)}), {0, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        // Decoding needs no controller, so null will do. Each row gets a new monitor because the
        // last time stamp is remembered between blocks, and a stamp repeated from an earlier row
        // would not be queued.
        AuxMonitor m(nullptr);
        m.DecodeBlock(row.block);
        EXPECT_EQ(counts(m), row.expected) << row.name;
    }
}

TEST(AuxMonitorDecode, PayloadsAreCopiedAsRecorded)
{
    AuxMonitor m(nullptr);
    Words longAdc(25);
    for (std::size_t i = 0; i < longAdc.size(); ++i)
        longAdc[i] = static_cast<std::uint16_t>(i + 1);
    // Bit n of the mask stands for record type n, so 0x1F announces types 0 to 4.
    m.DecodeBlock(block(0x1F,
                        {record(0, {0x4142, 0x4300}), record(1, kBattery), record(2, kTemperature), record(3, longAdc),
                         stampRecord(0x0123456789ABCDEFull)}));

    AUX_DATA_GNSSMessage text;
    ASSERT_EQ(ReadAuxData(m, kAuxGnssMessage, &text), 0);
    // Each word carries two characters, high byte first: 0x4142 is "AB" and 0x4300 is "C" followed
    // by the zero that ends the text.
    EXPECT_STREQ(text.text, "ABC");
    AUX_DATA_BatteryStatus battery;
    ASSERT_EQ(ReadAuxData(m, kAuxBattery, &battery), 0);
    EXPECT_EQ(Words(battery.words, battery.words + 7), kBattery);
    AUX_DATA_Temperature temperature;
    ASSERT_EQ(ReadAuxData(m, kAuxTemperature, &temperature), 0);
    EXPECT_EQ(Words(temperature.words, temperature.words + 4), kTemperature);
    AUX_DATA_ADCDataBlock adc;
    ASSERT_EQ(ReadAuxData(m, kAuxADC, &adc), 0);
    EXPECT_EQ(adc.count, 20) << "the message holds 20 words";
    EXPECT_EQ(Words(adc.words, adc.words + 20), Words(longAdc.begin(), longAdc.begin() + 20));
    AUX_DATA_GNSSTimeStamp stamp;
    ASSERT_EQ(ReadAuxData(m, kAuxGnssTimeStamp, &stamp), 0);
    EXPECT_EQ(stamp.valid, 1);
    EXPECT_EQ(stamp.timestamp, 0x0123456789ABCDEFull);

    // Read once: the queue is empty now. A message of another type is not handed out.
    EXPECT_EQ(ReadAuxData(m, kAuxBattery, &battery), errorAuxDataNotAvailable);
    m.DecodeBlock(block(0x02, {record(1, kBattery)}));
    // The typed read takes the message out before it compares the type, so asking with the wrong
    // structure loses the message. The next read, with the right structure, therefore finds
    // nothing.
    EXPECT_EQ(ReadAuxData(m, kAuxBattery, &temperature), errorAuxDataNotAvailable);
    EXPECT_EQ(ReadAuxData(m, kAuxBattery, &battery), errorAuxDataNotAvailable) << "consumed by the failed read";
    // Valid keys are 0 to 6. A key outside them throws, unlike an empty queue, which gives null.
    EXPECT_THROW(m.GetAuxData(7), std::out_of_range);
    EXPECT_THROW(m.ClearAuxData(-1), std::out_of_range);
}

TEST(AuxMonitorDecode, AFullTextRecordIsTakenByItsLength)
{
    AuxMonitor m(nullptr);
    Words text(600, 0x5859);  // "XY", more than the 512 words taken
    m.DecodeBlock(block(0x01, {record(0, text)}));
    AUX_DATA_GNSSMessage out;
    // The fill is non-zero, so strnlen alone cannot tell copied text from bytes left untouched.
    // The checks of characters 1022 and 1023 show that the copy reached the end.
    std::memset(&out, 0x7F, sizeof out);
    ASSERT_EQ(ReadAuxData(m, kAuxGnssMessage, &out), 0);
    EXPECT_EQ(strnlen(out.text, sizeof out.text), sizeof out.text) << "1,024 characters, no room for a terminator";
    EXPECT_EQ(out.text[1022], 'X');
    EXPECT_EQ(out.text[1023], 'Y');
}

TEST(AuxMonitorDecode, TimeStampsAreQueuedOnceAndStreamTwoKeysAreSeparate)
{
    AuxMonitor m(nullptr);
    const Words b = block(0x11, {record(0, {0x4142}), stampRecord(42)});
    m.DecodeBlock(b);
    m.DecodeBlock(b);  // the same stamp again
    // The client's keys 0 and 4 and the handler's keys 5 and 6 each get their own copies.
    EXPECT_EQ(counts(m), (std::vector<std::size_t> {2, 0, 0, 0, 1, 2, 1}));
    // counts() has emptied the queues, yet the stamp is still refused: a repeat is judged against
    // the last stamp decoded, not against what is waiting. Text has no such check and is queued
    // each time.
    m.DecodeBlock(b);
    EXPECT_EQ(m.GetAuxData(kAuxGnssTimeStamp), nullptr) << "still the same stamp";
    m.DecodeBlock(block(0x10, {stampRecord(43)}));
    AUX_DATA_GNSSTimeStamp stamp;
    ASSERT_EQ(ReadAuxData(m, kAuxGnssTimeStampStream2, &stamp), 0);
    EXPECT_EQ(stamp.timestamp, 43u);
    ASSERT_EQ(ReadAuxData(m, kAuxGnssTimeStamp, &stamp), 0) << "key 6's read took nothing from key 4";
    EXPECT_EQ(stamp.timestamp, 43u);
}

TEST(AuxMonitorDecode, QueuesKeepTheNewestUpToTheirCapacity)
{
    AuxMonitor m(nullptr);
    for (std::uint16_t i = 0; i < 105; ++i) {
        // The loop number travels in both records: as the second character of the text, after 'A',
        // and as the first temperature word. The reads below can thus tell which of the 105
        // messages survived.
        m.DecodeBlock(block(0x05, {record(0, {static_cast<std::uint16_t>(0x4100 + i)}), record(2, {i, 0, 0, 0})}));
    }
    AUX_DATA_Temperature t;
    ASSERT_EQ(ReadAuxData(m, kAuxTemperature, &t), 0);
    EXPECT_EQ(t.words[0], 104) << "capacity 1: the newest";
    AUX_DATA_GNSSMessage text;
    ASSERT_EQ(ReadAuxData(m, kAuxGnssMessage, &text), 0);
    // Of messages 0 to 104 the queue keeps the last 100, so the oldest one left is number 5.
    EXPECT_EQ(static_cast<unsigned char>(text.text[1]), 5u) << "capacity 100: the five oldest were dropped";
    m.ClearAuxData(kAuxGnssMessage);
    EXPECT_EQ(m.GetAuxData(kAuxGnssMessage), nullptr);
    EXPECT_NE(m.GetAuxData(kAuxGnssMessageStream2), nullptr) << "only key 0 cleared";
}

// A controller whose auxiliary reads answer a block a test sets, counting them.
class ScriptedController : public cUSBControlBase {
public:
    int ReadAuxilliaryData(std::uint16_t mask, std::uint16_t selector, std::vector<std::uint16_t>& out) override
    {
        // The poll thread calls this while the test thread sets blocks or asks for the count, so
        // both sides take the lock.
        std::lock_guard lock(m_);
        // Counted before the possible throw, so a failed read is a read too.
        ++reads;
        lastMask = mask;
        lastSelector = selector;
        if (throwNext) {
            // Cleared before throwing, so exactly one read fails and the next one answers
            // normally.
            throwNext = false;
            throw std::runtime_error("read failed");
        }
        out = block_;
        return 0;
    }
    void setBlock(Words b)
    {
        std::lock_guard lock(m_);
        block_ = std::move(b);
    }
    int readCount()
    {
        std::lock_guard lock(m_);
        return reads;
    }
    std::wstring GetDeviceNomenclature(bool) override { return L"KVX"; }
    std::wstring GetSerialNumber() override { return L""; }
    std::wstring GetProduct() override { return L""; }
    void UpdateDeviceNomenclature() override {}

    // Guards the count, the block and the last arguments. The tests touch throwNext, lastMask and
    // lastSelector directly only where they call PollOnce themselves and no poll thread runs.
    std::mutex m_;
    int reads = 0;
    // The selector starts at a value no test expects, so finding 0 later proves that a read passed
    // it.
    std::uint16_t lastMask = 0, lastSelector = 0xFFFF;
    bool throwNext = false;

private:
    Words block_;
};

TEST(AuxMonitorPoll, OnePollAsksForTheFiveTypesAndAFailedReadEndsOnlyThatPoll)
{
    ScriptedController usb;
    AuxMonitor m(&usb);
    EXPECT_EQ(m.RequestMask(), 0x1F);
    usb.setBlock(block(0x02, {record(1, kBattery)}));
    usb.throwNext = true;
    // The exception must not leave PollOnce. It costs this poll its data, and the next call reads
    // again.
    m.PollOnce();
    EXPECT_EQ(m.GetAuxData(kAuxBattery), nullptr);
    m.PollOnce();
    EXPECT_EQ(usb.lastMask, 0x1F);
    EXPECT_EQ(usb.lastSelector, 0);
    EXPECT_NE(m.GetAuxData(kAuxBattery), nullptr);
}

// The limit is measured on the real steady clock, so it also runs out while a test holds the
// platform clock still. A condition that never comes true returns false instead of hanging the
// test.
template <class Pred> bool waitFor(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(AuxMonitorPoll, ThreadFeedsReadersOnTwoThreadsAndStopEmptiesTheQueues)
{
    ScriptedController usb;
    // Mask 0x17 is bits 0, 1, 2 and 4, so no ADC record is announced.
    usb.setBlock(block(0x17, {record(0, {0x4142}), record(1, kBattery), record(2, kTemperature), stampRecord(1)}));
    AuxMonitor m(&usb);
    m.StartMonitoring();
    m.StartMonitoring();  // running already: nothing more
    EXPECT_TRUE(m.IsRunning());

    std::atomic<bool> done {false};
    std::atomic<int> texts {0}, batteries {0};
    std::thread client([&] {
        AUX_DATA_GNSSMessage text;
        AUX_DATA_BatteryStatus battery;
        while (!done) {
            if (ReadAuxData(m, kAuxGnssMessage, &text) == 0)
                ++texts;
            if (ReadAuxData(m, kAuxBattery, &battery) == 0)
                ++batteries;
            std::this_thread::yield();
        }
    });
    // This thread works on keys 5 and 6 while the client reads keys 0 and 1, and the poll thread
    // fills all four of them meanwhile.
    std::thread handler([&] {
        while (!done) {
            m.GetAuxData(kAuxGnssMessageStream2);
            m.ClearAuxData(kAuxGnssTimeStampStream2);
            std::this_thread::yield();
        }
    });
    // One poll queues one text and one battery message per key, so two of each prove that the
    // thread polled at least twice.
    EXPECT_TRUE(waitFor([&] { return texts >= 2 && batteries >= 2; }));
    done = true;
    client.join();
    handler.join();

    m.StopMonitoring();
    EXPECT_FALSE(m.IsRunning());
    for (int key = 0; key <= 6; ++key)
        EXPECT_EQ(m.GetAuxData(key), nullptr) << "key " << key << " emptied by the stop";
    const int reads = usb.readCount();
    // Longer than the 100 ms poll interval, so a thread still running would have read again by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(usb.readCount(), reads) << "no poll after the stop";
}

TEST(AuxMonitorPoll, PollsEvery100MsOfThePlatformClock)
{
    // The clock is installed before the monitor starts and declared before it, so it is in place
    // for the whole life of the poll thread.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock use(clock);
    ScriptedController usb;
    usb.setBlock(block(0x04, {record(2, kTemperature)}));
    AuxMonitor m(&usb);
    m.StartMonitoring();
    // Real time for the thread to start and reach its wait. The first read comes after a full
    // interval, not at the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(usb.readCount(), 0) << "the clock stands still";
    // 99 ms and then 1 ms pin the interval from both sides: no read at 99, the first at 100.
    clock.advance(std::chrono::milliseconds(99));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(usb.readCount(), 0);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(waitFor([&] { return usb.readCount() == 1; }));
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(waitFor([&] { return usb.readCount() == 2; }));
    m.StopMonitoring();
}

TEST(AuxMonitorPoll, StartStopCycles)
{
    // Declared before the monitor, so it is destroyed after it. The monitor's destructor stops the
    // thread, which uses this object until then.
    ScriptedController usb;
    usb.setBlock(block(0x04, {record(2, kTemperature)}));
    AuxMonitor m(&usb);
    // Even rounds take a message and odd rounds leave the queue alone, so stopping is tried both
    // ways. The second stop in a round finds nothing running and must simply return.
    for (int i = 0; i < 20; ++i) {
        m.StartMonitoring();
        if (i % 2 == 0)
            m.GetAuxData(kAuxTemperature);
        m.StopMonitoring();
        m.StopMonitoring();
    }
    m.StartMonitoring();  // the destructor stops it
}

}  // namespace
