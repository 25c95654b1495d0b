// The Windows file handling's decisions for conditions that a run under Wine cannot bring
// about: ReplaceFileW stopping half way, a console control event at each stage of a replace,
// and names longer than MAX_PATH, which Wine accepts even without the long form.

#include "windows/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using scramble::windows::temporary_file;
using scramble::windows::unique_handle;

const std::string old_content = "The content the file had before.\n";
const std::string new_content = "The content that is to replace it, longer than the old one.\n";

std::wstring full_name(const sandbox& box, const std::string& name) {
  return (box / name).make_preferred().wstring();
}

std::string name_of(const std::wstring& path) {
  return fs::path(path).filename().string();
}

bool write(HANDLE file, const std::string& content) {
  DWORD count = 0;
  return ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &count, nullptr) &&
         count == content.size();
}

unique_handle open_without_sharing(const std::wstring& path) {
  return scramble::windows::own(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A name of `length` characters that starts with `start`.
std::wstring padded(const std::wstring& start, std::size_t length) {
  return start + std::wstring(length - start.size(), L'x');
}

TEST(SystemPath, NamesTooLongForMaxPathGetTheLongForm) {
  const std::wstring longest_plain = padded(L"C:\\dir\\", MAX_PATH - 1);
  const std::wstring too_long = padded(L"C:\\dir\\", MAX_PATH);
  const std::wstring long_share = padded(L"\\\\server\\share\\dir\\", 300);
  const struct {
    std::wstring full_path;
    std::wstring expected;
  } cases[] = {
      {L"C:\\dir\\a.txt", L"C:\\dir\\a.txt"},
      {longest_plain, longest_plain},
      {too_long, L"\\\\?\\" + too_long},
      {L"\\\\server\\share\\a.txt", L"\\\\server\\share\\a.txt"},
      {long_share, L"\\\\?\\UNC\\" + long_share.substr(2)},
      {L"\\\\?\\" + too_long, L"\\\\?\\" + too_long},
      {L"\\\\?\\UNC\\" + long_share.substr(2), L"\\\\?\\UNC\\" + long_share.substr(2)},
      {padded(L"\\\\.\\pipe\\", 300), padded(L"\\\\.\\pipe\\", 300)},
  };
  for (const auto& [full_path, expected] : cases) {
    SCOPED_TRACE(fs::path(full_path).string());
    EXPECT_EQ(scramble::windows::system_path(full_path), expected);
  }
}

TEST(SystemPath, TemporaryFileBesideALongDirectoryHasTheLongForm) {
  const sandbox box;
  // The directory itself fits in MAX_PATH; the temporary file's name in it does not.
  const std::wstring root = full_name(box, "");
  const std::wstring directory = padded(root, MAX_PATH - 10);
  ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr));
  const temporary_file temporary(directory + L"\\");
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary.path().substr(0, 4), L"\\\\?\\");
  EXPECT_EQ(temporary.backup_path().substr(0, 4), L"\\\\?\\");
  EXPECT_GT(temporary.path().size(), std::size_t{MAX_PATH});
}

TEST(SameFile, BothIdentitiesTellOneFileFromAnother) {
  const sandbox box;
  box.create({{"a.txt", old_content}, {"copy.txt", old_content}, {"sub/", ""}});
  ASSERT_TRUE(::CreateHardLinkW(full_name(box, "link.txt").c_str(), full_name(box, "a.txt").c_str(),
                                nullptr));
  const struct {
    std::string other;
    bool same;
  } cases[] = {
      {"a.txt", true},     {"link.txt", true}, {"sub\\..\\a.txt", true},
      {"copy.txt", false}, {"sub", false},
  };
  const std::wstring first = full_name(box, "a.txt");
  const unique_handle first_handle = scramble::windows::open_for_query(first);
  ASSERT_TRUE(first_handle);
  for (const auto& [other, same] : cases) {
    SCOPED_TRACE(other);
    const std::wstring second = full_name(box, other);
    EXPECT_EQ(scramble::windows::is_same_file(first, second), same);
    const unique_handle second_handle = scramble::windows::open_for_query(second);
    ASSERT_TRUE(second_handle);
    for (const auto identify :
         {scramble::windows::identity_by_file_id, scramble::windows::identity_by_file_index}) {
      const auto a = identify(first_handle.get());
      const auto b = identify(second_handle.get());
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a == *b, same);
    }
  }
  EXPECT_FALSE(scramble::windows::is_same_file(first, full_name(box, "missing.txt")));
}

