// The Platform of the installer on Windows: each operation is the Win32 function of the same
// name (ANSI forms), apart from StartProgram (CreateProcessA), WaitForProgram
// (MsgWaitForMultipleObjects, handling sent messages while it waits), AppendToFile (CreateFileA
// for appending, WriteFile), FindProcessWindow (EnumWindows over the top-level windows of one
// process), IsProcessWindow (IsWindow, GetWindowThreadProcessId, GetWindowTextA), TickCount
// (GetTickCount) and SetDefaultDllDirectories (looked up at run time, so that the installer still
// starts where kernel32 lacks it).
// Windows only; one per process (one window class can be registered through it, and the
// last retrieved message is kept whole for TranslateMessage and DispatchMessageA).
#pragma once

#include "installer/platform.h"

namespace lumetra::installer {

class Win32Platform final : public Platform {
 public:
  bool SetDefaultDllDirectories(std::uint32_t directory_flags) override;
  Handle CreateFileMappingA(std::uint32_t protection, std::uint32_t size_high,
                            std::uint32_t size_low, const char* name) override;
  std::uint32_t GetLastError() override;
  void CloseHandle(Handle object) override;
  int MessageBoxA(Handle owner, const char* text, const char* caption,
                  std::uint32_t type) override;
  Handle LoadIconA(Handle instance, std::uintptr_t icon_id) override;
  Handle LoadCursorA(Handle instance, std::uintptr_t cursor_id) override;
  std::uint16_t RegisterClassA(const WindowClass& window_class) override;
  Handle CreateWindowExA(std::uint32_t ex_style, const char* class_name, const char* title,
                         std::uint32_t style, int x, int y, int width, int height, Handle parent,
                         Handle menu, Handle instance, void* param) override;
  void UpdateWindow(Handle window) override;
  bool DestroyWindow(Handle window) override;
  std::uint32_t GetSystemDirectoryA(char* buffer, std::uint32_t capacity) override;
  std::string OwnExecutablePath() override;
  std::uint32_t ProcessorCount() override;
  std::uint32_t GetFileAttributesA(const char* path) override;
  bool DeleteFileA(const char* path) override;
  bool AppendToFile(const std::string& path, const std::string& text) override;
  std::uint32_t StartProgram(const std::string& program_path, const std::string& command_line,
                             int show_command,
                             const std::vector<EnvironmentChange>& environment_changes) override;
  std::optional<std::uint32_t> WaitForProgram(std::uint32_t timeout_ms) override;
  int GetMessageA(Message& message) override;
  void TranslateMessage(const Message& message) override;
  std::intptr_t DispatchMessageA(const Message& message) override;
  Handle FindProcessWindow(std::uint32_t process_id, const char* title) override;
  bool IsProcessWindow(Handle window, std::uint32_t process_id, const char* title) override;
  std::uint32_t TickCount() override;
  std::intptr_t SendMessageA(Handle window, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override;
  void PostQuitMessage(int exit_code) override;
  std::intptr_t DefWindowProcA(Handle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) override;
  [[noreturn]] void ExitProcess(std::uint32_t exit_code) override;

 private:
  void* started_process_ = nullptr;  // the process StartProgram started last, or null
};

}  // namespace lumetra::installer
