// The whole program with many ports: the real executable with N virtual ports
// registered in a machine store and stored as logging, and the real window
// (offscreen) driven in this process.
//
//   program_bench [--ports 256] [--program PATH] [--rate BYTES_PER_SECOND]
//                 [--seconds S] [--full MIB] [--view 0|1] [--times 0|1]
//
// --ports 0 measures the full-speed case only; --full 0 leaves it out;
// --view 0 leaves out sixteen ports at the rate with the live view open;
// --times 0 opens the view without its time column.
//
// - The executable: time from launch until every port is open, resident memory
//   per port beyond the program with no ports, wake-ups per second while every
//   line is quiet, and CPU while all ports receive at the rate.
// - The window in this process, all ports logging at the rate: how long the
//   window takes to answer scrolling the list, selecting the last row and
//   changing a setting on it, and the longest time its event loop was busy.
// - The window showing a port that receives at full speed, against cat, with
//   the live view closed and open.
// - Sixteen ports at the rate with the live view open on one, against 16 cats.
// - How long the live view takes to answer a key while its port floods: a
//   thread of this process stands in for the user and puts a request, stamped
//   with the time, into the window thread's queue every 50-150 ms of a flood
//   four times as long. The
//   request waits there behind whatever the window is doing, as a key from the
//   display would; then it presses Ctrl+T in the view (hex/text, which changes
//   every line shown) and repaints the view. The answer is the time from the
//   stamp until that paint has ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data_logger_dialog.h"
#include "data_logger_logic.h"
#include "live_view.h"
#include "proc_stats.h"
#include "program_fixture.h"
#include "pty_pair.h"
#include "resource.h"
#include "temp_dir.h"

using namespace tarnwell;
using namespace std::chrono;
namespace fs = std::filesystem;

extern char** environ;

namespace {

using bench::CpuSeconds;
using bench::Feed;
using bench::Fixture;
using bench::Launch;
using bench::Quit;
using bench::StatusField;
using bench::WaitForSizes;

struct Options {
    int ports = 256;
    std::string program;
    long rate = 11520;
    double seconds = 5;
    long fullMiB = 64;
    bool view = true;
    bool times = true;  // the open view's time column
};

// The open view's time column, as the option says: set before each window's
// view opens.
bool g_viewTimes = true;

// Wake-ups of all of a process's threads: the times they slept and were woken.
long Switches(pid_t pid) {
    return bench::ThreadsTotal("/proc/" + std::to_string(pid), "voluntary_ctxt_switches:");
}

double CpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / sysconf(_SC_CLK_TCK);
}

// The real executable.
void RunProgram(const Options& opt) {
    long baseRss = 0;
    {
        Fixture none(0);
        pid_t pid = Launch(opt.program);
        std::this_thread::sleep_for(seconds(2));
        baseRss = StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
        Quit(pid);
    }
    Fixture fx(opt.ports);
    const auto t0 = steady_clock::now();
    pid_t pid = Launch(opt.program);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", opt.program.c_str());
        std::exit(1);
    }
    while (fx.OpenIn(pid) < static_cast<size_t>(opt.ports) &&
           steady_clock::now() - t0 < seconds(30))
        std::this_thread::sleep_for(milliseconds(2));
    const double startSeconds = duration<double>(steady_clock::now() - t0).count();
    const size_t open = fx.OpenIn(pid);

    std::this_thread::sleep_for(seconds(2));
    const long rss = StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
    const long quiet0 = Switches(pid);
    std::this_thread::sleep_for(seconds(5));
    const double quietWakeups = (Switches(pid) - quiet0) / 5.0;

    const std::string data(static_cast<size_t>(opt.rate * opt.seconds), 'd');
    const double cpu0 = CpuOf(pid);
    const long sw0 = Switches(pid);
    const auto f0 = steady_clock::now();
    pid_t feeder = Feed(fx.masters, data, opt.rate);
    waitpid(feeder, nullptr, 0);
    const bool all = WaitForSizes(fx.files, data.size(), seconds(30));
    const double fedSeconds = duration<double>(steady_clock::now() - f0).count();
    const double cpu = CpuOf(pid) - cpu0;
    const double wakeups = (Switches(pid) - sw0) / fedSeconds / opt.ports;
    Quit(pid);

    std::printf("The program, %d ports stored as logging\n\n", opt.ports);
    std::printf(
        "| launch to every port open | ports open | RSS with none KiB | RSS KiB | "
        "beyond base per port KiB | quiet wake-ups/s | CPU s for %.0f s at %ld B/s "
        "each | wake-ups/s/port | every byte logged |\n",
        opt.seconds, opt.rate);
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| %.3f s | %zu | %ld | %ld | %.1f | %.2f | %.3f | %.1f | %s |\n\n", startSeconds,
                open, baseRss, rss, double(rss - baseRss) / opt.ports, quietWakeups, cpu, wakeups,
                all ? "yes" : "NO");
    std::fflush(stdout);
}

