// Creating back-end objects through an exported constructor table: zero-filled
// storage of the exported size, construction in place, deletion through the virtual
// destructor, and no leak when a constructor throws.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/backend_factory.hpp"
#include "common/chw.hpp"
#include "common/definitions.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "common/product_interfaces.hpp"

namespace {

using namespace KVX_API;

// Counts runs of the TestHW destructor. It is shared by the whole test program, so a test that
// reads it sets it to 0 first.
int g_destroyed = 0;

class TestHW : public cHW {
public:
    // Keeps rf by reference, so the caller's object has to outlive this one; GetRFControl later
    // hands back the same address.
    TestHW(DataManagerBase& dm, RFControlBase& rf) : cHW(dm), rf_(rf) {}
    ~TestHW() override { ++g_destroyed; }
    RFControlBase* GetRFControl() override { return &rf_; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return &freq_; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return &ref_; }
    LevelConstants GetLevelConstants() override { return {}; }
    HardwareCapabilities* GetHardwareCapabilities() override { return &caps_; }
    // Left to the zero fill on purpose: no initializer, the constructor does not set it.
    std::uint32_t untouchedByConstructor;

private:
    RFControlBase& rf_;
    CenterFreqSettings freq_ {};
    RefLevelSettings ref_ {};
    HardwareCapabilities caps_ {};
};

class ThrowingDefinitions : public cDefinitions {
public:
    ThrowingDefinitions() { throw std::runtime_error("board not supported"); }
};

class TestDefinitions : public cDefinitions {
public:
    TestDefinitions()
    {
        MaxTemperature = 70.0;
        ProductFamily = 1;
    }
    const char* GetDefaultModelName() override { return "TEST-1"; }
};

// The unnamed FamilyContext is not used here, but it has to stay in the parameter list so that the
// function fits the constructHW entry of the table.
cHW* constructTestHW(void* storage, FamilyContext&, DataManagerBase& dm, RFControlBase& rf)
{
    return ConstructInPlace<TestHW>(storage, dm, rf);
}
cDefinitions* constructTestDefinitions(void* storage) { return ConstructInPlace<TestDefinitions>(storage); }
cDefinitions* constructThrowingDefinitions(void* storage) { return ConstructInPlace<ThrowingDefinitions>(storage); }

// The empty braces on e clear the entries that are not assigned below. constructRFControlProduct
// therefore stays null, which MissingConstructorGivesNoObject depends on.
const BackendExports kExports = [] {
    BackendExports e {};
    e.productFamily = 1;
    // Layout and constructor must name the same class, because the storage is obtained from the
    // layout before the constructor builds in it.
    e.hwLayout = LayoutOf<TestHW>();
    e.constructHW = &constructTestHW;
    e.definitionsLayout = LayoutOf<TestDefinitions>();
    e.constructDefinitions = &constructTestDefinitions;
    return e;
}();

TEST(BackendFactory, ObjectIsBuiltInZeroedStorageAndDeletedThroughItsInterface)
{
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    g_destroyed = 0;
    FamilyContext context;
    // The arguments after the constructor are passed on to constructTestHW behind the storage
    // pointer, in the same order as its parameters.
    cHW* hw = CreateBackendObject<cHW>(kExports.hwLayout, kExports.constructHW, context, dm, rf);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(&hw->DataManager, &dm);
    EXPECT_EQ(hw->HwConfigFile, nullptr);
    EXPECT_EQ(hw->GetRFControl(), &rf);
    // The cast is valid because constructTestHW built a TestHW. No constructor writes this member,
    // so the 0 can only come from the zero fill.
    EXPECT_EQ(static_cast<TestHW*>(hw)->untouchedByConstructor, 0u);
    // The static type is cHW, so the count reaches 1 only if the destructor is dispatched
    // virtually.
    delete hw;
    EXPECT_EQ(g_destroyed, 1);
}

TEST(BackendFactory, DefinitionsThroughTheTable)
{
    std::unique_ptr<cDefinitions> defs(
        CreateBackendObject<cDefinitions>(kExports.definitionsLayout, kExports.constructDefinitions));
    ASSERT_NE(defs, nullptr);
    EXPECT_EQ(defs->ProductFamily, 1u);
    EXPECT_EQ(defs->MaxTemperature, 70.0);
    EXPECT_STREQ(defs->GetDefaultModelName(), "TEST-1");
}

TEST(BackendFactory, ThrowingConstructorFreesItsStorage)
{
    const BackendObjectLayout layout = LayoutOf<ThrowingDefinitions>();
    // ThrowingDefinitions is not in kExports, so its layout and constructor are passed directly.
    // The exception has to reach the caller with its own type.
    EXPECT_THROW(CreateBackendObject<cDefinitions>(layout, &constructThrowingDefinitions), std::runtime_error);
    // A leak would be reported by the address-sanitizer build.
}

TEST(BackendFactory, MissingConstructorGivesNoObject)
{
    // A back-end without a given class (for example no calibration object) leaves the
    // entry empty.
    kvx::fakes::FakeRFControl rf;
    EXPECT_EQ(
        CreateBackendObject<RFControlProduct>(kExports.rfControlProductLayout, kExports.constructRFControlProduct, rf),
        nullptr);
}

}  // namespace
