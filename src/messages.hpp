#pragma once

// The program's messages, as Shift_JIS byte strings with one %s for a path. They are written
// as these bytes whatever the console's encoding.

namespace scramble {

// "ファイルが存在しません (%s\n": the file does not exist.
inline constexpr char missing_file_message[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x91\xB6\x8D\xDD\x82\xB5\x82\xDC\x82\xB9\x82\xF1"
    " (%s\n";

// "メモリを確保できませんでした (%s\n": memory could not be secured.
inline constexpr char memory_message[] =
    "\x83\x81\x83\x82\x83\x8A\x82\xF0\x8A\x6D\x95\xDB\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1"
    "\x82\xC5\x82\xB5\x82\xBD (%s\n";

// "ファイルを読み込めませんでした (%s\n": the file could not be read.
inline constexpr char read_failure_message[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x93\xC7\x82\xDD\x8D\x9E\x82\xDF\x82\xDC\x82\xB9"
    "\x82\xF1\x82\xC5\x82\xB5\x82\xBD (%s\n";

// "ファイルを書き込めませんでした (%s\n": the file could not be written.
inline constexpr char write_failure_message[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x8F\x91\x82\xAB\x8D\x9E\x82\xDF\x82\xDC\x82\xB9"
    "\x82\xF1\x82\xC5\x82\xB5\x82\xBD (%s\n";

}  // namespace scramble
