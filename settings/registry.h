#pragma once
// The small registry API the store and the port discovery are written against:
// open or create a key, count its values, enumerate a value by index into the
// caller's buffers with their limits, set a value, close. On Windows it is the
// real registry (registry_win.cpp); on POSIX a registry of our own over a
// REGEDIT4 text file (registry.cpp), described below.
//
// Key paths and value names are compared exactly (letter case counts), so a
// value the program writes is always one it can read back.
//
// Writes are collected on the open key and committed when it is closed: under
// an exclusive lock the file is read again, only that key's values change, a
// temporary file in the same folder is written and synced and then renamed over
// the old one. A crash never leaves a half-written store, and two programs
// saving different keys keep each other's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_INVALID_PARAMETER = 87;
inline constexpr long ERROR_ALREADY_EXISTS = 183;
inline constexpr long ERROR_MORE_DATA = 234;
inline constexpr long ERROR_NO_MORE_ITEMS = 259;

struct RegValue {
    std::string name;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

struct RegKeyData {
    std::string path;  // with its root, e.g. HKEY_CURRENT_USER\Software\...
    std::vector<RegValue> values;
    // Lines of the key that are no value we understand (a comment, a line a
    // person mistyped): written back as they were, after the values, so a
    // rewrite never throws away what someone put there by hand.
    std::vector<std::string> unparsed;
};
// A key line that cannot be read (its "]" missing, "[]", "[-...]") starts a
// block with an empty path: that line and the ones after it up to the next
// key line are its `unparsed` lines, and are written back as they were. No
// key is found by an empty path, so its values are nobody's.

// The parsed text of a store. Lines that cannot be understood are skipped,
// and kept for writing back where that cannot change what the rest means: a
// single line that is neither a key line nor continued on the next one.
// (POSIX only: the Windows build has the real registry.)
struct RegDocument {
    std::vector<RegKeyData> keys;
    std::vector<std::string> preamble;  // such lines before the first key

    static RegDocument Parse(std::string_view text);
    std::string Serialize() const;
    const RegKeyData* Find(std::string_view path) const;
    RegKeyData& FindOrAdd(std::string_view path);
};

// Why the last write of the store on this thread failed, in the system's
// words ("cannot lock ...: Permission denied"); empty before any failure.
std::string LastStoreError();

#ifndef _WIN32
// What the store file at `path` is now: a running copy keeps the settings in
// force rather than take a store that is gone, emptied or no store at all
// (its first line no REGEDIT4 and no key in it) for one that holds nothing.
enum class StoreState { Readable, Missing, Unreadable };
StoreState CheckStore(const std::string& path, std::string& why);
#endif

// An open key, as the store and the port discovery use one. Every key opened
// is closed again (Close, or the destructor).
class RegistryKey {
public:
    virtual ~RegistryKey() = default;

    virtual uint32_t ValueCount() const = 0;

    // As RegEnumValue: `nameChars` offers the name buffer's room in characters
    // (the name and its zero must fit) and returns the name's length;
    // `dataBytes` offers the data buffer's room and returns the data's size.
    // ERROR_MORE_DATA when either does not fit, ERROR_NO_MORE_ITEMS past the end.
    // Names and text data are UTF-8.
    virtual long EnumValue(uint32_t index, char* name, uint32_t& nameChars, uint32_t& type,
                           uint8_t* data, uint32_t& dataBytes) const = 0;

    virtual long SetValue(const std::string& name, uint32_t type, const void* data,
                          uint32_t size) = 0;
    // Commits the values set since the key was opened. Idempotent.
    virtual long Close() = 0;
};

// One hive. On POSIX a REGEDIT4 file at `path` holds it; on Windows `root`
// names the real one (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE) and the path is
// not used.
class RegistryFile {
public:
    RegistryFile(std::string path, std::string root)
        : m_path(std::move(path)), m_root(std::move(root)) {}

    const std::string& Path() const { return m_path; }

    // Null when the key does not exist or the store cannot be read.
    std::unique_ptr<RegistryKey> OpenKey(std::string_view subKey) const;
    // Null when the key can be neither created nor opened.
    std::unique_ptr<RegistryKey> CreateKey(std::string_view subKey) const;
    // Removes the key and its values (as RegDeleteKeyA: only that key, not the
    // keys below it). ERROR_FILE_NOT_FOUND when there is no such key.
    long DeleteKey(std::string_view subKey) const;
    // Gives the values of `from` to a new key `to` and removes `from`; of two
    // programs moving one key at once, one does. The file store does it in one
    // rewrite, so nobody sees both keys or neither. ERROR_FILE_NOT_FOUND when
    // there is no `from`, ERROR_ALREADY_EXISTS when `to` is there; then nothing
    // changes.
    long MoveKey(std::string_view from, std::string_view to) const;

private:
    // The file store's own (registry.cpp).
    friend class FileRegistryKey;
    std::string FullPath(std::string_view subKey) const;
    long Commit(const std::string& keyPath, const std::vector<RegValue>& values) const;
    // Under the lock: reads the file again, lets `change` edit it and, when it
    // returns true, writes it back whole and atomically.
    long Rewrite(const std::function<bool(RegDocument&)>& change) const;

    std::string m_path;
    std::string m_root;
};

}  // namespace tarnwell
