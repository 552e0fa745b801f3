#pragma once
// A 64-bit FNV-1a hash: it tells a torn record or bytes that changed under a
// reader apart, which is all it is asked; it is no defence against anyone.

#include <cstdint>
#include <string_view>

namespace tarnwell {

inline uint64_t ContentHash(std::string_view bytes, uint64_t hash = 14695981039346656037ull) {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace tarnwell
