/*
 * Polls the controller for auxiliary blocks on a thread of its own and sorts their records into
 * one message queue per decoder. Each block read is offered to all decoders; a decoder looks up
 * its record type, checks the length, and queues a typed message, which a reader later takes out
 * by key. The decoder map is filled in the constructor and keeps its entries from then on, so
 * lookups need no lock, while each queue is guarded by its decoder's mutex. Stopping joins the
 * thread before the queues are emptied, so a poll still under way cannot leave a message behind.
 */
#include "consumers/auxdata/AuxMonitor.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/cUSBControlBase.hpp"
#include "platform/clock.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

// Smallest payload of each record type.
constexpr std::size_t kMinGnssText = 1, kMinBattery = 7, kMinTemperature = 4, kMinADC = 20, kMinTimeStamp = 5;
constexpr std::size_t kBlockMaskWord = 6, kFirstRecordWord = 7;
// How often the poll thread looks at the clock.
constexpr auto kWakeSlice = std::chrono::milliseconds(5);

constexpr std::size_t kBatteryWords = sizeof(AUX_DATA_BatteryStatus::words) / sizeof(std::uint16_t);
constexpr std::size_t kTemperatureWords = sizeof(AUX_DATA_Temperature::words) / sizeof(std::uint16_t);
constexpr std::size_t kADCWords = sizeof(AUX_DATA_ADCDataBlock::words) / sizeof(std::uint16_t);
// The battery and temperature decoders copy the whole array after checking only the minimum
// length, so the two sizes must agree or the copy would run past the record.
static_assert(kBatteryWords == kMinBattery && kTemperatureWords == kMinTemperature && kADCWords == kMinADC);

}  // namespace

AuxDataMessage::~AuxDataMessage() = default;

// Walks the records by their lengths and returns the payload of the first one that matches. With
// {0, 2, a, b} at word 7, a search for type 1 steps from 7 to 7 + 2 + 2 = 11. The span points into
// the block, so it is valid only as long as the block is. A record of length 0 looks the same to
// the caller as a missing one.
std::span<const std::uint16_t> FindAuxRecord(std::span<const std::uint16_t> block, std::uint16_t type)
{
    if (block.size() <= kBlockMaskWord || type >= 16 || (block[kBlockMaskWord] & (1u << type)) == 0)
        return {};
    std::size_t i = kFirstRecordWord;
    while (i + 1 < block.size()) {
        // The loop condition ensures i + 2 <= size, so the subtraction in the check below cannot
        // wrap around.
        const std::size_t length = block[i + 1];
        // A record that claims more words than the block holds is not used, and nothing
        // after it can be found.
        if (length > block.size() - i - 2)
            return {};
        if (block[i] == type)
            return block.subspan(i + 2, length);
        i += 2 + length;
    }
    return {};
}

// ---- decoder queue ------------------------------------------------------------------------

AuxDataDecoder::~AuxDataDecoder() = default;

// With a capacity of 1 a new message replaces an unread one. The empty test ends the dropping even
// for a capacity of 0, where the queue would still hold the message just added.
void AuxDataDecoder::Push(std::unique_ptr<AuxDataMessage> message)
{
    {
        std::lock_guard lock(m_);
        while (!queue_.empty() && queue_.size() >= capacity_)
            queue_.pop_front();
        queue_.push_back(std::move(message));
        hasData_ = true;
    }
    pushed_.notify_all();
}

std::unique_ptr<AuxDataMessage> AuxDataDecoder::Pop()
{
    std::lock_guard lock(m_);
    if (queue_.empty())
        return nullptr;
    std::unique_ptr<AuxDataMessage> m = std::move(queue_.front());
    queue_.pop_front();
    hasData_ = !queue_.empty();
    return m;
}

void AuxDataDecoder::Clear()
{
    std::lock_guard lock(m_);
    queue_.clear();
    hasData_ = false;
}

bool AuxDataDecoder::HasData() const
{
    std::lock_guard lock(m_);
    return hasData_;
}

std::size_t AuxDataDecoder::Size() const
{
    std::lock_guard lock(m_);
    return queue_.size();
}

// ---- the decoders ---------------------------------------------------------------------------

void GNSSDataDecoder::Decode(std::span<const std::uint16_t> block)
{
    const auto record = FindAuxRecord(block, kAuxTypeGnssText);
    if (record.size() < kMinGnssText)
        return;
    auto m = std::make_unique<GNSSMessageAuxData>();
    char* text = m->payload.text;
    // Text beyond what the message can hold is cut off. Each word carries two characters, high
    // byte first: 0x4142 gives "AB".
    const std::size_t words = std::min(record.size(), kAuxGnssTextWords);
    for (std::size_t i = 0; i < words; ++i) {
        text[2 * i] = static_cast<char>(record[i] >> 8);
        text[2 * i + 1] = static_cast<char>(record[i] & 0xFF);
    }
    // A full record fills the text without a terminator; readers go by its length.
    if (2 * words < sizeof(m->payload.text))
        text[2 * words] = '\0';
    Push(std::move(m));
}

