// The Qt window's live view, read from its widgets, on virtual ports.
#include "live_view.h"

#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <thread>

#include "byte_times.h"
#include "collecting_channel.h"
#include "time_index.h"
#include "window_fixture.h"

namespace tarnwell::test {
namespace {

// The window with a count of the data messages posted to it and handled by
// it: their difference is what waits in its queue.
struct CountingDialog : DataLoggerDialog {
    using DataLoggerDialog::DataLoggerDialog;
    std::atomic<int> posted{0}, handled{0}, mostQueued{0};
    void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        if (message == WM_PORT_DATA) {
            const int queued = ++posted - handled.load();
            int most = mostQueued.load();
            while (queued > most && !mostQueued.compare_exchange_weak(most, queued)) {
            }
        }
        DataLoggerDialog::PostMessage(message, wParam, lParam);
    }
    bool event(QEvent* e) override {
        if (e->type() == static_cast<QEvent::Type>(WM_PORT_DATA)) ++handled;
        return DataLoggerDialog::event(e);
    }
};

struct LiveViewWindow : WindowFixture {
    LiveView& View() { return *dlg->View(); }
    std::string Shown() { return View().ShownText().toStdString(); }
    std::string State() { return View().StateText().toStdString(); }
    // The shown port logs into a file of the test's own: the default file lies
    // in the build tree, where another test process may hold it at the same
    // time (its lock refuses the second start).
    void StartShown() {
        // The controls wait until the port's row is ready.
        ASSERT_TRUE(WaitFor([&] { return Button()->isEnabled(); }));
        SetFileName(dir.File("shown" + std::to_string(dlg->SelectedIndex()) + ".txt"));
        List()->setFocus();
        QTest::keyClick(List(), Qt::Key_Return);
        ASSERT_TRUE(Logger(dlg->SelectedIndex()).IsOpen());
    }
    // F2 in the main window; the view takes the keyboard.
    void OpenView() {
        QTest::keyClick(List(), Qt::Key_F2);
        ASSERT_TRUE(View().isVisible());
        ASSERT_TRUE(QTest::qWaitForWindowActive(&View()));
        ASSERT_TRUE(WaitFor([&] {
            return QApplication::focusWidget() && QApplication::focusWidget()->window() == &View();
        }));
    }
    // Most tests read the bytes alone; the time column has tests of its own.
    void OpenViewWithoutTimes() {
        ASSERT_NO_FATAL_FAILURE(OpenView());
        View().SetShowTimes(false);
    }
    // A key as the keyboard gives it: to whatever has the focus.
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }
    bool Showing(const std::string& text) {
        return WaitFor([&] { return Shown().find(text) != std::string::npos; });
    }
    QWidget* Lines() { return View().findChild<QWidget*>("liveViewText"); }
    // A click on a row of the lines, as the mouse gives it.
    void ClickRow(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        auto* lines = static_cast<QAbstractScrollArea*>(Lines());
        const int height = lines->fontMetrics().height();
        QTest::mouseClick(lines->viewport(), Qt::LeftButton, modifiers,
                          QPoint(20, row * height + height / 2));
    }
    // The lines on the screen, as the model numbers them: first and count.
    std::vector<std::string> ModelLines(size_t first, size_t count) {
        std::vector<std::string> lines;
        for (size_t i = first; i < first + count && i < View().Model().LineCount(); ++i)
            lines.push_back(View().Model().Line(i));
        return lines;
    }
    std::vector<std::string> OnScreen() {
        std::vector<std::string> lines;
        for (const QString& line : View().Lines().VisibleLines())
            lines.push_back(line.toStdString());
        return lines;
    }
    // The screen is full of the model's newest lines, the last at the bottom.
    void ExpectTheNewestLines() {
        const size_t count = View().Model().LineCount(), shown = OnScreen().size();
        EXPECT_GE(shown, std::min<size_t>(count, 8)) << "a screen full of lines";
        EXPECT_EQ(OnScreen(), ModelLines(count - shown, shown));
    }
};

