#include "live_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "port_logger.h"

namespace tarnwell {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr const char* kLedNames[4] = {"CTS", "DSR", "DCD", "RI"};

}  // namespace

RateGraph::RateGraph(QWidget* parent) : QWidget(parent) {
    setObjectName("rateGraph");
    setMinimumHeight(56);
}

void RateGraph::SetRates(const RateSeconds& rates) {
    if (rates == m_rates) return;
    m_rates = rates;
    update();
}

QRect RateGraph::BarArea() const {
    const int top = fontMetrics().height() + 1;
    return QRect(1, top, width() - 2, height() - 1 - top);
}

void RateGraph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect area = rect().adjusted(0, 0, -1, -1);
    p.fillRect(area, palette().color(QPalette::Base));
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(area);
    const RateScale scale = ScaleOf(m_rates);
    if (scale.top == 0) return;
    const QRect bars = BarArea();
    const QColor clipped = QColor::fromRgb(kClippedBarColour);
    // The scale's line above the bars, and its half.
    p.setPen(QPen(palette().color(QPalette::Mid), 1, Qt::DotLine));
    p.drawLine(bars.left(), bars.top(), bars.right(), bars.top());
    const int half = bars.top() + bars.height() / 2;
    p.drawLine(bars.left(), half, bars.right(), half);
    const QRect labels(4, 0, width() - 8, bars.top());
    p.setPen(palette().color(QPalette::Text));
    p.drawText(labels, Qt::AlignLeft | Qt::AlignVCenter, Q(ScaleText(scale)));
    if (scale.Clips()) {
        p.setPen(clipped);
        p.drawText(labels, Qt::AlignRight | Qt::AlignVCenter, Q(PeakText(scale)));
    }
    const double barWidth = double(bars.width()) / m_rates.size();
    const QColor normal = palette().color(QPalette::Highlight);
    for (size_t i = 0; i < m_rates.size(); ++i) {
        const int h = scale.BarHeight(m_rates[i], bars.height());
        if (h == 0) continue;
        const int x0 = bars.left() + int(i * barWidth), x1 = bars.left() + int((i + 1) * barWidth);
        p.fillRect(QRect(x0, bars.bottom() + 1 - h, std::max(1, x1 - x0 - 1), h),
                   m_rates[i] > scale.top ? clipped : normal);
    }
}

