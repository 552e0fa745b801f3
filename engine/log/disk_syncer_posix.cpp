// The syncer's calls on Linux: syncfs puts a whole file system on the disk.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "disk_syncer.h"

namespace tarnwell::disk_sync {

const bool kWholeVolume = true;

intptr_t Duplicate(intptr_t handle) {
    return ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
}

void Release(intptr_t handle) {
    ::close(static_cast<int>(handle));
}

uint64_t VolumeOf(intptr_t handle) {
    struct stat st {};
    return ::fstat(static_cast<int>(handle), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

int SyncVolume(intptr_t anyFileOfIt) {
    int rc;
    do rc = ::syncfs(static_cast<int>(anyFileOfIt));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int SyncFile(intptr_t handle) {
    int rc;
    do rc = ::fdatasync(static_cast<int>(handle));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

void StartWriteback(intptr_t handle) {
    ::sync_file_range(static_cast<int>(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
}

intptr_t MakeAlarm() {
    // The steady clock's, CLOCK_MONOTONIC.
    return ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
}

void ReleaseAlarm(intptr_t alarm) {
    if (alarm != -1) ::close(static_cast<int>(alarm));
}

void SetAlarm(intptr_t alarm, std::optional<std::chrono::steady_clock::time_point> at) {
    itimerspec when{};
    if (at) {
        // Relative: a clock-faking preload (faketime) shifts absolute times of
        // even the monotonic clock, and the alarm would never ring. Zero would
        // disarm it: a moment already past rings at once.
        const auto ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              *at - std::chrono::steady_clock::now())
                                              .count(),
                                          1);
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::timerfd_settime(static_cast<int>(alarm), 0, &when, nullptr);
}

void WaitAlarm(intptr_t alarm) {
    uint64_t rings = 0;
    while (::read(static_cast<int>(alarm), &rings, sizeof rings) < 0 && errno == EINTR) {
    }
}

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

void NameThisThread() {
    pthread_setname_np(pthread_self(), "tarnwell-sync");
}

}  // namespace tarnwell::disk_sync
