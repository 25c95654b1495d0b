// Ways to make a run fail, and names, that are Windows' own.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "expected.hpp"
#include "launcher.hpp"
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
    const HANDLE file = ::CreateFileW(inside(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD count = 0;
    const bool written =
        file != INVALID_HANDLE_VALUE &&
        ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &count, nullptr) &&
        count == content.size();
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
    }
    if (!written) {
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

  std::string read(const std::string& name) const {
    const HANDLE file = ::CreateFileW(inside(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string content;
    char buffer[4096];
    DWORD count = 0;
    while (file != INVALID_HANDLE_VALUE &&
           ::ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      content.append(buffer, count);
    }
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
    }
    return content;
  }

  std::wstring path_;
  std::string relative_;
  std::vector<std::wstring> levels_;
};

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
  // é has no place in Shift_JIS; it must not turn into a plain e, which names another file.
  expect_clean_failure(run_scramble(box.path(), {"caf\xC3\xA9.txt"}),
                       expected::missing_file("caf?.txt"));
}

}  // namespace
