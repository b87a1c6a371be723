// The family -> back-end lookup: the linked table by default, a given one instead, and a
// table of another revision or of another product family refused.
#include <gtest/gtest.h>

#include "rfcontrol/BackendTables.hpp"
#include "common/backend_factory.hpp"

namespace kvx::rftest {
namespace {

using KVX_API::BackendExports;
using KVX_API::BackendTables;

TEST(BackendTables, LinkedGivenAndMismatchedTables)
{
    BackendTables tables;
    const BackendExports* linked = KVX300API_GetBackendExports();
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(tables.For(KVX_API::kFamily300), linked);
    EXPECT_EQ(tables.For(KVX_API::kFamilyNotSet), nullptr);
    EXPECT_EQ(tables.For(99), nullptr);

    BackendExports own = *linked;
    tables.Use(KVX_API::kFamily300, &own);
    EXPECT_EQ(tables.For(KVX_API::kFamily300), &own);

    struct Case {
        std::uint32_t version;
        std::uint32_t size;
    };
    for (const Case c : {Case {KVX_API::kBackendTableVersion - 1, own.tableSize},
                         Case {KVX_API::kBackendTableVersion, own.tableSize - 8}, Case {0, 0}}) {
        own.tableVersion = c.version;
        own.tableSize = c.size;
        EXPECT_FALSE(BackendTables::Matches(own, KVX_API::kFamily300));
        EXPECT_EQ(tables.For(KVX_API::kFamily300), nullptr);
    }

    // A table of the right revision for another product family.
    own = *linked;
    EXPECT_TRUE(BackendTables::Matches(own, KVX_API::kFamily300));
    EXPECT_FALSE(BackendTables::Matches(own, KVX_API::kFamily500));
    tables.Use(KVX_API::kFamily500, &own);
    EXPECT_EQ(tables.For(KVX_API::kFamily500), nullptr);
    own.productFamily = KVX_API::kFamily500;
    EXPECT_EQ(tables.For(KVX_API::kFamily500), &own);
    EXPECT_EQ(tables.For(KVX_API::kFamily300), nullptr);

    tables.Use(KVX_API::kFamily300, nullptr);  // named as having none
    EXPECT_EQ(tables.For(KVX_API::kFamily300), nullptr);
}

}  // namespace
}  // namespace kvx::rftest
