// The installer's control window under arbitrary messages from the splash side: WM_COPYDATA
// with arbitrary payloads, WM_UNPACK, WM_CLOSE and other messages, also sent back into the
// control window while it waits in a progress report. The whole installer runs (start-up,
// extraction of entry 0, message loop) on the simulated platform of the installer tests;
// only the message queue is replaced, by one that takes its messages from the fuzzer's bytes.
//
// Input: a setup byte (which installer: intact, payload cut short, one entry damaged; whether
// the splash window exists; whether the splash side asks for batches of progress, and whether
// the clock moves 20 ms at every reading), then one operation byte after another:
//   0: WM_COPYDATA, payload length byte, payload (cbData is the payload's exact length)
//   1: WM_UNPACK
//   2: WM_CLOSE
//   3: another message (16-bit number, wParam; lParam 0)
//   4: WM_COPYDATA without a descriptor (lParam 0)
//   5: WM_COPYDATA with an empty payload (cbData 0, no data)
// While the installer sends a progress report, the next byte decides whether the splash side
// sends something back into the control window (a WM_UNPACK, a destination or a WM_CLOSE).
//
// Extraction writes real files where DestinationDir says, and the fuzzer would find "/" or
// "../.." soon enough. So a WM_UNPACK is delivered only while DestinationDir is a relative
// path without a ".." part, resolved against a scratch directory that is the working
// directory while the installer runs; hostile destinations still reach the parser of
// WM_COPYDATA.
//
// Properties: RunInstaller returns one of its exit codes; DestinationDir follows every
// accepted payload exactly (length byte, clamped to the bytes that came); at most one final
// message reaches the splash window and no report follows it; WM_UNPACKDONE comes only
// without failure reports and WM_UNPACKFAILED counts them in its wParam; every report is a
// 265-byte record with dwData 0 (progress) or 1 (failure, Percent 0) and a Percent of at most
// 100, or, only after the splash side asked for them, a batch (dwData 2) that parses, of
// entries' names and Percents of at most 100; and the only new paths under the scratch
// directory are files in the system directory and below the working directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "installer/installer.h"
#include "installer/installer_internal.h"
#include "ppackerunit/builder.h"
#include "ppackerunit/ppackerunit.h"
#include "protocol/protocol.h"
#include "sim_platform.h"

namespace {

namespace fs = std::filesystem;
using lumetra::fuzz::Bytes;
using lumetra::fuzz::Input;
using lumetra::fuzz::ListTree;
using namespace lumetra::installer;
using namespace lumetra::protocol;
using lumetra::installer::testing::kBlockedForever;
using lumetra::installer::testing::SimPlatform;

constexpr std::uint32_t kSplashProcess = 4242;
constexpr Handle kInstance = 0x400000;

// Installers built once: intact, cut short inside the payload, one entry's stream damaged.
struct World {
  lumetra::fuzz::ScratchDir dir{"installer"};
  fs::path system = dir.Path() / "system";
  fs::path work = dir.Path() / "work";
  std::vector<std::string> installers;
  std::set<std::string> entry_names = {"splash.scr", "readme.txt", "big.dat"};

  World() {
    fs::create_directories(system);
    fs::create_directories(work / "d1");
    fs::create_directories(work / "d2");
    fs::create_directories(dir.Path() / "in");
    const Bytes stub = {'M', 'Z', 's', 't', 'u', 'b'};
    lumetra::fuzz::WriteFile(dir.Path() / "stub.exe", stub);

    std::vector<lumetra::ppacker::BuildInput> inputs;
    for (const std::string name : {"splash.scr", "readme.txt", "big.dat"}) {
      Bytes data;
      const std::size_t size = name == "big.dat" ? 70000 : 300;
      std::uint32_t x = 7;
      for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data.push_back(static_cast<std::uint8_t>("lumetra screen saver "[(x >> 16) % 21]));
      }
      const fs::path source = dir.Path() / "in" / name;
      lumetra::fuzz::WriteFile(source, data);
      inputs.push_back({source.string(), ""});
    }
    const fs::path intact = dir.Path() / "setup.exe";
    lumetra::ppacker::BuildInstaller((dir.Path() / "stub.exe").string(), inputs, intact.string());
    installers.push_back(intact.string());

