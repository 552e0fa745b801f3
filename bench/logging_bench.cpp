// Logs N virtual ports at once and reports what it cost, beside a plain
// reference (`cat` of each device into a file) fed with the same workload in
// the same run.
//
//   logging_bench [--ports 1,16,64,256] [--rate BYTES_PER_SECOND] [--seconds S]
//                 [--quiet S] [--full MIB] [--sweep 0|1] [--rotate S]
//                 [--index 0|1] [--sync MS|off] [--framegap GAP] [--baud RATE]
//                 [--runs N] [--syncer fewest|volume|each|aligned|range]
//
// Three tables:
// - serial rates: N ports fed at the rate, in 10 ms steps. CPU time of the
//   logger process and of the N cats, wake-ups (voluntary switches) per second per
//   port while data flow, resident memory per port, the longest time from a byte
//   entering the kernel to its being in the file, bytes lost, and wake-ups while
//   every line is quiet (must be 0); with --rotate, each log switches to a new
//   part every S seconds (a size limit of rate x S), and its parts count;
// - full speed: one port fed as fast as the pseudo-terminal takes it, shown (an
//   owner thread stands in for the window: it handles every WM_PORT_DATA and
//   acknowledges it) and not shown, against cat;
// - line rates: a port opened at a claimed rate and fed at that line rate, at ten
//   times it, and as fast as possible (what a USB adapter that ignores the rate
//   does).
//
// Every logger keeps a time index and syncs within a second, as a port does
// unless told otherwise; --index 0 and --sync set what each port is told, and
// --syncer how the process's disk syncer puts the files on the disk
// (disk_syncer.h: the program's own choice, syncfs per file system, fdatasync
// per file due soon, per dirty file at each round, and that after starting
// every file's writeback with sync_file_range).
// --framegap gives every port of the serial-rate table a frame gap (3.5chars,
// 2ms): its reads return what has come at once, and it wakes as `cat` does.
// --baud is the rate those ports claim (115200: the rate's bytes fill the
// line, so with a gap its 10 ms steps are one frame; 1000000: the line is
// quiet between the steps, and each is a frame and a record of its own).
// --runs repeats each row of that table, the loggers and the cats in turn,
// and adds a row of the medians: on a machine shared with other work one
// pair's ratio moves with what else runs.
//
// The feeder and the delay monitor run in a child process, so the CPU time
// measured is the logger's alone. The monitor looks at every file's size every
// 2 ms (5 ms at full speed) and notes when the file first holds each byte.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observed_logger.h"
#include "port_logger.h"
#include "proc_stats.h"
#include "pty_pair.h"
#include "random_bytes.h"
#include "temp_dir.h"

using namespace tarnwell;
using namespace std::chrono;
namespace fs = std::filesystem;

extern char** environ;

