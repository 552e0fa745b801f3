// Port discovery from the device map of the real registry, under Wine: the
// runner registered the test's own ports, which Wine lists there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host_pty.h"
#include "port_discovery.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

TEST(DiscoveryWindows, ListsEveryRegisteredPort) {
    const auto registered = test::RegisteredPorts();
    ASSERT_FALSE(registered.empty());
    std::vector<std::string> ports{"already there"};
    const uint32_t n = EnumerateSerialPorts(ports);
    EXPECT_EQ(n, ports.size() - 1);
    EXPECT_EQ(ports.front(), "already there") << "appended, not cleared";
    for (const auto& name : registered)
        EXPECT_EQ(std::count(ports.begin(), ports.end(), name), 1) << name;
    for (const auto& name : ports)
        EXPECT_TRUE(name.find('/') == std::string::npos) << "no sysfs or udev names: " << name;
    for (const auto& port : DiscoverSerialPorts(SystemDiscoveryRoots())) {
        EXPECT_TRUE(port.present) << port.name << ": a listed port is there";
        EXPECT_EQ(port.devicePath, "\\\\.\\" + port.name);
    }
}

// The registry enumerates the device map in an order of its own: the list
// is in natural order, COM9 before COM10.
TEST(DiscoveryWindows, PortsInNaturalOrder) {
    HKEY map = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Hardware\\DeviceMap\\SerialComm", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &map, nullptr),
              ERROR_SUCCESS);
    const std::pair<const wchar_t*, std::wstring> added[] = {
        {L"\\Test\\A", L"COM11"}, {L"\\Test\\B", L"COM10"}, {L"\\Test\\C", L"COM9"}};
    for (const auto& [name, data] : added)
        RegSetValueExW(map, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    std::vector<std::string> ports;
    EnumerateSerialPorts(ports);
    for (const auto& [name, data] : added) RegDeleteValueW(map, name);
    RegCloseKey(map);

    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), NaturalLess));
    const auto at = [&](const char* name) { return std::find(ports.begin(), ports.end(), name); };
    ASSERT_NE(at("COM11"), ports.end());
    EXPECT_LT(at("COM9"), at("COM10"));
    EXPECT_LT(at("COM10"), at("COM11"));
    EXPECT_LT(at("COM1"), at("COM2")) << "the suite's own ports among them";
}

// The limits of the device map's buffers: a name of 99 characters is read
// whole, one of 100 is skipped, an empty name and a duplicate are counted.
TEST(DiscoveryWindows, DeviceMapLimits) {
    HKEY map = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Hardware\\DeviceMap\\SerialComm", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &map, nullptr),
              ERROR_SUCCESS);
    auto set = [&](const wchar_t* name, const std::wstring& data) {
        RegSetValueExW(map, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    };
    const wchar_t* added[] = {L"\\Test\\99", L"\\Test\\100", L"\\Test\\Empty", L"\\Test\\Dup"};
    set(added[0], std::wstring(99, L'a'));
    set(added[1], std::wstring(100, L'b'));
    set(added[2], L"");
    const auto registered = test::RegisteredPorts();
    set(added[3], std::wstring(registered[0].begin(), registered[0].end()));

    std::vector<std::string> ports;
    const uint32_t n = EnumerateSerialPorts(ports);
    for (const wchar_t* name : added) RegDeleteValueW(map, name);
    RegCloseKey(map);

    EXPECT_EQ(n, ports.size());
    EXPECT_EQ(std::count(ports.begin(), ports.end(), std::string(99, 'a')), 1);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), std::string(100, 'b')), 0);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), std::string()), 1);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), registered[0]), 2);
}

}  // namespace
}  // namespace tarnwell
