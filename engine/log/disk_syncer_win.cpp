// The syncer's calls on Windows, which has no call for a whole volume: each
// file is flushed by itself.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "disk_syncer.h"

// Last: <windows.h> defines names our headers use as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell::disk_sync {

const bool kWholeVolume = false;

intptr_t Duplicate(intptr_t handle) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(handle), self, &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return -1;
    return reinterpret_cast<intptr_t>(copy);
}

void Release(intptr_t handle) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

uint64_t VolumeOf(intptr_t) {
    return 0;
}

int SyncVolume(intptr_t anyFileOfIt) {
    return SyncFile(anyFileOfIt);
}

int SyncFile(intptr_t handle) {
    return FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) ? 0
                                                              : static_cast<int>(GetLastError());
}

void StartWriteback(intptr_t) {}

intptr_t MakeAlarm() {
    // Auto-reset: it rings for one wait and is set again for the next.
    const HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    return timer ? reinterpret_cast<intptr_t>(timer) : -1;
}

void ReleaseAlarm(intptr_t alarm) {
    if (alarm != -1) CloseHandle(reinterpret_cast<HANDLE>(alarm));
}

void SetAlarm(intptr_t alarm, std::optional<std::chrono::steady_clock::time_point> at) {
    const HANDLE timer = reinterpret_cast<HANDLE>(alarm);
    if (!at) {
        CancelWaitableTimer(timer);
        return;
    }
    // Relative, in 100 ns steps: negative.
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*at - std::chrono::steady_clock::now())
            .count();
    LARGE_INTEGER due;
    due.QuadPart = -std::max<int64_t>(left / 100, 1);
    SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
}

void WaitAlarm(intptr_t alarm) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(alarm), INFINITE);
}

std::string ErrorText(int error) {
    return std::system_category().message(error);
}

void NameThisThread() {}

}  // namespace tarnwell::disk_sync
