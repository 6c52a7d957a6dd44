// The splash setup program: the dialog end users see when they run the Lumetra installer.
//
// The installer extracts this program and starts it as "<system dir>\<name>" /Splash, with its
// own hidden control window (class "Window1", title "fUnpackerForm") already created. The
// dialog, a top-level window titled "fSplashScreen", lets the user pick the destination
// folder; Install creates the folder if needed (after asking), sends its path to the control
// window as a short string in WM_COPYDATA and posts WM_UNPACK. The installer then extracts
// every file, sending a 265-byte progress record after every block (a synchronous send: the
// handler below only updates its bookkeeping and returns), and ends with WM_UNPACKDONE or
// WM_UNPACKFAILED. This program answers the first progress record with
// protocol::kFasterReply, so that the installer sends the rest as batches (one every 16 ms or
// so). The labels and the bar follow the bookkeeping at the screen's pace: at most every
// kShowPeriodMs, the last state shown by a timer, and on the final message. Cancel before Install closes the control window, which ends the
// installer with nothing extracted, and ends this program with exit code 7
// (protocol::kSetupCancelledExitCode), which the installer passes on.
//
// Silent mode (LUMETRA_SILENT=1, set by the installer for "/S /D=<dir>"): the same dialog is
// created but never shown, since the installer needs a "fSplashScreen" window to talk to. The
// destination comes from LUMETRA_INSTALL_DIR; the exit code is 0 after WM_UNPACKDONE and 1
// after WM_UNPACKFAILED, a time-out or any failure before the extraction, which is reported on
// stderr and, when LUMETRA_LOG names a file, appended to it.
//
// The product (name, version, publisher, id, default folder) comes from the product block at
// the end of this program's own file (product/product.h); without one it is the default
// product, Lumetra. A damaged block stops the program before anything else (exit code 1).
//
// Payload building and parsing, path checks, the product's texts and progress bookkeeping live
// in splash_core.cpp; this file holds only the Windows calls. A window procedure never lets an
// exception out.

// <windows.h> must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "splash/splash_core.h"
#include "splash/splash_ids.h"
#include "splash/uninstall_core.h"
#include "splash/splash_win32.h"

namespace lumetra::splash {
namespace {

constexpr char kProgramName[] = "lumetra-splash";
constexpr UINT_PTR kWatchdogTimer = 1;
constexpr UINT_PTR kShowTimer = 2;
constexpr DWORD kShowPeriodMs = 16;  // about one frame of the screen
constexpr UINT kWatchdogPeriodMs = 1000;
constexpr DWORD kFindControlTimeoutMs = 15000;       // the installer creates it before us
constexpr DWORD kSilenceTimeoutMs = 10 * 60 * 1000;  // no record and no result for this long
constexpr UINT kSendTimeoutMs = 10000;
constexpr UINT kShowFailureBox = WM_APP + 1;  // after the installer's send returned

enum class Phase { Ready, Installing, Succeeded, Failed };

struct App {
  HINSTANCE Instance = nullptr;
  ProductTexts Texts;
  Settings Config;
  HWND Dialog = nullptr;
  HWND Control = nullptr;  // the installer's control window
  Phase State = Phase::Ready;
  std::string Destination;  // canonical form, once Install has been accepted
  InstallProgress Progress;
  FailureList Failures;  // entries the installer reported as failed
  DWORD LastMessageTick = 0;
  DWORD LastShownTick = 0;  // when the progress was last shown
  bool ShowPending = false;  // a change waits for kShowTimer
  int ShownFiles = 0;        // the file count and percent the dialog shows
  int ShownPercent = -1;
  int ExitCode = 0;
  bool CreateFailed = false;  // silent mode: the destination could not be created
  std::string FailureText;
  HFONT TitleFont = nullptr;
  HFONT SubtitleFont = nullptr;
};

App g_app;

std::string Caption() {
  return g_app.Texts.SetupCaption();
}

}  // namespace

const ProductTexts& Texts() {
  return g_app.Texts;
}
const product::TProductDetails& Product() {
  return g_app.Texts.Details();
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return std::wstring(utf8.begin(), utf8.end());  // not UTF-8: byte by byte
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

std::string Utf8(std::string_view ansi) {
  if (ansi.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  if (size <= 0) return std::string(ansi);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), size);
  return Utf8FromWide(wide);
}

std::optional<std::string> Ansi(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  const int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                            static_cast<int>(utf8.size()), nullptr, 0);
  if (wide_size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      wide.data(), wide_size);
  BOOL lossy = FALSE;
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size,
                                       nullptr, 0, nullptr, &lossy);
  if (size <= 0 || lossy) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, text.data(), size,
                      nullptr, &lossy);
  // The round trip must give the same characters back (some code pages map several to one).
  if (lossy || Utf8(text) != utf8) return std::nullopt;
  return text;
}

int ShowBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
  return MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(), flags);
}

std::optional<std::string> Environment(const char* name) {
  char buffer[1024];
  const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return std::nullopt;
  return std::string(buffer, length);
}

// One line on stderr (when there is one) and appended to LUMETRA_LOG (when set).
void Report(const std::string& message) {
  const std::string line = std::string(kProgramName) + ": " + message + "\r\n";
  DWORD written = 0;
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  if (g_app.Config.LogPath) {
    const HANDLE log = CreateFileA(g_app.Config.LogPath->c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
      WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(log);
    }
  }
}

std::string SystemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string result =
      length > 0 && text != nullptr ? Utf8FromWide(std::wstring_view(text, length)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  if (result.empty()) result = "error " + std::to_string(code);
  return result;
}

namespace {

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `canonical` and the folders above it that are missing. On failure `error` says which
// folder could not be made and why.
bool CreateFolderChain(const std::string& canonical, std::string& error) {
  for (const std::string& folder : DirectoryChain(canonical)) {
    if (CreateDirectoryA(folder.c_str(), nullptr)) continue;
    const DWORD code = GetLastError();
    // An existing folder (some, such as drive roots, answer "access denied" rather than
    // "already exists") is fine; anything else in the way is not.
    if (IsDirectory(folder)) continue;
    error = "cannot create the folder " + Utf8(folder) + ": " + SystemErrorText(code);
    return false;
  }
  if (!IsDirectory(canonical)) {
    error = Utf8(canonical) + " is not a folder";
    return false;
  }
  return true;
}

HWND FindControlWindow(DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (HWND control = FindWindowA(protocol::kControlWindowClass, protocol::kControlWindowTitle))
      return control;
    if (GetTickCount() - start >= timeout_ms) return nullptr;
    Sleep(100);
  }
}

// The ProgramFiles value (UTF-8): the environment's, else the shell's.
std::string ProgramFiles() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetEnvironmentVariableW(L"ProgramFiles", buffer, MAX_PATH + 1);
  if (length > 0 && length <= MAX_PATH) return Utf8FromWide(std::wstring_view(buffer, length));
  if (SUCCEEDED(
          SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, buffer)))
    return Utf8FromWide(buffer);
  return {};
}

// The folder offered in the dialog and used by /S without /D= (an 8-bit path, as the rest of
// the program handles paths): where the product is registered, else its default folder. A
// default folder that the system's 8-bit code page cannot write is replaced by
// "<ProgramFiles>\<id>".
std::string DefaultFolder() {
  const std::optional<std::string> registered = RegisteredLocation();
  const std::string program_files = ProgramFiles();
  const splash::DefaultFolder chosen =
      ChooseDefaultFolder(registered ? std::optional<std::string>(Utf8(*registered)) : std::nullopt,
                          Product(), program_files);
  if (chosen.Registered) return NormaliseDestination(*registered).Path;
  if (const std::optional<std::string> ansi = Ansi(chosen.Path)) return *ansi;
  const std::string fallback = AsciiDefaultFolder(Product(), program_files);
  Report("the default folder " + chosen.Path +
         " cannot be written in this system's code page; using " + fallback);
  if (const std::optional<std::string> ansi = Ansi(fallback)) return *ansi;
  return AsciiDefaultFolder(Product(), "");
}

// Ends the installer without extracting anything: its control window closes on WM_CLOSE.
void ReleaseInstaller() {
  if (g_app.Control != nullptr && IsWindow(g_app.Control))
    PostMessageA(g_app.Control, WM_CLOSE, 0, 0);
}

