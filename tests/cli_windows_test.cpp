// Ways to make a run fail, and names, that are Windows' own.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "expected.hpp"
#include "launcher_windows.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using expected::scrambled;

const std::string text = "Some text that must never be lost.\n";

// ファイル表.txt, in UTF-8 for the command line and in Shift_JIS as the message shows it.
// The last byte of 表 in Shift_JIS is a backslash.
const std::string japanese_name =
    "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE8\xA1\xA8.txt";
const std::string japanese_name_shift_jis = "\x83\x74\x83\x40\x83\x43\x83\x8B\x95\x5C.txt";

std::string utf8(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

// A file held open by the test, as another program would hold it.
class holder {
 public:
  holder(const fs::path& path, DWORD sharing)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot hold " + utf8(path));
    }
  }
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  ~holder() { release(); }

  void release() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }
  }

 private:
  HANDLE handle_;
};

// The names in a directory, as the system lists them, where std::filesystem would strip a
// trailing dot or space from a name it then opens.
std::set<std::wstring> names_in(const std::wstring& directory) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &found);
  for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(search, &found)) {
    if (std::wstring(found.cFileName) != L"." && std::wstring(found.cFileName) != L"..") {
      names.insert(found.cFileName);
    }
  }
  if (search != INVALID_HANDLE_VALUE) {
    ::FindClose(search);
  }
  return names;
}

bool temporary_file_exists(const sandbox& box) {
  const std::set<std::wstring> names = names_in(box.path().wstring());
  return std::any_of(names.begin(), names.end(),
                     [](const std::wstring& name) { return name.starts_with(L".scrmb"); });
}

bool write_file(const std::wstring& path, const std::string& content) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD count = 0;
  const bool written =
      file != INVALID_HANDLE_VALUE &&
      ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &count, nullptr) &&
      count == content.size();
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
  }
  return written;
}

std::optional<std::string> read_file(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  DWORD count = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    content.append(buffer, count);
  }
  ::CloseHandle(file);
  return content;
}

// Whether both names reach one file, by its number within its volume.
bool same_file(const fs::path& first, const fs::path& second) {
  const auto index = [](const fs::path& path) -> std::optional<std::uint64_t> {
    const HANDLE file =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
    }
    return known ? std::optional(std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow)
                 : std::nullopt;
  };
  const auto a = index(first);
  return a && a == index(second);
}

// A symbolic link at `link` to `target`, a relative path, where one can be made: Wine 8's
// CreateSymbolicLinkW reports success and makes nothing, so under Wine the host makes it.
// Removed first, before the sandbox: the C runtime cannot remove a link under Wine once its
// target is gone.
class symbolic_link {
 public:
  symbolic_link(const sandbox& box, const std::string& link, const std::string& target)
      : at_(box / link), host_(host_path(at_)) {
    made_ = (::CreateSymbolicLinkW(at_.c_str(), fs::path(target).make_preferred().c_str(),
                                   SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
             fs::exists(at_)) ||
            (host_ && run_on_host("/bin/ln", {"-s", target, *host_}) && fs::exists(at_));
  }
  symbolic_link(const symbolic_link&) = delete;
  symbolic_link& operator=(const symbolic_link&) = delete;
  ~symbolic_link() {
    if (made_ && !(host_ && run_on_host("/bin/rm", {*host_}))) {
      ::DeleteFileW(at_.c_str());
    }
  }

  bool made() const { return made_; }

 private:
  fs::path at_;
  std::optional<std::string> host_;
  bool made_ = false;
};

// Six nested directories of 50 letters each in a sandbox, so that a file in the innermost one
// has a full path of more than 300 characters. The C runtime's file handling cannot reach it
// (under Wine too), so the test makes, reads and removes it with names in the long form.
class deep_directory {
 public:
  explicit deep_directory(const sandbox& box)
      : path_(L"\\\\?\\" + fs::path(box.path()).make_preferred().wstring()) {
    for (char letter = 'a'; letter < 'g'; ++letter) {
      relative_ += std::string(50, letter) + "/";
      path_ += L"\\" + std::wstring(50, static_cast<wchar_t>(letter));
      if (!::CreateDirectoryW(path_.c_str(), nullptr)) {
        throw std::runtime_error("cannot create the deep directory");
      }
      levels_.push_back(path_);
    }
  }
  deep_directory(const deep_directory&) = delete;
  deep_directory& operator=(const deep_directory&) = delete;
  ~deep_directory() {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((path_ + L"\\*").c_str(), &found);
    for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(search, &found)) {
      ::DeleteFileW((path_ + L"\\" + found.cFileName).c_str());
    }
    if (search != INVALID_HANDLE_VALUE) {
      ::FindClose(search);
    }
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
      ::RemoveDirectoryW(level->c_str());
    }
  }

  // The innermost directory relative to the sandbox, with a trailing '/'.
  const std::string& relative() const { return relative_; }
  std::size_t full_length() const { return path_.size() - 4; }

  void write(const std::string& name, const std::string& content) const {
    if (!write_file(inside(name), content)) {
      throw std::runtime_error("cannot write " + name);
    }
  }

  // The innermost directory's files, with their content.
  file_tree files() const {
    file_tree tree;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((path_ + L"\\*").c_str(), &found);
    for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(search, &found)) {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        const std::string name = fs::path(found.cFileName).string();
        tree[name] = read(name);
      }
    }
    if (search != INVALID_HANDLE_VALUE) {
      ::FindClose(search);
    }
    return tree;
  }

 private:
  std::wstring inside(const std::string& name) const {
    return path_ + L"\\" + fs::path(name).wstring();
  }

  std::string read(const std::string& name) const { return read_file(inside(name)).value_or(""); }

  std::wstring path_;
  std::string relative_;
  std::vector<std::wstring> levels_;
};

