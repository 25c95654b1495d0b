#pragma once

// What the program keeps of a file that it holds open: the handle, closed with its owner, and
// the file's identity, which tells it from any file that later takes its name.

#include <windows.h>

#include <memory>

#include "file_identity.hpp"

namespace scramble::windows {

struct handle_closer {
  void operator()(HANDLE handle) const noexcept { (void)::CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

using scramble::file_identity;

}  // namespace scramble::windows
