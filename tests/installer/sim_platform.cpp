/*
 * A simulated platform for installer tests that stands in for the operating-system calls the
 * installer makes. Each call appends its name to `calls`, and most also store their arguments in
 * public containers so tests can assert on them. Windows live in a map keyed by handles taken from
 * a counter that file mappings also use. Posted messages queue up for GetMessageA, which returns a
 * quit message once the queue is empty. A control window can only be created after RegisterClassA
 * succeeds, and dispatched, sent, destroyed and closed messages for it go straight to the
 * registered window procedure.
 */
#include "sim_platform.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "installer/installer.h"
#include "protocol/protocol.h"

namespace lumetra::installer::testing {

Handle SimPlatform::AddWindow(std::uint32_t process_id, const std::string& title) {
  // The handle counter is shared with CreateFileMappingA, so a window and a mapping in this
  // simulator never get the same handle value.
  const Handle window = next_handle_++;
  windows[window] = Window{process_id, title};
  return window;
}

void SimPlatform::Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  // Window 0 is filled in with control_window by GetMessageA, so messages can be posted before the
  // control window exists.
  queue_.push_back(Message{0, message, wparam, lparam});
}

const CopyDataStruct* SimPlatform::MakeCopyData(std::vector<std::uint8_t> bytes,
                                                std::optional<std::uint32_t> cb_data) {
  copy_data_bytes_.push_back(std::move(bytes));
  const std::vector<std::uint8_t>& kept = copy_data_bytes_.back();
  copy_data_.push_back(CopyDataStruct{
      0, cb_data.value_or(static_cast<std::uint32_t>(kept.size())),
      kept.empty() ? nullptr : kept.data()});
  return &copy_data_.back();
}

void SimPlatform::PostCopyData(std::vector<std::uint8_t> bytes) {
  Post(protocol::kWmCopyData, 0, reinterpret_cast<std::intptr_t>(MakeCopyData(std::move(bytes))));
}

void SimPlatform::PostDestination(const std::string& directory) {
  // The payload is one length byte followed by the characters. "C:\x" becomes {4,'C',':','\','x'},
  // and a 300-character directory gets the prefix 44 (300 mod 256).
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(directory.size())};
  bytes.insert(bytes.end(), directory.begin(), directory.end());
  PostCopyData(std::move(bytes));
}

bool SimPlatform::SetDefaultDllDirectories(std::uint32_t directory_flags) {
  calls.push_back("SetDefaultDllDirectories");
  dll_directory_flags = directory_flags;
  return true;
}

Handle SimPlatform::CreateFileMappingA(std::uint32_t protection, std::uint32_t size_high,
                                       std::uint32_t size_low, const char* name) {
  calls.push_back("CreateFileMappingA");
  probes.push_back(Probe{name, protection, size_high, size_low});
  // The name counts as existing if the test listed it in existing_objects or an earlier mapping
  // with that name is still open. Either way a new handle is returned, and only the last error
  // differs.
  bool exists = existing_objects.count(name) != 0;
  for (const auto& [handle, open_name] : mapping_names_) exists = exists || open_name == name;
  last_error_ = exists ? kErrorAlreadyExists : 0;
  const Handle handle = next_handle_++;
  mapping_names_[handle] = name;
  open_handles.insert(handle);
  return handle;
}

void SimPlatform::CloseHandle(Handle object) {
  calls.push_back("CloseHandle");
  // Closing an unknown handle, or closing one twice, throws so the test fails.
  if (open_handles.erase(object) == 0) throw std::logic_error("closing a handle not open");
  // Once closed, a mapping's name no longer counts as existing for later CreateFileMappingA calls.
  mapping_names_.erase(object);
}

int SimPlatform::MessageBoxA(Handle owner, const char* text, const char* caption,
                             std::uint32_t type) {
  calls.push_back("MessageBoxA");
  boxes.push_back(Box{owner, text, caption, type});
  return 1;  // IDOK
}

Handle SimPlatform::LoadIconA(Handle instance, std::uintptr_t icon_id) {
  calls.push_back("LoadIconA");
  // Only a null instance with the application icon id yields kIcon; anything else returns 0.
  return instance == 0 && icon_id == kIdiApplication ? kIcon : 0;
}

Handle SimPlatform::LoadCursorA(Handle instance, std::uintptr_t cursor_id) {
  calls.push_back("LoadCursorA");
  return instance == 0 && cursor_id == kIdcArrow ? kCursor : 0;
}

