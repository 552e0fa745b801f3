#include "shown_text.h"

#include <cstdint>
#include <cstdio>

namespace tarnwell {
namespace {

// The length of the UTF-8 sequence at `at`, or 0 when none starts there
// (overlong forms, surrogates and code points past U+10FFFF are none).
size_t SequenceAt(std::string_view s, size_t at, uint32_t& codePoint) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b = byte(at);
    size_t n;
    uint32_t cp, min;
    if (b < 0x80) {
        codePoint = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, cp = b & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    codePoint = cp;
    return n;
}

void AppendHex(std::string& out, uint8_t b) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

std::string Escaped(std::string_view text, bool controls) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        const size_t n = SequenceAt(text, at, cp);
        if (n == 0) {
            AppendHex(out, static_cast<uint8_t>(text[at]));
            ++at;
            continue;
        }
        const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
        if (!controls || !control) {
            out.append(text.substr(at, n));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else {
            // A C1 control's UTF-8 bytes, each as itself.
            for (size_t i = 0; i < n; ++i) AppendHex(out, static_cast<uint8_t>(text[at + i]));
        }
        at += n;
    }
    return out;
}

}  // namespace

std::string EscapedText(std::string_view text) {
    return Escaped(text, true);
}

std::string Utf8Escaped(std::string_view text) {
    return Escaped(text, false);
}

void AppendJsonQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::string JsonQuoted(std::string_view text) {
    std::string out;
    AppendJsonQuoted(out, text);
    return out;
}

}  // namespace tarnwell
