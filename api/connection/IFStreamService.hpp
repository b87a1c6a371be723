#pragma once
// The connection's IF stream: makes the IF stream consumer for the connection object's IF
// file slot and answers the consumer's questions (connection check, instrument time, the
// settings its file headers record) from the connection object.
#include <memory>

#include "api/frames/IConsumer.hpp"
#include "consumers/ifstream/FileConsumer.hpp"
#include "consumers/ifstream/IFStreamHost.hpp"

namespace KVX_API {

class cDataManager;

class IFStreamService : public IFStreamHost {
public:
    explicit IFStreamService(cDataManager& dm) : dm_(dm) {}
    IFStreamService(const IFStreamService&) = delete;
    IFStreamService& operator=(const IFStreamService&) = delete;

    // The consumer for the IF file slot (made once; the slot owns it).
    std::unique_ptr<IConsumer> MakeConsumer(ConsumerContext* context, bool processRealTime);
    FileConsumer* Consumer() const { return consumer_; }
    // The header of the consumer's data files: its identity items by the device
    // information's rule.
    std::unique_ptr<KVXVersionedHeaderFile> MakeDataFileHeader();

    // IFStreamHost
    bool Connected() override;
    bool TimeOfTimestamp(std::uint64_t timestamp, std::int64_t* seconds, std::uint64_t* nanoseconds) override;
    bool CurrentTime(std::int64_t* seconds, std::uint64_t* nanoseconds) override;
    Status ReferenceLevel(double* dBm) override;
    Status CenterFrequency(double* hz) override;
    double DigitalIF() override;
    bool LFPathSelected() override;
    double SampleGainScalingFactor() override;
    ChannelCorrectionBase* ActiveChannelCorrection() override;
    DeviceText Device() override;

private:
    cDataManager& dm_;
    FileConsumer* consumer_ = nullptr;
};

}  // namespace KVX_API
