#pragma once

// Who may open a file: the owner, group and access list that a file has, to be given to the
// file that takes its place, and the ones that let only this user open a new file until then.

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scramble::windows {

// Security attributes for a new file that only this process's user may open, whatever its
// directory would pass on to it; none where they cannot be made.
class this_user_only {
 public:
  this_user_only();
  this_user_only(const this_user_only&) = delete;
  this_user_only& operator=(const this_user_only&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return made_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> access_list_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool made_ = false;
};

// The owner, group and access list of a file, as it had them when they were read.
class file_security {
 public:
  // Nothing where they cannot be read.
  static std::optional<file_security> of(const std::wstring& path);

  // Gives them to the file at `path`; false where it cannot have them all.
  bool give_to(const std::wstring& path) const;

 private:
  struct local_freer {
    void operator()(void* memory) const noexcept { (void)::LocalFree(memory); }
  };
  std::unique_ptr<void, local_freer> descriptor_;
  PSID owner_ = nullptr;
  PSID group_ = nullptr;
  PACL access_list_ = nullptr;
  bool protected_ = false;  // the access list takes nothing from the directory
};

}  // namespace scramble::windows
