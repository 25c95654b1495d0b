#pragma once

// What every run shows besides its files: its status and its output, and never a word on
// standard error.

#include <gtest/gtest.h>

#include <string>

#include "launcher.hpp"

inline void expect_clean_success(const run_result& result) {
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

inline void expect_clean_failure(const run_result& result, const std::string& message) {
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, message);
  EXPECT_EQ(result.err, "");
}
