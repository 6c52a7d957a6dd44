// The installer's start-up, in its fixed order: restrict the DLL search, read the command
// line, probe the two named objects, register "Window1" and create the hidden control window,
// extract entry 0 (the splash program) into the system directory, start it with " /Splash",
// then serve messages until a quit request arrives.
//
// The probes create a page-file backed mapping of the name and close it at once: an object of
// that name that already existed means another installer or the engine holds it. The installer
// itself never keeps either object.
//
// Before entry 0 is extracted, the payload's whole table is read and checked (RefusePayload):
// a damaged or cut-short installer, or one altered after it was signed, ends with exit code
// 2 and a box that says so (none with /S), before any program is started.
//
// A failure that escapes start-up (in practice: entry 0 cannot be written, or is damaged) ends
// in the program's report of uncaught failures, a task-modal "Application Error" box, and
// exit code 1.
//
// After the loop the installer waits for the setup program when it must know how that
// ended (cancelled: exit code 7; silent: whether it finished the installation) or must
// remove its file: a set-up that installed nothing removes the copy of the setup program it
// extracted into the system directory, unless a file of that name was there before (an
// earlier installation's record may list it).
//
// With /LOG=<file> the installer appends its own report lines ("lumetra-installer: ...") to
// that file, and the setup program writes its log there too (LUMETRA_LOG).

#include <new>
#include <optional>
#include <string>

#include "LZRW1/lzrw1.h"
#include "LZRW1/method.h"
#include "installer/installer.h"
#include "installer/installer_internal.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/stub_caps.h"

