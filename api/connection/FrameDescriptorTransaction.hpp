#pragma once
// A change that alters the frame data runs as one transaction: the instrument is told
// the configuration is changing (65535), the setter runs, and the new configuration gets
// the next id (1 to 65534, cyclic), written to the instrument and to the consumers. The
// writes go as one register burst, taken after the transaction's lock as every burst
// inside a transaction is.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "common/chw.hpp"
#include "common/scoped_transaction.hpp"
#include "api/frames/IConsumer.hpp"

namespace KVX_API {

struct FrameDescriptorTransactionRecord {
    static constexpr std::uint16_t kChanging = 65535;

    ConsumerContext* context = nullptr;
    std::uint16_t counter = 0;
    std::mutex lock;  // not recursive: a setter must not start another transaction
    // The sample scaling, digital IF, centre frequency and reference level of the settings
    // the setter left (the signal path's); recorded with the new id before the consumers
    // are told it.
    struct FrameScale {
        double scaling = 0.0;
        double digitalIF = 0.0;
        double centre = FrameScales::kUnknown;
        double referenceLevel = FrameScales::kUnknown;
    };
    std::function<FrameScale()> frameScale;
};

// Steps after the setter run whatever it answered: a failed setter still gets a new id.
template <class Setter>
Status RunFrameDescriptorTransaction(FrameDescriptorTransactionRecord& record, cHW& hw, Setter&& setter)
{
    std::lock_guard<std::mutex> guard(record.lock);
    std::optional<ScopedTransaction> burst;
    if (RFControlBase* rf = hw.GetRFControl())
        burst.emplace(*rf);
    hw.SetFrameDescriptor(FrameDescriptorTransactionRecord::kChanging);
    const Status status = setter();
    std::uint16_t next = static_cast<std::uint16_t>(record.counter + 1);
    if (next == FrameDescriptorTransactionRecord::kChanging || next == 0)
        next = 1;
    record.counter = next;
    hw.SetFrameDescriptor(next);
    if (record.context != nullptr) {
        if (record.frameScale) {
            const FrameDescriptorTransactionRecord::FrameScale made = record.frameScale();
            record.context->frameScales.Record(next, made.scaling, made.digitalIF, made.centre,
                                               made.referenceLevel);
        }
        record.context->frameDescriptor.store(next);
    }
    return status;
}

}  // namespace KVX_API
