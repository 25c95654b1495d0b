// Which way an existing output is written when a step fails or another program changes the
// file during the run, with fault_injection.c preloaded: only a cause that says no identical
// copy can be made leads to a rewrite in place, a change made meanwhile is kept, and a rewrite
// in place ends all new with status 0 or all old with status 1.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "expected.hpp"
#include "launcher_posix.hpp"
#include "linux_files.hpp"
#include "posix_files.hpp"
#include "sandbox.hpp"
#include "scratch_mounts.hpp"

namespace {

namespace fs = std::filesystem;
using expected::scrambled;

const std::string content = expected::all_byte_values(3000);

// A file that nothing has begun to write: the same bytes, and the same times of its last
// change of content and of attributes.
void expect_untouched(const fs::path& path, const struct stat& before, const std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, bytes) << path;
  const struct stat after = status_of(path);
  EXPECT_TRUE(same_time(after.st_mtim, before.st_mtim)) << path << " was written";
  EXPECT_TRUE(same_time(after.st_ctim, before.st_ctim)) << path << " was changed";
}

// Whether a file holds the new bytes, the content transformed once.
bool holding_new_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return now == scrambled(content);
}

class WayOfWriting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = why_no_preloaded_library(); why) {
      GTEST_SKIP() << *why;
    }
  }

  // A run with the shim counting calls from the first open of the first argument on.
  run_result run(const std::vector<std::string>& arguments, std::vector<std::string> environment,
                 posix_run_options options = {}) const {
    environment.push_back("SCRAMBLE_FAULT_ARM=" + arguments.front());
    options.environment = environment;
    options.preload = SCRAMBLE_FAULT_INJECTION;
    return run_scramble(box.path(), arguments, options);
  }

  // The counted calls of a run without failures, one name each, in order; the files are made
  // anew afterwards by the caller.
  std::vector<std::string> calls_of(const std::vector<std::string>& arguments) const {
    const fs::path log = box / "calls.log";
    expect_clean_success(run(arguments, {"SCRAMBLE_FAULT_LOG=" + log.string()}));
    std::ifstream file(log);
    std::vector<std::string> calls;
    for (std::string line; std::getline(file, line);) {
      calls.push_back(line);
    }
    fs::remove(log);
    return calls;
  }

  // The number, counted from 1, of the first call named `name` at or after `from`.
  static std::size_t number_of(const std::vector<std::string>& calls, const std::string& name,
                               std::size_t from = 0) {
    const auto at = std::find(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end(), name);
    EXPECT_NE(at, calls.end()) << "no call " << name;
    return static_cast<std::size_t>(at - calls.begin()) + 1;
  }

  sandbox box;
};

