#include "registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "system_text.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// Larger stores are not ours; reading stops there rather than eating memory.
constexpr std::streamsize kMaxStoreBytes = 64 << 20;

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses 1 to 8 hex digits, all of `s`.
bool ParseHex32(std::string_view s, uint32_t& out) {
    if (s.empty() || s.size() > 8) return false;
    out = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        out = (out << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

// A quoted text at the start of `s`, with \\ and \" escapes. Advances `s` past
// the closing quote.
bool ParseQuoted(std::string_view& s, std::string& out) {
    if (s.empty() || s.front() != '"') return false;
    out.clear();
    size_t i = 1;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) c = s[++i];
        out.push_back(c);
    }
    if (i >= s.size()) return false;
    s.remove_prefix(i + 1);
    return true;
}

bool ParseHexBytes(std::string_view s, std::vector<uint8_t>& out) {
    out.clear();
    s = TrimLeft(TrimRight(s));
    if (s.empty()) return true;
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string_view item = TrimLeft(
            TrimRight(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start)));
        uint32_t byte;
        if (item.size() > 2 || !ParseHex32(item, byte)) return false;
        out.push_back(static_cast<uint8_t>(byte));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

bool ParseValueData(std::string_view s, RegValue& v) {
    if (!s.empty() && s.front() == '"') {
        std::string text;
        if (!ParseQuoted(s, text) || !TrimLeft(s).empty()) return false;
        v.type = REG_SZ;
        v.data.assign(text.begin(), text.end());
        v.data.push_back(0);
        return true;
    }
    if (s.starts_with("dword:")) {
        uint32_t n;
        if (!ParseHex32(TrimLeft(s.substr(6)), n)) return false;
        v.type = REG_DWORD;
        v.data = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        return true;
    }
    if (s.starts_with("hex:")) {
        v.type = REG_BINARY;
        return ParseHexBytes(s.substr(4), v.data);
    }
    if (s.starts_with("hex(")) {
        size_t close = s.find("):");
        if (close == std::string_view::npos || !ParseHex32(s.substr(4, close - 4), v.type))
            return false;
        return ParseHexBytes(s.substr(close + 2), v.data);
    }
    return false;
}

void SetIn(std::vector<RegValue>& values, RegValue v) {
    for (auto& existing : values) {
        if (existing.name == v.name) {
            existing = std::move(v);
            return;
        }
    }
    values.push_back(std::move(v));
}

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ whose data is printable text with exactly one terminating zero can
// be written in the quoted form; anything else keeps its bytes as hex(1).
bool QuotedFormFits(const RegValue& v) {
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
    for (size_t i = 0; i + 1 < v.data.size(); ++i) {
        uint8_t c = v.data[i];
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string HexList(const std::vector<uint8_t>& data, size_t column) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
        column += 2;
        if (i + 1 < data.size()) {
            out.push_back(',');
            ++column;
            if (column > 76) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    return out;
}

// False when the store exists but cannot be read; a missing store is empty.
bool ReadText(const std::string& path, std::string& text, bool& exists) {
    text.clear();
    exists = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    exists = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() >= static_cast<size_t>(kMaxStoreBytes)) break;
    }
    ::close(fd);
    return true;
}

bool WriteAllFd(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

thread_local std::string t_lastError;

// Fails with the system's words for what was tried.
long Failed(std::string what) {
    t_lastError = std::move(what) + ": " + ErrorText(errno);
    return ERROR_ACCESS_DENIED;
}

// The file a save replaces: a store that is a symbolic link (configuration
// management keeps the real one elsewhere) is written where the link points,
// and stays a link.
std::string WrittenPath(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(at, ec)) return at;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) return at;
        at = (target.is_absolute() ? target : fs::path(at).parent_path() / target).string();
    }
    return at;  // a loop: the rename then fails as the open would
}

