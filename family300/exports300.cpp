// The constructor table the instrument API creates the 300-family objects through.
#include "DataManager300.hpp"
#include "RFControl300.hpp"
#include "backend_factory.hpp"
#include "cCalibration300.hpp"
#include "cControlRegisters300.hpp"
#include "cDefinitions300.hpp"
#include "cDiagnostics300.hpp"
#include "cHW300.hpp"

namespace {

using namespace KVX_API;
using namespace KVX300_API;

cHW* constructHW(void* storage, DataManagerBase& dm, RFControlBase& rf)
{
    return ConstructInPlace<cHW300>(storage, dm, rf);
}

CalibrationBase* constructCalibration(void* storage, DataManagerBase& dm, RFControlBase& rf, cHW& hw,
                                      cUSBControlBase& usb, IQConsumerInterface& iq)
{
    return ConstructInPlace<cCalibration300>(storage, dm, rf, hw, usb, iq);
}

DataManagerProduct* constructDataManagerProduct(void* storage, RFControlBase& rf, cHW& hw, CalibrationBase* cal)
{
    return ConstructInPlace<DataManager300>(storage, rf, hw, cal);
}

DiagnosticsBase* constructDiagnostics(void* storage, DataManagerBase& dm, RFControlBase& rf, IQConsumer& iq)
{
    return ConstructInPlace<cDiagnostics300>(storage, dm, rf, iq);
}

RFControlProduct* constructRFControlProduct(void* storage, RFControlBase& rf)
{
    return ConstructInPlace<RFControl300>(storage, rf);
}

cControlRegisters* constructControlRegisters(void* storage)
{
    return ConstructInPlace<cControlRegisters300>(storage);
}

cDefinitions* constructDefinitions(void* storage)
{
    return ConstructInPlace<cDefinitions300>(storage);
}

const BackendExports kExports = [] {
    BackendExports e{};
    e.productFamily = 0;
    e.hwLayout = LayoutOf<cHW300>();
    e.constructHW = &constructHW;
    e.calibrationLayout = LayoutOf<cCalibration300>();
    e.constructCalibration = &constructCalibration;
    e.dataManagerProductLayout = LayoutOf<DataManager300>();
    e.constructDataManagerProduct = &constructDataManagerProduct;
    e.diagnosticsLayout = LayoutOf<cDiagnostics300>();
    e.constructDiagnostics = &constructDiagnostics;
    e.rfControlProductLayout = LayoutOf<RFControl300>();
    e.constructRFControlProduct = &constructRFControlProduct;
    e.controlRegistersLayout = LayoutOf<cControlRegisters300>();
    e.constructControlRegisters = &constructControlRegisters;
    e.definitionsLayout = LayoutOf<cDefinitions300>();
    e.constructDefinitions = &constructDefinitions;
    return e;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) const KVX_API::BackendExports* KVX300API_GetBackendExports(void)
{
    return &kExports;
}