// a.txt with the old content, and beside it a closed temporary file with the new content,
// ready for its commit.
struct ready_replace {
  sandbox box;
  std::wstring target;
  std::optional<temporary_file> temporary;

  ready_replace() : target(full_name(box, "a.txt")) {
    box.write("a.txt", old_content);
    temporary.emplace(full_name(box, ""));
    if (!*temporary || !write(temporary->get(), new_content) || !temporary->close()) {
      throw std::runtime_error("cannot prepare the temporary file");
    }
  }

  // `tree` with "<temporary>" and "<backup>" standing for those files' names.
  file_tree named(file_tree tree) const {
    for (const auto& [placeholder, path] : {std::pair{"<temporary>", temporary->path()},
                                            std::pair{"<backup>", temporary->backup_path()}}) {
      if (const auto entry = tree.extract(placeholder)) {
        tree[name_of(path)] = entry.mapped();
      }
    }
    return tree;
  }
};

DWORD move(const std::wstring& from, const std::wstring& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), 0) ? ERROR_SUCCESS : ::GetLastError();
}

TEST(Commit, ReplaceStoppedHalfWayNeverLosesBothContents) {
  using scramble::windows::own;
  // What a replace that stops half way leaves, as ReplaceFileW's documentation describes it,
  // and anything that then also keeps the new file from taking the target's name.
  using partial_replace = DWORD (*)(const std::wstring& replaced, const std::wstring& replacement,
                                    const std::wstring& backup, unique_handle& held);
  const struct {
    const char* situation;
    partial_replace replace;
    bool committed;
    file_tree afterwards;
  } cases[] = {
      {"1176: the target is gone",
       [](const std::wstring& replaced, const std::wstring&, const std::wstring&, unique_handle&) {
         ::DeleteFileW(replaced.c_str());
         return DWORD{ERROR_UNABLE_TO_MOVE_REPLACEMENT};
       },
       true,
       {{"a.txt", new_content}}},
      {"1176 with a backup name: both files kept their names, and nothing changed",
       [](const std::wstring&, const std::wstring&, const std::wstring&, unique_handle&) {
         return DWORD{ERROR_UNABLE_TO_MOVE_REPLACEMENT};
       },
       false,
       {{"a.txt", old_content}}},
      {"1177: the target has the backup's name",
       [](const std::wstring& replaced, const std::wstring&, const std::wstring& backup,
          unique_handle&) {
         move(replaced, backup);
         return DWORD{ERROR_UNABLE_TO_MOVE_REPLACEMENT_2};
       },
       true,
       {{"a.txt", new_content}}},
      {"1177, and the new file is held open: the old one returns",
       [](const std::wstring& replaced, const std::wstring& replacement, const std::wstring& backup,
          unique_handle& held) {
         move(replaced, backup);
         held = open_without_sharing(replacement);
         return DWORD{ERROR_UNABLE_TO_MOVE_REPLACEMENT_2};
       },
       false,
       {{"a.txt", old_content}}},
      {"1177, and a directory took the target's name: both stay",
       [](const std::wstring& replaced, const std::wstring&, const std::wstring& backup,
          unique_handle&) {
         move(replaced, backup);
         ::CreateDirectoryW(replaced.c_str(), nullptr);
         return DWORD{ERROR_UNABLE_TO_MOVE_REPLACEMENT_2};
       },
       false,
       {{"a.txt/", ""}, {"<temporary>", new_content}, {"<backup>", old_content}}},
      {"1176: the target is gone, and a directory took its name: the new file stays",
       [](const std::wstring& replaced, const std::wstring&, const std::wstring&, unique_handle&) {
         // Made before the target goes: under Wine on ext4, a new file or directory gets the
         // number of one just deleted, and would pass for the target itself.
         const std::wstring directory = replaced + L".dir";
         ::CreateDirectoryW(directory.c_str(), nullptr);
         ::DeleteFileW(replaced.c_str());
         move(directory, replaced);
         return DWORD{ERROR_UNABLE_TO_MOVE_REPLACEMENT};
       },
       false,
       {{"a.txt/", ""}, {"<temporary>", new_content}}},
      {"a failure that changed nothing",
       [](const std::wstring&, const std::wstring&, const std::wstring&, unique_handle&) {
         return DWORD{ERROR_DISK_FULL};
       },
       false,
       {{"a.txt", old_content}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    ready_replace ready;
    unique_handle held;
    EXPECT_EQ(
        ready.temporary->commit(ready.target, true,
                                [&](const std::wstring& replaced, const std::wstring& replacement,
                                    const std::wstring& backup) {
                                  return row.replace(replaced, replacement, backup, held);
                                }),
        row.committed);
    // Nor does a Ctrl+C right after the commit take anything away.
    scramble::windows::on_console_control(CTRL_C_EVENT);
    held.reset();
    const file_tree expected = ready.named(row.afterwards);
    ready.temporary.reset();
    EXPECT_EQ(ready.box.contents(), expected);
  }
}

TEST(Commit, PassingDenialsAreWaitedFor) {
  const struct {
    const char* situation;
    std::vector<DWORD> errors_first;  // the errors that the replace meets before it can work
    bool committed;
  } cases[] = {
      {"a scanner denies access twice", {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}, true},
      {"each passing cause once",
       {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_ACCESS_DENIED,
        ERROR_UNABLE_TO_REMOVE_REPLACED},
       true},
      {"access denied for longer than a second", std::vector<DWORD>(100, ERROR_ACCESS_DENIED),
       false},
      {"a lasting cause is not waited for", {ERROR_PATH_NOT_FOUND}, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    ready_replace ready;
    std::size_t calls = 0;
    EXPECT_EQ(
        ready.temporary->commit(ready.target, true,
                                [&](const std::wstring& replaced, const std::wstring& replacement,
                                    const std::wstring& backup) {
                                  return calls < row.errors_first.size()
                                             ? row.errors_first[calls++]
                                             : scramble::windows::replace_keeping_backup(
                                                   replaced, replacement, backup);
                                }),
        row.committed);
    ready.temporary.reset();
    EXPECT_EQ(ready.box.contents(),
              (file_tree{{"a.txt", row.committed ? new_content : old_content}}));
  }
}

TEST(ConsoleControl, RemovesTheTemporaryFileBeforeTheCommit) {
  const struct {
    DWORD event;
    bool while_open;  // else after the file was closed
  } cases[] = {
      {CTRL_C_EVENT, true},
      {CTRL_BREAK_EVENT, false},
      {CTRL_CLOSE_EVENT, true},
  };
  for (const auto& [event, while_open] : cases) {
    SCOPED_TRACE(event);
    const sandbox box;
    box.write("a.txt", old_content);
    std::optional<temporary_file> temporary(std::in_place, full_name(box, ""));
    ASSERT_TRUE(*temporary);
    ASSERT_TRUE(write(temporary->get(), new_content));
    if (!while_open) {
      ASSERT_TRUE(temporary->close());
    }
    // FALSE: the event goes on to end the process, as it would without the handler.
    EXPECT_FALSE(scramble::windows::on_console_control(event));
    if (while_open) {
      // Meanwhile the writing thread finishes its work.
      write(temporary->get(), new_content);
      temporary->close();
    }
    EXPECT_FALSE(temporary->commit(full_name(box, "a.txt"), true));
    temporary.reset();
    EXPECT_EQ(box.contents(), (file_tree{{"a.txt", old_content}}));
  }
}

TEST(ConsoleControl, HandlerIsInstalledWhileATemporaryFileExists) {
  const sandbox box;
  {
    const temporary_file temporary(full_name(box, ""));
    ASSERT_TRUE(temporary);
    // Removing a handler fails unless it is installed; this one is put back at once.
    EXPECT_TRUE(::SetConsoleCtrlHandler(scramble::windows::on_console_control, FALSE));
    ::SetConsoleCtrlHandler(scramble::windows::on_console_control, TRUE);
  }
  EXPECT_FALSE(::SetConsoleCtrlHandler(scramble::windows::on_console_control, FALSE));
  EXPECT_EQ(box.contents(), file_tree{});
}

TEST(ConsoleControl, WaitsForACommitUnderWay) {
  ready_replace ready;
  // The target is held open, so the commit waits for it; then the event arrives.
  unique_handle held = open_without_sharing(ready.target);
  ASSERT_TRUE(held);
  bool committed = false;
  std::atomic<bool> released = false;
  std::thread commit([&] { committed = ready.temporary->commit(ready.target, true); });
  std::thread release([&] {
    ::Sleep(400);
    released = true;
    held.reset();
  });
  ::Sleep(200);
  EXPECT_FALSE(scramble::windows::on_console_control(CTRL_BREAK_EVENT));
  // The handler came back only once the commit, which had to wait for the release, had ended.
  EXPECT_TRUE(released);
  release.join();
  commit.join();
  EXPECT_TRUE(committed);
  ready.temporary.reset();
  EXPECT_EQ(ready.box.contents(), (file_tree{{"a.txt", new_content}}));
}

}  // namespace