    std::vector<std::uint8_t> bytes(fs::file_size(intact));
    {
      std::FILE* f = std::fopen(intact.c_str(), "rb");
      FUZZ_CHECK(f != nullptr && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size());
      std::fclose(f);
    }
    const fs::path cut = dir.Path() / "cut.exe";
    lumetra::fuzz::WriteFile(cut, std::span(bytes).first(bytes.size() / 2));
    installers.push_back(cut.string());

    Bytes damaged = bytes;
    for (std::size_t i = 20; i < 60 && i + stub.size() < damaged.size(); ++i) {
      damaged[stub.size() + i] ^= 0x5A;  // inside entry 0's bitstream
    }
    const fs::path damaged_path = dir.Path() / "damaged.exe";
    lumetra::fuzz::WriteFile(damaged_path, damaged);
    installers.push_back(damaged_path.string());
  }
};

// Makes dir the working directory for one run and goes back afterwards (libFuzzer reads its
// corpus by relative paths between runs). A finding inside the run writes its artifact to
// the working directory of that moment unless -artifact_prefix is absolute, as scripts/fuzz
// passes it.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(::open(".", O_RDONLY | O_DIRECTORY)) {
    FUZZ_CHECK(saved_ >= 0 && ::chdir(dir.c_str()) == 0);
  }
  ~WorkingDirectory() {
    FUZZ_CHECK(::fchdir(saved_) == 0);
    ::close(saved_);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  int saved_;
};

