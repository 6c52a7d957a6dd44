// A simulated Windows for the installer's portable logic: named objects, windows with owner
// processes and titles, a posted-message queue, and a record of every call that matters.
//
// Windows semantics kept: a quit request is retrieved only once the queue is empty; sent
// messages run the receiver at once (here: a hook, or the control window's procedure);
// WM_CLOSE in the default procedure destroys the window and sends it WM_DESTROY. Where a real
// installer would wait forever (empty queue, no quit request), GetMessageA reports a quit
// with kBlockedForever so that a test sees the hang instead of hanging.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installer/platform.h"

namespace lumetra::installer::testing {

inline constexpr int kBlockedForever = 0xB10C;

class SimPlatform final : public Platform {
 public:
  struct Probe {
    std::string name;
    std::uint32_t protection, size_high, size_low;
  };
  struct Box {
    Handle owner;
    std::string text, caption;
    std::uint32_t type;
  };
  struct Started {
    std::string program_path, command_line;
    int show_command;
    std::vector<EnvironmentChange> environment;
  };
  struct CreatedWindow {
    std::uint32_t ex_style;
    std::string class_name, title;
    std::uint32_t style;
    int x, y, width, height;
    Handle parent, menu, instance;
    void* param;
  };
  struct Sent {
    Handle window;
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    // For WM_COPYDATA: the descriptor's fields and a copy of its cbData bytes.
    std::uintptr_t dw_data = 0;
    std::uint32_t cb_data = 0;
    std::vector<std::uint8_t> data;
  };
  struct Window {
    std::uint32_t process_id;
    std::string title;
    bool destroyed = false;
  };

  // --- Configuration ---
  std::set<std::string> existing_objects;  // names some other process holds
  bool register_fails = false;
  bool create_window_fails = false;
  std::string system_dir;
  std::string own_path;
  std::uint32_t processor_count = 2;        // what ProcessorCount answers
  std::uint32_t started_process_id = 4242;  // 0: the start fails
  // What WaitForProgram answers: the started program's exit code, or nothing (still running).
  std::optional<std::uint32_t> program_exit_code = 0u;
  std::vector<std::uint32_t> waited_ms;  // the timeouts WaitForProgram was given
  bool get_message_fails = false;           // GetMessageA returns -1
  std::set<std::string> undeletable;        // paths DeleteFileA fails on (a file in use)
  // Called after a message has been sent to a window other than the control window.
  std::function<void(const Sent&)> on_send;
  // The result of a WM_COPYDATA sent to another process's window with this dwData (1 when
  // none is set): a setup program that announces the faster exchange answers progress
  // records (dwData 0) with protocol::kFasterReply.
  std::map<std::uintptr_t, std::intptr_t> copy_data_result;
  // TickCount: starts at tick, advances by tick_step at every call.
  std::uint32_t tick = 0;
  std::uint32_t tick_step = 0;

  // --- Windows of other processes ---
  Handle AddWindow(std::uint32_t process_id, const std::string& title);
  // Queues a message for the control window (the handle is filled in when it is retrieved).
  void Post(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
  // Queues a WM_COPYDATA whose data are exactly these bytes (kept alive by the simulator).
  void PostCopyData(std::vector<std::uint8_t> bytes);
  // Queues the destination as a short string.
  void PostDestination(const std::string& directory);
  // The descriptor of a WM_COPYDATA over exactly these bytes (cb_data overrides the length).
  const CopyDataStruct* MakeCopyData(std::vector<std::uint8_t> bytes,
                                     std::optional<std::uint32_t> cb_data = std::nullopt);

  // --- Record ---
  std::vector<std::string> calls;  // operation names in call order
  std::uint32_t dll_directory_flags = 0;
  std::vector<Probe> probes;
  std::set<Handle> open_handles;
  std::vector<Box> boxes;
  std::optional<WindowClass> registered;
  std::string registered_class_name;
  std::optional<CreatedWindow> created;
  Handle control_window = 0;
  std::vector<Handle> updated_windows;
  std::vector<Started> started;
  std::vector<Sent> sent;  // messages sent to other processes' windows, in order
  std::vector<int> quit_requests;
  std::vector<std::uint32_t> default_handled;  // messages passed to DefWindowProcA
  std::map<Handle, Window> windows;
  std::vector<std::string> deleted;         // paths DeleteFileA was asked to remove
  std::map<std::string, std::string> appended;  // path -> everything AppendToFile wrote there

  // --- Platform ---
  bool SetDefaultDllDirectories(std::uint32_t directory_flags) override;
  Handle CreateFileMappingA(std::uint32_t protection, std::uint32_t size_high,
                            std::uint32_t size_low, const char* name) override;
  std::uint32_t GetLastError() override { return last_error_; }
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
  std::uint32_t ProcessorCount() override { return processor_count; }
  // Files are the host's: the installer extracts real files into system_dir.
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

  static constexpr std::uint32_t kOwnProcessId = 1000;
  static constexpr Handle kIcon = 0x1C0;
  static constexpr Handle kCursor = 0xC50;

 private:
  std::uint32_t last_error_ = 0;
  Handle next_handle_ = 0x100;
  std::set<std::string> own_objects_;
  std::map<Handle, std::string> mapping_names_;
  std::deque<Message> queue_;
  std::optional<int> quit_code_;
  std::deque<std::vector<std::uint8_t>> copy_data_bytes_;
  std::deque<CopyDataStruct> copy_data_;
};

}  // namespace lumetra::installer::testing
