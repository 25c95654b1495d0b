// The program's behaviour on any platform, as a table of runs: the files before, the
// command line, and what the user sees afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "expected.hpp"
#include "launcher.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using expected::scrambled;

// Checks the program from outside: a test fills a fresh sandbox directory, runs the program there
// with a command line, then compares exit status, output and files with what is expected. Cases
// does this for a table of rows that each describe one run. The tests after it chain two runs,
// relying on the transformation being its own inverse, or need files too large to hold in a table.
// Expected bytes and messages come from the `expected` helpers, so the rows state outcomes and not
// the transformation itself.
struct cli_case {
  const char* name;
  // A name ending in "/" stands for a directory and has empty content; parents are listed before
  // what they hold.
  file_tree before;
  std::vector<std::string> arguments;
  int exit_status;
  // Compared with the whole of standard output: empty when the run succeeds, the complete message
  // when it fails.
  std::string out;
  file_tree after;  // everything the directory holds afterwards: no stray files
};

// Both strings must stay above `cases`: dynamic initialization within a file runs in order of
// definition, and the rows copy them.
const std::string text = "The quick brown fox jumps over the lazy dog.\n";
const std::string binary = expected::all_byte_values(1000);

const cli_case cases[] = {
    {"no arguments touches nothing", {{"a.txt", text}}, {}, 0, "", {{"a.txt", text}}},
    {"one path rewrites the file in place",
     {{"a.txt", text}},
     {"a.txt"},
     0,
     "",
     {{"a.txt", scrambled(text)}}},
    {"every byte value survives",
     {{"data.bin", binary}},
     {"data.bin"},
     0,
     "",
     {{"data.bin", scrambled(binary)}}},
    {"two paths create the output and keep the input",
     {{"a.txt", text}},
     {"a.txt", "b.bin"},
     0,
     "",
     {{"a.txt", text}, {"b.bin", scrambled(text)}}},
    {"a longer existing output is truncated",
     {{"a.txt", text}, {"b.bin", std::string(5000, 'x')}},
     {"a.txt", "b.bin"},
     0,
     "",
     {{"a.txt", text}, {"b.bin", scrambled(text)}}},
    {"the same path twice rewrites the file",
     {{"a.txt", text}},
     {"a.txt", "a.txt"},
     0,
     "",
     {{"a.txt", scrambled(text)}}},
    {"another spelling of the same path rewrites the file",
     {{"d/", ""}, {"d/a.txt", text}},
     {"d/a.txt", "./d/../d/a.txt"},
     0,
     "",
     {{"d/", ""}, {"d/a.txt", scrambled(text)}}},
    {"arguments after the output are ignored",
     {{"a.txt", text}},
     {"a.txt", "b.bin", "c.bin", "d.bin"},
     0,
     "",
     {{"a.txt", text}, {"b.bin", scrambled(text)}}},
    {"an empty file stays empty", {{"e", ""}}, {"e"}, 0, "", {{"e", ""}}},
    {"a one-byte file is transformed", {{"f", "A"}}, {"f"}, 0, "", {{"f", "\x19"}}},
    {"a one-byte input gives a one-byte output",
     {{"f", "A"}},
     {"f", "out"},
     0,
     "",
     {{"f", "A"}, {"out", "\x19"}}},
    {"an empty input gives an empty output",
     {{"e", ""}, {"out", "old"}},
     {"e", "out"},
     0,
     "",
     {{"e", ""}, {"out", ""}}},
    {"an output in a subdirectory",
     {{"a.txt", text}, {"sub/", ""}},
     {"a.txt", "sub/b.bin"},
     0,
     "",
     {{"a.txt", text}, {"sub/", ""}, {"sub/b.bin", scrambled(text)}}},
    {"a missing input is reported and creates no output",
     {},
     {"missing.txt", "out.bin"},
     1,
     expected::missing_file("missing.txt"),
     {}},
    {"a missing input leaves an existing output alone",
     {{"out.bin", text}},
     {"missing.txt", "out.bin"},
     1,
     expected::missing_file("missing.txt"),
     {{"out.bin", text}}},
    {"the message names the input as given",
     {{"sub/", ""}},
     {"./sub/../sub/missing file.txt"},
     1,
     expected::missing_file("./sub/../sub/missing file.txt"),
     {{"sub/", ""}}},
    {"a directory as input is reported as missing",
     {{"dir/", ""}},
     {"dir", "out.bin"},
     1,
     expected::missing_file("dir"),
     {{"dir/", ""}}},
    {"a directory as output is a write failure",
     {{"a.txt", text}, {"dir/", ""}},
     {"a.txt", "dir"},
     1,
     expected::write_failure("dir"),
     {{"a.txt", text}, {"dir/", ""}}},
    {"an output in a missing directory is a write failure",
     {{"a.txt", text}},
     {"a.txt", "nowhere/b.bin"},
     1,
     expected::write_failure("nowhere/b.bin"),
     {{"a.txt", text}}},
};

TEST(CommandLine, Cases) {
  for (const cli_case& row : cases) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so no row sees files that another left behind.
    const sandbox box;
    box.create(row.before);
    const run_result result = run_scramble(box.path(), row.arguments);
    // These checks are EXPECT, not ASSERT, so a failing row still shows all its differences and
    // the later rows still run.
    EXPECT_EQ(result.exit_status, row.exit_status);
    EXPECT_EQ(result.out, row.out);
    // Holds for failing rows too, as their message is expected on standard output.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(box.contents(), row.after);
  }
}

TEST(CommandLine, SecondRunRestoresTheFile) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"f"}, std::vector<std::string>{"f", "f"}}) {
    SCOPED_TRACE(arguments.size());
    const sandbox box;
    box.write("f", binary);
    ASSERT_EQ(run_scramble(box.path(), arguments).exit_status, 0);
    // Without this check a program that did nothing would pass, since the file would still hold
    // its first bytes at the end.
    ASSERT_EQ(box.read("f"), scrambled(binary));
    ASSERT_EQ(run_scramble(box.path(), arguments).exit_status, 0);
    EXPECT_EQ(box.contents(), (file_tree{{"f", binary}}));
  }
}

TEST(CommandLine, OutputOfOneRunIsTheInputOfTheNext) {
  const sandbox box;
  box.write("plain", binary);
  ASSERT_EQ(run_scramble(box.path(), {"plain", "scrambled"}).exit_status, 0);
  ASSERT_EQ(run_scramble(box.path(), {"scrambled", "restored"}).exit_status, 0);
  EXPECT_EQ(box.read("restored"), binary);
}

TEST(Memory, FilesOf2GiBOrMoreAreRefused) {
  // The first size is the smallest refused, 2,147,483,648, one more than a signed 32-bit integer
  // holds. The second, 4,294,967,301, would become 5 if cut to 32 bits and pass for a tiny file.
  // The shifts are done in uintmax_t because an int could not hold either result.
  for (const std::uintmax_t size : {std::uintmax_t{1} << 31, (std::uintmax_t{1} << 32) + 5}) {
    SCOPED_TRACE(size);
    const sandbox box;
    box.write("sparse", "");
    // Extends the empty file with zeros, which file systems with sparse files store without taking
    // gigabytes of disk.
    fs::resize_file(box / "sparse", size);
    const run_result result = run_scramble(box.path(), {"sparse", "out"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, expected::memory("sparse"));
    EXPECT_EQ(result.err, "");
    // Only the length is compared, as reading the content back would itself take gigabytes of
    // memory.
    EXPECT_EQ(fs::file_size(box / "sparse"), size);
    EXPECT_FALSE(fs::exists(box / "out"));
  }
}

}  // namespace
