#pragma once
// How the instrument API creates the objects of a family back-end. Each back-end
// library exports one C-linkage function that returns its table of constructors; the
// caller allocates storage of the size the table gives, the table's function runs the
// family constructor in it, and the object is later deleted through its virtual
// destructor. KVX_API calls the back-ends only through these tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/family_context.hpp"
#include "common/family_types.hpp"

namespace KVX_API {

// Storage one exported class needs: its size. Alignment never exceeds what plain
// operator new gives, so a delete through the virtual destructor frees it exactly.
struct BackendObjectLayout {
    std::size_t size;
};

// Constructors run in place; each returns the object as its interface type. The context
// of a connection is made first and handed to the objects of that connection.
using ConstructContextFn = FamilyContext* (*)(void* storage, RFControlBase& rfControl);
using ConstructHWFn = cHW* (*)(void* storage, FamilyContext& context, DataManagerBase& dataManager,
                               RFControlBase& rfControl);
using ConstructCalibrationFn = CalibrationBase* (*)(void* storage, FamilyContext& context, DataManagerBase& dataManager,
                                                    RFControlBase& rfControl, cHW& hw, cUSBControlBase& usbControl,
                                                    IQConsumerInterface& iqConsumer);
// The 300 family's extension takes the calibration object; the 500/600 family's
// extension is created before it exists and gets null.
using ConstructDataManagerProductFn = DataManagerProduct* (*)(void* storage, FamilyContext& context,
                                                              RFControlBase& rfControl, cHW& hw,
                                                              CalibrationBase* calibration);
// The self tests see the IQ block consumer through the back-ends' view of it.
using ConstructDiagnosticsFn = DiagnosticsBase* (*)(void* storage, FamilyContext& context, DataManagerBase& dataManager,
                                                    RFControlBase& rfControl, IQConsumerInterface& iqConsumer);
using ConstructRFControlProductFn = RFControlProduct* (*)(void* storage, RFControlBase& rfControl);
using ConstructControlRegistersFn = cControlRegisters* (*)(void* storage);
using ConstructDefinitionsFn = cDefinitions* (*)(void* storage);

// Raised whenever this table or a family interface changes (their virtual slots are
// called across the library boundary by position): a back-end built against another
// revision is refused rather than called.
inline constexpr std::uint32_t kBackendTableVersion = 5;

// The exported classes of one back-end. The first two fields are stamped by the header
// the back-end was built with. A table without a context constructor (a test's own) gets
// a bare context.
struct BackendExports {
    std::uint32_t tableVersion = kBackendTableVersion;
    std::uint32_t tableSize = sizeof(BackendExports);
    std::uint32_t productFamily;  // FamilyId
    BackendObjectLayout contextLayout;
    ConstructContextFn constructContext;
    BackendObjectLayout hwLayout;
    ConstructHWFn constructHW;
    BackendObjectLayout calibrationLayout;
    ConstructCalibrationFn constructCalibration;
    BackendObjectLayout dataManagerProductLayout;
    ConstructDataManagerProductFn constructDataManagerProduct;
    BackendObjectLayout diagnosticsLayout;
    ConstructDiagnosticsFn constructDiagnostics;
    BackendObjectLayout rfControlProductLayout;
    ConstructRFControlProductFn constructRFControlProduct;
    BackendObjectLayout controlRegistersLayout;
    ConstructControlRegistersFn constructControlRegisters;
    BackendObjectLayout definitionsLayout;
    ConstructDefinitionsFn constructDefinitions;
};

using GetBackendExportsFn = const BackendExports* (*)();

// Back-end side: layout of a family class and its constructor run in place.
template <class Derived> constexpr BackendObjectLayout LayoutOf()
{
    static_assert(alignof(Derived) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "storage comes from plain operator new");
    return BackendObjectLayout {sizeof(Derived)};
}

template <class Derived, class... Args> Derived* ConstructInPlace(void* storage, Args&&... args)
{
    return ::new (storage) Derived(static_cast<Args&&>(args)...);
}

// Back-end side: the table of one family's classes, each built in place. Context is the
// family's own context: the table made it, so the constructors take it back by its type.
template <class Context, class HW, class Calibration, class DataManagerProductT, class Diagnostics,
          class RFControlProductT, class ControlRegisters, class Definitions>
BackendExports MakeBackendExports(std::uint32_t family)
{
    BackendExports e {};
    e.productFamily = family;
    e.contextLayout = LayoutOf<Context>();
    e.constructContext = [](void* storage, RFControlBase& rf) -> FamilyContext* {
        return ConstructInPlace<Context>(storage, rf);
    };
    e.hwLayout = LayoutOf<HW>();
    e.constructHW = [](void* storage, FamilyContext& context, DataManagerBase& dm, RFControlBase& rf) -> cHW* {
        return ConstructInPlace<HW>(storage, static_cast<Context&>(context), dm, rf);
    };
    e.calibrationLayout = LayoutOf<Calibration>();
    e.constructCalibration = [](void* storage, FamilyContext& context, DataManagerBase& dm, RFControlBase& rf, cHW& hw,
                                cUSBControlBase& usb, IQConsumerInterface& iq) -> CalibrationBase* {
        return ConstructInPlace<Calibration>(storage, static_cast<Context&>(context), dm, rf, hw, usb, iq);
    };
    e.dataManagerProductLayout = LayoutOf<DataManagerProductT>();
    e.constructDataManagerProduct = [](void* storage, FamilyContext& context, RFControlBase& rf, cHW& hw,
                                       CalibrationBase* cal) -> DataManagerProduct* {
        return ConstructInPlace<DataManagerProductT>(storage, static_cast<Context&>(context), rf, hw, cal);
    };
    e.diagnosticsLayout = LayoutOf<Diagnostics>();
    e.constructDiagnostics = [](void* storage, FamilyContext& context, DataManagerBase& dm, RFControlBase& rf,
                                IQConsumerInterface& iq) -> DiagnosticsBase* {
        return ConstructInPlace<Diagnostics>(storage, static_cast<Context&>(context), dm, rf, iq);
    };
    e.rfControlProductLayout = LayoutOf<RFControlProductT>();
    e.constructRFControlProduct = [](void* storage, RFControlBase& rf) -> RFControlProduct* {
        return ConstructInPlace<RFControlProductT>(storage, rf);
    };
    e.controlRegistersLayout = LayoutOf<ControlRegisters>();
    e.constructControlRegisters = [](void* storage) -> cControlRegisters* {
        return ConstructInPlace<ControlRegisters>(storage);
    };
    e.definitionsLayout = LayoutOf<Definitions>();
    e.constructDefinitions = [](void* storage) -> cDefinitions* { return ConstructInPlace<Definitions>(storage); };
    return e;
}

// Instrument API side: allocates zero-filled storage of the exported size and runs the
// exported constructor in it. A constructor that throws has its storage freed before
// the exception propagates. The object is deleted with plain delete through its
// virtual destructor.
template <class Interface, class Construct, class... Args>
Interface* CreateBackendObject(BackendObjectLayout layout, Construct construct, Args&&... args)
{
    if (construct == nullptr || layout.size == 0)
        return nullptr;
    void* storage = ::operator new(layout.size);
    std::memset(storage, 0, layout.size);
    // Where the constructor is inlined here, the compiler takes the fill for a store made
    // dead by the object's construction and drops it (members then hold whatever the heap
    // held before). The empty statement may read the storage, so the fill stays.
    asm volatile("" : "+r"(storage) : : "memory");
    try {
        return construct(storage, static_cast<Args&&>(args)...);
    } catch (...) {
        ::operator delete(storage);
        throw;
    }
}

}  // namespace KVX_API

// Exported by the back-end libraries: the table of the family's constructors.
extern "C" {
const KVX_API::BackendExports* KVX300API_GetBackendExports(void);
const KVX_API::BackendExports* KVX500API_GetBackendExports(void);
}
