// The syncer's calls on Linux: syncfs puts a whole file system on the disk.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

void NameThisThread() {
    pthread_setname_np(pthread_self(), "tarnwell-sync");
}

}  // namespace tarnwell::disk_sync
