#pragma once

// What the program is expected to show, written out independently of its sources.

#include <cstdint>
#include <string>
#include <string_view>

namespace expected {

// Turns "83 74 0A" into the bytes it names.
inline std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Each message's stored bytes up to the %s, then the path, then a line feed.
inline std::string missing_file(const std::string& path) {
  return from_hex("83 74 83 40 83 43 83 8B 82 AA 91 B6 8D DD 82 B5 82 DC 82 B9 82 F1 20 28") +
         path + "\n";
}
inline std::string memory(const std::string& path) {
  return from_hex(
             "83 81 83 82 83 8A 82 F0 8A 6D 95 DB 82 C5 82 AB 82 DC 82 B9 82 F1 82 C5 82 B5 82 BD "
             "20 28") +
         path + "\n";
}
inline std::string read_failure(const std::string& path) {
  return from_hex(
             "83 74 83 40 83 43 83 8B 82 F0 93 C7 82 DD 8D 9E 82 DF 82 DC 82 B9 82 F1 82 C5 82 B5 "
             "82 BD 20 28") +
         path + "\n";
}
inline std::string write_failure(const std::string& path) {
  return from_hex(
             "83 74 83 40 83 43 83 8B 82 F0 8F 91 82 AB 8D 9E 82 DF 82 DC 82 B9 82 F1 82 C5 82 B5 "
             "82 BD 20 28") +
         path + "\n";
}

// The constant of the transform, written here rather than taken from the sources, so that a
// changed one shows.
inline constexpr unsigned char key = 0x5A;

// The content a file has after one run: byte b at offset p becomes key + p - b.
inline std::string scrambled(std::string content) {
  for (std::size_t offset = 0; offset < content.size(); ++offset) {
    const auto byte = static_cast<unsigned char>(content[offset]);
    content[offset] = static_cast<char>(key + offset - byte);
  }
  return content;
}

// Every byte value, in an order that is not a rising run, over a few periods of 256.
inline std::string all_byte_values(std::size_t length) {
  std::string content(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    content[i] = static_cast<char>(i * 167 + i / 256);
  }
  return content;
}

}  // namespace expected
