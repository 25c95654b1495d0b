// The Windows file handling's decisions for conditions that a run under Wine cannot bring
// about: ReplaceFileW stopping half way, refusing to carry the access rights over, or moving
// another file to the backup name; a console control event at each stage of a replace; a
// write that fails half way through a rewrite in place; names longer than MAX_PATH, which
// Wine accepts even without the long form; and streams, which Wine does not have.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include "windows/causes.hpp"
#include "windows/console.hpp"
#include "windows/files.hpp"
#include "windows/io.hpp"
#include "windows/new_file.hpp"
#include "windows/output_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox.hpp"
#include "ways_of_writing.hpp"
#include "windows/output.hpp"

namespace {

namespace fs = std::filesystem;
using scramble::windows::file_identity;
using scramble::windows::new_file;
using scramble::windows::replace_result;
using scramble::windows::unique_handle;

const std::string undo = "The content the file had before.\n";
const std::string new_content = "The content that is to replace it, longer than the old one.\n";

std::wstring full_name(const sandbox& box, const std::string& name) {
  return (box / name).make_preferred().wstring();
}

std::string name_of(const std::wstring& path) {
  return fs::path(path).filename().string();
}

std::span<const unsigned char> bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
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

file_identity identity(const std::wstring& path) {
  const std::optional<file_identity> found = scramble::windows::identity_of(path);
  if (!found) {
    throw std::runtime_error("no identity for " + name_of(path));
  }
  return *found;
}

DWORD move(const std::wstring& from, const std::wstring& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), 0) ? ERROR_SUCCESS : ::GetLastError();
}

// How a replace that a test makes fail ends, with the system's own cause for it.
scramble::outcome replace_failed_with(DWORD cause) {
  return {scramble::step::move, cause};
}

// Who may open the file at `path`: its owner, group and access list, as the system spells them.
std::wstring security_of(const std::wstring& path, SECURITY_INFORMATION parts) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot read who may open " + name_of(path));
  }
  wchar_t* text = nullptr;
  const BOOL spelled = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, parts, &text, nullptr);
  ::LocalFree(descriptor);
  if (!spelled) {
    throw std::runtime_error("cannot spell who may open " + name_of(path));
  }
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

constexpr SECURITY_INFORMATION owner_group_and_list =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Gives the file at `path` the access list that `spelled` spells.
void give_access_list(const std::wstring& path, const wchar_t* spelled) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  const bool given =
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(spelled, SDDL_REVISION_1, &descriptor,
                                                             nullptr) &&
      ::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) &&
      ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, list, nullptr) == ERROR_SUCCESS;
  ::LocalFree(descriptor);
  if (!given) {
    throw std::runtime_error("cannot give " + name_of(path) + " an access list");
  }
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
  const new_file temporary(directory + L"\\", new_file::purpose::replacement);
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary.path().substr(0, 4), L"\\\\?\\");
  EXPECT_EQ(temporary.backup_path().substr(0, 4), L"\\\\?\\");
  EXPECT_GT(temporary.path().size(), std::size_t{MAX_PATH});
}

TEST(SystemPath, StreamsAreNoDirectories) {
  // Splitting at the colon would put the temporary file into a stream of a.txt.
  const struct {
    std::wstring path;
    std::wstring directory;
    bool stream;
  } cases[] = {
      {L"C:\\dir\\a.txt", L"C:\\dir\\", false},
      {L"C:\\dir\\a.txt:s", L"C:\\dir\\", true},
      {L"\\\\?\\C:\\dir\\a.txt:s:$DATA", L"\\\\?\\C:\\dir\\", true},
      {L"\\\\?\\C:\\dir\\a.txt", L"\\\\?\\C:\\dir\\", false},
      {L"\\\\server\\share\\a.txt", L"\\\\server\\share\\", false},
  };
  for (const auto& [path, directory, stream] : cases) {
    SCOPED_TRACE(fs::path(path).string());
    EXPECT_EQ(scramble::windows::directory_of(path), directory);
    EXPECT_EQ(scramble::windows::names_a_stream(path), stream);
  }
}

TEST(SystemPath, NamesThatMayReachAPipeAreTold) {
  const struct {
    const wchar_t* name;
    bool may_be_a_pipe;
  } rows[] = {
      {L"C:\\dir\\a.txt", false},
      {L"\\\\?\\C:\\dir\\a.txt", false},
      {L"\\\\server\\share\\a.txt", false},
      {L"\\\\?\\UNC\\server\\share\\a.txt", false},
      {L"\\\\server\\pipes\\a", false},
      {L"\\\\.\\pipe\\a", true},
      {L"\\\\.\\PIPE\\a", true},
      {L"\\\\?\\pipe\\a", true},
      {L"\\\\.\\GLOBALROOT\\Device\\NamedPipe\\a", true},
      {L"\\\\server\\pipe\\a", true},
      {L"\\\\server\\Pipe\\a", true},
      {L"\\\\?\\UNC\\server\\pipe\\a", true},
  };
  for (const auto& [name, may_be_a_pipe] : rows) {
    EXPECT_EQ(scramble::windows::may_name_a_pipe(name), may_be_a_pipe) << fs::path(name).string();
  }
}

