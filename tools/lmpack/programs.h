// Where 'lmpack create' finds the Windows programs it packs when --stub or --splash is not
// given: the installer (installer.exe, the stub) and the setup program (setup-splash.exe,
// entry 0) of an installed Lumetra.
#pragma once

#include <string>

namespace lumetra::lmpack {

inline constexpr const char* kStubProgram = "installer.exe";
inline constexpr const char* kSplashProgram = "setup-splash.exe";

// The path of the Windows program `name`, looked for in one directory:
//  - $LUMETRA_DATA_DIR/windows when LUMETRA_DATA_DIR is set (and not empty);
//  - otherwise the install tree's share/lumetra/windows, found from the running lmpack's
//    own location (bin/lmpack -> bin/../share/lumetra/windows), so a moved tree still works.
// Throws std::runtime_error naming the file it looked for, and why it found none.
std::string LocateWindowsProgram(const std::string& name);

}  // namespace lumetra::lmpack
