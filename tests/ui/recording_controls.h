#pragma once
// DialogControls without a toolkit: every control is a record of what the
// logic wrote into it, the questions are answered as the test says, and each
// question and end of the dialog is counted. What the logic decides is the
// logic's own; this only stands where a window's controls would.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data_logger_logic.h"

namespace tarnwell::test {

class RecordingControls : public DialogControls {
public:
    struct Row {
        std::string name, hover, state;
        bool console = false;
    };

    std::map<int, std::string> texts;
    std::map<int, bool> enabled, checked;
    std::map<int, std::vector<std::string>> entries;
    std::map<int, int> selection;
    std::map<int, std::string> invalid;  // the reason a field is marked with
    std::string statusDetail;
    std::vector<Row> rows;

    // Answers, and what was asked.
    bool quitAnswer = false;
    bool consoleAnswer = false;
    std::vector<std::string> consoleQuestions;
    int quitQuestions = 0;
    int dialogsEnded = 0;
    int quitRetries = 0;
    // Runs while a question is open, as a window's events would.
    std::function<void()> whileAsking;

    std::string ControlText(int id) const override {
        const auto it = texts.find(id);
        return it == texts.end() ? std::string() : it->second;
    }
    void SetControlText(int id, const std::string& text) override { texts[id] = text; }
    void EnableControl(int id, bool on) override { enabled[id] = on; }
    bool IsChecked(int id) const override {
        const auto it = checked.find(id);
        return it != checked.end() && it->second;
    }
    void SetChecked(int id, bool on) override { checked[id] = on; }
    void ShowTextEnd(int) override {}
    void AddListEntry(int id, const char* text) override { entries[id].push_back(text); }
    int ListEntryCount(int id) const override {
        const auto it = entries.find(id);
        return it == entries.end() ? 0 : static_cast<int>(it->second.size());
    }
    int ListSelection(int id) const override {
        const auto it = selection.find(id);
        return it == selection.end() ? -1 : it->second;
    }
    void SelectListEntry(int id, int index) override {
        selection[id] = index >= 0 && index < ListEntryCount(id) ? index : -1;
    }
    std::string ListEntryText(int id, int index) const override {
        return index >= 0 && index < ListEntryCount(id) ? entries.at(id)[static_cast<size_t>(index)]
                                                        : std::string();
    }
    void SetListEditText(int id, const std::string& text) override { texts[id] = text; }
    void MarkFieldInvalid(int id, const std::string& why) override { invalid[id] = why; }
    void SetStatusDetail(const std::string& detail) override { statusDetail = detail; }
    int AddRow(const std::string& name, const std::string& hover, bool console) override {
        rows.push_back({name, hover, "", console});
        return static_cast<int>(rows.size()) - 1;
    }
    void SetRowPort(int row, const std::string& name, const std::string& hover,
                    bool console) override {
        Row& r = rows.at(static_cast<size_t>(row));
        r.name = name;
        r.hover = hover;
        r.console = console;
    }
    int RowCount() const override { return static_cast<int>(rows.size()); }
    void SetRowState(int row, const char* text) override {
        rows.at(static_cast<size_t>(row)).state = text ? text : "";
    }
    void RedrawRow(int) override {}
    bool AskToQuit() override {
        ++quitQuestions;
        if (whileAsking) whileAsking();
        return quitAnswer;
    }
    bool AskToStartConsole(const std::string& question) override {
        consoleQuestions.push_back(question);
        if (whileAsking) whileAsking();
        return consoleAnswer;
    }
    std::optional<std::string> AskForOutputFile(const std::string&, bool) override {
        return std::nullopt;
    }
    void OpenDocument(const std::string&) override {}
    void EndDialog() override { ++dialogsEnded; }
    void CloseOpenDialogs() override {}
    void RetryQuitSoon() override { ++quitRetries; }
};

}  // namespace tarnwell::test
