#pragma once
// Paths from and to the program's text, which is UTF-8 on every platform: a
// plain std::string would be read in the ANSI code page on Windows.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell {

inline std::filesystem::path Utf8Path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// fopen for a UTF-8 name, `mode` one of "rb", "wb", "ab"; never inherited by
// a child process.
inline std::FILE* OpenUtf8File(const std::string& path, const char* mode) {
#ifdef _WIN32
    const std::wstring wide(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(Utf8Path(path).c_str(), wide.c_str());
#else
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

inline std::string Utf8Text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tarnwell
