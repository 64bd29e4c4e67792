; The Windows installer: Corvenna under Program Files, a Start-menu entry, an
; entry in "Apps and features" with the uninstaller, and, when ticked, the
; .hex file type (also by /HEXTYPE on the command line). The windows-release
; target runs makensis with
;   -DVERSION=2.0.0.0 -DDEPLOY=<the deploy folder> -DOUTFILE=<setup.exe>
;   -DFILES=<install lines> -DUNFILES=<uninstall lines> -DICON=<corvenna.ico>
; The two file lists come from the deploy folder, so the uninstaller removes
; exactly the files the installer put there. The user's settings
; (%APPDATA%\Corvenna\Settings.ini) stay.

; A 64-bit installer for a 64-bit program.
Target amd64-unicode
!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define PRODUCT "Corvenna"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvenna"
!define PROGID "Corvenna.HexFile"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "The Corvenna developers"
VIAddVersionKey "LegalCopyright" "The Corvenna developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\corvenna.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"


Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Corvenna" SecProgram
    SectionIn RO
    !include "${FILES}"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\corvenna.exe" "" "$INSTDIR\corvenna.exe" 0

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Corvenna developers"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvenna.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "https://corvenna.org/"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

; Offered, not ticked: opening .hex files is often another tool's job.
Section /o "Open .hex files with Corvenna" SecHexType
    WriteRegStr HKLM "Software\Classes\${PROGID}" "" "Intel HEX firmware image"
    WriteRegStr HKLM "Software\Classes\${PROGID}\DefaultIcon" "" "$INSTDIR\corvenna.exe,0"
    WriteRegStr HKLM "Software\Classes\${PROGID}\shell\open\command" "" '"$INSTDIR\corvenna.exe" "%1"'
    WriteRegStr HKLM "Software\Classes\.hex\OpenWithProgids" "${PROGID}" ""
    ; The default only where no other program has the type already.
    ReadRegStr $0 HKLM "Software\Classes\.hex" ""
    ${If} $0 == ""
        WriteRegStr HKLM "Software\Classes\.hex" "" "${PROGID}"
    ${EndIf}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "HexFileType" 1
    System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP "Corvenna needs a 64-bit Windows." /SD IDOK
        Abort
    ${EndIf}
    SetRegView 64
    SetShellVarContext all
    ; /HEXTYPE ticks the file type, for silent installs (setup.exe /S /HEXTYPE).
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/HEXTYPE" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecHexType}
    ${EndIf}
FunctionEnd

; The uninstaller runs from a copy of itself in %TEMP% (so that it can
; delete Uninstall.exe), and a running program can't delete itself: a hidden
; command takes that copy and its folder away once it has ended.
Function un.onUninstSuccess
    ; Not from inside that folder, which would keep it.
    SetOutPath "$TEMP"
    ExecShell "" "$SYSDIR\cmd.exe" '/d /c for /l %i in (1,1,60) do (ping -n 2 127.0.0.1 >nul & del /f /q "$EXEPATH" 2>nul & rmdir "$EXEDIR" 2>nul & if not exist "$EXEDIR" exit)' SW_HIDE
FunctionEnd

Section "Uninstall"
    ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "HexFileType"
    ${If} $0 == 1
        DeleteRegKey HKLM "Software\Classes\${PROGID}"
        DeleteRegValue HKLM "Software\Classes\.hex\OpenWithProgids" "${PROGID}"
        DeleteRegKey /ifempty HKLM "Software\Classes\.hex\OpenWithProgids"
        ReadRegStr $1 HKLM "Software\Classes\.hex" ""
        ${If} $1 == "${PROGID}"
            DeleteRegValue HKLM "Software\Classes\.hex" ""
        ${EndIf}
        DeleteRegKey /ifempty HKLM "Software\Classes\.hex"
        System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
    ${EndIf}
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    !include "${UNFILES}"
    Delete "$INSTDIR\Uninstall.exe"
    ; Only when empty: whatever the user put there stays.
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
