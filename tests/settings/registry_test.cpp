// The REGEDIT4 text store and the registry calls over it.
#include "registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "file_size_limit.h"
#include "registry_roundtrip.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(RegDocument, WritesAReadableExportThatReadsBack) {
    RegDocument doc;
    auto& key = doc.FindOrAdd("HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\COM1");
    key.values = {
        {"logging", REG_DWORD, {1, 0, 0, 0}},
        {"file", REG_SZ, Bytes(std::string("C:\\logs\\\"q\".txt") + '\0')},
        {"empty", REG_SZ, {0}},
        {"noterm", REG_SZ, Bytes("abc")},
        {"tabbed", REG_SZ, Bytes(std::string("a\tb") + '\0')},
        // Control characters would end or change the line: kept as hex(1).
        {"broken", REG_SZ, Bytes(std::string("line\nbreak") + '\0')},
        {"returned", REG_SZ, Bytes(std::string("ends in\r") + '\0')},
        {"controls", REG_SZ, Bytes(std::string("\x01\x1f\x7f") + '\0')},
        {"", REG_SZ, Bytes(std::string("default") + '\0')},
        {"bin", REG_BINARY, std::vector<uint8_t>(100, 0xAB)},
        {"multi", REG_MULTI_SZ, Bytes(std::string("a\0b\0\0", 5))},
    };
    const std::string text = doc.Serialize();
    EXPECT_TRUE(
        text.starts_with("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\COM1]\n"));
    EXPECT_NE(text.find("\n\"logging\"=dword:00000001\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"file\"=\"C:\\\\logs\\\\\\\"q\\\".txt\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"empty\"=\"\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"noterm\"=hex(1):61,62,63\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"returned\"=hex(1):65,6e,64,73,20,69,6e,0d,00\n"), std::string::npos);
    EXPECT_EQ(text.find_first_of(std::string("\x01\x1f\x7f\r", 4)), std::string::npos);
    EXPECT_NE(text.find("\n@=\"default\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"multi\"=hex(7):61,00,62,00,00\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"bin\"=hex:ab,ab,"), std::string::npos);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 80u) << "long hex lists are wrapped";

    const RegDocument back = RegDocument::Parse(text);
    ASSERT_EQ(back.keys.size(), 1u);
    ASSERT_EQ(back.keys[0].values.size(), key.values.size());
    for (size_t i = 0; i < key.values.size(); ++i) {
        EXPECT_EQ(back.keys[0].values[i].name, key.values[i].name);
        EXPECT_EQ(back.keys[0].values[i].type, key.values[i].type);
        EXPECT_EQ(back.keys[0].values[i].data, key.values[i].data) << key.values[i].name;
    }
}

TEST(RegDocument, BadLinesAreSkippedAndTheRestKept) {
    const char* cases[] = {
        "garbage that is no value line\n= =\n",
        "[HKEY_CURRENT_USER\\K\n",                            // key line without its bracket
        "[HKEY_CURRENT_USER\\K]\n\"x\"=dword:123456789\n",    // nine digits
        "[HKEY_CURRENT_USER\\K]\n\"x\"=hex(fffffffff):00\n",  // absurd type
        "[HKEY_CURRENT_USER\\K]\n\"x\"=hex:zz,1\n",
        "[HKEY_CURRENT_USER\\K]\n\"x\"=\"unterminated\n",
        "[HKEY_CURRENT_USER\\K]\n\"x\"=hex:01,02,\\",  // truncated continuation
        "[HKEY_CURRENT_USER\\K]\n\"x\"=dword:\n\"y\"=wrong:1\n\"z\n",
        "\xff\xfe\0\0[\0\n\n\n]]]\"\"=\"\"\"\n",
        "[]\n\"x\"=dword:1\n[-HKEY_CURRENT_USER\\K]\n\"y\"=dword:2\n",
    };
    for (const char* bad : cases) {
        SCOPED_TRACE(bad);
        const std::string text = std::string(
                                     "REGEDIT4\n\n[HKEY_CURRENT_USER\\Good]\n"
                                     "\"kept\"=dword:00000007\n") +
                                 bad + "\n[HKEY_CURRENT_USER\\Good2]\n\"also\"=\"yes\"\n";
        const RegDocument doc = RegDocument::Parse(text);
        const RegKeyData* good = doc.Find("HKEY_CURRENT_USER\\Good");
        ASSERT_NE(good, nullptr);
        ASSERT_EQ(good->values.size(), 1u);
        EXPECT_EQ(good->values[0].data, (std::vector<uint8_t>{7, 0, 0, 0}));
        const RegKeyData* good2 = doc.Find("HKEY_CURRENT_USER\\Good2");
        ASSERT_NE(good2, nullptr);
        EXPECT_EQ(good2->values.size(), 1u);
        EXPECT_FALSE(doc.Find("HKEY_CURRENT_USER\\K") &&
                     !doc.Find("HKEY_CURRENT_USER\\K")->values.empty())
            << "nothing malformed became a value";
        EXPECT_TRUE(ParseIsStable(text));
    }
}

