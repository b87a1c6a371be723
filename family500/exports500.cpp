// The constructor table the instrument API creates the 500/600-family objects through.
#include "common/backend_factory.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "family500/hw/DataManager500.hpp"
#include "family500/hw/RFControl500.hpp"
#include "family500/hw/cControlRegisters500.hpp"
#include "family500/hw/cDefinitions500.hpp"
#include "family500/hw/cHW500.hpp"

namespace {

// The order of the template arguments is the contract with MakeBackendExports. The object lives at
// namespace scope, so its address stays valid while the library is loaded.
const KVX_API::BackendExports kExports =
    KVX_API::MakeBackendExports<KVX500_API::FamilyContext500, KVX500_API::cHW500, KVX500_API::cCalibration500,
                                KVX500_API::DataManager500, KVX500_API::cDiagnostics500, KVX500_API::RFControl500,
                                KVX500_API::cControlRegisters500, KVX500_API::cDefinitions500>(KVX_API::kFamily500);

}  // namespace

// C linkage keeps the symbol's name unmangled for lookup by name, and default visibility exports
// it even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) const KVX_API::BackendExports* KVX500API_GetBackendExports(void)
{
    return &kExports;
}
