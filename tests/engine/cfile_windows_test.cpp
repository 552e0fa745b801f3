// The output file on the Windows file calls, under Wine: the causes of real
// failures and the size and position read from the handle.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cfile.h"
#include "temp_dir.h"

// Last: <windows.h> defines names our headers use as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

using namespace test;

// UTF-8 paths both ways, whatever the code page.
std::filesystem::path Utf8Path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The file layer's causes, from the errors Windows reports for real files.
TEST(WindowsFile, OpenFailuresGiveTheirCauses) {
    TempDir dir;
    const std::string held = dir.File("held.txt");
    HANDLE exclusive = CreateFileW(Utf8Path(held).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    struct Case {
        std::string path;
        int cause;
        std::string message;
    };
    const Case cases[] = {
        {held, CFileException::sharingViolation,
         "A sharing violation occurred while accessing " + held + "."},
        {dir.File("missing\\log.txt"), CFileException::badPath,
         dir.File("missing\\log.txt") + " contains an invalid path."},
        {dir.Path().string(), CFileException::accessDenied,
         "Access to " + dir.Path().string() + " was denied."},
        {dir.File("COM3.txt"), CFileException::badPath,
         dir.File("COM3.txt") + " contains an invalid path."},
        {"\\\\.\\NUL", CFileException::badPath, "\\\\.\\NUL contains an invalid path."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CFile f;
        CFileException error;
        EXPECT_FALSE(
            f.Open(c.path, CFile::modeCreate | CFile::shareDenyNone | CFile::modeWrite, &error));
        EXPECT_FALSE(f.IsOpen());
        EXPECT_EQ(error.m_cause, c.cause);
        EXPECT_EQ(error.ErrorMessage(), c.message);
    }
    CloseHandle(exclusive);
    CFile f;
    EXPECT_TRUE(f.Open(held, CFile::modeCreate | CFile::shareDenyNone | CFile::modeWrite))
        << "free once the other program let go";
}

TEST(WindowsFile, WriteSeekAndSizeFromTheHandle) {
    TempDir dir;
    const std::string path = dir.File("size.bin");
    CFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeCreate | CFile::shareDenyNone | CFile::modeWrite));
    f.Write("0123456789", 10);
    f.Write("", 0);
    CFileStatus st;
    ASSERT_TRUE(f.GetStatus(st));
    EXPECT_EQ(st.m_size, 10);
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    ASSERT_TRUE(f.Open(
        path, CFile::modeCreate | CFile::modeNoTruncate | CFile::shareDenyNone | CFile::modeWrite));
    EXPECT_EQ(f.Seek(0, CFile::end), 10);
    f.Write("ab", 2);
    f.Close();
    EXPECT_EQ(ReadAll(path), "0123456789ab");
    EXPECT_THROW(f.Write("x", 1), CFileException) << "a closed file";
}

// A hole left at the end (a collected stream's gap) and its bytes written
// into it later, while blocks go on at the end.
TEST(WindowsFile, ExtendLeavesZerosThatWriteAtFills) {
    TempDir dir;
    const std::string path = dir.File("hole.bin");
    CFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeCreate | CFile::shareDenyWrite | CFile::modeWrite));
    f.Write("abc", 3);
    f.Extend(4);
    f.Write("xyz", 3);
    EXPECT_EQ(f.WrittenAt(), 7);
    EXPECT_EQ(ReadAll(path), std::string("abc") + std::string(4, '\0') + "xyz");
    f.WriteAt(3, "1234", 4);
    EXPECT_EQ(f.WrittenAt(), 3);
    f.Write("!", 1);
    EXPECT_EQ(f.WrittenAt(), 10);
    f.Close();
    EXPECT_EQ(ReadAll(path), "abc1234xyz!");
    EXPECT_THROW(f.WriteAt(0, "x", 1), CFileException) << "a closed file";
}

TEST(WindowsFile, ErrorCodesMapToCauses) {
    const std::pair<DWORD, int> cases[] = {
        {ERROR_DISK_FULL, 13},         {ERROR_HANDLE_DISK_FULL, 13},   {ERROR_ACCESS_DENIED, 5},
        {ERROR_WRITE_PROTECT, 5},      {ERROR_FILE_NOT_FOUND, 2},      {ERROR_PATH_NOT_FOUND, 3},
        {ERROR_INVALID_NAME, 3},       {ERROR_TOO_MANY_OPEN_FILES, 4}, {ERROR_INVALID_HANDLE, 6},
        {ERROR_SHARING_VIOLATION, 11}, {ERROR_LOCK_VIOLATION, 12},     {ERROR_CRC, 10},
        {ERROR_HANDLE_EOF, 14},        {ERROR_INVALID_FUNCTION, 1},
    };
    for (auto [error, cause] : cases)
        EXPECT_EQ(CFileException::CauseFromWin32Error(error), cause) << error;
}

}  // namespace
}  // namespace tarnwell
