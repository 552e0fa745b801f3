#pragma once
// The port options dialog (Windows), from template IDD_PORT_OPTIONS: one
// port's options through the shared model's form, modal to the main window.
// OK closes it only when the model takes the form; otherwise it says why in
// the dialog and the field concerned takes the focus.

#include <string>

// clang-format off
#include "port_options.h"
#include <windows.h>
// clang-format on

namespace tarnwell {

// True for OK, with `options` the ones chosen; false for Cancel (or no template).
bool AskPortOptions(HWND owner, const std::string& portName, PortOptions& options);

}  // namespace tarnwell
