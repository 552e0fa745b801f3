// The real window driven through QTest input, with virtual ports on
// pseudo-terminals and stores of the test's own.
#include "data_logger_dialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "dialog_layout.h"
#include "eliding_label.h"
#include "program_folders.h"
#include "promotion_panel.h"
#include "pty_pair.h"
#include "resource.h"
#include "temp_dir.h"
#include "url_catcher.h"
#include "usb_tree.h"
#include "window_fixture.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace res;
namespace fs = std::filesystem;

// Runs `answer` on the next modal window other than the main one, from inside
// that window's own event loop.
void AnswerNextModal(QWidget* mainWindow, std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, mainWindow, answer] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != mainWindow) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start();
}

void AnswerQuit(QWidget* mainWindow, QMessageBox::StandardButton button, QString* text = nullptr) {
    AnswerNextModal(mainWindow, [button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        if (text) *text = box->windowTitle() + "|" + box->text();
        box->button(button)->click();
    });
}

struct Window : WindowFixture {
    // A key as the window system delivers it: to the window that has the
    // keyboard (an open drop-down list's, or the main one), through the
    // shortcut map, then to that window's focus widget.
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = {}) {
        QWidget* w = QApplication::activePopupWidget();
        QTest::keyClick((w ? w : dlg.get())->windowHandle(), key, mods);
    }
    void Type(const char* text) {
        for (const char* c = text; *c; ++c) QTest::keyClick(dlg->windowHandle(), *c);
    }
    QWidget* Focus() {
        QWidget* f = QApplication::focusWidget();
        return f && qobject_cast<QComboBox*>(f->parentWidget()) ? f->parentWidget() : f;
    }
    ElidingLabel* Status() { return Get<ElidingLabel>(IDC_STATUS); }
    // A kernel serial port in the test's own class tree. Its device node does
    // not exist, so an attempt to open it fails harmlessly.
    void KernelPort(const std::string& name) {
        fs::create_directories(dir.Path() / "devices" / name);
        fs::create_directories(fs::path(roots.sysClassTty) / name);
        fs::create_directory_symlink(dir.Path() / "devices" / name,
                                     fs::path(roots.sysClassTty) / name / "device");
    }
    void ClickRow(int row) {
        QTreeWidget* list = List();
        const QRect r = list->visualItemRect(list->topLevelItem(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    }
};

TEST_F(Window, InitialisationMatchesTheTemplate) {
    Ports(2);
    Open();
    EXPECT_EQ(dlg->windowTitle(), "Tarnwell RS232 DataLogger Ver. 1.0");
    EXPECT_EQ(dlg->size(), dlg->DluRect(0, 0, kDialogWidth, kDialogHeight).size());
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize()) << "fixed size";
    EXPECT_FALSE(dlg->windowIcon().isNull());
    // Every control of the template, at its rectangle, hidden where it is.
    for (const DialogItem& item : kDialogItems) {
        const int id = item.kind == ItemKind::Picture ? item.image : item.id;
        if (id == IDC_STATIC) continue;
        QWidget* w = Get<QWidget>(id);
        ASSERT_NE(w, nullptr) << id;
        const bool combo = item.kind == ItemKind::ComboBox || item.kind == ItemKind::DropDownList;
        EXPECT_EQ(w->geometry(),
                  dlg->DluRect(item.x, item.y, item.cx, combo ? kComboFieldHeight : item.cy))
            << id;
        EXPECT_EQ(w->isVisible(), !(item.flags & kHidden)) << id;
        if (id == IDB_HEADER) {
            EXPECT_EQ(w->geometry().right() + 1, dlg->width()) << "edge to edge";
        }
        // Texts that the window does not write itself ("Static" it always does).
        const bool ownText = item.kind == ItemKind::Label || item.kind == ItemKind::PushButton ||
                             item.kind == ItemKind::CheckBox;
        if (ownText && std::string(item.text) != "Static") {
            EXPECT_EQ(w->property("text").toString(), item.text) << id;
        }
    }

    // The lists hold the entries of the window's logic (their texts are
    // checked there), each at its start entry.
    for (const ChoiceList& c : ChoiceLists()) {
        QComboBox* box = Get<QComboBox>(c.id);
        QStringList got, want;
        for (int i = 0; i < box->count(); ++i) got << box->itemText(i);
        for (const char* e : c.entries) want << e;
        EXPECT_EQ(got, want) << c.id;
        EXPECT_EQ(box->currentIndex(), c.start) << c.id;
    }
    EXPECT_TRUE(Get<QComboBox>(IDC_BAUDRATE)->isEditable());
    EXPECT_FALSE(Get<QComboBox>(IDC_PARITY)->isEditable());

    // Two equal columns that fill nine tenths of the list: no scroll bar.
    const int client = List()->viewport()->width();
    EXPECT_EQ(List()->columnWidth(0), List()->columnWidth(1));
    EXPECT_LE(2 * List()->columnWidth(0), client);
    EXPECT_GE(2 * List()->columnWidth(0), client * 88 / 100) << client;
    EXPECT_TRUE(List()->isHeaderHidden());

    ASSERT_EQ(List()->topLevelItemCount(), 2);
    EXPECT_EQ(List()->topLevelItem(0)->text(0), "vport0") << "the name it is registered under";
    EXPECT_EQ(RowState(0), "[Stopped]");
    EXPECT_TRUE(List()->selectedItems().isEmpty()) << "no row is highlighted at first";
    EXPECT_TRUE(Row(0).IsShown());
    EXPECT_FALSE(Row(1).IsShown());

    EXPECT_EQ(Get<QLineEdit>(IDC_FILENAME)->text().toStdString(),
              DefaultOutputFile(LogFolder(), ports[0]));
    EXPECT_TRUE(fs::is_directory(LogFolder()));
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "0 bytes");
    // The default file lies in the build tree, where earlier runs may have logged.
    std::error_code ec;
    const auto kept = fs::file_size(DefaultOutputFile(LogFolder(), ports[0]), ec);
    EXPECT_EQ(Text(IDC_BYTESINFILE).toStdString(), BytesText(ec ? 0 : int64_t(kept)));
    EXPECT_EQ(Text(IDC_STATUS), "Ready to start");
    EXPECT_EQ(Button()->text(), "Start logging");
    EXPECT_TRUE(Button()->isEnabled());
    EXPECT_FALSE(Get<QCheckBox>(IDC_APPEND)->isChecked());

    for (int id : {IDC_HELPBUTTON, IDC_MAKERLINK, IDC_HIDE, IDC_PRODUCTTITLE, IDC_PRODUCTTEXT,
                   IDC_READMORE, IDB_PROMOTION})
        EXPECT_FALSE(Get<QWidget>(id)->isVisible()) << id;

    EXPECT_EQ(QApplication::focusWidget(), List());
    // Tab walks the visible controls in the template's order.
    const int order[] = {IDC_PORTLIST,    IDC_FILENAME, IDC_BROWSE,  IDC_STARTSTOP,
                         IDC_BAUDRATE,    IDC_DATABITS, IDC_PARITY,  IDC_STOPBITS,
                         IDC_FLOWCONTROL, IDC_APPEND,   IDC_PORTLIST};
    for (size_t i = 1; i < std::size(order); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        if (qobject_cast<QComboBox*>(focus->parentWidget())) focus = focus->parentWidget();
        EXPECT_EQ(focus->objectName().toStdString(), std::to_string(order[i]));
    }
}