class LockFile {
public:
    explicit LockFile(const std::string& storePath) {
        // A store nobody could name (no home) is never written: its lock
        // would otherwise be ".lock" in the current folder.
        if (storePath.empty()) return;
        m_fd = ::open((storePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) {
            int rc;
            do {
                rc = ::flock(m_fd, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                ::close(m_fd);
                m_fd = -1;
            }
        }
    }
    ~LockFile() {
        if (m_fd >= 0) ::close(m_fd);  // releases the lock
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace

std::string LastStoreError() {
    return t_lastError;
}

StoreState CheckStore(const std::string& path, std::string& why) {
    std::string text;
    bool exists;
    if (!ReadText(path, text, exists)) {
        why = std::string("cannot read it: ") + ErrorText(errno);
        return StoreState::Unreadable;
    }
    if (!exists) {
        why = "it is gone";
        return StoreState::Missing;
    }
    std::string_view first = text;
    if (first.starts_with("\xEF\xBB\xBF")) first.remove_prefix(3);
    first = TrimRight(first.substr(0, first.find('\n')));
    if (first == "REGEDIT4" || first == "Windows Registry Editor Version 5.00")
        return StoreState::Readable;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        why = "it is empty";
        return StoreState::Unreadable;
    }
    const RegDocument doc = RegDocument::Parse(text);
    for (const RegKeyData& key : doc.keys)
        if (!key.path.empty()) return StoreState::Readable;
    why = "it is no settings file (no REGEDIT4 line and no key)";
    return StoreState::Unreadable;
}

RegDocument RegDocument::Parse(std::string_view text) {
    RegDocument doc;
    RegKeyData* current = nullptr;
    bool beforeKeys = true;
    // After a key line we cannot read: the lines of that block, kept as they
    // are. Read as values of the key before, or dropped, they would vanish
    // at the next save of any other key.
    RegKeyData* opaque = nullptr;
    std::string logical;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
        pos = nl == text.npos ? text.size() : nl + 1;
        line = TrimRight(line);
        if (opaque && !TrimLeft(line).starts_with("[")) {
            if (!TrimLeft(line).empty()) opaque->unparsed.emplace_back(line);
            continue;
        }
        // A hex list goes on on the next line after a trailing backslash.
        if (!line.empty() && line.back() == '\\' && !TrimLeft(line).starts_with("[")) {
            logical.append(line.substr(0, line.size() - 1));
            continue;
        }
        // A key line never continues a value: the value before it was cut short.
        if (!logical.empty() && TrimLeft(line).starts_with("[")) logical.clear();
        const bool single = logical.empty();
        if (!logical.empty()) {
            logical.append(TrimLeft(line));
            line = logical;
        }
        std::string_view l = TrimLeft(line);
        // Kept only when writing it back as it was cannot join it to another
        // line or end a key early.
        const auto keep = [&](std::string_view raw) {
            if (!single || raw.empty() || raw.starts_with("[")) return;
            if (current)
                current->unparsed.emplace_back(line);
            else if (beforeKeys && raw != "REGEDIT4" &&
                     raw != "Windows Registry Editor Version 5.00")
                doc.preamble.emplace_back(line);
        };
        if (l.starts_with("[")) {
            beforeKeys = false;
            current = nullptr;
            opaque = nullptr;
            if (l.size() >= 2 && l.back() == ']' && !l.starts_with("[-")) {
                std::string_view path = l.substr(1, l.size() - 2);
                if (!path.empty()) current = &doc.FindOrAdd(path);
            }
            if (!current) {
                doc.keys.push_back({{}, {}, {std::string(line)}});
                opaque = &doc.keys.back();
            }
        } else if (current && (l.starts_with("\"") || l.starts_with("@"))) {
            RegValue v;
            bool ok = true;
            if (l.front() == '@') {
                l.remove_prefix(1);
            } else {
                ok = ParseQuoted(l, v.name);
            }
            l = TrimLeft(l);
            if (ok && l.starts_with("=")) {
                l = TrimLeft(l.substr(1));
                ok = ParseValueData(l, v);
            } else {
                ok = false;
            }
            if (ok)
                SetIn(current->values, std::move(v));
            else
                keep(TrimLeft(line));
        } else {
            keep(TrimLeft(line));
        }
        logical.clear();
    }
    return doc;
}

std::string RegDocument::Serialize() const {
    std::ostringstream out;
    out << "REGEDIT4\n";
    for (const auto& line : preamble) out << line << "\n";
    for (const auto& key : keys) {
        if (key.path.empty()) {
            out << "\n";
            for (const auto& line : key.unparsed) out << line << "\n";
            continue;
        }
        out << "\n[" << key.path << "]\n";
        for (const auto& v : key.values) {
            std::string line = v.name.empty() ? "@=" : Quote(v.name) + "=";
            if (QuotedFormFits(v)) {
                line += Quote(std::string_view(reinterpret_cast<const char*>(v.data.data()),
                                               v.data.size() - 1));
            } else if (v.type == REG_DWORD && v.data.size() == 4) {
                char buf[16];
                uint32_t n =
                    v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (uint32_t(v.data[3]) << 24);
                std::snprintf(buf, sizeof buf, "dword:%08x", n);
                line += buf;
            } else {
                char buf[24];
                if (v.type == REG_BINARY)
                    std::snprintf(buf, sizeof buf, "hex:");
                else
                    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
                line += buf;
                line += HexList(v.data, line.size());
            }
            out << line << "\n";
        }
        for (const auto& line : key.unparsed) out << line << "\n";
    }
    return out.str();
}

const RegKeyData* RegDocument::Find(std::string_view path) const {
    if (path.empty()) return nullptr;  // the blocks of unreadable key lines
    for (const auto& k : keys)
        if (k.path == path) return &k;
    return nullptr;
}

RegKeyData& RegDocument::FindOrAdd(std::string_view path) {
    for (auto& k : keys)
        if (k.path == path) return k;
    keys.push_back({std::string(path), {}, {}});
    return keys.back();
}

// A key of the file store: its values as read when it was opened, and the
// values set since, committed on Close.
class FileRegistryKey final : public RegistryKey {
public:
    FileRegistryKey(const RegistryFile& file, RegKeyData key)
        : m_file(file), m_key(std::move(key)) {}
    ~FileRegistryKey() override { FileRegistryKey::Close(); }

    uint32_t ValueCount() const override { return static_cast<uint32_t>(m_key.values.size()); }
    long EnumValue(uint32_t index, char* name, uint32_t& nameChars, uint32_t& type, uint8_t* data,
                   uint32_t& dataBytes) const override;
    long SetValue(const std::string& name, uint32_t type, const void* data, uint32_t size) override;
    long Close() override;

private:
    const RegistryFile& m_file;
    RegKeyData m_key;
    std::vector<RegValue> m_pending;
};

long FileRegistryKey::EnumValue(uint32_t index, char* name, uint32_t& nameChars, uint32_t& type,
                                uint8_t* data, uint32_t& dataBytes) const {
    if (index >= m_key.values.size()) return ERROR_NO_MORE_ITEMS;
    const RegValue& v = m_key.values[index];
    if (name == nullptr || v.name.size() + 1 > nameChars || v.data.size() > dataBytes) {
        dataBytes = static_cast<uint32_t>(v.data.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, v.name.c_str(), v.name.size() + 1);
    nameChars = static_cast<uint32_t>(v.name.size());
    type = v.type;
    if (data) std::memcpy(data, v.data.data(), v.data.size());
    dataBytes = static_cast<uint32_t>(v.data.size());
    return ERROR_SUCCESS;
}

long FileRegistryKey::SetValue(const std::string& name, uint32_t type, const void* data,
                               uint32_t size) {
    if (size > 0 && data == nullptr) return ERROR_INVALID_PARAMETER;
    if (name.find_first_of("\r\n") != std::string::npos) return ERROR_INVALID_PARAMETER;
    RegValue v{name, type, {}};
    const auto* p = static_cast<const uint8_t*>(data);
    v.data.assign(p, p + size);
    SetIn(m_key.values, v);
    SetIn(m_pending, std::move(v));
    return ERROR_SUCCESS;
}

long FileRegistryKey::Close() {
    if (m_pending.empty()) return ERROR_SUCCESS;
    long rc = m_file.Commit(m_key.path, m_pending);
    m_pending.clear();
    return rc;
}

std::string RegistryFile::FullPath(std::string_view subKey) const {
    return m_root + "\\" + std::string(subKey);
}

std::unique_ptr<RegistryKey> RegistryFile::OpenKey(std::string_view subKey) const {
    std::string text;
    bool exists;
    if (!ReadText(m_path, text, exists) || !exists) return nullptr;
    RegDocument doc = RegDocument::Parse(text);
    const RegKeyData* key = doc.Find(FullPath(subKey));
    if (!key) return nullptr;
    return std::make_unique<FileRegistryKey>(*this, *key);
}

std::unique_ptr<RegistryKey> RegistryFile::CreateKey(std::string_view subKey) const {
    const std::string path = FullPath(subKey);
    // A key line cannot hold a line break or a closing bracket at its end.
    if (subKey.empty() || path.find_first_of("\r\n") != std::string::npos) return nullptr;
    t_lastError.clear();
    std::error_code ec;
    const fs::path folder = fs::path(m_path).parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
    if (!LockFile(m_path).Held()) {
        Failed("cannot lock " + m_path + ".lock");
        return nullptr;
    }
    std::string text;
    bool exists;
    RegKeyData key{path, {}, {}};
    if (ReadText(m_path, text, exists) && exists) {
        RegDocument doc = RegDocument::Parse(text);
        if (const RegKeyData* found = doc.Find(path)) key = *found;
    }
    return std::make_unique<FileRegistryKey>(*this, std::move(key));
}

long RegistryFile::Commit(const std::string& keyPath, const std::vector<RegValue>& values) const {
    return Rewrite([&](RegDocument& doc) {
        RegKeyData& key = doc.FindOrAdd(keyPath);
        for (const auto& v : values) SetIn(key.values, v);
        return true;
    });
}

long RegistryFile::DeleteKey(std::string_view subKey) const {
    const std::string path = FullPath(subKey);
    std::string text;
    bool exists;
    if (!ReadText(m_path, text, exists) || !exists) return ERROR_FILE_NOT_FOUND;
    long rc = ERROR_FILE_NOT_FOUND;
    const long written = Rewrite([&](RegDocument& doc) {
        const auto before = doc.keys.size();
        std::erase_if(doc.keys, [&](const RegKeyData& k) { return k.path == path; });
        if (doc.keys.size() == before) return false;
        rc = ERROR_SUCCESS;
        return true;
    });
    return written == ERROR_SUCCESS ? rc : written;
}

long RegistryFile::MoveKey(std::string_view from, std::string_view to) const {
    const std::string source = FullPath(from), target = FullPath(to);
    if (to.empty() || target.find_first_of("\r\n") != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    std::string text;
    bool exists;
    if (!ReadText(m_path, text, exists) || !exists) return ERROR_FILE_NOT_FOUND;
    long rc = ERROR_FILE_NOT_FOUND;
    const long written = Rewrite([&](RegDocument& doc) {
        if (doc.Find(target)) {
            rc = ERROR_ALREADY_EXISTS;
            return false;
        }
        for (RegKeyData& key : doc.keys) {
            if (key.path != source) continue;
            key.path = target;
            rc = ERROR_SUCCESS;
            return true;
        }
        return false;
    });
    return written == ERROR_SUCCESS ? rc : written;
}

long RegistryFile::Rewrite(const std::function<bool(RegDocument&)>& change) const {
    LockFile lock(m_path);
    if (!lock.Held()) return Failed("cannot lock " + m_path + ".lock");
    std::string text;
    bool exists;
    if (!ReadText(m_path, text, exists)) return Failed("cannot read " + m_path);
    RegDocument doc = RegDocument::Parse(text);
    if (!change(doc)) return ERROR_SUCCESS;  // nothing to write
    const std::string out = doc.Serialize();

    // The temporary file goes beside the file it replaces: a rename cannot
    // cross file systems.
    const std::string target = WrittenPath(m_path);
    std::string tmp = target + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Failed("cannot create a file beside " + target);
    struct stat st {};
    mode_t mode = 0644;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    ::fchmod(fd, mode);
    const bool written = WriteAllFd(fd, out) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), target.c_str()) != 0) {
        if (written) {
            Failed("cannot replace " + target);
        } else {
            errno = writeErrno;
            Failed("cannot write " + tmp);
        }
        ::unlink(tmp.c_str());
        return ERROR_ACCESS_DENIED;
    }
    // The rename itself must reach the disk too.
    const std::string folder = fs::path(target).parent_path().string();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ERROR_SUCCESS;
}

}  // namespace tarnwell