// Destinations under the working directory only.
bool SafeDestination(std::string_view dest) {
  if (dest.empty() || dest.front() == '/' || dest.size() > 200) return false;
  std::size_t start = 0;
  while (start <= dest.size()) {
    const std::size_t end = std::min(dest.find('/', start), dest.size());
    if (dest.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return dest.find('\0') == std::string_view::npos;
}

// What a payload should set DestinationDir to.
std::string ExpectedDestination(const Bytes& payload) {
  const std::size_t length = std::min<std::size_t>(payload[0], payload.size() - 1);
  return std::string(payload.begin() + 1, payload.begin() + 1 + static_cast<std::ptrdiff_t>(length));
}

// The simulated platform, with the message queue fed from the fuzzer's bytes.
class FuzzPlatform final : public Platform {
 public:
  FuzzPlatform(SimPlatform& sim, Input& input) : sim_(sim), input_(input) {
    sim_.on_send = [this](const SimPlatform::Sent& sent) { OnSend(sent); };
  }

  bool SetDefaultDllDirectories(std::uint32_t flags) override { return sim_.SetDefaultDllDirectories(flags); }
  Handle CreateFileMappingA(std::uint32_t protection, std::uint32_t high, std::uint32_t low,
                            const char* name) override {
    return sim_.CreateFileMappingA(protection, high, low, name);
  }
  std::uint32_t GetLastError() override { return sim_.GetLastError(); }
  void CloseHandle(Handle object) override { sim_.CloseHandle(object); }
  int MessageBoxA(Handle owner, const char* text, const char* caption, std::uint32_t type) override {
    return sim_.MessageBoxA(owner, text, caption, type);
  }
  Handle LoadIconA(Handle instance, std::uintptr_t id) override { return sim_.LoadIconA(instance, id); }
  Handle LoadCursorA(Handle instance, std::uintptr_t id) override { return sim_.LoadCursorA(instance, id); }
  std::uint16_t RegisterClassA(const WindowClass& window_class) override {
    return sim_.RegisterClassA(window_class);
  }
  Handle CreateWindowExA(std::uint32_t ex_style, const char* class_name, const char* title,
                         std::uint32_t style, int x, int y, int width, int height, Handle parent,
                         Handle menu, Handle instance, void* param) override {
    return sim_.CreateWindowExA(ex_style, class_name, title, style, x, y, width, height, parent,
                                menu, instance, param);
  }
  void UpdateWindow(Handle window) override { sim_.UpdateWindow(window); }
  bool DestroyWindow(Handle window) override { return sim_.DestroyWindow(window); }
  std::uint32_t GetSystemDirectoryA(char* buffer, std::uint32_t capacity) override {
    return sim_.GetSystemDirectoryA(buffer, capacity);
  }
  std::string OwnExecutablePath() override { return sim_.OwnExecutablePath(); }
  std::uint32_t ProcessorCount() override { return sim_.ProcessorCount(); }
  std::uint32_t GetFileAttributesA(const char* path) override { return sim_.GetFileAttributesA(path); }
  bool DeleteFileA(const char* path) override { return sim_.DeleteFileA(path); }
  bool AppendToFile(const std::string& path, const std::string& text) override {
    return sim_.AppendToFile(path, text);
  }
  std::uint32_t StartProgram(const std::string& path, const std::string& command_line, int show,
                             const std::vector<EnvironmentChange>& environment) override {
    return sim_.StartProgram(path, command_line, show, environment);
  }
  std::optional<std::uint32_t> WaitForProgram(std::uint32_t timeout_ms) override {
    return sim_.WaitForProgram(timeout_ms);
  }
  void TranslateMessage(const Message& message) override { sim_.TranslateMessage(message); }
  // After a WM_COPYDATA from the queue: DestinationDir holds what the payload says when the
  // control window took it while idle (an empty payload clears it), and is unchanged
  // otherwise.
  std::intptr_t DispatchMessageA(const Message& message) override {
    const std::string old_destination = DestinationDir;
    const bool idle = internal::Extraction == internal::ExtractionState::Idle;
    const bool alive = !sim_.windows[sim_.control_window].destroyed;
    const std::intptr_t result = sim_.DispatchMessageA(message);
    if (message.message == kWmCopyData) {
      if (idle && alive) {
        FUZZ_CHECK(DestinationDir == (current_payload_.empty()
                                          ? std::string()
                                          : ExpectedDestination(current_payload_)));
      } else {
        FUZZ_CHECK(DestinationDir == old_destination);
      }
    }
    return result;
  }
  Handle FindProcessWindow(std::uint32_t process_id, const char* title) override {
    return sim_.FindProcessWindow(process_id, title);
  }
  bool IsProcessWindow(Handle window, std::uint32_t process_id, const char* title) override {
    return sim_.IsProcessWindow(window, process_id, title);
  }
  std::uint32_t TickCount() override { return sim_.TickCount(); }
  std::intptr_t SendMessageA(Handle window, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override {
    return sim_.SendMessageA(window, message, wparam, lparam);
  }
  void PostQuitMessage(int exit_code) override { sim_.PostQuitMessage(exit_code); }
  std::intptr_t DefWindowProcA(Handle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) override {
    return sim_.DefWindowProcA(window, message, wparam, lparam);
  }
  [[noreturn]] void ExitProcess(std::uint32_t exit_code) override { sim_.ExitProcess(exit_code); }

  // A quit request ends the loop once it is asked for the next message; the rest of the
  // input counts as not yet posted. An exhausted input is a queue that stays empty.
  int GetMessageA(Message& message) override {
    sim_.calls.push_back("GetMessageA");
    while (true) {
      if (!sim_.quit_requests.empty()) {
        message = Message{0, kWmQuit, static_cast<std::uintptr_t>(sim_.quit_requests.back()), 0};
        return 0;
      }
      if (input_.Empty()) {
        message = Message{0, kWmQuit, static_cast<std::uintptr_t>(kBlockedForever), 0};
        return 0;
      }
      if (NextMessage(message)) return 1;
    }
  }

  int unpacks_delivered = 0;

 private:
  // Builds the next message from the input; false when the operation delivers nothing.
  bool NextMessage(Message& message) {
    message = Message{sim_.control_window, 0, 0, 0};
    switch (input_.Byte() % 6) {
      case 0: {
        current_payload_ = input_.Take(input_.Byte());
        message.message = kWmCopyData;
        message.lparam = CopyData(current_payload_);
        return true;
      }
      case 1:
        if (!SafeDestination(DestinationDir)) return false;
        ++unpacks_delivered;
        message.message = WM_UNPACK;
        return true;
      case 2:
        message.message = kWmClose;
        return true;
      case 3:
        message.message = input_.Le16();
        message.wparam = input_.Le16();
        // Messages whose lParam is a pointer are built by the cases above.
        return message.message != kWmCopyData && message.message != WM_UNPACK;
      case 4:
        current_payload_.clear();
        message.message = kWmCopyData;
        return true;
      default:
        current_payload_.clear();
        message.message = kWmCopyData;
        message.lparam = CopyData(Bytes{});
        return true;
    }
  }

  // A descriptor over a copy of payload that lives as long as this platform.
  std::intptr_t CopyData(const Bytes& payload) {
    auto kept = std::make_unique<std::uint8_t[]>(payload.size());  // exact size for ASan
    std::copy(payload.begin(), payload.end(), kept.get());
    descriptors_.push_back(std::make_unique<CopyDataStruct>(CopyDataStruct{
        0, static_cast<std::uint32_t>(payload.size()), payload.empty() ? nullptr : kept.get()}));
    payloads_.push_back(std::move(kept));
    return reinterpret_cast<std::intptr_t>(descriptors_.back().get());
  }

  void OnSend(const SimPlatform::Sent& sent) {
    if (sent.message != kWmCopyData) return;
    const std::uint8_t choice = input_.Byte();
    if (choice >= 24) return;
    const Handle control = sim_.control_window;
    switch (choice % 3) {
      case 0:
        sim_.SendMessageA(control, WM_UNPACK, 0, 0);
        break;
      case 1: {
        const Bytes payload = input_.Take(input_.Byte());
        if (!payload.empty() && SafeDestination(ExpectedDestination(payload))) {
          // Arrives during the extraction: ignored, the destination in use stays.
          const std::string old_destination = DestinationDir;
          sim_.SendMessageA(control, kWmCopyData, 0, CopyData(payload));
          FUZZ_CHECK(DestinationDir == old_destination);
        }
        break;
      }
      default:
        sim_.SendMessageA(control, kWmClose, 0, 0);
        break;
    }
  }

  SimPlatform& sim_;
  Input& input_;
  std::vector<std::unique_ptr<std::uint8_t[]>> payloads_;
  std::vector<std::unique_ptr<CopyDataStruct>> descriptors_;
  Bytes current_payload_;  // of the WM_COPYDATA being delivered; empty: none or no data
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  Input input(data, size);
  const std::uint8_t setup = input.Byte();

  // One process, one archive: the extraction state starts as at process start.
  lumetra::ppacker::TableLoaded = false;
  lumetra::ppacker::EntryCount = 0;
  lumetra::ppacker::CurrentEntrySize = 0;
  lumetra::ppacker::CurrentFileName.clear();
  lumetra::lzrw1::ProgressCallback = nullptr;

  SimPlatform sim;
  sim.system_dir = world.system.string();
  sim.own_path = world.installers[setup % world.installers.size()];
  sim.started_process_id = kSplashProcess;
  if ((setup & 0x10) == 0) sim.AddWindow(kSplashProcess, kSplashWindowTitle);
  if ((setup & 0x20) != 0) sim.AddWindow(77, kSplashWindowTitle);  // someone else's window
  const bool announces = (setup & 0x40) != 0;
  if (announces) sim.copy_data_result[kProgressReport] = kFasterReply;
  if ((setup & 0x80) != 0) sim.tick_step = 20;

  const std::set<std::string> before = ListTree(world.dir.Path());
  FuzzPlatform platform(sim, input);
  int code = 0;
  {
    WorkingDirectory in_work(world.work);
    code = RunInstaller(platform, kInstance, "");
  }

  FUZZ_CHECK(code == kExitOk || code == kExitFailure || code == kExitUnpackFailed ||
             code == kExitSplashNotStarted || code == kBlockedForever);
  FUZZ_CHECK(lumetra::ppacker::Unpacker == nullptr);
  FUZZ_CHECK(lumetra::ppacker::ArchiveStream == nullptr);

  // What reached the splash window.
  int finals = 0;
  std::uintptr_t failure_reports = 0;
  int progress_records = 0;
  for (const SimPlatform::Sent& sent : sim.sent) {
    const Handle splash = sim.FindProcessWindow(kSplashProcess, kSplashWindowTitle);
    FUZZ_CHECK(sent.window == splash);  // nothing goes to another process's window
    if (sent.message == WM_UNPACKDONE || sent.message == WM_UNPACKFAILED) {
      ++finals;
      FUZZ_CHECK(sent.lparam == 0);
      // Done only when nothing failed; Failed counts the failure reports sent before it.
      if (sent.message == WM_UNPACKDONE) {
        FUZZ_CHECK(sent.wparam == 0 && failure_reports == 0);
      } else {
        FUZZ_CHECK(sent.wparam == failure_reports);
      }
      continue;
    }
    FUZZ_CHECK(sent.message == kWmCopyData);
    FUZZ_CHECK(finals == 0);  // no report after the final message
    if (sent.dw_data == kProgressBatch) {
      FUZZ_CHECK(announces && progress_records > 0);
      const std::optional<std::vector<ProgressReport>> batch =
          ParseProgressBatch(sent.data.data(), sent.cb_data);
      FUZZ_CHECK(batch.has_value() && !batch->empty());
      for (const ProgressReport& item : *batch) {
        FUZZ_CHECK(world.entry_names.count(item.FileName) != 0);
        FUZZ_CHECK(item.Percent <= 100);
      }
      continue;
    }
    FUZZ_CHECK(sent.dw_data == kProgressReport || sent.dw_data == kFailureReport);
    FUZZ_CHECK(sent.cb_data == kProgressRecordSize);
    FUZZ_CHECK(sent.data.size() == kProgressRecordSize);
    const std::optional<ProgressReport> record =
        ParseProgressRecord(sent.data.data(), sent.cb_data);
    FUZZ_CHECK(record.has_value());
    FUZZ_CHECK(world.entry_names.count(record->FileName) != 0);
    FUZZ_CHECK(record->Percent <= 100);
    if (sent.dw_data == kProgressReport) ++progress_records;
    if (sent.dw_data == kFailureReport) {
      ++failure_reports;
      FUZZ_CHECK(record->Percent == 0);
    }
  }
  FUZZ_CHECK(finals <= 1);
  // A WM_UNPACK from the queue ran the extraction (a WM_CLOSE before it would have ended the
  // loop), and the splash window, when there is one, heard how it ended.
  if (platform.unpacks_delivered > 0 && (setup & 0x10) == 0) FUZZ_CHECK(finals == 1);

  // Nothing outside the system directory and the working directory.
  const std::set<std::string> after = ListTree(world.dir.Path());
  for (const std::string& path : after) {
    if (before.count(path) != 0) continue;
    const bool in_system = path.rfind("system/", 0) == 0;
    const bool in_work = path.rfind("work/", 0) == 0;
    FUZZ_CHECK(in_system || in_work);
    FUZZ_CHECK(path.back() != '/');  // extraction creates no directories
    std::error_code ignored;
    fs::remove(world.dir.Path() / path, ignored);
  }
  return 0;
}
