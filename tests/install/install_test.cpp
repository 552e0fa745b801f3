// What an installation holds, and where the installed program finds its help
// and writes its logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "program_folders.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

int Shell(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

struct Installed : ::testing::Test {
    static inline TempDir* dir = nullptr;
    static fs::path Prefix() { return dir->Path() / "prefix"; }
    static void SetUpTestSuite() {
        dir = new TempDir;
        ASSERT_EQ(Shell(std::string(TARNWELL_CMAKE) + " --install " + TARNWELL_BUILD_DIR +
                        " --prefix " + Prefix().string()),
                  0);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
};

TEST_F(Installed, HoldsTheProgramItsHelpDesktopEntryAndIcon) {
    const fs::path bin = Prefix() / "bin/tarnwell-datalogger";
    ASSERT_TRUE(fs::exists(bin));
    EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec, fs::perms::none);
    for (const char* file : {"share/applications/tarnwell-datalogger.desktop",
                             "share/icons/hicolor/scalable/apps/tarnwell-datalogger.svg",
                             "share/doc/tarnwell-datalogger/data_logger.html",
                             "share/doc/tarnwell-datalogger/machine.reg.example"})
        EXPECT_TRUE(fs::exists(Prefix() / file)) << file;
    const std::string desktop =
        ReadAll((Prefix() / "share/applications/tarnwell-datalogger.desktop").string());
    EXPECT_NE(desktop.find("\nExec=tarnwell-datalogger\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nIcon=tarnwell-datalogger\n"), std::string::npos);
    EXPECT_NE(
        ReadAll((Prefix() / "share/icons/hicolor/scalable/apps/tarnwell-datalogger.svg").string())
            .find("<svg"),
        std::string::npos);
}

TEST_F(Installed, UserUnitRunsTheInstalledProgramHeadlessAndVerifies) {
    const fs::path unit = Prefix() / "lib/systemd/user/tarnwell-datalogger.service";
    ASSERT_TRUE(fs::exists(unit));
    const std::string text = ReadAll(unit.string());
    EXPECT_NE(text.find("\nExecStart=" + (Prefix() / "bin/tarnwell-datalogger").string() +
                        " --headless\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nWantedBy=default.target\n"), std::string::npos);
    EXPECT_EQ(text.find('@'), std::string::npos) << "every placeholder filled in";
    if (Shell("command -v systemd-analyze") != 0) GTEST_SKIP() << "systemd-analyze missing";
    // The user manager's checks need a runtime folder, not a running systemd.
    TempDir runtime;
    const std::string report = runtime.File("verify.txt");
    EXPECT_EQ(
        std::system(("XDG_RUNTIME_DIR=" + runtime.Path().string() +
                     " systemd-analyze verify --user " + unit.string() + " >" + report + " 2>&1")
                        .c_str()),
        0)
        << ReadAll(report);
    EXPECT_EQ(ReadAll(report), "") << "no warnings either";
}

TEST_F(Installed, ProgramFindsItsHelpAndLogsWithTheUser) {
    const std::string bin = (Prefix() / "bin").string();
    EXPECT_EQ(HelpFilePath(bin),
              (Prefix() / "share/doc/tarnwell-datalogger/data_logger.html").string());
    ::setenv("XDG_DATA_HOME", (dir->Path() / "data").c_str(), 1);
    EXPECT_EQ(LogFolder(bin), (dir->Path() / "data/tarnwell-datalogger/Logs").string());
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(LogFolder(bin), "/home/someone/.local/share/tarnwell-datalogger/Logs");
}

TEST(BuildTree, CopyWithItsHelpBesideItLogsBesideIt) {
    const std::string app = std::string(TARNWELL_BUILD_DIR) + "/app";
    EXPECT_EQ(HelpFilePath(app), app + "/data_logger.html");
    EXPECT_EQ(LogFolder(app), app + "/Logs");
    EXPECT_EQ(DefaultOutputFile(app + "/Logs", "ttyUSB0"), app + "/Logs/ttyUSB0port.txt");
    EXPECT_EQ(DefaultOutputFile("/L", "/tmp/demo/ttyV0"), "/L/ttyV0port.txt");
}

TEST(DebianPackage, BuildsFromTheTree) {
    if (Shell("command -v dpkg-deb && command -v dpkg-shlibdeps") != 0)
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps missing";
    TempDir out;
    ASSERT_EQ(Shell("cd " + out.Path().string() + " && " + TARNWELL_CPACK + " -G DEB --config " +
                    TARNWELL_BUILD_DIR + "/CPackConfig.cmake"),
              0);
    fs::path deb;
    for (const auto& e : fs::directory_iterator(out.Path()))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty());
    const std::string listing = out.File("listing.txt");
    ASSERT_EQ(Shell("dpkg-deb -c " + deb.string() + " > " + listing + " && dpkg-deb -I " +
                    deb.string() + " >> " + listing),
              0);
    const std::string text = ReadAll(listing);
    for (const char* path :
         {"./usr/bin/tarnwell-datalogger", "./usr/share/applications/tarnwell-datalogger.desktop",
          "./usr/share/doc/tarnwell-datalogger/data_logger.html",
          "./usr/lib/systemd/user/tarnwell-datalogger.service", "Package: tarnwell-datalogger",
          "Version: " TARNWELL_VERSION "\n", "libqt6widgets6"})
        EXPECT_NE(text.find(path), std::string::npos) << path;
}

}  // namespace
}  // namespace tarnwell
