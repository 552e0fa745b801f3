#include "disk_syncer.h"

#include <algorithm>
#include <map>

namespace tarnwell {
namespace {

// Files due this soon after the earliest go with it: ports whose deadlines
// fall within one read of each other cost one round, not one each.
constexpr auto kBatchWindow = std::chrono::milliseconds(250);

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
    if (!m_thread.joinable())
        m_thread = std::thread([this, generation = m_generation] { Run(generation); });
    m_targets.push_back(target);
    return target;
}

void DiskSyncer::Detach(std::shared_ptr<Target>& target) {
    if (!target) return;
    std::thread ended;
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_targets, target);
        // The thread lives only while there is something to sync: a program
        // with no port logging has none.
        if (m_targets.empty() && m_thread.joinable()) {
            ++m_generation;
            ended = std::move(m_thread);
        }
    }
    if (ended.joinable()) {
        m_wake.notify_all();
        ended.join();
    }
    {
        std::lock_guard lock(target->m_handlesMutex);
        if (target->m_log != -1) disk_sync::Release(target->m_log);
        if (target->m_index != -1) disk_sync::Release(target->m_index);
        target->m_log = target->m_index = -1;
    }
    target.reset();
}

void DiskSyncer::Mark(Target& target, Clock::time_point due, int64_t size) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (!target.m_due || due < *target.m_due) target.m_due = due;
        target.m_marked = size;
        if (due < m_wakeAt) {
            m_wakeAt = due;
            wake = true;
        }
    }
    // All: a thread on its way out may be waiting beside the one that serves.
    if (wake) m_wake.notify_all();
}

void DiskSyncer::Run(uint64_t generation) {
    disk_sync::NameThisThread();
    std::unique_lock lock(m_mutex);
    while (generation == m_generation) {
        std::optional<Clock::time_point> earliest;
        for (const auto& t : m_targets)
            if (t->m_due && (!earliest || *t->m_due < *earliest)) earliest = t->m_due;
        if (!earliest) {
            m_wakeAt = Clock::time_point::max();
            m_wake.wait(lock);
            continue;
        }
        const auto now = Clock::now();
        if (*earliest > now) {
            m_wakeAt = *earliest;
            m_wake.wait_until(lock, *earliest);
            continue;
        }
        // Busy: whatever is marked meanwhile is seen on the way back.
        m_wakeAt = Clock::time_point::min();
        std::vector<Taken> taken = TakeDue(now);
        lock.unlock();
        if (!disk_sync::kWholeVolume) {
            SyncEach(taken);
        } else {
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
        lock.lock();
    }
}

std::vector<DiskSyncer::Taken> DiskSyncer::TakeDue(Clock::time_point now) {
    const auto soon = now + kBatchWindow;
    std::vector<uint64_t> volumes;
    if (disk_sync::kWholeVolume)
        for (const auto& t : m_targets)
            if (t->m_due && *t->m_due <= soon) volumes.push_back(t->m_volume);
    std::vector<Taken> taken;
    for (const auto& t : m_targets) {
        if (!t->m_due) continue;
        // A volume that is synced anyway takes every dirty file of it along.
        const bool along = std::find(volumes.begin(), volumes.end(), t->m_volume) != volumes.end();
        if (*t->m_due > soon && !along) continue;
        taken.push_back({t, t->m_marked});
        t->m_due.reset();
    }
    return taken;
}

void DiskSyncer::SyncEach(const std::vector<Taken>& group) {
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
