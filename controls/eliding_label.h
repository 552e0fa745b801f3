#pragma once
// ElidingLabel: a one-line label that shows "…" where its text does not fit and
// the whole text, with an optional detail below it, on hover. text() stays the
// whole text.

#include <QLabel>
#include <QString>

namespace tarnwell {

class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // A line or two that the hover adds below the text (empty for none).
    void SetDetail(const QString& detail);
    // Whether the text is wider than the label.
    bool IsElided() const;
    // What the hover shows: the whole text when it is cut or has a detail, the
    // detail below it; empty when everything is in view.
    QString HoverText() const;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    QString m_detail;
};

}  // namespace tarnwell
