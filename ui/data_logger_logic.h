#pragma once
// DataLoggerLogic: everything the main window decides, written once for every
// toolkit. It owns one PortLogger per listed port and the row the logger
// reports to (row i, logger i and list index i are one port), the fields that
// the data exchange binds to controls, the selected port, and the handlers of
// every command and every logger message. A toolkit's window creates the
// controls, implements DialogControls (read and write a control by
// identifier, ask a question, end the dialog) and delivers its events to the
// handlers here.
//
// Every handler runs on the window thread. A stop or the quit waits for
// workers while the window keeps dispatching, so handlers run inside them: once
// the quit has begun, loggers' messages, per-port commands and a second quit
// are ignored, and a port whose stop is under way is neither started nor
// stopped again. Notifications that controls raise while the logic itself
// writes them (the data exchange, the file name set directly) are ignored.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port_discovery.h"
#include "port_logger.h"
#include "port_options.h"
#include "port_owner.h"
#include "port_roster.h"
#include "port_setting_table.h"

namespace tarnwell {

// What the logic needs of the toolkit's window. Texts are UTF-8.
class DialogControls {
public:
    virtual ~DialogControls() = default;

    virtual std::string ControlText(int id) const = 0;
    virtual void SetControlText(int id, const std::string& text) = 0;
    virtual void EnableControl(int id, bool enabled) = 0;
    virtual bool IsChecked(int id) const = 0;
    virtual void SetChecked(int id, bool checked) = 0;
    // The caret after the last character, nothing selected, scrolled into view.
    virtual void ShowTextEnd(int id) = 0;

    // Choice lists; an index of -1 is no selected entry.
    virtual void AddListEntry(int id, const char* text) = 0;
    virtual int ListEntryCount(int id) const = 0;
    virtual int ListSelection(int id) const = 0;
    virtual void SelectListEntry(int id, int index) = 0;
    virtual std::string ListEntryText(int id, int index) const = 0;
    // The edit field of a list that has one (the baud rate).
    virtual void SetListEditText(int id, const std::string& text) = 0;
    // Marks a field whose typed text was refused and says why; an empty reason
    // takes the mark away.
    virtual void MarkFieldInvalid(int id, const std::string& why) = 0;
    // The status line's hover: its whole text, and below it what to do.
    virtual void SetStatusDetail(const std::string& detail) = 0;

    // The port list: rows are appended only; column 1 holds the state text.
    // A row shows the port's name; `hover` is its whole device path and what
    // else a user should know; a console row looks different.
    virtual int AddRow(const std::string& portName, const std::string& hover, bool console) = 0;
    // The same for a row whose port came back, perhaps under another name.
    virtual void SetRowPort(int row, const std::string& portName, const std::string& hover,
                            bool console) = 0;
    virtual int RowCount() const = 0;
    virtual void SetRowState(int row, const char* text) = 0;
    // Repaints the row at once, so its colour follows the logging flag.
    virtual void RedrawRow(int row) = 0;

