// Win32 implementation of the installer's Platform: thin forwarding to the ANSI Win32
// functions, with the portable handle and message types converted at this edge.
//
// The window procedure given to RegisterClassA has the portable signature; Windows calls a
// trampoline with the Win32 signature, which forwards to it and lets no exception through.

#include "installer/win32_platform.h"

#include <windows.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace lumetra::installer {

// The static_asserts tie each portable structure and constant to its Win32 counterpart at build
// time. That lets every method below forward values with plain casts and no translation, and a
// mismatch stops the build instead of passing wrong flags or layouts to Windows.
static_assert(sizeof(CopyDataStruct) == sizeof(COPYDATASTRUCT));
static_assert(offsetof(CopyDataStruct, dwData) == offsetof(COPYDATASTRUCT, dwData));
static_assert(offsetof(CopyDataStruct, cbData) == offsetof(COPYDATASTRUCT, cbData));
static_assert(offsetof(CopyDataStruct, lpData) == offsetof(COPYDATASTRUCT, lpData));
// Handle must be pointer-sized so that HWND, HANDLE, HINSTANCE and the other native handles
// round-trip through reinterpret_cast without losing bits.
static_assert(sizeof(Handle) == sizeof(HWND));
static_assert(sizeof(std::uintptr_t) == sizeof(WPARAM) && sizeof(std::intptr_t) == sizeof(LPARAM));
static_assert(kWmDestroy == WM_DESTROY && kWmClose == WM_CLOSE && kWmQuit == WM_QUIT &&
              protocol::kWmCopyData == WM_COPYDATA && protocol::kWmUser == WM_USER);
static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS && kPageReadOnly == PAGE_READONLY);
static_assert(kMbIconWarning == MB_ICONWARNING && kMbIconError == MB_ICONERROR &&
              kMbTaskModal == MB_TASKMODAL && kMbOk == MB_OK);
static_assert(kCsHRedraw == CS_HREDRAW && kCsVRedraw == CS_VREDRAW);
static_assert(kWsOverlappedWindow == WS_OVERLAPPEDWINDOW && kSwShow == SW_SHOW);
static_assert(kCwUseDefault == CW_USEDEFAULT && kMaxPath == MAX_PATH);
static_assert(kInvalidFileAttributes == INVALID_FILE_ATTRIBUTES);
static_assert(kLoadLibrarySearchSystem32 == 0x00000800);  // LOAD_LIBRARY_SEARCH_SYSTEM32

namespace {

// Set by RegisterClassA and read by the trampoline for every message. There is only one slot, so a
// later registration also redirects windows of earlier classes to the newer procedure.
WindowProc registered_window_proc = nullptr;
// Keeps the whole MSG that GetMessageA retrieved last, including the time and cursor point that
// the portable Message drops, so that NativeMessage can hand the full structure back to Windows.
MSG last_message{};

// Pure reinterpret_casts in both directions, valid because of the size assert on Handle above.
HWND ToWindow(Handle handle) { return reinterpret_cast<HWND>(handle); }
Handle FromPointer(const void* pointer) { return reinterpret_cast<Handle>(pointer); }

// Windows calls this with the native signature. It forwards to the registered procedure, turning
// the window into a Handle, while WPARAM and LPARAM pass through unchanged because their sizes
// match the portable integer types.
LRESULT CALLBACK TrampolineWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // When the registered procedure is null, every message gets default handling.
  if (registered_window_proc == nullptr) return ::DefWindowProcA(window, message, wparam, lparam);
  // An exception must not unwind through the system code that called the window procedure, so any
  // exception is swallowed and the message reports 0.
  try {
    return registered_window_proc(FromPointer(window), message, wparam, lparam);
  } catch (...) {
    return 0;
  }
}

// Carries the search through EnumWindows' LPARAM: the process and title to look for go in, and the
// first matching window comes out. The result stays null when nothing matches.
struct WindowSearch {
  DWORD process_id;
  const char* title;
  HWND found;
};

// Called once per top-level window. Returning TRUE moves on to the next window; FALSE stops the
// enumeration at the first window whose owning process and exact, case-sensitive title both match.
BOOL CALLBACK MatchProcessWindow(HWND window, LPARAM lparam) {
  auto& search = *reinterpret_cast<WindowSearch*>(lparam);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != search.process_id) return TRUE;
  // Zero-filled so that a failed GetWindowTextA reads as an empty title. With 256 bytes, a title
  // longer than 255 characters is compared in truncated form.
  char title[256] = {};
  ::GetWindowTextA(window, title, sizeof title);
  if (std::string_view(title) != search.title) return TRUE;
  search.found = window;
  return FALSE;
}

}  // namespace

