// The read and write loops and the length of a file, as windows/io.hpp describes them.

#include "windows/io.hpp"

#include <algorithm>

#include "windows/files.hpp"

namespace scramble::windows {
namespace {

// ReadFile and WriteFile count in DWORDs; a gigabyte a call stays well inside that.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

// The minimum is taken before the narrowing: 4 GiB remaining, cast directly, would become 0, which
// write_fully would take for a failed write. Clamped, it is 1 GiB, and the callers loop for the
// rest.
DWORD piece(std::size_t remaining) {
  return static_cast<DWORD>(std::min(remaining, max_transfer));
}

bool seek(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

std::size_t read_fully(HANDLE file, std::span<unsigned char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    DWORD count = 0;
    // A count of zero on success is the end of the file; either way the bytes already read still
    // count.
    if (!::ReadFile(file, buffer.data() + done, piece(buffer.size() - done), &count, nullptr) ||
        count == 0) {
      break;
    }
    done += count;
  }
  return done;
}

// Reads from the handle's current position, so it belongs right after read_fully on the same
// handle.
bool is_at_end(HANDLE file) {
  unsigned char extra;
  DWORD count = 0;
  return ::ReadFile(file, &extra, 1, &count, nullptr) && count == 0;
}

outcome write_fully(HANDLE file, std::span<const unsigned char> content) {
  while (!content.empty()) {
    DWORD count = 0;
    if (!::WriteFile(file, content.data(), piece(content.size()), &count, nullptr)) {
      return failure_of(step::write);
    }
    // Without this exit the loop would never end, as the content would not shrink.
    if (count == 0) {
      return {step::write, 0};
    }
    content = content.subspan(count);
  }
  return {};
}

// Seeking on each call lets a piece that failed partway be written again from its own start.
bool write_at(HANDLE file, std::span<const unsigned char> content, std::uint64_t offset) {
  return seek(file, offset) && write_fully(file, content);
}

bool set_length(HANDLE file, std::uint64_t length) {
  // SetEndOfFile cuts at the file position, so the seek must come first.
  return seek(file, length) && ::SetEndOfFile(file) != 0;
}

bool flush(HANDLE file) {
  return ::FlushFileBuffers(file) != 0;
}

}  // namespace scramble::windows
