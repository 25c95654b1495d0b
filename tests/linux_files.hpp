#pragma once

// Helpers of the Linux tests: access control lists, and commands that prepare files.

#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

inline std::optional<std::string> access_list_of(const std::filesystem::path& path) {
  std::string value(4096, '\0');
  const ssize_t length =
      ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
  if (length < 0) {
    return std::nullopt;
  }
  value.resize(static_cast<std::size_t>(length));
  return value;
}

inline bool run_command(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A path as one word of a shell command.
inline std::string quoted(const std::filesystem::path& path) {
  std::string result = "'";
  result += path.string();
  result += '\'';
  return result;
}
