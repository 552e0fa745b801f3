#include "data_logger_app.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "data_logger_dialog.h"
#include "headless_runner.h"
#include "mqtt_config.h"
#include "mqtt_publisher.h"

namespace tarnwell {
namespace {

int g_signalPipe[2] = {-1, -1};

// Runs on whichever thread the signal lands on, a worker's included. The pipe
// does not block: once a byte waits in it, the window thread will quit, so a
// signal that finds it full has nothing to add and must not wait for room; a
// blocked handler would hold that thread, and a worker held there would hold
// every stop. errno belongs to the interrupted code.
constexpr char kQuitByte = 1;
constexpr char kReopenByte = 2;

void OnTerminate(int) {
    const int savedErrno = errno;
    const char c = kQuitByte;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
    errno = savedErrno;
}

// SIGUSR1: every logger opens its file again by name (after logrotate).
void OnReopen(int) {
    const int savedErrno = errno;
    const char c = kReopenByte;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
    errno = savedErrno;
}

QtMessageHandler g_toolkitHandler = nullptr;

// The toolkit ends a start whose display or platform it cannot open with
// abort(): a crash with a core dump to a shell or a service manager. Its
// message says why; the program then ends as any start that cannot go on.
void EndFailedStart(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        if (g_toolkitHandler) g_toolkitHandler(type, context, text);
        return;
    }
    const QByteArray line = text.toLocal8Bit() + '\n';
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.constData(), line.size());
    ::_exit(1);
}

// The window publishes when mqtt.conf says `window = yes`. It has no place
// for the publisher's lines, so they go to standard error, stamped as the
// headless copy stamps them: a desktop session keeps them in its journal.
std::unique_ptr<MqttPublisher> StartWindowPublisher() {
    static std::mutex lineMutex;  // the publisher reports from its own threads too
    const auto report = [](const std::string& text) {
        std::lock_guard lock(lineMutex);
        const std::string line = StatusTime() + " mqtt: " + text + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    };
    MqttConfig mqtt;
    std::string error;
    const ConfigLoad load = LoadMqttConfig(MqttConfigPath(), mqtt, error);
    if (load == ConfigLoad::Refused) report(error + "; publishing off");
    if (load != ConfigLoad::Loaded || !mqtt.window) return nullptr;
    auto publisher = std::make_unique<MqttPublisher>(std::move(mqtt), report);
    if (!publisher->Start()) return nullptr;
    return publisher;
}

}  // namespace

bool DataLoggerApp::InitInstance(int& argc, char** argv) {
    g_toolkitHandler = qInstallMessageHandler(EndFailedStart);
    QApplication app(argc, argv);
    qInstallMessageHandler(g_toolkitHandler);
    QApplication::setApplicationName("tarnwell-datalogger");
    // No display name: the toolkit would append it to every window's caption.
    QApplication::setDesktopFileName("tarnwell-datalogger");

    // SIGTERM (a shutdown) and the end of the desktop session do what "Yes" to
    // the quit question does, without asking, so a rebooted machine resumes
    // logging as the user left it. The handler only writes to a pipe; the window
    // thread does the work. It is in place before the window is built, because
    // building it already resumes logging: a signal that arrives meanwhile waits
    // in the pipe instead of ending the program unsaved.
    const bool signalPipe =
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) == 0;
    if (signalPipe) {
        struct sigaction sa {};
        sa.sa_handler = OnTerminate;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sa.sa_handler = OnReopen;
        sigaction(SIGUSR1, &sa, nullptr);
    }

    DataLoggerDialog dialog;

    if (signalPipe) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &dialog);
        QObject::connect(notifier, &QSocketNotifier::activated, &dialog, [&dialog] {
            char c[64];
            bool quit = false, reopen = false;
            for (ssize_t n; (n = ::read(g_signalPipe[0], c, sizeof c)) > 0;)
                for (ssize_t i = 0; i < n; ++i) (c[i] == kReopenByte ? reopen : quit) = true;
            if (reopen)
                for (const auto& logger : dialog.Loggers())
                    if (logger) logger->RequestReopen();
            if (quit) dialog.QuitWithoutAsking();
        });
    }
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &dialog,
                     [&dialog](QSessionManager&) { dialog.QuitWithoutAsking(); });

    // The window has resumed its ports by now; what they report from here on
    // is published as it is shown.
    std::unique_ptr<MqttPublisher> publisher = StartWindowPublisher();
    if (publisher) {
        for (const auto& logger : dialog.Loggers()) publisher->UpdatePort(SnapshotOf(*logger, 0));
        dialog.SetPortListener([&publisher](const PortLogger& logger, intptr_t code) {
            publisher->UpdatePort(SnapshotOf(logger, code));
        });
    }

    dialog.exec();
    // The quit stopped every port: what they wrote last goes out too. The
    // window outlives the publisher, and tells it nothing more.
    if (publisher) {
        dialog.SetPortListener({});
        publisher->Stop();
    }
    return false;
}

}  // namespace tarnwell