TEST_F(Window, StoredSettingsOfTheFirstPortAreShown) {
    Ports(2);
    WriteAll(dir.File("kept.txt"), std::string(68000, 'k'));
    StoreFor(dir.File("ttyV0"),
             "\"baudrate\"=dword:00004b00\n\"databits\"=dword:00000002\n\"parity\"=dword:00000002\n"
             "\"stopbits\"=dword:00000002\n\"flowctrl\"=dword:00000000\n"
             "\"file\"=\"" +
                 dir.File("kept.txt") + "\"\n");
    Open();
    EXPECT_EQ(Get<QComboBox>(IDC_DATABITS)->currentText(), "7");
    EXPECT_EQ(Get<QComboBox>(IDC_PARITY)->currentText(), "Even");
    EXPECT_EQ(Get<QComboBox>(IDC_STOPBITS)->currentText(), "2");
    EXPECT_EQ(Get<QComboBox>(IDC_FLOWCONTROL)->currentText(), "None");
    EXPECT_EQ(Get<QComboBox>(IDC_BAUDRATE)->currentText(), "19200") << "the field shows the rate";
    EXPECT_EQ(Get<QComboBox>(IDC_BAUDRATE)->currentIndex(), 8) << "and the list its entry";
    EXPECT_EQ(Get<QLineEdit>(IDC_FILENAME)->text().toStdString(), dir.File("kept.txt"))
        << "a stored name is never replaced by the default";
    EXPECT_EQ(Text(IDC_BYTESINFILE), "68 000 bytes") << "what the stopped port's file holds";
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "0 bytes");
}

TEST_F(Window, SelectingAnotherRowShowsThatPort) {
    Ports(2);
    StoreFor(dir.File("ttyV1"),
             "\"databits\"=dword:00000007\n\"append\"=dword:00000001\n"
             "\"file\"=\"" +
                 dir.File("one.txt") + "\"\n");
    Open();
    ClickRow(1);
    EXPECT_EQ(dlg->SelectedIndex(), 1);
    EXPECT_FALSE(Row(0).IsShown());
    EXPECT_TRUE(Row(1).IsShown());
    QLineEdit* file = Get<QLineEdit>(IDC_FILENAME);
    EXPECT_EQ(file->text().toStdString(), dir.File("one.txt"));
    EXPECT_EQ(file->cursorPosition(), file->text().size()) << "the end of the path is in view";
    EXPECT_TRUE(Get<QCheckBox>(IDC_APPEND)->isChecked());
    EXPECT_EQ(Get<QComboBox>(IDC_DATABITS)->currentIndex(), 3) << "index 7: the default, 8";
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "0 bytes");

    ClickRow(1);  // the row already shown: nothing changes
    EXPECT_EQ(dlg->SelectedIndex(), 1);

    // The start takes the default that the list shows.
    QTest::keyClick(List(), Qt::Key_Return);
    EXPECT_EQ(RowState(1), "[Started]");
    EXPECT_TRUE(Logger(1).IsOpen());
    QTest::keyClick(List(), Qt::Key_Return);
    EXPECT_FALSE(Logger(1).IsOpen());

    // Clearing the file name disables Start at once and empties the logger's name.
    SetFileName("");
    EXPECT_FALSE(Button()->isEnabled());
    EXPECT_EQ(Logger(1).OutputFileName(), "");
}

TEST_F(Window, StartLogsToTheFileAndStopReturnsTheRowToGrey) {
    Ports(2);
    Open();
    const std::string file = dir.File("log.txt");
    SetFileName(file);
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(0), "[Started]");
    EXPECT_EQ(Button()->text(), "Stop logging");
    EXPECT_FALSE(Get<QLineEdit>(IDC_FILENAME)->isEnabled());
    EXPECT_FALSE(Get<QPushButton>(IDC_BROWSE)->isEnabled());
    EXPECT_FALSE(Get<QCheckBox>(IDC_APPEND)->isEnabled());
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_STATUS) == "Logging started"; }));

    ptys[0]->Send("hello, window");
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_BYTESINFILE) == "13 bytes"; }));
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "13 bytes");

    // The logging row is painted in the normal colour, the stopped one in grey.
    const auto darkest = [&](int row) {
        List()->viewport()->repaint();
        const QImage img = List()->viewport()->grab().toImage();
        QRect r = List()->visualItemRect(List()->topLevelItem(row));
        r.setLeft(r.left() + 24);  // past the icon
        int dark = 255;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x < r.right() && x < img.width(); ++x)
                dark = std::min(dark, qGray(img.pixel(x, y)));
        return dark;
    };
    EXPECT_LT(darkest(0), 0x50);
    EXPECT_GE(darkest(1), 0x70);

    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(0), "[Stopped]");
    EXPECT_EQ(Button()->text(), "Start logging");
    EXPECT_EQ(Text(IDC_STATUS), "Logging stopped");
    EXPECT_EQ(Text(IDC_BYTESINFILE), "13 bytes") << "the statistics keep their last values";
    EXPECT_TRUE(Get<QLineEdit>(IDC_FILENAME)->isEnabled());
    EXPECT_FALSE(Logger(0).IsOpen());
    EXPECT_GE(darkest(0), 0x70);
    EXPECT_EQ(ReadAll(file), "hello, window");
}

TEST_F(Window, StartIntoAMissingFolder) {
    Ports(1);
    Open();
    SetFileName(dir.File("missing/folder/log.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(0), "[Error]");
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_STATUS) == "Unable open file: no such folder"; }))
        << Text(IDC_STATUS).toStdString();
    EXPECT_TRUE(Status()->HoverText().contains("does not exist"))
        << Status()->HoverText().toStdString();
    EXPECT_EQ(Button()->text(), "Start logging");
    EXPECT_EQ(Logger(0).LoggingWanted(), 0);
    EXPECT_FALSE(Logger(0).IsOpen());
}

TEST_F(Window, StatusReportsMarkRows) {
    Ports(2);
    Open();
    dlg->PostMessage(WM_PORT_STATUS, 1, kPortOpenError);
    dlg->PostMessage(WM_PORT_STATUS, 0, kPortStarted);
    EXPECT_TRUE(WaitFor([&] { return RowState(1) == "[Error]"; }));
    QApplication::processEvents();
    EXPECT_EQ(RowState(0), "[Stopped]") << "code 1 changes no row";
    EXPECT_EQ(Text(IDC_STATUS), "Ready to start") << "a report for another row";
    dlg->PostMessage(WM_PORT_STATUS, 7, kPortOpenError);  // no such row: ignored
    QApplication::processEvents();
    ASSERT_EQ(List()->topLevelItemCount(), 2);
    EXPECT_EQ(RowState(0), "[Stopped]");
    EXPECT_EQ(RowState(1), "[Error]");
    EXPECT_EQ(Text(IDC_STATUS), "Ready to start");
}

