// What lmpack says on the console: the -q/-v choice, error reports ("lmpack: FILE: reason"),
// the lines -v adds, and names escaped for display.
#pragma once

#include <cstdint>
#include <string>

namespace lumetra::lmpack {

// What the user asked to see.
struct Console {
  bool quiet = false;    // -q: errors only
  bool verbose = false;  // -v: sizes and ratios
};
extern Console console;

// text with its control characters escaped as in C ("\n", "\0", "\x1b"), so that a
// name from an archive can neither cut a message short nor act on the terminal.
std::string Printable(const std::string& text);
// "lmpack: FILE: reason" (or "lmpack: reason" without a file) on standard error, control
// characters escaped.
void Report(const std::string& file, const std::string& reason);
// A line on standard error when -v was given and -q was not.
void Inform(const std::string& line);
// "12.3%": part as a percentage of whole ("-" when whole is 0).
std::string Percent(std::int64_t part, std::int64_t whole);

}  // namespace lumetra::lmpack
