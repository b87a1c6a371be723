// VNA exports: the instrument's VNA frequency range and resolution.
#include "api/exports/ExportSupport.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

KVX_EXPORT ReturnStatus VNA_GetFreqResolution(double* resolution)
{
    return withConnection([&](cDataManager& d) { return d.GetVNAFreqResolution(resolution); });
}

KVX_EXPORT ReturnStatus VNA_GetMinMaxFreq(double* minFreq, double* maxFreq)
{
    return withConnection([&](cDataManager& d) { return d.GetVNAMinMaxFreq(minFreq, maxFreq); });
}
