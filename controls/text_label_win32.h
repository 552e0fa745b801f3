#pragma once
// TextLabel (Windows): the GDI label. A static control of the dialog template
// is bound to it by identifier (subclassed); from then on the label paints the
// whole control itself, double-buffered unless it is transparent, and answers
// the timer, the mouse press, the cursor request and the change of the system
// colours. What the label is and decides lives in TextLabelCore, shared with
// the Qt label of the Linux build. Window thread only.

#include <windows.h>

#include <cstdint>
#include <string>

#include "text_label_core.h"

namespace tarnwell {

class TextLabel : public TextLabelCore<TextLabel, std::wstring, HCURSOR> {
public:
    TextLabel();
    ~TextLabel() override;
    TextLabel(const TextLabel&) = delete;
    TextLabel& operator=(const TextLabel&) = delete;

    // Binds the label to control `id` of `dialog` and takes the font it shows.
    bool Attach(HWND dialog, int id);
    HWND Window() const { return m_hwnd; }

    uint32_t Style() const;
    void SetStyle(uint32_t style, bool frameChanged = false);
    uint32_t ExStyle() const;
    void SetExStyle(uint32_t exStyle, bool frameChanged = false);
    HFONT LabelFont() const { return m_font; }

    static std::wstring FromUtf8(const char* text);
    static std::string FaceBytes(const std::wstring& face);

private:
    friend class TextLabelCore<TextLabel, std::wstring, HCURSOR>;
    std::wstring WindowText() const;
    bool HasWindow() const { return m_hwnd && IsWindow(m_hwnd); }
    void ReplaceText(const std::wstring& text) { SetWindowTextW(m_hwnd, text.c_str()); }
    void RebuildFont();
    void Refresh();
    int ScreenDpiY() const;
    void StartFlashTimer() { SetTimer(m_hwnd, kFlashTimer, 500, nullptr); }
    void StopFlashTimer() { KillTimer(m_hwnd, kFlashTimer); }
    void ApplyHoverCursor() {}  // the cursor request asks for it each time
    void NotifyParentOfClick();
    void OpenWithShell(const char* verb, const std::wstring& address);

    static LRESULT CALLBACK Subclass(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                     UINT_PTR id, DWORD_PTR self);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Paint();

    static constexpr UINT_PTR kFlashTimer = 1;
    HWND m_hwnd = nullptr;
    HFONT m_font = nullptr;
};

}  // namespace tarnwell