// Pixels of `image` in column `x` between `top` and `bottom` (exclusive) that
// `match` takes.
template <typename Match>
int CountInColumn(const QImage& image, int x, int top, int bottom, Match match) {
    int n = 0;
    for (int y = top; y < bottom; ++y) n += match(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

bool Orange(const QColor& c) {
    return c.red() > c.green() && c.green() > c.blue() && c.red() - c.blue() > 60;
}

// The graph as painted: a minute of steady bars keeps its height beside a
// flood's second, which is clipped in a colour of its own; the line above the
// bars says the scale's top and the peak.
TEST(RateGraphPainting, SteadyBarsKeepTheirHeightBesideAClippedBurst) {
    RateGraph graph;
    graph.resize(300, 64);
    RateSeconds rates{};
    rates.fill(139);
    rates.back() = 20512768;
    graph.SetRates(rates);
    const QImage image = graph.grab().toImage();
    const QRect bars = graph.BarArea();
    const QColor normal = graph.palette().color(QPalette::Highlight);
    const double width = bars.width() / double(rates.size());
    const auto inside = [&](size_t bar) { return bars.left() + int(bar * width) + 1; };
    const int steady = CountInColumn(image, inside(10), bars.top(), bars.bottom() + 1,
                                     [&](const QColor& c) { return c == normal; });
    EXPECT_EQ(steady, ScaleOf(rates).BarHeight(139, bars.height()));
    EXPECT_GT(steady, bars.height() * 2 / 3) << "not flattened by the burst";
    EXPECT_EQ(
        CountInColumn(image, inside(rates.size() - 1), bars.top(), bars.bottom() + 1,
                      [&](const QColor& c) { return c == QColor::fromRgb(kClippedBarColour); }),
        bars.height())
        << "clipped at the scale's line, in its own colour";
    const QColor base = graph.palette().color(QPalette::Base);
    const auto lettered = [&](const QColor& c) { return c != base && !Orange(c); };
    int written = 0, peak = 0;
    for (int x = 2; x < image.width() / 3; ++x)
        written += CountInColumn(image, x, 1, bars.top(), lettered);
    for (int x = 2 * image.width() / 3; x < image.width() - 2; ++x)
        peak += CountInColumn(image, x, 1, bars.top(), Orange);
    EXPECT_GT(written, 20) << "the scale's top is written at the left";
    EXPECT_GT(peak, 20) << "the peak at the right, in the clipped bars' colour";
}

TEST_F(LiveViewWindow, F2OpensAViewThatShowsTheLoggedBytesInHexAndText) {
    Ports(1);
    Open();
    ASSERT_NE(dlg->View(), nullptr);
    EXPECT_FALSE(View().isVisible()) << "closed, the window opens as it always did";
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    EXPECT_EQ(State(), ports[0] + ", hex");
    EXPECT_EQ(View().ModemText(), kModemLinesUnavailable) << "a pty has no modem lines";

    ptys[0]->Send("$GPGGA,1*5A\r\nline two\n\x1b!");
    ASSERT_TRUE(Showing("00000010  65 20 74 77 6F 0A 1B 21"));
    EXPECT_EQ(Shown().find("00000000  24 47 50 47 47 41 2C 31  2A 35 41 0D 0A 6C 69 6E  "
                           "|$GPGGA,1*5A..lin|"),
              0u);
    // Keyboard only.
    Key(Qt::Key_T, Qt::ControlModifier);
    EXPECT_EQ(Shown(), "$GPGGA,1*5A\nline two\n<ESC>!");
    EXPECT_EQ(State(), ports[0] + ", text");
    // The rate of the seconds the bytes arrived in.
    EXPECT_TRUE(WaitFor([&] { return View().RateLabelText() == "Receiving 0 B/s"; }));

    // Copy: the chosen lines whole, from the model; a click and a Shift+click.
    ClickRow(0);
    ClickRow(1, Qt::ShiftModifier);
    Key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "$GPGGA,1*5A\nline two\n");

    // Clear: later bytes only.
    Key(Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(Shown(), "");
    ptys[0]->Send("after\n");
    ASSERT_TRUE(Showing("after"));
    EXPECT_EQ(Shown(), "after");
}

TEST_F(LiveViewWindow, PauseFreezesTheViewWhileLoggingGoesOnAndAnotherRowIsShownAtOnce) {
    Ports(2);
    Open();
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    Key(Qt::Key_T, Qt::ControlModifier);
    ptys[0]->Send("one\n");
    ASSERT_TRUE(Showing("one"));
    Key(Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(State(), ports[0] + ", text: view paused, logging goes on");
    ptys[0]->Send("two\n");
    ASSERT_TRUE(WaitFor([&] { return Logger(0).BytesInFile() == 8; }));
    QTest::qWait(300);  // longer than the refresh gate: a paused view would have moved
    EXPECT_EQ(Shown(), "one");
    Key(Qt::Key_P, Qt::ControlModifier);
    EXPECT_EQ(Shown(), "one\ntwo");

    // The second port logs unseen; choosing its row shows its bytes at once.
    dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    List()->setFocus();
    QTest::keyClick(List(), Qt::Key_Down);
    ASSERT_EQ(dlg->SelectedIndex(), 1);
    ASSERT_NO_FATAL_FAILURE(StartShown());
    QTest::keyClick(List(), Qt::Key_Up);
    ASSERT_EQ(dlg->SelectedIndex(), 0);
    ptys[1]->Send("from the other port\n");
    ASSERT_TRUE(WaitFor([&] { return Logger(1).BytesInFile() == 20; }));
    EXPECT_EQ(Shown(), "one\ntwo");
    QTest::keyClick(List(), Qt::Key_Down);
    EXPECT_EQ(Shown(), "from the other port");
    EXPECT_EQ(State(), ports[1] + ", text");
}

// Bytes that come while the graph's once-a-second redraw is armed appear at
// the end of the refresh interval, not a second later with the graph.
TEST_F(LiveViewWindow, BytesDuringTheGraphsWaitAppearWithinTheRefreshInterval) {
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    Key(Qt::Key_T, Qt::ControlModifier);
    auto* received = dlg->findChild<QLabel*>(QString::number(IDC_BYTESRECEIVED));
    ASSERT_NE(received, nullptr);
    size_t sent = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string line = "line " + std::to_string(round);
        ptys[0]->Send(line + "\n");
        sent += line.size() + 1;
        // Until the window handles the bytes' message (it then shows their
        // count), a pause and a resume redraw at once, so the message comes
        // inside the interval after a redraw, with the graph's redraw armed.
        ASSERT_TRUE(WaitFor([&] {
            if (received->text() == QString::number(sent) + " bytes") return true;
            Key(Qt::Key_P, Qt::ControlModifier);
            Key(Qt::Key_P, Qt::ControlModifier);
            return false;
        }));
        if (Shown().find(line) == std::string::npos) {
            EXPECT_LE(View().PendingRefreshMs(), 100) << "the graph's redraw would show them";
        }
        ASSERT_TRUE(Showing(line));
    }
}

// Lines arrive in pieces that end anywhere, half as much again as the ring
// holds: the screen shows the model's newest lines at each redraw, in both modes.
TEST_F(LiveViewWindow, TextThatOutgrowsTheRingStaysTheModelsLines) {
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    uint64_t sent = 0;
    for (const LiveViewMode mode : {LiveViewMode::Text, LiveViewMode::Hex}) {
        SCOPED_TRACE(mode == LiveViewMode::Text ? "text" : "hex");
        if (View().Model().Mode() != mode) Key(Qt::Key_T, Qt::ControlModifier);
        ASSERT_EQ(View().Model().Mode(), mode);
        std::string stream;
        for (int i = 0; stream.size() < 3 * RecentBytes::kCapacity / 2; ++i)
            stream += "$GPRMC," + std::to_string(i) + std::string(size_t(i % 150), 'x') +
                      (i % 3   ? "\r\n"
                       : i % 2 ? "\r"
                               : "\n");
        for (size_t at = 0; at < stream.size(); at += 12007) {
            const std::string piece = stream.substr(at, 12007);
            ptys[0]->Send(piece);
            sent += piece.size();
            ASSERT_TRUE(WaitFor([&] { return Logger(0).Recent().Total() == sent; }));
            // A redraw after the last byte arrived has taken it.
            const int before = View().RefreshCount();
            ASSERT_TRUE(WaitFor([&] { return View().RefreshCount() > before; }));
            SCOPED_TRACE("after " + std::to_string(at + piece.size()));
            ASSERT_NO_FATAL_FAILURE(ExpectTheNewestLines());
        }
        EXPECT_GT(View().Model().LineCount(), 100u);
    }
}

// A user who scrolls up to read keeps those lines on the screen while more
// arrive and the oldest leave the ring; the lines chosen stay the same bytes;
// End follows the newest lines again.
TEST_F(LiveViewWindow, LinesScrolledBackToStayPutWhileMoreArrive) {
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    Key(Qt::Key_T, Qt::ControlModifier);
    const auto batch = [](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += "$GPRMC," + std::to_string(i) + ",A*00\r\n";
        return text;
    };
    ptys[0]->Send(batch(0, 2000));
    ASSERT_TRUE(Showing("$GPRMC,1999,A*00"));
    ExpectTheNewestLines();
    EXPECT_TRUE(View().Lines().FollowsEnd());

    // The keyboard chooses the line above the newest on the screen and two
    // more above it; then the scroll bar goes 300 lines back.
    Lines()->setFocus();
    Key(Qt::Key_Up);
    Key(Qt::Key_Up, Qt::ShiftModifier);
    Key(Qt::Key_Up, Qt::ShiftModifier);
    size_t first = 0, last = 0;
    ASSERT_TRUE(View().Lines().Selection(first, last));
    const std::vector<std::string> chosen = ModelLines(first, last - first + 1);
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(chosen.back(), "$GPRMC,1998,A*00");
    QScrollBar* bar = static_cast<QAbstractScrollArea*>(Lines())->verticalScrollBar();
    const int top = bar->value() - 300;
    bar->setValue(top);
    EXPECT_FALSE(View().Lines().FollowsEnd());
    const std::vector<std::string> read = OnScreen();
    ASSERT_EQ(read, ModelLines(size_t(top), read.size()));

    // The oldest lines leave the ring: the lines read stay on the screen, and
    // the chosen ones are still the ones copied.
    ptys[0]->Send(batch(2000, 4500));
    ASSERT_TRUE(WaitFor(
        [&] { return View().Model().Line(View().Model().LineCount() - 1) == "$GPRMC,4499,A*00"; }));
    ASSERT_NE(View().Model().Line(0).substr(0, 9), "$GPRMC,0,") << "the ring overflowed";
    EXPECT_EQ(OnScreen(), read);
    Key(Qt::Key_C, Qt::ControlModifier);
    std::string copied;
    for (const std::string& line : chosen) copied += line + "\n";
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), copied);

    Key(Qt::Key_End);
    EXPECT_TRUE(View().Lines().FollowsEnd());
    ExpectTheNewestLines();
    ptys[0]->Send(batch(4500, 4600));
    ASSERT_TRUE(Showing("$GPRMC,4599,A*00"));
    ExpectTheNewestLines();
}

