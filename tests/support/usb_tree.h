#pragma once
// A machine's USB serial adapters as udev publishes them, in a folder of the
// test's own: sysfs entries with the USB device's attributes, device nodes
// that are links to new pseudo-terminals, and the by-id and by-path links.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "port_discovery.h"
#include "pty_pair.h"
#include "temp_dir.h"

namespace tarnwell::test {

class UsbTree {
public:
    explicit UsbTree(const std::filesystem::path& root)
        : m_root(root),
          roots{(root / "sys/class/tty").string(), (root / "etc/machine.reg").string(),
                (root / "dev").string(), (root / "dev/serial/by-id").string(),
                (root / "dev/serial/by-path").string()} {
        namespace fs = std::filesystem;
        fs::create_directories(roots.sysClassTty);
        fs::create_directories(roots.dev);
        fs::create_directories(fs::path(roots.machineStore).parent_path());
    }

    static std::string ById(const std::string& product, const std::string& serial) {
        return "usb-Maker_" + product + (serial.empty() ? "" : "_" + serial) + "-if00-port0";
    }
    static std::string ByPath(const std::string& socket) {
        return "pci-0000:00:14.0-usb-0:" + socket + ":1.0-port0";
    }
    std::string IdPath(const std::string& product, const std::string& serial) const {
        return roots.serialById + "/" + ById(product, serial);
    }
    std::string SocketPath(const std::string& socket) const {
        return roots.serialByPath + "/" + ByPath(socket);
    }

    // Plugs an adapter in; returns its pseudo-terminal, the test's end of the
    // line.
    PtyPair& Plug(const std::string& kernel, const std::string& socket, const std::string& product,
                  const std::string& serial) {
        namespace fs = std::filesystem;
        ptys.push_back(std::make_unique<PtyPair>());
        const fs::path usb = m_root / "sys/devices/usb1" / socket;
        const fs::path tty = usb / (socket + ":1.0") / kernel;
        fs::create_directories(tty);
        WriteAll((usb / "idVendor").string(), "0403\n");
        WriteAll((usb / "product").string(), product + "\n");
        if (!serial.empty()) WriteAll((usb / "serial").string(), serial + "\n");
        fs::create_directories(fs::path(roots.sysClassTty) / kernel);
        fs::create_directory_symlink(tty, fs::path(roots.sysClassTty) / kernel / "device");
        fs::create_symlink(ptys.back()->SlavePath(), fs::path(roots.dev) / kernel);
        fs::create_directories(roots.serialById);
        fs::create_directories(roots.serialByPath);
        // Two adapters of one model without serials share a by-id name: the
        // later one has it.
        PutLink("../../" + kernel, IdPath(product, serial));
        PutLink("../../" + kernel, SocketPath(socket));
        return *ptys.back();
    }
    // Pulls it out: links, node and sysfs entry go; its pseudo-terminal closes.
    void Unplug(const std::string& kernel, const std::string& socket, const std::string& product,
                const std::string& serial) {
        namespace fs = std::filesystem;
        fs::remove(IdPath(product, serial));
        fs::remove(SocketPath(socket));
        std::error_code ec;
        const fs::path node = fs::path(roots.dev) / kernel;
        const std::string slave = fs::read_symlink(node, ec).string();
        for (auto& p : ptys)
            if (p && p->SlavePath() == slave) p->CloseMaster();
        fs::remove(node);
        fs::remove_all(fs::path(roots.sysClassTty) / kernel);
        fs::remove_all(m_root / "sys/devices/usb1" / socket);
    }

private:
    static void PutLink(const std::string& target, const std::string& link) {
        namespace fs = std::filesystem;
        fs::create_symlink(target, link + ".new");
        fs::rename(link + ".new", link);  // as udev puts a link in place
    }

    std::filesystem::path m_root;

public:
    DiscoveryRoots roots;
    std::vector<std::unique_ptr<PtyPair>> ptys;
};

}  // namespace tarnwell::test
