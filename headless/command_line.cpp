#include "command_line.h"

#include <array>
#include <string_view>

#include "log_tools.h"

namespace tarnwell {
namespace {

struct Option {
    std::string_view longName;
    char shortName;
    RunMode mode;
};

constexpr std::array kOptions{
    Option{"headless", 0, RunMode::Headless}, Option{"list", 0, RunMode::List},
    Option{"collect", 0, RunMode::Collect},   Option{"help", 'h', RunMode::Help},
    Option{"version", 'V', RunMode::Version},
};

// The toolkit options a window may be started with, and whether each takes a
// value. Anything else that begins with a dash is refused.
struct ToolkitOption {
    std::string_view name;
    bool takesValue;
};
constexpr std::array kToolkitOptions{
    ToolkitOption{"-session", true},         ToolkitOption{"-platform", true},
    ToolkitOption{"-platformtheme", true},   ToolkitOption{"-display", true},
    ToolkitOption{"-style", true},           ToolkitOption{"-stylesheet", true},
    ToolkitOption{"-qwindowgeometry", true}, ToolkitOption{"-qwindowtitle", true},
    ToolkitOption{"-reverse", false},
};

CommandLine Invalid(std::string error) {
    CommandLine cl;
    cl.mode = RunMode::Invalid;
    cl.error = std::move(error);
    return cl;
}

const Option* FindLong(std::string_view name) {
    for (const Option& o : kOptions)
        if (o.longName == name) return &o;
    return nullptr;
}

const Option* FindShort(char c) {
    for (const Option& o : kOptions)
        if (o.shortName != 0 && o.shortName == c) return &o;
    return nullptr;
}

const ToolkitOption* FindToolkit(std::string_view arg) {
    for (const ToolkitOption& o : kToolkitOptions)
        if (o.name == arg) return &o;
    return nullptr;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    // The tools that read a log take their own arguments.
    if (auto tool = ParseLogToolCommandLine(argc, argv)) return *tool;
    CommandLine cl;
    const Option* chosen = nullptr;  // --headless or --list
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        const Option* option = nullptr;
        // The one option with a value: where --collect writes.
        if (arg == "--into" || arg.starts_with("--into=")) {
            if (arg == "--into" && (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1]))
                return Invalid("option --into needs a folder");
            cl.collectInto = arg == "--into" ? argv[++i] : std::string(arg.substr(7));
            if (cl.collectInto.empty()) return Invalid("option --into needs a folder");
            continue;
        }
        if (arg.starts_with("--") && arg.size() > 2) {
            std::string_view name = arg.substr(2);
            if (const auto eq = name.find('='); eq != std::string_view::npos) {
                const std::string_view bare = name.substr(0, eq);
                if (FindLong(bare))
                    return Invalid("option --" + std::string(bare) + " takes no value ('" +
                                   std::string(arg) + "')");
                return Invalid("unknown option '" + std::string(arg) + "'");
            }
            option = FindLong(name);
            if (!option) return Invalid("unknown option '" + std::string(arg) + "'");
        } else if (arg.size() == 2 && arg[0] == '-' && FindShort(arg[1])) {
            option = FindShort(arg[1]);
        } else if (const ToolkitOption* t = FindToolkit(arg)) {
            cl.toolkitArgs.emplace_back(arg);
            if (t->takesValue) {
                if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1])
                    return Invalid("option " + std::string(arg) + " needs a value");
                cl.toolkitArgs.emplace_back(argv[++i]);
            }
            continue;
        } else if (arg.starts_with("-")) {
            return Invalid("unknown option '" + std::string(arg) + "'");
        } else {
            return Invalid("unexpected argument '" + std::string(arg) +
                           "': the program takes no file or port names");
        }
        if (option->mode == RunMode::Help)
            help = true;
        else if (option->mode == RunMode::Version)
            version = true;
        else if (chosen && chosen != option)
            return Invalid("options --" + std::string(chosen->longName) + " and --" +
                           std::string(option->longName) + " cannot be used together");
        else
            chosen = option;
    }
    // --help and --version answer whatever else was asked, as people expect.
    if (help || version) {
        cl.mode = help ? RunMode::Help : RunMode::Version;
        cl.toolkitArgs.clear();
        return cl;
    }
    if (chosen) {
        if (!cl.toolkitArgs.empty())
            return Invalid("option " + cl.toolkitArgs.front() + " is for the window only");
        cl.mode = chosen->mode;
    }
    if (!cl.collectInto.empty() && cl.mode != RunMode::Collect)
        return Invalid("option --into is for --collect only");
    return cl;
}

std::string UsageText(const std::string& program) {
    return "Usage: " + program +
           " [--headless | --list | --collect | --times | --slice | --pcap | --help |\n"
           "        --version]\n"
           "Records everything arriving on serial ports into plain files.\n"
           "\n"
           "Without options the program opens its window.\n"
           "  --headless  log without a window or display: start every port whose\n"
           "              logging was switched on when the window last quit, and\n"
           "              log until SIGTERM, SIGINT or SIGHUP; one line per status\n"
           "              change on standard error; the settings are not rewritten\n"
           "  --list      print the ports found, their device paths, stored\n"
           "              settings and logging flags, and exit\n"
           "  --collect [--into DIR]\n"
           "              write the ports that other copies publish to the MQTT\n"
           "              broker of mqtt.conf into DIR/HOST/PORT.log, with their\n"
           "              time indexes, until SIGTERM, SIGINT or SIGHUP\n" +
           LogToolUsageText() +
           "  -h, --help     print this text and exit\n"
           "  -V, --version  print the version and exit\n"
           "\n"
           "Settings: $XDG_CONFIG_HOME/tarnwell-datalogger/user.reg (~/.config).\n"
           "Broker: $XDG_CONFIG_HOME/tarnwell-datalogger/mqtt.conf, mode 0600.\n"
           "Registered virtual ports: /etc/tarnwell-datalogger/machine.reg, or the\n"
           "file named by TARNWELL_MACHINE_REG.\n"
           "Exit status: 0 done, 1 failure (e.g. another headless copy runs),\n"
           "2 unknown option or bad value.\n";
}

std::string VersionText() {
    return std::string("tarnwell-datalogger ") + TARNWELL_VERSION + "\n";
}

}  // namespace tarnwell
