#pragma once
// The sizes of the writes a test program makes to one file it names: how a
// stream was cut into blocks, which a reader of a pipe cannot see.
//
// It wraps write at link time (-Wl,--wrap=write, which linking the
// tarnwell_write_spy target adds), in the test programs that link it only.
// Writes to other files pass through untouched; with no file watched,
// nothing is looked at.

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwell::test {

class WriteSpy {
public:
    // Starts afresh, noting the writes to the file at `path`, which exists;
    // an empty path notes nothing.
    static void Watch(const std::string& path);
    // What each noted write handed over, in order (not what it took).
    static std::vector<size_t> Sizes();
};

}  // namespace tarnwell::test