// A file of the sandbox opened to be appended to, as a shell's >> opens it for a program's
// standard output.
class appended_file {
 public:
  explicit appended_file(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE ||
        !::SetFilePointerEx(handle_, LARGE_INTEGER{}, nullptr, FILE_END)) {
      release();
      throw std::runtime_error("cannot open " + utf8(path) + " to append to");
    }
  }
  appended_file(const appended_file&) = delete;
  appended_file& operator=(const appended_file&) = delete;
  ~appended_file() { release(); }

  HANDLE handle() const { return handle_; }
  void release() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }
  }

 private:
  HANDLE handle_;
};

// A message printed into a file that the failed run leaves as it was would change that file:
// where standard output is the input or the output, under any spelling of its name, the
// status alone tells. Any other file on standard output takes the message.
TEST(WindowsMessages, StandardOutputThatIsAFileOfTheRunIsLeftAsItWas) {
  const struct {
    const char* situation;
    std::vector<std::string> arguments;
    std::string standard_output;  // the file open as the run's standard output
    std::string printed;          // what that file holds after the run, past its old bytes
  } rows[] = {
      {"the output, the input missing", {"missing", "out"}, "out", ""},
      {"the output named in another case, the input missing", {"missing", "OUT"}, "out", ""},
      {"the input, the output a directory", {"f", "dir"}, "f", ""},
      {"another file", {"f", "dir"}, "log", expected::write_failure("dir")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    const sandbox box;
    const file_tree before = {{"f", text}, {"out", text}, {"log", text}, {"dir/", ""}};
    box.create(before);
    appended_file standard_output(box / row.standard_output);
    const run_result result =
        run_scramble_printing_into(box.path(), row.arguments, standard_output.handle());
    standard_output.release();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "");
    file_tree after = before;
    after[row.standard_output] += row.printed;
    EXPECT_EQ(box.contents(), after);
  }
}

TEST(WindowsOutputs, ReadOnlyAttributeIsAWriteFailure) {
  const sandbox box;
  box.write("a.txt", text);
  box.write("ro", "read-only");
  ASSERT_TRUE(::SetFileAttributesW((box / "ro").c_str(), FILE_ATTRIBUTE_READONLY));
  expect_clean_failure(run_scramble(box.path(), {"a.txt", "ro"}), expected::write_failure("ro"));
  expect_clean_failure(run_scramble(box.path(), {"ro"}), expected::write_failure("ro"));
  ::SetFileAttributesW((box / "ro").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}, {"ro", "read-only"}}));
}

TEST(WindowsOutputs, OutputHeldOpenWithoutSharingIsAWriteFailure) {
  const sandbox box;
  box.write("a.txt", text);
  box.write("held", "held open");
  const HANDLE held = ::CreateFileW((box / "held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const run_result result = run_scramble(box.path(), {"a.txt", "held"});
  ::CloseHandle(held);
  expect_clean_failure(result, expected::write_failure("held"));
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}, {"held", "held open"}}));
}

TEST(WindowsOutputs, OutputHeldOpenForAMomentIsReplaced) {
  const sandbox box;
  box.write("a.txt", text);
  box.write("held", "held open");
  HANDLE held = ::CreateFileW((box / "held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto run = std::async(std::launch::async, run_scramble, box.path(),
                        std::vector<std::string>{"a.txt", "held"});
  // The run waits for the output, for about a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::CloseHandle(held);
  expect_clean_success(run.get());
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}, {"held", scrambled(text)}}));
}

