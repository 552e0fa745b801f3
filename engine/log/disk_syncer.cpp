#include "disk_syncer.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tarnwell {
namespace {

// EachFile: files due this soon after the earliest go with it, ports whose
// deadlines fall within one read of each other.
constexpr auto kBatchWindow = std::chrono::milliseconds(250);
// A round of at most this many files syncs each by itself: a file costs the
// thread about three waits for the disk, a whole file system five to eight
// on a quiet machine and many more beside other programs' writes.
constexpr size_t kFewFiles = 2;
// How early a round begins before its deadline, at least and at most.
constexpr auto kLeast = std::chrono::milliseconds(10);
constexpr auto kMost = std::chrono::milliseconds(100);

}  // namespace

std::optional<std::string> DiskSyncer::Target::TakeIndexFailure() {
    if (!m_indexFailed.exchange(false)) return std::nullopt;
    std::lock_guard lock(m_handlesMutex);
    return m_indexFailure;
}

DiskSyncer& DiskSyncer::Process() {
    // Never destroyed: a logger that a static outlives may still detach.
    static DiskSyncer* const syncer = new DiskSyncer;
    return *syncer;
}

DiskSyncer::~DiskSyncer() {
    const std::vector<std::shared_ptr<Target>> left = m_targets;
    for (std::shared_ptr<Target> t : left) Detach(t);
}

std::shared_ptr<DiskSyncer::Target> DiskSyncer::Attach(intptr_t log, intptr_t index) {
    auto target = std::make_shared<Target>();
    target->m_log = disk_sync::Duplicate(log);
    if (target->m_log == -1) return nullptr;
    if (index != -1) {
        target->m_index = disk_sync::Duplicate(index);
        if (target->m_index == -1) {
            disk_sync::Release(target->m_log);
            return nullptr;
        }
    }
    target->m_volume = disk_sync::VolumeOf(target->m_log);
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) {
        m_alarm = disk_sync::MakeAlarm();
        if (m_alarm == -1) {
            disk_sync::Release(target->m_log);
            if (target->m_index != -1) disk_sync::Release(target->m_index);
            return nullptr;
        }
        m_wakeAt = Clock::time_point::max();
        m_thread = std::thread(
            [this, generation = m_generation, alarm = m_alarm] { Run(generation, alarm); });
    }
    m_targets.push_back(target);
    return target;
}

void DiskSyncer::Detach(std::shared_ptr<Target>& target) {
    if (!target) return;
    std::thread ended;
    intptr_t alarm = -1;
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_targets, target);
        // The thread lives only while there is something to sync: a program
        // with no port logging has none.
        if (m_targets.empty() && m_thread.joinable()) {
            ++m_generation;
            ended = std::move(m_thread);
            alarm = std::exchange(m_alarm, -1);
            disk_sync::SetAlarm(alarm, Clock::now());
        }
    }
    if (ended.joinable()) {
        ended.join();
        disk_sync::ReleaseAlarm(alarm);
    }
    {
        std::lock_guard lock(target->m_handlesMutex);
        if (target->m_log != -1) disk_sync::Release(target->m_log);
        if (target->m_index != -1) disk_sync::Release(target->m_index);
        target->m_log = target->m_index = -1;
    }
    target.reset();
}

void DiskSyncer::SetAlarm(std::optional<Clock::time_point> at) {
    m_wakeAt = at.value_or(Clock::time_point::max());
    if (m_alarm != -1) disk_sync::SetAlarm(m_alarm, at);
}

void DiskSyncer::Mark(Target& target, Clock::time_point due, int64_t size) {
    std::lock_guard lock(m_mutex);
    if (!target.m_due || due < *target.m_due) target.m_due = due;
    target.m_marked = size;
    // The thread sleeps on: only its alarm moves. While a round runs
    // (m_wakeAt at its least) the round's end looks at the marks itself.
    if (due - m_lead < m_wakeAt) SetAlarm(due - m_lead);
}

void DiskSyncer::SetMethod(SyncMethod method) {
    std::lock_guard lock(m_mutex);
    m_method = method;
}

