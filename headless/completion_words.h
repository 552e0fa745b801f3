#pragma once
// The words shell completion offers, from the tables the program itself reads,
// so a completion never offers what the program would refuse and learns a new
// key, value or option with the program. The bash completion asks for them
// with the hidden option --complete KIND (one word, or one key with its values,
// a line):
//   ports     every name a port is known by: as --list shows it, its kernel
//             name, the name it is registered under
//   settings  each --set key, followed by the values offered for it: the words
//             of --help that the key takes; none for a key that takes a path
//   options   every option --help names
//   clock, format  what --lines' --clock and --format take

#include <optional>
#include <string>
#include <string_view>

#include "port_discovery.h"

namespace tarnwell {

// The lines for `kind`, each ending in a newline; nothing for a kind that is
// none of the above.
std::optional<std::string> CompletionWords(std::string_view kind, const DiscoveryRoots& roots);

}  // namespace tarnwell
