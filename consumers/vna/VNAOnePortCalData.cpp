// One-port calibration data set: the standards' models and the store of a measured standard.
#include "consumers/vna/VNAOnePortCalData.hpp"

#include <algorithm>

#include "numa/NumaException.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

// Holds one calibration set: a record with a row of real and imaginary parts for each standard,
// and open and short reflection curves computed from the record's kit. StoreStandard never sizes
// the matrices, so after Reset it refuses every standard until the record has frequencies and
// matching rows and columns. The curves follow the kit and the frequencies, so
// ComputeStandardModels has to run again when either changes. Reset leaves the kit in the record.
void VNAOnePortCalData::Reset()
{
    record.temperature = -1.0;
    record.temperatureValid = false;
    record.freqs = Numa::VecReal64();
    record.measuredRe = Numa::MatReal64();
    record.measuredIm = Numa::MatReal64();
    record.standardIds.clear();
    measuredFlags.clear();
    openModel = Numa::VecCplx64();
    shortModel = Numa::VecCplx64();
}

Numa::VNACoaxCalKitCorrection::VNACoaxCalKitInfo VNAOnePortCalData::KitInfo(const VNACalKitData& k)
{
    Numa::VNACoaxCalKitCorrection::VNACoaxCalKitInfo info;
    info.shortOffsetDelay = k.shortOffsetDelay;
    info.shortOffsetZ0 = k.shortOffsetZ0;
    info.shortOffsetLoss = k.shortOffsetLoss;
    info.shortL0 = k.shortL0;
    info.shortL1 = k.shortL1;
    info.shortL2 = k.shortL2;
    info.shortL3 = k.shortL3;
    info.openOffsetDelay = k.openOffsetDelay;
    info.openOffsetZ0 = k.openOffsetZ0;
    info.openOffsetLoss = k.openOffsetLoss;
    info.openC0 = k.openC0;
    info.openC1 = k.openC1;
    info.openC2 = k.openC2;
    info.openC3 = k.openC3;
    return info;
}

// Init loads the kit before either curve is computed. A NumaException at any of the three steps
// empties both curves, so a failure on the short cannot leave a new open curve beside an old short
// one.
Status VNAOnePortCalData::ComputeStandardModels()
{
    try {
        calKitCorrection.Init(KitInfo(record.calKit));
        calKitCorrection.ComputeOpenReflectionCoefficient(openModel, record.freqs);
        calKitCorrection.ComputeShortReflectionCoefficient(shortModel, record.freqs);
    } catch (const Numa::NumaException& e) {
        KVX_LOG(LOG_ERROR, "VNAOnePortCalData: calibration kit refused: %s", e.what());
        openModel = Numa::VecCplx64();
        shortModel = Numa::VecCplx64();
        return errorParameter;
    }
    return noError;
}

// All checks come before the first write, so a refused call changes nothing. With 201 frequencies
// and matrices of 3 rows by 201 columns, standard 3 or a count of 200 gives errorParameter.
// Storing a standard again overwrites its row.
Status VNAOnePortCalData::StoreStandard(std::uint32_t standard, std::uint32_t n, const double* re, const double* im,
                                        double temperature)
{
    if (standard >= VNACalibration::kMaxStandards || re == nullptr || im == nullptr || n != record.freqs.GetSize() ||
        standard >= record.measuredRe.GetRows() || standard >= record.measuredIm.GetRows() ||
        record.measuredRe.GetCols() != n || record.measuredIm.GetCols() != n)
        return errorParameter;
    std::copy(re, re + n, record.measuredRe.GetRow(standard));
    std::copy(im, im + n, record.measuredIm.GetRow(standard));
    // The list only grows, so standards may arrive in any order. Storing standard 2 first makes
    // three entries, of which 0 and 1 are fillers; measuredFlags tells which rows hold a
    // measurement.
    if (record.standardIds.size() <= standard)
        record.standardIds.resize(standard + 1);
    record.standardIds[standard] = standard;
    record.temperature = temperature;
    record.temperatureValid = true;
    standardTemperature = temperature;
    if (measuredFlags.size() <= standard)
        measuredFlags.resize(standard + 1, false);
    measuredFlags[standard] = true;
    return noError;
}

}  // namespace KVX_API
