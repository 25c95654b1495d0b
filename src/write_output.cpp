// How an output comes to hold the new content, the same on every platform. What stands under
// the name decides: a stream takes the content where it stands, a missing file is added, and
// an existing file is replaced by an identical new one or, where no such file can be made,
// rewritten where it is. Every way leaves a file as it was when it fails; what a stream has
// taken cannot be taken back. A way that fails on an existing file fails the run unless another
// file now has the name with the new bytes, as where another run on the file put them there.

#include "file_system.hpp"
#include "ways_of_writing.hpp"

namespace scramble {
namespace {

bool write_existing_file(output& output, std::span<const unsigned char> content,
                         const file_state& transformed_from) {
  switch (replace_with_identical_file(output, content)) {
    case replacement::done:
      return true;
    case replacement::failed:
      return false;
    case replacement::rewrite_in_place_instead:
      return rewrite_in_place(output, content, transformed_from);
  }
  return false;
}

}  // namespace

bool replace_file(const path_char* output_path, std::span<const unsigned char> content,
                  const file_state& transformed_from, run_files& files) {
  const output_ptr output = open_output(output_path);
  if (!output) {
    return false;
  }
  files.output = identity_of(*output);
  switch (kind_of(*output)) {
    case output_kind::descriptor:
      return write_where_it_stands(*output, content);
    case output_kind::missing:
      return add_new_file(*output, content);
    case output_kind::file:
      break;
  }
  // Where another file under the name holds the new bytes, they are what a successful run
  // leaves, whoever put them there: reported as a failure, they would have the user's retry
  // undo them.
  return write_existing_file(*output, content, transformed_from) ||
         another_file_holds_exactly(*output, content);
}

}  // namespace scramble
