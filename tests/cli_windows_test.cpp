// Ways to make a run fail, and names, that are Windows' own.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