// The bar is repainted when its thumb moves, and not at every refresh that
// leaves it where it was: with thousands of lines a few more move it by no
// pixel.
TEST_F(LiveViewWindow, TheScrollBarIsRepaintedWhenItsThumbMovesAndOnlyThen) {
    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    Key(Qt::Key_T, Qt::ControlModifier);
    QScrollBar* bar = static_cast<QAbstractScrollArea*>(Lines())->verticalScrollBar();
    bar->installEventFilter(&counter);
    const auto send = [&](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
        ptys[0]->Send(text);
        return Showing("line " + std::to_string(to - 1));
    };
    const auto settled = [&] {
        // Whatever the last refresh scheduled has been painted.
        QTest::qWait(50);
        QApplication::processEvents();
    };
    ASSERT_TRUE(send(0, 5));
    settled();
    counter.paints = 0;
    ASSERT_TRUE(send(5, 100));  // the lines outgrow the screen: the thumb shrinks
    ASSERT_TRUE(WaitFor([&] { return counter.paints > 0; })) << "a thumb that moved, unpainted";

    ASSERT_TRUE(send(100, 3000));
    settled();
    counter.paints = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send(3000 + 2 * i, 3002 + 2 * i));
        settled();
    }
    EXPECT_EQ(counter.paints, 0) << "repainted with its thumb where it was";
    EXPECT_EQ(bar->value(), bar->maximum()) << "the view follows the newest line";
    bar->removeEventFilter(&counter);
}

