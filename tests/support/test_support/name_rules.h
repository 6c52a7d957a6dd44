// The installer's name rule as a table, shared by every user of the rule: the builder, the
// checks of `lmpack test`, the installer's extraction and the uninstall record (written and
// read back). Each suite runs the whole table against its own user, so that no user can
// drift from the others.
#pragma once

#include <string>
#include <vector>

namespace lumetra::testing {

struct NameRuleCase {
  std::string name;  // a bare name, ASCII (the builder on Linux takes no other bytes)
  bool installable;  // the verdict: installed and recorded exactly, or refused
};

inline const std::vector<NameRuleCase>& NameRuleCases() {
  static const std::vector<NameRuleCase> cases = {
      {"readme.txt", true},
      {" leading blank.txt", true},  // a leading blank is part of the name
      {"  two blanks", true},
      {"...x", true},
      {"COM10", true},
      {"con_txt", true},
      {"uninstall.dat.txt", true},
      {"my uninstall.dat", true},
      {".lumetra-x.tmp.bak", true},
      {"x.lumetra-1.tmp", true},
      {std::string(200, 'n'), true},
      {"uninstall.dat", false},  // the uninstall record's name, any case
      {"UNINSTALL.DAT", false},
      {"Uninstall.Dat", false},
      {".lumetra-0123456789abcdef.tmp", false},  // the temporaries' pattern, any case
      {".LUMETRA-anything.TMP", false},
      {".lumetra-.tmp", false},
      {"trailing dot.", false},
      {"trailing blank ", false},
      {"CON", false},
      {"nul.txt", false},
      {"Aux .dat", false},
      {"lpt1", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a?b", false},
      {"a<b>", false},
      {"a|b", false},
      {"a\"b", false},
      {"a*b", false},
      {"tab\there", false},
  };
  return cases;
}

// Pairs of names and whether the installer takes them for the same file (case ignored). The
// bytes above 0x7F are Windows-1252 letters: outside Windows the comparison folds those.
struct SameNameCase {
  std::string first;
  std::string second;
  bool same;
};

inline const std::vector<SameNameCase>& SameNameCases() {
  static const std::vector<SameNameCase> cases = {
      {"readme.txt", "README.TXT", true},
      {"Setup-Splash.exe", "setup-splash.EXE", true},
      {"\xC9t\xE9.txt", "\xE9T\xC9.TXT", true},  // E acute, t, e acute
      {"\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF", true},  // S, OE, Z with caron, Y diaeresis
      {"\xD7", "\xF7", false},  // multiplication and division signs: no letters
      {"\xDF", "SS", false},
      {" a.txt", "a.txt", false},
      {"a.txt", "b.txt", false},
  };
  return cases;
}

}  // namespace lumetra::testing
