#pragma once
// What the system says, read so that any thread may ask: the words for an
// errno value and the value of an environment variable.
//
// strerror may share one buffer between all threads, and getenv is unsafe only
// against a change of the environment while it reads. The program never
// changes its own environment (scripts/check-tidy.sh refuses setenv, putenv
// and unsetenv in the program's code), so a variable reads the same on every
// thread, at any time.

#include <string>

namespace tarnwell {

// "No such file or directory" for ENOENT, in the system's words.
std::string ErrorText(int error);

// The variable's value; empty when it is not set.
std::string EnvironmentValue(const char* name);

}  // namespace tarnwell