TEST_F(LiveViewWindow, OpenAndModeAreRememberedAndTheRowMenuOpensTheView) {
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    Key(Qt::Key_T, Qt::ControlModifier);
    dlg.reset();
    Open();
    ASSERT_TRUE(WaitFor([&] { return View().isVisible(); }));
    EXPECT_EQ(View().Model().Mode(), LiveViewMode::Text);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&View()));
    ASSERT_TRUE(WaitFor([&] {
        return QApplication::focusWidget() && QApplication::focusWidget()->window() == &View();
    }));
    Key(Qt::Key_Escape);
    EXPECT_FALSE(View().isVisible());
    EXPECT_TRUE(dlg->isVisible()) << "Esc in the view closes the view only";
    dlg.reset();
    Open();
    QTest::qWait(50);
    EXPECT_FALSE(View().isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    // The row's context menu, as the keyboard's menu key asks for it.
    List()->setFocus();
    QTimer::singleShot(0, [this] {
        auto* menu = dlg->findChild<QMenu*>("rowMenu");
        ASSERT_NE(menu, nullptr);
        QTest::keyClick(menu, Qt::Key_V);
    });
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(4, 4),
                              List()->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(List(), &menuKey);
    EXPECT_TRUE(View().isVisible());
}

// The view opens where the user left it, as large as it was; a place that is
// on no screen now gives the view its first size and place again.
TEST_F(LiveViewWindow, TheViewsSizeAndPlaceAreRemembered) {
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    const QRect screen = View().screen()->availableGeometry();
    const QRect chosen(screen.x() + 30, screen.y() + 40, 500, 360);
    View().setGeometry(chosen);
    ASSERT_TRUE(WaitFor([&] { return View().geometry() == chosen; }));
    dlg.reset();  // the program ends with the view open
    Open();
    ASSERT_TRUE(WaitFor([&] { return View().isVisible(); }));
    EXPECT_EQ(View().geometry(), chosen);
    View().close();  // its close box
    dlg.reset();
    Open();
    QTest::qWait(50);
    EXPECT_FALSE(View().isVisible()) << "closed by its close box, it stays closed";
    EXPECT_EQ(View().geometry(), chosen);

    dlg.reset();
    SaveLiveViewState(
        {true, LiveViewMode::Hex, ViewRect{screen.right() + 2000, screen.y(), 500, 360}});
    Open();
    ASSERT_TRUE(WaitFor([&] { return View().isVisible(); }));
    EXPECT_EQ(View().size(), QSize(640, 420)) << "the first size";
    EXPECT_TRUE(screen.intersects(View().geometry()));
}

