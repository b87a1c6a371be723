#pragma once
// The VNA side of a connection: the VNA mode flag, point tuning, the frequency range and
// resolution, and the acquisition entry points (no VNA measurement exists in this build,
// so acquisitions answer errorNotSupported and no result is ever ready). Owned by the
// connection object, which forwards to it and supplies its FrameDescriptor transaction.
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/chw.hpp"
#include "common/family_types.hpp"
#include "common/hw_records.hpp"

namespace KVX_API {

struct SweptAcquisitionConfig;

class VnaControl {
public:
    // Runs a hardware change inside the connection's FrameDescriptor transaction.
    using Transaction = std::function<Status(const std::function<Status()>&)>;

    VnaControl(cHW* const& hw, const HardwareLimits& limits, Transaction transaction)
        : hw_(hw), limits_(limits), transaction_(std::move(transaction))
    {}

    Status SetEnableMode(bool enable);
    Status GetEnableMode(bool* enabled) const;
    Status TunePoint(double freq, std::uint32_t configuration);
    Status AcquireData(std::vector<std::unique_ptr<SweptAcquisitionConfig>>& configs, std::uint16_t first,
                       std::uint16_t count, std::uint32_t timeoutMs);
    Status SetAcquisitionConfigs(const Numa::VecReal64& freqs, std::uint32_t configuration, std::uint16_t averages,
                                 std::uint32_t flags);
    Status ResetAcquisitions();
    Status GetResult(std::uint16_t* index, std::uint64_t* timestamp, std::uint64_t* id, std::complex<double>* value);
    Status GetResultCount(std::uint32_t* count) const;
    Status GetMinMaxFreq(double* minFreq, double* maxFreq) const;
    Status GetFreqResolution(double* resolution);

private:
    cHW* const& hw_;
    const HardwareLimits& limits_;
    Transaction transaction_;
    bool mode_ = false;
};

}  // namespace KVX_API
