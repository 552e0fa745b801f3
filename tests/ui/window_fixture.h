#pragma once
// The real Qt window on virtual ports: pseudo-terminals registered in a
// machine store of the test's own, a user store and data folder of its own,
// and the controls found by their identifiers.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data_logger_dialog.h"
#include "port_discovery.h"
#include "pty_pair.h"
#include "resource.h"
#include "temp_dir.h"

namespace tarnwell::test {

struct WindowFixture : ::testing::Test {
    TempDir dir;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::string> ports;
    DiscoveryRoots roots{dir.File("sys/class/tty"), dir.File("machine.reg")};
    std::unique_ptr<DataLoggerDialog> dlg;

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
        WriteAll(roots.machineStore, "REGEDIT4\n");
    }
    void TearDown() override {
        dlg.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }

    // Virtual ports registered in the machine store, as a user registers them;
    // a later call adds more.
    void Ports(int n) {
        namespace fs = std::filesystem;
        for (int i = 0; i < n; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            ports.push_back(dir.File("ttyV" + std::to_string(ports.size())));
            fs::create_symlink(ptys.back()->SlavePath(), ports.back());
        }
        std::string store = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
        for (size_t i = 0; i < ports.size(); ++i)
            store += "\"vport" + std::to_string(i) + "\"=\"" + ports[i] + "\"\n";
        // Replaced whole, as an editor saves it.
        WriteAll(roots.machineStore + ".new", store);
        fs::rename(roots.machineStore + ".new", roots.machineStore);
    }
    // Adds a key for `port` to the user's store.
    void StoreFor(const std::string& port, const std::string& values) {
        const std::string path = dir.File("config/tarnwell-datalogger/user.reg");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteAll(path, ReadAll(path) +
                           "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port +
                           "]\n" + values);
    }
    DataLoggerDialog& Open() {
        dlg = std::make_unique<DataLoggerDialog>(roots);
        dlg->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        dlg->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        return *dlg;
    }

    template <typename T>
    T* Get(int id) {
        T* w = dlg->findChild<T*>(QString::number(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    QTreeWidget* List() { return Get<QTreeWidget>(IDC_PORTLIST); }
    QString RowState(int row) { return List()->topLevelItem(row)->text(1); }
    QString Text(int id) { return Get<QLabel>(id)->text(); }
    QPushButton* Button() { return Get<QPushButton>(IDC_STARTSTOP); }
    PortLogger& Logger(int i) { return *dlg->Loggers()[static_cast<size_t>(i)]; }
    const PostingObserver& Row(int i) { return dlg->Row(static_cast<size_t>(i)); }

    // Moves a list's selection with the keyboard, as a user would.
    void Choose(int id, int index) {
        QComboBox* box = Get<QComboBox>(id);
        box->setFocus();
        while (box->currentIndex() < index) QTest::keyClick(box, Qt::Key_Down);
        while (box->currentIndex() > index) QTest::keyClick(box, Qt::Key_Up);
    }
    void SetFileName(const std::string& path) {
        QLineEdit* edit = Get<QLineEdit>(IDC_FILENAME);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, QString::fromStdString(path));
    }
    bool WaitFor(std::function<bool()> pred) { return QTest::qWaitFor(pred, 20000); }
};

}  // namespace tarnwell::test
