// What a run finds under the output's name on Windows, and three of the four ways of writing
// it: where it stands, as a new file, and replaced by an identical new file. The fourth, the
// rewrite in place, is in in_place.cpp.

#include <cstdint>
#include <vector>

#include "ways_of_writing.hpp"
#include "windows/causes.hpp"
#include "windows/files.hpp"
#include "windows/io.hpp"
#include "windows/new_file.hpp"
#include "windows/output.hpp"
#include "windows/output_calls.hpp"

namespace scramble {
namespace {

using windows::unique_handle;

// The attributes a new file can be given, read-only aside: an output that has it is refused.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                  FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// Why the output cannot be opened for writing, from how the open `failed`. A directory or a
// read-only file is refused for good, where another denial may pass.
outcome open_error(const std::wstring& name, outcome failed) {
  if (failed.cause() != ERROR_ACCESS_DENIED) {
    return failed;
  }
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {failed.failed_step(), ERROR_DIRECTORY};
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return {failed.failed_step(), ERROR_FILE_READ_ONLY};
  }
  return failed;
}

// Opened as `cat > OUTPUT` would open it, without truncating, following links, and shared with
// everyone, so that the replace can still move it.
unique_handle open_for_writing(const std::wstring& name, outcome& opened) {
  unique_handle file;
  opened = windows::retrying([&] {
    file = windows::own(::CreateFileW(name.c_str(), GENERIC_WRITE, windows::share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file ? outcome{} : open_error(name, windows::failure_of(step::open));
  });
  return file;
}

std::optional<std::wstring> final_name(HANDLE file, DWORD volume_form) {
  std::wstring name(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED | volume_form);
    if (length == 0) {
      return std::nullopt;
    }
    const bool fits = length < name.size();
    name.resize(length);  // too small: the size needed, with the terminating null
    if (fits) {
      return name;
    }
  }
  return std::nullopt;
}

// The drive of a full name, as in Z: or \\?\Z:, or "".
std::wstring drive_of(const std::wstring& name) {
  const std::size_t start = name.rfind(L"\\\\?\\", 0) == 0 ? 4 : 0;
  const bool has_drive =
      name.size() > start + 2 && name[start + 1] == L':' && name[start + 2] == L'\\';
  return has_drive ? name.substr(start, 2) : std::wstring();
}

// The file's path on its volume, after the drive of `given`.
std::optional<std::wstring> name_on_drive_of(const std::wstring& given, HANDLE file) {
  const std::wstring drive = drive_of(given);
  constexpr std::size_t longest = 32768;
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + longest * sizeof(wchar_t));
  auto* const info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (drive.empty() || !::GetFileInformationByHandleEx(file, FileNameInfo, info,
                                                       static_cast<DWORD>(buffer.size()))) {
    return std::nullopt;
  }
  return L"\\\\?\\" + drive + std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

// The name under which the directory holds the file that the handle reached: its long name in
// its own case, in the file's own directory when a link led to it, so that the replace keeps
// both. A name is only taken if it leads back to the very file, and the name as given is the
// last resort: Wine 8's GetFinalPathNameByHandleW fails for a path longer than MAX_PATH, and
// both it and the path on the drive lose a trailing dot or space.
std::optional<std::wstring> name_held(const std::wstring& given, HANDLE file,
                                      const windows::file_identity& identity) {
  for (const std::optional<std::wstring>& name :
       {final_name(file, VOLUME_NAME_DOS), name_on_drive_of(given, file), std::optional(given)}) {
    if (name && windows::identity_of(*name) == identity) {
      return name;
    }
  }
  return std::nullopt;
}

// A read-only file is refused, as the system refuses to write it; Wine lets its owner write it.
std::optional<output> existing_file(const std::wstring& given, unique_handle file) {
  const std::optional<windows::file_identity> identity = windows::identity_of(file.get());
  FILE_BASIC_INFO basic_info{};
  if (!identity ||
      !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic_info, sizeof basic_info) ||
      (basic_info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return std::nullopt;
  }
  const std::optional<std::wstring> name = name_held(given, file.get(), *identity);
  if (!name) {
    return std::nullopt;
  }
  return output(*name, std::move(file), *identity, basic_info);
}

// Gives the new file the output's attributes; zero times in `info` leave its times alone.
outcome takes_attributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO info{};
  info.FileAttributes =
      (attributes & kept_attributes) != 0 ? attributes & kept_attributes : FILE_ATTRIBUTE_NORMAL;
  return windows::outcome_of(
      ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0,
      step::give_attributes);
}

}  // namespace

output::output(std::wstring name, windows::unique_handle handle, windows::file_identity identity,
               const FILE_BASIC_INFO& basic_info)
    : kind_(output_kind::file),
      name_(std::move(name)),
      handle_(std::move(handle)),
      identity_(identity),
      basic_info_(basic_info) {}

