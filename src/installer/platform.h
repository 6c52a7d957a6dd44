// The operating-system services the installer front end uses, as one abstract interface.
//
// The start-up sequence and the control window's message handling are portable logic that
// call these operations and nothing else of Windows. The real implementation (win32_platform.h,
// built for Windows only) forwards each one to the Win32 function of the same name; the tests
// replace the whole interface with a simulated system.
//
// Types are portable stand-ins for the Win32 ones: every handle (HANDLE, HWND, HINSTANCE,
// HICON, HCURSOR, HBRUSH, HMENU) is a Handle, a window message is a Message, and CopyDataStruct
// has the layout of COPYDATASTRUCT (checked against the real one in win32_platform.cpp), so a
// pointer to either may be passed where the other is expected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::installer {

using Handle = std::uintptr_t;  // 0 is "no handle"

// Win32 values the portable code needs (names avoid the macros of <windows.h>).
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
// WM_COPYDATA and WM_USER belong to the splash protocol: protocol::kWmCopyData, kWmUser.

inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kPageReadOnly = 0x02;
inline constexpr std::uint32_t kMbOk = 0x00;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbTaskModal = 0x2000;
inline constexpr std::uintptr_t kIdiApplication = 32512;
inline constexpr std::uintptr_t kIdcArrow = 32512;
inline constexpr std::uint32_t kCsVRedraw = 0x0001;
inline constexpr std::uint32_t kCsHRedraw = 0x0002;
inline constexpr std::uint32_t kWsOverlappedWindow = 0x00CF0000;
inline constexpr int kCwUseDefault = static_cast<int>(0x80000000u);
inline constexpr int kSwShow = 5;
inline constexpr std::uint32_t kLoadLibrarySearchSystem32 = 0x00000800;
inline constexpr std::uint32_t kMaxPath = 260;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// A window procedure: window, message, wParam, lParam; returns the message result.
using WindowProc = std::intptr_t (*)(Handle window, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam);

// What GetMessageA fills in (the fields of MSG that the installer uses).
struct Message {
  Handle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

// Layout of COPYDATASTRUCT: the data travels to the receiver's address space with the message.
struct CopyDataStruct {
  std::uintptr_t dwData;  // a value of the sender's choice
  std::uint32_t cbData;   // number of bytes at lpData
  const void* lpData;     // the data, or null
};

// The fields of WNDCLASSA.
struct WindowClass {
  std::uint32_t style = 0;
  WindowProc window_proc = nullptr;
  int class_extra_bytes = 0;
  int window_extra_bytes = 0;
  Handle instance = 0;
  Handle icon = 0;
  Handle cursor = 0;
  Handle background = 0;
  const char* menu_name = nullptr;
  const char* class_name = nullptr;
};

// One change to the environment that a started program inherits: set Name to Value, or
// remove Name when Value is empty (std::nullopt).
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Restricts the DLL search of the process to the given directories (here: System32).
  // Returns false where the service does not exist (old Windows); nothing else happens then.
  virtual bool SetDefaultDllDirectories(std::uint32_t directory_flags) = 0;

  // Kernel objects. CreateFileMappingA creates or opens a page-file backed mapping
  // (no file, no security attributes); returns 0 on failure.
  virtual Handle CreateFileMappingA(std::uint32_t protection, std::uint32_t size_high,
                                    std::uint32_t size_low, const char* name) = 0;
  virtual std::uint32_t GetLastError() = 0;
  virtual void CloseHandle(Handle object) = 0;

  // A message box; returns when the user has closed it.
  virtual int MessageBoxA(Handle owner, const char* text, const char* caption,
                          std::uint32_t type) = 0;

  // Window class and control window.
  virtual Handle LoadIconA(Handle instance, std::uintptr_t icon_id) = 0;
  virtual Handle LoadCursorA(Handle instance, std::uintptr_t cursor_id) = 0;
  // Non-zero on success.
  virtual std::uint16_t RegisterClassA(const WindowClass& window_class) = 0;
  // 0 on failure.
  virtual Handle CreateWindowExA(std::uint32_t ex_style, const char* class_name, const char* title,
                                 std::uint32_t style, int x, int y, int width, int height,
                                 Handle parent, Handle menu, Handle instance, void* param) = 0;
  virtual void UpdateWindow(Handle window) = 0;
  // Destroys a window of this process (WM_DESTROY reaches its procedure before it returns).
  virtual bool DestroyWindow(Handle window) = 0;

  // Copies the system directory, zero-terminated, into buffer (capacity chars); returns its
  // length, the size needed when it does not fit, or 0 on failure.
  virtual std::uint32_t GetSystemDirectoryA(char* buffer, std::uint32_t capacity) = 0;
  // Full path of the running executable.
  virtual std::string OwnExecutablePath() = 0;
  // The number of processors the system offers this process (at least 1).
  virtual std::uint32_t ProcessorCount() = 0;

  // Files. GetFileAttributesA returns kInvalidFileAttributes when nothing has that name.
  virtual std::uint32_t GetFileAttributesA(const char* path) = 0;
  virtual bool DeleteFileA(const char* path) = 0;
  // Appends text to the file at path, created when missing, shared with other writers (the
  // setup program appends to the same log). False when it cannot be written.
  virtual bool AppendToFile(const std::string& path, const std::string& text) = 0;

  // Starts program_path with the given command line (its first token names the program),
  // showing its main window as show_command, after applying environment_changes to the
  // environment it inherits. Returns the new process's id, or 0 when it was not started.
  virtual std::uint32_t StartProgram(const std::string& program_path,
                                     const std::string& command_line, int show_command,
                                     const std::vector<EnvironmentChange>& environment_changes) = 0;
  // Waits up to timeout_ms for the program StartProgram started last to end, and returns its
  // exit code; nothing when it has not ended by then, or none was started. Messages sent to
  // this process's windows meanwhile are handled (a sender never waits for the whole time).
  virtual std::optional<std::uint32_t> WaitForProgram(std::uint32_t timeout_ms) = 0;

  // Message loop. GetMessageA returns 0 for WM_QUIT, -1 on failure, otherwise > 0.
  virtual int GetMessageA(Message& message) = 0;
  virtual void TranslateMessage(const Message& message) = 0;
  virtual std::intptr_t DispatchMessageA(const Message& message) = 0;

  // The top-level window of process process_id whose title is exactly title, or 0. The
  // process-aware form of FindWindowA(no class, title).
  virtual Handle FindProcessWindow(std::uint32_t process_id, const char* title) = 0;
  // Whether window is still a window of process process_id whose title is exactly title: the
  // check of a window FindProcessWindow found before (a few calls, no search).
  virtual bool IsProcessWindow(Handle window, std::uint32_t process_id, const char* title) = 0;
  // Milliseconds since some fixed moment (GetTickCount), wrapping around.
  virtual std::uint32_t TickCount() = 0;
  // Sends synchronously; returns the receiver's result (0 when there is no such window).
  virtual std::intptr_t SendMessageA(Handle window, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam) = 0;
  virtual void PostQuitMessage(int exit_code) = 0;
  virtual std::intptr_t DefWindowProcA(Handle window, std::uint32_t message,
                                       std::uintptr_t wparam, std::intptr_t lparam) = 0;

  // Ends the process.
  [[noreturn]] virtual void ExitProcess(std::uint32_t exit_code) = 0;
};

}  // namespace lumetra::installer