TEST(SameFile, BothIdentitiesTellOneFileFromAnother) {
  const sandbox box;
  box.create({{"a.txt", undo}, {"copy.txt", undo}, {"sub/", ""}});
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
    EXPECT_EQ(scramble::windows::identity_of(second) == identity(first), same);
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
  EXPECT_FALSE(scramble::windows::identity_of(full_name(box, "missing.txt")));
}

// When the file at `path` last changed, in content, attributes or names; none where that
// cannot be read.
std::optional<LONGLONG> change_time(const std::wstring& path) {
  const unique_handle file = scramble::windows::open_for_query(path);
  FILE_BASIC_INFO info{};
  if (!file || !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  return info.ChangeTime.QuadPart;
}

// a.txt with the old content, and beside it a temporary file with the new content, ready for
// its replace.
struct ready_replace {
  sandbox box;
  std::wstring target;
  file_identity original;
  std::wstring original_security;  // who may open a.txt, which no new file there gets by itself
  std::optional<new_file> temporary;

  ready_replace() : target(full_name(box, "a.txt")) {
    box.write("a.txt", undo);
    original = identity(target);
    give_access_list(target, L"D:P(A;;FA;;;WD)(A;;FR;;;BU)");
    original_security = security_of(target, owner_group_and_list);
    temporary.emplace(full_name(box, ""), new_file::purpose::replacement);
    if (!*temporary || !write(temporary->get(), new_content)) {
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

TEST(Commit, ReplaceStoppedHalfWayNeverLosesBothContents) {
  // What a replace that stops half way leaves, as ReplaceFileW's documentation describes it,
  // and anything that then also keeps the new file from taking the target's name.
  using partial_replace =
      scramble::outcome (*)(const std::wstring& replaced, const std::wstring& replacement,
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
         return replace_failed_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
       },
       true,
       {{"a.txt", new_content}}},
      {"1176 with a backup name: both files kept their names, and nothing changed",
       [](const std::wstring&, const std::wstring&, const std::wstring&, unique_handle&) {
         return replace_failed_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
       },
       false,
       {{"a.txt", undo}}},
      {"1177: the target has the backup's name",
       [](const std::wstring& replaced, const std::wstring&, const std::wstring& backup,
          unique_handle&) {
         move(replaced, backup);
         return replace_failed_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
       },
       true,
       {{"a.txt", new_content}}},
      {"1177, and the new file is held open: the old one returns",
       [](const std::wstring& replaced, const std::wstring& replacement, const std::wstring& backup,
          unique_handle& held) {
         move(replaced, backup);
         held = open_without_sharing(replacement);
         return replace_failed_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
       },
       false,
       {{"a.txt", undo}}},
      {"1177, and a directory took the target's name: both stay",
       [](const std::wstring& replaced, const std::wstring&, const std::wstring& backup,
          unique_handle&) {
         move(replaced, backup);
         ::CreateDirectoryW(replaced.c_str(), nullptr);
         return replace_failed_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
       },
       false,
       {{"a.txt/", ""}, {"<temporary>", new_content}, {"<backup>", undo}}},
      {"1177, and another program's file took the target's name: it is kept, and both stay",
       [](const std::wstring& replaced, const std::wstring&, const std::wstring& backup,
          unique_handle&) {
         move(replaced, backup);
         const unique_handle theirs =
             scramble::windows::own(::CreateFileW(replaced.c_str(), GENERIC_WRITE, 0, nullptr,
                                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
         write(theirs.get(), "theirs");
         return replace_failed_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
       },
       false,
       {{"a.txt", "theirs"}, {"<temporary>", new_content}, {"<backup>", undo}}},
      {"1176: the target is gone, and a directory took its name: the new file stays",
       [](const std::wstring& replaced, const std::wstring&, const std::wstring&, unique_handle&) {
         // Made before the target goes: under Wine on ext4, a new file or directory gets the
         // number of one just deleted, and would pass for the target itself.
         const std::wstring directory = replaced + L".dir";
         ::CreateDirectoryW(directory.c_str(), nullptr);
         ::DeleteFileW(replaced.c_str());
         move(directory, replaced);
         return replace_failed_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
       },
       false,
       {{"a.txt/", ""}, {"<temporary>", new_content}}},
      {"a failure that changed nothing",
       [](const std::wstring&, const std::wstring&, const std::wstring&, unique_handle&) {
         return replace_failed_with(ERROR_DISK_FULL);
       },
       false,
       {{"a.txt", undo}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    ready_replace ready;
    unique_handle held;
    EXPECT_EQ(
        ready.temporary->replace(ready.target, ready.original,
                                 [&](const std::wstring& replaced, const std::wstring& replacement,
                                     const std::wstring& backup) {
                                   return row.replace(replaced, replacement, backup, held);
                                 }) == replace_result::replaced,
        row.committed);
    if (row.committed) {
      EXPECT_EQ(security_of(ready.target, owner_group_and_list), ready.original_security)
          << "the new file let other users in than the old one";
    }
    // Nor does a Ctrl+C right after the replace take anything away.
    scramble::windows::clean_up_for_console_event();
    held.reset();
    const file_tree expected = ready.named(row.afterwards);
    ready.temporary.reset();
    EXPECT_EQ(ready.box.contents(), expected);
  }
}

TEST(Commit, NewFileHeldForAMomentAfterAPartialReplaceStillTakesTheName) {
  ready_replace ready;
  unique_handle held;
  std::thread release;
  const replace_result result =
      ready.temporary->replace(ready.target, ready.original,
                               [&](const std::wstring& replaced, const std::wstring& replacement,
                                   const std::wstring& backup) {
                                 move(replaced, backup);
                                 held = open_without_sharing(replacement);
                                 release = std::thread([&] {
                                   ::Sleep(300);
                                   held.reset();
                                 });
                                 return replace_failed_with(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
                               });
  release.join();
  EXPECT_EQ(result, replace_result::replaced);
  ready.temporary.reset();
  EXPECT_EQ(ready.box.contents(), (file_tree{{"a.txt", new_content}}));
}

TEST(Commit, PassingDenialsAreWaitedFor) {
  const struct {
    const char* situation;
    std::vector<DWORD> errors_first;  // the errors that the replace meets before it can work
    replace_result result;
  } cases[] = {
      {"a scanner denies access twice",
       {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
       replace_result::replaced},
      {"each passing cause once",
       {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_ACCESS_DENIED,
        ERROR_UNABLE_TO_REMOVE_REPLACED},
       replace_result::replaced},
      {"access denied for longer than a second: the file is to be rewritten in place",
       std::vector<DWORD>(100, ERROR_ACCESS_DENIED), replace_result::refused},
      {"no right to give the new file the old one's owner or access list",
       {ERROR_PRIVILEGE_NOT_HELD},
       replace_result::refused},
      {"a lasting cause is not waited for", {ERROR_PATH_NOT_FOUND}, replace_result::failed},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    ready_replace ready;
    std::size_t calls = 0;
    EXPECT_EQ(
        ready.temporary->replace(ready.target, ready.original,
                                 [&](const std::wstring& replaced, const std::wstring& replacement,
                                     const std::wstring& backup) {
                                   return calls < row.errors_first.size()
                                              ? replace_failed_with(row.errors_first[calls++])
                                              : scramble::windows::replace_keeping_backup(
                                                    replaced, replacement, backup);
                                 }),
        row.result);
    ready.temporary.reset();
    EXPECT_EQ(ready.box.contents(),
              (file_tree{{"a.txt", row.result == replace_result::replaced ? new_content : undo}}));
  }
}

// Another program's file that takes the target's name before the replace, during one of its
// waits, or in the instant before ReplaceFileW, is never replaced, hidden under the backup name
// or removed: the run fails, and their file keeps the name.
TEST(Commit, AnotherFileUnderTheNameIsNeverReplaced) {
  using replace_step =
      std::function<scramble::outcome(const ready_replace& ready, const std::wstring& replaced,
                                      const std::wstring& replacement, const std::wstring& backup)>;
  const auto their_file = [](const ready_replace& ready, const std::string& name) {
    ready.box.write(name, "theirs");
    return full_name(ready.box, name);
  };
  // When their file last changed, once it has the target's name: a rename changes it too.
  std::optional<LONGLONG> theirs_changed;
  const auto note_theirs = [&theirs_changed](const ready_replace& ready) {
    theirs_changed = change_time(ready.target);
  };
  const auto editor_saves = [their_file, note_theirs](const ready_replace& ready) {
    move(ready.target, ready.target + L".away");
    move(their_file(ready, "theirs.txt"), ready.target);
    note_theirs(ready);
  };
  const struct {
    const char* situation;
    std::function<void(const ready_replace& ready)> before;
    replace_step replace;
    file_tree afterwards;
  } cases[] = {
      {"their file was moved over the target before the replace",
       [their_file, note_theirs](const ready_replace& ready) {
         ::MoveFileExW(their_file(ready, "theirs.txt").c_str(), ready.target.c_str(),
                       MOVEFILE_REPLACE_EXISTING);
         note_theirs(ready);
       },
       {},
       {{"a.txt", "theirs"}}},
      {"an editor saves by renames while the replace waits for a scanner",
       {},
       [editor_saves, calls = 0](const ready_replace& ready, const std::wstring& replaced,
                                 const std::wstring& replacement,
                                 const std::wstring& backup) mutable {
         if (calls++ == 0) {
           editor_saves(ready);
           return replace_failed_with(ERROR_SHARING_VIOLATION);
         }
         return scramble::windows::replace_keeping_backup(replaced, replacement, backup);
       },
       {{"a.txt", "theirs"}, {"a.txt.away", undo}}},
      {"another run's replace came just before this one's",
       {},
       [their_file](const ready_replace& ready, const std::wstring& replaced,
                    const std::wstring& replacement, const std::wstring& backup) {
         ::ReplaceFileW(replaced.c_str(), their_file(ready, "other run.tmp").c_str(), nullptr, 0,
                        nullptr, nullptr);
         return scramble::windows::replace_keeping_backup(replaced, replacement, backup);
       },
       {{"a.txt", "theirs"}}},
      {"a file from elsewhere went to the backup name, as Wine's replace of a link moves it",
       {},
       [their_file](const ready_replace& ready, const std::wstring& replaced,
                    const std::wstring& replacement, const std::wstring& backup) {
         move(their_file(ready, "other.txt"), backup);
         ::MoveFileExW(replacement.c_str(), replaced.c_str(), MOVEFILE_REPLACE_EXISTING);
         return scramble::outcome{};
       },
       {{"a.txt", "theirs"}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    theirs_changed.reset();
    ready_replace ready;
    if (row.before) {
      row.before(ready);
    }
    replace_step step = row.replace;
    const auto replace = [&](const std::wstring& replaced, const std::wstring& replacement,
                             const std::wstring& backup) {
      return step ? step(ready, replaced, replacement, backup)
                  : scramble::windows::replace_keeping_backup(replaced, replacement, backup);
    };
    EXPECT_EQ(ready.temporary->replace(ready.target, ready.original, replace),
              replace_result::failed);
    // Where their file had the name before the run looked, the run never touched it.
    if (theirs_changed) {
      EXPECT_EQ(change_time(ready.target), theirs_changed) << "their file was moved";
    }
    ready.temporary.reset();
    EXPECT_EQ(ready.box.contents(), row.afterwards);
  }
}

TEST(Commit, AnEarlierRunsBackupIsNeverReused) {
  const sandbox box;
  box.write("a.txt", undo);
  // The names that this process's first temporary files would take, each with its backup,
  // which may be the only copy of a file that an earlier run could not put back.
  file_tree before{{"a.txt", undo}};
  for (unsigned attempt = 0; attempt < 2; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".scrmb%08lX%02X.old", ::GetCurrentProcessId(), attempt);
    box.write(name, "an earlier run's only copy");
    before[name] = "an earlier run's only copy";
  }
  std::optional<new_file> temporary(std::in_place, full_name(box, ""),
                                    new_file::purpose::replacement);
  ASSERT_TRUE(*temporary);
  ASSERT_TRUE(write(temporary->get(), new_content));
  EXPECT_EQ(temporary->replace(full_name(box, "a.txt"), identity(full_name(box, "a.txt"))),
            replace_result::replaced);
  temporary.reset();
  before["a.txt"] = new_content;
  EXPECT_EQ(box.contents(), before);
}

// Those whom the access list of the file at `path` lets in, as SID strings.
std::set<std::wstring> let_in(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL list = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot read who may open " + name_of(path));
  }
  std::set<std::wstring> sids;
  for (DWORD index = 0; list != nullptr && index < list->AceCount; ++index) {
    void* entry = nullptr;
    wchar_t* text = nullptr;
    if (::GetAce(list, index, &entry) &&
        static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        ::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, &text)) {
      sids.insert(text);
      ::LocalFree(text);
    }
  }
  ::LocalFree(descriptor);
  return sids;
}

// Until it has taken the place of the file it replaces, and so that file's owner and access
// list, the new file lets no one in but this user (and the system): another user who may
// open new files in the directory may not have been allowed to read the old one. A new
// output gets what any new file there gets.
TEST(TemporaryFile, OneThatIsToReplaceAFileLetsOnlyThisUserIn) {
  const sandbox box;
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  const unique_handle owned_token(token);
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  ASSERT_TRUE(
      ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
  wchar_t* user_text = nullptr;
  ASSERT_TRUE(
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &user_text));
  const std::wstring this_user(user_text);
  ::LocalFree(user_text);
  const std::wstring local_system = L"S-1-5-18";

  const new_file replacement(full_name(box, ""), new_file::purpose::replacement);
  ASSERT_TRUE(replacement);
  const std::set<std::wstring> let_in_replacement = let_in(replacement.path());
  EXPECT_TRUE(let_in_replacement.contains(this_user));
  for (const std::wstring& sid : let_in_replacement) {
    EXPECT_TRUE(sid == this_user || sid == local_system) << fs::path(sid).string();
  }
  box.write("any new file", "");
  const new_file new_file(full_name(box, ""), new_file::purpose::new_file);
  ASSERT_TRUE(new_file);
  EXPECT_EQ(security_of(new_file.path(), DACL_SECURITY_INFORMATION),
            security_of(full_name(box, "any new file"), DACL_SECURITY_INFORMATION));
}

// Every event ends the run at once: as interrupted before the change is made, with status 0
// after it, so that a retry never undoes a run that succeeded. The system itself ends the
// process once the handler of a closed console, a logoff or a shutdown returns.
TEST(ConsoleControl, EventEndsTheRunWithItsStatus) {
  for (const DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT},
                            DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
    SCOPED_TRACE(event);
    constexpr int returned = 3;  // the status if the handler let the process go on
    EXPECT_EXIT(
        {
          (void)scramble::windows::on_console_control(event);
          std::exit(returned);
        },
        ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
    EXPECT_EXIT(
        {
          {
            const scramble::windows::interruptions_held held;
            held.hold_to_the_end();
          }
          (void)scramble::windows::on_console_control(event);
          std::exit(returned);
        },
        ::testing::ExitedWithCode(EXIT_SUCCESS), "");
  }
}

TEST(ConsoleControl, RemovesTheTemporaryFileBeforeTheReplace) {
  ready_replace ready;
  scramble::windows::clean_up_for_console_event();
  // Meanwhile the writing thread goes on to the replace, which must not even be tried now.
  bool tried = false;
  EXPECT_EQ(ready.temporary->replace(
                ready.target, ready.original,
                [&](const std::wstring& replaced, const std::wstring& replacement,
                    const std::wstring& backup) {
                  tried = true;
                  return scramble::windows::replace_keeping_backup(replaced, replacement, backup);
                }),
            replace_result::failed);
  EXPECT_FALSE(tried);
  ready.temporary.reset();
  EXPECT_EQ(ready.box.contents(), (file_tree{{"a.txt", undo}}));
}

// The lock is held from the replace's first wait to its end, so an event that comes meanwhile
// waits for the replace, then removes the temporary file only if the replace failed.
TEST(ConsoleControl, WaitsForAReplaceUnderWay) {
  const struct {
    const char* situation;
    scramble::outcome (*replace)(const std::wstring& replaced, const std::wstring& replacement,
                                 const std::wstring& backup);
    bool replaced;
  } cases[] = {
      {"the replace succeeds", scramble::windows::replace_keeping_backup, true},
      {"the replace fails, and the temporary file goes",
       [](const std::wstring&, const std::wstring&, const std::wstring&) {
         return replace_failed_with(ERROR_IO_DEVICE);
       },
       false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    ready_replace ready;
    std::promise<void> under_way;
    std::promise<bool> cleaned_up;  // with whether ReplaceFileW had been called by then
    std::shared_future<bool> cleaned = cleaned_up.get_future().share();
    std::atomic<bool> replace_called = false;
    replace_result result = replace_result::failed;
    std::thread replace([&] {
      result = ready.temporary->replace(
          ready.target, ready.original,
          [&](const std::wstring& replaced, const std::wstring& replacement,
              const std::wstring& backup) {
            under_way.set_value();
            // An event handled now, without the lock, would come back while this waits: a
            // wait that must end without it, so its length only bounds how long a slip may
            // take to show.
            (void)cleaned.wait_for(std::chrono::milliseconds(500));
            const scramble::outcome replaced_now = row.replace(replaced, replacement, backup);
            replace_called = true;
            return replaced_now;
          });
    });
    ASSERT_EQ(under_way.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::thread event([&] {
      scramble::windows::clean_up_for_console_event();
      cleaned_up.set_value(replace_called);
    });
    replace.join();
    event.join();
    EXPECT_TRUE(cleaned.get()) << "the clean-up came back before the replace had ended";
    EXPECT_EQ(result == replace_result::replaced, row.replaced);
    ready.temporary.reset();
    EXPECT_EQ(ready.box.contents(), (file_tree{{"a.txt", row.replaced ? new_content : undo}}));
  }
}

// An existing output, opened as a run opens it, with attributes that must be kept.
struct opened_output {
  sandbox box;
  std::wstring path;
  scramble::output_ptr output;

  explicit opened_output(const std::string& content, DWORD attributes) {
    box.write("a.txt", content);
    path = full_name(box, "a.txt");
    if (!::SetFileAttributesW(path.c_str(), attributes) ||
        !(output = scramble::open_output(path.c_str())) ||
        output->kind() != scramble::output_kind::file) {
      throw std::runtime_error("cannot open the output");
    }
  }

  DWORD attributes() const { return ::GetFileAttributesW(path.c_str()); }
};

TEST(Causes, OnlyThoseThatSayNoCopyCanBeMadeHereLeadToARewriteInPlace) {
  using enum scramble::windows::after_failure;
  const struct {
    const char* cause;
    DWORD code;
    scramble::windows::after_failure follows;
  } cases[] = {
      {"no right to make the file, remove the old one or give the access list", ERROR_ACCESS_DENIED,
       rewrite_in_place},
      {"no right to give the owner", ERROR_PRIVILEGE_NOT_HELD, rewrite_in_place},
      {"the replaced file cannot be removed", ERROR_UNABLE_TO_REMOVE_REPLACED, rewrite_in_place},
      {"a read-only medium", ERROR_WRITE_PROTECT, rewrite_in_place},
      {"a full disk", ERROR_DISK_FULL, rewrite_in_place},
      {"a full disk, met through a handle", ERROR_HANDLE_DISK_FULL, rewrite_in_place},
      {"the user's quota", 1295, rewrite_in_place},
      {"too many links", ERROR_TOO_MANY_LINKS, rewrite_in_place},
      {"another volume", ERROR_NOT_SAME_DEVICE, rewrite_in_place},
      {"a call the file system lacks", ERROR_NOT_SUPPORTED, rewrite_in_place},
      {"a function the file system lacks", ERROR_INVALID_FUNCTION, rewrite_in_place},
      {"a call the system lacks", ERROR_CALL_NOT_IMPLEMENTED, rewrite_in_place},
      {"information the file system does not take", ERROR_INVALID_PARAMETER, rewrite_in_place},
      {"held without delete sharing", ERROR_SHARING_VIOLATION, rewrite_in_place},
      {"a locked range", ERROR_LOCK_VIOLATION, rewrite_in_place},
      {"busy", ERROR_BUSY, rewrite_in_place},
      {"a data error", ERROR_CRC, fail_run},
      {"an I/O error", ERROR_IO_DEVICE, fail_run},
      {"a device that is not ready", ERROR_NOT_READY, fail_run},
      {"a sector not found", ERROR_SECTOR_NOT_FOUND, fail_run},
      {"a write fault", ERROR_WRITE_FAULT, fail_run},
      {"a read fault", ERROR_READ_FAULT, fail_run},
      {"a device that does not work", ERROR_GEN_FAILURE, fail_run},
      {"a device gone", ERROR_DEVICE_NOT_CONNECTED, fail_run},
      {"no memory", ERROR_NOT_ENOUGH_MEMORY, fail_run},
      {"no memory left", ERROR_OUTOFMEMORY, fail_run},
      {"no system resources", ERROR_NO_SYSTEM_RESOURCES, fail_run},
      {"a name that is gone", ERROR_FILE_NOT_FOUND, fail_run},
      {"a directory that is gone", ERROR_PATH_NOT_FOUND, fail_run},
      {"a cause nobody knows", 0xDEAD, fail_run},
  };
  for (const auto& [cause, code, follows] : cases) {
    SCOPED_TRACE(cause);
    EXPECT_EQ(scramble::windows::what_follows(scramble::outcome{scramble::step::move, code}),
              follows);
  }
  // What the program finds for itself, with no call failing, carries no code of the system's:
  // no row above decides it.
  const struct {
    const char* situation;
    scramble::reason found;
  } found_by_the_program[] = {
      {"no rights that let only this user in could be made for the new file",
       scramble::reason::no_private_file},
      {"every temporary name has an earlier run's backup beside it",
       scramble::reason::no_free_name},
  };
  for (const auto& [situation, found] : found_by_the_program) {
    SCOPED_TRACE(situation);
    EXPECT_EQ(
        scramble::windows::what_follows(scramble::outcome{scramble::step::make_new_file, found}),
        fail_run);
  }
  // A cause listed twice could say two things, of which only the first would count.
  std::set<DWORD> listed;
  for (const auto& [code, follows] : scramble::windows::causes) {
    EXPECT_TRUE(listed.insert(code).second) << code << " is listed twice";
  }
}

// The system's own error for a call that a test makes fail.
bool fails_with(DWORD error) {
  ::SetLastError(error);
  return false;
}

TEST(RewriteInPlace, IsTheWayWhereNoIdenticalFileCanBeMade) {
  const struct {
    const char* situation;
    bool at_the_flush;  // else at the replace
    DWORD error;
    scramble::replacement result;
  } cases[] = {
      {"the access rights cannot be carried over", false, ERROR_ACCESS_DENIED,
       scramble::replacement::rewrite_in_place_instead},
      {"the owner cannot be carried over", false, ERROR_PRIVILEGE_NOT_HELD,
       scramble::replacement::rewrite_in_place_instead},
      {"the disk is full at the replace", false, ERROR_DISK_FULL,
       scramble::replacement::rewrite_in_place_instead},
      {"the disk is full at the flush", true, ERROR_DISK_FULL,
       scramble::replacement::rewrite_in_place_instead},
      {"the disk fails at the replace", false, ERROR_IO_DEVICE, scramble::replacement::failed},
      {"the disk fails at the flush", true, ERROR_CRC, scramble::replacement::failed},
      {"an unknown cause", false, ERROR_PATH_NOT_FOUND, scramble::replacement::failed},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    opened_output opened(undo, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    scramble::windows::output_calls calls;
    if (row.at_the_flush) {
      calls.flush = [&](HANDLE) { return fails_with(row.error); };
    } else {
      calls.replace = [&](const std::wstring&, const std::wstring&, const std::wstring&) {
        return replace_failed_with(row.error);
      };
    }
    EXPECT_EQ(scramble::replace_with_identical_file(*opened.output, bytes(new_content), calls),
              row.result);
    // Nothing has changed, and no temporary file is left.
    EXPECT_EQ(opened.box.contents(), (file_tree{{"a.txt", undo}}));
    if (row.result == scramble::replacement::rewrite_in_place_instead) {
      EXPECT_TRUE(
          scramble::rewrite_in_place(*opened.output, bytes(new_content), scramble::file_state{}));
      EXPECT_EQ(opened.box.contents(), (file_tree{{"a.txt", new_content}}));
      EXPECT_EQ(opened.attributes() & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
    }
  }
}

TEST(ReplaceWithIdenticalFile, NewContentIsFlushedBeforeItReplacesTheOld) {
  opened_output opened(undo, FILE_ATTRIBUTE_ARCHIVE);
  std::vector<std::string> seen;
  std::optional<file_identity> flushed;
  std::optional<file_identity> replacing;
  scramble::windows::output_calls calls;
  calls.flush = [&](HANDLE file) {
    seen.emplace_back("flush");
    flushed = scramble::windows::identity_of(file);
    return scramble::windows::flush(file);
  };
  calls.replace = [&](const std::wstring& replaced, const std::wstring& replacement,
                      const std::wstring& backup) {
    seen.emplace_back("replace");
    replacing = scramble::windows::identity_of(replacement);
    return scramble::windows::replace_keeping_backup(replaced, replacement, backup);
  };
  EXPECT_EQ(scramble::replace_with_identical_file(*opened.output, bytes(new_content), calls),
            scramble::replacement::done);
  EXPECT_EQ(seen, (std::vector<std::string>{"flush", "replace"}));
  EXPECT_TRUE(flushed && flushed == replacing) << "the file flushed is not the one put in place";
  // The old file leaves the backup name once the run's handle on it closes.
  opened.output.reset();
  EXPECT_EQ(opened.box.contents(), (file_tree{{"a.txt", new_content}}));
}

// A new output is flushed before it takes its name, as a replacement is: a move that writes
// through does not write the file's data. One whose flush fails never takes the name, and
// leaves no file behind.
TEST(AddNewFile, NewContentIsFlushedBeforeItTakesItsName) {
  for (const bool flushed : {true, false}) {
    SCOPED_TRACE(flushed ? "the flush works" : "the flush fails");
    const sandbox box;
    const std::wstring path = full_name(box, "new.txt");
    scramble::output_ptr output = scramble::open_output(path.c_str());
    ASSERT_TRUE(output && output->kind() == scramble::output_kind::missing);
    std::optional<file_identity> flushed_file;
    bool named_before_the_flush = false;
    scramble::windows::output_calls calls;
    calls.flush = [&](HANDLE file) {
      flushed_file = scramble::windows::identity_of(file);
      named_before_the_flush = fs::exists(box / "new.txt");
      return flushed ? scramble::windows::flush(file) : fails_with(ERROR_CRC);
    };
    EXPECT_EQ(scramble::add_new_file(*output, bytes(new_content), calls), flushed);
    ASSERT_TRUE(flushed_file) << "the new file was never flushed";
    EXPECT_FALSE(named_before_the_flush);
    if (flushed) {
      EXPECT_EQ(scramble::windows::identity_of(path), flushed_file)
          << "the file flushed is not the one that took the name";
      EXPECT_EQ(box.contents(), (file_tree{{"new.txt", new_content}}));
    } else {
      EXPECT_EQ(box.contents(), file_tree{});
    }
  }
}

// What an editor that saves by renames does: the old file moves aside, and theirs takes the
// name.
void save_by_renames(const sandbox& box, bool read_only) {
  box.write("theirs.txt", "theirs");
  if (read_only) {
    ::SetFileAttributesW(full_name(box, "theirs.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  }
  move(full_name(box, "a.txt"), full_name(box, "a.txt.away"));
  move(full_name(box, "theirs.txt"), full_name(box, "a.txt"));
}

// The way the run then takes, whether a replace or a rewrite in place, leaves their file and
// the old one alone, and fails.
TEST(ReplaceWithIdenticalFile, AnEditorsSaveDuringTheRunIsKept) {
  const struct {
    const char* situation;
    bool read_only;
    bool during_the_replace;  // else between its refusal and the rewrite in place
  } cases[] = {
      {"during the replace's wait", false, true},
      {"during the replace's wait, their file read-only", true, true},
      {"after the replace was refused, before the rewrite in place", false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    opened_output opened(undo, FILE_ATTRIBUTE_ARCHIVE);
    scramble::windows::output_calls calls;
    bool saved = false;
    calls.replace = [&](const std::wstring&, const std::wstring&, const std::wstring&) {
      if (row.during_the_replace && !std::exchange(saved, true)) {
        save_by_renames(opened.box, row.read_only);
      }
      // What the system answers for a read-only target, and a scanner for a moment.
      return replace_failed_with(ERROR_ACCESS_DENIED);
    };
    const scramble::replacement result =
        scramble::replace_with_identical_file(*opened.output, bytes(new_content), calls);
    if (!row.during_the_replace) {
      ASSERT_EQ(result, scramble::replacement::rewrite_in_place_instead);
      save_by_renames(opened.box, row.read_only);
    }
    EXPECT_FALSE(
        result == scramble::replacement::done ||
        (result == scramble::replacement::rewrite_in_place_instead &&
         scramble::rewrite_in_place(*opened.output, bytes(new_content), scramble::file_state{})));
    ::SetFileAttributesW(full_name(opened.box, "a.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(opened.box.contents(), (file_tree{{"a.txt", "theirs"}, {"a.txt.away", undo}}));
  }
}

// Writes of the old bytes and of the new, told apart by their first byte, made to fail.
struct failing_writes {
  std::string old_bytes;
  std::string new_bytes;
  int new_from = -1;     // the writes of new bytes from this one on fail, after half their piece
  int new_count = 1000;  // and this many of them
  int old_failures = 0;  // the first writes of old bytes that fail
  int new_writes = 0;
  int old_writes = 0;

  bool operator()(HANDLE file, std::span<const unsigned char> content, std::uint64_t offset) {
    if (content.empty() || content[0] == static_cast<unsigned char>(old_bytes[0])) {
      return old_writes++ >= old_failures && scramble::windows::write_at(file, content, offset);
    }
    const int write = new_writes++;
    if (new_from >= 0 && write >= new_from && write < new_from + new_count) {
      (void)scramble::windows::write_at(file, content.first(content.size() / 2), offset);
      return fails_with(ERROR_DISK_FULL);
    }
    return scramble::windows::write_at(file, content, offset);
  }
};

TEST(RewriteInPlace, EndsAllNewOrAllOld) {
  const std::string old_bytes(5000, 'o');
  const std::string longer(7000, 'n');
  const std::string same(5000, 'n');
  const std::string shorter(1500, 'n');
  const struct {
    const char* situation;
    std::string new_bytes;
    int new_from;
    int new_count;
    int old_failures;
    bool written;
  } cases[] = {
      {"every piece written", same, -1, 0, 0, true},
      {"a piece fails twice, and is written on the third attempt", same, 2, 2, 0, true},
      {"the new bytes fail for good from the third piece: every piece goes back", same, 2, 1000, 0,
       false},
      {"longer content fails past the old end: the old length comes back", longer, 6, 1000, 0,
       false},
      {"shorter content fails: the old length comes back", shorter, 1, 1000, 0, false},
      {"shorter content, and the file cannot be cut: every byte and the old length come back",
       shorter, -1, 0, 0, false},
      {"the undo's first writes fail too, then work", same, 3, 1000, 2, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    opened_output opened(old_bytes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    const FILE_BASIC_INFO before = opened.output->basic_info();
    scramble::windows::output_calls calls;
    calls.piece_size = 1000;
    calls.write =
        failing_writes{old_bytes, row.new_bytes, row.new_from, row.new_count, row.old_failures};
    // The file is cut only to the new length, which a row whose writes all work cannot take.
    calls.set_length = [&](HANDLE file, std::uint64_t length) {
      if (row.new_from < 0 && length < old_bytes.size()) {
        (void)scramble::windows::set_length(file, length);
        return fails_with(ERROR_DISK_FULL);
      }
      return scramble::windows::set_length(file, length);
    };
    EXPECT_EQ(scramble::rewrite_in_place(*opened.output, bytes(row.new_bytes), calls), row.written);
    EXPECT_EQ(opened.box.contents(),
              (file_tree{{"a.txt", row.written ? row.new_bytes : old_bytes}}));
    EXPECT_EQ(opened.attributes(), before.FileAttributes);
    if (!row.written) {
      FILE_BASIC_INFO after{};
      ASSERT_TRUE(::GetFileInformationByHandleEx(opened.output->handle(), FileBasicInfo, &after,
                                                 sizeof after));
      EXPECT_EQ(after.LastWriteTime.QuadPart, before.LastWriteTime.QuadPart);
    }
  }
}

// The new bytes are flushed once, after the last of them and the file's new length: a flush per
// piece would leave no less to put back.
TEST(RewriteInPlace, IsFlushedOnceItHasAllOfItsNewBytes) {
  const struct {
    const char* situation;
    std::size_t new_length;
    std::vector<std::string> calls;
  } cases[] = {
      {"the same length", 2500, {"write 0+1000", "write 1000+1000", "write 2000+500", "flush"}},
      {"shorter", 1500, {"write 0+1000", "write 1000+500", "length 1500", "flush"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.situation);
    opened_output opened(std::string(2500, 'o'), FILE_ATTRIBUTE_ARCHIVE);
    const std::string new_bytes(row.new_length, 'n');
    std::vector<std::string> seen;
    scramble::windows::output_calls calls;
    calls.piece_size = 1000;
    calls.write = [&](HANDLE file, std::span<const unsigned char> content, std::uint64_t offset) {
      seen.push_back("write " + std::to_string(offset) + "+" + std::to_string(content.size()));
      return scramble::windows::write_at(file, content, offset);
    };
    calls.set_length = [&](HANDLE file, std::uint64_t length) {
      seen.push_back("length " + std::to_string(length));
      return scramble::windows::set_length(file, length);
    };
    calls.flush = [&](HANDLE file) {
      seen.emplace_back("flush");
      return scramble::windows::flush(file);
    };
    EXPECT_TRUE(scramble::rewrite_in_place(*opened.output, bytes(new_bytes), calls));
    EXPECT_EQ(seen, row.calls);
    EXPECT_EQ(opened.box.contents(), (file_tree{{"a.txt", new_bytes}}));
  }
}

// A flush that fails may have dropped bytes that it could not write: every new byte is written
// again before the next flush, and the run succeeds once one works.
TEST(RewriteInPlace, FailedFlushHasEveryNewByteWrittenAgain) {
  opened_output opened(std::string(2000, 'o'), FILE_ATTRIBUTE_ARCHIVE);
  const std::string new_bytes(2000, 'n');
  std::vector<std::string> seen;
  scramble::windows::output_calls calls;
  calls.piece_size = 1000;
  calls.write = [&](HANDLE file, std::span<const unsigned char> content, std::uint64_t offset) {
    seen.push_back("write " + std::to_string(offset));
    return scramble::windows::write_at(file, content, offset);
  };
  calls.flush = [&, flushes = 0](HANDLE file) mutable {
    seen.emplace_back("flush");
    return flushes++ == 0 ? fails_with(ERROR_DISK_FULL) : scramble::windows::flush(file);
  };
  EXPECT_TRUE(scramble::rewrite_in_place(*opened.output, bytes(new_bytes), calls));
  EXPECT_EQ(seen, (std::vector<std::string>{"write 0", "write 1000", "flush", "write 0",
                                            "write 1000", "flush"}));
  EXPECT_EQ(opened.box.contents(), (file_tree{{"a.txt", new_bytes}}));
}

// A disk that takes neither the new bytes nor the old ones leaves the file with some of each:
// the run fails, and the file's attributes and times are as they were.
TEST(RewriteInPlace, WhereNeitherWayCanEndTheRunFailsWithTheTimesKept) {
  const std::string old_bytes(5000, 'o');
  const std::string new_bytes(5000, 'n');
  opened_output opened(old_bytes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  const FILE_BASIC_INFO before = opened.output->basic_info();
  scramble::windows::output_calls calls;
  calls.piece_size = 1000;
  calls.write = failing_writes{old_bytes, new_bytes, 2, 1000, 1000};
  EXPECT_FALSE(scramble::rewrite_in_place(*opened.output, bytes(new_bytes), calls));
  const std::optional<std::string> held = opened.box.read("a.txt");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, std::string(2000, 'n') + std::string(500, 'n') + std::string(2500, 'o'));
  EXPECT_EQ(opened.attributes(), before.FileAttributes);
  FILE_BASIC_INFO after{};
  ASSERT_TRUE(
      ::GetFileInformationByHandleEx(opened.output->handle(), FileBasicInfo, &after, sizeof after));
  EXPECT_EQ(after.LastWriteTime.QuadPart, before.LastWriteTime.QuadPart);
}

}  // namespace
