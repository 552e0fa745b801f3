#include "port_options_win32.h"

#include "port_options_resource.h"
#include "wide_text.h"

namespace tarnwell {

namespace {

struct OptionsRun {
    std::string portName;
    PortOptions options;
};

void SetText(HWND dialog, int id, const std::string& text) {
    SetDlgItemTextW(dialog, id, Widen(text).c_str());
}

void OnInit(HWND dialog, const OptionsRun& run) {
    SetWindowTextW(dialog, Widen(PortOptionsCaption(run.portName)).c_str());
    SetText(dialog, IDC_OPT_INDEXGROUP, kIndexGroupText);
    SetText(dialog, IDC_OPT_TIMEINDEX, LabelOf(PortSettingId::TimeIndex));
    SetText(dialog, IDC_OPT_SYNCCAPTION, LabelOf(PortSettingId::Sync));
    SetText(dialog, IDC_OPT_FRAMECAPTION, LabelOf(PortSettingId::FrameGap));
    SetText(dialog, IDC_OPT_FRAMEHINT, kFrameHintText);
    SetText(dialog, IDC_OPT_NOTE, kIndexNoteText);
    SetText(dialog, IDC_OPT_ROTATIONGROUP, kRotationGroupText);
    SetText(dialog, IDC_OPT_SIZECAPTION, LabelOf(PortSettingId::RotateSize));
    SetText(dialog, IDC_OPT_DAILY, LabelOf(PortSettingId::RotateDaily));
    SetText(dialog, IDC_OPT_PARTSCAPTION, LabelOf(PortSettingId::KeepParts));
    SetText(dialog, IDC_OPT_KEPTCAPTION, LabelOf(PortSettingId::KeepSize));
    SetText(dialog, IDC_OPT_ROTATIONHINT, kRotationHintText);
    const PortOptionsForm form = FormFromOptions(run.options);
    CheckDlgButton(dialog, IDC_OPT_TIMEINDEX, form.timeIndex ? BST_CHECKED : BST_UNCHECKED);
    for (const std::string& entry : SyncEntries(run.options.syncMs))
        SendDlgItemMessageW(dialog, IDC_OPT_SYNC, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(Widen(entry).c_str()));
    SendDlgItemMessageW(dialog, IDC_OPT_SYNC, CB_SETCURSEL, static_cast<WPARAM>(form.syncChoice),
                        0);
    SetText(dialog, IDC_OPT_FRAMEGAP, form.frameGap);
    SetText(dialog, IDC_OPT_ROTATESIZE, form.rotateSize);
    CheckDlgButton(dialog, IDC_OPT_DAILY, form.rotateDaily ? BST_CHECKED : BST_UNCHECKED);
    SetText(dialog, IDC_OPT_KEEPPARTS, form.keepParts);
    SetText(dialog, IDC_OPT_KEEPSIZE, form.keepSize);
}

std::string Text(HWND dialog, int id) {
    HWND item = GetDlgItem(dialog, id);
    const int n = GetWindowTextLengthW(item);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(item, text.data(), n + 1)));
    return Narrow(text);
}

int FieldId(OptionsField field) {
    switch (field) {
        case OptionsField::Sync:
            return IDC_OPT_SYNC;
        case OptionsField::FrameGap:
            return IDC_OPT_FRAMEGAP;
        case OptionsField::RotateSize:
            return IDC_OPT_ROTATESIZE;
        case OptionsField::KeepParts:
            return IDC_OPT_KEEPPARTS;
        case OptionsField::KeepSize:
            return IDC_OPT_KEEPSIZE;
        case OptionsField::None:
            break;
    }
    return 0;
}

// OK: the form as the model reads it; the dialog stays open on a refusal.
void OnOk(HWND dialog, OptionsRun& run) {
    PortOptionsForm form;
    form.timeIndex = IsDlgButtonChecked(dialog, IDC_OPT_TIMEINDEX) == BST_CHECKED;
    const LRESULT choice = SendDlgItemMessageW(dialog, IDC_OPT_SYNC, CB_GETCURSEL, 0, 0);
    form.syncChoice = choice == CB_ERR ? -1 : static_cast<int>(choice);
    form.frameGap = Text(dialog, IDC_OPT_FRAMEGAP);
    form.rotateSize = Text(dialog, IDC_OPT_ROTATESIZE);
    form.rotateDaily = IsDlgButtonChecked(dialog, IDC_OPT_DAILY) == BST_CHECKED;
    form.keepParts = Text(dialog, IDC_OPT_KEEPPARTS);
    form.keepSize = Text(dialog, IDC_OPT_KEEPSIZE);
    const FormVerdict verdict = OptionsFromForm(form, run.options);
    if (!verdict.options) {
        SetText(dialog, IDC_OPT_REFUSAL, verdict.refusal);
        // The dialog manager selects an edit field's text as it gives it the focus.
        if (const int id = FieldId(verdict.field))
            SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, id)),
                         TRUE);
        MessageBeep(MB_ICONWARNING);
        return;
    }
    run.options = *verdict.options;
    EndDialog(dialog, IDOK);
}

INT_PTR CALLBACK OptionsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        OnInit(dialog, *reinterpret_cast<OptionsRun*>(lParam));
        return TRUE;  // the first control in tab order, the time index, takes the focus
    }
    if (message == WM_CTLCOLORSTATIC &&
        reinterpret_cast<HWND>(lParam) == GetDlgItem(dialog, IDC_OPT_REFUSAL)) {
        // A refusal reads in red, as in the other window; the brush is the
        // dialog's own face, which a dialog procedure may hand back here.
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, RGB((kRefusalColour >> 16) & 0xFF, (kRefusalColour >> 8) & 0xFF,
                             kRefusalColour & 0xFF));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
    }
    auto* run = reinterpret_cast<OptionsRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!run || message != WM_COMMAND) return FALSE;
    switch (LOWORD(wParam)) {
        case IDOK:
            OnOk(dialog, *run);
            return TRUE;
        case IDCANCEL:  // Esc, the close box
            EndDialog(dialog, IDCANCEL);
            return TRUE;
    }
    return FALSE;
}

}  // namespace

bool AskPortOptions(HWND owner, const std::string& portName, PortOptions& options) {
    OptionsRun run{portName, options};
    const INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PORT_OPTIONS), owner,
                        &OptionsProc, reinterpret_cast<LPARAM>(&run));
    if (result != IDOK) return false;
    options = run.options;
    return true;
}

}  // namespace tarnwell
