#pragma once
// FolderWatch: notifications of entries that appear in, leave or change in a
// set of folders, without polling (inotify). A folder that does not exist yet
// is stood in for by its nearest existing ancestor, and the watch moves down
// as the missing folders are created, so /dev/serial/by-id can be watched
// before udev has made it and after it has removed it again.
//
// One thread uses an object at a time. The descriptor is for the owner's event
// loop (poll, a socket notifier): it is readable when Drain has something to
// hand over, and Drain never blocks.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarnwell {

class FolderWatch {
public:
    // What happened to one entry; `path` is the entry's full path.
    struct Change {
        std::string path;
        bool created = false;  // created, or moved or renamed into place
        bool gone = false;     // removed, or moved away
        // Events were lost: anything may have changed.
        bool overflow = false;
    };

    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // False when the platform gave no watch (then Fd() is -1).
    bool IsValid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    // Watches `folder` (or its nearest existing ancestor, for now).
    void Add(const std::string& folder);
    // Forgets every folder.
    void Clear();
    // Hands over what arrived since the last call, moves the watches of missing
    // folders down where those were created, and returns the number of changes.
    // A folder watched further down than before is handed over as created: what
    // was put into it before its watch began was seen by nobody.
    size_t Drain(const std::function<void(const Change&)>& onChange);

private:
    // Watches each folder or its nearest existing ancestor; returns the folders
    // now watched further down than before.
    std::vector<std::string> Arm();

    int m_fd = -1;
    std::vector<std::string> m_folders;            // as asked for
    std::map<int, std::string> m_watched;          // descriptor → folder it watches
    std::map<std::string, std::string> m_standIn;  // folder → what is watched for it
};

// The nearest folder of `path` (itself included) that exists.
std::string NearestExistingFolder(const std::string& path);

}  // namespace tarnwell
