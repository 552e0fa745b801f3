#pragma once
// Paths from and to the program's text, which is UTF-8 on every platform: a
// plain std::string would be read in the ANSI code page on Windows.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell {

inline std::filesystem::path Utf8Path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8Text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tarnwell