void BatteryDecoder::Decode(std::span<const std::uint16_t> block)
{
    const auto record = FindAuxRecord(block, kAuxTypeBattery);
    if (record.size() < kMinBattery)
        return;
    auto m = std::make_unique<BatteryAuxData>();
    // Words beyond the seven of the message are ignored.
    std::copy_n(record.begin(), kBatteryWords, m->payload.words);
    Push(std::move(m));
}

void TemperatureDecoder::Decode(std::span<const std::uint16_t> block)
{
    const auto record = FindAuxRecord(block, kAuxTypeTemperature);
    if (record.size() < kMinTemperature)
        return;
    auto m = std::make_unique<TemperatureAuxData>();
    std::copy_n(record.begin(), kTemperatureWords, m->payload.words);
    Push(std::move(m));
}

void ADCDiagnosticsDecoder::Decode(std::span<const std::uint16_t> block)
{
    const auto record = FindAuxRecord(block, kAuxTypeADC);
    if (record.size() < kMinADC)
        return;
    // The message holds 20 words: a longer record gives its first 20 and counts 20.
    auto m = std::make_unique<ADCAuxData>();
    const std::size_t n = std::min(record.size(), kADCWords);
    m->payload.count = static_cast<std::uint16_t>(n);
    std::copy_n(record.begin(), n, m->payload.words);
    Push(std::move(m));
}

void GNSSTimeStampDecoder::Decode(std::span<const std::uint16_t> block)
{
    const auto record = FindAuxRecord(block, kAuxTypeTimeStamp);
    if (record.size() < kMinTimeStamp)
        return;
    // Words 1 to 4 hold the stamp with the least significant word first, so the loop starts from
    // word 4: words 1 to 4 of 4, 3, 2, 1 give 0x0001000200030004. Word 0 is not used.
    std::uint64_t value = 0;
    for (int k = 4; k >= 1; --k)
        value = (value << 16) | record[static_cast<std::size_t>(k)];
    {
        // The scope ends before Push, which locks the same non-recursive mutex; holding it across
        // the call would deadlock.
        std::lock_guard lock(m_);
        // Polls that find the same stamp again queue nothing. The remembered value starts at 0, so
        // a stamp of 0 is not queued at first, and clearing the queue does not reset it: a stamp
        // already queued is not repeated after a restart of the monitor.
        if (value == last_)
            return;
        last_ = value;
    }
    auto m = std::make_unique<GNSSTimeStampAuxData>();
    m->payload.valid = 1;
    m->payload.timestamp = value;
    Push(std::move(m));
}

std::uint64_t GNSSTimeStampDecoder::LastTimeStamp() const
{
    std::lock_guard lock(m_);
    return last_;
}

// ---- the monitor ------------------------------------------------------------------------------

AuxMonitor::AuxMonitor(cUSBControlBase* usb) : requested_ {0, 1, 2, 3, 4}, usb_(usb)
{
    decoders_[kAuxGnssMessage] = std::make_unique<GNSSDataDecoder>();
    decoders_[kAuxBattery] = std::make_unique<BatteryDecoder>();
    decoders_[kAuxTemperature] = std::make_unique<TemperatureDecoder>();
    decoders_[kAuxADC] = std::make_unique<ADCDiagnosticsDecoder>();
    decoders_[kAuxGnssTimeStamp] = std::make_unique<GNSSTimeStampDecoder>();
    // These inherit the decoding of keys 0 and 4 and look for the same record types, so they need
    // no request bits of their own. Each has its own queue and its own remembered stamp.
    decoders_[kAuxGnssMessageStream2] = std::make_unique<GNSSDataDecoder_Stream2>();
    decoders_[kAuxGnssTimeStampStream2] = std::make_unique<GNSSTimeStampDecoder_Stream2>();
}

AuxMonitor::~AuxMonitor()
{
    // An exception leaving a destructor would end the process. The stop is needed because
    // destroying a thread that is still joinable does so too.
    try {
        StopMonitoring();
    } catch (...) {
    }
}

void AuxMonitor::StartMonitoring()
{
    std::lock_guard lock(startStop_);
    if (running_.load())
        return;
    // Must be cleared before the thread starts: left set by an earlier stop, it would make the new
    // thread end at once.
    stop_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { Run(); });
}