// A quote left open at the very end of the text: the line is no value, and
// nothing past the text is looked at (the buffer ends where the text does).
TEST(RegDocument, AQuoteLeftOpenAtTheEndIsNoValue) {
    for (const std::string text :
         {"[HKEY_CURRENT_USER\\K]\n\"x\"=\"open", "[HKEY_CURRENT_USER\\K]\n\"x\"=\"open\\\"",
          "[HKEY_CURRENT_USER\\K]\n\"open=dword:1"}) {
        SCOPED_TRACE(text);
        const std::vector<char> exact(text.begin(), text.end());
        const RegDocument doc = RegDocument::Parse(std::string_view(exact.data(), exact.size()));
        ASSERT_EQ(doc.keys.size(), 1u);
        EXPECT_TRUE(doc.keys[0].values.empty());
        EXPECT_EQ(doc.keys[0].unparsed, std::vector<std::string>{text.substr(text.find('\n') + 1)});
    }
}

TEST(RegDocument, ValuesBeforeAnyKeyAreDropped) {
    const RegDocument doc = RegDocument::Parse("\"orphan\"=dword:1\n[HKEY_CURRENT_USER\\K]\n");
    ASSERT_EQ(doc.keys.size(), 1u);
    EXPECT_TRUE(doc.keys[0].values.empty());
}

TEST(RegDocument, ContinuedHexListsAndWindowsLineEnds) {
    const RegDocument doc = RegDocument::Parse(
        "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"b\"=hex:01,02,\\\r\n  03,04\r\n"
        "\"d\"=dword:0000000a\r\n");
    const RegKeyData* k = doc.Find("HKEY_CURRENT_USER\\K");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->values.size(), 2u);
    EXPECT_EQ(k->values[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(k->values[1].data, (std::vector<uint8_t>{10, 0, 0, 0}));
}

TEST(RegDocument, FuzzRegressions) {
    const fs::path dir = fs::path(TARNWELL_SOURCE_DIR) / "tests/settings/fuzz_regressions";
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".md") continue;
        EXPECT_TRUE(ParseIsStable(ReadAll(entry.path().string()))) << entry.path();
    }
}

struct Registry : ::testing::Test {
    TempDir dir;
    std::string path = dir.File("sub/folder/user.reg");
    RegistryFile file{path, "HKEY_CURRENT_USER"};
    // A store with a key a save of K must keep.
    const std::string twoKeys =
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\Other]\n\"a\"=\"b\"\n\n[HKEY_CURRENT_USER\\K]\n"
        "\"x\"=dword:00000001\n";
};

