// Process-wide state of the installer front end, for its own sources and its tests.
#pragma once

#include <cstdint>

#include "installer/installer.h"
#include "installer/platform.h"

namespace lumetra::installer::internal {

// Where the one extraction of the control window stands. A WM_UNPACK starts it only when Idle;
// a destination is accepted only while Idle.
enum class ExtractionState { Idle, Running, Finished };

extern Platform* ActivePlatform;          // the platform given to RunInstaller
extern std::uint32_t SplashProcessId;     // process started from entry 0; 0: none
extern bool DestinationReceived;          // a usable destination has arrived
extern ExtractionState Extraction;
extern bool SilentInstall;                // the installer was started with /S
extern int DecodeThreads;                 // the extraction's decoding threads (/J=, or the default)
extern int QuitExitCode;                  // exit code of the next quit request
extern bool QuitRequested;                // the installer has asked its loop to end
// After the extraction: a payload file is in place (false when the extraction could not run
// or every entry failed; true when that is not known for sure).
extern bool FilesInstalled;
extern protocol::TProgressRecord SentProgressRecord;  // the one record sent, reused for every report
extern CopyDataStruct ProgressCopyData;   // its descriptor
// The splash window the last lookup found (0: none yet): checked first by the next lookup.
extern Handle LastSplashWindow;
// The setup program answered a progress record with protocol::kFasterReply: progress goes
// in batches from then on.
extern bool FasterExchange;

// Returns every value above (and UnpackerWindow, DestinationDir) to its start value and makes
// platform the active one.
void ResetState(Platform* platform);

}  // namespace lumetra::installer::internal