TEST_F(LiveViewWindow, AFloodOnTheShownPortKeepsTheWindowThreadCurrent) {
    Ports(1);
    auto counting = std::make_unique<CountingDialog>(roots);
    CountingDialog& window = *counting;
    dlg = std::move(counting);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    ASSERT_NO_FATAL_FAILURE(StartShown());
    QTest::keyClick(List(), Qt::Key_F2);
    ASSERT_TRUE(View().isVisible());
    const int refreshesBefore = View().RefreshCount();
    // 16 MiB, a multiple of a hex line: the end marker begins the last line.
    const std::string data = RandomBytes(16 << 20, 5) + "THE END";
    QElapsedTimer clock;
    clock.start();
    std::thread feeder([&] { ptys[0]->Send(data); });
    ASSERT_TRUE(WaitFor([&] { return Logger(0).BytesInFile() == int64_t(data.size()); }));
    feeder.join();
    ASSERT_TRUE(Showing("01000000  54 48 45 20 45 4E 44"));
    // Through the flood, the ring overflowing all the while, the screen
    // followed the newest lines.
    ExpectTheNewestLines();
    const double seconds = clock.elapsed() / 1000.0;
    EXPECT_GT(window.handled.load(), 0);
    EXPECT_LE(window.mostQueued.load(), 1) << "at most one data message waits at any time";
    // At most ten redraws a second, and one a second for the graph.
    EXPECT_LE(View().RefreshCount() - refreshesBefore, seconds * 11 + 4) << seconds;
}

