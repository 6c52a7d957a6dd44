// A window titled "fSplashScreen" in a process that the installer did not start. It logs
// every message of the splash protocol that reaches it ("received <message>") and runs until
// the stop file appears (or two minutes pass).
// Usage: decoy LOG READY_FILE STOP_FILE

#include <windows.h>

#include <cstdio>

#include "protocol/protocol.h"

namespace {

std::FILE* log_file = nullptr;
const char* stop_file = nullptr;

LRESULT CALLBACK DecoyProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA || message == lumetra::protocol::WM_UNPACKDONE ||
      message == lumetra::protocol::WM_UNPACKFAILED) {
    std::fprintf(log_file, "received %u\n", message);
    std::fflush(log_file);
    return TRUE;
  }
  if (message == WM_TIMER) {
    if (GetFileAttributesA(stop_file) != INVALID_FILE_ATTRIBUTES) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  log_file = std::fopen(argv[1], "w");
  if (log_file == nullptr) return 3;
  stop_file = argv[3];

  WNDCLASSA window_class{};
  window_class.lpfnWndProc = &DecoyProc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = "LumetraTestDecoy";
  RegisterClassA(&window_class);
  // Topmost and visible: first in z-order, so a lookup by title alone would find it before
  // the real splash window.
  const HWND window =
      CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "LumetraTestDecoy",
                      lumetra::protocol::kSplashWindowTitle,
                      WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, window_class.hInstance, nullptr);
  if (window == nullptr) return 4;
  ShowWindow(window, SW_SHOWNOACTIVATE);
  SetTimer(window, 1, 100, nullptr);
  SetTimer(window, 2, 120000, nullptr);

  std::FILE* ready = std::fopen(argv[2], "w");
  if (ready != nullptr) std::fclose(ready);

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.wParam == 2) break;
    DispatchMessageA(&message);
  }
  std::fprintf(log_file, "end\n");
  std::fclose(log_file);
  return 0;
}
