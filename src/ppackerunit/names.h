// Internal: name rules shared by the extraction and the installer builder.
#pragma once

#include <string>
#include <string_view>

namespace lumetra::ppacker::detail {

// Whether Name (a bare file name) is one of the device names that Windows reserves in every
// directory: CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also with the superscript digits 1-3 of
// the ANSI code page), CONIN$, CONOUT$. The part before the first '.', with trailing spaces
// removed, decides, so "con.txt" and "NUL .dat" are reserved too. Case-insensitive.
bool IsReservedDeviceName(std::string_view Name);

// Why the installer cannot create a file of this bare name (as BareFileName gives it) in
// its destination on Windows, or empty when it can: the name is empty, "." or "..", holds a
// control character or one of <>:"/\|?*, ends with '.' or ' ' (Windows drops them, so
// another name would be written), or is a reserved device name. The same on every
// platform, so that a check made on Linux says what the installer will do.
std::string InstallNameProblem(std::string_view Name);

// ASCII case folding, as file names are compared on Windows for the characters the builder
// accepts on every platform.
char FoldCase(char c);

}  // namespace lumetra::ppacker::detail