// The times beside the lines are the ones the index has for their first
// bytes; UTF-8 is shown as its characters once chosen; both choices stay.
TEST_F(LiveViewWindow, TimesAreTheIndexsAndUtf8IsDecodedAsAChoice) {
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenView());
    Key(Qt::Key_T, Qt::ControlModifier);
    auto* times = View().findChild<QCheckBox*>("liveViewTimes");
    auto* utf8 = View().findChild<QCheckBox*>("liveViewUtf8");
    ASSERT_TRUE(times && utf8);
    EXPECT_TRUE(times->isChecked()) << "times are shown unless turned off";
    ptys[0]->Send("caf\xc3\xa9\n");
    ASSERT_TRUE(Showing("caf<C3><A9>"));
    const std::string first = Shown();
    QTest::qWait(150);  // a quiet line: the next burst is a record of its own
    ptys[0]->Send("second\n");
    ASSERT_TRUE(Showing("second"));
    // The index is written when the record is done: after a sync.
    Logger(0).Stop();
    const std::string log = dir.File("shown0.txt");
    ByteTimes index;
    ASSERT_EQ(index.Open(log), "");
    const std::string shown = Shown();
    for (const auto& [offset, text] :
         {std::pair<uint64_t, std::string>{0, "caf<C3><A9>"}, {6, "second"}}) {
        UtcMicros t = 0;
        ASSERT_EQ(index.TimeOf(offset, t), ByteTimes::Answer::Known);
        EXPECT_NE(shown.find(FormatLocal(t).substr(11, 12) + "  " + text), std::string::npos)
            << shown;
    }
    EXPECT_EQ(first.size(), LiveViewModel::kTimeColumn + 11);
    utf8->click();
    EXPECT_TRUE(Showing("caf\xc3\xa9"));
    times->click();
    EXPECT_EQ(Shown(), "caf\xc3\xa9\nsecond");
    const LiveViewState state = LoadLiveViewState();
    EXPECT_FALSE(state.times);
    EXPECT_TRUE(state.utf8);
}

