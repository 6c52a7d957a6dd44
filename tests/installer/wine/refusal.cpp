// Holds named file mappings while it runs an installer, and deals with the installer's
// message boxes as a user would: reads each box's caption and text, then presses OK.
// Usage: refusal LOG NAMES INSTALLER [ARGUMENTS]   (NAMES: object names separated by '|')
// Log lines: "box caption=<caption> text=<text>" per box, then "exit <code>" (or "hung").

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct BoxSearch {
  DWORD process_id;
  HWND found;
};

BOOL CALLBACK FindBox(HWND window, LPARAM lparam) {
  auto& search = *reinterpret_cast<BoxSearch*>(lparam);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  char class_name[64] = {};
  GetClassNameA(window, class_name, sizeof class_name);
  if (owner != search.process_id || std::string(class_name) != "#32770" || !IsWindowVisible(window)) {
    return TRUE;
  }
  search.found = window;
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::FILE* log_file = std::fopen(argv[1], "w");
  if (log_file == nullptr) return 3;

  std::vector<HANDLE> held;
  std::string names = argv[2];
  for (std::size_t start = 0; start <= names.size();) {
    std::size_t bar = names.find('|', start);
    if (bar == std::string::npos) bar = names.size();
    const std::string name = names.substr(start, bar - start);
    held.push_back(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, name.c_str()));
    start = bar + 1;
  }

  std::string command_line = std::string("\"") + argv[3] + "\"";
  for (int i = 4; i < argc; ++i) command_line += std::string(" ") + argv[i];
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[3], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(log_file, "notstarted %lu\n", GetLastError());
    return 4;
  }

  HWND last_box = nullptr;
  bool ended = false;
  for (int tick = 0; tick < 600 && !ended; ++tick) {  // 60 s
    ended = WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0;
    BoxSearch search{process.dwProcessId, nullptr};
    EnumWindows(&FindBox, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr || search.found == last_box) continue;
    char caption[256] = {};
    char text[1024] = {};
    GetWindowTextA(search.found, caption, sizeof caption);
    GetDlgItemTextA(search.found, 0xFFFF, text, sizeof text);  // the box's static text
    std::fprintf(log_file, "box caption=%s text=%s\n", caption, text);
    std::fflush(log_file);
    PostMessageA(search.found, WM_COMMAND, IDOK, 0);
    last_box = search.found;
  }
  DWORD exit_code = 0;
  if (ended && GetExitCodeProcess(process.hProcess, &exit_code)) {
    std::fprintf(log_file, "exit %lu\n", exit_code);
  } else {
    std::fprintf(log_file, "hung\n");
    TerminateProcess(process.hProcess, 99);
  }
  std::fclose(log_file);
  for (HANDLE handle : held) CloseHandle(handle);
  return 0;
}
