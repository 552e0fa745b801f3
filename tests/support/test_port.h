#pragma once
// The port a test logs from, of this platform's kind: on Linux a pty whose
// slave the program opens by its path, under Wine a COM port behind a pty whose
// master the runner holds. Both give the name to open, Send and the line state
// the program applied, so one test body serves both platforms.

#ifdef _WIN32
#include "host_pty.h"
#else
#include "pty_pair.h"
#endif

namespace tarnwell::test {

#ifdef _WIN32
using TestPort = HostPty;
#else
using TestPort = PtyPair;
#endif

}  // namespace tarnwell::test
