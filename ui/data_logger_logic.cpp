#include "data_logger_logic.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <span>

#include "line_settings.h"
#include "live_view_model.h"
#include "open_failure.h"
#include "port_discovery.h"
#include "port_settings_store.h"
#include "program_folders.h"
#include "resource.h"

namespace tarnwell {

using namespace res;

namespace {

// Paths are UTF-8 inside the program, on every platform.
std::filesystem::path Utf8Path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

const std::vector<ChoiceList>& ChoiceLists() {
    const auto listed = [](std::span<const ChoiceWords> choices) {
        std::vector<const char*> entries;
        for (const ChoiceWords& c : choices) entries.push_back(c.listed);
        return entries;
    };
    // A port without stored settings starts at the defaults.
    const PortSettings defaults;
    static const std::vector<ChoiceList> lists = {
        {IDC_BAUDRATE,
         std::vector<const char*>(std::begin(kBaudRateChoices), std::end(kBaudRateChoices)),
         BaudRateChoice(defaults.bitsPerSecond)},
        {IDC_DATABITS, listed(kDataBitsChoices), defaults.dataBits},
        {IDC_PARITY, listed(kParityChoices), defaults.parity},
        {IDC_STOPBITS, listed(kStopBitsChoices), defaults.stopBits},
        {IDC_FLOWCONTROL, listed(kFlowControlChoices), defaults.flowControl},
    };
    return lists;
}

namespace {

const ChoiceList& ListOf(int id) {
    for (const ChoiceList& list : ChoiceLists())
        if (list.id == id) return list;
    return ChoiceLists().front();
}

}  // namespace

int PortListColumnWidth(int w) {
    const int half = w / 2;
    return static_cast<int>(half - w * 0.05);
}

int BaudFromText(const std::string& text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string BytesText(int64_t count) {
    return GroupedDigits(static_cast<uint64_t>(std::max<int64_t>(count, 0))) + " bytes";
}

namespace {

const char* RowText(PortRowState state) {
    switch (state) {
        case PortRowState::Stopped:
            return kRowStopped;
        case PortRowState::Started:
            return kRowStarted;
        case PortRowState::Absent:
            return kRowAbsent;
        case PortRowState::Waiting:
            return kRowWaiting;
        case PortRowState::Error:
            return kRowError;
        case PortRowState::Unchanged:
            break;
    }
    return nullptr;
}

}  // namespace

void UseDefaultsOutOfRange(PortSettings& settings) {
    const PortSettings defaults;
    // A rate the list lacks is still a rate: only one that no line can run
    // with is replaced.
    if (settings.bitsPerSecond <= 0) settings.bitsPerSecond = defaults.bitsPerSecond;
    const auto inList = [](int32_t& index, int id, int32_t fallback) {
        if (index < 0 || static_cast<size_t>(index) >= ListOf(id).entries.size()) index = fallback;
    };
    inList(settings.dataBits, IDC_DATABITS, defaults.dataBits);
    inList(settings.parity, IDC_PARITY, defaults.parity);
    inList(settings.stopBits, IDC_STOPBITS, defaults.stopBits);
    inList(settings.flowControl, IDC_FLOWCONTROL, defaults.flowControl);
}

std::string StartFolder(const std::string& file, const std::string& fallback) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder =
        file.empty() ? Utf8Path(fallback) : fs::absolute(Utf8Path(file), ec).parent_path();
    while (!folder.empty() && !fs::is_directory(folder, ec) && folder != folder.parent_path())
        folder = folder.parent_path();
    const std::u8string text = folder.u8string();
    return std::string(text.begin(), text.end());
}

DataLoggerLogic::DataLoggerLogic(DialogControls& controls, PortOwner& owner, DiscoveryRoots roots,
                                 LoggerFactory makeLogger)
    : m_controls(controls),
      m_owner(owner),
      m_roots(std::move(roots)),
      m_makeLogger(makeLogger ? std::move(makeLogger)
                              : [](const std::string& name, PortObserver& row) {
                                    return std::make_unique<PortLogger>(name, row);
                                }) {}

DataLoggerLogic::~DataLoggerLogic() {
    ReleaseLoggers();
}

void DataLoggerLogic::ReleaseLoggers() {
    m_quitting = true;
    m_loggers.clear();
    m_receivedBefore.clear();
}

void DataLoggerLogic::DoDataExchange(bool toControls) {
    m_writingControls = true;
    if (toControls) {
        m_controls.SetChecked(IDC_APPEND, m_appendCheck != 0);
        if (m_controls.ControlText(IDC_FILENAME) != m_fileNameText)
            m_controls.SetControlText(IDC_FILENAME, m_fileNameText);
        m_controls.SetControlText(IDC_BYTESRECEIVED, m_bytesReceivedText);
        m_controls.SetControlText(IDC_BYTESINFILE, m_bytesInFileText);
        m_controls.SetControlText(IDC_STATUS, m_statusText);
    } else {
        m_appendCheck = m_controls.IsChecked(IDC_APPEND) ? 1 : 0;
        m_fileNameText = m_controls.ControlText(IDC_FILENAME);
        m_bytesReceivedText = m_controls.ControlText(IDC_BYTESRECEIVED);
        m_bytesInFileText = m_controls.ControlText(IDC_BYTESINFILE);
        m_statusText = m_controls.ControlText(IDC_STATUS);
    }
    m_writingControls = false;
}

void DataLoggerLogic::FillChoiceLists() {
    for (const ChoiceList& list : ChoiceLists()) {
        for (const char* entry : list.entries) m_controls.AddListEntry(list.id, entry);
        m_controls.SelectListEntry(list.id, list.start);
    }
}

void DataLoggerLogic::BuildPortList() {
    m_lastDiscovery = DiscoverSerialPorts(m_roots);
    if (m_lastDiscovery.empty()) {
        // Nothing is shown: a field that takes input would take it for no port.
        EnablePortControls(false);
        return;
    }
    m_loggers.reserve(m_lastDiscovery.size());
    for (const DiscoveredPort& port : m_lastDiscovery) AddPortRow(m_roster.Add(port), false);
    ShowSelectedPort();
}

// Row, logger and list index `index` for the roster's entry `index`.
void DataLoggerLogic::AddPortRow(size_t index, bool appeared) {
    const DiscoveredPort& port = m_roster.Port(index);
    const int i = m_controls.RowCount();
    if (m_rows.size() <= static_cast<size_t>(i))
        m_rows.push_back(std::make_unique<PostingObserver>(m_owner, i, i == 0));
    std::unique_ptr<PortLogger> logger = m_makeLogger(port.name, *m_rows[static_cast<size_t>(i)]);
    const PortRowState state = SetUpAndStartListedPort(*logger, port, m_roots, LogFolder(),
                                                       appeared, &UseDefaultsOutOfRange);
    m_consoleRows.push_back(false);
    ShowPortInRow(i, port, true);
    m_controls.SetRowState(i, RowText(state));
    m_loggers.push_back(std::move(logger));
    if (m_listener) m_listener(*m_loggers.back(), 0);
}

// The row's name and hover, for the port as it is now. Names may be cut in the
// list; the whole device path, which stays the same for the same adapter, and
// what tells the adapter apart are on hover. Logging the console takes it from
// the kernel and the login on it.
void DataLoggerLogic::ShowPortInRow(int row, const DiscoveredPort& port, bool added) {
    const bool console =
        IsConsolePort(port.kernelName.empty() ? port.name : port.kernelName, ConsolePorts(m_roots));
    std::string hover = port.devicePath;
    if (!port.description.empty()) hover += "\n" + port.description;
    if (console) hover += std::string("\n") + kConsoleHover;
    m_consoleRows[static_cast<size_t>(row)] = console;
    if (added)
        m_controls.AddRow(port.displayName, hover, console);
    else
        m_controls.SetRowPort(row, port.displayName, hover, console);
}

void DataLoggerLogic::OnPortsChanged() {
    if (m_quitting) return;
    const bool hadPorts = !m_loggers.empty();
    m_lastDiscovery = DiscoverSerialPorts(m_roots);
    for (const PortRoster::Change& change : m_roster.Update(m_lastDiscovery)) {
        const size_t i = change.index;
        if (change.kind == PortRoster::ChangeKind::Added) {
            AddPortRow(i, true);
            continue;
        }
        PortLogger& l = *m_loggers[i];
        const int row = static_cast<int>(i);
        // A logging port reports its own loss and return.
        if (change.kind == PortRoster::ChangeKind::Vanished) {
            if (!l.LoggingWanted()) m_controls.SetRowState(row, kRowAbsent);
            continue;
        }
        ShowPortInRow(row, m_roster.Port(i), false);
        // A port awaited since the start, or whose start failed while it was
        // away, starts now as a reconnect would, without emptying its file.
        if (const char* state = RowText(ResumeReturnedPort(l))) m_controls.SetRowState(row, state);
    }
    if (!hadPorts && !m_loggers.empty()) {
        EnablePortControls(true);
        ShowSelectedPort();
    }
}

// The settings of the shown port, and the Start/Stop button, which its file
// name enables; the logging state then locks the file again where it must.
void DataLoggerLogic::EnablePortControls(bool enabled) {
    for (const ChoiceList& list : ChoiceLists()) m_controls.EnableControl(list.id, enabled);
    for (int id : {IDC_FILENAME, IDC_BROWSE, IDC_APPEND, IDC_STARTSTOP})
        m_controls.EnableControl(id, enabled);
}

PortLogger* DataLoggerLogic::SelectedLogger() {
    if (m_quitting || m_selectedIndex < 0 ||
        static_cast<size_t>(m_selectedIndex) >= m_loggers.size())
        return nullptr;
    return m_loggers[static_cast<size_t>(m_selectedIndex)].get();
}

bool DataLoggerLogic::RowLogging(int row) const {
    const size_t i = static_cast<size_t>(row);
    return row >= 0 && i < m_loggers.size() && m_loggers[i] && m_loggers[i]->LoggingWanted();
}

void DataLoggerLogic::ShowSelectedPort() {
    PortLogger* l = SelectedLogger();
    if (!l) return;
    m_fileNameText = l->OutputFileName();
    const bool logging = l->LoggingWanted();
    ShowLoggingState(logging);
    if (!logging) m_controls.EnableControl(IDC_STARTSTOP, !m_fileNameText.empty());
    m_appendCheck = l->Append() ? 1 : 0;
    const PortSettings& s = l->Settings();
    ShowBaudRate(*l);
    m_controls.SelectListEntry(IDC_DATABITS, s.dataBits);
    m_controls.SelectListEntry(IDC_PARITY, s.parity);
    m_controls.SelectListEntry(IDC_STOPBITS, s.stopBits);
    m_controls.SelectListEntry(IDC_FLOWCONTROL, s.flowControl);
    TakeStatusOf(*l);
    ShowCounters(*l);
    DoDataExchange(true);
    SetFileNameField(m_fileNameText);
}

// A port that does not log has no open file to count: its file holds what it
// holds now (kept from an earlier run, or changed since by someone else).
void DataLoggerLogic::ShowCounters(const PortLogger& l) {
    int64_t inFile = l.BytesInFile();
    if (!l.IsOpen()) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(Utf8Path(l.OutputFilePath()), ec);
        inFile = ec ? 0 : static_cast<int64_t>(size);
    }
    m_bytesInFileText = BytesText(inFile);
    m_bytesReceivedText = BytesText(ReceivedThisRun(l));
}

// Counted from the start that emptied the file, so that beside the file's
// size it says how much of it this run brought; an appending start counts on.
int64_t DataLoggerLogic::ReceivedThisRun(const PortLogger& l) const {
    const auto from = m_receivedBefore.find(&l);
    return l.BytesReceived() - (from == m_receivedBefore.end() ? 0 : from->second);
}

// The logger's status text, with the system's reason after "Unable open port"
// or "Unable open file" and what to do about it on hover.
void DataLoggerLogic::TakeStatusOf(const PortLogger& l) {
    const std::string status = l.StatusText();
    m_statusText = StatusWithReason(status, l);
    std::string detail;
    if (status == kStatusUnablePort)
        if (const char* hint = OpenFailureHint(l.LastOpenFailure())) detail = hint;
    if (status.starts_with(kStatusUnableFile))
        if (const char* hint = FileFailureHint(l.LastFileFailure())) detail = hint;
    m_controls.SetStatusDetail(detail);
}

int DataLoggerLogic::FindListEntry(int id, const std::string& text) const {
    for (int i = 0; i < m_controls.ListEntryCount(id); ++i)
        if (m_controls.ListEntryText(id, i) == text) return i;
    return -1;
}

// The field, the list's entry and the port's rate agree: the entry of the
// stored rate is selected, and the field shows the rate. A stored rate that is
// not in the list (a store edited by hand) leaves the list without an entry.
void DataLoggerLogic::ShowBaudRate(const PortLogger& l) {
    const std::string rate = std::to_string(l.Settings().bitsPerSecond);
    m_controls.MarkFieldInvalid(IDC_BAUDRATE, {});
    m_controls.SelectListEntry(IDC_BAUDRATE, FindListEntry(IDC_BAUDRATE, rate));
    m_controls.SetListEditText(IDC_BAUDRATE, rate);
}

void DataLoggerLogic::OnBaudRateTyped() {
    std::string typed = m_controls.ControlText(IDC_BAUDRATE);
    typed.erase(0, typed.find_first_not_of(" \t"));
    typed.erase(typed.find_last_not_of(" \t") + 1);
    // Any rate: the list holds the usual ones, the device's driver decides.
    const std::optional<uint32_t> rate = BaudRateFromText(typed);
    if (!rate || *rate == 0) {
        m_controls.MarkFieldInvalid(IDC_BAUDRATE, FillIn(kBaudRateInvalid, typed));
        return;
    }
    m_controls.MarkFieldInvalid(IDC_BAUDRATE, {});
    if (PortLogger* l = SelectedLogger()) ChangeBaudRate(*l, *rate);
}

void DataLoggerLogic::ChangeBaudRate(PortLogger& l, uint32_t rate) {
    const int32_t was = l.Settings().bitsPerSecond;
    l.Settings().bitsPerSecond = static_cast<int32_t>(rate);
    if (l.SetBaudRate(rate) == 0 && l.IsOpen()) {
        l.Settings().bitsPerSecond = was;
        const std::string why = l.LastError().Known() ? l.LastError().text : "no reason given";
        ShowBaudRate(l);
        std::string text = FillIn(kBaudRateRefused, std::to_string(rate));
        if (const size_t at = text.find("%2"); at != std::string::npos) text.replace(at, 2, why);
        m_controls.MarkFieldInvalid(IDC_BAUDRATE, text);
        return;
    }
    ShowBaudRate(l);
    SaveNow(l, {PortSettingId::Baud});
}

void DataLoggerLogic::SaveNow(const PortLogger& l, std::initializer_list<PortSettingId> settings) {
    PortSettingsStore().SaveChanged(
        l, std::span<const PortSettingId>(settings.begin(), settings.size()));
}

void DataLoggerLogic::OnBaudFieldLeft() {
    if (PortLogger* l = SelectedLogger())
        ShowBaudRate(*l);
    else
        m_controls.MarkFieldInvalid(IDC_BAUDRATE, {});
}

// Gives the file name field its text and runs the file-name change once, as a
// direct set of the text does even when the text is the same; then brings the
// end of a long path into view.
void DataLoggerLogic::SetFileNameField(const std::string& text) {
    m_writingControls = true;
    m_controls.SetControlText(IDC_FILENAME, text);
    m_writingControls = false;
    OnFileNameChange();
    m_controls.ShowTextEnd(IDC_FILENAME);
}

void DataLoggerLogic::OnPortListItemChanged(int row) {
    if (m_quitting || row == m_selectedIndex || row < 0 ||
        static_cast<size_t>(row) >= m_loggers.size())
        return;
    if (SelectedLogger()) m_rows[static_cast<size_t>(m_selectedIndex)]->SetShown(false);
    m_selectedIndex = row;
    m_rows[static_cast<size_t>(row)]->SetShown(true);
    ShowSelectedPort();
}

void DataLoggerLogic::OnFileNameChange() {
    PortLogger* l = SelectedLogger();
    if (!l || m_writingControls) return;
    DoDataExchange(false);
    m_controls.EnableControl(IDC_STARTSTOP, !m_fileNameText.empty());
    // The field is locked while the port logs; a change that comes all the
    // same is a switch. The field showing the logger's own name is none.
    if (m_fileNameText != l->OutputFileName()) l->SwitchFile(m_fileNameText);
}

void DataLoggerLogic::OnPortData() {
    PortLogger* l = SelectedLogger();
    if (!l) return;
    // Before the counters are read: a block counted after this posts again.
    m_rows[static_cast<size_t>(m_selectedIndex)]->AcknowledgeData();
    m_bytesInFileText = BytesText(l->BytesInFile());
    m_bytesReceivedText = BytesText(ReceivedThisRun(*l));
    DoDataExchange(true);
}

void DataLoggerLogic::OnPortStatus(uintptr_t index, intptr_t code) {
    if (m_quitting || index >= m_loggers.size() || !m_loggers[index]) return;
    if (static_cast<int>(index) == m_selectedIndex) TakeStatusOf(*m_loggers[index]);
    const int row = static_cast<int>(index);
    if (code == kPortLost || code == kPortResumed || code == kPortSwitched) {
        // Reported from the worker; a stop since then has said the last word.
        if (m_loggers[index]->LoggingWanted())
            m_controls.SetRowState(row, code == kPortLost ? kRowWaiting : kRowStarted);
        if (code == kPortSwitched && static_cast<int>(index) == m_selectedIndex) {
            m_fileNameText = m_loggers[index]->OutputFileName();
            SetFileNameField(m_fileNameText);
        }
    } else if (code != 0 && code != kPortStarted) {
        m_controls.SetRowState(row, kRowError);
    }
    DoDataExchange(true);
    if (m_listener) m_listener(*m_loggers[index], code);
}

void DataLoggerLogic::OnBaudRateChange() {
    m_controls.MarkFieldInvalid(IDC_BAUDRATE, {});
    PortLogger* l = SelectedLogger();
    const int p = m_controls.ListSelection(IDC_BAUDRATE);
    if (!l || p < 0) return;  // no entry, no rate
    const int baud = BaudFromText(m_controls.ListEntryText(IDC_BAUDRATE, p));
    if (baud > 0) ChangeBaudRate(*l, static_cast<uint32_t>(baud));
}

// The four lists whose position is the stored index: store it, then apply it
// to the open port (the setter does nothing on a closed one).
template <typename Value>
void DataLoggerLogic::OnIndexListChange(int id, int32_t PortSettings::*field,
                                        int (PortLogger::*apply)(Value),
                                        Value LineSettings::*lineField, PortSettingId setting) {
    PortLogger* l = SelectedLogger();
    if (!l) return;
    l->Settings().*field = m_controls.ListSelection(id);
    (l->*apply)(LineFromIndices(l->Settings()).*lineField);
    SaveNow(*l, {setting});
}

void DataLoggerLogic::OnDataBitsChange() {
    OnIndexListChange(IDC_DATABITS, &PortSettings::dataBits, &PortLogger::SetByteSize,
                      &LineSettings::dataBits, PortSettingId::DataBits);
}
void DataLoggerLogic::OnParityChange() {
    OnIndexListChange(IDC_PARITY, &PortSettings::parity, &PortLogger::SetParity,
                      &LineSettings::parity, PortSettingId::Parity);
}
void DataLoggerLogic::OnStopBitsChange() {
    OnIndexListChange(IDC_STOPBITS, &PortSettings::stopBits, &PortLogger::SetStopBits,
                      &LineSettings::stopBits, PortSettingId::StopBits);
}
void DataLoggerLogic::OnFlowControlChange() {
    OnIndexListChange(IDC_FLOWCONTROL, &PortSettings::flowControl, &PortLogger::SetFlowControl,
                      &LineSettings::flowControl, PortSettingId::FlowControl);
}

void DataLoggerLogic::OnAppendChange() {
    PortLogger* l = SelectedLogger();
    if (!l) return;
    DoDataExchange(false);
    l->SetAppend(m_appendCheck);
    SaveNow(*l, {PortSettingId::Append});
}

void DataLoggerLogic::BrowseOutputFile() {
    PortLogger* l = SelectedLogger();
    if (!l) return;
    const int index = m_selectedIndex;
    const std::optional<std::string> chosen =
        m_controls.AskForOutputFile(StartFolder(l->OutputFileName(), LogFolder()), !l->Append());
    // The dialog ran its own loop: the window may have moved on meanwhile.
    if (SelectedLogger() != l || index != m_selectedIndex) return;
    if (chosen) {
        m_fileNameText = *chosen;
        if (!m_fileNameText.empty()) m_controls.EnableControl(IDC_STARTSTOP, true);
        // The port may have started while the dialog was open: then a switch.
        l->SwitchFile(m_fileNameText);
        SaveNow(*l, {PortSettingId::File});
    }
    SetFileNameField(m_fileNameText);
    DoDataExchange(true);
}

void DataLoggerLogic::EditPortOptions(
    const std::function<bool(const std::string& portName, PortOptions& options)>& ask) {
    PortLogger* l = SelectedLogger();
    if (!l) return;
    const int index = m_selectedIndex;
    PortOptions options = OptionsOf(*l);
    const std::string name = m_roster.Port(static_cast<size_t>(index)).displayName;
    if (!ask(name, options)) return;
    if (SelectedLogger() != l || index != m_selectedIndex) return;
    ApplyOptions(*l, options);
    SaveNow(*l, {PortSettingId::TimeIndex, PortSettingId::Sync, PortSettingId::RotateSize,
                 PortSettingId::RotateDaily, PortSettingId::KeepParts, PortSettingId::KeepSize});
}

void DataLoggerLogic::ToggleLogging() {
    PortLogger* l = SelectedLogger();
    if (!l || l->IsClosing()) return;  // its stop is under way
    const int index = m_selectedIndex;
    if (l->LoggingWanted()) {
        ++m_stopsUnderWay;
        l->Stop();
        --m_stopsUnderWay;
        l->SetLoggingWanted(false);
        SaveNow(*l, {PortSettingId::Logging});
        m_controls.SetRowState(
            index, m_roster.Present(static_cast<size_t>(index)) ? kRowStopped : kRowAbsent);
        if (index == m_selectedIndex) {
            ShowLoggingState(false);
            TakeStatusOf(*l);
            // The last block's counts may have come after the last data message.
            ShowCounters(*l);
            DoDataExchange(true);
        }
    } else {
        if (m_consoleRows[static_cast<size_t>(index)]) {
            if (!m_controls.AskToStartConsole(ConsoleQuestionText(l->PortName()))) return;
            // The question ran its own loop: the window may have moved on.
            if (SelectedLogger() != l || index != m_selectedIndex || l->LoggingWanted() ||
                l->IsClosing())
                return;
        }
        const int baudIndex = m_controls.ListSelection(IDC_BAUDRATE);
        const int dataBits = m_controls.ListSelection(IDC_DATABITS);
        const int parity = m_controls.ListSelection(IDC_PARITY);
        const int stopBits = m_controls.ListSelection(IDC_STOPBITS);
        const int flow = m_controls.ListSelection(IDC_FLOWCONTROL);
        DoDataExchange(false);
        l->SetOutputFileName(m_fileNameText);
        // The list shows the stored rate's entry; a stored rate that the list
        // lacks is the one the field shows, and the port runs with it.
        const uint32_t baud = static_cast<uint32_t>(
            baudIndex >= 0 ? BaudFromText(m_controls.ListEntryText(IDC_BAUDRATE, baudIndex))
                           : l->Settings().bitsPerSecond);
        // Read while the port is closed: nothing is counted until the start.
        const int64_t receivedBefore = l->BytesReceived();
        const bool chosen = dataBits >= 0 && parity >= 0 && stopBits >= 0;
        if (chosen && l->Start(LineFromIndices(PortSettings{static_cast<int32_t>(baud), dataBits,
                                                            parity, stopBits, flow})) == 1) {
            ShowLoggingState(true);
            m_controls.SetRowState(index, kRowStarted);
            l->SetLoggingWanted(true);
            if (!l->Append()) m_receivedBefore[l] = receivedBefore;
            // What the start ran with is what the next launch resumes with.
            SaveNow(*l, {PortSettingId::Logging, PortSettingId::File, PortSettingId::Append,
                         PortSettingId::Baud, PortSettingId::DataBits, PortSettingId::Parity,
                         PortSettingId::StopBits, PortSettingId::FlowControl});
            // Without append the file was emptied: its count reads 0 at once.
            ShowCounters(*l);
            DoDataExchange(true);
        } else {
            m_controls.SetRowState(index, kRowError);
        }
    }
    m_controls.RedrawRow(index);
    if (m_listener) m_listener(*l, 0);
}

// While a port logs, its file, " ..." and "Append to file" are locked.
void DataLoggerLogic::ShowLoggingState(bool logging) {
    m_controls.SetControlText(IDC_STARTSTOP, logging ? kStopLogging : kStartLogging);
    m_controls.EnableControl(IDC_FILENAME, !logging);
    m_controls.EnableControl(IDC_BROWSE, !logging);
    m_controls.EnableControl(IDC_APPEND, !logging);
}

std::string FillIn(const char* text, const std::string& value) {
    // Put together rather than replace()d: GCC 12 at -O3 takes an in-place
    // replace for an overlapping copy (-Wrestrict).
    const std::string_view rest(text);
    std::string out;
    size_t from = 0;
    for (size_t at; (at = rest.find("%1", from)) != std::string_view::npos; from = at + 2)
        out.append(rest.substr(from, at - from)).append(value);
    return out.append(rest.substr(from));
}

std::string ConsoleQuestionText(const std::string& portName) {
    return FillIn(kConsoleQuestion, portName);
}

const std::vector<FileFilter>& OutputFileFilters() {
#ifdef _WIN32
    static const std::vector<FileFilter> filters = {{"Text Files", "*.txt"}, {"All Files", "*.*"}};
#else
    // "*.*" would hide names without a dot here; "*" is what shows all files.
    static const std::vector<FileFilter> filters = {{"Text Files", "*.txt"}, {"All Files", "*"}};
#endif
    return filters;
}

std::string ManualUnavailableText(const std::string& path, bool present) {
    return FillIn(present ? kManualNotOpened : kManualMissing, path);
}

void DataLoggerLogic::OnEnter(int focusId) {
    if (focusId == IDC_BAUDRATE)
        OnBaudRateTyped();
    else
        ToggleLogging();
}

void DataLoggerLogic::OpenHelp() {
    m_controls.OpenDocument(HelpFilePath());
}

void DataLoggerLogic::ConfirmQuit() {
    // A second quit, or one while a stop waits for its worker, is not taken.
    if (m_quitting || m_asking || m_stopsUnderWay > 0) return;
    m_asking = true;
    const bool yes = m_controls.AskToQuit();
    m_asking = false;
    if (yes && !m_quitting) Quit();
}

void DataLoggerLogic::QuitWithoutAsking() {
    if (m_quitting) return;
    if (m_stopsUnderWay > 0) {
        m_controls.RetryQuitSoon();
        return;
    }
    Quit();
    // A question or file dialog left open would keep its own loop, and so the
    // program, running.
    m_controls.CloseOpenDialogs();
}

void DataLoggerLogic::EndSession() {
    if (m_stopsUnderWay == 0) {
        QuitWithoutAsking();
        return;
    }
    for (auto& logger : m_loggers)
        if (logger) PortSettingsStore().Save(*logger);
    m_controls.RetryQuitSoon();
}

void DataLoggerLogic::Quit() {
    m_quitting = true;
    // Every port is asked first, so they all drain and sync at once.
    for (auto& logger : m_loggers)
        if (logger) logger->RequestStop();
    for (auto& logger : m_loggers) {
        PortSettingsStore().Save(*logger);
        if (m_listener) {
            if (logger->IsOpen() || logger->HasWorker() || logger->IsWaitingForPort())
                logger->Stop();
            m_listener(*logger, 0);
        }
        logger.reset();  // stops it if it logs
    }
    m_controls.EndDialog();
}

}  // namespace tarnwell
