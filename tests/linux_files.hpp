#pragma once

// Helpers of the Linux tests: access control lists and other extended attributes, and
// commands that prepare files.

#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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

// Every extended attribute of `path` that this process can see, by name.
inline std::map<std::string, std::string> extended_attributes_of(
    const std::filesystem::path& path) {
  std::string names(65536, '\0');
  const ssize_t listed = ::listxattr(path.c_str(), names.data(), names.size());
  names.resize(listed < 0 ? 0 : static_cast<std::size_t>(listed));
  std::map<std::string, std::string> attributes;
  for (std::size_t start = 0; start < names.size(); start += std::strlen(&names[start]) + 1) {
    std::string value(65536, '\0');
    const ssize_t length = ::getxattr(path.c_str(), &names[start], value.data(), value.size());
    value.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    attributes[&names[start]] = value;
  }
  return attributes;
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
