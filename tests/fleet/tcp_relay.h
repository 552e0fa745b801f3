#pragma once
// A link of the test's own between a client and a broker on 127.0.0.1: it
// listens on a free loopback port and copies the bytes of every connection
// to the target port and back, so a test can cut one client (or one
// broker's bridge) off the network without privileges. Cut closes every
// connection and refuses new ones until Restore, as a link that is down
// does; the broker and the client both see their connection end.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwell::test {

class TcpRelay {
public:
    explicit TcpRelay(int targetPort) : m_target(targetPort) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 64) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("relay: no listening socket");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~TcpRelay() {
        m_stop = true;
        Wake();
        m_thread.join();
        for (Link& l : m_links) Close(l);
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int Port() const { return m_port; }
    void Cut() {
        m_cut = true;
        Wake();
    }
    void Restore() { m_cut = false; }
    // Connections carried so far, ended ones too.
    int Accepted() const { return m_accepted; }

private:
    // One connection: its two sockets, and for each direction what was read
    // and not yet written on (so a slow reader never blocks the other side).
    struct Link {
        int fd[2] = {-1, -1};    // client, broker
        std::string pending[2];  // bytes for fd[i], read from the other one
        bool done = false;
    };

    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    void Wake() const {
        const char c = 0;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &c, 1);
    }
    static void Close(Link& l) {
        for (int& fd : l.fd)
            if (fd >= 0) ::close(std::exchange(fd, -1));
        l.done = true;
    }

    void Accept() {
        for (;;) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) return;
            if (m_cut) {
                ::close(client);
                continue;
            }
            // A blocking connect on loopback: answered at once, or refused.
            const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = Loopback(m_target);
            if (broker < 0 || ::connect(broker, reinterpret_cast<const sockaddr*>(&a), sizeof a)) {
                if (broker >= 0) ::close(broker);
                ::close(client);
                continue;
            }
            ::fcntl(broker, F_SETFL, ::fcntl(broker, F_GETFL) | O_NONBLOCK);
            Link l;
            l.fd[0] = client;
            l.fd[1] = broker;
            m_links.push_back(std::move(l));
            ++m_accepted;
        }
    }
    // Reads from fd[from] into the other side's pending bytes, then writes
    // what is pending to each side; an end or an error closes both.
    static void Move(Link& l, int from) {
        const int to = 1 - from;
        char buffer[65536];
        const ssize_t n = ::read(l.fd[from], buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Close(l);
        if (n > 0) l.pending[to].append(buffer, static_cast<size_t>(n));
    }
    static void Flush(Link& l, int side) {
        std::string& out = l.pending[side];
        while (!out.empty()) {
            const ssize_t n = ::send(l.fd[side], out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (n <= 0) return Close(l);
            out.erase(0, static_cast<size_t>(n));
        }
    }

    void Run() {
        std::vector<pollfd> fds;
        std::vector<std::pair<Link*, int>> owners;
        while (!m_stop) {
            if (m_cut)
                for (Link& l : m_links) Close(l);
            m_links.remove_if([](const Link& l) { return l.done; });
            fds.assign({{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}});
            owners.assign(2, {nullptr, 0});
            for (Link& l : m_links)
                for (int side = 0; side < 2; ++side) {
                    // Read a side only while the other has room: what it
                    // has not taken yet stays in the kernel's buffers.
                    short events = l.pending[1 - side].empty() ? POLLIN : 0;
                    if (!l.pending[side].empty()) events |= POLLOUT;
                    fds.push_back({l.fd[side], events, 0});
                    owners.emplace_back(&l, side);
                }
            if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                char drain[64];
                while (::read(m_wake[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents) Accept();
            for (size_t i = 2; i < fds.size(); ++i) {
                auto [l, side] = owners[i];
                if (l->done || !fds[i].revents) continue;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Move(*l, side);
                if (!l->done) Flush(*l, 1 - side);
                if (!l->done && (fds[i].revents & POLLOUT)) Flush(*l, side);
            }
        }
    }

    const int m_target;
    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false}, m_cut{false};
    std::atomic<int> m_accepted{0};
    std::list<Link> m_links;  // the relay thread's alone
    std::thread m_thread;
};

}  // namespace tarnwell::test