TEST(WindowsOutputs, DeviceIsWrittenDirectly) {
  const sandbox box;
  box.write("a.txt", text);
  const run_result result = run_scramble(box.path(), {"a.txt", "NUL"});
  expect_clean_success(result);
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}}));
}

TEST(WindowsNames, NamesOutsideTheAnsiCodePageWork) {
  const sandbox box;
  box.write(japanese_name, text);
  const run_result result = run_scramble(box.path(), {japanese_name});
  expect_clean_success(result);
  EXPECT_EQ(box.contents(), (file_tree{{japanese_name, scrambled(text)}}));
}

TEST(WindowsNames, PathsOfMoreThan300CharactersWork) {
  const sandbox box;
  const deep_directory deep(box);
  ASSERT_GT(deep.full_length(), 300U);
  deep.write("in.txt", text);
  expect_clean_success(run_scramble(box.path(), {deep.relative() + "in.txt"}));
  expect_clean_success(
      run_scramble(box.path(), {deep.relative() + "in.txt", deep.relative() + "out.txt"}));
  EXPECT_EQ(deep.files(), (file_tree{{"in.txt", scrambled(text)}, {"out.txt", text}}));
}

TEST(WindowsNames, MessagesShowTheNameInShiftJis) {
  const sandbox box;
  expect_clean_failure(run_scramble(box.path(), {japanese_name}),
                       expected::missing_file(japanese_name_shift_jis));
  box.write("a.txt", text);
  expect_clean_failure(run_scramble(box.path(), {"a.txt", "nowhere/" + japanese_name}),
                       expected::write_failure("nowhere/" + japanese_name_shift_jis));
}

TEST(WindowsNames, CharactersOutsideShiftJisShowAsQuestionMarks) {
  const sandbox box;
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      // é has no place in Shift_JIS; it must not turn into a plain e, which names another file.
      {"caf\xC3\xA9.txt", "caf?.txt"},
      // One character outside the Basic Multilingual Plane, two UTF-16 units: one mark.
      {"\xF0\x9F\x98\x80.txt", "?.txt"},
  };
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(shown);
    expect_clean_failure(run_scramble(box.path(), {name}), expected::missing_file(shown));
  }
}

TEST(WindowsOutputs, OutputHeldWithoutDeleteSharingIsRewrittenInPlace) {
  const sandbox box;
  box.write("a.txt", text);
  box.write("held", "held open");
  // Written and read by others, but not moved away: written where it is, as cat would write it.
  holder held(box / "held", FILE_SHARE_READ | FILE_SHARE_WRITE);
  expect_clean_success(run_scramble(box.path(), {"a.txt", "held"}));
  held.release();
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}, {"held", scrambled(text)}}));
}

// Standard output a file too, as where the run must tell whether it is one of its own: the
// pipe's name is never opened to be looked at, which would use up its only instance.
TEST(WindowsOutputs, PipeWithASingleInstanceIsWritten) {
  for (const bool printing_into_a_file : {false, true}) {
    SCOPED_TRACE(printing_into_a_file ? "standard output a file" : "standard output a pipe");
    const sandbox box;
    box.create({{"a.txt", text}, {"log", ""}});
    const std::string name = "\\\\.\\pipe\\scramble-test-" +
                             std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64());
    const HANDLE pipe = ::CreateNamedPipeW(fs::path(name).c_str(), PIPE_ACCESS_INBOUND,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    auto received = std::async(std::launch::async, [pipe] {
      std::string content;
      if (::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        char buffer[4096];
        DWORD count = 0;
        while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
          content.append(buffer, count);
        }
      }
      return content;
    });
    if (printing_into_a_file) {
      appended_file log(box / "log");
      expect_clean_success(run_scramble_printing_into(box.path(), {"a.txt", name}, log.handle()));
    } else {
      expect_clean_success(run_scramble(box.path(), {"a.txt", name}));
    }
    EXPECT_EQ(received.get(), scrambled(text));
    ::CloseHandle(pipe);
    EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}, {"log", ""}}));
  }
}