    // The quit question: true for Yes.
    virtual bool AskToQuit() = 0;
    // Whether to start logging on the system's console: `question` names it
    // (ConsoleQuestionText); true for Yes.
    virtual bool AskToStartConsole(const std::string& question) = 0;
    // The save-file dialog, opening in `folder`: the full path chosen, nothing
    // when cancelled. With `confirmOverwrite` an existing file must be
    // confirmed, as it will be emptied.
    virtual std::optional<std::string> AskForOutputFile(const std::string& folder,
                                                        bool confirmOverwrite) = 0;
    // The desktop shows the manual; when it cannot, the window says
    // ManualUnavailableText.
    virtual void OpenDocument(const std::string& path) = 0;
    // Ends the modal run.
    virtual void EndDialog() = 0;
    // Closes a question or file dialog left open, so its own loop ends too.
    virtual void CloseOpenDialogs() = 0;
    // Calls QuitWithoutAsking again a moment later, from the window's loop.
    virtual void RetryQuitSoon() = 0;
};

// The entries of the five choice lists, in order; a position is the stored index.
struct ChoiceList {
    int id;
    std::vector<const char*> entries;
    int start;
};
const std::vector<ChoiceList>& ChoiceLists();

// The column width of the port list for a client area `w` pixels wide.
int PortListColumnWidth(int w);
// A baud-list entry read as a decimal number: its leading digits, none give 0.
int BaudFromText(const std::string& text);
// A counter as the statistics show it.
std::string BytesText(int64_t count);
// Line settings of a store edited by hand: a baud rate that is no rate and an
// index outside its list take the defaults, which are then shown and used.
void UseDefaultsOutOfRange(PortSettings& settings);
// `text` with every "%1" replaced by `value`.
std::string FillIn(const char* text, const std::string& value);
// The question asked before logging starts on the console `portName`.
std::string ConsoleQuestionText(const std::string& portName);
// The save dialog's filters, first the one it opens with, and the extension
// that a name without one gets.
struct FileFilter {
    const char* name;
    const char* pattern;
};
const std::vector<FileFilter>& OutputFileFilters();
inline constexpr const char* kOutputFileExtension = "txt";

// Makes the logger of a listed port, shown through its row. The window's makes
// it on the platform's device; a test may give it a device of its own.
using LoggerFactory =
    std::function<std::unique_ptr<PortLogger>(const std::string& portName, PortObserver& row)>;

// What to tell a user when the manual at `path` cannot be shown: where it is
// (`present`), or where it belongs.
std::string ManualUnavailableText(const std::string& path, bool present);
// Where the file dialog opens: the folder of `file`, or the nearest folder
// above it that exists; `fallback` when there is no file yet.
std::string StartFolder(const std::string& file, const std::string& fallback);

class DataLoggerLogic {
public:
    DataLoggerLogic(DialogControls& controls, PortOwner& owner, DiscoveryRoots roots,
                    LoggerFactory makeLogger = {});
    ~DataLoggerLogic();
    DataLoggerLogic(const DataLoggerLogic&) = delete;
    DataLoggerLogic& operator=(const DataLoggerLogic&) = delete;

    // Initialisation, in the window's order: the first exchange, the lists, the ports.
    void DoDataExchange(bool toControls);
    void FillChoiceLists();
    // A row and a logger for each port found, each with its stored settings and
    // started when its logging flag says so (the resume at launch); then the
    // selected port is shown. The window makes its watch on the machine's ports
    // itself.
    void BuildPortList();
    // The machine's ports may have changed (the window's watch said so): new
    // ports get rows at the end, absent ones keep theirs.
    void OnPortsChanged();
    // What the last look at the machine found, for the window's watch.
    const std::vector<DiscoveredPort>& LastDiscovery() const { return m_lastDiscovery; }

    // Stops and destroys every logger without saving: for a window that goes
    // by other means than the quit (tests), before its controls go.
    void ReleaseLoggers();

    // Events, delivered by the window.
    void OnPortListItemChanged(int row);
    void OnFileNameChange();
    void OnBaudRateChange();
    // Enter in the baud field: a typed rate of the list is chosen as if picked
    // from it; anything else is marked, and nothing changes.
    void OnBaudRateTyped();
    // The baud field lost the focus: it shows the rate the port runs with
    // again, so tabbing through it changes nothing.
    void OnBaudFieldLeft();
    void OnDataBitsChange();
    void OnParityChange();
    void OnStopBitsChange();
    void OnFlowControlChange();
    void OnAppendChange();
    void BrowseOutputFile();
    // The options dialog for the shown port (F3, the row's menu): `ask` shows
    // it in its own loop and returns true for OK with the options chosen. They
    // apply at once, as line settings do, unless the window moved on meanwhile.
    void EditPortOptions(
        const std::function<bool(const std::string& portName, PortOptions& options)>& ask);
    void ToggleLogging();
    // Enter that no push button took, with the focus on control `focusId` (0
    // for none of ours): the baud field confirms a typed rate there; anywhere
    // else the shown port starts or stops. It never closes the window.
    void OnEnter(int focusId);
    void OpenHelp();
    void ConfirmQuit();
    // What "Yes" to the quit question does, without asking: for the end of the
    // session and termination.
    void QuitWithoutAsking();
    // The session ends once its notification returns: what cannot wait for a
    // stop under way to finish is saved at once.
    void EndSession();
    void OnPortData();
    void OnPortStatus(uintptr_t index, intptr_t code);

