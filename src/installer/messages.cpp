// The control window's side of the splash protocol.
//
// The splash program sends the destination directory as a short string in WM_COPYDATA and
// asks for the extraction with WM_UNPACK. The whole extraction runs inside the handling of
// that one message; after every block the extraction reports the entry and its totals to
// SendProgress (the default extraction context's progress sink), which fills the one static
// TProgressRecord from them and sends it synchronously to the splash window. At the end, one failure report
// (dwData 1, the record's layout, the cause in its Percent byte) for every entry that was
// not installed complete, then WM_UNPACKDONE when every entry was, or WM_UNPACKFAILED with
// the number of failed entries (0 when the extraction could not run at all), before the quit
// request.
//
// The splash window is the top-level window titled "fSplashScreen" that belongs to the
// process the installer started from entry 0: a window of that title in any other process
// receives nothing. It is looked up for every message: the window found last is checked
// first (still a window, of that process, with that title), and only when it no longer
// matches are all top-level windows searched.
//
// The faster exchange: a setup program that answers a progress record with
// protocol::kFasterReply gets the progress that follows in batches (dwData 2): the records
// the installer would have sent, a file's consecutive records collapsed into its latest, sent
// once kBatchPeriodMs have passed since the last send or kBatchBytes have gathered, and always
// before the failure reports and the final message, which stay as they are. Any other setup
// program gets a record for every report.
//
// The destination is read only within the bytes that came with the message. While a send
// waits for the splash window, Windows may deliver further messages to the control window; a
// WM_UNPACK or destination arriving then, or after the extraction, is ignored, so there is
// only ever one extraction and its destination cannot change under it.

#include <cmath>
#include <string>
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
int DecodeThreads = 1;
int QuitExitCode = kExitOk;
bool QuitRequested = false;
bool FilesInstalled = false;
protocol::TProgressRecord SentProgressRecord{};
CopyDataStruct ProgressCopyData{};
Handle LastSplashWindow = 0;
bool FasterExchange = false;

void ResetState(Platform* platform) {
  ActivePlatform = platform;
  SplashProcessId = 0;
  DestinationReceived = false;
  Extraction = ExtractionState::Idle;
  SilentInstall = false;
  DecodeThreads = 1;
  QuitExitCode = kExitOk;
  QuitRequested = false;
  FilesInstalled = false;
  SentProgressRecord = protocol::TProgressRecord{};
  ProgressCopyData = CopyDataStruct{};
  LastSplashWindow = 0;
  FasterExchange = false;
  UnpackerWindow = 0;
  DestinationDir.clear();
}

}  // namespace internal