TEST_F(Registry, EnumerationRespectsTheCallersLimits) {
    {
        auto key = file.CreateKey("K");
        ASSERT_TRUE(key);
        key->SetValue(std::string(254, 'n'), REG_SZ, "x", 2);
        key->SetValue(std::string(255, 'm'), REG_SZ, "x", 2);
        key->SetValue("d1024", REG_BINARY, std::string(1024, 'a').data(), 1024);
        key->SetValue("d1025", REG_BINARY, std::string(1025, 'a').data(), 1025);
    }
    auto key = file.OpenKey("K");
    ASSERT_TRUE(key);
    ASSERT_EQ(key->ValueCount(), 4u);
    const long want[] = {ERROR_SUCCESS, ERROR_MORE_DATA, ERROR_SUCCESS, ERROR_MORE_DATA};
    for (uint32_t i = 0; i < 4; ++i) {
        char name[256];
        uint8_t data[1024];
        uint32_t nameChars = 255, dataBytes = 1024, type = 0;
        EXPECT_EQ(key->EnumValue(i, name, nameChars, type, data, dataBytes), want[i]) << i;
    }
    char name[256];
    uint32_t nameChars = 255, dataBytes = 0, type = 0;
    EXPECT_EQ(key->EnumValue(4, name, nameChars, type, nullptr, dataBytes), ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, SaveKeepsOtherKeysAndValuesAndLeavesNoTemporaryFiles) {
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path,
             "REGEDIT4\n\n[HKEY_CURRENT_USER\\Other]\n\"a\"=\"b\"\n\n[HKEY_CURRENT_USER\\K]\n"
             "\"mine\"=dword:00000005\n\"x\"=dword:00000001\n");
    {
        auto key = file.CreateKey("K");
        ASSERT_TRUE(key);
        const uint8_t two[4] = {2, 0, 0, 0};
        key->SetValue("x", REG_DWORD, two, 4);
        key->SetValue("new", REG_DWORD, two, 4);
    }
    // The store is replaced by what it holds now, nothing added to the old text.
    const std::string text = ReadAll(path);
    const RegDocument doc = RegDocument::Parse(text);
    EXPECT_EQ(text, doc.Serialize());
    ASSERT_NE(doc.Find("HKEY_CURRENT_USER\\Other"), nullptr);
    const RegKeyData* k = doc.Find("HKEY_CURRENT_USER\\K");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->values.size(), 3u);
    EXPECT_EQ(k->values[0].name, "mine");
    EXPECT_EQ(k->values[1].data, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(k->values[2].name, "new");
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "user.reg" || n == "user.reg.lock") << n;
    }
}

// Lines a person put into the store by hand that are no value (comments,
// mistyped lines) survive a save, in their key, as they were written.
TEST_F(Registry, SaveKeepsLinesItCannotRead) {
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path,
             "REGEDIT4\n; written by hand\n\n[HKEY_CURRENT_USER\\Other]\n\"a\"=\"b\"\n"
             "this line is garbage\n\n[HKEY_CURRENT_USER\\K]\n\"x\"=dword:00000001\n"
             "\"y\"=wrong:1\n; keep me\n");
    {
        auto key = file.CreateKey("K");
        ASSERT_TRUE(key);
        const uint8_t two[4] = {2, 0, 0, 0};
        key->SetValue("x", REG_DWORD, two, 4);
    }
    const std::string text = ReadAll(path);
    for (const char* kept : {"\n; written by hand\n", "\"a\"=\"b\"\nthis line is garbage\n",
                             "\n\"y\"=wrong:1\n; keep me\n", "\"x\"=dword:00000002\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
    const RegDocument doc = RegDocument::Parse(text);
    const RegKeyData* k = doc.Find("HKEY_CURRENT_USER\\K");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->values.size(), 1u);
    EXPECT_TRUE(ParseIsStable(text));
}

