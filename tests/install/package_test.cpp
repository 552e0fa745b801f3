// The two Debian packages as an administrator gets them: tarnwell-datalogger
// (with the window) and tarnwell-datalogger-headless (without Qt), each with
// its -dbgsym package. What each holds and says, that the program is stripped
// with its symbols found by build id, that lintian finds nothing, and that
// dpkg installs one in place of the other, keeps an edited machine store and
// purges it. The packages are made once per test run by the debian_packages
// fixture (make_packages.sh).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "command_output.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string Output(const std::string& command, int* status = nullptr) {
    return CommandOutput(command, status);
}

bool Has(const std::string& command) {
    int status = -1;
    Output("command -v " + command, &status);
    return status == 0;
}

struct Package {
    std::string name;
    bool window;
    std::string other;
};
const Package kPackages[] = {{"tarnwell-datalogger", true, "tarnwell-datalogger-headless"},
                             {"tarnwell-datalogger-headless", false, "tarnwell-datalogger"}};

// NAME_VERSION_ARCH.deb (or .ddeb) in the fixture's folder; empty when missing.
std::string File(const std::string& name, const std::string& extension) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(TARNWELL_PACKAGES, ec)) {
        const std::string file = e.path().filename().string();
        if (file.starts_with(name + "_" TARNWELL_VERSION "_") && file.ends_with(extension))
            return e.path().string();
    }
    return {};
}

struct Packages : ::testing::Test {
    void SetUp() override {
        for (const Package& p : kPackages)
            if (File(p.name, ".deb").empty())
                GTEST_SKIP() << p.name << " is not in " << TARNWELL_PACKAGES
                             << ": the ctest fixture debian_packages makes it";
    }
    static std::string Field(const std::string& deb, const std::string& field) {
        std::string value = Output("dpkg-deb -f " + deb + " " + field);
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
};

TEST_F(Packages, EachHoldsTheProgramItsDocumentsAndUnitsAndNamesTheOther) {
    for (const Package& p : kPackages) {
        SCOPED_TRACE(p.name);
        const std::string deb = File(p.name, ".deb");
        const std::string listing = Output("dpkg-deb -c " + deb);
        const std::string doc = "./usr/share/doc/" + p.name + "/";
        for (const std::string& path :
             {std::string("./usr/bin/tarnwell-datalogger"),
              std::string("./usr/lib/systemd/user/tarnwell-datalogger.service"),
              std::string("./usr/lib/systemd/system/tarnwell-datalogger@.service"),
              std::string("./usr/share/man/man1/tarnwell-datalogger.1.gz"),
              std::string("./usr/share/bash-completion/completions/tarnwell-datalogger"),
              std::string("./etc/tarnwell-datalogger/machine.reg"), doc + "copyright",
              doc + "changelog.gz", doc + "data_logger.html"})
            EXPECT_NE(listing.find(" " + path + "\n"), std::string::npos) << path;
        const bool desktop = listing.find("./usr/share/applications/tarnwell-datalogger.desktop") !=
                             std::string::npos;
        EXPECT_EQ(desktop, p.window);
        // The units start the program where the package puts it.
        EXPECT_NE(Output("dpkg-deb --fsys-tarfile " + deb +
                         " | tar -xO ./usr/lib/systemd/system/tarnwell-datalogger@.service")
                      .find("\nExecStart=/usr/bin/tarnwell-datalogger --headless\n"),
                  std::string::npos);

        EXPECT_EQ(Field(deb, "Package"), p.name);
        EXPECT_EQ(Field(deb, "Version"), TARNWELL_VERSION);
        EXPECT_EQ(Field(deb, "Section"), "electronics");
        EXPECT_EQ(Field(deb, "Depends").find("libqt6widgets6") != std::string::npos, p.window)
            << Field(deb, "Depends");
        EXPECT_NE(Field(deb, "Depends").find("libsystemd0"), std::string::npos);
        // One of the two is installed: each conflicts with and replaces the
        // other, and the full one also does what the headless one does.
        EXPECT_EQ(Field(deb, "Conflicts"), p.other);
        EXPECT_EQ(Field(deb, "Replaces"), p.other);
        EXPECT_EQ(Field(deb, "Provides"), p.window ? p.other : "");
        const std::string description = Field(deb, "Description");
        EXPECT_GE(std::count(description.begin(), description.end(), '\n'), 4)
            << "an extended description: " << description;
        EXPECT_EQ(Output("dpkg-deb -I " + deb + " conffiles"),
                  "/etc/tarnwell-datalogger/machine.reg\n");
        // The changelog says this version, as the package does.
        const std::string changelog = Output("dpkg-deb --fsys-tarfile " + deb + " | tar -xO " +
                                             doc + "changelog.gz | gzip -dc");
        EXPECT_TRUE(changelog.starts_with("tarnwell-datalogger (" TARNWELL_VERSION ") "))
            << changelog;
    }
}

TEST_F(Packages, ProgramIsStrippedAndItsSymbolsAreInTheDbgsymByBuildId) {
    for (const Package& p : kPackages) {
        SCOPED_TRACE(p.name);
        const std::string deb = File(p.name, ".deb"), ddeb = File(p.name + "-dbgsym", ".ddeb");
        ASSERT_FALSE(ddeb.empty());
        TempDir root;
        const std::string r = root.Path().string();
        ASSERT_EQ(std::system(("dpkg-deb -x " + deb + " " + r + " && dpkg-deb -x " + ddeb + " " +
                               r + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const std::string program = r + "/usr/bin/tarnwell-datalogger";
        const std::string sections = Output("readelf -S -W " + program);
        EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
        EXPECT_EQ(sections.find(".symtab"), std::string::npos);
        EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos);
        std::smatch id;
        const std::string notes = Output("readelf -n " + program);
        ASSERT_TRUE(std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]{2})([0-9a-f]+)")));
        const std::string symbols =
            r + "/usr/lib/debug/.build-id/" + id[1].str() + "/" + id[2].str() + ".debug";
        ASSERT_TRUE(fs::exists(symbols)) << symbols;
        EXPECT_NE(Output("readelf -S -W " + symbols).find(".debug_info"), std::string::npos);
        EXPECT_EQ(Field(ddeb, "Package"), p.name + "-dbgsym");
        EXPECT_EQ(Field(ddeb, "Depends"), p.name + " (= " TARNWELL_VERSION ")");
        EXPECT_EQ(Field(ddeb, "Build-Ids"), id[1].str() + id[2].str());
        EXPECT_EQ(fs::read_symlink(r + "/usr/share/doc/" + p.name + "-dbgsym"), p.name);
    }
}

TEST_F(Packages, LintianFindsNothing) {
    if (!Has("lintian")) GTEST_SKIP() << "lintian missing";
    std::string files;
    for (const Package& p : kPackages)
        files += " " + File(p.name, ".deb") + " " + File(p.name + "-dbgsym", ".ddeb");
    int status = -1;
    const std::string report = Output("lintian --info --pedantic" + files, &status);
    // Every tag, whatever its level: errors, warnings, notes, pedantry.
    std::string tags;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, std::regex("^[EWIPX]: "))) tags += line + "\n";
    EXPECT_EQ(tags, "");
    EXPECT_EQ(status, 0) << report;
}