void AuxMonitor::StopMonitoring()
{
    std::lock_guard lock(startStop_);
    if (!running_.load())
        return;
    {
        // The flag is set under the mutex of the wait, so it cannot change between the thread's
        // test of it and its going to sleep, where the notification would be missed.
        std::lock_guard wakeLock(wakeMutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // Done after the join, when the poll thread can no longer add messages.
    ClearAll();
    running_.store(false);
}

void AuxMonitor::ClearAll()
{
    for (auto& [key, decoder] : decoders_)
        decoder->Clear();
}

AuxDataDecoder& AuxMonitor::Decoder(int key)
{
    const auto it = decoders_.find(key);
    if (it == decoders_.end())
        throw std::out_of_range("Auxilliary data not found in system monitor");
    return *it->second;
}

void AuxMonitor::ClearAuxData(int key) { Decoder(key).Clear(); }

std::unique_ptr<AuxDataMessage> AuxMonitor::GetAuxData(int key) { return Decoder(key).Pop(); }

std::uint16_t AuxMonitor::RequestMask() const
{
    std::uint16_t mask = 0;
    // Types 0 to 4 give 1 + 2 + 4 + 8 + 16 = 31, which is 0x1F.
    for (int t : requested_)
        mask = static_cast<std::uint16_t>(mask | (1u << t));
    return mask;
}

void AuxMonitor::DecodeBlock(std::span<const std::uint16_t> block)
{
    for (auto& [key, decoder] : decoders_)
        decoder->Decode(block);
}

void AuxMonitor::PollOnce()
{
    if (requested_.empty() || usb_ == nullptr)
        return;
    // This runs on the poll thread, where an escaping exception would end the process. If one
    // decoder throws, the decoders after it miss this block; the next poll starts anew.
    try {
        std::vector<std::uint16_t> block;
        usb_->ReadAuxilliaryData(RequestMask(), 0, block);
        if (!block.empty())
            DecodeBlock(block);
    } catch (...) {
        // A failed read or decode ends this poll only.
        KVX_LOG(LOG_AUX_DATA, "-AuxMonitor: poll failed");
    }
}

void AuxMonitor::Run()
{
    // The interval is measured on the platform's clock, which a test may hold still: the
    // thread only looks at it, waking often enough to see a stop at once.
    auto last = kvx::platform::currentClock().steadyNow();
    const auto interval = std::chrono::milliseconds(pollMs_);
    while (!stop_.load()) {
        {
            std::unique_lock lock(wakeMutex_);
            // The wait runs on real time, not the platform's clock, so a stop is noticed even
            // while that clock stands still.
            wake_.wait_for(lock, kWakeSlice, [this] { return stop_.load(); });
        }
        if (stop_.load())
            break;
        const auto now = kvx::platform::currentClock().steadyNow();
        // Otherwise polling would pause until the new clock caught up: with the last poll at 500
        // ms and the clock now at 200 ms, the next comes at 300 ms instead of 600 ms.
        if (now < last)
            last = now;  // another clock was put in force
        if (now - last < interval)
            continue;
        // Counts from now rather than from the time the poll was due, so a clock that jumps by a
        // second causes one poll, not ten in a row.
        last = now;
        PollOnce();
    }
}

// ---- reading ------------------------------------------------------------------------------------

template <class T> int ReadAuxData(AuxMonitor& monitor, int key, T* out)
{
    // Takes the oldest message out of the queue; it is gone from there even if the type check
    // below fails.
    std::unique_ptr<AuxDataMessage> m = monitor.GetAuxData(key);
    if (m == nullptr) {
        KVX_LOG(LOG_AUX_DATA, "-cDataManager::ReadAuxData: monitor->GetAuxData() returned a nullptr");
        return errorAuxDataNotAvailable;
    }
    // The key and T are chosen separately by the caller. The cast catches a mismatch, such as the
    // battery key with a temperature structure, before any bytes are copied.
    auto* typed = dynamic_cast<StatusMessageWithPayload<T>*>(m.get());
    if (typed == nullptr) {
        KVX_LOG(LOG_AUX_DATA,
                "-cDataManager::ReadAuxData: dynamic cast of monitor->GetAuxData() to StatusMessageWithPayload failed");
        return errorAuxDataNotAvailable;
    }
    // With a null destination the message is discarded and the call still returns 0.
    if (out != nullptr)
        std::memcpy(static_cast<void*>(out), &typed->payload, sizeof(T));
    return 0;
}

// The header only declares the template, so these are the payload types other source files can
// link against; a new one needs its line here.
template int ReadAuxData<AUX_DATA_GNSSMessage>(AuxMonitor&, int, AUX_DATA_GNSSMessage*);
template int ReadAuxData<AUX_DATA_BatteryStatus>(AuxMonitor&, int, AUX_DATA_BatteryStatus*);
template int ReadAuxData<AUX_DATA_Temperature>(AuxMonitor&, int, AUX_DATA_Temperature*);
template int ReadAuxData<AUX_DATA_ADCDataBlock>(AuxMonitor&, int, AUX_DATA_ADCDataBlock*);
template int ReadAuxData<AUX_DATA_GNSSTimeStamp>(AuxMonitor&, int, AUX_DATA_GNSSTimeStamp*);

}  // namespace KVX_API