TEST(WindowsOutputs, AttributesAreKept) {
  const DWORD cases[] = {
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
      FILE_ATTRIBUTE_SYSTEM,
  };
  for (const DWORD attributes : cases) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"a.txt"}, std::vector<std::string>{"in.txt", "a.txt"}}) {
      SCOPED_TRACE(std::to_string(attributes) + " " + arguments.front());
      const sandbox box;
      box.create({{"a.txt", text}, {"in.txt", text}});
      ASSERT_TRUE(::SetFileAttributesW((box / "a.txt").c_str(), attributes));
      const DWORD before = ::GetFileAttributesW((box / "a.txt").c_str());
      ASSERT_EQ(before & attributes, attributes);
      expect_clean_success(run_scramble(box.path(), arguments));
      EXPECT_EQ(::GetFileAttributesW((box / "a.txt").c_str()), before);
      EXPECT_EQ(box.read("a.txt"), scrambled(text));
    }
  }
}

// A file with a second name: rewritten where it is, so that both names see the new bytes, and
// cut to the new length.
TEST(WindowsOutputs, EveryNameOfAFileSeesTheNewBytes) {
  const std::string longer(1000, 'x');
  const struct {
    const char* situation;
    std::vector<std::string> arguments;
    std::string before;
    std::string after;
  } cases[] = {
      {"in place", {"a.txt"}, text, scrambled(text)},
      {"from a shorter input", {"in.txt", "a.txt"}, longer, scrambled("short!")},
      {"from a longer input", {"in.txt", "a.txt"}, "short", scrambled("short!")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    const sandbox box;
    box.create({{"a.txt", row.before}, {"in.txt", "short!"}});
    if (!::CreateHardLinkW((box / "b.txt").c_str(), (box / "a.txt").c_str(), nullptr)) {
      GTEST_SKIP() << "no hard links here: error " << ::GetLastError();
    }
    expect_clean_success(run_scramble(box.path(), row.arguments));
    EXPECT_EQ(box.read("a.txt"), row.after);
    EXPECT_EQ(box.read("b.txt"), row.after);
    EXPECT_TRUE(same_file(box / "a.txt", box / "b.txt"));
  }
}

// A file system of `mebibytes` that the host mounts in the sandbox, where it lets the test (as
// root): a disk that fills up on demand.
class small_disk {
 public:
  small_disk(const sandbox& box, unsigned mebibytes) : path_(box / "disk") {
    fs::create_directory(path_);
    host_ = host_path(path_);
    mounted_ =
        host_ &&
        run_on_host("/bin/mount", {"-t", "tmpfs", "-o", "size=" + std::to_string(mebibytes) + "m",
                                   "tmpfs", *host_}) &&
        space().total == std::uint64_t{mebibytes} << 20;
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  ~small_disk() {
    if (mounted_) {
      run_on_host("/bin/umount", {*host_});
    }
  }

  bool mounted() const { return mounted_; }
  struct room {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
  };
  room space() const {
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!::GetDiskFreeSpaceExW(path_.c_str(), &available, &total, nullptr)) {
      return {};
    }
    return {total.QuadPart, available.QuadPart};
  }

 private:
  fs::path path_;
  std::optional<std::string> host_;
  bool mounted_ = false;
};

std::optional<FILETIME> written_at(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  return data.ftLastWriteTime;
}

// A sparse file with a second name on a nearly full disk: its holes take no room until the
// rewrite in place fills them, and the disk cannot take that. The run fails with the file's
// bytes, length and times as they were.
TEST(WindowsOutputs, FullDiskLeavesAFileRewrittenInPlaceAsItWas) {
  const sandbox box;
  const small_disk disk(box, 8);
  if (!disk.mounted()) {
    GTEST_SKIP() << "no file system of the host's can be mounted here";
  }
  std::string data(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 + i / 251);
  }
  box.write("disk/s.bin", data);
  fs::resize_file(box / "disk/s.bin", std::uintmax_t{20} << 20);
  ASSERT_TRUE(
      ::CreateHardLinkW((box / "disk/s2.bin").c_str(), (box / "disk/s.bin").c_str(), nullptr));
  const std::uint64_t room = disk.space().available;
  ASSERT_GT(room, std::uint64_t{2} << 20);
  box.write("disk/filler",
            std::string(static_cast<std::size_t>(room) - (std::size_t{1} << 20), '\0'));
  const std::optional<std::string> before = box.read("disk/s.bin");
  const std::optional<FILETIME> written = written_at(box / "disk/s.bin");
  ASSERT_TRUE(before && written);

  expect_clean_failure(run_scramble(box.path(), {"disk/s.bin"}),
                       expected::write_failure("disk/s.bin"));
  EXPECT_TRUE(box.read("disk/s.bin") == before) << "the file's bytes changed";
  EXPECT_TRUE(box.read("disk/s2.bin") == before) << "the second name's bytes changed";
  const std::optional<FILETIME> after = written_at(box / "disk/s.bin");
  ASSERT_TRUE(after);
  EXPECT_EQ(::CompareFileTime(&*after, &*written), 0) << "the last-write time moved";
}

