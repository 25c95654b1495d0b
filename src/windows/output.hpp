#pragma once

// The Windows side of a run, for write_output.cpp: what stands under the output's name, opened
// once for writing as `cat > OUTPUT` would open it, and the four ways of writing it. Included
// through write_output.hpp, which defines the two enumerations declared here.

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "windows/handle.hpp"

namespace scramble {

enum class output_kind;
enum class replacement;

class output {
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

std::optional<output> open_output(const wchar_t* path);
bool write_where_it_stands(output& output, std::span<const unsigned char> content);
bool add_new_file(output& output, std::span<const unsigned char> content);
replacement replace_with_identical_file(output& output, std::span<const unsigned char> content);
bool rewrite_in_place(output& output, std::span<const unsigned char> content);

}  // namespace scramble