// Runs the event loop until `done` holds. QTest::qWaitFor would poll it a
// hundred times a second between short sleeps, and that polling would be
// counted as the window's CPU; the program itself only ever waits in its loop.
bool WaitInEventLoop(const std::function<bool()>& done, milliseconds limit) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    // Once a second: the check's own wake-ups count as the window's.
    check.start(1000);
    if (!done()) loop.exec();
    return done();
}

// Runs `action` and returns how long the window took to handle it and to paint
// what changed.
double Answer(QWidget* window, const std::function<void()>& action) {
    QElapsedTimer t;
    t.start();
    action();
    QApplication::processEvents();
    window->repaint();
    return t.nsecsElapsed() / 1e6;
}

void RunWindow(const Options& opt) {
    Fixture fx(opt.ports);
    DiscoveryRoots roots{fx.dir.File("sys/class/tty"), fx.machineStore};
    const auto t0 = steady_clock::now();
    auto dlg = std::make_unique<DataLoggerDialog>(roots);
    dlg->show();
    if (!QTest::qWaitForWindowExposed(dlg.get())) std::fprintf(stderr, "window not exposed\n");
    const double shownSeconds = duration<double>(steady_clock::now() - t0).count();
    size_t logging = 0;
    for (auto& l : dlg->Loggers()) logging += l->IsOpen();

    // The event loop's longest busy stretch, seen by a 10 ms timer.
    double longestBusy = 0;
    QElapsedTimer tick;
    tick.start();
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longestBusy = std::max(longestBusy, tick.nsecsElapsed() / 1e6 - 10);
        tick.restart();
    });
    probe.start(10);

    const std::string data(static_cast<size_t>(opt.rate * (opt.seconds + 5)), 'w');
    pid_t feeder = Feed(fx.masters, data, opt.rate);
    QTest::qWait(500);

    auto* list = dlg->findChild<QTreeWidget*>(QString::number(IDC_PORTLIST));
    auto* baud = dlg->findChild<QComboBox*>(QString::number(IDC_BAUDRATE));
    list->setFocus();
    double scroll = 0, select = 0, setting = 0;
    for (int i = 0; i < 20; ++i)
        scroll = std::max(scroll, Answer(dlg.get(), [&] {
                              list->verticalScrollBar()->setValue(
                                  (i * list->verticalScrollBar()->maximum()) / 19);
                          }));
    for (int i = 0; i < 10; ++i)
        scroll = std::max(scroll, Answer(dlg.get(), [&] {
                              QTest::keyClick(list, i % 2 ? Qt::Key_PageUp : Qt::Key_PageDown);
                          }));
    select = Answer(dlg.get(), [&] { QTest::keyClick(list, Qt::Key_End); });
    const bool last = dlg->SelectedIndex() == opt.ports - 1;
    baud->setFocus();
    setting = Answer(dlg.get(), [&] { QTest::keyClick(baud, Qt::Key_Down); });
    const uint32_t applied = dlg->Loggers().back()->Settings().bitsPerSecond;
    QTest::qWait(static_cast<int>(opt.seconds * 1000));
    probe.stop();
    kill(feeder, SIGKILL);
    waitpid(feeder, nullptr, 0);

    std::printf("The window in this process, %d ports logging at %ld B/s each\n\n", opt.ports,
                opt.rate);
    std::printf(
        "| shown with every port logging | ports logging | scrolling ms (worst) | "
        "selecting row %d ms | a setting on it ms | rate applied | event loop's longest "
        "busy ms |\n",
        opt.ports - 1);
    std::printf("|---|---|---|---|---|---|---|\n");
    std::printf("| %.3f s | %zu | %.1f | %.1f%s | %.1f | %u | %.1f |\n\n", shownSeconds, logging,
                scroll, select, last ? "" : " (not selected)", setting, applied, longestBusy);
    std::fflush(stdout);
    dlg->QuitWithoutAsking();
}

