; The setup program of the Corvantis host agent for 64-bit Windows. It puts both programs into
; C:\Program Files\Corvantis (the base program runs the agent that lies next to it), the example
; configuration and the data directory into C:\ProgramData\Corvantis, registers the base program as the
; automatic service corvantis-base and starts it, and writes the uninstaller and the entry under
; "Apps & features" (Add or Remove Programs).
;
; The build runs makensis with the files and the version (packaging/windows/CMakeLists.txt):
;   makensis -DVERSION=2.2.0 -DBASE_EXE=... -DCONFIG_EXE=... -DEXAMPLE=... -DOUTFILE=... corvantis.nsi
;
; Silent mode: "corvantis-setup-<version>.exe /S" installs (into /D=<folder> when given, the last
; argument) and starts the service; "uninstall.exe /S" stops and removes the service and the programs.
; The uninstaller keeps the operator's configuration and the data directory unless it is asked to purge
; them: "uninstall.exe /S /PURGE", or the option on its components page.

Unicode true
; The 64-bit stub: no file system or registry redirection, and it runs under a 64-bit-only Wine.
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!ifndef VERSION | BASE_EXE | CONFIG_EXE | EXAMPLE | OUTFILE
  !error "makensis needs -DVERSION, -DBASE_EXE, -DCONFIG_EXE, -DEXAMPLE and -DOUTFILE"
!endif

!define PRODUCT "Corvantis host agent"
!define SERVICE "corvantis-base"
!define SERVICE_DESCRIPTION "Keeps the Corvantis agent (corvantis-config.exe) running and up to date; the agent runs the monitoring modules the Corvantis service enables for this host."
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvantis"
!define EVENTLOG_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application"
; Every event identifier stands for its one text ("%1") in this message file of the .NET Framework 4,
; which every supported Windows carries: Event Viewer then shows the agent's lines as they are.
!define EVENT_MESSAGE_FILE "%SystemRoot%\Microsoft.NET\Framework64\v4.0.30319\EventLogMessages.dll"
; The base program gives the agent 35 s to stop its modules before it kills it.
!define STOP_WAIT_TENTHS 700

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Corvantis"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "Corvantis"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Corvantis"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

; Where the operator's files live: C:\ProgramData\Corvantis (the folder of $APPDATA for all users).
Var CONFIG_DIR

; ServiceState: the state of the service (SERVICE_STATUS.dwCurrentState: 1 stopped, 2 start pending,
; 3 stop pending, 4 running), 0 when no such service is registered, on the stack.
; StopService: stops the service if it runs and waits until it has stopped.
; The uninstaller's functions carry the prefix "un.", so each is defined once per side.
!macro ServiceFunctions un
  Function ${un}ServiceState
    Push $0
    Push $1
    Push $2
    Push $3
    StrCpy $3 0
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0'  ; SC_MANAGER_CONNECT
    ${If} $0 P<> 0
      System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x4) p.r1'  ; SERVICE_QUERY_STATUS
      ${If} $1 P<> 0
        System::Call '*(i, i, i, i, i, i, i) p.r2'  ; SERVICE_STATUS
        System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i.r3'
        ${If} $3 <> 0
          System::Call '*$2(i, i .r3)'
        ${Else}
          StrCpy $3 1
        ${EndIf}
        System::Free $2
        System::Call 'advapi32::CloseServiceHandle(p r1)'
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r0)'
    ${EndIf}
    Exch 3
    Pop $0
    Pop $2
    Pop $1
    Exch $3
  FunctionEnd

  Function ${un}StopService
    Push $0
    Push $1
    Call ${un}ServiceState
    Pop $0
    ${If} $0 > 1
      DetailPrint "Stopping the service ${SERVICE}"
      nsExec::ExecToLog '"$SYSDIR\sc.exe" stop ${SERVICE}'
      Pop $1
      ; sc returns while the service is still stopping: its state tells when it has stopped.
      StrCpy $1 0
      ${Do}
        Call ${un}ServiceState
        Pop $0
        ${If} $0 <= 1
          ${ExitDo}
        ${EndIf}
        ${If} $1 >= ${STOP_WAIT_TENTHS}
          DetailPrint "The service ${SERVICE} has not stopped (state $0)"
          ${ExitDo}
        ${EndIf}
        Sleep 100
        IntOp $1 $1 + 1
      ${Loop}
    ${EndIf}
    Pop $1
    Pop $0
  FunctionEnd
!macroend
!insertmacro ServiceFunctions ""
!insertmacro ServiceFunctions "un."