std::uint16_t SimPlatform::RegisterClassA(const WindowClass& window_class) {
  calls.push_back("RegisterClassA");
  // Returning 0 reports failure and leaves any earlier registration in place.
  if (register_fails) return 0;
  registered = window_class;
  // A null class name is stored as an empty string.
  registered_class_name = window_class.class_name ? window_class.class_name : "";
  registered->class_name = nullptr;  // the name is kept as a string above
  return 0xC001;
}

Handle SimPlatform::CreateWindowExA(std::uint32_t ex_style, const char* class_name,
                                    const char* title, std::uint32_t style, int x, int y,
                                    int width, int height, Handle parent, Handle menu,
                                    Handle instance, void* param) {
  calls.push_back("CreateWindowExA");
  // Arguments are recorded before the failure checks, so tests can inspect failed attempts too.
  created = CreatedWindow{ex_style, class_name, title, style, x, y, width, height,
                          parent,   menu,       instance, param};
  // Creation fails when the test forces it, when no class is registered, or when the class name
  // differs from the registered one.
  if (create_window_fails || !registered || registered_class_name != class_name) return 0;
  control_window = AddWindow(kOwnProcessId, title);
  return control_window;
}

void SimPlatform::UpdateWindow(Handle window) {
  calls.push_back("UpdateWindow");
  updated_windows.push_back(window);
}

bool SimPlatform::DestroyWindow(Handle window) {
  calls.push_back("DestroyWindow");
  const auto target = windows.find(window);
  // An unknown or already-destroyed window returns false, so a second destroy fails.
  if (target == windows.end() || target->second.destroyed) return false;
  // The procedure receives WM_DESTROY while the window is still marked live, and only afterwards
  // is it flagged destroyed.
  if (window == control_window) registered->window_proc(window, kWmDestroy, 0, 0);
  target->second.destroyed = true;
  return true;
}

std::uint32_t SimPlatform::GetFileAttributesA(const char* path) {
  calls.push_back("GetFileAttributesA");
  std::error_code error;
  // symlink_status does not follow links; any error reports invalid attributes.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::exists(status)) return kInvalidFileAttributes;
  // Only two attribute values are ever produced.
  return std::filesystem::is_directory(status) ? 0x10u : 0x80u;  // DIRECTORY, NORMAL
}

bool SimPlatform::DeleteFileA(const char* path) {
  calls.push_back("DeleteFileA");
  // Every attempt is recorded, including blocked ones and paths that do not exist.
  deleted.push_back(path);
  // Paths listed as undeletable fail without touching the disk.
  if (undeletable.count(path) != 0) return false;
  std::error_code error;
  return std::filesystem::remove(path, error);
}

bool SimPlatform::AppendToFile(const std::string& path, const std::string& text) {
  // Text is collected in memory only, and the call always succeeds.
  appended[path] += text;
  return true;
}

std::uint32_t SimPlatform::GetSystemDirectoryA(char* buffer, std::uint32_t capacity) {
  calls.push_back("GetSystemDirectoryA");
  // With a buffer that is too small, nothing is copied and the required size including the
  // terminator is returned. "C:\W" with capacity 4 returns 5; with capacity 5 it copies 5 bytes
  // and returns 4.
  if (system_dir.size() + 1 > capacity) return static_cast<std::uint32_t>(system_dir.size() + 1);
  std::memcpy(buffer, system_dir.c_str(), system_dir.size() + 1);
  return static_cast<std::uint32_t>(system_dir.size());
}

std::string SimPlatform::OwnExecutablePath() { return own_path; }

std::uint32_t SimPlatform::StartProgram(const std::string& program_path,
                                        const std::string& command_line, int show_command,
                                        const std::vector<EnvironmentChange>& environment_changes) {
  calls.push_back("StartProgram");
  started.push_back(Started{program_path, command_line, show_command, environment_changes});
  return started_process_id;
}

std::optional<std::uint32_t> SimPlatform::WaitForProgram(std::uint32_t timeout_ms) {
  calls.push_back("WaitForProgram");
  waited_ms.push_back(timeout_ms);
  // Returns the configured value every time, whatever the timeout.
  return program_exit_code;
}

