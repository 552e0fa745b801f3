#pragma once
// An environment variable set (or, with nullptr, removed) for one scope and
// put back as it was after it.

#include <cstdlib>
#include <string>

namespace tarnwell::test {

struct Env {
    std::string name;
    std::string saved;
    bool had;
    Env(const char* n, const char* value) : name(n) {
        const char* v = std::getenv(n);
        had = v != nullptr;
        if (had) saved = v;
        if (value)
            ::setenv(n, value, 1);
        else
            ::unsetenv(n);
    }
    ~Env() {
        if (had)
            ::setenv(name.c_str(), saved.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

}  // namespace tarnwell::test