// Looked up at run time, so the executable does not import the function. The result is false both
// when kernel32 lacks it and when the call itself fails, so the caller cannot tell those two cases
// apart.
bool Win32Platform::SetDefaultDllDirectories(std::uint32_t directory_flags) {
  using SetDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return false;
  const FARPROC found = ::GetProcAddress(kernel, "SetDefaultDllDirectories");
  if (found == nullptr) return false;
  // Through void(*)(), the one cast between function types that is always allowed.
  const auto set_directories =
      reinterpret_cast<SetDirectoriesFn>(reinterpret_cast<void (*)()>(found));
  return set_directories(directory_flags) != FALSE;
}

// INVALID_HANDLE_VALUE makes the mapping backed by the paging file rather than a disk file. The
// size comes in two 32-bit halves: 4 GiB plus 16 bytes is size_high 1, size_low 16. A named
// mapping that already existed still returns a handle, and GetLastError then reports
// kErrorAlreadyExists.
Handle Win32Platform::CreateFileMappingA(std::uint32_t protection, std::uint32_t size_high,
                                         std::uint32_t size_low, const char* name) {
  return FromPointer(
      ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protection, size_high, size_low, name));
}

// Must be called straight after the failing call, because later Win32 calls may overwrite the
// thread's last-error value.
std::uint32_t Win32Platform::GetLastError() { return ::GetLastError(); }

void Win32Platform::CloseHandle(Handle object) {
  ::CloseHandle(reinterpret_cast<HANDLE>(object));
}

int Win32Platform::MessageBoxA(Handle owner, const char* text, const char* caption,
                               std::uint32_t type) {
  return ::MessageBoxA(ToWindow(owner), text, caption, type);
}

// Resource ids are 16-bit, so the id is cast to WORD before MAKEINTRESOURCEA and only its low 16
// bits are used.
Handle Win32Platform::LoadIconA(Handle instance, std::uintptr_t icon_id) {
  return FromPointer(::LoadIconA(reinterpret_cast<HINSTANCE>(instance),
                                 MAKEINTRESOURCEA(static_cast<WORD>(icon_id))));
}

Handle Win32Platform::LoadCursorA(Handle instance, std::uintptr_t cursor_id) {
  return FromPointer(::LoadCursorA(reinterpret_cast<HINSTANCE>(instance),
                                   MAKEINTRESOURCEA(static_cast<WORD>(cursor_id))));
}

// Copies the portable class field by field, but always installs the trampoline as lpfnWndProc and
// keeps the caller's procedure aside. The result is the class atom, or 0 when registration fails.
std::uint16_t Win32Platform::RegisterClassA(const WindowClass& window_class) {
  WNDCLASSA native{};
  native.style = window_class.style;
  native.lpfnWndProc = &TrampolineWindowProc;
  native.cbClsExtra = window_class.class_extra_bytes;
  native.cbWndExtra = window_class.window_extra_bytes;
  native.hInstance = reinterpret_cast<HINSTANCE>(window_class.instance);
  native.hIcon = reinterpret_cast<HICON>(window_class.icon);
  native.hCursor = reinterpret_cast<HCURSOR>(window_class.cursor);
  native.hbrBackground = reinterpret_cast<HBRUSH>(window_class.background);
  native.lpszMenuName = window_class.menu_name;
  native.lpszClassName = window_class.class_name;
  // Stored before registering because CreateWindowExA sends WM_NCCREATE and WM_CREATE
  // synchronously, and the trampoline must already know where to forward them.
  registered_window_proc = window_class.window_proc;
  return ::RegisterClassA(&native);
}

Handle Win32Platform::CreateWindowExA(std::uint32_t ex_style, const char* class_name,
                                      const char* title, std::uint32_t style, int x, int y,
                                      int width, int height, Handle parent, Handle menu,
                                      Handle instance, void* param) {
  return FromPointer(::CreateWindowExA(ex_style, class_name, title, style, x, y, width, height,
                                       ToWindow(parent), reinterpret_cast<HMENU>(menu),
                                       reinterpret_cast<HINSTANCE>(instance), param));
}

