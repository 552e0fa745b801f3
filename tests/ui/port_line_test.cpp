// What the window hands the engine reaches the port: the data bits of a start
// from the window and of a port resumed from the store, the count of an
// appending port's file, and a stop that takes its time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <functional>

#include "data_logger_dialog.h"
#include "pty_pair.h"
#include "resource.h"
#include "temp_dir.h"
#include "termios_spy.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace res;
namespace fs = std::filesystem;

struct PortLine : ::testing::Test {
    TempDir dir;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::string> ports;
    DiscoveryRoots roots{dir.File("sys/class/tty"), dir.File("machine.reg")};
    std::unique_ptr<DataLoggerDialog> dlg;

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
        TermiosSpy::Reset();
    }
    void TearDown() override {
        TermiosSpy::Reset();
        dlg.reset();
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    // Virtual ports registered in the machine store, as a user registers them.
    void Ports(int n) {
        std::string store = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
        for (int i = 0; i < n; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            ports.push_back(dir.File("ttyV" + std::to_string(i)));
            fs::create_symlink(ptys.back()->SlavePath(), ports.back());
            store += "\"vport" + std::to_string(i) + "\"=\"" + ports.back() + "\"\n";
        }
        WriteAll(roots.machineStore, store);
    }
    void StoreFor(const std::string& port, const std::string& values) {
        const std::string path = dir.File("config/tarnwell-datalogger/user.reg");
        fs::create_directories(fs::path(path).parent_path());
        WriteAll(path, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port +
                           "]\n" + values);
    }
    void Open() {
        dlg = std::make_unique<DataLoggerDialog>(roots);
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    }
    template <typename T>
    T* Get(int id) {
        T* w = dlg->findChild<T*>(QString::number(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    QPushButton* Button() { return Get<QPushButton>(IDC_STARTSTOP); }
    QString Text(int id) { return Get<QLabel>(id)->text(); }
    QString RowState(int row) { return Get<QTreeWidget>(IDC_PORTLIST)->topLevelItem(row)->text(1); }
    PortLogger& Logger(int i) { return *dlg->Loggers()[static_cast<size_t>(i)]; }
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
    // The data bits of the last line state asked of port `i`; 0 when none was.
    unsigned AskedDataBits(int i) {
        const auto asked = TermiosSpy::RequestedCflags(ptys[static_cast<size_t>(i)]->SlavePath());
        return asked.empty() ? 0 : DataBitsOf(asked.back());
    }
};

// A pty forces CS8 whatever it is asked, so what was asked of it is checked.
TEST_F(PortLine, DataBitsReachTheLineFromTheWindow) {
    Ports(1);
    Open();
    SetFileName(dir.File("log.txt"));
    Choose(IDC_DATABITS, 1);  // 6
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_EQ(RowState(0), "[Started]");
    EXPECT_EQ(AskedDataBits(0), 6u);
    Choose(IDC_DATABITS, 2);  // 7, on the running port
    EXPECT_EQ(AskedDataBits(0), 7u);
    EXPECT_EQ(Logger(0).Settings().dataBits, 2);
}

TEST_F(PortLine, DataBitsReachTheLineForAPortResumedFromTheStore) {
    Ports(2);
    StoreFor(ports[0], "\"logging\"=dword:00000001\n\"file\"=\"" + dir.File("a.txt") +
                           "\"\n\"databits\"=dword:00000000\n\"parity\"=dword:00000000\n"
                           "\"stopbits\"=dword:00000000\n\"flowctrl\"=dword:00000000\n");
    WriteAll(dir.File("config/tarnwell-datalogger/user.reg"),
             ReadAll(dir.File("config/tarnwell-datalogger/user.reg")) +
                 "\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + ports[1] +
                 "]\n\"logging\"=dword:00000001\n\"file\"=\"" + dir.File("b.txt") +
                 "\"\n\"databits\"=dword:00000002\n");
    Open();
    ASSERT_EQ(RowState(0), "[Started]");
    ASSERT_EQ(RowState(1), "[Started]");
    EXPECT_EQ(AskedDataBits(0), 5u);
    EXPECT_EQ(AskedDataBits(1), 7u);
}

// While an appending port logs, "Total bytes in file" counts on from the
// file's size; the bytes received count from what arrived.
TEST_F(PortLine, AnAppendingPortCountsOnFromTheFileSize) {
    Ports(1);
    const std::string file = dir.File("kept.txt");
    WriteAll(file, std::string(1000, 'k'));
    Open();
    SetFileName(file);
    Get<QCheckBox>(IDC_APPEND)->click();
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_EQ(RowState(0), "[Started]");
    ptys[0]->Send("0123456789");
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_BYTESINFILE) == "1010 bytes"; }))
        << Text(IDC_BYTESINFILE).toStdString();
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "10 bytes");
    ptys[0]->Send("abc");
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_BYTESINFILE) == "1013 bytes"; }));
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "13 bytes");
}

// A stop whose worker is slow to end (its driver is slow to answer) keeps the
// window dispatching; a second stop, a start and a quit that arrive meanwhile
// are not acted on.
TEST_F(PortLine, InputDuringAStopIsNotActedOnTwice) {
    Ports(1);
    const std::string fifo = dir.File("slow.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Open();
    SetFileName(fifo);
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    ptys[0]->Send("some data");
    ASSERT_TRUE(WaitFor([&] { return Logger(0).BytesInFile() == 9; }));
    // The worker's last look at the input queue, as it ends, waits.
    TermiosSpy::Hold(ptys[0]->SlavePath(), FIONREAD);

    bool askedToQuit = false;
    int tries = 0;
    QTimer meddler;
    QObject::connect(&meddler, &QTimer::timeout, [&] {
        if (++tries == 3) {
            QTest::keyClick(Get<QTreeWidget>(IDC_PORTLIST), Qt::Key_Return);  // a second stop
            QTest::mouseClick(Button(), Qt::LeftButton);
            dlg->close();  // and a quit
            askedToQuit = QApplication::activeModalWidget() != nullptr;
            TermiosSpy::Release();
        }
    });
    meddler.start(50);
    QTest::mouseClick(Button(), Qt::LeftButton);  // the stop
    meddler.stop();
    TermiosSpy::Release();
    EXPECT_GE(tries, 3) << "the window kept dispatching while the stop waited";
    EXPECT_FALSE(askedToQuit);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(RowState(0), "[Stopped]");
    EXPECT_EQ(Logger(0).Logging(), 0);
    EXPECT_FALSE(Logger(0).IsOpen());
    EXPECT_EQ(Text(IDC_STATUS), "Logging stopped");
    char buf[64];
    EXPECT_EQ(::read(reader, buf, sizeof buf), 9);
    ::close(reader);
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(0), "[Error]") << "a FIFO without a reader cannot be opened";
}

}  // namespace
}  // namespace tarnwell
