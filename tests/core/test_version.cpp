/*
 * Pins the version string, two enum numbers and the backend bound, so that changing any of these
 * values fails a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "soravel/types.hpp"
#include "soravel/version.hpp"

TEST(Version, MatchesModuleVersion) { EXPECT_EQ(std::string(soravel::version()), "0.22.0"); }

TEST(SharedEnums, ValuesAreStable) {
  EXPECT_EQ(static_cast<int>(soravel::SolverStatus::COLLISION_VIOLATED), 9);
  EXPECT_EQ(static_cast<int>(soravel::TaskType::CENTROIDAL_MOMENTUM), 6);
  EXPECT_EQ(soravel::kFiniteBackendBound, 1e10);
}