namespace lumetra::installer {

namespace {

constexpr Handle kBackgroundBrush = 5;  // COLOR_WINDOW as a brush value
constexpr const char* kLogPrefix = "lumetra-installer: ";

// The /LOG= file of this run, or nothing.
std::optional<std::string> LogPath;

// One line in the /LOG= file, when there is one. A log that cannot be written changes
// nothing else.
void Report(Platform& platform, std::string_view text) {
  if (!LogPath) return;
  std::string line = kLogPrefix;
  for (const char c : text) {
    if (c != '\n') {
      line += c;
    } else if (line.back() != ' ') {
      line += ' ';  // a box's text on one line
    }
  }
  line += "\r\n";
  platform.AppendToFile(*LogPath, line);
}

// The copy of the setup program in the system directory, as start-up extracted it.
struct SetupCopy {
  std::string path;      // empty: none extracted
  bool existed = false;  // a file of that name was there before
};

// True when an object of that name existed before the probe.
bool ObjectExists(Platform& platform, const char* name) {
  const Handle mapping = platform.CreateFileMappingA(kPageReadOnly, 0, 32, name);
  const bool existed = mapping != 0 && platform.GetLastError() == kErrorAlreadyExists;
  if (mapping != 0) platform.CloseHandle(mapping);
  return existed;
}

std::string ModuleName(Platform& platform) {
  const std::string path = platform.OwnExecutablePath();
  const std::size_t slash = path.find_last_of("\\/:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The environment the splash program inherits carries the silent-install request, and never a
// stale one inherited from whoever started the installer. A /LOG= file becomes its
// LUMETRA_LOG, whatever it inherited; without /LOG= an inherited LUMETRA_LOG passes on.
std::vector<EnvironmentChange> SplashEnvironment(const CommandLineOptions& options) {
  std::vector<EnvironmentChange> changes = {
      {protocol::kSilentVariable, options.silent ? std::optional<std::string>("1") : std::nullopt},
      {protocol::kInstallDirVariable, options.install_dir},
  };
  if (options.log_path) changes.push_back({protocol::kLogVariable, options.log_path});
  return changes;
}

// Removes the setup program's copy after a set-up that installed nothing: only the one this
// run put there (no file of that name before) and only once the program has ended.
void RemoveSetupCopy(Platform& platform, const SetupCopy& copy, bool program_ended) {
  if (copy.path.empty()) return;
  if (copy.existed) {
    Report(platform, "kept " + copy.path + ": a file of that name was there before");
  } else if (!program_ended) {
    Report(platform, "kept " + copy.path + ": the setup program has not ended");
  } else if (platform.DeleteFileA(copy.path.c_str())) {
    Report(platform, "removed " + copy.path + ": nothing was installed");
  } else {
    Report(platform, "could not remove " + copy.path);
  }
}

std::optional<std::uint32_t> WaitForSetup(Platform& platform, std::uint32_t timeout_ms) {
  const std::optional<std::uint32_t> code = platform.WaitForProgram(timeout_ms);
  Report(platform, code ? "the setup program ended with exit code " + std::to_string(*code)
                        : "the setup program has not ended within " +
                              std::to_string(timeout_ms / 1000) + " s");
  return code;
}

// After the loop ended on the installer's own quit request: waits for the setup program
// where its end matters, removes its copy after a set-up that installed nothing, and returns
// the exit code.
int FinishSetUp(Platform& platform, const CommandLineOptions& options, const SetupCopy& copy,
                int exit_code) {
  std::optional<std::uint32_t> setup_code;
  bool waited = false;
  const bool nothing_installed =
      internal::Extraction == internal::ExtractionState::Idle || !internal::FilesInstalled;
  if (internal::Extraction == internal::ExtractionState::Idle) {
    // The control window was closed before any extraction: the setup program is ending.
    setup_code = WaitForSetup(platform, kSetupExitTimeoutMs);
    waited = true;
    if (setup_code == static_cast<std::uint32_t>(protocol::kSetupCancelledExitCode)) {
      Report(platform, "cancelled by the user");
      exit_code = kExitCancelled;
    }
  } else if (nothing_installed || (options.silent && exit_code == kExitOk)) {
    // The control window goes first: a later installer's setup program must not find it
    // and talk to an installer that has finished.
    platform.DestroyWindow(UnpackerWindow);
    setup_code = WaitForSetup(
        platform, options.silent ? kSetupFinishTimeoutMs : kDialogCloseTimeoutMs);
    waited = true;
    // After a complete extraction the setup program finishes the installation (its
    // uninstall record and registration) and exits with what came of it. A script running
    // a silent install must not read 0 when that part failed.
    if (options.silent && exit_code == kExitOk && setup_code.has_value() && *setup_code != 0) {
      exit_code = kExitSetupFailed;
    }
  }
  if (nothing_installed) RemoveSetupCopy(platform, copy, waited && setup_code.has_value());
  return exit_code;
}

// The payload's table, read and checked whole before anything is extracted: nothing when
// it can be installed; else the exit code. A count of 0 is a bare installer without
// payload, which ends silently. A table that cannot be read, does not fit in the file or
// whose entries lie outside the archive or overlap, and a file altered after it was signed,
// end with exit code 2 and, unless silent, a box that says so.
std::optional<int> RefusePayload(Platform& platform, const CommandLineOptions& options) {
  const std::string own_path = platform.OwnExecutablePath();
  const char* text = nullptr;
  if (!ppacker::ReadEntryTable(own_path)) {
    switch (ppacker::TableStatus) {
      case ppacker::TTableStatus::NoPayload: return kExitOk;
      case ppacker::TTableStatus::AlteredAfterSigning: text = kAlteredPayloadText; break;
      case ppacker::TTableStatus::Unreadable: text = kUnreadablePayloadText; break;
      default: text = kDamagedPayloadText; break;
    }
  } else if (!ppacker::EntryLayoutSound(ppacker::RecordsOffset)) {
    text = kDamagedPayloadText;
  } else {
    return std::nullopt;
  }
  Report(platform, text);
  if (!options.silent) platform.MessageBoxA(0, text, kSetupCaption, kMbIconWarning | kMbOk);
  return kExitUnpackFailed;
}

int StartUpAndServe(Platform& platform, Handle instance, const CommandLineOptions& options) {
  if (ObjectExists(platform, kInstallerObjectName)) {
    Report(platform, kInstallerRunningText);
    if (options.silent) return kExitSilentRefusal;
    platform.MessageBoxA(0, kInstallerRunningText, "", kMbIconWarning | kMbOk);
    return kExitOk;
  }
  if (ObjectExists(platform, kEngineObjectName)) {
    Report(platform, "the screensaver engine is running: the display properties are open");
    if (options.silent) return kExitSilentRefusal;
    platform.MessageBoxA(0, kEngineRunningText, "", kMbIconWarning | kMbOk);
    return kExitOk;
  }

  WindowClass window_class;
  window_class.style = kCsHRedraw | kCsVRedraw;
  window_class.window_proc = &UnpackerWndProc;
  window_class.instance = instance;
  window_class.icon = platform.LoadIconA(0, kIdiApplication);
  window_class.cursor = platform.LoadCursorA(0, kIdcArrow);
  window_class.background = kBackgroundBrush;
  window_class.class_name = protocol::kControlWindowClass;
  if (platform.RegisterClassA(window_class) == 0) return kExitOk;

  UnpackerWindow = platform.CreateWindowExA(
      0, protocol::kControlWindowClass, protocol::kControlWindowTitle, kWsOverlappedWindow,
      kCwUseDefault, kCwUseDefault, kCwUseDefault, kCwUseDefault, 0, 0, instance, nullptr);
  if (UnpackerWindow == 0) return kExitOk;
  platform.UpdateWindow(UnpackerWindow);

  char system_dir_buffer[kMaxPath] = {};
  platform.GetSystemDirectoryA(system_dir_buffer, kMaxPath);
  system_dir_buffer[kMaxPath - 1] = '\0';
  const std::string system_dir = system_dir_buffer;

  if (const std::optional<int> refused = RefusePayload(platform, options)) return *refused;
  SetupCopy copy;
  copy.path = ppacker::DestinationPath(
      system_dir, ppacker::BareFileName(ppacker::EntryFileName(ppacker::EntryTable[0])));
  copy.existed = platform.GetFileAttributesA(copy.path.c_str()) != kInvalidFileAttributes;
  if (!ppacker::ExtractEntry(platform.OwnExecutablePath(), system_dir, 0)) return kExitOk;
  // A damaged setup program is not installed; starting whatever holds its name would run
  // something else (an older copy, or nothing).
  if (!ppacker::LastEntry.Installed) {
    throw ppacker::EArchiveError(
        "Cannot extract " + ppacker::DestinationPath(system_dir, ppacker::LastEntry.FileName) +
        ": " + ppacker::LastEntry.Reason);
  }

  // The path is quoted so that a directory or file name with spaces names one program.
  const std::string splash_path = ppacker::DestinationPath(system_dir, ppacker::CurrentFileName);
  const std::string command_line = "\"" + splash_path + "\" " + protocol::kSplashSwitch;
  internal::SplashProcessId =
      platform.StartProgram(splash_path, command_line, kSwShow, SplashEnvironment(options));
  // Nobody could ever ask an installer without its splash program to do anything.
  if (internal::SplashProcessId == 0) {
    Report(platform, "the setup program could not be started: " + splash_path);
    RemoveSetupCopy(platform, copy, true);
    return kExitSplashNotStarted;
  }

  Message message;
  int got;
  while ((got = platform.GetMessageA(message)) > 0) {
    platform.TranslateMessage(message);
    platform.DispatchMessageA(message);
  }
  if (got < 0) return kExitFailure;
  const int exit_code = static_cast<int>(message.wparam);
  // A quit request the installer did not make (someone else's WM_QUIT) ends it as it is.
  if (!internal::QuitRequested) return exit_code;
  return FinishSetUp(platform, options, copy, exit_code);
}

int ReportFailure(Platform& platform, bool silent, std::string_view kind, std::string_view text) {
  try {
    Report(platform, std::string(kind) + ": " + std::string(text));
  } catch (...) {
    // As below.
  }
  if (silent) return kExitFailure;
  try {
    const std::string report = ApplicationErrorText(kind, ModuleName(platform), text);
    platform.MessageBoxA(0, report.c_str(), kApplicationErrorCaption,
                         kMbTaskModal | kMbIconError | kMbOk);
  } catch (...) {
    // Nothing more can be reported; the exit code still tells.
  }
  return kExitFailure;
}

}  // namespace

std::string ApplicationErrorText(std::string_view kind, std::string_view module_name,
                                 std::string_view message) {
  std::string text = "Exception ";
  text.append(kind).append(" in module ").append(module_name).append(".\n").append(message);
  if (!message.empty() && message.back() != '.') text += '.';
  return text;
}

namespace {

int RunGuarded(Platform& platform, Handle instance, std::string_view arguments) {
  CommandLineOptions options;
  try {
    options = ParseCommandLine(arguments);
    internal::SilentInstall = options.silent;
    internal::DecodeThreads =
        options.decode_threads.value_or(DefaultDecodeThreads(platform.ProcessorCount()));
    LogPath = options.log_path;
    return StartUpAndServe(platform, instance, options);
  } catch (const ppacker::EArchiveError& failure) {
    return ReportFailure(platform, options.silent, "EArchiveError", failure.what());
  } catch (const ppacker::EFileError& failure) {
    return ReportFailure(platform, options.silent, "EFileError", failure.what());
  } catch (const lzrw1::ELzrw1Exception& failure) {
    return ReportFailure(platform, options.silent, "ELzrw1Exception", failure.what());
  } catch (const std::bad_alloc&) {
    return ReportFailure(platform, options.silent, "EOutOfMemory", "Out of memory");
  } catch (const std::exception& failure) {
    // A method's coder names its own failures (ElzhException, ...: the method table's).
    const char* const coder_kind = lzrw1::CoderFailureKind(failure);
    return ReportFailure(platform, options.silent, coder_kind != nullptr ? coder_kind : "Exception",
                         failure.what());
  } catch (...) {
    return ReportFailure(platform, options.silent, "Exception", "Unknown failure");
  }
}

}  // namespace

int RunInstaller(Platform& platform, Handle instance, std::string_view arguments) {
  // The capability mark that builders look for in this program (ppackerunit/stub_caps.h):
  // read once, so that the linker, which drops what no code uses, keeps it.
  static_cast<void>(*static_cast<const volatile char*>(ppacker::kStubCapsMark));
  platform.SetDefaultDllDirectories(kLoadLibrarySearchSystem32);
  internal::ResetState(&platform);
  LogPath.reset();
  const int exit_code = RunGuarded(platform, instance, arguments);
  try {
    Report(platform, "exit code " + std::to_string(exit_code));
  } catch (...) {
    // Out of memory: the exit code still tells.
  }
  return exit_code;
}

}  // namespace lumetra::installer
