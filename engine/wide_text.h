#pragma once
// Text is UTF-8 inside the program; the Windows calls take UTF-16. These convert
// at the call, so a file or port name with any letters reaches the system whole.

#include <string>
#include <string_view>

namespace tarnwell {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace tarnwell
