// The constructor table the instrument API creates the 500/600-family objects through.
#include "common/backend_factory.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "family500/hw/DataManager500.hpp"
#include "family500/hw/RFControl500.hpp"
#include "family500/hw/cControlRegisters500.hpp"
#include "family500/hw/cDefinitions500.hpp"
#include "family500/hw/cHW500.hpp"

namespace {

using namespace KVX_API;
using namespace KVX500_API;

cHW* constructHW(void* storage, DataManagerBase& dm, RFControlBase& rf)
{
    return ConstructInPlace<cHW500>(storage, dm, rf);
}

CalibrationBase* constructCalibration(void* storage, DataManagerBase& dm, RFControlBase& rf, cHW& hw,
                                      cUSBControlBase& usb, IQConsumerInterface& iq)
{
    return ConstructInPlace<cCalibration500>(storage, dm, rf, hw, usb, iq);
}

DataManagerProduct* constructDataManagerProduct(void* storage, RFControlBase& rf, cHW& hw, CalibrationBase* cal)
{
    return ConstructInPlace<DataManager500>(storage, rf, hw, cal);
}

DiagnosticsBase* constructDiagnostics(void* storage, DataManagerBase& dm, RFControlBase& rf, IQConsumer& iq)
{
    return ConstructInPlace<cDiagnostics500>(storage, dm, rf, iq);
}

RFControlProduct* constructRFControlProduct(void* storage, RFControlBase& rf)
{
    return ConstructInPlace<RFControl500>(storage, rf);
}

cControlRegisters* constructControlRegisters(void* storage)
{
    return ConstructInPlace<cControlRegisters500>(storage);
}

cDefinitions* constructDefinitions(void* storage)
{
    return ConstructInPlace<cDefinitions500>(storage);
}

const BackendExports kExports = [] {
    BackendExports e{};
    e.productFamily = kFamily500;
    e.hwLayout = LayoutOf<cHW500>();
    e.constructHW = &constructHW;
    e.calibrationLayout = LayoutOf<cCalibration500>();
    e.constructCalibration = &constructCalibration;
    e.dataManagerProductLayout = LayoutOf<DataManager500>();
    e.constructDataManagerProduct = &constructDataManagerProduct;
    e.diagnosticsLayout = LayoutOf<cDiagnostics500>();
    e.constructDiagnostics = &constructDiagnostics;
    e.rfControlProductLayout = LayoutOf<RFControl500>();
    e.constructRFControlProduct = &constructRFControlProduct;
    e.controlRegistersLayout = LayoutOf<cControlRegisters500>();
    e.constructControlRegisters = &constructControlRegisters;
    e.definitionsLayout = LayoutOf<cDefinitions500>();
    e.constructDefinitions = &constructDefinitions;
    return e;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) const KVX_API::BackendExports* KVX500API_GetBackendExports(void)
{
    return &kExports;
}
