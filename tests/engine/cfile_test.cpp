// The output file's error: a cause for every errno and the message of each;
// and the links an open for writing will not follow.
#include "cfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace tarnwell {
namespace {

TEST(FileException, MessagesForEveryCause) {
    struct Case {
        int cause;
        const char* text;
    };
    const Case cases[] = {
        {0, "No error occurred."},
        {1, "An unknown error occurred while accessing /x/f.txt."},
        {2, "/x/f.txt was not found."},
        {3, "/x/f.txt contains an invalid path."},
        {4, "/x/f.txt could not be opened because there are too many open files."},
        {5, "Access to /x/f.txt was denied."},
        {6, "An invalid file handle was associated with /x/f.txt."},
        {7, "/x/f.txt could not be removed because it is the current directory."},
        {8, "/x/f.txt could not be created because the directory is full."},
        {9, "Seek failed on /x/f.txt"},
        {10, "A hardware I/O error was reported while accessing /x/f.txt."},
        {11, "A sharing violation occurred while accessing /x/f.txt."},
        {12, "A locking violation occurred while accessing /x/f.txt."},
        {13, "Disk full while accessing /x/f.txt."},
        {14, "An attempt was made to access /x/f.txt past its end."},
    };
    for (const Case& c : cases) {
        char buf[255];
        ASSERT_TRUE(CFileException(c.cause, "/x/f.txt").GetErrorMessage(buf, sizeof buf));
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(CFileException(5, "").ErrorMessage(), "Access to an unnamed file was denied.");
    EXPECT_FALSE(CFileException(13, "f").GetErrorMessage(nullptr, 255));
    const std::string longName(400, 'n');
    char buf[255];
    CFileException(13, longName).GetErrorMessage(buf, sizeof buf);
    EXPECT_EQ(std::string(buf).size(), 254u);
}

TEST(FileException, ErrnoMapping) {
    const std::pair<int, int> cases[] = {{ENOSPC, 13},      {EDQUOT, 13}, {EFBIG, 13}, {EACCES, 5},
                                         {EPERM, 5},        {EROFS, 5},   {ENOENT, 2}, {ENOTDIR, 3},
                                         {ENAMETOOLONG, 3}, {EMFILE, 4},  {ENFILE, 4}, {EBADF, 6},
                                         {EIO, 10},         {EINVAL, 1}};
    for (auto [err, cause] : cases) EXPECT_EQ(CFileException::CauseFromErrno(err), cause) << err;
}

// In a sticky folder that everybody may write (/tmp), a link another user
// made could point a log at any file this user may write; the kernel's
// protected_symlinks refuses to follow it, and so does the log, also where
// that rule is off. A link of this user's, or of the folder's owner, is
// followed; so is any link in a folder of one's own. Needs root to make a
// link that another user owns.
TEST(FileOpen, ALinkAnotherUserMadeInAStickyFolderOthersMayWriteIsNotFollowed) {
    test::TempDir dir;
    namespace fs = std::filesystem;
    const std::string sticky = dir.File("shared"), target = dir.File("root-only");
    fs::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    {
        std::FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("secret\n", f);
        std::fclose(f);
    }
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const auto openThrough = [&](const std::string& link, CFileException& error) {
        CFile file;
        return file.Open(
            link,
            CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate | CFile::shareDenyWrite,
            &error);
    };
    // One's own link is followed, in the sticky folder and anywhere else.
    for (const std::string& link : {sticky + "/mine", dir.File("mine")}) {
        fs::create_symlink(target, link);
        CFileException error;
        EXPECT_TRUE(openThrough(link, error)) << link << ": " << error.m_lOsError;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link another user owns";
    const std::string foreign = sticky + "/theirs";
    fs::create_symlink(target, foreign);
    ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    CFileException error;
    EXPECT_FALSE(openThrough(foreign, error));
    EXPECT_EQ(error.m_lOsError, EACCES);
    EXPECT_EQ(FileFailureOf(error), FileFailure::ForeignLink);
    EXPECT_STREQ(FileFailureText(FileFailureOf(error)),
                 "it is a link another user made in a folder others may write");
    EXPECT_EQ(fs::file_size(target), 7u) << "the file it points at is untouched";
    // A link that names no file yet is not made into one either.
    const std::string dangling = sticky + "/dangling";
    fs::create_symlink(dir.File("would-be-made"), dangling);
    ASSERT_EQ(::lchown(dangling.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(openThrough(dangling, error));
    EXPECT_FALSE(fs::exists(dir.File("would-be-made")));
    // The folder's owner is trusted, as the kernel trusts it; a folder that
    // is not sticky and open to all is the user's own business.
    ASSERT_EQ(::lchown(foreign.c_str(), 0, 0), 0);
    EXPECT_TRUE(openThrough(foreign, error));
    const std::string plain = dir.File("plain");
    fs::create_directory(plain);
    ASSERT_EQ(::chmod(plain.c_str(), 0755), 0);
    fs::create_symlink(target, plain + "/theirs");
    ASSERT_EQ(::lchown((plain + "/theirs").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(openThrough(plain + "/theirs", error));
}

}  // namespace
}  // namespace tarnwell