TEST_F(Window, LineSettingsApplyToTheRunningPortAtOnce) {
    Ports(1);
    Open();
    SetFileName(dir.File("log.txt"));
    List()->setFocus();
    QTest::keyClick(List(), Qt::Key_Return);
    ASSERT_TRUE(Logger(0).IsOpen());
    EXPECT_EQ(ptys[0]->State().baud, 9600u);
    EXPECT_TRUE(ptys[0]->State().crtscts);

    Choose(IDC_BAUDRATE, 12);
    EXPECT_EQ(ptys[0]->State().baud, 115200u);
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 115200);
    Choose(IDC_DATABITS, 0);
    EXPECT_EQ(Logger(0).Settings().dataBits, 0) << "5 data bits stored as index 0";
    Choose(IDC_PARITY, 3);
    EXPECT_TRUE(ptys[0]->State().parodd && ptys[0]->State().cmspar);
    Choose(IDC_DATABITS, 3);
    Choose(IDC_STOPBITS, 2);
    EXPECT_TRUE(ptys[0]->State().cstopb);
    Choose(IDC_FLOWCONTROL, 1);
    EXPECT_TRUE(ptys[0]->State().ixon);
    EXPECT_FALSE(ptys[0]->State().crtscts);
    EXPECT_EQ(RowState(0), "[Started]");
    const PortSettings& s = Logger(0).Settings();
    EXPECT_EQ(std::vector<int>({s.bitsPerSecond, s.dataBits, s.parity, s.stopBits, s.flowControl}),
              std::vector<int>({115200, 3, 3, 2, 1}));
}

TEST_F(Window, SettingsOfAStoppedPortAreUsedAtItsNextStart) {
    Ports(1);
    Open();
    SetFileName(dir.File("log.txt"));
    Choose(IDC_BAUDRATE, 8);  // 19200
    Choose(IDC_STOPBITS, 2);
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 19200);
    EXPECT_FALSE(Logger(0).IsOpen());
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(ptys[0]->State().baud, 19200u);
    EXPECT_TRUE(ptys[0]->State().cstopb);
}

TEST_F(Window, EnterTogglesAndNeverCloses) {
    Ports(1);
    Open();
    SetFileName(dir.File("log.txt"));
    List()->setFocus();
    QTest::keyClick(List(), Qt::Key_Return);
    EXPECT_EQ(Logger(0).LoggingWanted(), 1);
    QTest::keyClick(List(), Qt::Key_Enter);
    EXPECT_EQ(Logger(0).LoggingWanted(), 0);
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(Window, EscAndCloseAskAndNoKeepsEverythingRunning) {
    Ports(1);
    Open();
    SetFileName(dir.File("log.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    for (int way = 0; way < 2; ++way) {
        QString asked;
        AnswerQuit(dlg.get(), QMessageBox::No, &asked);
        if (way == 0)
            QTest::keyClick(dlg.get(), Qt::Key_Escape);
        else
            dlg->close();
        EXPECT_EQ(asked,
                  "Data Logger|Do you really want to quit? All logging tasks will be halted.");
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_TRUE(Logger(0).IsOpen());
    }
    // The start was stored when it was made; the quit that was refused adds nothing.
    const std::string stored = ReadAll(dir.File("config/tarnwell-datalogger/user.reg"));
    EXPECT_NE(stored.find("\"logging\"=dword:00000001"), std::string::npos) << stored;
    ptys[0]->Send("still logging");
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_BYTESINFILE) == "13 bytes"; }));
}

TEST_F(Window, YesSavesEveryPortAndARestartResumesLogging) {
    Ports(2);
    Open();
    const std::string file = dir.File("resumed.txt");
    SetFileName(file);
    Get<QCheckBox>(IDC_APPEND)->click();
    QTest::mouseClick(Button(), Qt::LeftButton);
    ptys[0]->Send("first run;");
    ASSERT_TRUE(WaitFor([&] { return Logger(0).BytesInFile() == 10; }));
    AnswerQuit(dlg.get(), QMessageBox::Yes);
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    for (auto& l : dlg->Loggers()) EXPECT_EQ(l, nullptr) << "every logger destroyed";
    const std::string store = ReadAll(dir.File("config/tarnwell-datalogger/user.reg"));
    EXPECT_NE(store.find("ttyV0]\n\"logging\"=dword:00000001\n"), std::string::npos) << store;
    EXPECT_NE(store.find("ttyV1]\n\"logging\"=dword:00000000\n"), std::string::npos) << store;

    dlg.reset();
    Open();
    EXPECT_EQ(RowState(0), "[Started]");
    EXPECT_EQ(RowState(1), "[Stopped]");
    EXPECT_EQ(Button()->text(), "Stop logging");
    ptys[0]->Send("second run");
    EXPECT_TRUE(WaitFor([&] { return Logger(0).BytesInFile() == 20; }));
    EXPECT_EQ(ReadAll(file), "first run;second run");
}