// A file that the disk has no room to copy: the new file's write fails for want of room, and
// the file is rewritten where it is, which takes no room that it does not already have.
TEST(WindowsOutputs, FileWithoutRoomForACopyIsRewrittenInPlace) {
  const sandbox box;
  const small_disk disk(box, 8);
  if (!disk.mounted()) {
    GTEST_SKIP() << "no file system of the host's can be mounted here";
  }
  const std::string data = expected::all_byte_values(std::size_t{3} << 20);
  box.write("disk/f.bin", data);
  const std::uint64_t room = disk.space().available;
  ASSERT_GT(room, std::uint64_t{2} << 20);
  const std::string filler(static_cast<std::size_t>(room) - (std::size_t{1} << 20), '\0');
  box.write("disk/filler", filler);

  expect_clean_success(run_scramble(box.path(), {"disk/f.bin"}));
  EXPECT_EQ(box.contents(),
            (file_tree{{"disk/", ""}, {"disk/f.bin", scrambled(data)}, {"disk/filler", filler}}));
}

// A directory in which no new file can be made, although its files may be written: made so by
// the host under Wine, where even root is kept out by the immutable flag.
class closed_directory {
 public:
  explicit closed_directory(const sandbox& box) : path_(box / "closed") {
    fs::create_directory(path_);
    host_ = host_path(path_);
    if (host_ && !run_on_host("/usr/bin/chattr", {"+i", *host_})) {
      host_.reset();
    }
  }
  closed_directory(const closed_directory&) = delete;
  closed_directory& operator=(const closed_directory&) = delete;
  ~closed_directory() {
    if (host_) {
      run_on_host("/usr/bin/chattr", {"-i", *host_});
    }
  }