// `n` cats, each copying a pty of its own into a file, fed `data` at `rate`
// (0: as fast as they take it): their CPU seconds, all together.
double CatsCpu(int n, const std::string& data, long rate) {
    test::TempDir dir;
    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    std::vector<int> masters;
    std::vector<std::string> files;
    std::vector<pid_t> cats;
    for (int i = 0; i < n; ++i) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        masters.push_back(ptys.back()->Master());
        files.push_back(dir.File("cat" + std::to_string(i) + ".txt"));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, ptys.back()->SlavePath().c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const char* argv[] = {"cat", nullptr};
        pid_t pid;
        posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        cats.push_back(pid);
    }
    std::this_thread::sleep_for(milliseconds(200));
    pid_t feeder = Feed(masters, data, rate);
    waitpid(feeder, nullptr, 0);
    WaitForSizes(files, data.size(), seconds(60));
    const double before = CpuSeconds(RUSAGE_CHILDREN);  // the feeder's, reaped
    for (pid_t pid : cats) kill(pid, SIGTERM);
    for (pid_t pid : cats) waitpid(pid, nullptr, 0);
    return CpuSeconds(RUSAGE_CHILDREN) - before;
}

// The window with every port of the fixture logging and, when `view`, the live
// view open on the shown one: this process's CPU seconds while `data` arrives
// on every port at `rate`, the view's refreshes, and the counts shown.
struct WindowRun {
    double cpu = 0;
    long wakeups = 0;  // the window's and its loggers' threads
    int refreshes = 0;
    std::string counts;
    std::vector<double> answers;  // ms, when keys were pressed
    int unanswered = 0;
};

// A key the user presses in the live view, stamped when it was pressed.
class KeyRequest : public QEvent {
public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 700);
    explicit KeyRequest(steady_clock::time_point at) : QEvent(kType), pressed(at) {}
    const steady_clock::time_point pressed;
};

// In the window thread: presses Ctrl+T in the view and repaints it.
class KeyAnswer : public QObject {
public:
    KeyAnswer(LiveView* view, WindowRun& run) : m_view(view), m_run(run) {}
    bool event(QEvent* e) override {
        if (e->type() != KeyRequest::kType) return QObject::event(e);
        const LiveViewMode before = m_view->Model().Mode();
        QWidget* target = QApplication::focusWidget();
        if (!target || target->window() != m_view) target = m_view;
        QTest::keyClick(target, Qt::Key_T, Qt::ControlModifier);
        m_view->repaint();
        if (m_view->Model().Mode() == before)
            ++m_run.unanswered;
        else
            m_run.answers.push_back(duration<double, std::milli>(
                                        steady_clock::now() - static_cast<KeyRequest*>(e)->pressed)
                                        .count());
        return true;
    }

private:
    LiveView* m_view;
    WindowRun& m_run;
};

WindowRun RunWindowFed(int ports, const std::string& data, long rate, bool view,
                       bool keys = false) {
    WindowRun run;
    Fixture fx(ports);
    DiscoveryRoots roots{fx.dir.File("sys/class/tty"), fx.machineStore};
    auto dlg = std::make_unique<DataLoggerDialog>(roots);
    dlg->show();
    if (!QTest::qWaitForWindowExposed(dlg.get())) std::fprintf(stderr, "window not exposed\n");
    if (view) {
        dlg->View()->Open();
        dlg->View()->SetShowTimes(g_viewTimes);
    }
    if (view && !QTest::qWaitForWindowActive(dlg->View()))
        std::fprintf(stderr, "the view never had the keyboard\n");
    QTest::qWait(200);
    const int refreshes0 = dlg->View()->RefreshCount();
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const long wakeups0 = bench::ThreadsTotal("/proc/self", "voluntary_ctxt_switches:", {});
    pid_t feeder = Feed(fx.masters, data, rate);
    auto* received = dlg->findChild<QLabel*>(QString::number(IDC_BYTESRECEIVED));
    // As the window says it: digits grouped in threes.
    const QString want = QString::fromStdString(BytesText(int64_t(data.size())));
    KeyAnswer answer(dlg->View(), run);
    std::atomic<bool> flooding{true};
    std::thread user;
    if (keys)
        user = std::thread([&] {
            std::minstd_rand random(7);
            while (flooding) {
                std::this_thread::sleep_for(milliseconds(50 + random() % 100));
                QCoreApplication::postEvent(&answer, new KeyRequest(steady_clock::now()));
            }
        });
    if (!WaitInEventLoop([&] { return received->text() == want; }, seconds(120)))
        std::fprintf(stderr, "counts never reached the window\n");
    flooding = false;
    if (user.joinable()) user.join();
    QCoreApplication::sendPostedEvents(&answer);
    if (!WaitForSizes(fx.files, data.size(), seconds(60)))
        std::fprintf(stderr, "not every file got every byte\n");
    run.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    run.wakeups = bench::ThreadsTotal("/proc/self", "voluntary_ctxt_switches:", {}) - wakeups0;
    run.refreshes = dlg->View()->RefreshCount() - refreshes0;
    run.counts = received->text().toStdString();
    waitpid(feeder, nullptr, 0);
    dlg->QuitWithoutAsking();
    return run;
}