void DiskSyncer::Run(uint64_t generation, intptr_t alarm) {
    disk_sync::NameThisThread();
    std::unique_lock lock(m_mutex);
    while (generation == m_generation) {
        std::optional<Clock::time_point> earliest;
        for (const auto& t : m_targets)
            if (t->m_due && (!earliest || *t->m_due < *earliest)) earliest = t->m_due;
        const auto now = Clock::now();
        if (!earliest || *earliest - m_lead > now) {
            if (earliest)
                SetAlarm(*earliest - m_lead);
            else
                SetAlarm(std::nullopt);
            lock.unlock();
            disk_sync::WaitAlarm(alarm);
            lock.lock();
            continue;
        }
        // Busy: whatever is marked meanwhile is seen on the way back.
        m_wakeAt = Clock::time_point::min();
        const SyncMethod method = m_method;
        std::vector<Taken> taken = TakeDue(now, method);
        lock.unlock();
        SyncRound(taken, method);
        const auto took = Clock::now() - now;
        lock.lock();
        // The next round begins early enough to end by its deadline.
        m_lead = std::clamp<Clock::duration>(2 * took, kLeast, kMost);
    }
}

std::vector<DiskSyncer::Taken> DiskSyncer::TakeDue(Clock::time_point now, SyncMethod method) {
    // Every dirty file goes along, so that ports share their rounds; only
    // EachFile takes just those due soon.
    const auto soon =
        method == SyncMethod::EachFile ? now + kBatchWindow : Clock::time_point::max();
    std::vector<Taken> taken;
    for (const auto& t : m_targets) {
        if (!t->m_due || *t->m_due > soon) continue;
        taken.push_back({t, t->m_marked});
        t->m_due.reset();
    }
    return taken;
}

void DiskSyncer::SyncRound(std::vector<Taken>& taken, SyncMethod method) {
    size_t files = 0;
    for (const Taken& t : taken) {
        // A logger that stops lets its handles go meanwhile.
        std::lock_guard handles(t.target->m_handlesMutex);
        files += t.target->m_index == -1 ? 1 : 2;
    }
    const bool byVolume =
        disk_sync::kWholeVolume &&
        (method == SyncMethod::Volume || (method == SyncMethod::Fewest && files > kFewFiles));
    if (!byVolume) return SyncEach(taken, method == SyncMethod::RangeThenEach);
    std::map<uint64_t, std::vector<Taken>> volumes;
    for (Taken& t : taken) volumes[t.target->m_volume].push_back(std::move(t));
    for (const auto& [volume, group] : volumes) {
        // Any file of the volume stands for all of it.
        int error = -1;
        for (const Taken& t : group) {
            std::lock_guard handles(t.target->m_handlesMutex);
            if (t.target->m_log == -1) continue;
            error = disk_sync::SyncVolume(t.target->m_log);
            break;
        }
        if (error == 0) {
            for (const Taken& t : group) t.target->m_durable.store(t.size);
        } else if (error != -1) {
            SyncEach(group);  // to find the file that failed
        }
    }
}

void DiskSyncer::SyncEach(const std::vector<Taken>& group, bool startFirst) {
    if (startFirst)
        for (const Taken& t : group) {
            std::lock_guard handles(t.target->m_handlesMutex);
            if (t.target->m_log == -1) continue;
            disk_sync::StartWriteback(t.target->m_log);
            if (t.target->m_index != -1) disk_sync::StartWriteback(t.target->m_index);
        }
    for (const Taken& t : group) {
        Target& target = *t.target;
        std::lock_guard handles(target.m_handlesMutex);
        if (target.m_log == -1) continue;
        // The log first: on the disk its index never runs ahead of it.
        if (disk_sync::SyncFile(target.m_log) == 0) target.m_durable.store(t.size);
        if (target.m_index == -1) continue;
        if (const int error = disk_sync::SyncFile(target.m_index); error != 0) {
            target.m_indexFailure = disk_sync::ErrorText(error);
            target.m_indexFailed.store(true);
        }
    }
}

}  // namespace tarnwell