LiveView::LiveView(std::function<PortLogger*()> shown, QWidget* parent)
    : QWidget(parent, Qt::Window), m_shown(std::move(shown)) {
    setObjectName("liveView");
    setWindowTitle("Live view");
    resize(640, 420);
    const LiveViewState state = LoadLiveViewState();
    m_model.SetMode(state.mode);
    m_model.SetShowTimes(state.times);
    m_model.SetDecodeUtf8(state.utf8);
    if (state.place) {
        std::vector<ViewRect> screens;
        for (const QScreen* screen : QGuiApplication::screens()) {
            const QRect a = screen->availableGeometry();
            screens.push_back({a.x(), a.y(), a.width(), a.height()});
        }
        if (const auto on = PlaceOnScreens(*state.place, screens))
            setGeometry(on->left, on->top, on->width, on->height);
    }

    m_state = new QLabel(this);
    m_state->setObjectName("liveViewState");
    m_text = new LiveViewLines(m_model, this);
    m_text->setObjectName("liveViewText");

    m_mode = new QPushButton(this);
    m_mode->setObjectName("liveViewMode");
    m_pause = new QPushButton(this);
    m_pause->setObjectName("liveViewPause");
    m_clear = new QPushButton("Clear  Ctrl+L", this);
    m_clear->setObjectName("liveViewClear");
    m_copy = new QPushButton("Copy lines  Ctrl+C", this);
    m_copy->setObjectName("liveViewCopy");
    m_copy->setToolTip("The lines under the selection, or every line when none is selected");
    for (QPushButton* b : {m_mode, m_pause, m_clear, m_copy}) b->setAutoDefault(false);
    m_times = new QCheckBox("T&imes", this);
    m_times->setObjectName("liveViewTimes");
    m_times->setToolTip("Each line's arrival time (hex: its read's), from the time index's clock");
    m_times->setChecked(state.times);
    m_utf8 = new QCheckBox("&UTF-8", this);
    m_utf8->setObjectName("liveViewUtf8");
    m_utf8->setToolTip("Text shows UTF-8 characters; other bytes as <C3>");
    m_utf8->setChecked(state.utf8);
    m_notice = new QLabel(this);
    m_notice->setObjectName("liveViewNotice");
    m_notice->setWordWrap(true);
    m_notice->hide();

    m_findBar = new QWidget(this);
    m_find = new QLineEdit(m_findBar);
    m_find->setObjectName("liveViewFind");
    m_find->setPlaceholderText("Find  (Enter, F3: next; Shift+F3: previous; Esc: close)");
    m_find->setClearButtonEnabled(true);
    auto* previous = new QPushButton("Previous", m_findBar);
    auto* next = new QPushButton("Next", m_findBar);
    for (QPushButton* b : {previous, next}) b->setAutoDefault(false);
    m_findState = new QLabel(m_findBar);
    m_findState->setObjectName("liveViewFindState");
    m_findState->setMinimumWidth(m_findState->fontMetrics().horizontalAdvance("Not found"));
    auto* findRow = new QHBoxLayout(m_findBar);
    findRow->setContentsMargins(0, 0, 0, 0);
    findRow->addWidget(new QLabel("Find:", m_findBar));
    findRow->addWidget(m_find, 1);
    findRow->addWidget(previous);
    findRow->addWidget(next);
    findRow->addWidget(m_findState);
    m_findBar->hide();
    connect(m_find, &QLineEdit::returnPressed, this,
            [this] { Find(!(QApplication::keyboardModifiers() & Qt::ShiftModifier)); });
    connect(m_find, &QLineEdit::textChanged, this, [this] {
        m_findState->clear();
        m_text->SetMarked(m_find->text().toStdString());
    });
    connect(next, &QPushButton::clicked, this, [this] { Find(true); });
    connect(previous, &QPushButton::clicked, this, [this] { Find(false); });

    m_rate = new QLabel(this);
    m_rate->setObjectName("liveViewRate");
    // Room for any rate from the start: a label that grew with its digits
    // would lay out and repaint the whole window at each new width.
    m_rate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_rate->setMinimumWidth(m_rate->fontMetrics().horizontalAdvance("Receiving 0 000 000 000 B/s"));
    m_graph = new RateGraph(this);
    m_modemUnavailable = new QLabel(kModemLinesUnavailable, this);
    m_modemUnavailable->setObjectName("modemLines");

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {m_mode, m_pause, m_clear, m_copy}) buttons->addWidget(b);
    buttons->addStretch();
    auto* choices = new QHBoxLayout;
    choices->addWidget(m_times);
    choices->addWidget(m_utf8);
    choices->addStretch();
    auto* lines = new QHBoxLayout;
    lines->addWidget(m_modemUnavailable);
    for (size_t i = 0; i < m_leds.size(); ++i) {
        m_leds[i] = new QLabel(kLedNames[i], this);
        m_leds[i]->setObjectName(QString("led") + kLedNames[i]);
        m_leds[i]->setAlignment(Qt::AlignCenter);
        m_leds[i]->setMinimumWidth(40);
        m_leds[i]->hide();
        lines->addWidget(m_leds[i]);
    }
    // What the lamps' two colours mean.
    const auto swatch = [](uint32_t rgb, const char* meaning) {
        return QString("<span style=\"background-color: %1\">&nbsp;&nbsp;&nbsp;</span> %2")
            .arg(QColor::fromRgb(rgb).name(), meaning);
    };
    m_legend = new QLabel(
        swatch(kLampOnColour, kLampOnText) + "&nbsp;&nbsp;" + swatch(kLampOffColour, kLampOffText),
        this);
    m_legend->setObjectName("modemLegend");
    m_legend->setTextFormat(Qt::RichText);
    m_legend->hide();
    lines->addWidget(m_legend);
    lines->addStretch();
    lines->addWidget(m_rate);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_state);
    layout->addWidget(m_notice);
    layout->addWidget(m_findBar);
    layout->addWidget(m_text, 1);
    layout->addLayout(buttons);
    layout->addLayout(choices);
    layout->addLayout(lines);
    layout->addWidget(m_graph);
    setTabOrder(m_text, m_mode);
    setTabOrder(m_mode, m_pause);
    setTabOrder(m_pause, m_clear);
    setTabOrder(m_clear, m_copy);
    setTabOrder(m_copy, m_times);
    setTabOrder(m_times, m_utf8);
    m_text->SetWantMore([this](LiveViewModel::More more) { Page(more); });

    m_deferred = new QTimer(this);
    m_deferred->setSingleShot(true);
    connect(m_deferred, &QTimer::timeout, this, [this] { Refresh(); });
    m_pause->setText("Pause view  Ctrl+P");
    // Keys of the window, whichever of its controls has the focus.
    const auto key = [this](const QKeySequence& keys, auto action) {
        auto* s = new QShortcut(keys, this);
        connect(s, &QShortcut::activated, this, action);
    };
    key(QKeySequence(Qt::CTRL | Qt::Key_T), [this] {
        SetMode(m_model.Mode() == LiveViewMode::Hex ? LiveViewMode::Text : LiveViewMode::Hex);
    });
    key(QKeySequence(Qt::CTRL | Qt::Key_P), [this] { TogglePause(); });
    key(QKeySequence(Qt::CTRL | Qt::Key_L), [this] { Clear(); });
    key(QKeySequence::Find, [this] { OpenFind(); });
    key(QKeySequence(Qt::Key_F3), [this] { Find(true); });
    key(QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { Find(false); });
    connect(m_times, &QCheckBox::toggled, this, [this](bool on) { SetShowTimes(on); });
    connect(m_utf8, &QCheckBox::toggled, this, [this](bool on) { SetDecodeUtf8(on); });
    connect(m_mode, &QPushButton::clicked, this, [this] {
        SetMode(m_model.Mode() == LiveViewMode::Hex ? LiveViewMode::Text : LiveViewMode::Hex);
    });
    connect(m_pause, &QPushButton::clicked, this, [this] { TogglePause(); });
    connect(m_clear, &QPushButton::clicked, this, [this] { Clear(); });
    connect(m_copy, &QPushButton::clicked, this, [this] { CopySelection(); });
    m_mode->setText(m_model.Mode() == LiveViewMode::Hex ? "Text  Ctrl+T" : "Hex  Ctrl+T");
}

