#pragma once
// What must hold for any store text: parsing never fails, and what we write
// reads back as the same document.

#include <string_view>

#include "registry.h"

namespace tarnwell::test {

inline bool ParseIsStable(std::string_view text) {
    const RegDocument first = RegDocument::Parse(text);
    const RegDocument second = RegDocument::Parse(first.Serialize());
    if (first.keys.size() != second.keys.size()) return false;
    for (size_t k = 0; k < first.keys.size(); ++k) {
        const auto &a = first.keys[k], &b = second.keys[k];
        if (a.path != b.path || a.values.size() != b.values.size()) return false;
        for (size_t v = 0; v < a.values.size(); ++v) {
            if (a.values[v].name != b.values[v].name || a.values[v].type != b.values[v].type ||
                a.values[v].data != b.values[v].data)
                return false;
        }
    }
    return true;
}

}  // namespace tarnwell::test
