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
#include <vector>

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

// A command that runs the command after it where /proc is an empty tmpfs, in a mount namespace
// of its own. Only /proc is made private there, so that the tmpfs is seen nowhere else: in a
// chroot, / is no mount point whose propagation could be changed.
inline std::vector<std::string> hiding_proc() {
  return {"/usr/bin/unshare",
          "--mount",
          "--propagation",
          "unchanged",
          "sh",
          "-c",
          "mount --make-rprivate /proc && mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
}

// Whether hiding_proc() runs here: it needs unshare, root and mount namespaces.
inline bool can_hide_proc() {
  if (!std::filesystem::exists("/usr/bin/unshare")) {
    return false;
  }
  std::string command;
  for (const std::string& word : hiding_proc()) {
    command += " '" + word + "'";
  }
  return run_command(command + " true");
}

// A path as one word of a shell command.
inline std::string quoted(const std::filesystem::path& path) {
  std::string result = "'";
  result += path.string();
  result += '\'';
  return result;
}
