#pragma once
// PortPresence: waiting, at no cost, for a port that went away to be made
// again. One per channel; its worker waits, any thread may cancel.
//
// "Made again" means the port's path was created anew after the loss: a
// replugged adapter's device node or udev link, or the link a restarted
// `socat ... link=PATH` makes. A path that merely still exists, or a stale
// link whose target number the kernel hands to somebody else's terminal, does
// not count, so a port never resumes on a device that is not its own.

#include <functional>
#include <memory>
#include <string>

namespace tarnwell {

class PortPresence {
public:
    virtual ~PortPresence() = default;

    // Before the port is opened (owner or worker): notes what is at its path
    // now, so that a wait begun later can tell a path that was made again in
    // between, when the device went and came back faster than the worker
    // noticed.
    virtual void Remember(const std::string& portName) = 0;
    // Worker: starts watching the port's path. Called before the lost device is
    // let go, so that a return right after is not missed.
    virtual void Arm(const std::string& portName) = 0;
    // Worker: blocks until the path has been made again since Arm and is there
    // (true), or until Cancel (false). Each later call waits for a further
    // change to the path (its mode, a new link), so a port that cannot be opened
    // yet is tried again only when something about it changed.
    virtual bool WaitForReturn() = 0;
    // Worker: the port is open again; the watch is released.
    virtual void Disarm() = 0;
    // Any thread: ends the current wait and every later one, until Reset.
    virtual void Cancel() = 0;
    // Owner thread, while no worker runs.
    virtual void Reset() = 0;
};

// The presence watch of this platform.
std::unique_ptr<PortPresence> CreatePlatformPortPresence();

struct WatchCalls;
// Linux: the presence watch made of these inotify calls, and of `wakeFd` for
// the descriptor that Cancel raises (eventfd when empty).
std::unique_ptr<PortPresence> CreateWatchingPortPresence(const WatchCalls& calls,
                                                         std::function<int()> wakeFd = {});

}  // namespace tarnwell
