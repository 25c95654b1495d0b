#pragma once

// What a Windows run found under the output's name, opened once for writing as `cat > OUTPUT`
// would open it: the state that the ways of writing it, declared in ways_of_writing.hpp, share.

#include <windows.h>

#include <string>
#include <utility>

#include "outcomes.hpp"
#include "windows/handle.hpp"

namespace scramble {

struct output {
 public:
  // A stream, or a missing file (without a handle).
  output(output_kind kind, std::wstring name, windows::unique_handle handle)
      : kind_(kind), name_(std::move(name)), handle_(std::move(handle)) {}
  // An existing file, with what it was when opened.
  output(std::wstring name, windows::unique_handle handle, windows::file_identity identity,
         const FILE_BASIC_INFO& basic_info);

  output_kind kind() const { return kind_; }
  // The name the directory holds for the file (its long name, in its own case, where a link
  // leads), in the form the system takes; as given for a missing file.
  const std::wstring& name() const { return name_; }
  HANDLE handle() const { return handle_.get(); }
  bool close() { return ::CloseHandle(handle_.release()) != 0; }
  const windows::file_identity& identity() const { return identity_; }
  const FILE_BASIC_INFO& basic_info() const { return basic_info_; }

 private:
  output_kind kind_;
  std::wstring name_;
  windows::unique_handle handle_;
  windows::file_identity identity_;
  FILE_BASIC_INFO basic_info_{};
};

}  // namespace scramble
