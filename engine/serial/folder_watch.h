#pragma once
// FolderWatch: notifications of entries that appear in, leave or change in a
// set of folders, without polling (inotify). A folder that does not exist yet
// is stood in for by its nearest existing ancestor, and the watch moves down
// as the missing folders are created, so /dev/serial/by-id can be watched
// before udev has made it and after it has removed it again.
//
// Single entries are watched on their own node while they exist and through
// their folder only while they are missing: a port registered as /dev/pts/3
// must not wake anyone for every terminal other programs open.
//
// When the system refuses a watch (the user's inotify instances or watches
// used up), IsComplete() is false and the owner looks for itself once a second;
// each Drain tries the missing watches again. That is said once on stderr.
//
// One thread uses an object at a time. The descriptor is for the owner's event
// loop (poll, a socket notifier): it is readable when Drain has something to
// hand over, and Drain never blocks.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnwell {

// The two calls a watch is made of, as inotify_init1 and inotify_add_watch
// take them; tests put in calls that fail as a machine out of watches does.
struct WatchCalls {
    std::function<int(int flags)> init;
    std::function<int(int fd, const char* path, uint32_t mask)> addWatch;
};
// The system's own.
WatchCalls SystemWatchCalls();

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

    explicit FolderWatch(WatchCalls calls = SystemWatchCalls());
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // False when the platform gave no watch (then Fd() is -1).
    bool IsValid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // True while everything asked for is watched.
    bool IsComplete() const { return m_fd >= 0 && m_complete; }

    // Watches `folder` (or its nearest existing ancestor, for now). With
    // `writes`, a file written and closed in place counts as a change too.
    void Add(const std::string& folder, bool writes = false);
    // Watches one entry: its node while it exists (attributes, removal), its
    // folder while it does not.
    void AddEntry(const std::string& path);
    // Forgets every folder and entry.
    void Clear();
    // Hands over what arrived since the last call, moves the watches of missing
    // folders down where those were created, and returns the number of changes.
    // A folder watched further down than before is handed over as created: what
    // was put into it before its watch began was seen by nobody. So is an entry
    // that is there now and was not at the last look.
    size_t Drain(const std::function<void(const Change&)>& onChange);

private:
    // Puts the watches in place for what is there now and drops those no
    // longer needed; returns the paths to hand over as created.
    std::vector<std::string> Arm();
    int Watch(const std::string& path, uint32_t mask);

    WatchCalls m_calls;
    int m_fd = -1;
    bool m_complete = true;
    std::map<std::string, bool> m_folders;         // as asked for → with writes
    std::map<std::string, bool> m_entries;         // as asked for → there at the last look
    std::map<int, std::string> m_watched;          // descriptor → folder or entry it watches
    std::map<std::string, std::string> m_standIn;  // folder → what is watched for it
};

// The nearest folder of `path` (itself included) that exists.
std::string NearestExistingFolder(const std::string& path);

}  // namespace tarnwell