// A shutdown while the quit question is open still saves, stops and ends.
TEST_F(Window, ShutdownWhileTheQuestionIsOpen) {
    Ports(1);
    Open();
    SetFileName(dir.File("log.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    AnswerNextModal(dlg.get(), [&](QWidget*) { dlg->QuitWithoutAsking(); });
    QTest::keyClick(dlg.get(), Qt::Key_Escape);  // returns once the question has closed
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->Loggers()[0], nullptr);
    EXPECT_NE(
        ReadAll(dir.File("config/tarnwell-datalogger/user.reg")).find("\"logging\"=dword:00000001"),
        std::string::npos);
}

TEST_F(Window, F1OpensTheHelpWithoutModifiersOnly) {
    Ports(1);
    Open();
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    QTest::keyClick(dlg.get(), Qt::Key_F1, Qt::ShiftModifier);
    QTest::keyClick(dlg.get(), Qt::Key_F1, Qt::ControlModifier);
    EXPECT_TRUE(catcher.urls.empty());
    QTest::keyClick(List(), Qt::Key_F1);
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_TRUE(catcher.urls[0].toLocalFile().endsWith("/data_logger.html"));
}

// With no program to show web pages the desktop's open fails, as xdg-open's
// does: the window says where the manual is.
TEST_F(Window, F1WithoutABrowserSaysWhereTheManualIs) {
    Ports(1);
    Open();
    QObject refusing;  // it has no slot to open the URL with
    QDesktopServices::setUrlHandler("file", &refusing, "open");
    QString said;
    AnswerNextModal(dlg.get(), [&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        said = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    QTest::keyClick(List(), Qt::Key_F1);
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_TRUE(said.contains(QString::fromStdString(HelpFilePath()))) << said.toStdString();
    EXPECT_TRUE(dlg->isVisible());
}

// xdg-open without a browser to run says "no method available" and exits 3,
// after the open itself has long returned: the window hears it and says where
// the manual is. An opener that shows the page is left to it. The test's
// opener, first in PATH, answers as xdg-open does and notes what it was given.
TEST_F(Window, F1SaysWhereTheManualIsWhenTheDesktopOpenerFails) {
    Ports(1);
    Open();
    const std::string bin = dir.File("bin"), given = dir.File("given");
    fs::create_directories(bin);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    const auto opener = [&](int exitCode) {
        WriteAll(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" > '" + given + "'\nexit " +
                                        std::to_string(exitCode) + "\n");
        fs::permissions(bin + "/xdg-open",
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::remove(given);
    };
    const std::string url =
        QUrl::fromLocalFile(QString::fromStdString(HelpFilePath())).toString().toStdString();

    opener(0);
    QTest::keyClick(List(), Qt::Key_F1);
    EXPECT_TRUE(WaitFor([&] { return ReadAll(given) == url + "\n"; })) << ReadAll(given);
    QTest::qWait(300);  // time for an answer that must not come
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the page is shown: nothing to say";

    opener(3);
    QString said;
    AnswerNextModal(dlg.get(), [&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        said = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    QTest::keyClick(List(), Qt::Key_F1);
    EXPECT_TRUE(WaitFor([&] { return !said.isEmpty(); }));
    EXPECT_TRUE(said.contains(QString::fromStdString(HelpFilePath()))) << said.toStdString();
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(Window, FileDialogCancelAndAccept) {
    Ports(1);
    Open();
    QLineEdit* edit = Get<QLineEdit>(IDC_FILENAME);
    const QString before = edit->text();
    QString filter;
    AnswerNextModal(dlg.get(), [&](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(fd, nullptr);
        filter = fd->selectedNameFilter();
        fd->reject();
    });
    QTest::mouseClick(Get<QPushButton>(IDC_BROWSE), Qt::LeftButton);
    EXPECT_EQ(filter, "Text Files (*.txt)");
    EXPECT_EQ(edit->text(), before);
    EXPECT_EQ(edit->cursorPosition(), before.size());

    const QString chosen = QString::fromStdString(dir.File("chosen"));
    AnswerNextModal(dlg.get(), [&](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(fd, nullptr);
        // Type the name as a user would and confirm it.
        auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(chosen);
        QTest::keyClick(name, Qt::Key_Return);
        if (fd->isVisible()) fd->reject();  // never leave the test hanging
    });
    QTest::mouseClick(Get<QPushButton>(IDC_BROWSE), Qt::LeftButton);
    EXPECT_EQ(edit->text(), chosen + ".txt") << "the default extension is added";
    EXPECT_EQ(Logger(0).OutputFileName(), (chosen + ".txt").toStdString());
    EXPECT_TRUE(Button()->isEnabled());
}

// The controls of a port: none takes input while there is no port.
const int kPortControls[] = {IDC_FILENAME, IDC_BROWSE, IDC_APPEND,   IDC_BAUDRATE,
                             IDC_DATABITS, IDC_PARITY, IDC_STOPBITS, IDC_FLOWCONTROL};

// Choosing an existing file with Append on adds to it: there is nothing to
// replace, so nothing to confirm.
TEST_F(Window, TheFileDialogAsksBeforeReplacingOnlyWithoutAppend) {
    Ports(1);
    Open();
    WriteAll(dir.File("old.txt"), "kept");
    const QString existing = QString::fromStdString(dir.File("old.txt"));
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "overwrite");
        if (append) Get<QCheckBox>(IDC_APPEND)->click();
        QString asked;
        AnswerNextModal(dlg.get(), [&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(fd, nullptr);
            auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(existing);
            // The question opens inside the file dialog's accept: Yes to it.
            QTimer question;
            question.setInterval(10);
            QObject::connect(&question, &QTimer::timeout, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    question.stop();
                    asked = box->text();
                    box->button(QMessageBox::Yes)->click();
                }
            });
            question.start();
            QTest::keyClick(name, Qt::Key_Return);
            question.stop();
            if (fd->isVisible()) fd->reject();  // never leave the test hanging
        });
        QTest::mouseClick(Get<QPushButton>(IDC_BROWSE), Qt::LeftButton);
        EXPECT_EQ(asked.isEmpty(), append) << asked.toStdString();
        EXPECT_EQ(Get<QLineEdit>(IDC_FILENAME)->text(), existing);
    }
    EXPECT_EQ(ReadAll(dir.File("old.txt")), "kept");
}

// The one choice that changes what reaches the log says so where it is made.
TEST_F(Window, TheFlowListSaysWhatXonXoffTakesOutOfTheLog) {
    Ports(1);
    Open();
    const QString hover = Get<QComboBox>(IDC_FLOWCONTROL)->toolTip();
    const std::string manual = ReadAll(HelpFilePath());
    for (const char* word : {"Xon\\Xoff", "0x11", "0x13", "never reach the log"}) {
        EXPECT_TRUE(hover.contains(word)) << word;
        EXPECT_NE(manual.find(word), std::string::npos) << word;
    }
}

TEST_F(Window, NoPortsGivesAnEmptyListAndLeavesEverythingAlone) {
    Open();
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_FALSE(Button()->isEnabled());
    for (int id : kPortControls) EXPECT_FALSE(Get<QWidget>(id)->isEnabled()) << id;
    QTest::keyClick(List(), Qt::Key_Return);
    SetFileName("typed");
    QTest::keyClick(Get<QComboBox>(IDC_PARITY), Qt::Key_Down);
    EXPECT_EQ(Get<QComboBox>(IDC_PARITY)->currentIndex(), 0);
    Get<QCheckBox>(IDC_APPEND)->click();
    EXPECT_TRUE(dlg->Loggers().empty());
    AnswerQuit(dlg.get(), QMessageBox::Yes);
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(fs::exists(dir.File("config/tarnwell-datalogger/user.reg")));
}

TEST_F(Window, PromotionPanelIsConfiguredAndStaysHidden) {
    Ports(16);  // enough rows to reach beneath the panel
    Open();
    auto* maker = Get<TextLabel>(IDC_MAKERLINK);
    auto* title = Get<TextLabel>(IDC_PRODUCTTITLE);
    auto* readMore = Get<TextLabel>(IDC_READMORE);
    auto* description = Get<QLabel>(IDC_PRODUCTTEXT);
    for (QWidget* w : std::initializer_list<QWidget*>{maker, title, readMore, description})
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
    for (auto* frame : dlg->findChildren<QGroupBox*>())
        if (frame->title() == "Also try Quenrith") {
            EXPECT_FALSE(frame->isVisible());
        }

    EXPECT_EQ(maker->Link(), TextLabel::LinkKind::Web);
    EXPECT_EQ(maker->LinkTarget(), kMakerProductsUrl);
    EXPECT_EQ(readMore->Link(), TextLabel::LinkKind::Web);
    EXPECT_EQ(readMore->LinkTarget(), kProductPageUrl);
    EXPECT_TRUE(QString(kProductPageUrl).contains(QRegularExpression("/products/[a-z]+/$")));
    EXPECT_FALSE(maker->NotifiesParent());
    EXPECT_EQ(maker->Description().weight, 700);
    EXPECT_EQ(title->Description().weight, 700);
    EXPECT_EQ(readMore->Description().weight, 400);
    EXPECT_EQ(readMore->Description().underline, 1);
    EXPECT_EQ(maker->TextColour(), 0xFF0000u);
    EXPECT_EQ(readMore->TextColour(), 0xFF0000u);
    EXPECT_NE(title->TextColour(), 0xFF0000u);
    ASSERT_TRUE(maker->HoverCursor() && readMore->HoverCursor());
    EXPECT_EQ(maker->HoverCursor()->shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(title->IsTransparent());
    EXPECT_TRUE(title->ExStyle() & WS_EX_TRANSPARENT);

    const QString text = description->text();
    EXPECT_EQ(text.size(), 274);
    EXPECT_EQ(text.left(38), QString(38, QChar(' ')));
    EXPECT_NE(text.at(38), QChar(' '));
    EXPECT_TRUE(text.contains("RS232/422/485"));

    // Hidden, they take no clicks: the list beneath them still does. The
    // promotion picture lies over the list's lower rows.
    const DialogItem* picture = nullptr;
    for (const DialogItem& item : kDialogItems)
        if (item.image == IDB_PROMOTION) picture = &item;
    ASSERT_NE(picture, nullptr);
    const QRect under = dlg->DluRect(picture->x, picture->y, picture->cx, picture->cy);
    int row = -1;
    for (int i = 1; i < List()->topLevelItemCount() && row < 0; ++i) {
        const QRect r = List()->visualItemRect(List()->topLevelItem(i));
        if (under.contains(List()->viewport()->mapTo(dlg.get(), r.center()))) row = i;
    }
    ASSERT_GT(row, 0) << "a row beneath the panel";
    ClickRow(row);
    EXPECT_EQ(dlg->SelectedIndex(), row);

    const QRect before = dlg->geometry();
    Get<QPushButton>(IDC_HIDE)->click();
    Get<QPushButton>(IDC_HIDE)->click();
    EXPECT_EQ(dlg->height(), before.height() - 266);
    EXPECT_EQ(dlg->width(), before.width());
    EXPECT_EQ(dlg->geometry().topLeft(), before.topLeft());
}

// A flood to the shown port: the window handles one WM_PORT_DATA at a time
// and still ends showing the true counts.
TEST_F(Window, StatisticsEndWithTheTrueCountsAfterAFlood) {
    Ports(1);
    Open();
    SetFileName(dir.File("flood.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    const std::string flood(2 << 20, 'f');
    std::thread sender([&] { ptys[0]->Send(flood); });
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_BYTESRECEIVED) == "2 097 152 bytes"; }));
    sender.join();
    EXPECT_EQ(Text(IDC_BYTESINFILE), "2 097 152 bytes");
}

// Enter in an open drop-down list only chooses its entry: on a stopped port it
// starts nothing, on a started one it stops nothing.
TEST_F(Window, EnterInAnOpenListOnlyChooses) {
    Ports(1);
    Open();
    SetFileName(dir.File("log.txt"));
    const int lists[] = {IDC_BAUDRATE, IDC_DATABITS, IDC_PARITY, IDC_STOPBITS, IDC_FLOWCONTROL};
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    for (const bool started : {true, false}) {
        for (const int id : lists) {
            SCOPED_TRACE(testing::Message() << id << (started ? " started" : " stopped"));
            QComboBox* box = Get<QComboBox>(id);
            box->setFocus();
            const int before = box->currentIndex();
            Key(Qt::Key_Down, Qt::AltModifier);
            ASSERT_TRUE(WaitFor([&] { return box->view()->isVisible(); }));
            Key(before == 0 ? Qt::Key_Down : Qt::Key_Up);
            Key(Qt::Key_Return);
            QApplication::processEvents();
            EXPECT_FALSE(box->view()->isVisible());
            EXPECT_EQ(box->currentIndex(), before == 0 ? 1 : before - 1) << "the entry is chosen";
            EXPECT_EQ(Logger(0).LoggingWanted(), started ? 1 : 0);
            EXPECT_EQ(Logger(0).IsOpen(), started);
            EXPECT_EQ(RowState(0), started ? "[Started]" : "[Stopped]");
        }
        // Enter on a closed list is the window's own command.
        if (started) {
            Key(Qt::Key_Return);
            ASSERT_EQ(Logger(0).LoggingWanted(), 0);
        }
    }
}

// What the baud field shows is what the port runs at: the field changes the
// port only when the user confirms a rate, with Enter or from the list.
TEST_F(Window, BaudFieldChangesThePortOnlyWhenConfirmed) {
    Ports(1);
    StoreFor(dir.File("ttyV0"), "\"baudrate\"=dword:00004b00\n");  // 19200
    Open();
    SetFileName(dir.File("log.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    QComboBox* baud = Get<QComboBox>(IDC_BAUDRATE);
    EXPECT_EQ(ptys[0]->State().baud, 19200u) << "the rate the field shows";
    EXPECT_EQ(baud->currentText(), "19200");

    // Tabbing through changes nothing.
    Get<QPushButton>(IDC_STARTSTOP)->setFocus();
    Key(Qt::Key_Tab);
    ASSERT_EQ(Focus(), baud);
    Key(Qt::Key_Tab);
    EXPECT_NE(Focus(), baud);
    EXPECT_EQ(ptys[0]->State().baud, 19200u);
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 19200);

    // A rate typed and left unconfirmed goes back to the port's rate.
    baud->setFocus();
    baud->lineEdit()->selectAll();
    Type("57600");
    Key(Qt::Key_Tab);
    EXPECT_EQ(baud->currentText(), "19200");
    EXPECT_EQ(ptys[0]->State().baud, 19200u);

    // Enter confirms it, and only that: the port keeps logging.
    baud->setFocus();
    baud->lineEdit()->selectAll();
    Type("57600");
    Key(Qt::Key_Return);
    EXPECT_EQ(ptys[0]->State().baud, 57600u);
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 57600);
    EXPECT_EQ(baud->currentIndex(), 11);
    EXPECT_EQ(Logger(0).LoggingWanted(), 1);
    EXPECT_TRUE(baud->toolTip().isEmpty());

    // A rate the list does not hold is a rate all the same: the device runs it.
    baud->lineEdit()->selectAll();
    Type("31250");
    Key(Qt::Key_Return);
    EXPECT_EQ(ptys[0]->State().baud, 31250u);
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 31250);
    EXPECT_EQ(baud->currentIndex(), -1);
    EXPECT_TRUE(baud->toolTip().isEmpty());

    // What is no rate says so and changes nothing.
    baud->lineEdit()->selectAll();
    Type("fast");
    Key(Qt::Key_Return);
    EXPECT_EQ(ptys[0]->State().baud, 31250u);
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 31250);
    EXPECT_TRUE(baud->toolTip().contains("\"fast\" is no baud rate"))
        << baud->toolTip().toStdString();
    EXPECT_NE(baud->lineEdit()->palette().color(QPalette::Base),
              Get<QComboBox>(IDC_PARITY)->palette().color(QPalette::Base))
        << "the field is marked";
    EXPECT_EQ(baud->currentText(), "fast") << "kept for correcting while the field has the focus";
    Key(Qt::Key_Tab);
    EXPECT_EQ(baud->currentText(), "31250");
    EXPECT_TRUE(baud->toolTip().isEmpty());
    EXPECT_EQ(Logger(0).LoggingWanted(), 1);

    // The next start uses what the field shows.
    QTest::mouseClick(Button(), Qt::LeftButton);
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(ptys[0]->State().baud, 31250u);
}