// Sends the destination and the start request. On success the dialog waits for progress.
bool StartExtraction(std::string& error) {
  if (g_app.Control == nullptr || !IsWindow(g_app.Control)) {
    error = "the installer is no longer running";
    return false;
  }
  const std::optional<std::vector<std::uint8_t>> payload =
      protocol::EncodeShortString(WireDestination(g_app.Destination));
  if (!payload) {
    error = g_app.Texts.DestinationProblem(DestinationStatus::TooLong);
    return false;
  }
  COPYDATASTRUCT data{};
  data.dwData = 0;
  data.cbData = static_cast<DWORD>(payload->size());
  data.lpData = const_cast<std::uint8_t*>(payload->data());
  DWORD_PTR result = 0;
  if (SendMessageTimeoutA(g_app.Control, WM_COPYDATA, reinterpret_cast<WPARAM>(g_app.Dialog),
                          reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                          &result) == 0) {
    error = "the installer did not accept the destination folder";
    return false;
  }
  g_app.State = Phase::Installing;
  g_app.LastMessageTick = GetTickCount();
  SetTimer(g_app.Dialog, kWatchdogTimer, kWatchdogPeriodMs, nullptr);
  if (!PostMessageA(g_app.Control, protocol::WM_UNPACK, 0, 0)) {
    g_app.State = Phase::Ready;
    KillTimer(g_app.Dialog, kWatchdogTimer);
    error = "the installer did not accept the start request";
    return false;
  }
  Report("installing into " + Utf8(g_app.Destination));
  return true;
}

// A UTF-8 text into a control.
void SetItemText(int id, const std::string& text) {
  SetDlgItemTextW(g_app.Dialog, id, Wide(text).c_str());
}

// The destination field holds an 8-bit path, as typed.
void SetDestinationText(const std::string& path) {
  SetDlgItemTextA(g_app.Dialog, IDC_DEST, path.c_str());
}

void EnableItem(int id, bool enable) {
  EnableWindow(GetDlgItem(g_app.Dialog, id), enable ? TRUE : FALSE);
}

void RepaintItem(int id) {
  HWND item = GetDlgItem(g_app.Dialog, id);
  InvalidateRect(item, nullptr, TRUE);
  UpdateWindow(item);
}

void SetInputsEnabled(bool enable) {
  EnableItem(IDC_DEST, enable);
  EnableItem(IDC_BROWSE, enable);
  EnableItem(IDC_INSTALL, enable);
  EnableItem(IDC_CANCEL, enable);
}

// The files the installer put in place (splash_core.h). Only once it has reported its result
// (a file still in progress when it ended without one may not be in place).
std::vector<InstallProgress::File> InstalledFiles() {
  return splash::InstalledFiles(g_app.Progress, g_app.Failures);
}

