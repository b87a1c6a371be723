/*
 * Checks the validity flag kept beside a cached number: it starts false, and the owner turns it on
 * after storing and off again.
 */
#include <gtest/gtest.h>

#include "api/connection/CachedValue.hpp"

namespace {

TEST(UsbCachedValue, ValidFlagFollowsTheOwner)
{
    KVX_API::CachedDouble d;
    EXPECT_FALSE(d.IsValid());
    d.value = 1.5e9;
    d.SetValid();
    EXPECT_TRUE(d.IsValid());
    EXPECT_DOUBLE_EQ(d.value, 1.5e9);
    d.Invalidate();
    EXPECT_FALSE(d.IsValid());
    EXPECT_DOUBLE_EQ(d.value, 1.5e9);  // invalidating keeps the last value
    KVX_API::CachedLong l;
    EXPECT_EQ(l.value, 0);
}

}  // namespace
