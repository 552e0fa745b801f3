#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "host_pty.h"

namespace tarnwell::test {
namespace {

std::atomic<int> g_nextPort{0};

sockaddr_in RunnerAddress() {
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    const char* env = std::getenv("TARNWELL_PTY_HOST");
    const std::string host = env ? env : "";
    const auto colon = host.find(':');
    if (colon == std::string::npos) throw std::runtime_error("TARNWELL_PTY_HOST is not set");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::stoi(host.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool SendAll(SOCKET s, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20));
        const int n = send(s, data.data() + done, chunk, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<std::string> RegisteredPorts() {
    std::vector<std::string> ports;
    const char* env = std::getenv("TARNWELL_TEST_PORTS");
    std::stringstream list(env ? env : "");
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty()) ports.push_back(name);
    return ports;
}

HostPty::HostPty() : m_index(g_nextPort.fetch_add(1)) {
    const auto ports = RegisteredPorts();
    if (m_index >= static_cast<int>(ports.size()))
        throw std::runtime_error("every registered test port is taken");
    m_name = ports[m_index];
}

std::string HostPty::Request(const std::string& line, const std::string& payload) {
    const sockaddr_in addr = RunnerAddress();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return "ERR socket";
    std::string reply;
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        SendAll(s, line + "\n" + payload)) {
        char c;
        while (recv(s, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    }
    closesocket(s);
    return reply;
}

bool HostPty::Send(const std::string& data) {
    return Request("SEND " + std::to_string(m_index) + " " + std::to_string(data.size()), data) ==
           "OK";
}

HostLineState HostPty::State() {
    std::istringstream in(Request("STATE " + std::to_string(m_index)));
    std::string ok;
    uint64_t baud = 0, cflag = 0, iflag = 0;
    HostLineState s;
    if (!(in >> ok >> baud >> cflag >> iflag) || ok != "OK") return s;
    // The Linux termios bits, as the master reports them.
    s.baud = static_cast<uint32_t>(baud);
    s.cstopb = cflag & 0100;
    s.parodd = cflag & 01000;
    s.cmspar = cflag & 010000000000;
    s.crtscts = cflag & 020000000000;
    s.ixon = iflag & 02000;
    s.ixoff = iflag & 010000;
    s.valid = true;
    return s;
}

bool HostPty::Stream(bool on) {
    return Request("STREAM " + std::to_string(m_index) + (on ? " 1" : " 0")) == "OK";
}

bool HostPty::Trickle(uint32_t bytes, uint32_t everyMs) {
    return Request("STREAM " + std::to_string(m_index) + " 1 " + std::to_string(bytes) + " " +
                   std::to_string(everyMs)) == "OK";
}

bool HostPty::CloseMaster() {
    return Request("CLOSE " + std::to_string(m_index)) == "OK";
}

bool HostPty::Replug() {
    return Request("REPLUG " + std::to_string(m_index)) == "OK";
}

}  // namespace tarnwell::test
