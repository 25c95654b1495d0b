#pragma once

// Runs the built program as a user would, from a given working directory, and collects
// what it showed. Each platform has its own implementation.

#include <filesystem>
#include <string>
#include <vector>

struct run_result {
  int exit_status = -1;  // -1 when a signal ended the run
  int signal = 0;
  std::string out;
  std::string err;
};

run_result run_scramble(const std::filesystem::path& working_directory,
                        const std::vector<std::string>& arguments);
