// The output file's error: a cause for every errno and the message of each.
#include "cfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

}  // namespace
}  // namespace tarnwell
