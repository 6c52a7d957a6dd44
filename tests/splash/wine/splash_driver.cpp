// Operates the setup dialog from outside, as a user would, for the tests under Wine.
//
//   splash-driver install <folder> [--pause-at P [--pause-in NAME] --paused-file F --resume-file R]
//                         [--expect success|failure] [--timeout S]
//       Finds the dialog, types <folder> into the destination field, presses Install, answers
//       Yes when asked to create the folder, and waits for the success message (or, with
//       --expect failure, for the failure or incomplete-installation message and the error
//       box, which it closes); then
//       presses Close. With --pause-at, once the progress bar reaches P percent (in the file whose
//       label contains NAME, with --pause-in) the dialog's thread is suspended (the installer
//       then waits in its progress send, so the window stands still mid-install), F is
//       created, and the thread resumes when R appears: the test script takes its screenshot
//       in between.
//   splash-driver cancel
//       Finds the dialog and presses Cancel.
//   splash-driver confirm yes|no [--paused-file F --resume-file R]
//       Finds the uninstaller's confirmation box ("Lumetra Uninstall"), prints its text, (with
//       --paused-file: creates F and waits for R, for a screenshot), answers it and, after Yes,
//       prints and closes the box with the outcome.
//   splash-driver hold <file> <ready file> <release file>
//       Keeps <file> open without sharing its removal, creates <ready file>, and closes it when
//       <release file> appears (a file in use, as a running screensaver would hold it).
// Exit code 0 when the dialog did what was expected; 1 with a message on stderr otherwise.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/protocol.h"
#include "splash/splash_ids.h"

namespace {

std::string WindowText(HWND window) {
  char text[1024] = {};
  SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                      SMTO_ABORTIFHUNG, 5000, nullptr);
  return text;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

HWND FindDialog(DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    HWND dialog = FindWindowA(nullptr, lumetra::protocol::kSplashWindowTitle);
    if (dialog != nullptr && IsWindowVisible(dialog)) return dialog;
    if (GetTickCount() - start > timeout_ms) return nullptr;
    Sleep(100);
  }
}

struct BoxSearch {
  HWND Dialog;
  HWND Found;
};

BOOL CALLBACK FindBox(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<BoxSearch*>(data);
  char cls[64] = {};
  GetClassNameA(window, cls, sizeof cls);
  if (window != search->Dialog && std::string(cls) == "#32770" && IsWindowVisible(window)) {
    search->Found = window;
    return FALSE;
  }
  return TRUE;
}

// A message box shown by the dialog's thread, or none.
HWND FindMessageBox(HWND dialog) {
  BoxSearch search{dialog, nullptr};
  EnumThreadWindows(GetWindowThreadProcessId(dialog, nullptr), FindBox,
                    reinterpret_cast<LPARAM>(&search));
  return search.Found;
}

std::string BoxText(HWND box) {
  return WindowText(GetDlgItem(box, 0xFFFF));
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "splash-driver: %s\n", message.c_str());
  return 1;
}

void Click(HWND button) {
  PostMessageA(button, BM_CLICK, 0, 0);
}

struct Options {
  int pause_at = -1;
  std::string pause_in, paused_file, resume_file;
  bool expect_failure = false;
  DWORD timeout_ms = 120000;
};

// Closes the finished dialog with its Close button.
int CloseFinished(HWND dialog) {
  Click(GetDlgItem(dialog, IDC_INSTALL));
  const DWORD close_start = GetTickCount();
  while (IsWindow(dialog) && GetTickCount() - close_start < 10000) Sleep(50);
  return IsWindow(dialog) ? Fail("Close did not end the dialog") : 0;
}

int Install(HWND dialog, const std::string& folder, const Options& options) {
  const int pause_at = options.pause_at;
  const std::string default_folder = WindowText(GetDlgItem(dialog, IDC_DEST));
  std::printf("default folder: %s\n", default_folder.c_str());
  if (default_folder.empty()) return Fail("the destination field is empty at start");
  SendMessageA(GetDlgItem(dialog, IDC_DEST), WM_SETTEXT, 0,
               reinterpret_cast<LPARAM>(folder.c_str()));
  Click(GetDlgItem(dialog, IDC_INSTALL));

  bool paused = pause_at < 0;
  bool asked = false;
  bool error_box_seen = false;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < options.timeout_ms) {
    if (HWND box = FindMessageBox(dialog)) {
      const std::string text = BoxText(box);
      if (text.find("does not exist") != std::string::npos && !asked) {
        std::printf("question: %s\n", text.c_str());
        asked = true;
        Click(GetDlgItem(box, IDYES));
        Sleep(200);
        continue;
      }
      if (options.expect_failure &&
          (text.find("installation failed") != std::string::npos ||
           text.find("installation is incomplete") != std::string::npos) &&
          !error_box_seen) {
        std::printf("error box: %s\n", text.c_str());
        error_box_seen = true;
        Click(GetDlgItem(box, IDOK));
        Sleep(200);
        continue;
      }
      Click(GetDlgItem(box, IDOK));
      return Fail("unexpected message box: " + text);
    }
    const std::string status = WindowText(GetDlgItem(dialog, IDC_STATUS));
    if (status.find("has been installed") != std::string::npos) {
      std::printf("status: %s\n", status.c_str());
      if (options.expect_failure) return Fail("the installation succeeded; a failure was expected");
      if (!paused)
        return Fail("the installation ended before the progress bar reached the pause point");
      return CloseFinished(dialog);
    }
    if (status.find("failed") != std::string::npos ||
        status.find("incomplete") != std::string::npos) {
      if (!options.expect_failure) return Fail("status: " + status);
      if (error_box_seen) {  // the box follows the status line
        std::printf("status: %s\n", status.c_str());
        return CloseFinished(dialog);
      }
    }
    if (!paused) {
      const auto position = SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_GETPOS, 0, 0);
      const std::string file = WindowText(GetDlgItem(dialog, IDC_FILE));
      if (position >= pause_at && !file.empty() &&
          file.find(options.pause_in) != std::string::npos) {
        DWORD thread_id = GetWindowThreadProcessId(dialog, nullptr);
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread_id);
        if (thread == nullptr || SuspendThread(thread) == static_cast<DWORD>(-1))
          return Fail("cannot suspend the dialog");
        std::printf("paused at %d%%: %s\n", static_cast<int>(position), file.c_str());
        std::fflush(stdout);
        Sleep(300);  // let the display catch up with the last drawing
        HANDLE marker = CreateFileA(options.paused_file.c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, 0, nullptr);
        if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
        const DWORD wait_start = GetTickCount();
        while (!FileExists(options.resume_file) && GetTickCount() - wait_start < 60000) Sleep(50);
        ResumeThread(thread);
        CloseHandle(thread);
        paused = true;
      }
    }
    Sleep(20);
  }
  return Fail("no final message within the time limit; status: " +
              WindowText(GetDlgItem(dialog, IDC_STATUS)));
}

}  // namespace

