#pragma once
// The one-port VNA measurement of a connection: owned by the connection object and bound
// to it (and to the family's hardware object) at the post-connect setup of a 500/600
// instrument. Unbound (300 family, simulation, replay) it has no generator to measure
// with and its operations answer 9901.
//
// Here: the binding, the distance-to-fault set-up operations and the distance-to-fault
// processor the measurement's sweeps feed.
#include <cstdint>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/family_types.hpp"
#include "common/vna_records.hpp"
#include "consumers/vna/DTFSetup.hpp"
#include "consumers/vna/VNADTFProcessor.hpp"

namespace KVX_API {

class VNAMeas {
public:
    VNAMeas() = default;
    VNAMeas(const VNAMeas&) = delete;
    VNAMeas& operator=(const VNAMeas&) = delete;

    // The connection object and the family's hardware object; both must outlive the
    // binding (the connection unbinds before it replaces its product objects).
    void Bind(DataManagerBase* dataManager, cHW* hw);
    void Unbind();
    bool IsBound() const { return dataManager_ != nullptr && hw_ != nullptr; }
    DataManagerBase* GetDataManager() const { return dataManager_; }
    cHW* GetHW() const { return hw_; }

    // Distance-to-fault set-up on the instrument's VNA grid: 302 for a null output or a
    // value the set-up cannot use, 9901 while unbound.
    Status DTFSetup_GetResultsByDistanceReq(double distance, double centerFreq, double velocityFactor, double bandwidth,
                                            std::uint32_t optionIndex, std::uint32_t* optionUsed, double* constant,
                                            double* resolution, double* maxDistance, double* startFreq,
                                            double* stopFreq, std::uint32_t* points, std::uint32_t* numOptions);
    Status DTFSetup_GetResultsByBandwidthLimit(double distance, double centerFreq, double velocityFactor,
                                               double bandwidth, std::uint32_t optionIndex, std::uint32_t* optionUsed,
                                               double* constant, double* resolution, double* maxDistance,
                                               double* startFreq, double* stopFreq, std::uint32_t* points,
                                               std::uint32_t* numOptions);
    Status DTFSetup_GetMinMaxValuesReq(double* minDistance, double* maxDistance, double* minSpan, double* maxSpan,
                                       double* minCenter, double* maxCenter);

    VNADTFProcessor& Dtf() { return dtf_; }
    const VNADTFProcessor& Dtf() const { return dtf_; }

private:
    using SetupFn = Status (*)(double grid, double distance, double centerFreq, double velocityFactor, double bandwidth,
                               std::uint32_t optionIndex, DTFSetupResult& out);
    Status RunSetup(SetupFn fn, double distance, double centerFreq, double velocityFactor, double bandwidth,
                    std::uint32_t optionIndex, std::uint32_t* optionUsed, double* constant, double* resolution,
                    double* maxDistance, double* startFreq, double* stopFreq, std::uint32_t* points,
                    std::uint32_t* numOptions);

    DataManagerBase* dataManager_ = nullptr;
    cHW* hw_ = nullptr;
    VNADTFProcessor dtf_;
};

}  // namespace KVX_API