int SimPlatform::GetMessageA(Message& message) {
  calls.push_back("GetMessageA");
  // -1 is the error result a message loop must handle.
  if (get_message_fails) return -1;
  if (!queue_.empty()) {
    message = queue_.front();
    queue_.pop_front();
    if (message.window == 0) message.window = control_window;
    return 1;
  }
  // An empty queue yields WM_QUIT, whose wparam is the last PostQuitMessage code, or
  // kBlockedForever when no quit was requested. Returning 0 ends the loop.
  message = Message{0, kWmQuit, static_cast<std::uintptr_t>(quit_code_.value_or(kBlockedForever)),
                    0};
  // The reset means a later empty read with no new quit request reports kBlockedForever.
  quit_code_.reset();
  return 0;
}

void SimPlatform::TranslateMessage(const Message&) { calls.push_back("TranslateMessage"); }

std::intptr_t SimPlatform::DispatchMessageA(const Message& message) {
  calls.push_back("DispatchMessageA");
  const auto window = windows.find(message.window);
  if (window == windows.end() || window->second.destroyed) return 0;
  // Only the control window reaches a procedure; messages for other live windows return 0.
  if (message.window != control_window || !registered) return 0;
  return registered->window_proc(message.window, message.message, message.wparam,
                                 message.lparam);
}

Handle SimPlatform::FindProcessWindow(std::uint32_t process_id, const char* title) {
  calls.push_back("FindProcessWindow");
  for (const auto& [handle, window] : windows) {
    // Returns the first live match found in the map.
    if (!window.destroyed && window.process_id == process_id && window.title == title) {
      return handle;
    }
  }
  return 0;
}

bool SimPlatform::IsProcessWindow(Handle window, std::uint32_t process_id, const char* title) {
  calls.push_back("IsProcessWindow");
  const auto found = windows.find(window);
  return found != windows.end() && !found->second.destroyed &&
         found->second.process_id == process_id && found->second.title == title;
}

std::uint32_t SimPlatform::TickCount() {
  // Returns the current tick, then advances it. With tick 100 and tick_step 50, successive calls
  // give 100, 150 and 200.
  const std::uint32_t now = tick;
  tick += tick_step;
  return now;
}

std::intptr_t SimPlatform::SendMessageA(Handle window, std::uint32_t message,
                                        std::uintptr_t wparam, std::intptr_t lparam) {
  calls.push_back("SendMessageA");
  const auto target = windows.find(window);
  if (target == windows.end() || target->second.destroyed) return 0;
  if (window == control_window) {
    // Messages to the control window go straight to its procedure and are not recorded in sent.
    return registered->window_proc(window, message, wparam, lparam);
  }
  // The copy-data payload is copied into the record, so the record stays usable after the sender
  // frees its buffer.
  Sent record{window, message, wparam, lparam, 0, 0, {}};
  if (message == protocol::kWmCopyData) {
    const auto* data = reinterpret_cast<const CopyDataStruct*>(lparam);
    record.dw_data = data->dwData;
    record.cb_data = data->cbData;
    const auto* bytes = static_cast<const std::uint8_t*>(data->lpData);
    record.data.assign(bytes, bytes + data->cbData);
  }
  sent.push_back(record);
  // The hook sees the stored record after it has been appended.
  if (on_send) on_send(sent.back());
  if (message == protocol::kWmCopyData) {
    // The result is chosen by dwData; any dwData the test did not configure returns 1.
    const auto result = copy_data_result.find(record.dw_data);
    if (result != copy_data_result.end()) return result->second;
  }
  return 1;
}

void SimPlatform::PostQuitMessage(int exit_code) {
  calls.push_back("PostQuitMessage");
  quit_requests.push_back(exit_code);
  // The last request wins and is consumed by the next empty GetMessageA.
  quit_code_ = exit_code;
}

std::intptr_t SimPlatform::DefWindowProcA(Handle window, std::uint32_t message,
                                          std::uintptr_t wparam, std::intptr_t lparam) {
  default_handled.push_back(message);
  // Emulates default close handling for the control window: the procedure receives WM_DESTROY,
  // then the window is marked destroyed. Every other message is only recorded.
  if (message == kWmClose && window == control_window) {
    registered->window_proc(window, kWmDestroy, 0, 0);
    windows[window].destroyed = true;
  }
  static_cast<void>(wparam);
  static_cast<void>(lparam);
  return 0;
}

void SimPlatform::ExitProcess(std::uint32_t exit_code) {
  // Throws so that any call from installer code makes the test fail.
  throw std::logic_error("the portable code never ends the process itself (exit code " +
                         std::to_string(exit_code) + ")");
}

}  // namespace lumetra::installer::testing