// The installation has ended, well or not. Silent mode quits with the exit code; the dialog
// shows the outcome and turns Install into Close. `failure` is the reason after "The
// installation failed: ", or with `whole_sentence` the complete sentence to show.
// `reported`: the installer reported the result, so that the files it installed are known;
// they are then recorded and registered even when others failed, so that uninstalling
// removes them (the exit code still says that the installation failed).
void Finish(bool success, const std::string& failure, bool whole_sentence = false,
            bool reported = false) {
  KillTimer(g_app.Dialog, kWatchdogTimer);
  g_app.State = success ? Phase::Succeeded : Phase::Failed;
  g_app.ExitCode = success ? 0 : 1;
  std::string message;
  std::string registration_error;
  if (success) {
    // Recorded for the uninstaller and listed among the installed programs before the
    // installer's final send returns, so that "setup.exe /S" ends with everything in place.
    if (!RegisterInstallation(g_app.Destination, g_app.Progress.Files(), registration_error)) {
      success = false;
      g_app.State = Phase::Failed;
      g_app.ExitCode = 1;
    }
    message = g_app.Texts.Installed(Utf8(g_app.Destination), g_app.Progress.FilesStarted(),
                                    g_app.Progress.BytesWritten());
    message += success ? "." : ", but it could not be registered for removal: " +
                                   registration_error + ".";
    Report(message);
    if (!success) g_app.FailureText = message;
  } else {
    message = whole_sentence ? failure : "The installation failed: " + failure + ".";
    const std::vector<InstallProgress::File> installed =
        reported && !g_app.CreateFailed ? InstalledFiles() : std::vector<InstallProgress::File>{};
    if (!installed.empty()) {
      std::string error;
      if (RegisterInstallation(g_app.Destination, installed, error)) {
        message += " The files that were installed are registered: uninstalling " +
                   g_app.Texts.Name() + " removes them.";
      } else {
        message += " The files that were installed could not be registered for removal: " + error + ".";
      }
    }
    g_app.FailureText = message;
    Report(message);
  }
  if (g_app.Config.Silent) {
    DestroyWindow(g_app.Dialog);
    return;
  }
  if (success || !registration_error.empty()) {
    SendDlgItemMessageA(g_app.Dialog, IDC_PROGRESS, PBM_SETPOS, 100, 0);
    SetItemText(IDC_PERCENT, PercentText(100));
    SetItemText(IDC_FILE, "All files are in place.");
  } else {
    // The bar shows the last file's share: meaningless once the installation has failed. The
    // report, which may name several files, takes its place.
    ShowWindow(GetDlgItem(g_app.Dialog, IDC_PROGRESS), SW_HIDE);
    ShowWindow(GetDlgItem(g_app.Dialog, IDC_FILE), SW_HIDE);
    ShowWindow(GetDlgItem(g_app.Dialog, IDC_PERCENT), SW_HIDE);
    RECT area{12, 104, 288, 149};
    MapDialogRect(g_app.Dialog, &area);
    SetWindowPos(GetDlgItem(g_app.Dialog, IDC_STATUS), nullptr, area.left, area.top,
                 area.right - area.left, area.bottom - area.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SetItemText(IDC_STATUS, message);
  SetItemText(IDC_INSTALL, "&Close");
  EnableItem(IDC_INSTALL, true);
  EnableItem(IDC_CANCEL, false);
  SendMessageA(g_app.Dialog, DM_SETDEFID, IDC_INSTALL, 0);
  SetFocus(GetDlgItem(g_app.Dialog, IDC_INSTALL));
  // The result message is a synchronous send from the installer: show the box once it returned.
  if (!success) PostMessageA(g_app.Dialog, kShowFailureBox, 0, 0);
}

// Shows the progress as the bookkeeping has it: the file label when another file has
// started since it was last shown, the bar and the percent when the percent changed.
void ShowProgress() {
  if (g_app.ShowPending) KillTimer(g_app.Dialog, kShowTimer);
  g_app.ShowPending = false;
  g_app.LastShownTick = GetTickCount();
  if (g_app.Config.Silent || g_app.State != Phase::Installing) return;
  const bool new_file = g_app.Progress.FilesStarted() != g_app.ShownFiles;
  if (new_file) {
    g_app.ShownFiles = g_app.Progress.FilesStarted();
    SetItemText(IDC_FILE, "Installing file " + std::to_string(g_app.Progress.FilesStarted()) +
                              ": " + Utf8(PrintableName(g_app.Progress.CurrentFile())));
    RepaintItem(IDC_FILE);
  }
  if (new_file || g_app.Progress.CurrentPercent() != g_app.ShownPercent) {
    g_app.ShownPercent = g_app.Progress.CurrentPercent();
    SendDlgItemMessageA(g_app.Dialog, IDC_PROGRESS, PBM_SETPOS,
                        static_cast<WPARAM>(g_app.Progress.CurrentPercent()), 0);
    SetItemText(IDC_PERCENT, std::to_string(g_app.Progress.CurrentPercent()) + "%");
    RepaintItem(IDC_PROGRESS);
    RepaintItem(IDC_PERCENT);
  }
}

// The bookkeeping changed: shown now when the last showing is kShowPeriodMs old, else by the
// timer (the installer's send returns at once either way).
void Progressed(const InstallProgress::Change& change) {
  if (g_app.Config.Silent || (!change.NewFile && !change.NewPercent)) return;
  if (GetTickCount() - g_app.LastShownTick >= kShowPeriodMs) {
    ShowProgress();
  } else if (!g_app.ShowPending) {
    g_app.ShowPending = true;
    SetTimer(g_app.Dialog, kShowTimer, kShowPeriodMs, nullptr);
  }
}

// A WM_COPYDATA from the installer: a progress record, a batch of them, or a failure report
// naming an entry that did not install complete. A failure report is never shown as
// progress. Returns the message's result: protocol::kFasterReply to a progress record (send
// batches), TRUE otherwise.
LRESULT OnReport(const COPYDATASTRUCT* data) {
  if (data == nullptr || g_app.State != Phase::Installing) return TRUE;
  const protocol::ReportKind kind = protocol::ClassifyReport(data->dwData);
  if (kind == protocol::ReportKind::Unknown) return TRUE;
  if (kind == protocol::ReportKind::Batch) {
    const std::optional<std::vector<protocol::ProgressReport>> batch =
        protocol::ParseProgressBatch(data->lpData, data->cbData);
    if (!batch) return TRUE;
    g_app.LastMessageTick = GetTickCount();
    InstallProgress::Change any;
    for (const protocol::ProgressReport& report : *batch) {
      const InstallProgress::Change change = g_app.Progress.Add(report);
      any.NewFile = any.NewFile || change.NewFile;
      any.NewPercent = any.NewPercent || change.NewPercent;
    }
    Progressed(any);
    return TRUE;
  }
  const std::optional<protocol::ProgressReport> record =
      protocol::ParseProgressRecord(data->lpData, data->cbData);
  if (!record) return TRUE;
  g_app.LastMessageTick = GetTickCount();
  if (kind == protocol::ReportKind::Failure) {
    g_app.Failures.Add(*record);
    Report("failed: " + Utf8(QuotedName(record->FileName, protocol::kShortStringCapacity)));
    return TRUE;
  }
  Progressed(g_app.Progress.Add(*record));
  return protocol::kFasterReply;
}

void OnWatchdog() {
  if (g_app.State != Phase::Installing) return;
  if (!IsWindow(g_app.Control)) {
    Finish(false, "the installer ended without reporting the result");
  } else if (GetTickCount() - g_app.LastMessageTick > kSilenceTimeoutMs) {
    Finish(false, "the installer has not reported any progress for 10 minutes");
  }
}

int CALLBACK BrowseCallback(HWND window, UINT message, LPARAM, LPARAM data) {
  if (message == BFFM_INITIALIZED && data != 0)
    SendMessageA(window, BFFM_SETSELECTIONA, TRUE, data);
  return 0;
}

void OnBrowse() {
  char typed[1024] = {};
  GetDlgItemTextA(g_app.Dialog, IDC_DEST, typed, sizeof typed);
  // Start at the deepest folder of the typed path that exists.
  std::string start;
  const Destination typed_destination = NormaliseDestination(typed);
  if (typed_destination.Status == DestinationStatus::Ok) {
    const std::vector<std::string> chain = DirectoryChain(typed_destination.Path);
    for (auto it = chain.rbegin(); it != chain.rend() && start.empty(); ++it) {
      if (IsDirectory(*it)) start = *it;
    }
  }
  const std::wstring title = Wide(g_app.Texts.BrowseCaption());
  BROWSEINFOW info{};
  info.hwndOwner = g_app.Dialog;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  info.lpfn = BrowseCallback;
  info.lParam = start.empty() ? 0 : reinterpret_cast<LPARAM>(start.c_str());
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (chosen == nullptr) return;
  char path[MAX_PATH] = {};
  if (SHGetPathFromIDListA(chosen, path)) SetDestinationText(path);
  CoTaskMemFree(chosen);
}

// One product, one folder: an installation of this product registered in another folder is
// removed first by its own uninstaller. The dialog says so while it runs.
bool MoveEarlierInstallation(std::string& error) {
  const std::optional<std::string> registered = RegisteredLocation();
  if (!registered || NormaliseDestination(*registered).Status != DestinationStatus::Ok ||
      SamePath(NormaliseDestination(*registered).Path, g_app.Destination)) {
    return true;
  }
  if (!g_app.Config.Silent) {
    SetItemText(IDC_STATUS, "Removing the earlier installation of " + g_app.Texts.Name() +
                                " from " + Utf8(*registered) + "...");
    RepaintItem(IDC_STATUS);
  }
  return RemoveEarlierInstallation(g_app.Destination, error);
}

void OnInstall() {
  char typed[1024] = {};
  GetDlgItemTextA(g_app.Dialog, IDC_DEST, typed, sizeof typed);
  const Destination destination = NormaliseDestination(typed);
  if (destination.Status != DestinationStatus::Ok) {
    ShowBox(g_app.Dialog, g_app.Texts.DestinationProblem(destination.Status), Caption(),
            MB_OK | MB_ICONWARNING);
    SetFocus(GetDlgItem(g_app.Dialog, IDC_DEST));
    return;
  }
  SetDestinationText(destination.Path);
  const DWORD attributes = GetFileAttributesA(destination.Path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const std::string text =
        Utf8(destination.Path) + " is a file, not a folder. Please choose another folder.";
    ShowBox(g_app.Dialog, text, Caption(), MB_OK | MB_ICONWARNING);
    return;
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const std::string question =
        "The folder\n\n" + Utf8(destination.Path) + "\n\ndoes not exist. Do you want to create it?";
    if (ShowBox(g_app.Dialog, question, Caption(), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    std::string error;
    if (!CreateFolderChain(destination.Path, error)) {
      const std::string text = "Setup " + error + ".\n\nPlease choose another folder.";
      ShowBox(g_app.Dialog, text, Caption(), MB_OK | MB_ICONERROR);
      return;
    }
  }
  g_app.Destination = destination.Path;
  SetInputsEnabled(false);
  std::string error;
  if (!MoveEarlierInstallation(error)) {
    // Nothing is installed: the installer, waiting for the destination, ends too.
    ReleaseInstaller();
    Finish(false, error);
    return;
  }
  SetItemText(IDC_STATUS, g_app.Texts.Installing(Utf8(destination.Path)));
  if (!StartExtraction(error)) Finish(false, error);
}

void OnCancel() {
  switch (g_app.State) {
    case Phase::Ready:
      Report("cancelled by the user; nothing was installed");
      ReleaseInstaller();
      g_app.ExitCode = protocol::kSetupCancelledExitCode;
      DestroyWindow(g_app.Dialog);
      break;
    case Phase::Installing:
      MessageBeep(MB_ICONWARNING);  // the extraction cannot be interrupted
      break;
    case Phase::Succeeded:
    case Phase::Failed:
      DestroyWindow(g_app.Dialog);
      break;
  }
}

RECT HeaderRect(HWND dialog) {
  RECT header{0, 0, 300, 40};
  MapDialogRect(dialog, &header);
  RECT client{};
  GetClientRect(dialog, &client);
  header.right = client.right;
  return header;
}

void SetUpDialog(HWND dialog) {
  g_app.Dialog = dialog;
  LOGFONTA font{};
  const auto base = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
  if (base != nullptr && GetObjectA(base, sizeof font, &font) == sizeof font) {
    LOGFONTA title = font;
    title.lfHeight = font.lfHeight * 2;
    title.lfWeight = FW_BOLD;
    g_app.TitleFont = CreateFontIndirectA(&title);
    LOGFONTA subtitle = font;
    subtitle.lfWeight = FW_BOLD;
    g_app.SubtitleFont = CreateFontIndirectA(&subtitle);
    SendDlgItemMessageA(dialog, IDC_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(g_app.TitleFont),
                        FALSE);
    SendDlgItemMessageA(dialog, IDC_SUBTITLE, WM_SETFONT,
                        reinterpret_cast<WPARAM>(g_app.SubtitleFont), FALSE);
  }
  SetItemText(IDC_TITLE, g_app.Texts.Title());
  SetItemText(IDC_SUBTITLE, g_app.Texts.Subtitle());
  SetItemText(IDC_INTRO, g_app.Texts.Intro());
  SendDlgItemMessageA(dialog, IDC_DEST, EM_LIMITTEXT, 1023, 0);
  SetDestinationText(DefaultFolder());
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE32, 0, 100);
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, 0, 0);
}

// The handlers of DialogProc, one per message; each returns what DialogProc returns.

INT_PTR OnEraseBackground(HWND dialog, HDC dc) {
  RECT client{};
  GetClientRect(dialog, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  const RECT header = HeaderRect(dialog);
  FillRect(dc, &header, GetSysColorBrush(COLOR_WINDOW));
  SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 1);
  return TRUE;
}

// The header's texts on the header's colour; the status in red once the installation failed.
INT_PTR OnColourStatic(HDC dc, HWND control) {
  const int id = GetDlgCtrlID(control);
  if (id == IDC_TITLE || id == IDC_SUBTITLE) {
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
  }
  if (id == IDC_STATUS && g_app.State == Phase::Failed) {
    SetTextColor(dc, RGB(192, 0, 0));
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
  }
  return FALSE;
}

INT_PTR OnCommand(HWND dialog, WPARAM wparam) {
  if (HIWORD(wparam) != BN_CLICKED) return FALSE;
  switch (LOWORD(wparam)) {
    case IDC_INSTALL:
      if (g_app.State == Phase::Ready) {
        OnInstall();
      } else if (g_app.State != Phase::Installing) {
        DestroyWindow(dialog);
      }
      return TRUE;
    case IDC_CANCEL:
      OnCancel();
      return TRUE;
    case IDC_BROWSE:
      if (g_app.State == Phase::Ready) OnBrowse();
      return TRUE;
    default:
      return FALSE;
  }
}

INT_PTR OnCopyData(HWND dialog, const COPYDATASTRUCT* data) {
  SetWindowLongPtrA(dialog, DWLP_MSGRESULT, OnReport(data));
  return TRUE;
}

INT_PTR OnUnpackDone() {
  if (g_app.State != Phase::Installing) return TRUE;
  ShowProgress();  // the last state, before the outcome
  if (g_app.CreateFailed) {
    Finish(false, "the destination folder could not be created");
  } else if (!g_app.Failures.Names().empty()) {
    // Files were reported as failed: whatever the final message says, the installation is
    // not complete.
    Finish(false, Utf8(g_app.Failures.Text(0, g_app.Destination)), true, true);
  } else {
    Finish(true, {});
  }
  return TRUE;
}

// failed: how many entries failed (0: the extraction could not run at all).
INT_PTR OnUnpackFailed(WPARAM failed) {
  if (g_app.State == Phase::Installing) {
    Finish(false, Utf8(g_app.Failures.Text(static_cast<std::uint32_t>(failed), g_app.Destination)),
           true, true);
  }
  return TRUE;
}

INT_PTR OnDestroy(HWND dialog) {
  KillTimer(dialog, kWatchdogTimer);
  KillTimer(dialog, kShowTimer);
  PostQuitMessage(g_app.ExitCode);
  g_app.Dialog = nullptr;
  return TRUE;
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  try {
    switch (message) {
      case WM_INITDIALOG:
        SetUpDialog(dialog);
        return TRUE;
      case WM_ERASEBKGND:
        return OnEraseBackground(dialog, reinterpret_cast<HDC>(wparam));
      case WM_CTLCOLORSTATIC:
        return OnColourStatic(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
      case WM_COMMAND:
        return OnCommand(dialog, wparam);
      case WM_CLOSE:
        OnCancel();
        return TRUE;
      case WM_COPYDATA:
        return OnCopyData(dialog, reinterpret_cast<const COPYDATASTRUCT*>(lparam));
      case protocol::WM_UNPACKDONE:
        return OnUnpackDone();
      case protocol::WM_UNPACKFAILED:
        return OnUnpackFailed(wparam);
      case kShowFailureBox:
        ShowBox(dialog, g_app.FailureText, Caption(), MB_OK | MB_ICONERROR);
        return TRUE;
      case WM_TIMER:
        if (wparam == kWatchdogTimer) OnWatchdog();
        if (wparam == kShowTimer) ShowProgress();
        return TRUE;
      case WM_DESTROY:
        return OnDestroy(dialog);
      default:
        return FALSE;
    }
  } catch (...) {
    // Out of memory while building a string: nothing sensible to show; keep the dialog alive.
    return FALSE;
  }
}

int RunMessageLoop() {
  MSG message{};
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (g_app.Dialog != nullptr && IsDialogMessageA(g_app.Dialog, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return g_app.ExitCode;
}

// Silent mode: everything the user would do, done from the settings. Returns the exit code.
// Without a folder (/S without /D=), the default folder: where the product is registered,
// else its default folder.
int RunSilent() {
  const std::string typed = g_app.Config.InstallDir.value_or(DefaultFolder());
  if (!g_app.Config.InstallDir)
    Report("no folder given (/D=); installing into the default folder " + Utf8(typed));
  const Destination destination = NormaliseDestination(typed);
  if (destination.Status != DestinationStatus::Ok) {
    Report("the destination folder \"" + Utf8(typed) +
           "\" cannot be used: " + g_app.Texts.DestinationProblem(destination.Status));
    ReleaseInstaller();
    return 1;
  }
  g_app.Destination = destination.Path;
  std::string error;
  if (!CreateFolderChain(destination.Path, error)) {
    // The caller of "setup.exe /S" learns the outcome from the installer's exit code, and the
    // installer ends with a failure code only when its extraction fails. So the folder still
    // goes to the installer: it creates no folders, fails on the first file with nothing
    // written, and answers WM_UNPACKFAILED. This program ends with 1 whatever it answers.
    Report("the installation failed: " + error);
    g_app.ExitCode = 1;
    g_app.CreateFailed = true;
  } else if (!MoveEarlierInstallation(error)) {
    // An earlier installation that stays where it is: nothing is installed here.
    Report("the installation failed: " + error);
    ReleaseInstaller();
    return 1;
  }
  if (!StartExtraction(error)) {
    Report("the installation failed: " + error);
    ReleaseInstaller();
    return 1;
  }
  return RunMessageLoop();
}

// The product block at the end of this program's file (product/product.h).
product::TBlockRead ReadOwnProduct() {
  product::TBlockRead result;
  wchar_t path[32768] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  if (length == 0 || length >= 32768) {
    result.Status = product::TBlockStatus::Damaged;
    result.Problem = "its own file cannot be named";
    return result;
  }
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size{};
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) {
    result.Status = product::TBlockStatus::Damaged;
    result.Problem = "its own file cannot be read (" + SystemErrorText(GetLastError()) + ")";
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return result;
  }
  const std::uint64_t total = static_cast<std::uint64_t>(size.QuadPart);
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(total, product::kFooterSize + product::kMaxBodySize);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(total - tail_size);
  DWORD got = 0;
  const bool read = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
                    (tail.empty() ||
                     ReadFile(file, tail.data(), static_cast<DWORD>(tail.size()), &got, nullptr)) &&
                    got == tail.size();
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!read) {
    result.Status = product::TBlockStatus::Damaged;
    result.Problem = "its own file cannot be read (" + SystemErrorText(error) + ")";
    return result;
  }
  return product::ReadBlock(tail);
}

int RunProgram(HINSTANCE instance) {
  const bool splash = HasSplashSwitch(GetCommandLineA());
  const UninstallSwitches uninstall = ReadUninstallSwitches(GetCommandLineA());
  if (!splash && uninstall.Uninstall) g_app.Config.Silent = uninstall.Silent;

  const product::TBlockRead block = ReadOwnProduct();
  if (block.Status == product::TBlockStatus::Damaged) {
    const std::string text =
        "This setup program is damaged and cannot run: its product details are "
        "unreadable (" +
        block.Problem + "). Please download the installer again.";
    Report(text);
    if (!g_app.Config.Silent) ShowBox(nullptr, text, "Setup", MB_OK | MB_ICONERROR);
    if (splash) {
      // The installer waits for the dialog: end it, with nothing installed.
      g_app.Control = FindControlWindow(kFindControlTimeoutMs);
      ReleaseInstaller();
    }
    return 1;
  }
  g_app.Texts = ProductTexts(block.Details);

  if (!splash && uninstall.Uninstall)
    return RunUninstall(uninstall.Silent, uninstall.KeepSystemProgram);
  if (!splash) {
    if (g_app.Config.Silent) {
      Report(g_app.Texts.NotStartedByInstaller(true));
      return 2;
    }
    ShowBox(nullptr, g_app.Texts.NotStartedByInstaller(false), Caption(),
            MB_OK | MB_ICONINFORMATION);
    return 0;
  }

  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  g_app.Control = FindControlWindow(kFindControlTimeoutMs);
  if (g_app.Control == nullptr) {
    Report("the installer's control window was not found; run setup.exe to install");
    if (!g_app.Config.Silent)
      ShowBox(nullptr, g_app.Texts.CannotReachInstaller(), Caption(), MB_OK | MB_ICONERROR);
    return 1;
  }

  if (CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_SPLASH), nullptr, DialogProc, 0) ==
      nullptr) {
    Report("cannot create the setup dialog: " + SystemErrorText(GetLastError()));
    ReleaseInstaller();
    return 1;
  }
  int code = 0;
  if (g_app.Config.Silent) {
    code = RunSilent();
  } else {
    ShowWindow(g_app.Dialog, SW_SHOW);
    SetForegroundWindow(g_app.Dialog);
    SetFocus(GetDlgItem(g_app.Dialog, IDC_INSTALL));
    code = RunMessageLoop();
  }
  if (g_app.Dialog != nullptr) DestroyWindow(g_app.Dialog);
  if (g_app.TitleFont != nullptr) DeleteObject(g_app.TitleFont);
  if (g_app.SubtitleFont != nullptr) DeleteObject(g_app.SubtitleFont);
  return code;
}

int Run(HINSTANCE instance) {
  g_app.Instance = instance;
  g_app.Config = ReadSettings(Environment);
  const int code = RunProgram(instance);
  if (g_app.Config.Silent || g_app.Config.LogPath) Report("exit code " + std::to_string(code));
  return code;
}

}  // namespace
}  // namespace lumetra::splash

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // for the folder browser
  int code = 1;
  try {
    code = lumetra::splash::Run(instance);
  } catch (...) {
    code = 1;
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return code;
}
