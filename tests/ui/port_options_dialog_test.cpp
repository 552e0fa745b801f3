// The port options dialog of the Qt window, opened by F3 and by the row's
// menu, driven with the keyboard; what it changes reaches the port's logger at
// once, the store at quit, and a run's time index.
#include "port_options_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "port_options_resource.h"
#include "window_fixture.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace res;
namespace fs = std::filesystem;

struct OptionsWindow : WindowFixture {
    // Runs `answer` on the next popup or modal window other than the main
    // one, from inside that window's own event loop.
    void AnswerNext(std::function<void(QWidget*)> answer) {
        auto* timer = new QTimer;
        timer->setInterval(10);
        QWidget* main = dlg.get();
        QObject::connect(timer, &QTimer::timeout, [timer, main, answer] {
            QWidget* w = QApplication::activePopupWidget();
            if (!w) w = QApplication::activeModalWidget();
            if (!w || w == main || !w->isVisible()) return;
            timer->stop();
            timer->deleteLater();
            answer(w);
        });
        timer->start();
    }
    void Key(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(w->windowHandle(), key, mods);
    }
    // F3 as the user presses it, once the main window has the keyboard again.
    void PressF3() {
        Activate();
        Key(dlg.get(), Qt::Key_F3);
    }
    // Shortcuts go to the active window: the main one again, once a dialog closed.
    void Activate() {
        if (dlg->isActiveWindow()) return;
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }
    QString caption;  // of the last options dialog seen
    // What the dialog showed when it opened.
    bool shownIndex = false;
    QString shownSync;

    // Answers the options dialog with the keyboard: Space toggles the index
    // (it has the focus), Alt+P goes to the interval list, arrows move in it.
    void AnswerOptions(bool toggleIndex, int syncSteps, Qt::Key close) {
        AnswerNext([=, this](QWidget* w) {
            auto* options = qobject_cast<PortOptionsDialog*>(w);
            ASSERT_NE(options, nullptr);
            caption = options->windowTitle();
            auto* index = options->findChild<QCheckBox*>(QString::number(IDC_OPT_TIMEINDEX));
            auto* sync = options->findChild<QComboBox*>(QString::number(IDC_OPT_SYNC));
            ASSERT_TRUE(index && sync);
            // A loaded machine shows the dialog before it has the keyboard.
            ASSERT_TRUE(QTest::qWaitForWindowActive(options));
            shownIndex = index->isChecked();
            shownSync = sync->currentText();
            EXPECT_EQ(QApplication::focusWidget(), index);
            if (toggleIndex) Key(options, Qt::Key_Space);
            Key(options, Qt::Key_P, Qt::AltModifier);
            EXPECT_EQ(QApplication::focusWidget(), sync);
            for (int i = 0; i < std::abs(syncSteps); ++i)
                Key(options, syncSteps > 0 ? Qt::Key_Down : Qt::Key_Up);
            Key(options, close);
        });
    }
};

