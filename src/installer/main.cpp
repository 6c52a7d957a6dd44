// Program entry of the installer (a GUI program without a console).

#include <windows.h>

#include "installer/installer.h"
#include "installer/win32_platform.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR arguments, int /*show*/) {
  lumetra::installer::Win32Platform platform;
  platform.ExitProcess(static_cast<std::uint32_t>(lumetra::installer::RunInstaller(
      platform, reinterpret_cast<lumetra::installer::Handle>(instance),
      arguments != nullptr ? arguments : "")));
}
