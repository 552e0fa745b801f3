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
#include "window_fixture.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace res;
namespace fs = std::filesystem;

struct PortLine : WindowFixture {
    void SetUp() override {
        WindowFixture::SetUp();
        TermiosSpy::Reset();
    }
    void TearDown() override {
        TermiosSpy::Reset();
        WindowFixture::TearDown();
    }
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
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_BYTESINFILE) == "1 010 bytes"; }))
        << Text(IDC_BYTESINFILE).toStdString();
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "10 bytes");
    ptys[0]->Send("abc");
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_BYTESINFILE) == "1 013 bytes"; }));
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
    EXPECT_EQ(Logger(0).LoggingWanted(), 0);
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
