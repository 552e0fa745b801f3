#pragma once
// A pseudo-terminal for tests: the test holds the master, the code under test
// opens the slave by its path as a serial port.

#include <cstdint>
#include <string>

namespace tarnwell::test {

// What a test can see of the settings applied to the slave.
struct LineState {
    uint32_t baud = 0;
    bool cstopb = false, parodd = false, cmspar = false, parenb = false;
    bool crtscts = false, ixon = false, ixoff = false;
    unsigned csize = 0;  // 5 to 8
};

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    // The port name a program opens: the slave's path.
    const std::string& Name() const { return m_slavePath; }
    int Master() const { return m_master; }
    // Writes all of `data` to the master; false on failure.
    bool Send(const void* data, size_t size);
    bool Send(const std::string& data) { return Send(data.data(), data.size()); }
    LineState State() const;
    // Closes the master: the slave side hangs up.
    void CloseMaster();

private:
    int m_master = -1;
    std::string m_slavePath;
};

}  // namespace tarnwell::test
