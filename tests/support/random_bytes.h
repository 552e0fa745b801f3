#pragma once
// The seeded random bytes that tests and benchmarks send through a port.

#include <cstddef>
#include <random>
#include <string>

namespace tarnwell::test {

// The same `n` bytes for the same seed, every byte value among them.
inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

}  // namespace tarnwell::test