; The event source of a program ("Corvantis" and its short name): every event's text as it is.
!macro EventSource program
  WriteRegExpandStr HKLM "${EVENTLOG_KEY}\Corvantis${program}" "EventMessageFile" "${EVENT_MESSAGE_FILE}"
  WriteRegDWORD HKLM "${EVENTLOG_KEY}\Corvantis${program}" "TypesSupported" 7  ; error, warning, information
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  StrCpy $CONFIG_DIR "$APPDATA\Corvantis"
FunctionEnd

Section "-Programs"
  SectionIn RO
  ; An upgrade replaces programs that the running service holds open.
  Call StopService

  SetOutPath "$INSTDIR"
  File "/oname=corvantis-base.exe" "${BASE_EXE}"
  File "/oname=corvantis-config.exe" "${CONFIG_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The configuration the operator writes from the example holds the account's API key, and the data
  ; directory the registration token: the folder is for the system and the administrators only, and
  ; what is in it inherits that.
  CreateDirectory "$CONFIG_DIR\data"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$CONFIG_DIR" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not restrict the access to $CONFIG_DIR (icacls: $0)"
  ${EndIf}
  SetOutPath "$CONFIG_DIR"
  File "/oname=agent.ini.example" "${EXAMPLE}"
  SetOutPath "$INSTDIR"

  ; The service runs the base program as LocalSystem. An upgrade keeps the registration as it is, with
  ; whatever the operator changed in it (another -log, say).
  Call ServiceState
  Pop $0
  ${If} $0 = 0
    DetailPrint "Registering the service ${SERVICE}"
    ; sc takes the command line as one argument: the quotes inside it are escaped.
    StrCpy $1 '\"$INSTDIR\corvantis-base.exe\" -config \"$CONFIG_DIR\agent.ini\" -datadir \"$CONFIG_DIR\data\" -log eventlog'
    nsExec::ExecToLog '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "$1" start= auto DisplayName= "${PRODUCT}"'
    Pop $0
    ${If} $0 != 0
      Abort "Could not register the service ${SERVICE} (sc: $0)"
    ${EndIf}
    nsExec::ExecToLog '"$SYSDIR\sc.exe" description ${SERVICE} "${SERVICE_DESCRIPTION}"'
    Pop $0
    ; As the base program restarts the agent, the service manager restarts the base program 5 s after
    ; it ends unexpectedly, however often.
    nsExec::ExecToLog '"$SYSDIR\sc.exe" failure ${SERVICE} reset= 86400 actions= restart/5000/restart/5000/restart/5000'
    Pop $0
  ${Else}
    DetailPrint "Keeping the registration of the service ${SERVICE}"
  ${EndIf}

  ; The event sources of the two programs, so that Event Viewer shows their texts.
  !insertmacro EventSource base
  !insertmacro EventSource config

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Corvantis"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvantis-base.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Without a configuration the service runs and the base program starts the agent again and again,
  ; which ends at once ("Could not load configuration:"); within a minute of the operator writing
  ; agent.ini the agent runs with it.
  DetailPrint "Starting the service ${SERVICE}"
  nsExec::ExecToLog '"$SYSDIR\sc.exe" start ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service ${SERVICE} did not start (sc: $0)"
  ${EndIf}
SectionEnd

Section "un.The programs and the service" unProgram
  SectionIn RO
  Call un.StopService
  Call un.ServiceState
  Pop $0
  ${If} $0 <> 0
    DetailPrint "Removing the service ${SERVICE}"
    nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
    Pop $0
    ; The service manager forgets a deleted service only once nothing holds it open any more; until
    ; then a new installation could not register it again.
    StrCpy $1 0
    ${Do}
      Call un.ServiceState
      Pop $0
      ${If} $0 = 0
        ${ExitDo}
      ${EndIf}
      ${If} $1 >= ${STOP_WAIT_TENTHS}
        DetailPrint "The service ${SERVICE} is still held open: it goes when the holder closes it"
        ${ExitDo}
      ${EndIf}
      Sleep 100
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
  DeleteRegKey HKLM "${EVENTLOG_KEY}\Corvantisbase"
  DeleteRegKey HKLM "${EVENTLOG_KEY}\Corvantisconfig"

  ; A file still held open goes at the next restart.
  Delete /REBOOTOK "$INSTDIR\corvantis-base.exe"
  Delete /REBOOTOK "$INSTDIR\corvantis-config.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$CONFIG_DIR\agent.ini.example"
  RMDir "$CONFIG_DIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Off unless chosen: the operator's agent.ini, the registration, the downloaded modules and agents.
Section /o "un.The configuration and the data (C:\ProgramData\Corvantis)" unPurge
  RMDir /r /REBOOTOK "$CONFIG_DIR"
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  StrCpy $CONFIG_DIR "$APPDATA\Corvantis"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${unPurge}
  ${EndIf}
FunctionEnd
