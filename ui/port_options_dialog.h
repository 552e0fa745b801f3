#pragma once
// PortOptionsDialog (Qt): the port options of one port, opened from the main
// window by F3 or the row's menu. It shows a PortOptions through the shared
// model's form and gives back the options chosen; OK closes it only when the
// model takes the form, and otherwise says why beside the buttons.

#include <QDialog>
#include <string>

#include "port_options.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace tarnwell {

class PortOptionsDialog : public QDialog {
    Q_OBJECT
public:
    PortOptionsDialog(QWidget* parent, const std::string& portName, const PortOptions& options);

    // The options chosen, once the dialog was accepted.
    const PortOptions& Options() const { return m_options; }

    void accept() override;

private:
    PortOptions m_options;
    QCheckBox* m_timeIndex = nullptr;   // IDC_OPT_TIMEINDEX
    QComboBox* m_sync = nullptr;        // IDC_OPT_SYNC
    QLineEdit* m_frameGap = nullptr;    // IDC_OPT_FRAMEGAP
    QLineEdit* m_rotateSize = nullptr;  // IDC_OPT_ROTATESIZE
    QCheckBox* m_daily = nullptr;       // IDC_OPT_DAILY
    QLineEdit* m_keepParts = nullptr;   // IDC_OPT_KEEPPARTS
    QLineEdit* m_keepSize = nullptr;    // IDC_OPT_KEEPSIZE
    QLabel* m_refusal = nullptr;        // IDC_OPT_REFUSAL
};

}  // namespace tarnwell