// The new file's own content written and synced, each failed with a cause: only room or quota
// that runs out says that no second copy can be made, and the file is then rewritten where it
// is; a failing disk fails the run before the file is touched.
TEST_F(WayOfWriting, OnlyACauseThatSaysNoCopyCanBeMadeRewritesInPlace) {
  box.write("f", content);
  const std::vector<std::string> calls = calls_of({"f"});
  const std::size_t copy_synced = number_of(calls, "fsync");
  const auto last_write = std::find(
      std::make_reverse_iterator(calls.begin() + static_cast<std::ptrdiff_t>(copy_synced) - 1),
      calls.rend(), "write");
  ASSERT_NE(last_write, calls.rend());
  const std::size_t copy_written = static_cast<std::size_t>(calls.rend() - last_write);
  const struct {
    const char* step;
    std::size_t call;
    int cause;
    bool rewritten_in_place;
  } rows[] = {
      {"the copy's write, a failing disk", copy_written, EIO, false},
      {"the copy's sync, a failing disk", copy_synced, EIO, false},
      {"the copy's write, out of memory", copy_written, ENOMEM, false},
      {"the copy's write, no room", copy_written, ENOSPC, true},
      {"the copy's write, no quota", copy_written, EDQUOT, true},
      {"the copy's sync, no room", copy_synced, ENOSPC, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    box.write("f", content);
    const struct stat before = status_once_the_clock_moves(box / "f", box.path());
    const run_result result = run({"f"}, {"SCRAMBLE_FAULT_AT=" + std::to_string(row.call),
                                          "SCRAMBLE_FAULT_ERROR=" + std::to_string(row.cause)});
    if (row.rewritten_in_place) {
      expect_clean_success(result);
      EXPECT_EQ(box.read("f"), scrambled(content));
      EXPECT_EQ(status_of(box / "f").st_ino, before.st_ino) << "not rewritten where it is";
    } else {
      expect_clean_failure(result, expected::write_failure("f"));
      expect_untouched(box / "f", before, content);
    }
    EXPECT_EQ(box.contents(),
              (file_tree{{"f", row.rewritten_in_place ? scrambled(content) : content}}));
  }
}

// `scramble f`, rewritten in place for its second name: the undo of a rewrite that fails puts
// back what the file held when the rewrite began. Where that is what the run read, the old
// bytes are made again from the new ones; where another program wrote the file since, the
// undo puts back what it wrote.
TEST_F(WayOfWriting, UndoOfTheInputRewrittenInPlacePutsBackWhatItHeld) {
  const std::string theirs(content.size(), 't');
  for (const bool written_meanwhile : {false, true}) {
    SCOPED_TRACE(written_meanwhile ? "written by another program after the run read it"
                                   : "as the run read it");
    fs::remove(box / "g");
    box.write("f", content);
    fs::create_hard_link(box / "f", box / "g");
    const std::vector<std::string> calls = calls_of({"f"});
    fs::remove(box / "g");
    box.write("f", content);
    fs::create_hard_link(box / "f", box / "g");
    (void)status_once_the_clock_moves(box / "f", box.path());
    std::vector<std::string> environment = {"SCRAMBLE_REFUSE=fsync",
                                            "SCRAMBLE_REFUSE_ERROR=" + std::to_string(EIO)};
    if (written_meanwhile) {
      environment.push_back("SCRAMBLE_RUN_AT=" +
                            std::to_string(number_of(calls, "openat for writing")));
      environment.push_back("SCRAMBLE_RUN_COMMAND=printf %s " + quoted(fs::path(theirs)) +
                            " | dd of=f conv=notrunc status=none");
    }
    expect_clean_failure(run({"f"}, environment), expected::write_failure("f"));
    const std::string held = written_meanwhile ? theirs : content;
    EXPECT_EQ(box.contents(), (file_tree{{"f", held}, {"g", held}}));
  }
}

// Another program changes the file while its copy is made (here as the copy is synced): the
// change stays, as a rewrite where the file stands keeps it. What the change makes of a file
// is seen on a second file that it is made to as well. On a file system that keeps times to
// the nanosecond, and on ext4 made with 128-byte inodes, which keeps whole seconds: there a
// change within the second of the file's own last change is seen by what it changed (a mode,
// an owner, an access list, which changes the mode's group bits, a link), and one that only
// the time of the last change tells (an extended attribute alone) once the second has moved on.
TEST_F(WayOfWriting, ChangeMadeMeanwhileIsKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the file to another owner meanwhile";
  }
  const std::string nobody = std::to_string(nobody_id);
  const bool has_access_lists = run_command("command -v setfacl >/dev/null");
  enum class seen { by_what_changed, by_time_alone };
  struct change_row {
    const char* change;
    std::string command;  // on the file named by $1; none where the shim sets an attribute
    bool needs_access_list;
    seen told;
  };
  const change_row rows[] = {
      {"its mode", "chmod 600 \"$1\"", false, seen::by_what_changed},
      {"its owner", "chown " + nobody + ":" + nobody + " \"$1\"", false, seen::by_what_changed},
      {"an entry of its access list removed", "setfacl -x u:" + nobody + " \"$1\"", true,
       seen::by_what_changed},
      {"a second name", "ln \"$1\" \"$1.link\"", false, seen::by_what_changed},
      {"an extended attribute alone", "", false, seen::by_time_alone},
  };
  const auto change = [&](const std::string& command, const fs::path& file) {
    return "sh -c " + quoted(fs::path(command)) + " change " + quoted(file);
  };
  std::string no_attributes;  // where user attributes could not be set, and why
  // Each row on the file system of `directory`, whose times keep whole seconds or not.
  const auto run_rows = [&](const fs::path& directory, bool whole_seconds) {
    const fs::path f = directory / "f";
    const fs::path changed = directory / "changed";
    const fs::path clock = directory / "clock";
    fs::create_directory(clock);
    const auto prepare = [&](const fs::path& file, bool with_access_list) {
      fs::remove(file);
      fs::remove(file.string() + ".link");
      std::ofstream(file, std::ios::binary) << content;
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
      ASSERT_TRUE(!with_access_list ||
                  run_command("setfacl -m u:" + nobody + ":rw " + quoted(file)));
    };
    const std::string argument = fs::relative(f, box.path()).string();
    for (const change_row& row : rows) {
      SCOPED_TRACE(std::string(row.change) + (whole_seconds ? ", whole seconds" : ", nanoseconds"));
      if (row.needs_access_list && !has_access_lists) {
        continue;  // said at the end
      }
      std::vector<std::string> environment;
      if (row.command.empty()) {
        prepare(changed, false);
        if (::setxattr(changed.c_str(), "user.probe", "x", 1, 0) != 0) {
          no_attributes = directory.string() + ": " + std::strerror(errno);
          continue;  // said at the end
        }
        fs::remove(changed);
        environment.push_back("SCRAMBLE_SET_ATTRIBUTE=" + f.string());
      } else {
        environment.push_back("SCRAMBLE_RUN_COMMAND=" + change(row.command, f));
      }
      prepare(f, row.needs_access_list);
      const std::vector<std::string> calls = calls_of({argument});
      if (whole_seconds && row.told == seen::by_what_changed) {
        // Begun as a second begins, so that the change falls within the file's own second.
        prepare(clock / "tick", false);
        (void)status_once_the_clock_moves(clock / "tick", clock);
        prepare(f, row.needs_access_list);
        ASSERT_EQ(status_of(f).st_ctim.tv_nsec, 0) << "the times keep more than whole seconds";
      } else {
        // Begun once the clock has moved on from the file's last change, as a new file shows.
        prepare(f, row.needs_access_list);
        (void)status_once_the_clock_moves(f, clock);
      }
      environment.push_back("SCRAMBLE_RUN_AT=" + std::to_string(number_of(calls, "fsync")));
      expect_clean_success(run({argument}, environment));
      EXPECT_TRUE(holding_new_bytes(f));
      if (row.command.empty()) {
        EXPECT_EQ(extended_attributes_of(f).count("user.set-meanwhile"), 1u)
            << "the attribute set meanwhile is lost";
        continue;
      }
      if (row.command.starts_with("ln")) {
        const fs::path link = f.string() + ".link";
        EXPECT_TRUE(holding_new_bytes(link)) << "the second name";
        EXPECT_EQ(status_of(f).st_ino, status_of(link).st_ino) << "the names were split";
        EXPECT_EQ(status_of(f).st_nlink, 2u);
        fs::remove(link);
        continue;
      }
      prepare(changed, row.needs_access_list);
      ASSERT_TRUE(run_command(change(row.command, changed)));
      const struct stat expected = status_of(changed);
      const struct stat now = status_of(f);
      EXPECT_EQ(now.st_mode, expected.st_mode);
      EXPECT_EQ(now.st_uid, expected.st_uid);
      EXPECT_EQ(now.st_gid, expected.st_gid);
      EXPECT_EQ(access_list_of(f), access_list_of(changed));
      fs::remove(changed);
    }
    fs::remove_all(clock);
    fs::remove(f);
  };
  run_rows(box.path(), false);
  scratch_mounts mounts;
  fs::create_directory(box / "ext4");
  const unavailable why_not = mounts.image(box / "ext4", image_kind::ext4, 16 << 20, {"-I", "128"});
  if (why_not.empty()) {
    run_rows(box / "ext4", true);
  }
  if (!has_access_lists) {
    GTEST_SKIP() << "without setfacl, an access list changed meanwhile is not tried";
  }
  if (!why_not.empty()) {
    GTEST_SKIP() << "not tried on a file system with whole seconds: " << why_not;
  }
  if (!no_attributes.empty()) {
    GTEST_SKIP() << "no user attributes, so none was set meanwhile, on " << no_attributes;
  }
}

