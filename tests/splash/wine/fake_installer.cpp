// Plays the installer's part of the window-message protocol for the tests under Wine, with a
// scripted outcome, so that the setup program's handling of failure reports can be exercised
// without building a damaged package.
//
//   fake-installer <splash program> <script>
//
// Creates the hidden control window ("Window1", "fUnpackerForm"), starts the splash program
// with /Splash (it inherits this program's environment, so LUMETRA_SILENT, LUMETRA_INSTALL_DIR
// and LUMETRA_LOG pass through), and on WM_UNPACK sends the script's reports to its
// "fSplashScreen" window. The script is a comma-separated list of steps:
//   progress:<name>:<bytes written>   a run of two progress records (dwData 0) for <name>
//   fail:<name>:<bytes written>       a failure report (dwData 1) for <name>
//   other:<name>:<bytes written>      a record with dwData 2, which means nothing yet
//   done                              WM_UNPACKDONE
//   failed:<count>                    WM_UNPACKFAILED with wParam <count>
// Exit code 0 once the script was sent, 1 when the splash program could not be started or
// never asked for the extraction.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace {

using namespace lumetra::protocol;

std::string g_script;
DWORD g_splash_process = 0;
bool g_sent = false;

struct FindData {
  DWORD Process;
  HWND Found;
};

BOOL CALLBACK FindSplash(HWND window, LPARAM data) {
  auto* find = reinterpret_cast<FindData*>(data);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  char title[64] = {};
  GetWindowTextA(window, title, sizeof title);
  if (process == find->Process && std::string(title) == kSplashWindowTitle) {
    find->Found = window;
    return FALSE;
  }
  return TRUE;
}

HWND SplashWindow() {
  FindData find{g_splash_process, nullptr};
  EnumWindows(FindSplash, reinterpret_cast<LPARAM>(&find));
  return find.Found;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

void SendRecord(HWND control, HWND splash, std::uintptr_t kind, const ProgressReport& record) {
  std::vector<std::uint8_t> bytes = EncodeProgressRecord(record);
  COPYDATASTRUCT data{};
  data.dwData = kind;
  data.cbData = static_cast<DWORD>(bytes.size());
  data.lpData = bytes.data();
  SendMessageA(splash, WM_COPYDATA, reinterpret_cast<WPARAM>(control),
               reinterpret_cast<LPARAM>(&data));
}

void RunScript(HWND control) {
  HWND splash = SplashWindow();
  if (splash == nullptr) {
    std::fprintf(stderr, "fake-installer: no fSplashScreen window\n");
    return;
  }
  for (const std::string& step : Split(g_script, ',')) {
    const std::vector<std::string> parts = Split(step, ':');
    if (parts[0] == "progress" && parts.size() == 3) {
      const std::int32_t written = std::atoi(parts[2].c_str());
      SendRecord(control, splash, kProgressReport, {parts[1], 100, written / 2, 50});
      SendRecord(control, splash, kProgressReport, {parts[1], 200, written, 100});
    } else if (parts[0] == "fail" && parts.size() == 3) {
      SendRecord(control, splash, kFailureReport, {parts[1], 200, std::atoi(parts[2].c_str()), 0});
    } else if (parts[0] == "other" && parts.size() == 3) {
      SendRecord(control, splash, 2, {parts[1], 200, std::atoi(parts[2].c_str()), 100});
    } else if (parts[0] == "done") {
      SendMessageA(splash, WM_UNPACKDONE, 0, 0);
    } else if (parts[0] == "failed" && parts.size() == 2) {
      SendMessageA(splash, WM_UNPACKFAILED, static_cast<WPARAM>(std::atoi(parts[1].c_str())), 0);
    } else {
      std::fprintf(stderr, "fake-installer: bad step %s\n", step.c_str());
    }
  }
  g_sent = true;
}

LRESULT CALLBACK ControlProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_UNPACK:
      if (!g_sent) RunScript(window);
      PostQuitMessage(0);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake-installer <splash program> <script>\n");
    return 1;
  }
  g_script = argv[2];
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = ControlProc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = kControlWindowClass;
  RegisterClassA(&window_class);
  HWND control = CreateWindowExA(0, kControlWindowClass, kControlWindowTitle, WS_OVERLAPPEDWINDOW,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 nullptr, nullptr, window_class.hInstance, nullptr);
  if (control == nullptr) return 1;
  std::string command_line = "\"" + std::string(argv[1]) + "\" " + kSplashSwitch;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[1], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "fake-installer: cannot start %s\n", argv[1]);
    return 1;
  }
  g_splash_process = process.dwProcessId;
  MSG message{};
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return g_sent ? 0 : 1;
}
