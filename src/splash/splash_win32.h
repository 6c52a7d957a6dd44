// What the setup program's Windows files share: reporting, and the installation's registration
// and removal (uninstall_win32.cpp).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "splash/splash_core.h"

namespace lumetra::splash {

std::optional<std::string> Environment(const char* name);

// One line on stderr (when there is one) and appended to LUMETRA_LOG (when set).
void Report(const std::string& message);

// The system's text for an error code, without the trailing full stop.
std::string SystemErrorText(DWORD code);

// After an installation into `destination` (canonical), complete or with some files failed
// (`files`: those installed): writes the uninstall record and the registry key. On failure
// `error` says what could not be done.
bool RegisterInstallation(const std::string& destination,
                          const std::vector<InstallProgress::File>& files, std::string& error);

// The uninstaller (started with /Uninstall): asks for confirmation unless `silent`, removes the
// installation and returns the exit code.
int RunUninstall(bool silent);

}  // namespace lumetra::splash