    // The row colour: normal while the row's logger logs, grey otherwise.
    bool RowLogging(int row) const;
    bool Quitting() const { return m_quitting; }

    // For tests and the benchmark: the loggers in port-list order, and row i's
    // posting of logger i's reports.
    const std::vector<std::unique_ptr<PortLogger>>& Loggers() const { return m_loggers; }
    const PostingObserver& Row(size_t i) const { return *m_rows[i]; }

    // Told on the window thread whenever a port's state may have moved on: a
    // status report (with its code), a start or a stop, a port that appeared,
    // and each port's stop at the quit. The publisher listens here.
    using PortListener = std::function<void(const PortLogger&, intptr_t code)>;
    void SetPortListener(PortListener listener) { m_listener = std::move(listener); }
    int SelectedIndex() const { return m_selectedIndex; }

private:
    void AddPortRow(size_t index, bool appeared);
    void ShowPortInRow(int row, const DiscoveredPort& port, bool added);
    void ShowSelectedPort();
    void ShowBaudRate(const PortLogger& l);
    void ShowCounters(const PortLogger& l);
    int64_t ReceivedThisRun(const PortLogger& l) const;
    void TakeStatusOf(const PortLogger& l);
    int FindListEntry(int id, const std::string& text) const;
    void SetFileNameField(const std::string& text);
    void ShowLoggingState(bool logging);
    void EnablePortControls(bool enabled);
    template <typename Value>
    void OnIndexListChange(int id, int32_t PortSettings::*field, int (PortLogger::*apply)(Value),
                           Value LineSettings::*lineField, PortSettingId setting);
    // A rate chosen or typed for the shown port: stored, and applied to an
    // open port; one the device refuses is said in the field, and the port
    // keeps its rate.
    void ChangeBaudRate(PortLogger& l, uint32_t rate);
    // The settings a user just confirmed, written at once: a crash or a power
    // cut before the quit must not lose them.
    void SaveNow(const PortLogger& l, std::initializer_list<PortSettingId> settings);
    void Quit();
    // The logger at the selected index, or null when there is none or it must
    // not be touched now.
    PortLogger* SelectedLogger();

    DialogControls& m_controls;
    PortOwner& m_owner;
    const DiscoveryRoots m_roots;
    const LoggerFactory m_makeLogger;
    // Ports come and go while the program runs: entry i is row i.
    PortRoster m_roster;
    std::vector<DiscoveredPort> m_lastDiscovery;
    std::vector<bool> m_consoleRows;

    // Fields bound to controls by the data exchange.
    std::string m_statusText;
    std::string m_fileNameText;
    std::string m_bytesReceivedText = "0 bytes";
    std::string m_bytesInFileText = "0 bytes";
    int m_appendCheck = 0;
    int m_selectedIndex = 0;
    // Row i's messages to the window: declared first, so they outlive the
    // loggers, which report to them until they have stopped.
    std::vector<std::unique_ptr<PostingObserver>> m_rows;
    std::vector<std::unique_ptr<PortLogger>> m_loggers;
    // Each port's bytes received before its last start that emptied its file.
    std::map<const PortLogger*, int64_t> m_receivedBefore;

    bool m_writingControls = false;  // notifications raised meanwhile are ours
    bool m_quitting = false;
    bool m_asking = false;  // the quit question is open
    int m_stopsUnderWay = 0;
    PortListener m_listener;
};

}  // namespace tarnwell
