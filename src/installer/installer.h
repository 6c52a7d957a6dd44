// The installer front end: start-up, the hidden control window and the messages exchanged
// with the splash program (docs/installer.md, docs/formats/protocol.md).
//
// Start-up probes the named objects "Lumetra Installer" and "Lumetra Engine - version 2.0
// beta", creates the hidden control window (class "Window1", title "fUnpackerForm"), extracts
// payload entry 0 (the splash program) into the system directory, starts it with " /Splash"
// and serves messages (numbers, names and payloads in protocol/protocol.h): the splash
// program sends the destination in WM_COPYDATA and asks for the extraction with WM_UNPACK;
// the installer answers with a TProgressRecord after every
// block, a failure report for every entry that was not installed complete, and one final
// WM_UNPACKDONE or WM_UNPACKFAILED (wParam: the number of failed entries), then quits. After
// its loop it waits for the splash program where that one's end matters (kSetup*TimeoutMs,
// kDialogCloseTimeoutMs) and, after a set-up that installed nothing, removes the copy of it
// that start-up extracted into the system directory, unless a file of that name was there
// before. With /LOG=<file> it appends its report lines there (docs/installer.md, Ending).
//
// Everything goes through a Platform (platform.h). The state is process-wide, as the installer
// has one control window. Not thread-safe: the installer has one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "installer/platform.h"
#include "protocol/protocol.h"

namespace lumetra::installer {

inline constexpr const char* kInstallerObjectName = "Lumetra Installer";
inline constexpr const char* kEngineObjectName = "Lumetra Engine - version 2.0 beta";
inline constexpr const char* kInstallerRunningText =
    "Another instance of the installer is already active.";
inline constexpr const char* kEngineRunningText =
    "Please close your display properties before installing.";
inline constexpr const char* kApplicationErrorCaption = "Application Error";
// The refusal of a payload that cannot be installed (no /S: a warning box with this caption).
inline constexpr const char* kSetupCaption = "Lumetra Setup";
inline constexpr const char* kDamagedPayloadText =
    "This installer is damaged or incomplete: the list of the files it carries cannot be "
    "read. Nothing has been installed.\n\nDownload the installer again.";
inline constexpr const char* kAlteredPayloadText =
    "This installer was altered after it was signed: data has been added behind its digital "
    "signature. Nothing has been installed.\n\nDownload the installer again from a source "
    "you trust.";
inline constexpr const char* kUnreadablePayloadText =
    "This installer cannot read its own file. Nothing has been installed.\n\nCopy the "
    "installer to a local disk and run it from there.";

// Exit codes.
inline constexpr int kExitOk = 0;              // every ordinary path, refusals included
inline constexpr int kExitFailure = 1;         // a failure escaped start-up
inline constexpr int kExitUnpackFailed = 2;    // WM_UNPACKFAILED was the outcome (any entry failed),
                                               // or the payload's table cannot be read or is damaged
inline constexpr int kExitSilentRefusal = 3;   // silent mode: another installer or the engine
inline constexpr int kExitSplashNotStarted = 4;  // the splash program could not be started
inline constexpr int kExitSilentNothingDone = 5;  // silent mode: closed before any extraction
inline constexpr int kExitSetupFailed = 6;  // silent mode: installed, then the setup program failed
inline constexpr int kExitCancelled = 7;    // the user cancelled the dialog before Install
static_assert(kExitCancelled == protocol::kSetupCancelledExitCode);

// How long the installer waits for the setup program to end (WaitForProgram), by what it
// waits for. It waits only when it must know how the program ended, or must remove the
// program's file (which a running program holds):
// - the control window was closed before any extraction: the setup program is ending (it
//   closes the window as it gives up or the user cancels);
inline constexpr std::uint32_t kSetupExitTimeoutMs = 5000;
// - silent mode, after the extraction: the setup program finishes the installation (its
//   uninstall record and registration) or reports the failure, and exits;
inline constexpr std::uint32_t kSetupFinishTimeoutMs = 60000;
// - with the dialog, after an extraction that installed nothing: the dialog shows the
//   failure until the user closes it (as long as the dialog itself waits for a silent
//   installer).
inline constexpr std::uint32_t kDialogCloseTimeoutMs = 10 * 60 * 1000;

// The control window, 0 until start-up has created it.
extern Handle UnpackerWindow;
// The destination last received from the splash program; empty at start.
extern std::string DestinationDir;

// What the installer's own command line asks for (NSIS conventions): "/S" for a silent
// install, "/LOG=<file>" (any case; quoted when it holds blanks) for a log file,
// "/D=<dir>" as the last argument for the installation directory (the rest of the line,
// spaces included), "/J=<n>" (any case) for the number of threads that decode the payload
// (1 to kMaxDecodeThreads; 1 decodes on the installer's one thread). Other arguments, and a
// /J= without such a number, are ignored.
struct CommandLineOptions {
  bool silent = false;
  std::optional<std::string> install_dir;  // absent, or a non-empty path
  std::optional<std::string> log_path;     // the last /LOG= with a value; absent, or non-empty
  std::optional<int> decode_threads;       // the last valid /J=; absent: DefaultDecodeThreads
};
inline constexpr int kMaxDecodeThreads = 64;
// The decoding threads without /J=: one per processor but one, at least 1 and at most 4.
int DefaultDecodeThreads(std::uint32_t processors);
CommandLineOptions ParseCommandLine(std::string_view arguments);

// Runs the installer: start-up, then the message loop. arguments is the command line after
// the program name; instance the program's module instance. Returns the exit code (the
// Win32 entry point passes it to ExitProcess). Never throws.
int RunInstaller(Platform& platform, Handle instance, std::string_view arguments);

// The control window's procedure (class "Window1"). Uses the Platform given to RunInstaller.
// Never throws.
std::intptr_t UnpackerWndProc(Handle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam);

// Percent of an entry's compressed stream consumed: (bytes_read / entry_size) * 100 rounded
// to the nearest whole number, an exact half to the even neighbour, kept within 0..100; 100
// for an entry whose size is 0 (or less, in a damaged table).
std::uint8_t ProgressPercent(std::int32_t bytes_read, std::int32_t entry_size);

// Text of the report of a failure that escaped start-up: the failure's kind and module on the
// first line, the message with a full stop added when it has none on the second.
std::string ApplicationErrorText(std::string_view kind, std::string_view module_name,
                                 std::string_view message);

}  // namespace lumetra::installer
