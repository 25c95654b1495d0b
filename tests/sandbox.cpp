/*
 * Gives a test a randomly named directory that lasts from constructor to destructor. Names resolve
 * against its canonical root through operator/, for writing and reading alike. Listing walks the
 * tree and turns paths back into names with forward slashes, the form that create() takes.
 */
#include "sandbox.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Names are UTF-8 on every platform; a plain string would be taken as the ANSI code page on
// Windows.
fs::path as_path(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

std::string as_name(const fs::path& path) {
  const std::u8string name = path.generic_u8string();
  return std::string(name.begin(), name.end());
}

}  // namespace

fs::path sandbox::operator/(const std::string& name) const {
  return root_ / as_path(name);
}

sandbox::sandbox() : sandbox(fs::temp_directory_path()) {}

sandbox::sandbox(const fs::path& parent) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / ("scramble-test-" + std::to_string(random()));
    // False means that the name already exists, so another is tried; other failures throw.
    if (fs::create_directory(candidate)) {
      root_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("no fresh directory for the test");
}

sandbox::~sandbox() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void sandbox::create(const file_tree& tree) const {
  // The map's order puts "dir/" before "dir/file", so a listed directory exists before its files.
  // write() makes no parent directories itself.
  for (const auto& [name, content] : tree) {
    if (name.ends_with('/')) {
      fs::create_directories(*this / name);
    } else {
      write(name, content);
    }
  }
}

void sandbox::write(const std::string& name, const std::string& content) const {
  std::ofstream file(*this / name, std::ios::binary | std::ios::trunc);
  file << content;
  // Flushing brings out errors still held in the buffer, and a failed open shows here too.
  if (!file.flush()) {
    throw std::runtime_error("cannot write test file " + name);
  }
}

std::optional<std::string> sandbox::read(const std::string& name) const {
  std::ifstream file(*this / name, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  return std::move(content).str();
}

file_tree sandbox::contents() const {
  file_tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
    const std::string name = as_name(entry.path().lexically_relative(root_));
    // Links are tested first because is_directory() follows them and would list a link to a
    // directory as a directory.
    if (entry.is_symlink()) {
      tree[name] = "-> " + as_name(fs::read_symlink(entry.path()));
    } else if (entry.is_directory()) {
      tree[name + "/"] = "";
    } else {
      tree[name] = read(name).value_or("<unreadable>");
    }
  }
  return tree;
}