void LiveView::Toggle() {
    if (isVisible()) {
        hide();
        m_deferred->stop();
        SaveState();
    } else {
        Open();
    }
}

void LiveView::Open() {
    show();
    m_placed = true;
    raise();
    activateWindow();
    m_contentDirty = true;
    m_reset = true;
    Refresh();
    SaveState();
}

// The close box: closed, as Esc closes it, and remembered closed.
void LiveView::closeEvent(QCloseEvent* e) {
    m_deferred->stop();
    e->accept();
    hide();
    SaveState();
}

// Esc and F2 close the view as they would a dialog; the main window keeps
// them for itself.
void LiveView::keyPressEvent(QKeyEvent* e) {
    // Esc in the find bar closes the bar, not the view.
    if (e->modifiers() == Qt::NoModifier && e->key() == Qt::Key_Escape && m_findBar->isVisible() &&
        m_findBar->isAncestorOf(QApplication::focusWidget())) {
        CloseFind();
        return;
    }
    if (e->modifiers() == Qt::NoModifier &&
        (e->key() == Qt::Key_Escape || e->key() == Qt::Key_F2)) {
        Toggle();
        return;
    }
    if (e->matches(QKeySequence::Copy)) {
        CopySelection();
        return;
    }
    QWidget::keyPressEvent(e);
}

LiveView::~LiveView() {
    // The program ends with the view open: where it stands is kept too.
    if (isVisible()) SaveState();
}

void LiveView::SaveState() const {
    std::optional<ViewRect> place;
    if (m_placed) {
        // Maximised or minimised, the place to come back to is the normal one.
        const QRect r = isMaximized() || isMinimized() ? normalGeometry() : geometry();
        place = ViewRect{r.x(), r.y(), r.width(), r.height()};
    }
    SaveLiveViewState(
        {isVisible(), m_model.Mode(), place, m_model.ShowsTimes(), m_model.DecodesUtf8()});
}

void LiveView::SetShowTimes(bool on) {
    if (m_times->isChecked() != on) m_times->setChecked(on);
    if (m_model.ShowsTimes() == on) return;
    m_model.SetShowTimes(on);
    m_contentDirty = true;
    Refresh();
    SaveState();
}

void LiveView::SetDecodeUtf8(bool on) {
    if (m_utf8->isChecked() != on) m_utf8->setChecked(on);
    if (m_model.DecodesUtf8() == on) return;
    m_model.SetDecodeUtf8(on);
    m_contentDirty = true;
    Refresh();
    SaveState();
}

void LiveView::OpenFind() {
    m_findBar->show();
    m_find->setFocus(Qt::ShortcutFocusReason);
    m_find->selectAll();
    m_text->SetMarked(m_find->text().toStdString());
}

void LiveView::CloseFind() {
    m_findBar->hide();
    m_findState->clear();
    m_text->SetMarked({});
    m_text->setFocus(Qt::OtherFocusReason);
}

bool LiveView::Find(bool forward) {
    if (!m_findBar->isVisible()) {
        OpenFind();
        if (m_find->text().isEmpty()) return false;
    }
    const std::string needle = m_find->text().toStdString();
    if (needle.empty()) return false;
    size_t first = 0, last = 0;
    const bool chosen = m_text->Selection(first, last);
    const auto from = m_model.SearchFrom(chosen, first, last, m_text->TopLine(), forward);
    bool wrapped = false;
    const auto found = m_model.Find(needle, from, forward, &wrapped);
    m_text->SetMarked(needle);
    if (!found) {
        m_findState->setText("Not found");
        return false;
    }
    m_findState->setText(wrapped ? (forward ? "From the top" : "From the bottom") : "");
    m_text->SelectLines(*found, *found);
    return true;
}

