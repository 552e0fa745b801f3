#include "port_options_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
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
    m_timeIndex = new QCheckBox(LabelOf(PortSettingId::TimeIndex), index);
    m_timeIndex->setObjectName(QString::number(IDC_OPT_TIMEINDEX));
    m_timeIndex->setChecked(form.timeIndex);
    m_sync = new QComboBox(index);
    m_sync->setObjectName(QString::number(IDC_OPT_SYNC));
    for (const std::string& entry : SyncEntries(options.syncMs)) m_sync->addItem(Q(entry));
    m_sync->setCurrentIndex(form.syncChoice);
    auto* syncCaption = new QLabel(LabelOf(PortSettingId::Sync), index);
    syncCaption->setObjectName(QString::number(IDC_OPT_SYNCCAPTION));
    syncCaption->setBuddy(m_sync);
    m_frameGap = new QLineEdit(Q(form.frameGap), index);
    m_frameGap->setObjectName(QString::number(IDC_OPT_FRAMEGAP));
    auto* frameCaption = new QLabel(LabelOf(PortSettingId::FrameGap), index);
    frameCaption->setObjectName(QString::number(IDC_OPT_FRAMECAPTION));
    frameCaption->setBuddy(m_frameGap);
    auto* frameHint = new QLabel(kFrameHintText, index);
    frameHint->setObjectName(QString::number(IDC_OPT_FRAMEHINT));
    frameHint->setWordWrap(true);
    auto* fields = new QFormLayout(index);
    fields->addRow(m_timeIndex);
    fields->addRow(syncCaption, m_sync);
    fields->addRow(frameCaption, m_frameGap);
    fields->addRow(frameHint);

    auto* rotation = new QGroupBox(kRotationGroupText, this);
    rotation->setObjectName(QString::number(IDC_OPT_ROTATIONGROUP));
    auto* rows = new QFormLayout(rotation);
    const auto field = [&](int id, int captionId, const char* caption, const std::string& text) {
        auto* edit = new QLineEdit(Q(text), rotation);
        edit->setObjectName(QString::number(id));
        auto* label = new QLabel(caption, rotation);
        label->setObjectName(QString::number(captionId));
        label->setBuddy(edit);
        rows->addRow(label, edit);
        return edit;
    };
    m_rotateSize = field(IDC_OPT_ROTATESIZE, IDC_OPT_SIZECAPTION,
                         LabelOf(PortSettingId::RotateSize), form.rotateSize);
    m_daily = new QCheckBox(LabelOf(PortSettingId::RotateDaily), rotation);
    m_daily->setObjectName(QString::number(IDC_OPT_DAILY));
    m_daily->setChecked(form.rotateDaily);
    rows->addRow(m_daily);
    m_keepParts = field(IDC_OPT_KEEPPARTS, IDC_OPT_PARTSCAPTION, LabelOf(PortSettingId::KeepParts),
                        form.keepParts);
    m_keepSize = field(IDC_OPT_KEEPSIZE, IDC_OPT_KEPTCAPTION, LabelOf(PortSettingId::KeepSize),
                       form.keepSize);
    auto* hint = new QLabel(kRotationHintText, rotation);
    hint->setObjectName(QString::number(IDC_OPT_ROTATIONHINT));
    hint->setWordWrap(true);
    rows->addRow(hint);

    auto* note = new QLabel(kIndexNoteText, this);
    note->setObjectName(QString::number(IDC_OPT_NOTE));
    note->setWordWrap(true);
    m_refusal = new QLabel(this);
    m_refusal->setObjectName(QString::number(IDC_OPT_REFUSAL));
    m_refusal->setWordWrap(true);
    QPalette marked = m_refusal->palette();
    marked.setColor(QPalette::WindowText, QColor::fromRgb(kRefusalColour));
    m_refusal->setPalette(marked);
    m_refusal->hide();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &PortOptionsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PortOptionsDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(index);
    layout->addWidget(rotation);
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
    form.frameGap = m_frameGap->text().toStdString();
    form.rotateSize = m_rotateSize->text().toStdString();
    form.rotateDaily = m_daily->isChecked();
    form.keepParts = m_keepParts->text().toStdString();
    form.keepSize = m_keepSize->text().toStdString();
    const FormVerdict verdict = OptionsFromForm(form, m_options);
    if (!verdict.options) {
        m_refusal->setText(Q(verdict.refusal));
        m_refusal->show();
        QWidget* refused = nullptr;
        switch (verdict.field) {
            case OptionsField::Sync:
                refused = m_sync;
                break;
            case OptionsField::FrameGap:
                refused = m_frameGap;
                break;
            case OptionsField::RotateSize:
                refused = m_rotateSize;
                break;
            case OptionsField::KeepParts:
                refused = m_keepParts;
                break;
            case OptionsField::KeepSize:
                refused = m_keepSize;
                break;
            case OptionsField::None:
                break;
        }
        if (refused) refused->setFocus();
        if (auto* edit = qobject_cast<QLineEdit*>(refused)) edit->selectAll();
        return;
    }
    m_options = *verdict.options;
    QDialog::accept();
}

}  // namespace tarnwell
