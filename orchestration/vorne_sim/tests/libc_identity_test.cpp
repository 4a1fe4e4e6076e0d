/*
 * Checks that the reported C library identity is glibc with the version the running library itself
 * returns.
 */
#include "vorne/sim/libc_identity.hpp"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>

namespace {

TEST(LibcIdentity, ReportsTheRunningGnuLibrary) {
  const vorne::sim::LibcIdentity id = vorne::sim::libc_identity();
  EXPECT_EQ(id.id, "glibc");
  EXPECT_EQ(id.version, gnu_get_libc_version());
  EXPECT_FALSE(id.version.empty());
}

}  // namespace
