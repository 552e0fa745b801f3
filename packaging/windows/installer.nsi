; The Windows installer. Built by the Windows build (target windows-release)
; from release.nsh, which CMake writes with the project's version and the
; paths of the files to install.
;
; Installs into Program Files for every user of the machine, with a Start-menu
; folder and an entry among the installed programs. The uninstaller removes
; what the installer put there and nothing else: the user's settings (the
; registry key Software\Orvane\Daxwell) and logs (%LOCALAPPDATA%\Tarnwell
; DataLogger\Logs) stay, as they do when a program is updated.

; The program is 64-bit, and so is its installer.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "${RELEASE_NSH}"
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Tarnwell RS232 DataLogger"
!define PUBLISHER "Tarnwell"
!define FOLDER "Tarnwell DataLogger"
!define EXE "tarnwell-datalogger.exe"
!define MANUAL "data_logger.html"
; The program takes a copy with its uninstaller beside it for an installed one:
; it then logs into the user's data folder, never into Program Files.
!define UNINSTALLER "uninstall.exe"
; NSIS's uninstaller, run from the folder it removes, hands its work to a copy
; of itself and ends with 0 at once, whatever the copy then does. So the
; uninstaller that users and the list of installed programs start is a launcher
; of ours, which runs this one outside the folder, waits for it and ends with
; its exit code.
!define UNINSTALL_STEPS "uninstall.dat"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TarnwellDataLogger"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${FOLDER}"
; An update goes where the last installation went (/D= on the command line
; still wins).
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_ABORTWARNING
; The installer runs elevated; the program and the manual it offers to open
; must not: they would keep the administrator's settings and logs, not the
; user's. Explorer starts what it is given as the signed-in user.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAsUser
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Open the manual"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION OpenManualAsUser
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function StartAsUser
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE}"'
FunctionEnd

Function OpenManualAsUser
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${MANUAL}"'
FunctionEnd

; A running copy holds its .exe open: it is to be quit first, rather than
; leave half an update behind or a program without its uninstall entry.
!macro RefuseRunningCopy
    ${If} ${FileExists} "$INSTDIR\${EXE}"
    still_running:
        ClearErrors
        FileOpen $0 "$INSTDIR\${EXE}" a
        ${If} ${Errors}
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
                "${PRODUCT} is running. Quit it (answer Yes to its question), then choose Retry." \
                /SD IDCANCEL IDRETRY still_running
            Abort
        ${EndIf}
        FileClose $0
    ${EndIf}
!macroend

Section "Program" SecProgram
    SectionIn RO
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    !insertmacro RefuseRunningCopy
    File "${PROGRAM_FILE}"
    File "${MANUAL_FILE}"
    File "/oname=${UNINSTALLER}" "${LAUNCHER_FILE}"
    WriteUninstaller "$INSTDIR\${UNINSTALL_STEPS}"

    CreateDirectory "$SMPROGRAMS\${FOLDER}"
    CreateShortCut "$SMPROGRAMS\${FOLDER}\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" \
        "$INSTDIR\${EXE}" 0 SW_SHOWNORMAL "" "Records everything arriving on serial ports into files"
    CreateShortCut "$SMPROGRAMS\${FOLDER}\${PRODUCT} Manual.lnk" "$INSTDIR\${MANUAL}"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMajor" ${VERSION_MAJOR}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMinor" ${VERSION_MINOR}
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ; In KiB, as the list of installed programs shows it.
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    !insertmacro RefuseRunningCopy
    ; Only what the installer wrote: anything else in the folder keeps it.
    Delete /REBOOTOK "$INSTDIR\${EXE}"
    Delete /REBOOTOK "$INSTDIR\${MANUAL}"
    Delete "$SMPROGRAMS\${FOLDER}\${PRODUCT}.lnk"
    Delete "$SMPROGRAMS\${FOLDER}\${PRODUCT} Manual.lnk"
    RMDir "$SMPROGRAMS\${FOLDER}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; This runs from a copy elsewhere. The launcher that waits for it removes
    ; itself and the folder once this has ended.
    Delete /REBOOTOK "$INSTDIR\${UNINSTALL_STEPS}"
SectionEnd
