// Stand-in for the splash program, packed as entry 0 of the installers under test. It plays
// the splash side of the protocol for real and writes everything it sees to a log:
//   LUMETRA_TEST_LOG   the log file (required)
//   LUMETRA_TEST_DEST  the destination to send in WM_COPYDATA; unset: no destination is sent
// Log lines: "cmdline <its command line>", "env <NAME>=<value>|(unset)", "control <found|missing>",
// "progress cb=<cbData> dw=<dwData> from=<control|other> len=<length byte> read=<n>
// written=<n> percent=<n> name=<name>", "done", "failed", "timeout", "other <message>".

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr UINT kWmUnpackDone = WM_USER + 101;
constexpr UINT kWmUnpackFailed = WM_USER + 102;
constexpr UINT kWmUnpack = WM_USER + 104;
constexpr UINT_PTR kGiveUpTimer = 1;
constexpr UINT kGiveUpMs = 90000;

std::FILE* log_file = nullptr;
HWND control = nullptr;
bool finished = false;

void Log(const std::string& line) {
  std::fprintf(log_file, "%s\n", line.c_str());
  std::fflush(log_file);
}

std::int32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

std::string Variable(const char* name) {
  char value[1024];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  if (length == 0 || length >= sizeof value) return "(unset)";
  return value;
}

LRESULT CALLBACK RecorderProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      std::string line = "progress cb=" + std::to_string(data->cbData) +
                         " dw=" + std::to_string(data->dwData) +
                         " from=" + (reinterpret_cast<HWND>(wparam) == control ? "control" : "other");
      if (data->cbData == 265 && data->lpData != nullptr) {
        const auto* record = static_cast<const std::uint8_t*>(data->lpData);
        line += " len=" + std::to_string(record[0]) + " read=" + std::to_string(LoadLe32(record + 256)) +
                " written=" + std::to_string(LoadLe32(record + 260)) +
                " percent=" + std::to_string(record[264]) +
                " name=" + std::string(reinterpret_cast<const char*>(record + 1), record[0]);
      }
      Log(line);
      return TRUE;
    }
    case kWmUnpackDone:
    case kWmUnpackFailed:
      if (message == kWmUnpackFailed) Log("failed-count " + std::to_string(wparam));
      Log(message == kWmUnpackDone ? "done" : "failed");
      finished = true;
      PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      if (wparam == kGiveUpTimer) {
        Log("timeout");
        PostQuitMessage(0);
      }
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  const std::string log_path = Variable("LUMETRA_TEST_LOG");
  if (log_path == "(unset)") return 10;
  log_file = std::fopen(log_path.c_str(), "a");
  if (log_file == nullptr) return 11;
  Log(std::string("cmdline ") + GetCommandLineA());
  Log("env LUMETRA_SILENT=" + Variable("LUMETRA_SILENT"));
  Log("env LUMETRA_INSTALL_DIR=" + Variable("LUMETRA_INSTALL_DIR"));

  WNDCLASSA window_class{};
  window_class.lpfnWndProc = &RecorderProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = "LumetraTestRecorder";
  RegisterClassA(&window_class);
  const HWND window = CreateWindowExA(0, "LumetraTestRecorder", "fSplashScreen", WS_OVERLAPPED,
                                      0, 0, 100, 100, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 12;

  for (int attempt = 0; attempt < 100 && control == nullptr; ++attempt) {
    control = FindWindowA("Window1", "fUnpackerForm");
    if (control == nullptr) Sleep(100);
  }
  Log(control != nullptr ? "control found" : "control missing");
  if (control == nullptr) return 13;

  const std::string destination = Variable("LUMETRA_TEST_DEST");
  if (destination != "(unset)") {
    std::uint8_t short_string[256];
    short_string[0] = static_cast<std::uint8_t>(destination.size());
    std::memcpy(short_string + 1, destination.data(), destination.size());
    COPYDATASTRUCT data{0, static_cast<DWORD>(destination.size() + 1), short_string};
    SendMessageA(control, WM_COPYDATA, reinterpret_cast<WPARAM>(window),
                 reinterpret_cast<LPARAM>(&data));
  }
  PostMessageA(control, kWmUnpack, 0, 0);

  SetTimer(window, kGiveUpTimer, kGiveUpMs, nullptr);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  std::fclose(log_file);
  return finished ? 0 : 14;
}
