#include "command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "log_tools.h"
#include "port_configuration.h"
#include "shown_text.h"

namespace tarnwell {
namespace {

// What follows a mode's option on the command line.
enum class Operands { None, Port, PortAndSettings, Settings, OptionalPort };

struct Option {
    std::string_view longName;
    char shortName;
    RunMode mode;
    Operands operands = Operands::None;
};

constexpr std::array kOptions{
    Option{"headless", 0, RunMode::Headless},
    Option{"list", 0, RunMode::List},
    Option{"collect", 0, RunMode::Collect},
    Option{"help", 'h', RunMode::Help},
    Option{"version", 'V', RunMode::Version},
    Option{"set", 0, RunMode::Set, Operands::PortAndSettings},
    Option{"enable", 0, RunMode::Enable, Operands::Port},
    Option{"disable", 0, RunMode::Disable, Operands::Port},
    Option{"status", 0, RunMode::Status, Operands::OptionalPort},
    Option{"mqtt", 0, RunMode::Mqtt, Operands::Settings},
    // Not in --help: for the shell's completion (completion_words.h).
    Option{"complete", 0, RunMode::Complete, Operands::Settings},
};

// Options that change how a mode prints, with the modes they go with.
struct FormatOption {
    std::string_view longName;
    bool CommandLine::*field;
    std::array<RunMode, 2> modes;
};
constexpr std::array kFormatOptions{
    FormatOption{"json", &CommandLine::json, {RunMode::List, RunMode::Status}},
};

const FormatOption* FindFormat(std::string_view name) {
    for (const FormatOption& o : kFormatOptions)
        if (o.longName == name) return &o;
    return nullptr;
}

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

std::string_view FindModeName(RunMode mode) {
    for (const Option& o : kOptions)
        if (o.mode == mode) return o.longName;
    return {};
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
    const Option* chosen = nullptr;  // --headless, --list, --set ...
    std::vector<const FormatOption*> formats;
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
        if (arg == "--trace") {
            cl.trace = true;
            continue;
        }
        if (arg == "--history") {
            cl.collectHistory = true;
            continue;
        }
        if (arg.starts_with("--") && arg.size() > 2) {
            std::string_view name = arg.substr(2);
            if (const auto eq = name.find('='); eq != std::string_view::npos) {
                const std::string_view bare = name.substr(0, eq);
                if (FindLong(bare) || FindFormat(bare))
                    return Invalid("option --" + std::string(bare) + " takes no value ('" +
                                   EscapedText(arg) + "')");
                return Invalid("unknown option '" + EscapedText(arg) + "'");
            }
            if (const FormatOption* format = FindFormat(name)) {
                formats.push_back(format);
                continue;
            }
            option = FindLong(name);
            if (!option) return Invalid("unknown option '" + EscapedText(arg) + "'");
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
            return Invalid("unknown option '" + EscapedText(arg) + "'");
        } else {
            return Invalid("unexpected argument '" + EscapedText(arg) +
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
        if (option->operands == Operands::None) continue;
        if (option->operands == Operands::OptionalPort) {
            // --status alone is every port; a word after it is one port.
            if (i + 1 < argc && argv[i + 1] && !std::string_view(argv[i + 1]).starts_with("-")) {
                if (!*argv[i + 1])
                    return Invalid("option --status takes a port, as --list shows it");
                cl.port = argv[++i];
            }
            continue;
        }
        // The port, then for --set every key=value word up to the next option.
        const std::string what = "--" + std::string(option->longName);
        if (option->operands == Operands::Settings) {
            while (i + 1 < argc && argv[i + 1] && !std::string_view(argv[i + 1]).starts_with("-"))
                cl.assignments.emplace_back(argv[++i]);
            if (cl.assignments.empty())
                return Invalid("option " + what + " needs settings as key=value");
            continue;
        }
        if (i + 1 >= argc || !argv[i + 1] || argv[i + 1][0] == '-')
            return Invalid("option " + what + " needs a port, as --list shows it");
        if (!cl.port.empty())
            return Invalid("option " + what + " takes one port; '" + EscapedText(cl.port) +
                           "' and '" + EscapedText(argv[i + 1]) + "' were given");
        cl.port = argv[++i];
        // An empty name ("$PORT" unset) is a name no port has: said as such,
        // in one line, whatever follows it.
        if (cl.port.empty()) {
            while (i + 1 < argc && argv[i + 1] && !std::string_view(argv[i + 1]).starts_with("-"))
                cl.assignments.emplace_back(argv[++i]);
            continue;
        }
        if (option->operands == Operands::Port) continue;
        while (i + 1 < argc && argv[i + 1] && !std::string_view(argv[i + 1]).starts_with("-"))
            cl.assignments.emplace_back(argv[++i]);
        if (cl.assignments.empty())
            return Invalid("option --set needs settings after the port, as key=value");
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
    for (const FormatOption* format : formats) {
        if (std::find(format->modes.begin(), format->modes.end(), cl.mode) == format->modes.end())
            return Invalid("option --" + std::string(format->longName) + " goes with --" +
                           std::string(FindModeName(format->modes[0])) + " or --" +
                           std::string(FindModeName(format->modes[1])));
        cl.*(format->field) = true;
    }
    if (!cl.collectInto.empty() && cl.mode != RunMode::Collect)
        return Invalid("option --into is for --collect only");
    if (cl.collectHistory && cl.mode != RunMode::Collect)
        return Invalid("option --history is for --collect only");
    return cl;
}

std::string UsageText(const std::string& program) {
    return "Usage: " + program +
           " [--headless | --list [--json] | --status [PORT] [--json] | --help | --version]\n"
           "       " +
           program +
           " --set PORT KEY=VALUE... | --enable PORT | --disable PORT\n"
           "       " +
           program +
           " --times LOG | --slice LOG --from T [--to T] [-o FILE] | --pcap LOG -o FILE\n"
           "       " +
           program +
           " --lines LOG [FILE...] [--clock C] [--format F] [--since RE] [--follow]\n"
           "       " +
           program +
           " --collect [--into DIR] [--history] | --mqtt KEY=VALUE...\n"
           "Records everything arriving on serial ports into plain files.\n"
           "\n"
           "Without options the program opens its window.\n"
           "  --headless  log without a window or display: start every port whose\n"
           "              logging is switched on in the settings, and log until\n"
           "              SIGTERM, SIGINT or SIGHUP; one line per status change on\n"
           "              standard error; changed settings are applied as they are\n"
           "              stored; the settings are not rewritten\n"
           "  --list      print the ports found, their device paths, stored\n"
           "              settings and logging flags, and exit; with --json as JSON,\n"
           "              with the live state of a running headless copy, each\n"
           "              port's \"settings\" under the keys and in the words of\n"
           "              --set, which takes them back as they are\n"
           "  --status [PORT]  print what a running headless copy logs now (status,\n"
           "              counters, file), of every port or of PORT; with --json\n"
           "              also the status code, the reason of a failure, the time of\n"
           "              the last byte and since when the port logs; exit status 1\n"
           "              when none runs ({\"running\":false} with --json)\n"
           "  --set PORT KEY=VALUE...  store settings of a port (PORT as --list\n"
           "              shows it, or its kernel name); the keys:\n" +
           SettingKeysHelp() +
           "  --enable PORT   the same as --set PORT logging=on; a running headless\n"
           "              copy then starts the port as the window's Start does:\n"
           "              with append off the file is emptied first\n"
           "  --disable PORT  the same as --set PORT logging=off\n" +
           "  --collect [--into DIR] [--history]\n"
           "              write the ports that other copies publish to the MQTT\n"
           "              broker of mqtt.conf into DIR/HOST/PORT.log, with their\n"
           "              time indexes, until SIGTERM, SIGINT or SIGHUP; missing\n"
           "              bytes are asked for again; a port seen for the first\n"
           "              time is collected from its first message on, or with\n"
           "              --history from everything its bench still holds\n"
           "  --mqtt KEY=VALUE...  store broker settings in mqtt.conf (mode 0600):\n"
           "              enabled, window (yes/no: the headless copy, the window\n"
           "              publishes), host, port, prefix, hostname, ca_file,\n"
           "              cert_file, key_file, username, password_file, client_id,\n"
           "              into, keepalive; KEY= removes one; password=- reads the\n"
           "              password from standard input, never from the command line\n" +
           LogToolUsageText() +
           "  --trace     with the window or any of the above: one line on standard\n"
           "              error (the debugger output on Windows) for each open,\n"
           "              settings change, loss, wait and return of a port and each\n"
           "              failed write, with the system's reason (the same as\n"
           "              TARNWELL_TRACE=1 in the environment)\n"
           "  -h, --help     print this text and exit\n"
           "  -V, --version  print the version and exit\n"
           "\n"
           "Settings: $XDG_CONFIG_HOME/tarnwell-datalogger/user.reg (~/.config without\n"
           "it; ~ is HOME, else the home the password database gives).\n"
           "Broker: mqtt.conf beside it, mode 0600.\n"
           "Registered virtual ports: /etc/tarnwell-datalogger/machine.reg, or the\n"
           "file named by TARNWELL_MACHINE_REG.\n"
           "Exit status: 0 done, 1 failure, 2 unknown option, port, setting or bad\n"
           "value, 3 another headless copy of this user runs already.\n";
}

std::string VersionText() {
    return std::string("tarnwell-datalogger ") + TARNWELL_VERSION + "\n";
}

}  // namespace tarnwell
