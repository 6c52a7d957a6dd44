// The control window's side of the splash protocol.
//
// The splash program sends the destination directory as a short string in WM_COPYDATA and
// asks for the extraction with WM_UNPACK. The whole extraction runs inside the handling of
// that one message; after every block the component calls SendProgress, which sends the one
// static TProgressRecord synchronously to the splash window. At the end, one failure report
// (dwData 1, the record's layout) for every entry that was not installed complete, then
// WM_UNPACKDONE when every entry was, or WM_UNPACKFAILED with the number of failed entries
// (0 when the extraction could not run at all), before the quit request.
//
// The splash window is the top-level window titled "fSplashScreen" that belongs to the
// process the installer started from entry 0: a window of that title in any other process
// receives nothing. The destination is read only within the bytes that came with the
// message. While a send waits for the splash window, Windows may deliver further messages to
// the control window; a WM_UNPACK or destination arriving then, or after the extraction, is
// ignored, so there is only ever one extraction and its destination cannot change under it.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "installer/installer.h"
#include "installer/installer_internal.h"
#include "ppackerunit/ppackerunit.h"

namespace lumetra::installer {

Handle UnpackerWindow = 0;
std::string DestinationDir;

namespace internal {

Platform* ActivePlatform = nullptr;
std::uint32_t SplashProcessId = 0;
bool DestinationReceived = false;
ExtractionState Extraction = ExtractionState::Idle;
bool SilentInstall = false;
int QuitExitCode = kExitOk;
TProgressRecord ProgressRecord{};
CopyDataStruct ProgressCopyData{};

void ResetState(Platform* platform) {
  ActivePlatform = platform;
  SplashProcessId = 0;
  DestinationReceived = false;
  Extraction = ExtractionState::Idle;
  SilentInstall = false;
  QuitExitCode = kExitOk;
  ProgressRecord = TProgressRecord{};
  ProgressCopyData = CopyDataStruct{};
  UnpackerWindow = 0;
  DestinationDir.clear();
}

}  // namespace internal

namespace {

using namespace internal;

// Sends to the splash window of the started process; nowhere when there is none.
void SendToSplash(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  if (SplashProcessId == 0) return;
  const Handle splash = ActivePlatform->FindProcessWindow(SplashProcessId, kSplashWindowTitle);
  if (splash == 0) return;
  ActivePlatform->SendMessageA(splash, message, wparam, lparam);
}

// WM_COPYDATA from the splash program: a short string, read within cbData. A missing or
// empty string (no data, cbData 0, length 0) leaves the installer without a destination.
void ReceiveDestination(const CopyDataStruct* data) {
  if (Extraction != ExtractionState::Idle) return;
  if (data == nullptr || data->lpData == nullptr || data->cbData == 0) {
    DestinationDir.clear();
    DestinationReceived = false;
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data->lpData);
  const std::size_t length = std::min<std::size_t>(bytes[0], data->cbData - 1);
  DestinationDir.assign(reinterpret_cast<const char*>(bytes + 1), length);
  DestinationReceived = !DestinationDir.empty();
}

// One failure report: the entry's bare name and its totals when it ended, Percent 0.
void SendFailureReport(const ppacker::TEntryResult& failed) {
  TProgressRecord record{};
  const std::size_t length = std::min<std::size_t>(failed.FileName.size(), sizeof record.FileName - 1);
  record.FileName[0] = static_cast<std::uint8_t>(length);
  std::memcpy(record.FileName + 1, failed.FileName.data(), length);
  record.BytesRead = failed.BytesRead;
  record.BytesWritten = failed.BytesWritten;
  record.Percent = 0;
  CopyDataStruct copy_data{};
  copy_data.dwData = kFailureReport;
  copy_data.cbData = sizeof record;
  copy_data.lpData = &record;
  SendToSplash(kWmCopyData, UnpackerWindow, reinterpret_cast<std::intptr_t>(&copy_data));
}

void Unpack() {
  if (Extraction != ExtractionState::Idle) return;
  Extraction = ExtractionState::Running;
  bool extracted = false;
  std::vector<ppacker::TEntryResult> failed;
  if (DestinationReceived) {
    // A copy: nothing that arrives during the extraction may change the directory in use.
    const std::string destination = DestinationDir;
    extracted = ppacker::ExtractAllEntries(ActivePlatform->OwnExecutablePath(), destination,
                                           &SendProgress);
    failed = ppacker::FailedEntries;
  }
  Extraction = ExtractionState::Finished;
  for (const ppacker::TEntryResult& entry : failed) SendFailureReport(entry);
  // Complete only when every entry was installed; a failure report implies failure too.
  extracted = extracted && failed.empty();
  SendToSplash(extracted ? WM_UNPACKDONE : WM_UNPACKFAILED, extracted ? 0 : failed.size(), 0);
  QuitExitCode = extracted ? kExitOk : kExitUnpackFailed;
  ActivePlatform->PostQuitMessage(QuitExitCode);
}

}  // namespace

std::uint8_t ProgressPercent(std::int32_t bytes_read, std::int32_t entry_size) {
  if (entry_size <= 0) return 100;
  if (bytes_read <= 0) return 0;
  const double percent = static_cast<double>(bytes_read) / entry_size * 100.0;
  if (percent >= 100.0) return 100;
  // Round to nearest, an exact half to the even neighbour.
  const double whole = std::floor(percent);
  const double fraction = percent - whole;
  auto rounded = static_cast<std::uint8_t>(whole);
  if (fraction > 0.5 || (fraction == 0.5 && rounded % 2 != 0)) ++rounded;
  return rounded;
}

void SendProgress() {
  std::int32_t bytes_read = ProgressRecord.BytesRead;
  std::int32_t bytes_written = ProgressRecord.BytesWritten;
  ppacker::GetProgressCounts(bytes_read, bytes_written);

  const std::string& name = ppacker::CurrentFileName;
  const std::size_t length = std::min<std::size_t>(name.size(), sizeof ProgressRecord.FileName - 1);
  ProgressRecord.FileName[0] = static_cast<std::uint8_t>(length);
  std::memcpy(ProgressRecord.FileName + 1, name.data(), length);
  ProgressRecord.BytesRead = bytes_read;
  ProgressRecord.BytesWritten = bytes_written;
  ProgressRecord.Percent = ProgressPercent(bytes_read, ppacker::CurrentEntrySize);

  ProgressCopyData.dwData = kProgressReport;
  ProgressCopyData.cbData = sizeof(TProgressRecord);
  ProgressCopyData.lpData = &ProgressRecord;
  SendToSplash(kWmCopyData, UnpackerWindow, reinterpret_cast<std::intptr_t>(&ProgressCopyData));
}

std::intptr_t UnpackerWndProc(Handle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) {
  Platform& platform = *ActivePlatform;
  switch (message) {
    case kWmDestroy:
      // Unattended, a window closed before anything was extracted means nothing was
      // installed (the splash program gave up): the script that ran the installer must see it.
      if (SilentInstall && Extraction == ExtractionState::Idle) QuitExitCode = kExitSilentNothingDone;
      platform.PostQuitMessage(QuitExitCode);
      return 0;
    case kWmCopyData:
      ReceiveDestination(reinterpret_cast<const CopyDataStruct*>(lparam));
      return platform.DefWindowProcA(window, message, wparam, lparam);
    case WM_UNPACK:
      Unpack();
      return 0;
    default:
      return platform.DefWindowProcA(window, message, wparam, lparam);
  }
}

}  // namespace lumetra::installer
