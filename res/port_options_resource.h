#pragma once
// Identifiers of the port options dialog and of the command that opens it.
// Macros: the resource compiler reads this file too.

#define IDD_PORT_OPTIONS 140
#define IDC_OPT_INDEXGROUP 1101
#define IDC_OPT_TIMEINDEX 1102
#define IDC_OPT_SYNCCAPTION 1103
#define IDC_OPT_SYNC 1104
#define IDC_OPT_NOTE 1105
#define IDC_OPT_REFUSAL 1106
// The row menu's entry and F3.
#define IDM_PORT_OPTIONS 32771
