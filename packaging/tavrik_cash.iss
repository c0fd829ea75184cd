; The installer of Tavrik Cash (Inno Setup 6.3 or later). Built by the "installer" target of the Windows
; build (packaging/installer.cmake), which passes:
;   /DAppVersion=1.0.0 /DAppBuild=5   from cmake/TavrikVersion.cmake
;   /DStageDir=...                    the folder "stage" made by the "stage" target: TavrikCash.exe, the
;                                     Qt and library DLLs, the C++ run time, data\app.so
;
; A per-user installation: it needs no administrator rights, so the till, which runs as the cashier
; (asInvoker), can update itself by running the next installer silently:
;   TavrikCash-setup-1.0.0-6.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-
; The installer closes a running till, replaces the files, and after a silent installation starts the
; till again. The uninstaller unins000.exe stays beside TavrikCash.exe: the till offers self-update only
; when it finds it there.
;
; The till's data (the store cash.db and its keys) lives in %APPDATA%\Tavrik\TavrikCash, never in the
; installation folder: nothing here installs, replaces or deletes anything there, uninstalling included.

#ifndef AppVersion
  #error Pass /DAppVersion=<version> (the installer target does)
#endif
#ifndef AppBuild
  #error Pass /DAppBuild=<build> (the installer target does)
#endif
#ifndef StageDir
  #error Pass /DStageDir=<folder with TavrikCash.exe> (the installer target does)
#endif

[Setup]
; Never change the AppId: it ties every later version to the installation it updates.
AppId={{6C1E2B7A-4F0D-4B8E-9A51-3D2C7E9F0A14}
AppName=Таврик каса
AppVersion={#AppVersion}+{#AppBuild}
AppVerName=Таврик каса {#AppVersion}+{#AppBuild}
AppPublisher=Tavrik
VersionInfoVersion={#AppVersion}.{#AppBuild}
VersionInfoProductVersion={#AppVersion}.{#AppBuild}
VersionInfoProductTextVersion={#AppVersion}+{#AppBuild}
; Per user, without elevation; %LOCALAPPDATA%\Programs\TavrikCash.
PrivilegesRequired=lowest
PrivilegesRequiredOverridesAllowed=
DefaultDirName={autopf}\TavrikCash
UsePreviousAppDir=yes
DisableProgramGroupPage=yes
DefaultGroupName=Таврик каса
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
MinVersion=10.0
; The uninstaller (unins000.exe) beside the program.
Uninstallable=yes
UninstallFilesDir={app}
UninstallDisplayIcon={app}\TavrikCash.exe
UninstallDisplayName=Таврик каса
; A running till is closed (silently too) before its files are replaced; it is started again by [Run].
CloseApplications=force
CloseApplicationsFilter=*.exe,*.dll,*.so
RestartApplications=no
SetupIconFile=tavrik_cash.ico
OutputBaseFilename=TavrikCash-setup-{#AppVersion}-{#AppBuild}
Compression=lzma2/max
SolidCompression=yes
WizardStyle=modern

[Languages]
Name: "bg"; MessagesFile: "compiler:Languages\Bulgarian.isl"

[Tasks]
Name: "desktopicon"; Description: "{cm:CreateDesktopIcon}"; GroupDescription: "{cm:AdditionalIcons}"

[Files]
; The program, its application library in data\, the Qt run time collected by windeployqt, the
; libraries and the C++ run time, all from the stage folder.
Source: "{#StageDir}\*"; DestDir: "{app}"; Flags: ignoreversion recursesubdirs createallsubdirs

[Icons]
Name: "{autoprograms}\Таврик каса"; Filename: "{app}\TavrikCash.exe"
Name: "{autodesktop}\Таврик каса"; Filename: "{app}\TavrikCash.exe"; Tasks: desktopicon

[Run]
; An installation by hand offers to start the till; a silent one (the till's own update) starts it.
Filename: "{app}\TavrikCash.exe"; Description: "Стартирай касата"; Flags: nowait postinstall skipifsilent
Filename: "{app}\TavrikCash.exe"; Flags: nowait; Check: WizardSilent