HWND FindUninstallBox(DWORD timeout_ms, HWND other) {
  const DWORD start = GetTickCount();
  for (;;) {
    HWND box = FindWindowA("#32770", "Lumetra Uninstall");
    if (box != nullptr && box != other && IsWindowVisible(box)) return box;
    if (GetTickCount() - start > timeout_ms) return nullptr;
    Sleep(100);
  }
}

void WaitForFile(const std::string& path, DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  while (!FileExists(path) && GetTickCount() - start < timeout_ms) Sleep(50);
}

void Touch(const std::string& path) {
  HANDLE marker = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
}

int Confirm(bool yes, const Options& options) {
  HWND box = FindUninstallBox(60000, nullptr);
  if (box == nullptr) return Fail("no confirmation box");
  std::printf("question: %s\n", BoxText(box).c_str());
  std::fflush(stdout);
  if (!options.paused_file.empty()) {
    Sleep(300);  // let the display catch up with the last drawing
    Touch(options.paused_file);
    WaitForFile(options.resume_file, 60000);
  }
  Click(GetDlgItem(box, yes ? IDYES : IDNO));
  if (!yes) return 0;
  const DWORD start = GetTickCount();
  while (IsWindow(box) && GetTickCount() - start < 10000) Sleep(50);
  HWND result = FindUninstallBox(60000, box);
  if (result == nullptr) return Fail("no outcome box");
  std::printf("outcome: %s\n", BoxText(result).c_str());
  Click(GetDlgItem(result, IDOK));
  return 0;
}

int Hold(const std::string& file, const std::string& ready, const std::string& release) {
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail("cannot open " + file);
  Touch(ready);
  WaitForFile(release, 120000);
  CloseHandle(handle);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: splash-driver install <folder> [options] | cancel");
  const std::string command = argv[1];
  if (command == "hold" && argc == 5) return Hold(argv[2], argv[3], argv[4]);
  Options options;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--pause-at") {
      options.pause_at = std::atoi(value.c_str());
    } else if (option == "--pause-in") {
      options.pause_in = value;
    } else if (option == "--paused-file") {
      options.paused_file = value;
    } else if (option == "--resume-file") {
      options.resume_file = value;
    } else if (option == "--expect") {
      options.expect_failure = value == "failure";
    } else if (option == "--timeout") {
      options.timeout_ms = static_cast<DWORD>(std::atoi(value.c_str())) * 1000;
    } else {
      return Fail("unknown option " + option);
    }
  }
  if (command == "confirm" && argc >= 3) return Confirm(std::string(argv[2]) == "yes", options);
  HWND dialog = FindDialog(60000);
  if (dialog == nullptr) return Fail("no visible fSplashScreen window");
  const DWORD ready_start = GetTickCount();
  while (!IsWindowEnabled(GetDlgItem(dialog, IDC_INSTALL)) && GetTickCount() - ready_start < 10000)
    Sleep(50);

  // What the dialog says about the product (the title and subtitle name it).
  std::printf("title: %s\nsubtitle: %s\n", WindowText(GetDlgItem(dialog, IDC_TITLE)).c_str(),
              WindowText(GetDlgItem(dialog, IDC_SUBTITLE)).c_str());
  if (command == "cancel") {
    std::printf("default folder: %s\n", WindowText(GetDlgItem(dialog, IDC_DEST)).c_str());
    Click(GetDlgItem(dialog, IDC_CANCEL));
    const DWORD start = GetTickCount();
    while (IsWindow(dialog) && GetTickCount() - start < 10000) Sleep(50);
    return IsWindow(dialog) ? Fail("Cancel did not end the dialog") : 0;
  }
  if (command == "install" && argc >= 3) return Install(dialog, argv[2], options);
  return Fail("unknown command " + command);
}