void Win32Platform::UpdateWindow(Handle window) { ::UpdateWindow(ToWindow(window)); }

bool Win32Platform::DestroyWindow(Handle window) {
  return ::DestroyWindow(ToWindow(window)) != FALSE;
}

std::uint32_t Win32Platform::GetSystemDirectoryA(char* buffer, std::uint32_t capacity) {
  return ::GetSystemDirectoryA(buffer, capacity);
}

// The fallback to 1 ensures that a caller dividing work by the processor count never divides by
// zero.
std::uint32_t Win32Platform::ProcessorCount() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<std::uint32_t>(info.dwNumberOfProcessors) : 1u;
}

// GetModuleFileNameA returns the full buffer size when it truncates, so a length strictly below
// the size means the path and its terminator fit. Example: with 260 bytes and a 300-character
// path, the call returns 260, the buffer grows to 520, and the second call returns 300. A failure
// yields an empty string.
std::string Win32Platform::OwnExecutablePath() {
  std::vector<char> buffer(MAX_PATH);
  while (true) {
    const DWORD length =
        ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // truncated: try again with more room
  }
}

std::uint32_t Win32Platform::GetFileAttributesA(const char* path) {
  return ::GetFileAttributesA(path);
}

bool Win32Platform::DeleteFileA(const char* path) { return ::DeleteFileA(path) != FALSE; }

// OPEN_ALWAYS creates a missing file. With FILE_APPEND_DATA as the only data right, every write
// lands at the current end of the file, even when other writers share it. Success needs the whole
// text written by the one WriteFile call; empty text succeeds with 0 bytes and still creates the
// file.
bool Win32Platform::AppendToFile(const std::string& path, const std::string& text) {
  const HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                              nullptr) != FALSE &&
                  written == text.size();
  ::CloseHandle(file);
  return ok;
}

// Each change is applied to the installer's own environment, and a null value removes the
// variable. The changes stay in effect in the installer after the call.
std::uint32_t Win32Platform::StartProgram(
    const std::string& program_path, const std::string& command_line, int show_command,
    const std::vector<EnvironmentChange>& environment_changes) {
  // The started program inherits the installer's environment.
  for (const EnvironmentChange& change : environment_changes) {
    ::SetEnvironmentVariableA(change.name.c_str(),
                              change.value ? change.value->c_str() : nullptr);
  }
  // STARTF_USESHOWWINDOW makes show_command the value used by the child's first ShowWindow call.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(show_command);
  PROCESS_INFORMATION process{};
  // CreateProcessA may write into its command-line argument, so it gets a writable, NUL-terminated
  // copy.
  std::vector<char> writable_command_line(command_line.begin(), command_line.end());
  writable_command_line.push_back('\0');
  // program_path names the module to run. command_line is the complete command line the child sees
  // and is not prefixed with program_path.
  if (!::CreateProcessA(program_path.c_str(), writable_command_line.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &process)) {
    // 0 stands for failure; on success the result is the new process's ID.
    return 0;
  }
  ::CloseHandle(process.hThread);
  // Kept so that the installer can learn how the program ended (silent mode); the process
  // ends with the installer, which closes it then.
  if (started_process_ != nullptr) ::CloseHandle(started_process_);
  // Only the most recently started process is tracked. The handle of an earlier one is closed
  // first, so WaitForProgram always concerns the newest.
  started_process_ = process.hProcess;
  return process.dwProcessId;
}

