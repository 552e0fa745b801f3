#include "system_text.h"

#include <cstdlib>
#include <cstring>

namespace tarnwell {
namespace {

// glibc's strerror_r returns its text, which may be a constant of its own
// rather than the buffer; the POSIX one fills the buffer or fails.
[[maybe_unused]] std::string Words(const char* text, const char*, int) {
    return text;
}
[[maybe_unused]] std::string Words(int failed, const char* buffer, int error) {
    return failed == 0 ? std::string(buffer) : "Unknown error " + std::to_string(error);
}

}  // namespace

std::string ErrorText(int error) {
    char buffer[256] = "";
#ifdef _WIN32
    if (strerror_s(buffer, sizeof buffer, error) != 0)
        return "Unknown error " + std::to_string(error);
    return buffer;
#else
    return Words(::strerror_r(error, buffer, sizeof buffer), buffer, error);
#endif
}

std::string EnvironmentValue(const char* name) {
    // Copied at once: the text stays the caller's whatever happens later.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): see the header
    return value ? value : "";
}

}  // namespace tarnwell