// A rewrite in place on a file system that refuses to change a file's length, even to the
// length it has: content of the same length is written without asking for it, and content that
// would cut the file short leaves it all old.
TEST_F(WayOfWriting, FileSystemThatRefusesToChangeALength) {
  const std::string longer = content + "and a tail that the new content does not reach";
  const struct {
    const char* situation;
    file_tree before;
    std::vector<std::string> arguments;
    file_tree after;
    int status;
  } rows[] = {
      {"the same length", {{"f", content}}, {"f"}, {{"f", scrambled(content)}}, 0},
      {"a shorter content",
       {{"in", content}, {"f", longer}},
       {"in", "f"},
       {{"in", content}, {"f", longer}},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    for (const auto& [name, bytes] : box.contents()) {
      fs::remove(box / name);
    }
    box.create(row.before);
    // A second name keeps the file from being replaced.
    fs::create_hard_link(box / "f", box / "g");
    const run_result result = run(row.arguments, {"SCRAMBLE_REFUSE=ftruncate"});
    if (row.status == 0) {
      expect_clean_success(result);
    } else {
      expect_clean_failure(result, expected::write_failure("f"));
    }
    file_tree after = row.after;
    after["g"] = after["f"];
    EXPECT_EQ(box.contents(), after);
  }
}

// Bytes that another program adds to the file just before the run reads what an undo would
// need are never cut off by it: the rewrite does not begin.
TEST_F(WayOfWriting, BytesAppendedBeforeTheUndoIsReadAreKept) {
  box.write("f", content);
  fs::create_hard_link(box / "f", box / "g");
  const std::vector<std::string> calls = calls_of({"f"});
  box.write("f", content);
  const std::string command = "printf appended >> " + quoted(box / "f");
  const run_result result =
      run({"f"}, {"SCRAMBLE_RUN_AT=" + std::to_string(number_of(calls, "pread")),
                  "SCRAMBLE_RUN_COMMAND=" + command});
  expect_clean_failure(result, expected::write_failure("f"));
  EXPECT_EQ(box.contents(), (file_tree{{"f", content + "appended"}, {"g", content + "appended"}}));
}

// A rewrite in place whose sync fails, of a file with a second name that the new content cuts
// short, and whose old bytes end in a hole: the undo gives back its length, which writing the
// old bytes back does not reach, and its times, which the rewrite moved.
TEST_F(WayOfWriting, FailedSyncGivesBackTheLengthAndTheTimes) {
  const std::string input = expected::all_byte_values(4096);
  const std::string data = expected::all_byte_values(8192);
  const auto prepare = [&] {
    fs::remove(box / "out");
    fs::remove(box / "link");
    box.write("in", input);
    box.write("out", data);
    ASSERT_EQ(::truncate((box / "out").c_str(), 1 << 20), 0);
    fs::create_hard_link(box / "out", box / "link");
    const struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (box / "out").c_str(), long_ago, 0), 0);
  };
  prepare();
  const std::vector<std::string> calls = calls_of({"in", "out"});
  prepare();
  const std::string original = data + std::string((1 << 20) - data.size(), '\0');
  const struct stat before = status_of(box / "out");
  const run_result result =
      run({"in", "out"}, {"SCRAMBLE_FAULT_AT=" + std::to_string(number_of(calls, "fsync"))});
  expect_clean_failure(result, expected::write_failure("out"));
  const struct stat after = status_of(box / "out");
  EXPECT_EQ(after.st_size, 1 << 20) << "the length is not given back";
  EXPECT_TRUE(box.read("out") == original) << "the old bytes are not given back";
  EXPECT_TRUE(same_time(after.st_mtim, before.st_mtim)) << "the time of the last write moved";
  EXPECT_EQ(after.st_ino, status_of(box / "link").st_ino) << "the names no longer share it";
  EXPECT_EQ(box.read("in"), input);
}

