#include "data_logger_app.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "data_logger_dialog.h"

namespace tarnwell {
namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminate(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

}  // namespace

bool DataLoggerApp::InitInstance(int& argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("tarnwell-datalogger");
    // No display name: the toolkit would append it to every window's caption.
    QApplication::setDesktopFileName("tarnwell-datalogger");

    // SIGTERM (a shutdown) and the end of the desktop session do what "Yes" to
    // the quit question does, without asking, so a rebooted machine resumes
    // logging as the user left it. The handler only writes to a pipe; the window
    // thread does the work. It is in place before the window is built, because
    // building it already resumes logging: a signal that arrives meanwhile waits
    // in the pipe instead of ending the program unsaved.
    const bool signalPipe = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0;
    if (signalPipe) {
        struct sigaction sa {};
        sa.sa_handler = OnTerminate;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }

    DataLoggerDialog dialog;

    if (signalPipe) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &dialog);
        QObject::connect(notifier, &QSocketNotifier::activated, &dialog, [&dialog] {
            char c;
            [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &c, 1);
            dialog.QuitWithoutAsking();
        });
    }
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &dialog,
                     [&dialog](QSessionManager&) { dialog.QuitWithoutAsking(); });

    dialog.exec();
    return false;
}

}  // namespace tarnwell