QString LiveView::FindStateText() const {
    return m_findState->text();
}

void LiveView::Page(LiveViewModel::More more) {
    bool reset = false;
    const LiveViewModel::Paged paged = m_model.Page(more, m_text->TopSeq(), reset);
    ShowNotice();
    if (paged == LiveViewModel::Paged::Added) {
        m_text->PagedIn(m_model.KeptSeq());
    } else if (reset) {
        m_reset = true;
        m_contentDirty = true;
    }
    Refresh();
}

void LiveView::ShowNotice() {
    const std::string notice = m_model.TakeNotice();
    if (notice.empty()) return;
    m_notice->setText(Q(notice));
    m_notice->show();
}

QString LiveView::NoticeText() const {
    return m_notice->isHidden() ? QString() : m_notice->text();
}

void LiveView::OnPortData() {
    if (!isVisible()) return;
    const auto wait = m_gate.DataArrived(std::chrono::steady_clock::now());
    if (wait.count() == 0)
        Refresh();
    else
        m_deferred->start(int(wait.count()));
}

void LiveView::OnShownPortChanged() {
    if (isVisible()) Refresh();
}

void LiveView::SetMode(LiveViewMode mode) {
    m_model.SetMode(mode);
    m_mode->setText(mode == LiveViewMode::Hex ? "Text  Ctrl+T" : "Hex  Ctrl+T");
    m_contentDirty = true;
    Refresh();
    SaveState();
}

void LiveView::TogglePause() {
    m_model.SetPaused(!m_model.Paused());
    m_pause->setText(m_model.Paused() ? "Resume view  Ctrl+P" : "Pause view  Ctrl+P");
    m_contentDirty = true;
    Refresh();
}

void LiveView::Clear() {
    m_model.Clear();
    m_reset = true;
    m_contentDirty = true;
    Refresh();
}

void LiveView::CopySelection() {
    size_t first = 0, last = m_model.LineCount();
    m_text->Selection(first, last);
    const QString text = Q(m_model.CopyLines(first, last));
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(text);
    // On X a middle click pastes the primary selection: the lines go there too.
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

void LiveView::Refresh() {
    const auto now = std::chrono::steady_clock::now();
    // Lines scrolled back to stay on the screen, whatever arrives meanwhile.
    m_model.HoldFrom(m_text->FollowsEnd() ? std::nullopt : std::optional(m_text->TopSeq()));
    const PortLook look = LookAt(m_model, m_shown ? m_shown() : nullptr, now);
    m_reset = m_reset || look.changes.reset;
    m_contentDirty = m_contentDirty || look.changes.lines;
    ++m_refreshes;

    m_state->setText(Q(m_model.StateText()));
    ShowNotice();
    m_graph->SetRates(look.rates);
    m_rate->setText("Receiving " + Q(RateText(look.rates.back())));
    const ModemLines& modem = look.modem;
    m_modemUnavailable->setVisible(!modem.available);
    m_legend->setVisible(modem.available);
    const bool on[4] = {modem.cts, modem.dsr, modem.dcd, modem.ri};
    for (size_t i = 0; i < m_leds.size(); ++i) {
        m_leds[i]->setVisible(modem.available);
        // A style sheet is parsed and the lamp restyled at every set: only on a change.
        if (m_ledOn[i] == int(on[i])) continue;
        m_ledOn[i] = int(on[i]);
        m_leds[i]->setStyleSheet(
            QString("background: %1; color: %2;")
                .arg(QColor::fromRgb(on[i] ? kLampOnColour : kLampOffColour).name(),
                     on[i] ? "black" : "white"));
        m_leds[i]->setToolTip(QString(kLedNames[i]) + (on[i] ? " on" : " off"));
    }

    if (m_contentDirty) {
        m_contentDirty = false;
        m_text->LinesChanged(m_reset);
        m_reset = false;
    }
    m_gate.Refreshed(now);
    const auto next = m_gate.Deferred(now, look.graphBusy);
    if (next.count() >= 0)
        m_deferred->start(int(next.count()));
    else
        m_deferred->stop();
}

QString LiveView::ShownText() const {
    return m_text->VisibleLines().join('\n');
}

int LiveView::PendingRefreshMs() const {
    return m_deferred->isActive() ? m_deferred->remainingTime() : -1;
}

QString LiveView::StateText() const {
    return m_state->text();
}

QString LiveView::RateLabelText() const {
    return m_rate->text();
}

QString LiveView::ModemText() const {
    if (!m_modemUnavailable->isHidden()) return m_modemUnavailable->text();
    QString text;
    for (QLabel* led : m_leds) text += led->toolTip() + " ";
    return text.trimmed();
}

}  // namespace tarnwell