// The store is replaced by a new file on every save; the new file keeps the
// permissions the user gave the old one.
TEST_F(Registry, SaveKeepsTheStoresPermissions) {
    fs::create_directories(fs::path(path).parent_path());
    for (const mode_t mode : {0600, 0640, 0664}) {
        SCOPED_TRACE(mode);
        WriteAll(path, "REGEDIT4\n");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        {
            auto key = file.CreateKey("K");
            ASSERT_TRUE(key);
            const uint8_t one[4] = {1, 0, 0, 0};
            key->SetValue("x", REG_DWORD, one, 4);
        }
        EXPECT_NE(ReadAll(path).find("\"x\"=dword:00000001"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// A save that cannot write the new store leaves the old one as it was, and
// no temporary file beside it.
TEST_F(Registry, AFailedWriteLeavesTheStoreAsItWas) {
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path, twoKeys);
    const std::string before = twoKeys;
    const auto refused = WithFileSizeLimit(512, [&] {
        auto key = file.CreateKey("K");
        if (!key) return false;
        const std::string big(4096, 'b');
        key->SetValue("big", REG_BINARY, big.data(), static_cast<uint32_t>(big.size()));
        return key->Close() != ERROR_SUCCESS;
    });
    EXPECT_EQ(refused, true) << "the save says it failed";
    EXPECT_EQ(ReadAll(path), before);
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "user.reg" || n == "user.reg.lock") << n;
    }
}

// A store that is there but cannot be read is never written over: the keys
// the save would not change would be lost with it. Root reads any file, so
// as root the save runs as nobody.
TEST_F(Registry, AStoreThatCannotBeReadIsNotWrittenOver) {
    const fs::path folder = fs::path(path).parent_path();
    fs::create_directories(folder);
    WriteAll(path, twoKeys);
    const std::string before = twoKeys;
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const fs::path& p : {folder.parent_path(), folder, fs::path(path)})
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto key = file.CreateKey("K");
        if (!key) ::_exit(0);
        const uint8_t two[4] = {2, 0, 0, 0};
        key->SetValue("x", REG_DWORD, two, 4);
        ::_exit(key->Close() != ERROR_SUCCESS ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused: " << status;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadAll(path), before);
}

// A key moved onto one that exists: refused, and both stay as they were.
TEST_F(Registry, AMoveOntoAnExistingKeyChangesNothing) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string before =
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\From]\n\"a\"=dword:00000001\n\n"
        "[HKEY_CURRENT_USER\\To]\n\"b\"=dword:00000002\n";
    WriteAll(path, before);
    EXPECT_EQ(file.MoveKey("From", "To"), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(file.MoveKey("Gone", "New"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(file.MoveKey("From", "New"), ERROR_SUCCESS);
    const RegDocument doc = RegDocument::Parse(ReadAll(path));
    EXPECT_EQ(doc.Find("HKEY_CURRENT_USER\\From"), nullptr);
    ASSERT_NE(doc.Find("HKEY_CURRENT_USER\\New"), nullptr);
    EXPECT_EQ(doc.Find("HKEY_CURRENT_USER\\New")->values.size(), 1u);
    EXPECT_NE(doc.Find("HKEY_CURRENT_USER\\To"), nullptr);
}

TEST_F(Registry, MissingStoreOrKeyCannotBeOpened) {
    EXPECT_FALSE(file.OpenKey("K"));
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path, "REGEDIT4\n");
    EXPECT_FALSE(file.OpenKey("K"));
    RegistryFile blocked(dir.File("a-file/user.reg"), "HKEY_CURRENT_USER");
    WriteAll(dir.File("a-file"), "not a folder");
    EXPECT_FALSE(blocked.CreateKey("K")) << "the store's folder cannot be made";
}

// A key line that lost its "]" (a slip in an editor) keeps its block: a save
// of another key writes it back as it was, rather than dropping its lines or
// giving its values to the key above.
TEST_F(Registry, AKeyLineWithoutItsBracketKeepsItsBlockThroughASaveOfAnotherKey) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string broken =
        "[HKEY_CURRENT_USER\\Ports\\ttyA\n\"logging\"=dword:00000001\n"
        "\"file\"=\"/srv/a.log\"\n; a note\n";
    WriteAll(path, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Ports\\ttyZ]\n\"baudrate\"=dword:00002580\n\n" +
                       broken + "\n[HKEY_CURRENT_USER\\Ports\\ttyB]\n\"logging\"=dword:00000000\n");
    for (int save = 0; save < 2; ++save) {
        auto key = file.CreateKey("Ports\\ttyB");
        ASSERT_TRUE(key);
        const uint8_t one[4] = {1, 0, 0, 0};
        key->SetValue("logging", REG_DWORD, one, 4);
        ASSERT_EQ(key->Close(), ERROR_SUCCESS);
        const std::string text = ReadAll(path);
        EXPECT_NE(text.find(broken), std::string::npos) << text;
        const RegDocument doc = RegDocument::Parse(text);
        ASSERT_NE(doc.Find("HKEY_CURRENT_USER\\Ports\\ttyZ"), nullptr);
        EXPECT_EQ(doc.Find("HKEY_CURRENT_USER\\Ports\\ttyZ")->values.size(), 1u)
            << "the key above gets none of the block's values";
        EXPECT_EQ(doc.Find("HKEY_CURRENT_USER\\Ports\\ttyA"), nullptr);
        EXPECT_TRUE(ParseIsStable(text));
    }
}

