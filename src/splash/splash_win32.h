// What the setup program's Windows files share: the product it installs, text conversions,
// reporting, and the installation's registration and removal (uninstall_win32.cpp).
//
// Texts meant for the user and the log are UTF-8 (the product's details are); paths are the
// system's 8-bit (ANSI) strings, as the file calls take them, and go through Utf8() on their
// way into a message. Messages reach the screen through the wide-character calls.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "splash/splash_core.h"

namespace lumetra::splash {

// The product this program installs (read from its own file at start-up).
const ProductTexts& Texts();
const product::TProductDetails& Product();

std::optional<std::string> Environment(const char* name);

// Text conversions: UTF-8 to UTF-16; the system's 8-bit code page to UTF-8; UTF-8 to that
// code page, nothing when a character has no exact equivalent there.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::string_view ansi);
std::string Utf8FromWide(std::wstring_view wide);
std::optional<std::string> Ansi(std::string_view utf8);

// One line (UTF-8) on stderr (when there is one) and appended to LUMETRA_LOG (when set).
void Report(const std::string& message);

// A message box with UTF-8 texts.
int ShowBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);

// The system's text for an error code (UTF-8), without the trailing full stop.
std::string SystemErrorText(DWORD code);

// The folder this product is registered in (InstallLocation of its key, HKLM then HKCU).
std::optional<std::string> RegisteredLocation();

// After an installation into `destination` (canonical), complete or with some files failed
// (`files`: those installed): writes the uninstall record and the registry key. On failure
// `error` (UTF-8) says what could not be done.
bool RegisterInstallation(const std::string& destination,
                          const std::vector<InstallProgress::File>& files, std::string& error);

// Before installing into `destination`: when the product is registered in another folder,
// runs that installation's own uninstaller quietly (keeping the system-folder program) and
// waits for it. False, with `error` (UTF-8) saying why, when it could not be removed: nothing
// may then be installed.
bool RemoveEarlierInstallation(const std::string& destination, std::string& error);

// The uninstaller (started with /Uninstall): asks for confirmation unless `silent`, removes the
// installation and returns the exit code. `keep_system_program`: leave the setup program in
// the system folder (/KeepSystemProgram).
int RunUninstall(bool silent, bool keep_system_program);

}  // namespace lumetra::splash