// The window showing one port that receives as fast as the pty takes it, with
// the live view closed and open.
void RunShownFullSpeed(const Options& opt) {
    const std::string data(static_cast<size_t>(opt.fullMiB) << 20, 'F');
    const double mib = static_cast<double>(opt.fullMiB);
    const WindowRun closed = RunWindowFed(1, data, 0, false);
    const WindowRun open = RunWindowFed(1, data, 0, true);
    WindowRun keys = RunWindowFed(1, data + data + data + data, 0, true, true);
    const double cat = CatsCpu(1, data, 0);
    std::printf("The window showing a port at full speed, %ld MiB\n\n", opt.fullMiB);
    std::printf(
        "| live view | program CPU s/MiB (window and logger) | cat's CPU s/MiB | ratio | view "
        "refreshes | counts shown at the end |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto* run : {&closed, &open})
        std::printf("| %s | %.4f | %.4f | %.2f | %d | %s |\n", run == &open ? "open" : "closed",
                    run->cpu / mib, cat / mib, cat > 0 ? run->cpu / cat : 0.0,
                    run == &open ? run->refreshes : 0, run->counts.c_str());
    std::printf("\n");
    std::sort(keys.answers.begin(), keys.answers.end());
    const auto at = [&](double q) {
        return keys.answers.empty() ? 0.0
                                    : keys.answers[size_t(q * double(keys.answers.size() - 1))];
    };
    std::printf("The live view answering Ctrl+T during that flood (another run)\n\n");
    std::printf("| keys answered | not answered | median ms | 90th percentile ms | worst ms |\n");
    std::printf("|---|---|---|---|---|\n");
    std::printf("| %zu | %d | %.1f | %.1f | %.1f |\n\n", keys.answers.size(), keys.unanswered,
                at(0.5), at(0.9), at(1.0));
    std::fflush(stdout);
}

// Sixteen ports at the rate, the live view closed and open on the shown one,
// against sixteen cats.
void RunViewAtRate(const Options& opt) {
    constexpr int kPorts = 16;
    const std::string data(static_cast<size_t>(opt.rate * opt.seconds), 'r');
    const WindowRun closed = RunWindowFed(kPorts, data, opt.rate, false);
    const WindowRun open = RunWindowFed(kPorts, data, opt.rate, true);
    const double cats = CatsCpu(kPorts, data, opt.rate);
    std::printf("%d ports at %ld B/s for %.0f s, one of them shown\n\n", kPorts, opt.rate,
                opt.seconds);
    std::printf(
        "| live view | program CPU s (window and %d loggers) | %d cats' CPU s | ratio | "
        "wake-ups/s/port | view refreshes a second |\n",
        kPorts, kPorts);
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto* run : {&closed, &open})
        std::printf("| %s | %.3f | %.3f | %.2f | %.1f | %.1f |\n", run == &open ? "open" : "closed",
                    run->cpu, cats, cats > 0 ? run->cpu / cats : 0.0,
                    double(run->wakeups) / opt.seconds / kPorts,
                    run == &open ? run->refreshes / opt.seconds : 0.0);
    std::printf("\n");
    std::fflush(stdout);
}

Options Parse(int argc, char** argv) {
    Options o;
    o.program = (fs::path(argv[0]).parent_path() / "../app/tarnwell-datalogger").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--ports") {
            o.ports = std::stoi(value);
        } else if (key == "--program") {
            o.program = value;
        } else if (key == "--rate") {
            o.rate = std::stol(value);
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else if (key == "--full") {
            o.fullMiB = std::stol(value);
        } else if (key == "--times") {
            o.times = value != "0";
        } else if (key == "--view") {
            o.view = value != "0";
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    g_viewTimes = opt.times;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (opt.ports > 0) RunProgram(opt);  // with the descriptor limit a user has
    // This process holds both ends of every pty, and a file for each.
    bench::RaiseDescriptorLimit();
    int qargc = 1;
    QApplication app(qargc, argv);
    if (opt.ports > 0) RunWindow(opt);
    if (opt.fullMiB > 0) RunShownFullSpeed(opt);
    if (opt.view) RunViewAtRate(opt);
    return 0;
}