void output_deleter::operator()(output* output) const noexcept {
  delete output;
}

output_ptr open_output(const wchar_t* path) {
  const std::optional<std::wstring> name = windows::system_name(path);
  if (!name) {
    return nullptr;
  }
  outcome opened;
  unique_handle file = open_for_writing(*name, opened);
  if (!file) {
    // A stream that does not exist yet has no file to be made as beside it: it is refused.
    if (opened.cause() == ERROR_FILE_NOT_FOUND && !windows::names_a_stream(*name)) {
      return output_ptr(new output(output_kind::missing, *name, nullptr));
    }
    return nullptr;
  }
  // Devices and pipes are decided on the very handle that is written: a second open would use
  // up the only instance of a pipe.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return output_ptr(new output(output_kind::descriptor, *name, std::move(file)));
  }
  std::optional<output> existing = existing_file(*name, std::move(file));
  return existing ? output_ptr(new output(std::move(*existing))) : nullptr;
}

output_kind kind_of(const output& output) {
  return output.kind();
}

std::optional<file_identity> identity_of(const output& output) {
  return output.kind() == output_kind::file ? std::optional(output.identity()) : std::nullopt;
}

bool write_where_it_stands(output& output, std::span<const unsigned char> content) {
  return windows::write_fully(output.handle(), content) && output.close();
}

// Flushed before it has the name, so that a power cut leaves the name absent or holding all of
// the content: a move that writes through does not write the file's data.
bool add_new_file(output& output, std::span<const unsigned char> content,
                  const windows::output_calls& calls) {
  windows::new_file addition(windows::directory_of(output.name()),
                             windows::new_file::purpose::new_file);
  return addition && windows::write_fully(addition.get(), content) && calls.flush(addition.get()) &&
         addition.move_to_free_name(output.name());
}

bool add_new_file(output& output, std::span<const unsigned char> content) {
  return add_new_file(output, content, windows::output_calls{});
}

namespace {

// Every name of a file that has more than one sees what is written to it, where a new file
// would take only one of them; where that cannot be told, as if it had more.
bool has_other_names(HANDLE file) {
  FILE_STANDARD_INFO info{};
  return !::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) ||
         info.NumberOfLinks > 1;
}

// What follows a step that `failed`.
replacement after(outcome failed) {
  return windows::what_follows(failed) == windows::after_failure::rewrite_in_place
             ? replacement::rewrite_in_place_instead
             : replacement::failed;
}

// The new file made identical to the output, but for its name: its attributes after the
// content, which may set the archive bit, and all of it on disk before it replaces the old.
outcome made_identical(const output& output, const windows::new_file& copy,
                       std::span<const unsigned char> content, const windows::output_calls& calls) {
  outcome done = windows::write_fully(copy.get(), content);
  if (done) {
    done = takes_attributes(copy.get(), output.basic_info().FileAttributes);
  }
  if (done) {
    done = windows::outcome_of(calls.flush(copy.get()), step::sync);
  }
  return done;
}

}  // namespace

replacement replace_with_identical_file(output& output, std::span<const unsigned char> content,
                                        const windows::output_calls& calls) {
  if (windows::names_a_stream(output.name()) || has_other_names(output.handle())) {
    return replacement::rewrite_in_place_instead;
  }
  windows::new_file copy(windows::directory_of(output.name()),
                         windows::new_file::purpose::replacement);
  if (!copy) {
    return after(copy.creation());
  }
  if (const outcome made = made_identical(output, copy, content, calls); !made) {
    return after(made);
  }
  switch (copy.replace(output.name(), output.identity(), calls.replace)) {
    case windows::replace_result::replaced:
      return replacement::done;
    case windows::replace_result::refused:
      return replacement::rewrite_in_place_instead;
    case windows::replace_result::failed:
      break;
  }
  return replacement::failed;
}

replacement replace_with_identical_file(output& output, std::span<const unsigned char> content) {
  return replace_with_identical_file(output, content, windows::output_calls{});
}

bool another_file_holds_exactly(const output& output, std::span<const unsigned char> content) {
  // A link that has taken the name is not followed: it is not a file that holds the bytes.
  const unique_handle reader = windows::own(
      ::CreateFileW(output.name().c_str(), GENERIC_READ, windows::share_all, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  const std::optional<windows::file_identity> identity =
      reader ? windows::identity_of(reader.get()) : std::nullopt;
  LARGE_INTEGER size;
  if (!identity || *identity == output.identity() ||
      ::GetFileType(reader.get()) != FILE_TYPE_DISK || !::GetFileSizeEx(reader.get(), &size) ||
      static_cast<std::uint64_t>(size.QuadPart) != content.size()) {
    return false;
  }
  return reads_exactly(content,
                       [&](std::span<unsigned char> piece) {
                         return windows::read_fully(reader.get(), piece);
                       }) &&
         windows::is_at_end(reader.get());
}

}  // namespace scramble
