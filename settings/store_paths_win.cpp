#include "store_paths.h"

namespace tarnwell {

// On Windows both stores are the real registry; there is no file to name.
std::string UserStorePath() {
    return {};
}

std::string MachineStorePath() {
    return {};
}

}  // namespace tarnwell
