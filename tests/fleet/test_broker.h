#pragma once
// A mosquitto broker of the test's own on 127.0.0.1: a free port, a
// configuration in the test's folder (persistence on, so a restart keeps the
// collector's session), optionally a password file and a TLS listener with a
// CA made here with openssl. Stop and Start again keep the ports and files.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_dir.h"
#include "wait_until.h"

extern char** environ;

namespace tarnwell::test {

inline int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct BrokerOptions {
    std::string user{};  // with a password: anonymous clients are refused
    std::string password{};
    bool tls = false;  // the listener speaks TLS only
    // What is wrong with the broker's certificate: nothing, it has expired,
    // or it names another host than localhost and 127.0.0.1.
    enum class Certificate { Good, Expired, OtherHost } certificate = Certificate::Good;
    // Clients must show a certificate of the CA (client.crt, client.key).
    bool clientCertificates = false;
};

class TestBroker {
public:
    // `extra`: more lines of mosquitto.conf, such as its limits or a bridge;
    // `name`: its folder in `dir`, for a test with more than one broker.
    TestBroker(const TempDir& dir, BrokerOptions options = {}, const std::string& extra = {},
               const std::string& name = "broker")
        : m_dir(dir.File(name)), m_port(FreeLoopbackPort()) {
        std::filesystem::create_directories(m_dir);
        std::string conf = "listener " + std::to_string(m_port) + " 127.0.0.1\n";
        if (options.tls) {
            MakeCertificates(options);
            conf += "cafile " + File("ca.crt") + "\ncertfile " + File("server.crt") + "\nkeyfile " +
                    File("server.key") + "\n";
            if (options.clientCertificates) conf += "require_certificate true\n";
        }
        if (options.user.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            Run("mosquitto_passwd -b -c '" + File("passwd") + "' '" + options.user + "' '" +
                options.password + "'");
            ::chmod(File("passwd").c_str(), 0600);
            conf += "allow_anonymous false\npassword_file " + File("passwd") + "\n";
        }
        // Unlimited queues: the collector's session holds everything while it is away.
        conf += "persistence true\npersistence_location " + m_dir +
                "/\nmax_queued_messages 0\nmax_queued_bytes 0\nlog_dest file " +
                File("broker.log") + "\n";
        // As root mosquitto would become the user "mosquitto", who cannot
        // read the test's files.
        if (::geteuid() == 0) conf += "user root\n";
        WriteAll(File("mosquitto.conf"), conf + extra);
        Start();
    }
    ~TestBroker() { Stop(); }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    int Port() const { return m_port; }
    std::string File(const std::string& name) const { return m_dir + "/" + name; }

    bool Start() {
        std::string conf = File("mosquitto.conf");
        char* argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"), conf.data(),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = File("broker.out");
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // A test that blocks the stop signals for itself must still be able to stop the broker.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        const int rc = ::posix_spawnp(&m_pid, "mosquitto", &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        return WaitUntil([&] { return Accepts(m_port); });
    }
    // SIGTERM: the broker saves its sessions and ends.
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    static void Run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }
    // A CA of the test's own, the broker's certificate signed by it, a
    // client's, and a second CA that signed neither (other-ca.crt). EC keys:
    // made in milliseconds.
    void MakeCertificates(const BrokerOptions& options) {
        const std::string d = "'" + m_dir + "/";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        Run("openssl req -x509" + key + "-days 2 -subj /CN=TestCA -keyout " + d + "ca.key' -out " +
            d + "ca.crt'");
        Run("openssl req -x509" + key + "-days 2 -subj /CN=OtherCA -keyout " + d +
            "other-ca.key' -out " + d + "other-ca.crt'");
        const bool other = options.certificate == BrokerOptions::Certificate::OtherHost;
        Run("openssl req" + key + "-subj /CN=" + (other ? "elsewhere" : "localhost") + " -keyout " +
            d + "server.key' -out " + d + "server.csr'");
        WriteAll(File("san.ext"), other ? "subjectAltName=DNS:elsewhere.lab\n"
                                        : "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        // -1 days: its end lies before its start, so it has expired already.
        const bool expired = options.certificate == BrokerOptions::Certificate::Expired;
        Run(std::string("openssl x509 -req -days ") + (expired ? "-1" : "2") + " -in " + d +
            "server.csr' -CA " + d + "ca.crt' -CAkey " + d + "ca.key' -CAcreateserial -extfile " +
            d + "san.ext' -out " + d + "server.crt'");
        Run("openssl req" + key + "-subj /CN=bench -keyout " + d + "client.key' -out " + d +
            "client.csr'");
        Run("openssl x509 -req -days 2 -in " + d + "client.csr' -CA " + d + "ca.crt' -CAkey " + d +
            "ca.key' -CAcreateserial -out " + d + "client.crt'");
    }

    std::string m_dir;
    int m_port;
    pid_t m_pid = -1;
};

// The retained message of `topic`, read with mosquitto's own client;
// `login` is more of its options (" -u NAME -P PASSWORD").
inline std::string Retained(const TestBroker& broker, const std::string& topic,
                            const std::string& login = {}) {
    const std::string command = "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.Port()) +
                                login + " -C 1 -W 10 -t '" + topic + "' 2>/dev/null";
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace tarnwell::test
