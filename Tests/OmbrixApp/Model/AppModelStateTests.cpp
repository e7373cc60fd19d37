/*
 * Checks that an AppModel built on its own, without the test fixture, starts on the open step with
 * default settings and no session.
 */
#include "Model/AppModel.hpp"

#include <gtest/gtest.h>

namespace fennik {
namespace {

TEST(AppModelState, StartsWithTheDefaults) {
    AppModel model;
    EXPECT_EQ(model.step(), Step::open);
    EXPECT_EQ(model.colorOverride(), -1);
    EXPECT_EQ(model.waveletAmounts(), FloatList(6, 1.0f));
    EXPECT_TRUE(model.batchAutoMode());
    EXPECT_FALSE(model.session());
}

} // namespace
} // namespace fennik
