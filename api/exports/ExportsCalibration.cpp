// Calibration-constant file exports: thin forwarders to the connection's version record
// and the calibration object's constants.
#include <cstdint>

#include "api/connection/VersionInfo.hpp"
#include "api/exports/ExportSupport.hpp"
#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

KVX_EXPORT ReturnStatus GetCalibConstantFilesVersion(char** names, char** texts, int32_t* count)
{
    return guarded([&]() -> int {
        // withInstance passes a pointer that may be null, so the test for it is made here, ahead
        // of the argument checks.
        return withInstance([&](cDataManager* d) -> int {
            if (d == nullptr)
                return errorNotConnected;
            if (names == nullptr || texts == nullptr || count == nullptr)
                return errorParameter;
            KVXVersionInfo* info = d->GetVersionInfo();
            if (info == nullptr)
                return errorParameter;
            // The count goes through an unsigned local, so the caller's count changes only on
            // success; names and texts are handed on directly and have no such protection.
            std::uint32_t n = 0;
            const Status st = info->GetCalibConstantFileInfo(names, texts, &n);
            if (st == noError)
                *count = static_cast<int32_t>(n);
            return st;
        });
    });
}

KVX_EXPORT ReturnStatus GetCalibConstantFilesErrorString(char* text, int32_t size)
{
    return guarded([&]() -> int {
        return withInstance([&](cDataManager* d) -> int {
            if (d == nullptr)
                return errorNotConnected;
            CalibrationBase* cal = d->GetCalibration();
            // A missing calibration object and a missing constants object fold into one null, so
            // both answer errorParameter. The text and its size go on unchecked.
            CalibrationBaseConstants* constants = cal != nullptr ? cal->GetCalibrationConstants() : nullptr;
            if (constants == nullptr)
                return errorParameter;
            return constants->GetCalibConstantFilesErrorString(text, size);
        });
    });
}
