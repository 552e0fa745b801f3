#pragma once
// What --list prints: every discovered port with its device path, its stored
// settings, its logging flag and its output file, one port per line under a
// header line.

#include <array>
#include <string>
#include <vector>

#include "port_discovery.h"
#include "serial_channel.h"

namespace tarnwell {

std::string ListPorts(const DiscoveryRoots& roots, const std::string& logFolder);

// "9600 8N1 Hardware": rate, data bits, parity letter, stop bits, flow control,
// with "?" for a stored index that the window has no choice for.
std::string DescribeSettings(const PortSettings& s);

// The port's device path, with what it points to when it is a link (virtual
// ports usually are), and "(absent)" when nothing is there.
std::string DescribeDevice(const DiscoveredPort& port);

// Rows as lines, each column padded to its widest cell plus two spaces; the
// last column is not padded, so no line ends in blanks.
std::string AlignColumns(const std::vector<std::array<std::string, 5>>& rows);

}  // namespace tarnwell