// A stored rate that the list lacks is shown, and used, as it stands.
TEST_F(Window, AStoredRateOutsideTheListIsTheOneUsed) {
    Ports(1);
    StoreFor(dir.File("ttyV0"), "\"baudrate\"=dword:00007a12\n");  // 31250
    Open();
    QComboBox* baud = Get<QComboBox>(IDC_BAUDRATE);
    EXPECT_EQ(baud->currentText(), "31250");
    EXPECT_EQ(baud->currentIndex(), -1);
    SetFileName(dir.File("log.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(0), "[Started]");
    EXPECT_EQ(ptys[0]->State().baud, 31250u);
}

// Values of a store edited by hand that no line can run with, or no list
// holds, are shown as the defaults and used as shown.
TEST_F(Window, OutOfRangeStoredValuesAreTheDefaults) {
    Ports(1);
    StoreFor(dir.File("ttyV0"),
             "\"baudrate\"=dword:ffffffff\n\"databits\"=dword:00000004\n\"parity\"=dword:00000005\n"
             "\"stopbits\"=dword:ffffffff\n\"flowctrl\"=dword:00000003\n");
    Open();
    EXPECT_EQ(Get<QComboBox>(IDC_BAUDRATE)->currentText(), "9600");
    for (const ChoiceList& c : ChoiceLists())
        EXPECT_EQ(Get<QComboBox>(c.id)->currentIndex(), c.start) << c.id;
    SetFileName(dir.File("log.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(0), "[Started]");
    EXPECT_EQ(ptys[0]->State().baud, 9600u);
}

// The counters after a restart: the emptied file and no bytes of this run yet;
// an appending start keeps both.
TEST_F(Window, AnOverwritingStartShowsTheEmptiedFileAtOnce) {
    Ports(1);
    Open();
    SetFileName(dir.File("log.txt"));
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "overwrite");
        if (append) Get<QCheckBox>(IDC_APPEND)->click();
        QTest::mouseClick(Button(), Qt::LeftButton);
        ptys[0]->Send("abc");
        ASSERT_TRUE(WaitFor([&] { return Text(IDC_BYTESINFILE) == "3 bytes"; }));
        QTest::mouseClick(Button(), Qt::LeftButton);
        QTest::mouseClick(Button(), Qt::LeftButton);  // starts again
        EXPECT_EQ(Text(IDC_BYTESINFILE), append ? "3 bytes" : "0 bytes");
        EXPECT_EQ(Text(IDC_BYTESINFILE).toStdString(),
                  std::to_string(fs::file_size(dir.File("log.txt"))) + " bytes");
        // This run's: from the start that emptied the file, on through one that appends.
        EXPECT_EQ(Text(IDC_BYTESRECEIVED), append ? "3 bytes" : "0 bytes");
        QTest::mouseClick(Button(), Qt::LeftButton);
    }
}

// A status too long for its line ends in "…" and is whole on hover.
TEST_F(Window, ALongStatusIsElidedAndWholeOnHover) {
    Ports(1);
    Open();
    const std::string folder = dir.File(std::string(60, 'f'));
    fs::create_directories(folder);
    const std::string full = folder + "/log.txt";
    fs::create_symlink("/dev/full", full);  // every write finds the disk full
    SetFileName(full);
    EXPECT_TRUE(Status()->HoverText().isEmpty()) << "a short status needs no hover";
    QTest::mouseClick(Button(), Qt::LeftButton);
    ptys[0]->Send("x");
    const QString message = QString::fromStdString("Disk full while accessing " + full + ".");
    ASSERT_TRUE(WaitFor([&] { return Text(IDC_STATUS) == message; }))
        << Text(IDC_STATUS).toStdString();
    EXPECT_TRUE(Status()->IsElided());
    EXPECT_EQ(Status()->HoverText(), message);
}

TEST_F(Window, RowsShowTheWholeDevicePathOnHover) {
    KernelPort("ttyTW7");
    Ports(1);
    Open();
    ASSERT_EQ(List()->topLevelItemCount(), 2);
    EXPECT_EQ(List()->topLevelItem(0)->toolTip(0), "/dev/ttyTW7");
    EXPECT_EQ(List()->topLevelItem(1)->toolTip(0).toStdString(), ports[0]);
    EXPECT_EQ(List()->topLevelItem(1)->toolTip(1).toStdString(), ports[0]);
}

// The start of a row's name tells the port, whatever the column cuts off: an
// adapter's kernel name and product, the name a virtual port is registered
// under. Its stable path, and what tells two of one model apart, are on hover.
TEST_F(Window, RowsBeginWithANameAPersonKnows) {
    UsbTree usb(dir.Path() / "machine");
    roots = usb.roots;
    usb.Plug("ttyUSB0", "1-1", "FT232R USB UART", "A1B2C3");
    usb.Plug("ttyUSB1", "1-5", "USB2.0-Serial", "");
    ptys.push_back(std::make_unique<PtyPair>());
    const std::string virtualPort = dir.File("ttyV0");
    fs::create_symlink(ptys.back()->SlavePath(), virtualPort);
    WriteAll(roots.machineStore,
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n\"vport0\"=\"" +
                 virtualPort + "\"\n");
    Open();
    struct Row {
        const char* name;
        const char* start;
        std::string path;
        const char* apart;
    };
    const Row rows[] = {
        {"ttyUSB0 FT232R USB UART", "ttyUSB0", usb.IdPath("FT232R USB UART", "A1B2C3"),
         "serial number A1B2C3"},
        {"ttyUSB1 USB2.0-Serial", "ttyUSB1", usb.SocketPath("1-5"), "USB socket 1-5"},
        {"vport0", "vport0", virtualPort, ""},
    };
    ASSERT_EQ(List()->topLevelItemCount(), static_cast<int>(std::size(rows)));
    const QFontMetrics fm(List()->font());
    const int room = List()->columnWidth(0) - List()->iconSize().width() - 8;
    for (int i = 0; i < List()->topLevelItemCount(); ++i) {
        const Row& want = rows[i];
        QTreeWidgetItem* item = List()->topLevelItem(i);
        EXPECT_EQ(item->text(0), want.name);
        const QString shown = fm.elidedText(item->text(0), List()->textElideMode(), room);
        EXPECT_TRUE(shown.startsWith(want.start)) << shown.toStdString();
        const QString hover = item->toolTip(0);
        EXPECT_TRUE(hover.startsWith(QString::fromStdString(want.path))) << hover.toStdString();
        EXPECT_TRUE(hover.contains(want.apart)) << hover.toStdString();
        EXPECT_EQ(Logger(i).PortName(), want.path) << "the store's key stays the path";
    }
}

// "Unable open port" with the system's reason, and what to do on hover.
TEST_F(Window, AFailedOpenSaysWhy) {
    Ports(3);
    const std::string plainFile = dir.File("not-a-port");
    WriteAll(plainFile, "");
    std::string store = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
    for (int i = 0; i < 3; ++i)
        store += "\"vport" + std::to_string(i) + "\"=\"" + ports[static_cast<size_t>(i)] + "\"\n";
    store += "\"gone\"=\"" + dir.File("ttyGone") + "\"\n\"file\"=\"" + plainFile + "\"\n";
    WriteAll(roots.machineStore, store);
    // 1,5 stop bits with 8 data bits: the line settings are refused.
    StoreFor(ports[1], "\"stopbits\"=dword:00000001\n");
    // Another program holds port 2.
    const int holder = ::open(ptys[2]->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    Open();
    ASSERT_EQ(List()->topLevelItemCount(), 5);

    struct Case {
        int row;
        const char* status;
        const char* hint;
    };
    const Case cases[] = {
        {1, "Unable open port: line settings refused: Invalid argument", "Choose other settings"},
        {2, "Unable open port: in use by another program", "Close it"},
        {3, "Unable open port: no such device", "check the cable"},
        {4, "Unable open port: not a serial port", "register a virtual port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ClickRow(c.row);
        SetFileName(dir.File("log" + std::to_string(c.row) + ".txt"));
        QTest::mouseClick(Button(), Qt::LeftButton);
        EXPECT_EQ(RowState(c.row), "[Error]");
        EXPECT_TRUE(WaitFor([&] { return Text(IDC_STATUS) == c.status; }))
            << Text(IDC_STATUS).toStdString();
        EXPECT_TRUE(Status()->HoverText().contains(c.hint)) << Status()->HoverText().toStdString();
    }
    ::close(holder);
    // Once the holder has gone, the same port starts, and its status is plain.
    ClickRow(2);
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_STATUS) == "Logging started"; }));
    EXPECT_TRUE(Status()->HoverText().isEmpty());

    if (::geteuid() != 0) {  // root opens any device
        ASSERT_EQ(::chmod(ptys[0]->SlavePath().c_str(), 0), 0);
        ClickRow(0);
        QTest::mouseClick(Button(), Qt::LeftButton);
        EXPECT_TRUE(WaitFor([&] {
            return Text(IDC_STATUS) == "Unable open port: permission denied";
        })) << Text(IDC_STATUS).toStdString();
        EXPECT_TRUE(Status()->HoverText().contains("dialout"));
    }
}