// Ctrl+F finds lines, Enter and F3 the next, Shift+F3 the previous, round the
// end; the bar says when nothing holds the text; Esc closes the bar only.
TEST_F(LiveViewWindow, FindGoesToNextAndPreviousRoundTheEndAndSaysNotFound) {
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    Key(Qt::Key_T, Qt::ControlModifier);
    ptys[0]->Send("$GPGGA,1\nnoise\n$GPGGA,2\nmore\n");
    ASSERT_TRUE(Showing("more"));
    Key(Qt::Key_F, Qt::ControlModifier);
    auto* field = View().findChild<QLineEdit*>("liveViewFind");
    ASSERT_TRUE(field && field->isVisible());
    ASSERT_EQ(QApplication::focusWidget(), field);
    QTest::keyClicks(field, "gpgga");
    const auto chosen = [&] {
        size_t first = 0, last = 0;
        return View().Lines().Selection(first, last) ? int(first) : -1;
    };
    Key(Qt::Key_Return);
    EXPECT_EQ(chosen(), 0);
    Key(Qt::Key_F3);
    EXPECT_EQ(chosen(), 2);
    Key(Qt::Key_F3);
    EXPECT_EQ(chosen(), 0);
    EXPECT_EQ(View().FindStateText(), "From the top");
    Key(Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(chosen(), 2);
    EXPECT_EQ(View().FindStateText(), "From the bottom");
    field->setText("absent");
    Key(Qt::Key_Return);
    EXPECT_EQ(View().FindStateText(), "Not found");
    EXPECT_EQ(chosen(), 2) << "the chosen line stays";
    Key(Qt::Key_Escape);
    EXPECT_FALSE(field->isVisible());
    EXPECT_TRUE(View().isVisible());
}

// Past the first line the view reads the log: back past what the ring holds,
// with the index's times, and End comes back to the newest bytes. A log
// emptied under it sends it back with a word of why.
TEST_F(LiveViewWindow, UpPastTheFirstLinePagesIntoTheLogAndEndComesBack) {
    Ports(1);
    Open();
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OpenView());
    Key(Qt::Key_T, Qt::ControlModifier);
    std::string block;
    for (int i = 0; i < 12000; ++i) block += "sample " + std::to_string(i) + "\n";
    ASSERT_TRUE(ptys[0]->Send(block));
    ASSERT_TRUE(WaitFor([&] { return Logger(0).BytesInFile() == int64_t(block.size()); }));
    ASSERT_TRUE(Showing("sample 11999"));
    EXPECT_EQ(Shown().find("sample 0\n"), std::string::npos) << "the ring holds the newest 64 KiB";
    // The index follows the log: its records are written once each is whole.
    ASSERT_TRUE(WaitFor([&] {
        const TimeIndex index = ReadTimeIndex(TimeIndexPath(dir.File("shown0.txt")));
        return !index.records.empty() && index.records.back().End() >= block.size();
    }));
    Key(Qt::Key_Home);
    for (int i = 0; i < 10 && !View().Model().FromLog(); ++i) Key(Qt::Key_Up);
    ASSERT_TRUE(View().Model().FromLog()) << View().NoticeText().toStdString();
    for (int i = 0; i < 20 && Shown().find("  sample 0\n") == std::string::npos; ++i) {
        Key(Qt::Key_Home);
        Key(Qt::Key_Up);
    }
    EXPECT_NE(Shown().find("  sample 0\n"), std::string::npos) << Shown();
    EXPECT_NE(Shown().substr(0, 1), " ") << "with times from the index";
    EXPECT_NE(State().find("from the log, shown0.txt"), std::string::npos) << State();
    Key(Qt::Key_End);
    EXPECT_FALSE(View().Model().FromLog());
    EXPECT_TRUE(Showing("sample 11999"));

    // Back into the log, then the log emptied under the view.
    Key(Qt::Key_Home);
    for (int i = 0; i < 10 && !View().Model().FromLog(); ++i) Key(Qt::Key_Up);
    ASSERT_TRUE(View().Model().FromLog());
    Logger(0).Stop();
    std::filesystem::resize_file(dir.File("shown0.txt"), 10);
    ASSERT_TRUE(WaitFor([&] {
        View().OnPortData();
        return !View().Model().FromLog();
    }));
    EXPECT_NE(View().NoticeText().toStdString().find("changed under the view"), std::string::npos);
}
}  // namespace
}  // namespace tarnwell::test
