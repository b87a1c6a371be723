/*
 * Logs each consumer call, fills the outputs from preset fields or the script, and returns a
 * scripted status or a default. Output and status are independent, so a scripted error still comes
 * with filled outputs.
 */
#include "tests/fakes/fake_iq_consumer.hpp"

namespace kvx::fakes {

KVX_API::Status FakeIQConsumer::ReservedOperation()
{
    rec_.record("ReservedOperation", {});
    // Unlike the other calls, which default to 0, this one fails unless scripted.
    return rec_.next<KVX_API::Status>("ReservedOperation", errorNotSupported);
}

KVX_API::Status FakeIQConsumer::GetAcqInfo(KVX_API::IQHeader* out)
{
    rec_.record("GetAcqInfo", {formatArg(out)});
    // A null pointer is logged and skipped, so the status can be tested without an output.
    if (out != nullptr)
        *out = header;
    return rec_.next<KVX_API::Status>("GetAcqInfo", 0);
}

KVX_API::Status FakeIQConsumer::GetPowerdBm(double* out, const Numa::VecReal32& samples)
{
    rec_.record("GetPowerdBm", {formatArg(out), formatPointer(&samples)});
    if (out != nullptr)
        *out = powerdBm;
    return rec_.next<KVX_API::Status>("GetPowerdBm", 0);
}

KVX_API::Status FakeIQConsumer::GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp)
{
    rec_.record("GetADCData", {formatPointer(&out), formatArg(count), formatArg(scale), formatArg(firstTimestamp)});
    // 3 is the position of firstTimestamp in the recorded arguments. The sample vector is left as
    // the caller passed it.
    rec_.fillOut("GetADCData", 3, firstTimestamp);
    return rec_.next<KVX_API::Status>("GetADCData", 0);
}

void FakeIQConsumer::SetFrameIdCheck(bool on) { rec_.record("SetFrameIdCheck", {formatArg(on)}); }

}  // namespace kvx::fakes
