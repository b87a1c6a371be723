#pragma once
// The VNA side of a connection: the VNA mode (the hardware object's), point tuning, the
// acquisition of one point's reference and reflection records, the swept VNA controller
// and its results, and the VNA frequency range and resolution. Owned by the connection
// object, which forwards to it and supplies its FrameDescriptor transaction and run set-up.
// Without a hardware object (simulation, replay) there is no generator to measure with:
// the VNA operations answer 9901.
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/family_types.hpp"
#include "common/hw_records.hpp"

namespace KVX_API {

struct SweptAcquisitionConfig;
class SweptConsumer;
class VNASweptController;
class RFControl;

class VnaControl {
public:
    struct Host {
        // Runs a hardware change inside the connection's FrameDescriptor transaction.
        std::function<Status(const std::function<Status()>&)> transaction;
        // The connection's run set-up, inside the register transaction.
        std::function<void()> setupBeforeRun;
        std::function<SweptConsumer*()> sweptConsumer;
    };

    VnaControl(DataManagerBase* dataManager, cHW* const& hw, RFControl* const& rf, const HardwareLimits& limits,
               Host host);
    ~VnaControl();
    VnaControl(const VnaControl&) = delete;
    VnaControl& operator=(const VnaControl&) = delete;

    Status SetEnableMode(bool enable);
    Status GetEnableMode(bool* enabled) const;
    Status TunePoint(double freq, std::uint32_t configuration);
    bool Prepared() const { return prepared_.load(); }
    // Schedules one point's records with the swept consumer: each configuration's path in
    // a FrameDescriptor transaction, the settle and pause words between them.
    Status AcquireData(std::vector<std::unique_ptr<SweptAcquisitionConfig>>& configs, std::uint16_t settle,
                       std::uint16_t pauseUs, std::uint32_t frames);
    Status SetAcquisitionConfigs(const Numa::VecReal64& frequencies, std::uint32_t samplesPerPoint,
                                 std::uint16_t settleUs, std::uint32_t windowType);
    Status ResetAcquisitions();
    // The next result: its status (3004 when none came within 1,000 ms, 3014 when the
    // controller stops meanwhile).
    Status GetResult(std::uint16_t* statusBits, double* frequency, double* tgFrequency, std::complex<double>* value);
    Status GetResultCount(std::uint32_t* count) const;
    Status GetMinMaxFreq(double* minFreq, double* maxFreq) const;
    Status GetFreqResolution(double* resolution);
    // Stops the swept controller (disconnect); Shutdown also ends its threads (the
    // operations answer without a controller afterwards).
    void Stop();
    // Ends the waits of a start under way without waiting (a disconnect begins).
    void RequestStop();
    void Shutdown();

private:
    cHW* const& hw_;
    RFControl* const& rf_;
    const HardwareLimits& limits_;
    Host host_;
    std::atomic<bool> prepared_ {false};
    std::unique_ptr<VNASweptController> controller_;
};

}  // namespace KVX_API
