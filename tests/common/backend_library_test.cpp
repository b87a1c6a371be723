// Objects of a separately linked back-end library, created through its exported
// table and used through the common interfaces by code outside it.
#include <gtest/gtest.h>

#include <memory>

#include "common/backend_factory.hpp"
#include "common/chw.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "common/product_interfaces.hpp"

extern "C" const KVX_API::BackendExports* kvx_test_backend_exports(void);

namespace {

using namespace KVX_API;

TEST(BackendLibrary, ObjectsFromTheLibraryWorkThroughTheInterfaces)
{
    const BackendExports* exports = kvx_test_backend_exports();
    ASSERT_NE(exports, nullptr);
    EXPECT_EQ(exports->productFamily, 1u);

    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    FamilyContext context;  // the table has no context of its own
    std::unique_ptr<cHW> hw(CreateBackendObject<cHW>(exports->hwLayout, exports->constructHW, context, dm, rf));
    ASSERT_NE(hw, nullptr);
    EXPECT_TRUE(hw->IsGNSSInstalled());  // the family's own answer
    EXPECT_EQ(hw->SetTgEnable(true), errorNotSupported);  // a base answer
    EXPECT_EQ(hw->GetHardwareCapabilities()->MaxFreq, 6.2e9);
    EXPECT_EQ(hw->GetLevelConstants().Values[9], 1e8);
    EXPECT_EQ(hw->GetRFControl(), &rf);

    std::unique_ptr<DataManagerProduct> ext(CreateBackendObject<DataManagerProduct>(
        exports->dataManagerProductLayout, exports->constructDataManagerProduct, context, rf, *hw, nullptr));
    ASSERT_NE(ext, nullptr);
    bool external = false;
    EXPECT_EQ(ext->GetExternalRefEnable(&external), 0);
    EXPECT_TRUE(external);
    bool allow = false;
    EXPECT_EQ(ext->AllowResetOnError(&allow), 0);  // base answer compiled into the library
    EXPECT_TRUE(allow);

    // Classes the library does not export have no constructor in its table.
    EXPECT_EQ(
        CreateBackendObject<RFControlProduct>(exports->rfControlProductLayout, exports->constructRFControlProduct, rf),
        nullptr);
}

}  // namespace
