// The exception's message texts and the device-name rule, the same on every
// platform; the file itself is cfile.cpp (POSIX) or cfile_win.cpp.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "cfile.h"

namespace tarnwell {
namespace {

const char* CauseText(int cause) {
    switch (cause) {
        case CFileException::none:
            return "No error occurred.";
        case CFileException::fileNotFound:
            return "%1 was not found.";
        case CFileException::badPath:
            return "%1 contains an invalid path.";
        case CFileException::tooManyOpenFiles:
            return "%1 could not be opened because there are too many open files.";
        case CFileException::accessDenied:
            return "Access to %1 was denied.";
        case CFileException::invalidFile:
            return "An invalid file handle was associated with %1.";
        case CFileException::removeCurrentDir:
            return "%1 could not be removed because it is the current directory.";
        case CFileException::directoryFull:
            return "%1 could not be created because the directory is full.";
        case CFileException::badSeek:
            return "Seek failed on %1";
        case CFileException::hardIO:
            return "A hardware I/O error was reported while accessing %1.";
        case CFileException::sharingViolation:
            return "A sharing violation occurred while accessing %1.";
        case CFileException::lockViolation:
            return "A locking violation occurred while accessing %1.";
        case CFileException::diskFull:
            return "Disk full while accessing %1.";
        case CFileException::endOfFile:
            return "An attempt was made to access %1 past its end.";
        default:
            return "An unknown error occurred while accessing %1.";
    }
}

}  // namespace

std::string CFileException::ErrorMessage() const {
    std::string text = CauseText(m_cause);
    const std::string name = m_strFileName.empty() ? "an unnamed file" : m_strFileName;
    const auto at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, name);
    return text;
}

bool CFileException::GetErrorMessage(char* buffer, unsigned maxChars) const {
    if (buffer == nullptr) return false;
    if (maxChars == 0) return true;
    const std::string text = ErrorMessage();
    const size_t n = std::min<size_t>(text.size(), maxChars - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return true;
}

bool NamesReservedDevice(const std::string& path) {
#ifdef _WIN32
    // The last component, up to its first dot and without trailing spaces: Windows
    // opens the device for CON, con.txt and "COM5 .log" alike, in every folder.
    const size_t slash = path.find_last_of("\\/:");
    std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* name : fixed)
        if (base == name) return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
           base[3] >= '1' && base[3] <= '9';
#else
    (void)path;
    return false;
#endif
}

}  // namespace tarnwell
