// Text from outside as the program shows it again: UTF-8 kept, control
// characters and bytes that are no UTF-8 escaped.
#include "shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell {
namespace {

TEST(ShownText, ControlsAndBytesThatAreNoUtf8AreEscapedAndTheRestKept) {
    const struct {
        std::string in, terminal, json;
    } cases[] = {
        {"ttyUSB0 /srv/logs/a b.txt", "ttyUSB0 /srv/logs/a b.txt", "ttyUSB0 /srv/logs/a b.txt"},
        {"Zähler µ 温度 \xF0\x9F\x93\x9F", "Zähler µ 温度 \xF0\x9F\x93\x9F",
         "Zähler µ 温度 \xF0\x9F\x93\x9F"},
        {"two\nlines\r\tx", "two\\nlines\\r\\tx", "two\nlines\r\tx"},
        {"\x1b[31mred\x1b]0;title\a\x7f", "\\x1b[31mred\\x1b]0;title\\x07\\x7f",
         "\x1b[31mred\x1b]0;title\a\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte", std::string("nul\0byte", 8)},
        // C1 controls (CSI as U+009B) steer some terminals as ESC [ does.
        {"\xC2\x9B"
         "31m",
         "\\xc2\\x9b31m",
         "\xC2\x9B"
         "31m"},
        // Latin-1, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
        {"gone\xff.log", "gone\\xff.log", "gone\\xff.log"},
        {"cut \xE6\xB8", "cut \\xe6\\xb8", "cut \\xe6\\xb8"},
        {"\xC0\xAF", "\\xc0\\xaf", "\\xc0\\xaf"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terminal);
        EXPECT_EQ(EscapedText(c.in), c.terminal);
        EXPECT_EQ(Utf8Escaped(c.in), c.json);
    }
}

}  // namespace
}  // namespace tarnwell