// A rewrite in place whose sync fails on a failing disk, and whose old bytes then cannot go
// back (the file made immutable meanwhile), has failed, though the file shows the new bytes:
// the run says so rather than take them for another run's.
TEST_F(WayOfWriting, RewriteThatCouldNeitherBeSyncedNorUndoneFails) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a file immutable";
  }
  box.write("f", content);
  fs::create_hard_link(box / "f", box / "g");
  const std::string immutable = "chattr +i " + quoted(box / "f");
  const std::string mutable_again = "chattr -i " + quoted(box / "f");
  if (std::system(immutable.c_str()) != 0 || std::system(mutable_again.c_str()) != 0) {
    GTEST_SKIP() << "the file system keeps no immutable flag";
  }
  const std::vector<std::string> calls = calls_of({"f"});
  box.write("f", content);
  const run_result result =
      run({"f"}, {"SCRAMBLE_REFUSE=fsync", "SCRAMBLE_REFUSE_ERROR=" + std::to_string(EIO),
                  "SCRAMBLE_RUN_AT=" + std::to_string(number_of(calls, "fsync")),
                  "SCRAMBLE_RUN_COMMAND=" + immutable});
  ASSERT_EQ(std::system(mutable_again.c_str()), 0);
  expect_clean_failure(result, expected::write_failure("f"));
  // The undo was kept from writing: the file shows the new bytes under both names.
  EXPECT_EQ(box.contents(), (file_tree{{"f", scrambled(content)}, {"g", scrambled(content)}}));
}

}  // namespace
