#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// Names relative to a sandbox, mapped to their content. A name that ends in '/' is a
// directory.
using file_tree = std::map<std::string, std::string>;

// A fresh, empty directory that is removed with everything in it at the end of a test,
// in the temporary directory or in `parent`.
class sandbox {
 public:
  sandbox();
  explicit sandbox(const std::filesystem::path& parent);
  sandbox(const sandbox&) = delete;
  sandbox& operator=(const sandbox&) = delete;
  ~sandbox();

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::string& name) const;

  void create(const file_tree& tree) const;
  void write(const std::string& name, const std::string& content) const;
  std::optional<std::string> read(const std::string& name) const;

  // Everything the directory holds now, links listed by what they point to as "-> target".
  file_tree contents() const;

 private:
  std::filesystem::path root_;
};
