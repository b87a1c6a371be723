#pragma once
// Recording stand-in for the IQ consumer the calibration code receives. Samples are
// not produced here: tests script the status answers and the acquisition record, and
// a subclass fills sample vectors where a test needs them.
#include "tests/fakes/call_recorder.hpp"
#include "common/iq_consumer_interface.hpp"

namespace kvx::fakes {

class FakeIQConsumer : public KVX_API::IQConsumerInterface {
public:
    CallRecorder& recorder() const { return rec_; }
    // Record copied out by every GetAcqInfo.
    KVX_API::IQHeader header {};
    // Power written by every GetPowerdBm.
    double powerdBm = 0.0;

    KVX_API::Status ReservedOperation() override;
    KVX_API::Status GetAcqInfo(KVX_API::IQHeader* out) override;
    KVX_API::Status GetPowerdBm(double* out, const Numa::VecReal32& samples) override;
    KVX_API::Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp) override;
    void SetFrameIdCheck(bool on) override;

private:
    mutable CallRecorder rec_;
};

}  // namespace kvx::fakes