// A store kept elsewhere by configuration management, linked into place, is
// written where the link points, still replaced whole, and stays linked.
TEST_F(Registry, ALinkedStoreIsWrittenThroughToItsTarget) {
    const fs::path folder = fs::path(path).parent_path();
    fs::create_directories(folder);
    fs::create_directories(dir.File("managed"));
    const std::string target = dir.File("managed/user.reg");
    WriteAll(target, twoKeys);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_symlink("../../managed/user.reg", path);  // relative, as ln -s makes them
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    {
        auto key = file.CreateKey("K");
        ASSERT_TRUE(key);
        const uint8_t two[4] = {2, 0, 0, 0};
        key->SetValue("x", REG_DWORD, two, 4);
        ASSERT_EQ(key->Close(), ERROR_SUCCESS);
    }
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), "../../managed/user.reg");
    const std::string text = ReadAll(target);
    EXPECT_NE(text.find("\"x\"=dword:00000002"), std::string::npos) << text;
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Other]"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, never written in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    for (const auto& e : fs::directory_iterator(dir.File("managed")))
        EXPECT_EQ(e.path().filename(), "user.reg") << "no temporary file left";
}

// What a running copy takes a store file for: only one that reads as a store
// replaces the settings in force.
TEST_F(Registry, AStoreIsReadableOnlyWhenItReadsAsOne) {
    fs::create_directories(fs::path(path).parent_path());
    const struct {
        const char* text;  // null: no file
        StoreState state;
        const char* why;
    } cases[] = {
        {nullptr, StoreState::Missing, "it is gone"},
        {"", StoreState::Unreadable, "it is empty"},
        {"\n \n", StoreState::Unreadable, "it is empty"},
        {"\x7f\x45LF\x02\x01 binary garbage\n\x01\x02", StoreState::Unreadable,
         "it is no settings file (no REGEDIT4 line and no key)"},
        {"REGEDIT4\n", StoreState::Readable, ""},
        {"\xEF\xBB\xBFREGEDIT4\r\n", StoreState::Readable, ""},
        {"Windows Registry Editor Version 5.00\n", StoreState::Readable, ""},
        {"[HKEY_CURRENT_USER\\K]\n\"x\"=dword:1\n", StoreState::Readable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        fs::remove(path);
        if (c.text) WriteAll(path, c.text);
        std::string why;
        EXPECT_EQ(CheckStore(path, why), c.state);
        EXPECT_EQ(why, c.why);
    }
}

// A failed save says what the system answered, for the one who asked.
TEST_F(Registry, AFailedSaveKeepsTheSystemsReason) {
    fs::create_directories(path + ".lock");
    EXPECT_FALSE(file.CreateKey("K"));
    EXPECT_EQ(LastStoreError(), "cannot lock " + path + ".lock: Is a directory");
}

}  // namespace
}  // namespace tarnwell