TEST_F(Window, AnEmptyListSaysWhatToDo) {
    Open();
    auto* hint = List()->findChild<QLabel*>("emptyListHint");
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isVisible());
    for (const char* word : {"No serial ports", "dialout", "virtual port", "F1", "Permissions"})
        EXPECT_TRUE(hint->text().contains(word)) << word;
    EXPECT_TRUE(List()->viewport()->rect().contains(hint->geometry()));

    dlg.reset();
    Ports(1);
    Open();
    EXPECT_FALSE(List()->findChild<QLabel*>("emptyListHint")->isVisible());
}

// The file dialog opens where the current file is, with its name, and what
// the toolkit keeps of it stays in the program's own settings folder.
TEST_F(Window, TheFileDialogOpensInTheFilesFolderWithItsName) {
    Ports(1);
    Open();
    fs::create_directories(dir.File("some/where"));
    for (const std::string& file :
         {dir.File("some/where/log.txt"), dir.File("some/where/new/x.txt")}) {
        SetFileName(file);
        QString opened, name;
        AnswerNextModal(dlg.get(), [&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(fd, nullptr);
            opened = fd->directory().absolutePath();
            auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(edit, nullptr);
            name = edit->text();
            fd->reject();
        });
        QTest::mouseClick(Get<QPushButton>(IDC_BROWSE), Qt::LeftButton);
        EXPECT_EQ(opened.toStdString(), dir.File("some/where")) << file;
        EXPECT_EQ(name.toStdString(), fs::path(file).filename().string());
    }
    EXPECT_FALSE(fs::exists(dir.File("config/QtProject.conf")));
    EXPECT_TRUE(fs::exists(dir.File("config/tarnwell-datalogger/QtProject.conf")));
}