// Returns the exit code of the last started program. It returns nullopt when nothing was started,
// the time runs out, the wait fails or the exit code cannot be read.
std::optional<std::uint32_t> Win32Platform::WaitForProgram(std::uint32_t timeout_ms) {
  if (started_process_ == nullptr) return std::nullopt;
  // A thread with windows that stops handling sent messages makes their senders wait (a
  // broadcast, for instance): messages sent meanwhile are handled, posted ones stay queued.
  const DWORD start = ::GetTickCount();
  while (true) {
    // Unsigned subtraction stays correct across the GetTickCount wraparound: a start of 0xFFFFFF00
    // and a now of 0x100 give 0x200 ms elapsed.
    const DWORD elapsed = ::GetTickCount() - start;
    // Once the time is up, one zero-timeout check still catches a process that ended right at the
    // deadline. A timeout of 0 therefore comes here at once and acts as a single poll.
    if (elapsed >= timeout_ms) {
      if (::WaitForSingleObject(started_process_, 0) != WAIT_OBJECT_0) return std::nullopt;
      break;
    }
    // Wakes either when the process ends or when a sent message arrives. The remaining time is
    // recomputed on each pass, so handling messages does not stretch the total wait.
    const DWORD woke = ::MsgWaitForMultipleObjects(1, &started_process_, FALSE,
                                                   timeout_ms - elapsed, QS_SENDMESSAGE);
    if (woke == WAIT_OBJECT_0) break;
    // WAIT_TIMEOUT loops back to the elapsed-time check, which then makes the final poll.
    if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT) return std::nullopt;
    MSG ignored{};
    ::PeekMessageA(&ignored, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(started_process_, &code)) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

// Passes GetMessageA's BOOL through: nonzero for a message, 0 for WM_QUIT, -1 on error. The native
// message is also stored for NativeMessage.
int Win32Platform::GetMessageA(Message& message) {
  const BOOL got = ::GetMessageA(&last_message, nullptr, 0, 0);
  message.window = FromPointer(last_message.hwnd);
  message.message = last_message.message;
  message.wparam = last_message.wParam;
  message.lparam = last_message.lParam;
  return got;
}

namespace {
// The whole retrieved message when it is the one asked about, else one built from its fields.
MSG NativeMessage(const Message& message) {
  // All four portable fields must match. A freshly retrieved message therefore keeps its time and
  // point, while any other message is rebuilt with those fields left at zero.
  if (FromPointer(last_message.hwnd) == message.window && last_message.message == message.message &&
      last_message.wParam == message.wparam && last_message.lParam == message.lparam) {
    return last_message;
  }
  MSG native{};
  native.hwnd = ToWindow(message.window);
  native.message = message.message;
  native.wParam = message.wparam;
  native.lParam = message.lparam;
  return native;
}
}  // namespace

void Win32Platform::TranslateMessage(const Message& message) {
  const MSG native = NativeMessage(message);
  ::TranslateMessage(&native);
}

std::intptr_t Win32Platform::DispatchMessageA(const Message& message) {
  const MSG native = NativeMessage(message);
  return ::DispatchMessageA(&native);
}

// EnumWindows covers top-level windows only. The result is a null Handle when no window matches.
Handle Win32Platform::FindProcessWindow(std::uint32_t process_id, const char* title) {
  WindowSearch search{process_id, title, nullptr};
  ::EnumWindows(&MatchProcessWindow, reinterpret_cast<LPARAM>(&search));
  return FromPointer(search.found);
}

// IsWindow rejects stale handles, and a zero result from GetWindowThreadProcessId also means the
// window is gone. Either case, or a different owning process, gives false before any title is
// read.
bool Win32Platform::IsProcessWindow(Handle window, std::uint32_t process_id, const char* title) {
  const HWND native = ToWindow(window);
  DWORD owner = 0;
  if (!::IsWindow(native) || ::GetWindowThreadProcessId(native, &owner) == 0 ||
      owner != process_id) {
    return false;
  }
  char text[256] = {};
  ::GetWindowTextA(native, text, sizeof text);
  return std::string_view(text) == title;
}

// Milliseconds since the system started, 32 bits wide, so it wraps after about 49.7 days; compare
// differences, as WaitForProgram does.
std::uint32_t Win32Platform::TickCount() { return ::GetTickCount(); }

// Blocks until the thread that owns the target window has handled the message, then returns that
// window procedure's result.
std::intptr_t Win32Platform::SendMessageA(Handle window, std::uint32_t message,
                                          std::uintptr_t wparam, std::intptr_t lparam) {
  return ::SendMessageA(ToWindow(window), message, wparam, lparam);
}

// Posts WM_QUIT to this thread's queue, which makes GetMessageA return 0 and ends the message
// loop.
void Win32Platform::PostQuitMessage(int exit_code) { ::PostQuitMessage(exit_code); }

std::intptr_t Win32Platform::DefWindowProcA(Handle window, std::uint32_t message,
                                            std::uintptr_t wparam, std::intptr_t lparam) {
  return ::DefWindowProcA(ToWindow(window), message, wparam, lparam);
}

// Ends the process at once; destructors of local objects on the stack do not run.
void Win32Platform::ExitProcess(std::uint32_t exit_code) { ::ExitProcess(exit_code); }

}  // namespace lumetra::installer
