#include "port_options_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "port_options_resource.h"

namespace tarnwell {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

PortOptionsDialog::PortOptionsDialog(QWidget* parent, const std::string& portName,
                                     const PortOptions& options)
    : QDialog(parent), m_options(options) {
    setObjectName(QString::number(IDD_PORT_OPTIONS));
    setWindowTitle(Q(PortOptionsCaption(portName)));
    const PortOptionsForm form = FormFromOptions(options);

    auto* index = new QGroupBox(kIndexGroupText, this);
    index->setObjectName(QString::number(IDC_OPT_INDEXGROUP));
    m_timeIndex = new QCheckBox(kTimeIndexCheckText, index);
    m_timeIndex->setObjectName(QString::number(IDC_OPT_TIMEINDEX));
    m_timeIndex->setChecked(form.timeIndex);
    m_sync = new QComboBox(index);
    m_sync->setObjectName(QString::number(IDC_OPT_SYNC));
    for (const std::string& entry : SyncEntries(options.syncMs)) m_sync->addItem(Q(entry));
    m_sync->setCurrentIndex(form.syncChoice);
    auto* syncCaption = new QLabel(kSyncCaptionText, index);
    syncCaption->setObjectName(QString::number(IDC_OPT_SYNCCAPTION));
    syncCaption->setBuddy(m_sync);
    auto* fields = new QFormLayout(index);
    fields->addRow(m_timeIndex);
    fields->addRow(syncCaption, m_sync);

    auto* note = new QLabel(kIndexNoteText, this);
    note->setObjectName(QString::number(IDC_OPT_NOTE));
    note->setWordWrap(true);
    m_refusal = new QLabel(this);
    m_refusal->setObjectName(QString::number(IDC_OPT_REFUSAL));
    m_refusal->setWordWrap(true);
    m_refusal->setForegroundRole(QPalette::BrightText);
    m_refusal->hide();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &PortOptionsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PortOptionsDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(index);
    layout->addWidget(note);
    layout->addWidget(m_refusal);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_timeIndex->setFocus();
}

void PortOptionsDialog::accept() {
    PortOptionsForm form;
    form.timeIndex = m_timeIndex->isChecked();
    form.syncChoice = m_sync->currentIndex();
    const FormVerdict verdict = OptionsFromForm(form, m_options);
    if (!verdict.options) {
        m_refusal->setText(Q(verdict.refusal));
        m_refusal->show();
        if (verdict.field == OptionsField::Sync) m_sync->setFocus();
        return;
    }
    m_options = *verdict.options;
    QDialog::accept();
}

}  // namespace tarnwell