// The row's menu starts and stops the port of the row it was opened on, as
// the Start/Stop button does, and says which of the two it does.
TEST_F(Window, TheRowMenuStartsAndStopsItsPort) {
    Ports(2);
    StoreFor(ports[1], "\"file\"=\"" + dir.File("menu.txt") + "\"\n");
    Open();
    QString entry;
    const auto rightClick = [&](int row) {
        QTimer::singleShot(0, [this, &entry] {
            auto* menu = dlg->findChild<QMenu*>("rowMenu");
            ASSERT_NE(menu, nullptr);
            entry = menu->actions().first()->text();
            QTest::keyClick(menu, Qt::Key_S);
        });
        const QPoint at = List()->visualItemRect(List()->topLevelItem(row)).center();
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, List()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(List()->viewport(), &click);
    };
    rightClick(1);
    EXPECT_EQ(entry, "&Start logging\tEnter");
    EXPECT_EQ(dlg->SelectedIndex(), 1);
    EXPECT_TRUE(Logger(1).IsOpen());
    EXPECT_EQ(RowState(1), "[Started]");
    EXPECT_EQ(Button()->text(), "Stop logging");
    rightClick(1);
    EXPECT_EQ(entry, "&Stop logging\tEnter");
    EXPECT_FALSE(Logger(1).IsOpen());
    EXPECT_EQ(RowState(1), "[Stopped]");
}

// The system's console is marked, and starting it asks first.
TEST_F(Window, TheConsoleIsMarkedAndAsksBeforeItStarts) {
    KernelPort("ttyTW0");
    fs::create_directories(fs::path(roots.sysClassTty) / "console");
    WriteAll((fs::path(roots.sysClassTty) / "console" / "active").string(), "tty0 ttyTW0\n");
    Ports(1);
    Open();
    ASSERT_EQ(List()->topLevelItemCount(), 2);
    const auto iconOf = [&](int row) { return List()->topLevelItem(row)->icon(0).cacheKey(); };
    EXPECT_EQ(List()->topLevelItem(0)->text(0), "ttyTW0") << "the name stays whole";
    EXPECT_TRUE(List()->topLevelItem(0)->toolTip(0).contains("system's console"));
    EXPECT_NE(iconOf(0), iconOf(1)) << "marked";
    EXPECT_FALSE(List()->topLevelItem(1)->toolTip(0).contains("console")) << "only the console";
    EXPECT_EQ(Logger(0).PortName(), "ttyTW0");
    SetFileName(dir.File("console.txt"));

    QString asked;
    AnswerNextModal(dlg.get(), [&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        asked = box->text();
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        box->button(QMessageBox::No)->click();
    });
    List()->setFocus();
    Key(Qt::Key_Return);  // a new user's first Enter
    EXPECT_TRUE(asked.startsWith("ttyTW0 is the system's console")) << asked.toStdString();
    EXPECT_EQ(RowState(0), "[Stopped]");
    EXPECT_EQ(Logger(0).LoggingWanted(), 0);
    EXPECT_FALSE(fs::exists(dir.File("console.txt"))) << "nothing was opened";

    // Yes starts it (its device node does not exist here, so the start fails).
    AnswerQuit(dlg.get(), QMessageBox::Yes);
    Key(Qt::Key_Return);
    EXPECT_EQ(RowState(0), "[Error]");
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_STATUS) == "Unable open port: no such device"; }));

    // Other ports start without a question.
    ClickRow(1);
    SetFileName(dir.File("log.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(1), "[Started]");
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// Ports registered or plugged in while the window runs, and ports that go.
TEST_F(Window, APortThatAppearsIsAddedAtTheEndWithItsStoredSettings) {
    Ports(1);
    Open();
    EXPECT_EQ(List()->topLevelItem(0)->toolTip(0).toStdString(), ports[0]) << "the full path";
    const std::string file = dir.File("appeared.txt");
    WriteAll(file, "kept;");
    StoreFor(dir.File("ttyV1"), "\"logging\"=dword:00000001\n\"file\"=\"" + file +
                                    "\"\n\"baudrate\"=dword:00004b00\n");
    Ports(1);
    ASSERT_TRUE(WaitFor([&] { return List()->topLevelItemCount() == 2; }));
    EXPECT_EQ(List()->topLevelItem(1)->text(0), "vport1");
    EXPECT_EQ(RowState(1), "[Started]");
    EXPECT_EQ(Row(1).ListIndex(), 1);
    EXPECT_FALSE(Row(1).IsShown());
    EXPECT_EQ(ptys[1]->State().baud, 19200u);
    ptys[1]->Send("new port");
    EXPECT_TRUE(WaitFor([&] { return ReadAll(file) == "kept;new port"; }))
        << "an automatic start keeps the file, the append flag off";
    EXPECT_EQ(Logger(0).PortName(), ports[0]) << "row 0 is still logger 0";
}

TEST_F(Window, AVanishedPortKeepsItsRowMarkedAbsent) {
    Ports(2);
    Open();
    ClickRow(1);
    SetFileName(dir.File("b.txt"));
    fs::remove(ports[1]);
    ASSERT_TRUE(WaitFor([&] { return RowState(1) == "[Absent]"; }));
    EXPECT_EQ(List()->topLevelItemCount(), 2);
    EXPECT_EQ(Logger(1).OutputFileName(), dir.File("b.txt")) << "its settings stay";
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(1), "[Error]") << "a start on an absent port fails as any failed open";
    PtyPair again;
    fs::create_symlink(again.SlavePath(), ports[1]);
    ASSERT_TRUE(WaitFor([&] { return RowState(1) == "[Stopped]"; }));
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(1), "[Started]");
    again.Send("back");
    EXPECT_TRUE(WaitFor([&] { return ReadAll(dir.File("b.txt")) == "back"; }));
}

