// The hardware-configuration override file's switch: no connection check; without a
// connection object (or without an override file, as in simulation) it does nothing.
#include "api/exports/ExportSupport.hpp"

using namespace KVX_API;

KVX_EXPORT void SetHwConfigFileEnable(bool enable)
{
    try {
        exports::withInstance([&](cDataManager* d) {
            if (d != nullptr)
                d->SetHwConfigFileEnable(enable);
        });
    } catch (...) {
    }
}