namespace {

using namespace internal;

constexpr std::uint32_t kBatchPeriodMs = 16;  // about one frame of the screen
constexpr std::size_t kBatchBytes = 16 * 1024;

// The progress gathered for the next batch (faster exchange only).
struct PendingBatch {
  std::vector<std::uint8_t> items;
  std::size_t count = 0;
  std::size_t last_item = 0;  // offset of the last item in items
  std::string last_name;
  std::uint32_t last_send_tick = 0;
};
PendingBatch Batch;

// The splash window of the started process, looked up now: the one found last when it still
// matches, else the result of a full search.
Handle FindSplashWindow() {
  if (LastSplashWindow != 0 &&
      ActivePlatform->IsProcessWindow(LastSplashWindow, SplashProcessId,
                                      protocol::kSplashWindowTitle)) {
    return LastSplashWindow;
  }
  LastSplashWindow =
      ActivePlatform->FindProcessWindow(SplashProcessId, protocol::kSplashWindowTitle);
  return LastSplashWindow;
}

// Sends to the splash window of the started process, nowhere when there is none; returns the
// window's result (0 when nothing was sent).
std::intptr_t SendToSplash(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  if (SplashProcessId == 0) return 0;
  const Handle splash = FindSplashWindow();
  if (splash == 0) return 0;
  const std::intptr_t result = ActivePlatform->SendMessageA(splash, message, wparam, lparam);
  Batch.last_send_tick = ActivePlatform->TickCount();
  return result;
}

// Sends the gathered batch, if any.
void SendBatch() {
  if (Batch.count == 0) return;
  const std::vector<std::uint8_t> batch = protocol::EncodeProgressBatch(Batch.items, Batch.count);
  Batch.items.clear();
  Batch.count = 0;
  Batch.last_name.clear();
  CopyDataStruct copy_data{};
  copy_data.dwData = protocol::kProgressBatch;
  copy_data.cbData = static_cast<std::uint32_t>(batch.size());
  copy_data.lpData = batch.data();
  SendToSplash(protocol::kWmCopyData, UnpackerWindow, reinterpret_cast<std::intptr_t>(&copy_data));
}

// Adds a report to the batch, in place of the file's previous one when that is the last item.
void GatherProgress(const protocol::ProgressReport& report) {
  if (Batch.count > 0 && Batch.last_name == report.FileName) {
    Batch.items.resize(Batch.last_item);
    --Batch.count;
  }
  Batch.last_item = Batch.items.size();
  Batch.last_name = report.FileName;
  protocol::AppendBatchItem(Batch.items, report);
  ++Batch.count;
  if (ActivePlatform->TickCount() - Batch.last_send_tick >= kBatchPeriodMs ||
      Batch.items.size() >= kBatchBytes || Batch.count >= protocol::kBatchMaxItems) {
    SendBatch();
  }
}

// WM_COPYDATA from the splash program: a short string, read within cbData. A missing or
// empty string (no data, cbData 0, length 0) leaves the installer without a destination.
void ReceiveDestination(const CopyDataStruct* data) {
  if (Extraction != ExtractionState::Idle) return;
  DestinationDir =
      data == nullptr ? std::string() : protocol::ParseDestination(data->lpData, data->cbData);
  DestinationReceived = !DestinationDir.empty();
}

protocol::FailureCause CauseOf(ppacker::TEntryFailure failure) {
  switch (failure) {
    case ppacker::TEntryFailure::Damaged:
      return protocol::FailureCause::Damaged;
    case ppacker::TEntryFailure::Denied:
      return protocol::FailureCause::Denied;
    case ppacker::TEntryFailure::PathTooLong:
      return protocol::FailureCause::PathTooLong;
    case ppacker::TEntryFailure::InvalidName:
      return protocol::FailureCause::InvalidName;
    case ppacker::TEntryFailure::WriteFailed:
      return protocol::FailureCause::WriteFailed;
    case ppacker::TEntryFailure::SameName:
      return protocol::FailureCause::SameName;
    case ppacker::TEntryFailure::None:
    case ppacker::TEntryFailure::Other:
    case ppacker::TEntryFailure::NotInTable:
      break;
  }
  return protocol::FailureCause::Unspecified;
}

// One failure report: the entry's bare name, its totals when it ended, and why it failed in
// the Percent byte.
void SendFailureReport(const ppacker::TEntryResult& failed) {
  const std::vector<std::uint8_t> record = protocol::EncodeFailureReport(
      failed.FileName, failed.BytesRead, failed.BytesWritten, CauseOf(failed.Failure));
  CopyDataStruct copy_data{};
  copy_data.dwData = protocol::kFailureReport;
  copy_data.cbData = static_cast<std::uint32_t>(record.size());
  copy_data.lpData = record.data();
  SendToSplash(protocol::kWmCopyData, UnpackerWindow, reinterpret_cast<std::intptr_t>(&copy_data));
}

// The progress sink of the full extraction: the one record, refilled from the entry and its
// totals (the bytes after a shorter name keep what a longer one left there), goes to the
// splash window.
void SendProgress(void*, const ppacker::TEntryProgress& progress) {
  if (FasterExchange) {
    GatherProgress({std::string(progress.FileName), progress.BytesRead, progress.BytesWritten,
                    ProgressPercent(progress.BytesRead, progress.EntrySize)});
    return;
  }
  protocol::StoreProgressRecord(SentProgressRecord, progress.FileName, progress.BytesRead,
                                progress.BytesWritten,
                                ProgressPercent(progress.BytesRead, progress.EntrySize));

  ProgressCopyData.dwData = protocol::kProgressReport;
  ProgressCopyData.cbData = static_cast<std::uint32_t>(SentProgressRecord.size());
  ProgressCopyData.lpData = SentProgressRecord.data();
  if (SendToSplash(protocol::kWmCopyData, UnpackerWindow,
                   reinterpret_cast<std::intptr_t>(&ProgressCopyData)) == protocol::kFasterReply) {
    FasterExchange = true;
  }
}

void Unpack() {
  if (Extraction != ExtractionState::Idle) return;
  Extraction = ExtractionState::Running;
  bool extracted = false;
  Batch = PendingBatch{};
  std::vector<ppacker::TEntryResult> failed;
  if (DestinationReceived) {
    // A copy: nothing that arrives during the extraction may change the directory in use.
    const std::string destination = DestinationDir;
    ppacker::DefaultExtraction.Progress = {&SendProgress, nullptr};
    ppacker::DefaultExtraction.DecodeThreads = DecodeThreads;
    extracted = ppacker::ExtractAllEntries(ActivePlatform->OwnExecutablePath(), destination,
                                           nullptr);
    ppacker::DefaultExtraction.Progress = {};
    ppacker::DefaultExtraction.DecodeThreads = 1;
    failed = ppacker::FailedEntries;
  }
  Extraction = ExtractionState::Finished;
  SendBatch();  // what the last batch gathered comes before the failure reports
  // Nothing is in place when the extraction could not run (no failed entry then) or every
  // entry failed. A set-up failure of the component ends the loop early, leaving entries
  // neither installed nor failed: those count as installed, so that in doubt the setup
  // program's copy in the system directory stays.
  FilesInstalled =
      extracted ||
      (!failed.empty() && failed.size() < static_cast<std::size_t>(ppacker::EntryCount));
  for (const ppacker::TEntryResult& entry : failed) SendFailureReport(entry);
  // Complete only when every entry was installed; a failure report implies failure too.
  extracted = extracted && failed.empty();
  SendToSplash(extracted ? protocol::WM_UNPACKDONE : protocol::WM_UNPACKFAILED,
               extracted ? 0 : failed.size(), 0);
  QuitExitCode = extracted ? kExitOk : kExitUnpackFailed;
  QuitRequested = true;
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

std::intptr_t UnpackerWndProc(Handle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) {
  Platform& platform = *ActivePlatform;
  switch (message) {
    case kWmDestroy:
      // Unattended, a window closed before anything was extracted means nothing was
      // installed (the splash program gave up): the script that ran the installer must see it.
      if (SilentInstall && Extraction == ExtractionState::Idle) QuitExitCode = kExitSilentNothingDone;
      // After the extraction's own quit request, the installer closes the window itself
      // before it waits for the setup program: one request is enough.
      if (!QuitRequested) {
        QuitRequested = true;
        platform.PostQuitMessage(QuitExitCode);
      }
      return 0;
    case protocol::kWmCopyData:
      ReceiveDestination(reinterpret_cast<const CopyDataStruct*>(lparam));
      return platform.DefWindowProcA(window, message, wparam, lparam);
    case protocol::WM_UNPACK:
      Unpack();
      return 0;
    default:
      return platform.DefWindowProcA(window, message, wparam, lparam);
  }
}

}  // namespace lumetra::installer