  // Whether a file can still be made in it.
  bool is_open() const {
    const HANDLE probe =
        ::CreateFileW((path_ / "probe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      return false;
    }
    ::CloseHandle(probe);
    return true;
  }

 private:
  fs::path path_;
  std::optional<std::string> host_;
};

TEST(WindowsOutputs, WritableFileInADirectoryThatTakesNoNewFileIsRewrittenInPlace) {
  const sandbox box;
  box.create({{"in.txt", text}, {"closed/", ""}, {"closed/a.txt", text}});
  const closed_directory closed(box);
  if (closed.is_open()) {
    GTEST_SKIP() << "no directory that refuses new files can be made here";
  }
  expect_clean_success(run_scramble(box.path(), {"closed/a.txt"}));
  EXPECT_EQ(box.read("closed/a.txt"), scrambled(text));
  expect_clean_success(run_scramble(box.path(), {"in.txt", "closed/a.txt"}));
  EXPECT_EQ(box.read("closed/a.txt"), scrambled(text));
  expect_clean_failure(run_scramble(box.path(), {"in.txt", "closed/new.txt"}),
                       expected::write_failure("closed/new.txt"));
  EXPECT_EQ(box.contents(),
            (file_tree{{"in.txt", text}, {"closed/", ""}, {"closed/a.txt", scrambled(text)}}));
}

TEST(WindowsLinks, OutputLinkWritesTheFileItLeadsTo) {
  const struct {
    const char* situation;
    std::vector<std::string> arguments;
    file_tree afterwards;  // link.txt read through the link
  } cases[] = {
      {"a link to a file elsewhere",
       {"a.txt", "link.txt"},
       {{"a.txt", text},
        {"link.txt", scrambled(text)},
        {"other/", ""},
        {"other/real.txt", scrambled(text)}}},
      {"a link to the input",
       {"other/real.txt", "link.txt"},
       {{"a.txt", text},
        {"link.txt", scrambled(text)},
        {"other/", ""},
        {"other/real.txt", scrambled(text)}}},
      {"the link alone",
       {"link.txt"},
       {{"a.txt", text},
        {"link.txt", scrambled(text)},
        {"other/", ""},
        {"other/real.txt", scrambled(text)}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    const sandbox box;
    box.create({{"a.txt", text}, {"other/", ""}, {"other/real.txt", text}});
    const symbolic_link link(box, "link.txt", "other/real.txt");
    if (!link.made()) {
      GTEST_SKIP() << "no symbolic link can be made here";
    }
    expect_clean_success(run_scramble(box.path(), row.arguments));
    EXPECT_EQ(box.contents(), row.afterwards);
    EXPECT_TRUE(same_file(box / "link.txt", box / "other/real.txt")) << "the link is gone";
  }
}

// Files with names that only the long form reaches, which are removed by those names: the C
// runtime's removal of the sandbox would strip the trailing dot and spin.
class long_form_files {
 public:
  long_form_files(const sandbox& box,
                  const std::vector<std::pair<std::wstring, std::string>>& files)
      : directory_(L"\\\\?\\" + fs::path(box.path()).make_preferred().wstring()) {
    for (const auto& [name, content] : files) {
      names_.push_back(name);
      if (!write_file(path(name), content)) {
        throw std::runtime_error("cannot write " + fs::path(name).string());
      }
    }
  }
  long_form_files(const long_form_files&) = delete;
  long_form_files& operator=(const long_form_files&) = delete;
  ~long_form_files() {
    for (const std::wstring& name : names_) {
      ::DeleteFileW(path(name).c_str());
    }
  }

  std::wstring path(const std::wstring& name) const { return directory_ + L"\\" + name; }
  std::set<std::wstring> names() const { return names_in(directory_); }

 private:
  std::wstring directory_;
  std::vector<std::wstring> names_;
};

TEST(WindowsNames, NamesInTheLongFormGoToTheSystemAsGiven) {
  const sandbox box;
  // Beside the names they would be normalised to.
  const long_form_files files(
      box, {{L"d.txt", "plain"}, {L"d.txt.", "with a dot"}, {L"s.txt ", "with a space"}});
  for (const std::wstring name : {L"d.txt.", L"s.txt "}) {
    SCOPED_TRACE(fs::path(name).string());
    expect_clean_success(run_scramble(box.path(), {utf8(files.path(name))}));
  }
  EXPECT_EQ(files.names(), (std::set<std::wstring>{L"d.txt", L"d.txt.", L"s.txt "}));
  EXPECT_EQ(read_file(files.path(L"d.txt")), "plain");
  EXPECT_EQ(read_file(files.path(L"d.txt.")), scrambled("with a dot"));
  EXPECT_EQ(read_file(files.path(L"s.txt ")), scrambled("with a space"));
}

TEST(WindowsNames, TheNameTheDirectoryHoldsIsKept) {
  const std::string long_name = "a very long file name.txt";
  const struct {
    const char* situation;
    std::string held;                              // the name the directory holds
    std::string (*spelled)(const fs::path& path);  // how the command line names it
  } cases[] = {
      {"another case", "My Document.txt",
       [](const fs::path&) { return std::string("MY DOCUMENT.TXT"); }},
      {"the short name", long_name,
       [](const fs::path& path) {
         wchar_t short_name[MAX_PATH];
         const DWORD length = ::GetShortPathNameW(path.c_str(), short_name, MAX_PATH);
         return length == 0 || length >= MAX_PATH ? std::string()
                                                  : utf8(fs::path(short_name).filename());
       }},
  };
  for (const auto& row : cases) {
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(row.situation) + (in_place ? ", in place" : ", as the output"));
      const sandbox box;
      box.create({{row.held, text}, {"in.txt", text}});
      const std::string spelled = row.spelled(box / row.held);
      if (spelled.empty() || spelled == row.held) {
        GTEST_SKIP() << "no other name for " << row.held;
      }
      expect_clean_success(
          run_scramble(box.path(), in_place ? std::vector<std::string>{spelled}
                                            : std::vector<std::string>{"in.txt", spelled}));
      EXPECT_EQ(box.contents(), (file_tree{{row.held, scrambled(text)}, {"in.txt", text}}));
    }
  }
}

TEST(WindowsStreams, MissingStreamIsNeverMadeAFileOfItsOwn) {
  const sandbox box;
  box.create({{"a.txt", "the file's own content"}, {"in.txt", text}});
  // No file can be made beside it as a stream and then renamed into one.
  expect_clean_failure(run_scramble(box.path(), {"in.txt", "a.txt:s"}),
                       expected::write_failure("a.txt:s"));
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", "the file's own content"}, {"in.txt", text}}));
}

TEST(WindowsStreams, ExistingStreamIsRewrittenWhereItIs) {
  const sandbox box;
  box.create({{"a.txt", "the file's own content"}, {"in.txt", text}});
  // Wine has no streams, and takes a.txt:s for the name of a file of its own.
  const std::wstring stream = (box / "a.txt:s").wstring();
  if (!write_file(stream, "the stream's content") || box.contents().contains("a.txt:s")) {
    ::DeleteFileW(stream.c_str());
    GTEST_SKIP() << "this file system has no streams";
  }
  expect_clean_success(run_scramble(box.path(), {"in.txt", "a.txt:s"}));
  EXPECT_EQ(read_file(stream), scrambled(text));
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", "the file's own content"}, {"in.txt", text}}));
}

TEST(WindowsInputs, BytesPastTheMeasuredLengthAreAReadFailure) {
  // Under Wine, the host's /proc: a length of 0, and bytes to read.
  const std::string status = "Z:\\proc\\self\\status";
  if (::GetFileAttributesW(fs::path(status).c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no file here is longer than its length";
  }
  const sandbox box;
  expect_clean_failure(run_scramble(box.path(), {status, "out.txt"}),
                       expected::read_failure(status));
  EXPECT_EQ(box.contents(), file_tree{});
}

TEST(WindowsInputs, InputHeldOpenForAMomentIsRead) {
  const sandbox box;
  box.write("a.txt", text);
  auto held = std::make_unique<holder>(box / "a.txt", 0);
  auto run = std::async(std::launch::async, run_scramble, box.path(),
                        std::vector<std::string>{"a.txt", "b.txt"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.reset();
  expect_clean_success(run.get());
  EXPECT_EQ(box.contents(), (file_tree{{"a.txt", text}, {"b.txt", scrambled(text)}}));
  // Held for good, it is reported as a file that cannot be opened.
  const holder for_good(box / "a.txt", 0);
  expect_clean_failure(run_scramble(box.path(), {"a.txt", "c.txt"}),
                       expected::missing_file("a.txt"));
}

// A pipe of one instance that takes a few kilobytes before its writer must wait for a reader.
class unread_pipe {
 public:
  unread_pipe()
      : name_("\\\\.\\pipe\\scramble-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(::GetTickCount64())),
        pipe_(::CreateNamedPipeW(fs::path(name_).c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)) {
    if (pipe_ == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot make a pipe");
    }
  }
  unread_pipe(const unread_pipe&) = delete;
  unread_pipe& operator=(const unread_pipe&) = delete;
  ~unread_pipe() { ::CloseHandle(pipe_); }

  const std::string& name() const { return name_; }
  bool holds_bytes() const {
    DWORD available = 0;
    return ::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) && available > 0;
  }
  // Its writer's write fails from now on.
  void cut() const { ::DisconnectNamedPipe(pipe_); }

 private:
  std::string name_;
  HANDLE pipe_;
};

// An event before the change ends the run as interrupted. The run writes into a pipe that
// nobody reads far more than it holds, so it is still writing, the change not made, when the
// event comes.
TEST(WindowsConsole, ControlEventsEndTheRunAsInterrupted) {
  const std::string long_text(std::size_t{1} << 22, 'x');
  for (const DWORD event :
       {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT}}) {
    SCOPED_TRACE(event);
    const sandbox box;
    box.write("a.txt", long_text);
    const unread_pipe pipe;
    bool writing = false;
    bool sent = false;
    bool ended = false;
    const run_result result =
        run_scramble_with(box.path(), {"a.txt", pipe.name()}, [&](HANDLE process) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!(writing = pipe.holds_bytes()) &&
                 ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          sent = writing && send_console_event(process, event);
          ended = sent && ::WaitForSingleObject(process, 60'000) == WAIT_OBJECT_0;
          // A run that the event did not end would wait for a reader for good.
          pipe.cut();
        });
    ASSERT_TRUE(writing) << "the run never wrote into the pipe";
    if (!sent) {
      GTEST_SKIP() << "no console control event can be sent here";
    }
    EXPECT_TRUE(ended) << "the event did not end the run";
    EXPECT_EQ(static_cast<DWORD>(result.exit_status), DWORD{STATUS_CONTROL_C_EXIT});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(box.contents(), (file_tree{{"a.txt", long_text}}));
  }
}

TEST(WindowsLeftovers, FailedRunLeavesNoTemporaryFileThatAScannerHolds) {
  const sandbox box;
  box.write("a.txt", text);
  box.write("held", "held open");
  // A scanner that opens every new file without delete sharing, and holds it without a break.
  std::atomic<bool> done = false;
  std::thread scanner([&] {
    HANDLE scanned = INVALID_HANDLE_VALUE;
    while (!done) {
      WIN32_FIND_DATAW found;
      const HANDLE search = ::FindFirstFileW((box.path() / ".scrmb*").c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        ::FindClose(search);
        const HANDLE next = ::CreateFileW((box.path() / found.cFileName).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (next != INVALID_HANDLE_VALUE) {
          if (scanned != INVALID_HANDLE_VALUE) {
            ::CloseHandle(scanned);
          }
          scanned = next;
        }
      } else if (scanned != INVALID_HANDLE_VALUE) {
        ::CloseHandle(std::exchange(scanned, INVALID_HANDLE_VALUE));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (scanned != INVALID_HANDLE_VALUE) {
      ::CloseHandle(scanned);
    }
  });
  // Held without any sharing, the output cannot be opened; held without delete sharing, it
  // cannot be replaced, and is rewritten where it is instead.
  const struct {
    DWORD sharing;
    bool written;
  } cases[] = {{0, false}, {FILE_SHARE_READ | FILE_SHARE_WRITE, true}};
  for (const auto& [sharing, written] : cases) {
    SCOPED_TRACE(sharing);
    box.write("held", "held open");
    holder held(box / "held", sharing);
    const run_result result = run_scramble(box.path(), {"a.txt", "held"});
    if (written) {
      expect_clean_success(result);
    } else {
      expect_clean_failure(result, expected::write_failure("held"));
    }
    EXPECT_FALSE(temporary_file_exists(box));
    held.release();
    EXPECT_EQ(box.contents(),
              (file_tree{{"a.txt", text}, {"held", written ? scrambled(text) : "held open"}}));
  }
  done = true;
  scanner.join();
}

// Two runs on one file at once: each status says what that run did. A run that fails leaves the
// file as the other left it; two that both succeed leave the old or the new bytes, and no copy
// behind under a backup name.
TEST(WindowsConcurrency, TwoRunsOnOneFileEndAsTheirStatusesSay) {
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE(pair);
    const sandbox box;
    box.write("f.bin", text);
    auto first =
        std::async(std::launch::async, run_scramble, box.path(), std::vector<std::string>{"f.bin"});
    auto second =
        std::async(std::launch::async, run_scramble, box.path(), std::vector<std::string>{"f.bin"});
    const run_result results[] = {first.get(), second.get()};
    int succeeded = 0;
    for (const run_result& result : results) {
      if (result.exit_status == 0) {
        expect_clean_success(result);
        ++succeeded;
      } else {
        // The other run's replace may have taken the name away for the instant of its open.
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.out == expected::write_failure("f.bin") ||
                    result.out == expected::missing_file("f.bin"))
            << result.out;
        EXPECT_EQ(result.err, "");
      }
    }
    const std::string now = box.read("f.bin").value_or("(missing)");
    if (succeeded < 2) {
      EXPECT_EQ(now, succeeded == 1 ? scrambled(text) : text);
    } else {
      // One after the other, the second run undoes the first; overlapping, the second finds
      // the first's new bytes already under the name.
      EXPECT_TRUE(now == text || now == scrambled(text)) << "neither the old nor the new bytes";
      EXPECT_EQ(box.contents(), (file_tree{{"f.bin", now}}));
    }
  }
}

TEST(WindowsMemory, FileOfOneAndAHalfGiBIsScrambled) {
  constexpr std::uintmax_t size = std::uintmax_t{3} << 29;
  const sandbox box;
  if (fs::space(box.path()).available < 2 * size + (std::uintmax_t{1} << 30)) {
    GTEST_SKIP() << "not enough disk space for two files of 1.5 GiB";
  }
  box.write("big", "");
  fs::resize_file(box / "big", size);
  expect_clean_success(run_scramble(box.path(), {"big", "out"}));
  ASSERT_EQ(fs::file_size(box / "out"), size);
  // Every byte was 0, so byte p is now K + p.
  const HANDLE out = ::CreateFileW((box / "out").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  std::vector<unsigned char> chunk(std::size_t{1} << 24);
  std::uintmax_t offset = 0;
  bool matches = true;
  DWORD count = 0;
  while (matches &&
         ::ReadFile(out, chunk.data(), static_cast<DWORD>(chunk.size()), &count, nullptr) &&
         count > 0) {
    for (DWORD i = 0; i < count && matches; ++i) {
      matches = chunk[i] == static_cast<unsigned char>(expected::key + offset + i);
    }
    offset += count;
  }
  ::CloseHandle(out);
  EXPECT_TRUE(matches) << "first difference near offset " << offset;
  EXPECT_EQ(offset, size);
}

}  // namespace
