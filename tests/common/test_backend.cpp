// A back-end library in miniature: a shared library that carries the common base
// classes and exports its constructor table under C linkage, as the family libraries do.
#include "common/backend_factory.hpp"
#include "common/chw.hpp"
#include "common/product_interfaces.hpp"

namespace {

using namespace KVX_API;

// The settings and capabilities are members and are handed out by pointer, so those pointers last
// only as long as this object. The hardware access is held by reference and must outlive it.
class MiniHW : public cHW {
public:
    MiniHW(DataManagerBase& dm, RFControlBase& rf) : cHW(dm), rf_(rf) { caps_.MaxFreq = 6.2e9; }
    RFControlBase* GetRFControl() override { return &rf_; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return &freq_; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return &ref_; }
    LevelConstants GetLevelConstants() override
    {
        return {{-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, -10.0, 5.3, -10.7, 1e8}};
    }
    HardwareCapabilities* GetHardwareCapabilities() override { return &caps_; }
    bool IsGNSSInstalled() override { return true; }

private:
    RFControlBase& rf_;
    CenterFreqSettings freq_ {};
    RefLevelSettings ref_ {};
    HardwareCapabilities caps_ {};
};

class MiniDataManagerProduct : public DataManagerProduct {
public:
    Status GetExternalRefEnable(bool* enabled) override
    {
        *enabled = true;
        return 0;
    }
};

// Builds the object in the caller's storage, which must fit the layout the table gives as
// hwLayout.
cHW* constructHW(void* storage, FamilyContext&, DataManagerBase& dm, RFControlBase& rf)
{
    return ConstructInPlace<MiniHW>(storage, dm, rf);
}

DataManagerProduct* constructDataManagerProduct(void* storage, FamilyContext&, RFControlBase&, cHW&, CalibrationBase*)
{
    return ConstructInPlace<MiniDataManagerProduct>(storage);
}

// The empty braces give entries not assigned below a defined value. The table has static storage,
// so its address holds while the library stays loaded.
const BackendExports kExports = [] {
    BackendExports e {};
    e.productFamily = 1;
    e.hwLayout = LayoutOf<MiniHW>();
    e.constructHW = &constructHW;
    e.dataManagerProductLayout = LayoutOf<MiniDataManagerProduct>();
    e.constructDataManagerProduct = &constructDataManagerProduct;
    return e;
}();

}  // namespace

// C linkage keeps the symbol name unmangled for lookup by name, and default visibility exports it
// even if the library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const KVX_API::BackendExports* kvx_test_backend_exports(void)
{
    return &kExports;
}