TEST_F(Window, TheFirstPortToAppearIsShown) {
    Open();
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    Ports(1);
    ASSERT_TRUE(WaitFor([&] { return List()->topLevelItemCount() == 1; }));
    EXPECT_TRUE(Row(0).IsShown());
    EXPECT_EQ(Get<QLineEdit>(IDC_FILENAME)->text().toStdString(),
              DefaultOutputFile(LogFolder(), ports[0]));
    EXPECT_TRUE(Button()->isEnabled());
    for (int id : kPortControls) EXPECT_TRUE(Get<QWidget>(id)->isEnabled()) << id;
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

TEST_F(Window, ALoggingPortThatVanishesWaitsAndAQuitKeepsItLogging) {
    Ports(2);
    Open();
    const std::string file = dir.File("waiting.txt");
    SetFileName(file);
    QTest::mouseClick(Button(), Qt::LeftButton);
    ptys[0]->Send("before;");
    ASSERT_TRUE(WaitFor([&] { return Logger(0).BytesInFile() == 7; }));
    ptys[0]->CloseMaster();
    fs::remove(ports[0]);
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Waiting]"; }));
    EXPECT_EQ(Text(IDC_STATUS), "Waiting for port");
    EXPECT_EQ(Button()->text(), "Stop logging") << "it keeps its place as a logging port";

    ptys[0] = std::make_unique<PtyPair>();
    fs::create_symlink(ptys[0]->SlavePath(), ports[0]);
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Started]"; }));
    EXPECT_EQ(Text(IDC_STATUS), "Logging resumed");
    ptys[0]->Send("after;");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "before;after;"; }));

    ptys[0]->CloseMaster();
    fs::remove(ports[0]);
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Waiting]"; }));
    AnswerQuit(dlg.get(), QMessageBox::Yes);
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    const std::string store = ReadAll(dir.File("config/tarnwell-datalogger/user.reg"));
    EXPECT_NE(store.find("ttyV0]\n\"logging\"=dword:00000001\n"), std::string::npos) << store;

    // The next start finds it absent and awaits it: its file is not emptied.
    dlg.reset();
    Open();
    EXPECT_EQ(RowState(0), "[Waiting]");
    EXPECT_EQ(Text(IDC_STATUS), "Waiting for port");
    EXPECT_EQ(Button()->text(), "Stop logging");
    EXPECT_EQ(ReadAll(file), "before;after;");
    ptys[0] = std::make_unique<PtyPair>();
    fs::create_symlink(ptys[0]->SlavePath(), ports[0]);
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Started]"; }));
    ptys[0]->Send("next run");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "before;after;next run"; }))
        << "taken up again without emptying the file";
}

TEST_F(Window, StopWhileWaiting) {
    Ports(1);
    Open();
    // In the test's folder: a log left in the default one would be the file
    // dialog's choice in a later test.
    SetFileName(dir.File("log.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    ptys[0]->CloseMaster();
    fs::remove(ports[0]);
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Waiting]"; }));
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(RowState(0), "[Absent]");
    EXPECT_EQ(Text(IDC_STATUS), "Logging stopped");
    EXPECT_EQ(Button()->text(), "Start logging");
    EXPECT_FALSE(Logger(0).HasWorker());
    ptys[0] = std::make_unique<PtyPair>();
    fs::create_symlink(ptys[0]->SlavePath(), ports[0]);
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Stopped]"; }));
    EXPECT_FALSE(Logger(0).IsOpen()) << "a stopped port does not start by itself";
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// The case the stable names are for: an adapter that drops off the bus and
// comes back as ttyUSB1, because another adapter took ttyUSB0 meanwhile.
TEST_F(Window, AnAdapterBackUnderAnotherNameLogsOnIntoItsOwnFile) {
    UsbTree usb(dir.Path() / "machine");
    roots = usb.roots;
    usb.Plug("ttyUSB0", "1-1", "FT232R", "A1");
    Open();
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    EXPECT_EQ(List()->topLevelItem(0)->text(0), "ttyUSB0 FT232R");
    EXPECT_TRUE(List()->topLevelItem(0)->toolTip(0).startsWith(
        QString::fromStdString(usb.IdPath("FT232R", "A1") + "\n")));
    const std::string file = dir.File("a.txt");
    SetFileName(file);
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_EQ(RowState(0), "[Started]");
    usb.ptys[0]->Send("first;");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "first;"; }));

    usb.Unplug("ttyUSB0", "1-1", "FT232R", "A1");
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Waiting]"; }));
    PtyPair& b = usb.Plug("ttyUSB0", "1-2", "CP2102", "B7");
    PtyPair& a = usb.Plug("ttyUSB1", "1-1", "FT232R", "A1");
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Started]"; }));
    ASSERT_TRUE(WaitFor([&] { return List()->topLevelItemCount() == 2; }));
    EXPECT_TRUE(WaitFor([&] { return List()->topLevelItem(0)->text(0) == "ttyUSB1 FT232R"; }));
    EXPECT_EQ(List()->topLevelItem(1)->text(0), "ttyUSB0 CP2102");
    EXPECT_EQ(RowState(1), "[Stopped]");
    b.Send("not for A;");
    a.Send("second");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "first;second"; }));
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 9600);
}

// An adapter without a serial number is its USB socket; another adapter in that
// socket with a serial number of its own is another port.
TEST_F(Window, ADifferentAdapterInTheSameSocketIsAnotherPort) {
    UsbTree usb(dir.Path() / "machine");
    roots = usb.roots;
    usb.Plug("ttyUSB0", "1-1", "USB2.0-Serial", "");
    Open();
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    EXPECT_EQ(Logger(0).PortName(), usb.SocketPath("1-1"));
    const std::string file = dir.File("socket.txt");
    SetFileName(file);
    QTest::mouseClick(Button(), Qt::LeftButton);
    usb.ptys[0]->Send("mine;");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "mine;"; }));

    usb.Unplug("ttyUSB0", "1-1", "USB2.0-Serial", "");
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Waiting]"; }));
    PtyPair& other = usb.Plug("ttyUSB0", "1-1", "FT232R", "Z9");
    ASSERT_TRUE(WaitFor([&] { return List()->topLevelItemCount() == 2; }));
    EXPECT_EQ(List()->topLevelItem(1)->text(0), "ttyUSB0 FT232R");
    EXPECT_EQ(RowState(1), "[Stopped]");
    other.Send("not mine;");
    EXPECT_EQ(RowState(0), "[Waiting]");
    EXPECT_EQ(Logger(0).StatusText(), "Waiting for port");

    usb.Unplug("ttyUSB0", "1-1", "FT232R", "Z9");
    PtyPair& back = usb.Plug("ttyUSB1", "1-1", "USB2.0-Serial", "");
    ASSERT_TRUE(WaitFor([&] { return RowState(0) == "[Started]"; }));
    back.Send("mine again");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(file) == "mine;mine again"; }));
    EXPECT_EQ(RowState(1), "[Absent]");
}

}  // namespace
}  // namespace tarnwell
