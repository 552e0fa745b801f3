#pragma once
// StreamMap: where a port's stream lies, so that bytes published long ago can
// be published again from the files while they exist. One entry for each
// stretch that entered the stream (see LogFollower: the file by its name, its
// identity and its live name, the stream offset of the stretch's first byte
// and that byte's place in the file), kept in a file of the publisher's state
// so that a restart keeps it. An entry covers the stream from its base up to
// the next entry's. What lies before the first entry, in a file that is no
// longer there (a pruned part), or in a file that entered the stream again
// further back (a log emptied since, or another file that took its inode) is
// gone for good.
//
// The file holds one line per entry, appended as stretches enter the stream:
// "<base> <start> <device>:<inode> <length>:<name> <length>:<live name>". A
// line cut short is skipped. Entries whose files are gone are dropped from
// its front as it is loaded, and it keeps at most kMaxEntries.
//
// Used by one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "log_follower.h"

namespace tarnwell {

class StreamMap {
public:
    static constexpr size_t kMaxEntries = 4096;

    // Reads the map of `path`, if there is one; an empty path keeps none.
    explicit StreamMap(std::string path);

    // A stretch entered the stream; one known already changes nothing.
    void Add(const StreamPlace& place);

    struct Piece {
        uint64_t from = 0, to = 0;  // stream offsets, `to` exclusive
        bool gone = true;
        StreamPlace place;  // the stretch that holds it, under the name found now
    };
    // [from, to) in pieces, in order: each within one stretch that is still
    // there, or gone. Adjacent gone pieces are one.
    std::vector<Piece> Locate(uint64_t from, uint64_t to) const;

    const std::vector<StreamPlace>& Entries() const { return m_entries; }

private:
    void Load();
    void Rewrite() const;
    bool Known(const StreamPlace& place) const;

    std::string m_path;
    std::vector<StreamPlace> m_entries;
};

}  // namespace tarnwell
