#include <cstdlib>

#include <scramble/transform.hpp>
#include "file_system.hpp"
#include "messages.hpp"

namespace {

int fail_with(const char* message, const scramble::path_char* path,
              const scramble::run_files& files) {
  scramble::print_message(message, path, files);
  return EXIT_FAILURE;
}

int run(int argc, scramble::path_char** argv) {
  using namespace scramble;
  prepare_process();
  if (argc < 2) {
    return EXIT_SUCCESS;
  }
  const path_char* input = argv[1];
  const path_char* output = argc > 2 ? argv[2] : input;

  run_files files = files_at_start(output);

  file_image image;
  switch (load_file(input, image, files)) {
    case load_status::cannot_open:
      return fail_with(missing_file_message, input, files);
    case load_status::cannot_hold:
      return fail_with(memory_message, input, files);
    case load_status::short_read:
      return fail_with(read_failure_message, input, files);
    case load_status::loaded:
      break;
  }

  transform_block(image.block.get(), image.length);

  if (!replace_file(output, image.bytes(), image.read_from, files)) {
    return fail_with(write_failure_message, output, files);
  }
  return EXIT_SUCCESS;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  return run(argc, argv);
}
#else
int main(int argc, char** argv) {
  return run(argc, argv);
}
#endif
