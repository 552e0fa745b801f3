// libFuzzer target for the store's parser: build with -DTARNWELL_FUZZ=ON and clang.
#include <cstdint>
#include <cstdlib>

#include "registry_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!tarnwell::test::ParseIsStable({reinterpret_cast<const char*>(data), size})) std::abort();
    return 0;
}
