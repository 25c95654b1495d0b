// Linked in place of the transform library, this makes `floor`: the tool's own run, from its
// own sources, that leaves the block as it was read. It makes exactly the tool's system calls
// and nothing else, so that bench/run can tell the transform's cost from the rest of a run.

#include <scramble/transform.hpp>

namespace scramble {

void transform_block(unsigned char* /*block*/, std::int32_t /*length*/) {}

// The old bytes that an undo makes again from the new ones are then the new ones.
void transform_block_at(unsigned char* /*block*/, std::size_t /*length*/,
                        std::uint64_t /*offset*/) {}

}  // namespace scramble