TEST_F(OptionsWindow, F3ShowsTheStoredOptionsAndOkAppliesTheChoiceToTheLoggingPort) {
    Ports(1);
    StoreFor(ports[0], "\"timeindex\"=dword:00000000\n\"syncms\"=dword:000000fa\n");
    Open();
    SetFileName(dir.File("run.txt"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    ASSERT_EQ(Logger(0).SyncIntervalMs(), 250u);

    // The unusual stored interval is the list's last entry; three up is the
    // first, "At every block".
    AnswerOptions(true, -4, Qt::Key_Return);
    PressF3();
    EXPECT_EQ(caption, "Port options - vport0");
    EXPECT_FALSE(shownIndex);
    EXPECT_EQ(shownSync, "Within 250 ms");
    EXPECT_EQ(Logger(0).SyncIntervalMs(), 0u) << "the running port takes it at once";
    EXPECT_TRUE(Logger(0).TimeIndexOn());
    EXPECT_TRUE(Logger(0).IsOpen()) << "the port logs on";
    {
        // Stored at once: a crash or a power cut before the quit keeps it.
        const std::string store = ReadAll(dir.File("config/tarnwell-datalogger/user.reg"));
        EXPECT_NE(store.find("\"syncms\"=dword:00000000"), std::string::npos) << store;
        EXPECT_NE(store.find("\"timeindex\"=dword:00000001"), std::string::npos) << store;
    }

    // Esc leaves everything as it was.
    AnswerOptions(true, 3, Qt::Key_Escape);
    PressF3();
    EXPECT_TRUE(shownIndex);
    EXPECT_EQ(shownSync, "At every block");
    EXPECT_EQ(Logger(0).SyncIntervalMs(), 0u);
    EXPECT_TRUE(Logger(0).TimeIndexOn());

    dlg->QuitWithoutAsking();
    const std::string store = ReadAll(dir.File("config/tarnwell-datalogger/user.reg"));
    EXPECT_NE(store.find("\"syncms\"=dword:00000000"), std::string::npos) << store;
    EXPECT_NE(store.find("\"timeindex\"=dword:00000001"), std::string::npos) << store;
}

TEST_F(OptionsWindow, TheIndexTurnedOffMeansTheNextRunWritesNone) {
    Ports(1);
    Open();
    const std::string log = dir.File("plain.txt");
    SetFileName(log);
    AnswerOptions(true, 0, Qt::Key_Return);
    PressF3();
    EXPECT_TRUE(shownIndex) << "on unless turned off";
    EXPECT_EQ(shownSync, "Within a second");
    EXPECT_FALSE(Logger(0).TimeIndexOn());

    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    ptys[0]->Send("no index for these");
    ASSERT_TRUE(WaitFor([&] { return Logger(0).BytesInFile() == 18; }));
    QTest::mouseClick(Button(), Qt::LeftButton);
    EXPECT_EQ(ReadAll(log), "no index for these");
    EXPECT_FALSE(fs::exists(log + ".times"));
}

// The menu of a row, by a right click or by the menu key, acts on that row's
// port: the row becomes the shown one first.
TEST_F(OptionsWindow, TheRowMenuOpensTheOptionsOfItsPort) {
    Ports(2);
    Open();
    QTreeWidget* list = List();
    const QPoint row1 = list->visualItemRect(list->topLevelItem(1)).center();

    const auto chooseEntry = [this] {
        AnswerNext([this](QWidget* w) {
            auto* menu = qobject_cast<QMenu*>(w);
            ASSERT_NE(menu, nullptr);
            QStringList entries;
            for (QAction* a : menu->actions()) entries << a->text();
            EXPECT_TRUE(entries.contains("&Port options...\tF3"))
                << entries.join('|').toStdString();
            AnswerOptions(false, 2, Qt::Key_Return);
            Key(menu, Qt::Key_P);  // the entry's key
        });
    };
    chooseEntry();
    QContextMenuEvent click(QContextMenuEvent::Mouse, row1, list->viewport()->mapToGlobal(row1));
    QApplication::sendEvent(list->viewport(), &click);
    EXPECT_EQ(caption, "Port options - vport1");
    EXPECT_EQ(dlg->SelectedIndex(), 1);
    EXPECT_EQ(Logger(1).SyncIntervalMs(), kSyncOff) << "two down from within a second";
    EXPECT_EQ(Logger(0).SyncIntervalMs(), kDefaultSyncMs);

    // The menu key on the list, with row 0 current.
    list->setFocus();
    Key(dlg.get(), Qt::Key_Up);
    ASSERT_EQ(dlg->SelectedIndex(), 0);
    chooseEntry();
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(list->width() / 2, 1),
                          list->mapToGlobal(QPoint(list->width() / 2, 1)));
    QApplication::sendEvent(list, &key);
    EXPECT_EQ(caption, "Port options - vport0");
    EXPECT_EQ(Logger(0).SyncIntervalMs(), kSyncOff);

    // Shift+F10 on the list, with row 1 current: its menu; Esc in the
    // dialog then keeps what the port had.
    Activate();
    list->setFocus();
    Key(dlg.get(), Qt::Key_Down);
    ASSERT_EQ(dlg->SelectedIndex(), 1);
    ASSERT_EQ(QApplication::focusWidget(), list);
    AnswerNext([this](QWidget* w) {
        auto* menu = qobject_cast<QMenu*>(w);
        ASSERT_NE(menu, nullptr);
        AnswerOptions(true, 1, Qt::Key_Escape);
        Key(menu, Qt::Key_P);
    });
    caption.clear();
    Key(dlg.get(), Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(caption, "Port options - vport1");
    EXPECT_EQ(Logger(1).SyncIntervalMs(), kSyncOff);
    EXPECT_TRUE(Logger(1).TimeIndexOn());
}

// The rotation fields, reached by their keys: what is typed reaches the
// logger at OK; a field that is no amount keeps the dialog open on it and says
// why, and Cancel then keeps what the port had. The store has it at quit.
TEST_F(OptionsWindow, RotationTypedWithTheKeyboardReachesTheLoggerAndARefusalKeepsTheDialog) {
    Ports(1);
    Open();
    const auto typeInto = [this](QWidget* options, Qt::Key key, const char* text) {
        Key(options, key, Qt::AltModifier);
        auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_NE(edit, nullptr) << "Alt+" << key;
        edit->selectAll();
        for (const char* c = text; *c; ++c) QTest::keyClick(options->windowHandle(), *c);
    };
    AnswerNext([&](QWidget* options) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(options));
        typeInto(options, Qt::Key_S, "100");
        // Alt+M clicks "at midnight", as a button's key does: a moment later.
        Key(options, Qt::Key_M, Qt::AltModifier);
        auto* daily = options->findChild<QCheckBox*>(QString::number(IDC_OPT_DAILY));
        EXPECT_TRUE(QTest::qWaitFor([daily] { return daily->isChecked(); }));
        typeInto(options, Qt::Key_K, "30");
        typeInto(options, Qt::Key_O, "1G");
        Key(options, Qt::Key_Return);
    });
    PressF3();
    constexpr uint64_t M = uint64_t{1} << 20;
    EXPECT_EQ(Logger(0).Rotation(), (RotationPolicy{100 * M, true, 30, 1024 * M}));

    QString refusal;
    bool stayed = false, focusOnField = false;
    AnswerNext([&](QWidget* options) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(options));
        auto* size = options->findChild<QLineEdit*>(QString::number(IDC_OPT_ROTATESIZE));
        EXPECT_EQ(size->text(), "100");
        EXPECT_EQ(options->findChild<QLineEdit*>(QString::number(IDC_OPT_KEEPSIZE))->text(),
                  "1024");
        typeInto(options, Qt::Key_S, "lots");
        Key(options, Qt::Key_Tab);  // away from the field, so the focus must come back
        Key(options, Qt::Key_Return);
        stayed = options->isVisible();
        refusal = options->findChild<QLabel*>(QString::number(IDC_OPT_REFUSAL))->text();
        focusOnField = QApplication::focusWidget() == size;
        Key(options, Qt::Key_Escape);
    });
    PressF3();
    EXPECT_TRUE(stayed);
    EXPECT_EQ(refusal.toStdString(),
              "\"lots\" is no size: give megabytes (100), or 512k or 2G; leave it empty for no "
              "limit.");
    EXPECT_TRUE(focusOnField);
    EXPECT_EQ(Logger(0).Rotation(), (RotationPolicy{100 * M, true, 30, 1024 * M}));

    dlg->QuitWithoutAsking();
    const std::string store = ReadAll(dir.File("config/tarnwell-datalogger/user.reg"));
    for (const char* value : {"\"rotatekb\"=dword:00019000", "\"rotatedaily\"=dword:00000001",
                              "\"keepparts\"=dword:0000001e", "\"keepkb\"=dword:00100000"})
        EXPECT_NE(store.find(value), std::string::npos) << value << "\n" << store;
}