namespace {

using bench::CpuSeconds;
using bench::StatusField;

// Stands in for the window: handles the posted messages on a thread of its own,
// formats the shown port's counters as the window does, and acknowledges each
// WM_PORT_DATA before it reads them.
class ThreadOwner : public PortOwner {
public:
    ThreadOwner() : m_thread([this] { Run(); }) {}
    ~ThreadOwner() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void PostMessage(uint32_t message, uintptr_t, intptr_t) override {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(message);
        m_mostQueued = std::max(m_mostQueued, m_queue.size());
        if (message == WM_PORT_DATA) ++m_dataPosted;
        m_cv.notify_all();
    }
    void DispatchMessages() override {}
    void Show(test::ObservedLogger* logger) {
        std::lock_guard lock(m_mutex);
        m_shown = logger;
    }
    long Tid() const { return m_tid.load(); }
    size_t MostQueued() {
        std::lock_guard lock(m_mutex);
        return m_mostQueued;
    }
    long DataPosted() {
        std::lock_guard lock(m_mutex);
        return m_dataPosted;
    }
    std::string LastShown() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_mostQueued = 0;
        m_dataPosted = 0;
    }

private:
    template <typename L>
    static void Acknowledge(L& logger) {
        if constexpr (requires { logger.AcknowledgeData(); }) logger.AcknowledgeData();
    }
    void Run() {
        m_tid.store(static_cast<long>(::syscall(SYS_gettid)));
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;
            const uint32_t message = m_queue.front();
            m_queue.pop_front();
            // Handled under the lock, so Show(nullptr) guarantees that no
            // logger is touched after it has gone.
            if (message == WM_PORT_DATA && m_shown) {
                Acknowledge(*m_shown);
                char text[64];
                std::snprintf(text, sizeof text, "%lld bytes|%lld bytes",
                              static_cast<long long>(m_shown->BytesInFile()),
                              static_cast<long long>(m_shown->BytesReceived()));
                m_text = text;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<uint32_t> m_queue;
    size_t m_mostQueued = 0;
    long m_dataPosted = 0;
    test::ObservedLogger* m_shown = nullptr;
    std::string m_text;
    bool m_stop = false;
    std::atomic<long> m_tid{0};
    std::thread m_thread;
};

struct Options {
    std::vector<int> ports{1, 16, 64, 256};
    long rate = 11520;  // bytes per second per port: a busy 115200-baud line
    double seconds = 5;
    double quiet = 2;
    long fullMiB = 64;
    bool sweep = true;
    double rotate = 0;  // seconds of data per part; 0: no rotation
    bool index = true;
    uint32_t syncMs = kDefaultSyncMs;
    SyncMethod syncer = SyncMethod::Fewest;
    FrameGap framing;
    uint32_t baud = 115200;
    int runs = 1;
};

// What each port of a run is told besides its line.
struct PortChoices {
    bool index = true;
    uint32_t syncMs = kDefaultSyncMs;
    FrameGap framing;
};

std::string PortData(int port, size_t size) {
    return tarnwell::test::RandomBytes(size, 1234 + static_cast<unsigned>(port));
}

long ResidentKiB() {
    return bench::StatusField("/proc/self/status", "VmRSS:");
}

// A wake-up is a voluntary switch: the thread slept and was woken. Being
// preempted on a busy machine is not one. Counts this process's threads other
// than the ones named.
long ContextSwitches(const std::set<long>& except) {
    return bench::ThreadsTotal("/proc/self", "voluntary_ctxt_switches:", except);
}

// The disk syncer's share of them.
long SyncerSwitches() {
    return bench::ThreadsNamed("/proc/self", "voluntary_ctxt_switches:", "tarnwell-sync");
}

// The feeder writes each port's data to its master, at `rate` bytes a second
// per port in 10 ms steps, or as fast as the masters take it when `rate` is 0.
// Its monitor thread follows the files' sizes and keeps the longest
// time from a write to the master to the file holding that byte. The child
// reports that time (and how long the whole feed took) through `report` once
// every file is complete, or after `limit`.
struct FeedResult {
    double maxDelayMs = 0;
    double seconds = 0;
    uintmax_t sent = 0;
};

pid_t StartFeeder(const std::vector<int>& masters, const std::vector<std::string>& data,
                  const std::vector<std::string>& files, long rate, seconds limit, int report,
                  bool rotating) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    const size_t n = masters.size();
    struct Sent {
        size_t end;
        steady_clock::time_point at;
    };
    std::mutex mutex;
    std::vector<std::deque<Sent>> pending(n);
    std::vector<size_t> sent(n, 0), have(n, 0);
    // What the parts took away from a live file the logger rotated.
    std::vector<size_t> inParts(n, 0);
    double maxDelay = 0;
    size_t complete = 0;
    std::condition_variable allDone;

    std::vector<int> fds(n, -1);
    for (size_t i = 0; i < n; ++i) fds[i] = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    const auto check = [&](size_t i) {
        struct stat st {};
        ::fstat(fds[i], &st);
        // A rotation closed the file before renaming it, so once the name holds
        // another file the one still open here is complete.
        struct stat named {};
        if (rotating && ::stat(files[i].c_str(), &named) == 0 && named.st_ino != st.st_ino) {
            inParts[i] += static_cast<size_t>(st.st_size);
            ::close(fds[i]);
            fds[i] = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            ::fstat(fds[i], &st);
        }
        const auto now = steady_clock::now();
        std::lock_guard lock(mutex);
        const size_t size = inParts[i] + static_cast<size_t>(st.st_size);
        if (size <= have[i]) return;
        have[i] = size;
        while (!pending[i].empty() && pending[i].front().end <= size) {
            maxDelay = std::max(maxDelay,
                                duration<double, std::milli>(now - pending[i].front().at).count());
            pending[i].pop_front();
        }
        if (size >= data[i].size()) {
            ++complete;
            allDone.notify_all();
        }
    };
    // Polled rather than watched: a watch would charge each write with a
    // notification, and cat writes far more often than the logger.
    const auto step = rate > 0 ? milliseconds(2) : milliseconds(5);
    std::thread monitor([&] {
        for (;;) {
            for (size_t i = 0; i < n; ++i) check(i);
            {
                std::lock_guard lock(mutex);
                if (complete >= n) return;
            }
            std::this_thread::sleep_for(step);
        }
    });
    const auto start = steady_clock::now();
    const auto push = [&](size_t i, const char* p, size_t len) {
        ssize_t w = ::write(masters[i], p, len);
        if (w <= 0) return false;
        const auto now = steady_clock::now();
        std::lock_guard lock(mutex);
        sent[i] += static_cast<size_t>(w);
        pending[i].push_back({sent[i], now});
        return true;
    };
    if (rate > 0) {
        for (bool more = true; more && steady_clock::now() - start < limit;) {
            more = false;
            const double elapsed = duration<double>(steady_clock::now() - start).count() + 0.01;
            for (size_t i = 0; i < n; ++i) {
                const size_t due = std::min(data[i].size(), static_cast<size_t>(elapsed * rate));
                while (sent[i] < due && push(i, data[i].data() + sent[i], due - sent[i])) {
                }
                more |= sent[i] < data[i].size();
            }
            std::this_thread::sleep_until(start + duration<double>(elapsed));
        }
    } else {
        std::vector<pollfd> pfds(n);
        for (bool more = true; more && steady_clock::now() - start < limit;) {
            more = false;
            for (size_t i = 0; i < n; ++i) {
                pfds[i] = {masters[i], static_cast<short>(sent[i] < data[i].size() ? POLLOUT : 0),
                           0};
                more |= sent[i] < data[i].size();
            }
            if (!more) break;
            ::poll(pfds.data(), n, 100);
            for (size_t i = 0; i < n; ++i)
                if (pfds[i].revents & POLLOUT)
                    push(i, data[i].data() + sent[i],
                         std::min<size_t>(data[i].size() - sent[i], 65536));
        }
    }
    {
        std::unique_lock lock(mutex);
        allDone.wait_until(lock, start + limit + seconds(5), [&] { return complete >= n; });
    }
    FeedResult r;
    {
        std::lock_guard lock(mutex);
        r.maxDelayMs = maxDelay;
        for (size_t s : sent) r.sent += s;
    }
    r.seconds = duration<double>(steady_clock::now() - start).count();
    [[maybe_unused]] ssize_t w = ::write(report, &r, sizeof r);
    _exit(0);  // without joining a monitor that may still be polling
}

FeedResult Feed(const std::vector<int>& masters, const std::vector<std::string>& data,
                const std::vector<std::string>& files, long rate, seconds limit,
                bool rotating = false) {
    int p[2];
    if (::pipe(p) != 0) std::exit(1);
    pid_t feeder = StartFeeder(masters, data, files, rate, limit, p[1], rotating);
    ::close(p[1]);
    FeedResult r;
    if (::read(p[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = FeedResult{};
    ::close(p[0]);
    waitpid(feeder, nullptr, 0);
    return r;
}

struct Side {
    double cpu = 0, wakeupsPerPortSecond = 0, syncerWakeupsPerSecond = 0, maxDelayMs = 0,
           seconds = 0;
    uintmax_t inFiles = 0, lost = 0, corrupt = 0;
};

// The logger's side of one workload: `nports` loggers on their own ptys, the
// first one shown to `owner`.
struct LoggerRun {
    Side side;
    double rssPerPortKiB = 0, quietWakeups = 0;
    long dataPosted = 0;
    size_t mostQueued = 0;
    std::string lastShown;
    size_t parts = 0;  // of every port's log together
};

LoggerRun RunLoggers(const std::vector<std::string>& data, long rate, uint32_t baud, bool showFirst,
                     double quiet, seconds limit, const RotationPolicy& rotation = {},
                     const PortChoices& choices = {}) {
    LoggerRun run;
    const size_t nports = data.size();
    test::TempDir dir;
    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    std::vector<int> masters;
    std::vector<std::string> files;
    for (size_t i = 0; i < nports; ++i) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        masters.push_back(ptys.back()->Master());
    }
    auto owner = std::make_unique<ThreadOwner>();
    std::vector<std::unique_ptr<PortLogger>> loggers;
    const long rssBefore = ResidentKiB();
    for (size_t i = 0; i < nports; ++i) {
        files.push_back(dir.File("port" + std::to_string(i) + ".txt"));
        const bool shown = showFirst && i == 0;
        auto l = std::make_unique<test::ObservedLogger>(ptys[i]->SlavePath(), shown, *owner,
                                                        static_cast<int32_t>(i));
        l->SetOutputFileName(files.back());
        l->SetRotation(rotation);
        l->SetTimeIndexOn(choices.index);
        l->SetSyncIntervalMs(choices.syncMs);
        l->SetFraming(choices.framing);
        if (!l->Start(LineSettings{baud, DataBits::Eight, Parity::None, StopBits::One,
                                   FlowControl::None})) {
            std::fprintf(stderr, "cannot start port %zu\n", i);
            std::exit(1);
        }
        if (shown) owner->Show(l.get());
        loggers.push_back(std::move(l));
    }
    std::this_thread::sleep_for(milliseconds(200));  // let every worker reach its wait
    const std::set<long> others{static_cast<long>(::getpid()), owner->Tid()};

    if (quiet > 0) {
        const long before = ContextSwitches(others);
        std::this_thread::sleep_for(duration<double>(quiet));
        run.quietWakeups = (ContextSwitches(others) - before) / quiet;
    }

    owner->Reset();
    const long switches0 = ContextSwitches(others);
    const long syncer0 = SyncerSwitches();
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const FeedResult fed = Feed(masters, data, files, rate, limit, rotation.Rotates());
    run.side.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    run.side.seconds = fed.seconds;
    run.side.wakeupsPerPortSecond =
        (ContextSwitches(others) - switches0) / std::max(fed.seconds, 1e-3) / nports;
    run.side.syncerWakeupsPerSecond = (SyncerSwitches() - syncer0) / std::max(fed.seconds, 1e-3);
    run.side.maxDelayMs = fed.maxDelayMs;
    run.rssPerPortKiB = double(ResidentKiB() - rssBefore) / nports;
    owner->Show(nullptr);
    loggers.clear();
    run.dataPosted = owner->DataPosted();
    run.mostQueued = owner->MostQueued();
    owner.reset();  // handles what is still queued
    for (size_t i = 0; i < nports; ++i) {
        // The parts in the order of their names, then the live file.
        std::string got;
        for (const std::string& part : ListParts(files[i])) {
            got += test::ReadAll(part);
            ++run.parts;
        }
        got += test::ReadAll(files[i]);
        run.side.inFiles += got.size();
        if (got != data[i].substr(0, got.size())) ++run.side.corrupt;
        run.side.lost += data[i].size() - std::min(data[i].size(), got.size());
    }
    return run;
}

// The reference: one `cat` per device, fed the same way.
Side RunCats(const std::vector<std::string>& data, long rate, seconds limit) {
    Side side;
    const size_t nports = data.size();
    test::TempDir dir;
    std::vector<std::unique_ptr<test::PtyPair>> ptys;
    std::vector<int> masters;
    std::vector<std::string> files;
    std::vector<pid_t> cats;
    for (size_t i = 0; i < nports; ++i) {
        ptys.push_back(std::make_unique<test::PtyPair>());
        masters.push_back(ptys.back()->Master());
        files.push_back(dir.File("cat" + std::to_string(i) + ".txt"));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, ptys[i]->SlavePath().c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const char* argv[] = {"cat", nullptr};
        pid_t pid;
        posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        cats.push_back(pid);
    }
    std::this_thread::sleep_for(milliseconds(200));
    const auto catSwitches = [&] {
        long total = 0;
        for (pid_t pid : cats)
            total +=
                StatusField("/proc/" + std::to_string(pid) + "/status", "voluntary_ctxt_switches:");
        return total;
    };
    const long switches0 = catSwitches();
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    const FeedResult fed = Feed(masters, data, files, rate, limit);
    const double feederCpu = CpuSeconds(RUSAGE_CHILDREN) - before;
    side.wakeupsPerPortSecond = (catSwitches() - switches0) / std::max(fed.seconds, 1e-3) / nports;
    side.maxDelayMs = fed.maxDelayMs;
    side.seconds = fed.seconds;
    const double beforeCats = CpuSeconds(RUSAGE_CHILDREN);
    for (pid_t pid : cats) kill(pid, SIGTERM);
    for (pid_t pid : cats) waitpid(pid, nullptr, 0);
    side.cpu = CpuSeconds(RUSAGE_CHILDREN) - beforeCats;
    (void)feederCpu;
    for (size_t i = 0; i < nports; ++i) {
        const std::string got = test::ReadAll(files[i]);
        side.inFiles += got.size();
        side.lost += data[i].size() - std::min(data[i].size(), got.size());
    }
    return side;
}

std::vector<std::string> Workload(size_t ports, size_t perPort) {
    std::vector<std::string> data;
    for (size_t i = 0; i < ports; ++i) data.push_back(PortData(static_cast<int>(i), perPort));
    return data;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--ports") {
            o.ports.clear();
            std::stringstream ss(value);
            for (std::string item; std::getline(ss, item, ',');) o.ports.push_back(std::stoi(item));
        } else if (key == "--rate") {
            o.rate = std::stol(value);
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else if (key == "--quiet") {
            o.quiet = std::stod(value);
        } else if (key == "--full") {
            o.fullMiB = std::stol(value);
        } else if (key == "--sweep") {
            o.sweep = value != "0";
        } else if (key == "--rotate") {
            o.rotate = std::stod(value);
        } else if (key == "--index") {
            o.index = value != "0";
        } else if (key == "--syncer") {
            const std::pair<const char*, SyncMethod> names[] = {
                {"fewest", SyncMethod::Fewest},
                {"volume", SyncMethod::Volume},
                {"each", SyncMethod::EachFile},
                {"aligned", SyncMethod::EachFileAligned},
                {"range", SyncMethod::RangeThenEach}};
            const auto it = std::find_if(std::begin(names), std::end(names),
                                         [&](const auto& n) { return value == n.first; });
            if (it == std::end(names)) {
                std::fprintf(stderr, "unknown syncer %s\n", value.c_str());
                std::exit(2);
            }
            o.syncer = it->second;
        } else if (key == "--sync") {
            o.syncMs = value == "off" ? kSyncOff : static_cast<uint32_t>(std::stoul(value));
        } else if (key == "--framegap") {
            const std::optional<FrameGap> gap = ParseFrameGap(value);
            if (!gap) {
                std::fprintf(stderr, "%s is no frame gap\n", value.c_str());
                std::exit(2);
            }
            o.framing = *gap;
        } else if (key == "--runs") {
            o.runs = std::max(1, std::stoi(value));
        } else if (key == "--baud") {
            o.baud = static_cast<uint32_t>(std::stoul(value));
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
    bench::RaiseDescriptorLimit();
    DiskSyncer::Process().SetMethod(opt.syncer);
    int failed = 0;

    std::printf("Serial rates: %ld bytes/s per port for %.1f s (%u baud, 8N1); quiet %.1f s\n",
                opt.rate, opt.seconds, opt.baud, opt.quiet);
    std::printf("Time index %s, sync %s, frame gap %s\n", opt.index ? "on" : "off",
                opt.syncMs == kSyncOff ? "left to the system"
                                       : ("within " + std::to_string(opt.syncMs) + " ms").c_str(),
                FrameGapText(opt.framing).c_str());
    RotationPolicy rotation;
    if (opt.rotate > 0) {
        rotation.maxBytes = static_cast<uint64_t>(opt.rate * opt.rotate);
        std::printf("Each log rotates at %ju bytes (every %.1f s)\n",
                    static_cast<uintmax_t>(rotation.maxBytes), opt.rotate);
    }
    std::printf("\n");
    std::printf(
        "| ports | CPU s | cats' CPU s | ratio | wake-ups/s/port | cat's | syncer's wake-ups/s | "
        "RSS KiB/port | longest delay ms | cat's | bytes lost | quiet wake-ups/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    for (int n : opt.ports) {
        if (n <= 0) continue;
        const auto data = Workload(n, static_cast<size_t>(opt.rate * opt.seconds));
        std::vector<std::vector<double>> columns(10);
        for (int run = 0; run < opt.runs; ++run) {
            const LoggerRun l =
                RunLoggers(data, opt.rate, opt.baud, true, opt.quiet, seconds(120), rotation,
                           PortChoices{opt.index, opt.syncMs, opt.framing});
            const Side c = RunCats(data, opt.rate, seconds(120));
            std::string ports = std::to_string(n);
            if (rotation.Rotates())
                ports += ", " + std::to_string(l.parts / static_cast<size_t>(n)) + " parts each";
            const double row[10] = {l.side.cpu,
                                    c.cpu,
                                    c.cpu > 0 ? l.side.cpu / c.cpu : 0.0,
                                    l.side.wakeupsPerPortSecond,
                                    c.wakeupsPerPortSecond,
                                    l.side.syncerWakeupsPerSecond,
                                    l.rssPerPortKiB,
                                    l.side.maxDelayMs,
                                    c.maxDelayMs,
                                    l.quietWakeups};
            for (size_t i = 0; i < 10; ++i) columns[i].push_back(row[i]);
            std::printf(
                "| %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %ju | "
                "%.2f |\n",
                ports.c_str(), row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7],
                row[8], l.side.lost + l.side.corrupt, row[9]);
            std::fflush(stdout);
            failed |= l.side.lost != 0 || l.side.corrupt != 0 || l.quietWakeups > 0;
        }
        if (opt.runs > 1) {
            const auto [least, most] = std::minmax_element(columns[2].begin(), columns[2].end());
            std::printf(
                "| %d, median of %d | %.3f | %.3f | %.2f (%.2f–%.2f) | %.1f | %.1f | %.1f | %.1f | "
                "%.1f | %.1f | | %.2f |\n",
                n, opt.runs, median(columns[0]), median(columns[1]), median(columns[2]), *least,
                *most, median(columns[3]), median(columns[4]), median(columns[5]),
                median(columns[6]), median(columns[7]), median(columns[8]), median(columns[9]));
            std::fflush(stdout);
        }
    }

    if (opt.fullMiB > 0) {
        std::printf("\nFull speed: %ld MiB through one pseudo-terminal\n\n", opt.fullMiB);
        std::printf(
            "| port | CPU s/MiB | cat's CPU s/MiB | ratio | MiB/s | cat's MiB/s | bytes lost | "
            "WM_PORT_DATA posted | most queued |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        std::fflush(stdout);
        const auto data = Workload(1, static_cast<size_t>(opt.fullMiB) << 20);
        const double mib = static_cast<double>(opt.fullMiB);
        for (bool shown : {false, true}) {
            const LoggerRun l = RunLoggers(data, 0, 115200, shown, 0, seconds(120));
            const Side c = RunCats(data, 0, seconds(120));
            std::printf("| %s | %.4f | %.4f | %.2f | %.0f | %.0f | %ju | %ld | %zu |\n",
                        shown ? "shown" : "not shown", l.side.cpu / mib, c.cpu / mib,
                        c.cpu > 0 ? l.side.cpu / c.cpu : 0.0, mib / l.side.seconds, mib / c.seconds,
                        l.side.lost + l.side.corrupt, l.dataPosted, l.mostQueued);
            std::fflush(stdout);
            failed |= l.side.lost != 0 || l.side.corrupt != 0;
        }
    }

    if (opt.sweep) {
        std::printf(
            "\nLine rates: one port at a claimed rate (8N1), fed for 2 s at that line rate and\n"
            "at ten times it (a device faster than its line), and fed 4 MiB as fast as\n"
            "possible (a device that ignores the rate)\n\n");
        std::printf("| baud | fed at | bytes | bytes lost | MiB/s | longest delay ms |\n");
        std::printf("|---|---|---|---|---|---|\n");
        std::fflush(stdout);
        for (uint32_t baud : {300u, 9600u, 115200u, 1000000u, 4000000u}) {
            // 0: full speed; otherwise how many times the line rate.
            for (int times : {1, 10, 0}) {
                const bool full = times == 0;
                const long rate = full ? 0 : times * (baud / 10);
                const size_t size = full ? (4u << 20) : std::max<size_t>(rate * 2, 1);
                const auto data = Workload(1, size);
                const LoggerRun l = RunLoggers(data, rate, baud, true, 0, seconds(60));
                const std::string fedAt = full         ? "full speed"
                                          : times == 1 ? "line rate"
                                                       : std::to_string(times) + " x line rate";
                std::printf("| %u | %s | %zu | %ju | %.2f | %.1f |\n", baud, fedAt.c_str(), size,
                            l.side.lost + l.side.corrupt, size / 1048576.0 / l.side.seconds,
                            l.side.maxDelayMs);
                std::fflush(stdout);
                failed |= l.side.lost != 0 || l.side.corrupt != 0;
            }
        }
    }
    return failed ? 1 : 0;
}
