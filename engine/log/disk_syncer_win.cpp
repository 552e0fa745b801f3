// The syncer's calls on Windows, which has no call for a whole volume: each
// file is flushed by itself.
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

std::string ErrorText(int error) {
    return std::system_category().message(error);
}

void NameThisThread() {}

}  // namespace tarnwell::disk_sync