// The frame gap, reached by its key: the stored one is shown in words, what
// is typed reaches the logging port at once, a text that is no gap keeps the
// dialog open on the field and says why, and an empty field turns it off.
// The store has the last one at quit.
TEST_F(OptionsWindow, TheFrameGapTypedInTheDialogReachesTheLoggingPort) {
    Ports(1);
    StoreFor(ports[0], "\"framegap\"=\"3.5chars\"\n");
    Open();
    SetFileName(dir.File("frames.bin"));
    QTest::mouseClick(Button(), Qt::LeftButton);
    ASSERT_TRUE(Logger(0).IsOpen());
    ASSERT_EQ(Logger(0).Framing(), (FrameGap{FrameGap::Unit::Characters, 3500}));

    // Alt+G, the text replaced, then `close`; what the field and the refusal
    // said, and where the focus was.
    QString shown, refusal;
    bool onField = false;
    const auto answer = [&](const char* typed, Qt::Key close) {
        AnswerNext([&, typed, close](QWidget* options) {
            ASSERT_TRUE(QTest::qWaitForWindowActive(options));
            auto* gap = options->findChild<QLineEdit*>(QString::number(IDC_OPT_FRAMEGAP));
            ASSERT_NE(gap, nullptr);
            shown = gap->text();
            Key(options, Qt::Key_G, Qt::AltModifier);
            EXPECT_EQ(QApplication::focusWidget(), gap);
            gap->selectAll();
            Key(options, Qt::Key_Delete);
            for (const char* c = typed; *c; ++c) QTest::keyClick(options->windowHandle(), *c);
            Key(options, Qt::Key_Tab);
            Key(options, Qt::Key_Return);
            refusal = options->isVisible()
                          ? options->findChild<QLabel*>(QString::number(IDC_OPT_REFUSAL))->text()
                          : QString();
            onField = QApplication::focusWidget() == gap;
            if (options->isVisible()) Key(options, close);
        });
        PressF3();
    };

    answer("20 ms", Qt::Key_Escape);
    EXPECT_EQ(shown, "3.5 chars");
    EXPECT_TRUE(refusal.isEmpty());
    EXPECT_EQ(Logger(0).Framing(), (FrameGap{FrameGap::Unit::Milliseconds, 20000}))
        << "the running port takes it at once";
    EXPECT_TRUE(Logger(0).IsOpen());

    answer("soon", Qt::Key_Escape);
    EXPECT_EQ(shown, "20 ms");
    EXPECT_EQ(refusal.toStdString(),
              "\"soon\" is no gap: give character times (3.5 chars) or milliseconds (20 ms), or "
              "leave it empty for none.");
    EXPECT_TRUE(onField);
    EXPECT_EQ(Logger(0).Framing(), (FrameGap{FrameGap::Unit::Milliseconds, 20000}));

    answer("", Qt::Key_Escape);
    EXPECT_EQ(Logger(0).Framing(), FrameGap{}) << "empty: no gap";

    answer("1.5chars", Qt::Key_Escape);
    EXPECT_EQ(Logger(0).Framing(), (FrameGap{FrameGap::Unit::Characters, 1500}));
    dlg->QuitWithoutAsking();
    const std::string store = ReadAll(dir.File("config/tarnwell-datalogger/user.reg"));
    EXPECT_NE(store.find("\"framegap\"=\"1.5chars\""), std::string::npos) << store;
}

}  // namespace
}  // namespace tarnwell
