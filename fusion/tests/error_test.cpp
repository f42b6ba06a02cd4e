/*
 * Pins the text of the error returned when a custom strategy is fused without a runtime registry.
 */
#include <gtest/gtest.h>

#include "vantu/fusion/error.hpp"

namespace vantu {
namespace {

TEST(FusionError, DisplayText) {
    EXPECT_EQ(FusionError::custom_requires_runtime("my_rrf").to_string(),
              "custom strategy 'my_rrf' requires runtime FusionRegistry dispatch");
}

}  // namespace
}  // namespace vantu
