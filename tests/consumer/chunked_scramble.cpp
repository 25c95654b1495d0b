// Transforms INPUT into OUTPUT a piece of PIECE bytes at a time, which must give the same
// bytes as the tool's whole-file run: chunked_scramble INPUT OUTPUT PIECE
#include <scramble/transform.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: chunked_scramble INPUT OUTPUT PIECE\n", stderr);
    return 2;
  }
  const std::size_t piece = std::strtoul(argv[3], nullptr, 10);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> input(std::fopen(argv[1], "rb"),
                                                              std::fclose);
  std::FILE* output = std::fopen(argv[2], "wb");
  if (piece == 0 || !input || !output) {
    std::perror("chunked_scramble");
    return 1;
  }
  std::vector<unsigned char> buffer(piece);
  std::uint64_t offset = 0;
  while (const std::size_t count = std::fread(buffer.data(), 1, piece, input.get())) {
    scramble::transform_block_at(buffer.data(), count, offset);
    if (std::fwrite(buffer.data(), 1, count, output) != count) {
      std::perror("chunked_scramble");
      return 1;
    }
    offset += count;
  }
  if (std::ferror(input.get()) || std::fclose(output) != 0) {
    std::perror("chunked_scramble");
    return 1;
  }
  return 0;
}
