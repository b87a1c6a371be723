#pragma once
// A measurement driven by the measurement manager's worker: one or more acquisition steps,
// each an IQ block handed to Apply, until the result is complete.
#include <cstdint>

#include "common/family_types.hpp"
#include "common/iq_consumer_interface.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

// The acquisition of one step.
struct AcquisitionStep {
    double centreFrequency = 0.0;
    double iqBandwidth = 0.0;
    std::int32_t stepCount = 1;
    double filterValue1 = 0.0;
    double filterValue2 = 0.0;
    std::uint32_t recordLength = 0;
};

class MeasurementBase {
public:
    virtual ~MeasurementBase() = default;
    // Prepares a run; non-zero refuses it.
    virtual int Setup() = 0;
    virtual void Stop() = 0;
    // A new measurement begins at its first step.
    virtual void Start() = 0;
    // The next step (wraps to the first).
    virtual void NextStep() = 0;
    virtual AcquisitionStep* GetAcquisitionConfig(AcquisitionStep* out) = 0;
    virtual int Apply(const IQHeader& header, const Numa::VecCplx32& iq) = 0;
    virtual bool IsComplete() = 0;
    // The measurement under way ends unfinished with this status (a failed read, a step out
    // of time); its result says so. Nothing by default.
    virtual void EndedBy(Status) {}
    // Changes whenever Setup rebuilds the plan; the worker restarts a measurement whose
    // plan changed under it.
    virtual std::uint64_t PlanGeneration() { return 0; }
};

}  // namespace KVX_API