// dpkg on a root of the test's own (its own database, nothing else in it):
// the headless package takes the full one's place, keeping the machine store
// the administrator edited; removing keeps it, purging takes it away.
TEST_F(Packages, InstallOneInPlaceOfTheOtherKeepTheEditedStoreAndPurge) {
    if (!Has("dpkg")) GTEST_SKIP() << "dpkg missing";
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg gives the files root's ownership: run as root";
    TempDir root;
    const fs::path r = root.Path();
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
        fs::create_directories(r / d);
    WriteAll((r / "var/lib/dpkg/status").string(), "");
    // The libraries the program needs are not in that root.
    const std::string dpkg = "dpkg --root=" + r.string() +
                             " --force-not-root --force-depends --log=/dev/null --force-confold ";
    const auto state = [&](const std::string& name) {
        std::smatch m;
        const std::string out = Output(dpkg + "-s " + name);
        return std::regex_search(out, m, std::regex("Status: ([^\n]+)")) ? m[1].str()
                                                                         : std::string("absent");
    };
    const fs::path store = r / "etc/tarnwell-datalogger/machine.reg";
    int status = -1;
    std::string out = Output(dpkg + "-i " + File("tarnwell-datalogger", ".deb"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(state("tarnwell-datalogger"), "install ok installed");
    ASSERT_TRUE(fs::exists(store));
    const std::string edited = ReadAll(store.string()) + "\"bench\"=\"/dev/ttyBench\"\n";
    WriteAll(store.string(), edited);

    out = Output(dpkg + "-i " + File("tarnwell-datalogger-headless", ".deb") + " </dev/null",
                 &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(state("tarnwell-datalogger-headless"), "install ok installed");
    EXPECT_NE(state("tarnwell-datalogger"), "install ok installed");
    EXPECT_FALSE(fs::exists(r / "usr/share/applications/tarnwell-datalogger.desktop"));
    EXPECT_TRUE(fs::exists(r / "usr/bin/tarnwell-datalogger"));
    EXPECT_EQ(ReadAll(store.string()), edited);

    out = Output(dpkg + "-r tarnwell-datalogger-headless", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::exists(r / "usr/bin/tarnwell-datalogger"));
    EXPECT_EQ(ReadAll(store.string()), edited) << "removing keeps what the administrator wrote";
    out = Output(dpkg + "-P tarnwell-datalogger-headless tarnwell-datalogger", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::exists(store));
}

}  // namespace
}  // namespace tarnwell
