// Stand-in for the splash program, packed as entry 0 of the installers under test. It plays
// the splash side of the protocol for real and writes everything it sees to a log:
//   LUMETRA_TEST_LOG   the log file (required)
//   LUMETRA_TEST_DEST  the destination to send in WM_COPYDATA; unset: no destination is sent
//   LUMETRA_TEST_ANNOUNCE  set: answer progress records with protocol::kFasterReply (ask for
//                      batches); unset: answer TRUE, as a setup program that knows only records
// Log lines: "cmdline <its command line>", "env <NAME>=<value>|(unset)", "control <found|missing>",
// "progress cb=<cbData> dw=<dwData> from=<control|other> len=<length byte> read=<n>
// written=<n> percent=<n> name=<name>", for each batch "batch cb=<cbData> items=<n>|bad" and
// then one "item len=.. read=.. written=.. percent=.. name=.." per item, "done", "failed",
// "timeout", "other <message>".

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace {

namespace protocol = lumetra::protocol;

constexpr UINT_PTR kGiveUpTimer = 1;
constexpr UINT kGiveUpMs = 90000;

std::FILE* log_file = nullptr;
HWND control = nullptr;
bool finished = false;
bool announce = false;

void Log(const std::string& line) {
  std::fprintf(log_file, "%s\n", line.c_str());
  std::fflush(log_file);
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
      if (data->dwData == protocol::kProgressBatch) {
        const auto batch = protocol::ParseProgressBatch(data->lpData, data->cbData);
        Log("batch cb=" + std::to_string(data->cbData) +
            " items=" + (batch ? std::to_string(batch->size()) : std::string("bad")));
        for (const protocol::ProgressReport& item : batch.value_or(std::vector<protocol::ProgressReport>{})) {
          Log("item len=" + std::to_string(item.FileName.size()) +
              " read=" + std::to_string(item.BytesRead) +
              " written=" + std::to_string(item.BytesWritten) +
              " percent=" + std::to_string(item.Percent) + " name=" + item.FileName);
        }
        return TRUE;
      }
      std::string line = "progress cb=" + std::to_string(data->cbData) +
                         " dw=" + std::to_string(data->dwData) +
                         " from=" + (reinterpret_cast<HWND>(wparam) == control ? "control" : "other");
      const std::optional<protocol::ProgressReport> record =
          protocol::ParseProgressRecord(data->lpData, data->cbData);
      if (record) {
        line += " len=" + std::to_string(record->FileName.size()) +
                " read=" + std::to_string(record->BytesRead) +
                " written=" + std::to_string(record->BytesWritten) +
                " percent=" + std::to_string(record->Percent) + " name=" + record->FileName;
      }
      Log(line);
      return announce && data->dwData == protocol::kProgressReport ? protocol::kFasterReply : TRUE;
    }
    case protocol::WM_UNPACKDONE:
    case protocol::WM_UNPACKFAILED:
      if (message == protocol::WM_UNPACKFAILED) Log("failed-count " + std::to_string(wparam));
      Log(message == protocol::WM_UNPACKDONE ? "done" : "failed");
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
  announce = Variable("LUMETRA_TEST_ANNOUNCE") != "(unset)";
  Log(std::string("cmdline ") + GetCommandLineA());
  Log(std::string("env ") + protocol::kSilentVariable + "=" + Variable(protocol::kSilentVariable));
  Log(std::string("env ") + protocol::kInstallDirVariable + "=" +
      Variable(protocol::kInstallDirVariable));

  WNDCLASSA window_class{};
  window_class.lpfnWndProc = &RecorderProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = "LumetraTestRecorder";
  RegisterClassA(&window_class);
  const HWND window =
      CreateWindowExA(0, "LumetraTestRecorder", protocol::kSplashWindowTitle, WS_OVERLAPPED, 0, 0,
                      100, 100, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 12;

  for (int attempt = 0; attempt < 100 && control == nullptr; ++attempt) {
    control = FindWindowA(protocol::kControlWindowClass, protocol::kControlWindowTitle);
    if (control == nullptr) Sleep(100);
  }
  Log(control != nullptr ? "control found" : "control missing");
  if (control == nullptr) return 13;

  const std::string destination = Variable("LUMETRA_TEST_DEST");
  if (destination != "(unset)") {
    std::vector<std::uint8_t> short_string =
        protocol::EncodeShortString(destination).value_or(std::vector<std::uint8_t>{});
    COPYDATASTRUCT data{0, static_cast<DWORD>(short_string.size()), short_string.data()};
    SendMessageA(control, WM_COPYDATA, reinterpret_cast<WPARAM>(window),
                 reinterpret_cast<LPARAM>(&data));
  }
  PostMessageA(control, protocol::WM_UNPACK, 0, 0);

  SetTimer(window, kGiveUpTimer, kGiveUpMs, nullptr);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  std::fclose(log_file);
  return finished ? 0 : 14;
}
