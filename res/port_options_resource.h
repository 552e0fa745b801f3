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
#define IDC_OPT_ROTATIONGROUP 1107
#define IDC_OPT_SIZECAPTION 1108
#define IDC_OPT_ROTATESIZE 1109
#define IDC_OPT_DAILY 1110
#define IDC_OPT_PARTSCAPTION 1111
#define IDC_OPT_KEEPPARTS 1112
#define IDC_OPT_KEPTCAPTION 1113
#define IDC_OPT_KEEPSIZE 1114
#define IDC_OPT_ROTATIONHINT 1115
#define IDC_OPT_FRAMECAPTION 1116
#define IDC_OPT_FRAMEGAP 1117
#define IDC_OPT_FRAMEHINT 1118
// The row menu's entry and F3.
#define IDM_PORT_OPTIONS 32771
