// Where 'lmpack create' finds the Windows programs it packs when --stub or --splash is not
// given: the installer (installer.exe, the stub) and the setup program (setup-splash.exe,
// entry 0) of an installed Lumetra, for the architecture --arch names. The 32-bit (x86)
// programs lie in the programs' directory itself, the 64-bit (x64) ones in its x64 folder.
#pragma once

#include <string>

namespace lumetra::lmpack {

inline constexpr const char* kStubProgram = "installer.exe";
inline constexpr const char* kSplashProgram = "setup-splash.exe";

// The architectures of the Windows programs.
enum class Arch { X86, X64 };
// "x86" or "x64".
const char* ArchName(Arch arch);

// The path of the Windows program `name` for `arch`, looked for in one directory:
//  - $LUMETRA_DATA_DIR/windows when LUMETRA_DATA_DIR is set (and not empty);
//  - otherwise the install tree's share/lumetra/windows, found from the running lmpack's
//    own location (bin/lmpack -> bin/../share/lumetra/windows), so a moved tree still works;
// and, for x64, in that directory's x64 folder.
// Throws std::runtime_error naming the file it looked for, and why it found none.
std::string LocateWindowsProgram(const std::string& name, Arch arch = Arch::X86);

}  // namespace lumetra::lmpack
