// The constructor table the instrument API creates the 300-family objects through.
#include "family300/hw/DataManager300.hpp"
#include "family300/hw/RFControl300.hpp"
#include "common/backend_factory.hpp"
#include "family300/FamilyContext300.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "family300/hw/cControlRegisters300.hpp"
#include "family300/hw/cDefinitions300.hpp"
#include "family300/alignment/cDiagnostics300.hpp"
#include "family300/hw/cHW300.hpp"

namespace {

// The eight types are bound by position as template arguments, so their order is part of the
// contract. The finished table is one constant object that lives as long as the library stays
// loaded.
const KVX_API::BackendExports kExports =
    KVX_API::MakeBackendExports<KVX300_API::FamilyContext300, KVX300_API::cHW300, KVX300_API::cCalibration300,
                                KVX300_API::DataManager300, KVX300_API::cDiagnostics300, KVX300_API::RFControl300,
                                KVX300_API::cControlRegisters300, KVX300_API::cDefinitions300>(KVX_API::kFamily300);

}  // namespace

// C linkage keeps the symbol name unmangled for a lookup by name, and default visibility exports
// it even from a build that hides symbols.
extern "C" __attribute__((visibility("default"))) const KVX_API::BackendExports* KVX300API_GetBackendExports(void)
{
    // The caller borrows this pointer and must not free it.
    return &kExports;
}
