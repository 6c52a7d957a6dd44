/*
 * Turns the product options from the command line and an optional config file into a checked
 * ProductChoice. ReadConfig parses the file into a map of Setting, each keeping its origin so an
 * error can name "file:line: key" or "--key". The command-line values are then written over that
 * map, so they win over the file. ResolveProduct checks the given values in a fixed order, name
 * first, because the id and the default folder that are derived when absent are made from the Name
 * (and Id) already set. Any problem throws UsageError.
 */
#include "product_options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "commands.h"
#include "files.h"

namespace lumetra::lmpack {

namespace {

// A value and where it came from: "--name" or "acme.cfg:3: name".
struct Setting {
  std::string value;
  std::string origin;
};

// Only spaces and tabs are dropped; an all-blank text gives an empty string ("  a b \t" -> "a b").
std::string Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Exact comparison against kProductSettings, so case matters: "Name" is not a setting.
bool IsSetting(const std::string& key) {
  return std::find(kProductSettings.begin(), kProductSettings.end(), key) != kProductSettings.end();
}

// Joins the names with ", " in kProductSettings order: "name, product-version, publisher, id,
// default-dir, icon".
std::string SettingList() {
  std::string list;
  for (const std::string& name : kProductSettings) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// Reads the config file into settings.
void ReadConfig(const std::string& path, std::map<std::string, Setting>& settings) {
  // A folder gets its own message before any attempt to open it.
  if (KindOf(path) == FileKind::Directory) throw UsageError(path + ": the config file is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(path + ": cannot read the config file: " + std::strerror(errno));
  // The line that set each key, kept so a duplicate can name the earlier line; a key set twice in
  // the file is an error even though the command line may later override it.
  std::map<std::string, int> line_of;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number);
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a UTF-8 mark
    // getline leaves the '\r' of a CRLF line; dropping it makes CRLF and LF files parse alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string text = Trim(line);
    // '#' starts a comment only as the first non-blank character; a '#' after a value stays in the
    // value.
    if (text.empty() || text[0] == '#') continue;
    // Split at the first '=', so a value may contain '=': "name = a=b" gives key "name", value
    // "a=b".
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      throw UsageError(where + ": expected 'option = value' (or a '#' comment)");
    }
    const std::string key = Trim(text.substr(0, equals));
    std::string value = Trim(text.substr(equals + 1));
    if (key.empty()) throw UsageError(where + ": expected 'option = value': the option is missing");
    if (!IsSetting(key)) {
      throw UsageError(where + ": '" + key + "' is not an option a config file sets (" +
                       SettingList() + ")");
    }
    if (const auto earlier = line_of.find(key); earlier != line_of.end()) {
      throw UsageError(where + ": '" + key + "' is already set on line " +
                       std::to_string(earlier->second));
    }
    // Quotes go only when both ends are quotes and there are at least two characters; the blanks
    // inside stay: "\" Acme \"" -> " Acme ". A lone '"' is kept as the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // An empty icon value is left empty, so ResolveProduct reports "no icon file named" for it.
    if (key == "icon" && !value.empty() && !std::filesystem::path(value).is_absolute()) {
      // Relative to the file that names it, as the file's other paths would be read.
      value = JoinPath(DirName(path), value);
    }
    line_of[key] = number;
    settings[key] = {value, where + ": " + key};
  }
  // bad() tells a read error from the ordinary end of the file that also ends the loop.
  if (in.bad()) throw UsageError(path + ": cannot read the config file: " + std::strerror(errno));
}

// Throws UsageError for a value the product unit refuses.
void Check(const Setting& setting, const std::string& problem) {
  // An empty problem text means the value is accepted.
  if (!problem.empty()) throw UsageError(setting.origin + ": " + problem);
}

}  // namespace

ProductChoice ResolveProduct(const std::map<std::string, std::string>& command_line,
                             const std::string& config) {
  std::map<std::string, Setting> settings;
  // The file is read first so that the command-line assignments below overwrite its values.
  if (!config.empty()) ReadConfig(config, settings);
  // Command-line keys are not checked against kProductSettings here; their origin is "--" plus the
  // key.
  for (const auto& [key, value] : command_line) settings[key] = {value, "--" + key};

  ProductChoice choice;
  // True for any setting at all, even --icon alone.
  choice.Given = !settings.empty();
  if (!choice.Given) return choice;
  product::TProductDetails& details = choice.Details;
  // Presence is tested with count because settings[key] would insert an empty entry.
  const auto given = [&](const char* key) { return settings.count(key) != 0; };

  if (given("name")) {
    Check(settings["name"], product::TextProblem("name", settings["name"].value, false));
    details.Name = settings["name"].value;
  }
  if (given("product-version")) {
    Check(settings["product-version"],
          product::TextProblem("version", settings["product-version"].value, true));
    details.Version = settings["product-version"].value;
  }
  if (given("publisher")) {
    Check(settings["publisher"],
          product::TextProblem("publisher", settings["publisher"].value, true));
    details.Publisher = settings["publisher"].value;
  }
  if (given("id")) {
    Check(settings["id"], product::IdProblem(settings["id"].value));
    details.Id = settings["id"].value;
  } else {
    // Without --id the id comes from Name, which is empty when no name was given; the error then
    // names "--name" as its origin.
    details.Id = product::DeriveId(details.Name);
    if (const std::string problem = product::IdProblem(details.Id); !problem.empty()) {
      const std::string origin = given("name") ? settings["name"].origin : "--name";
      throw UsageError(
          origin + ": the name \"" + details.Name +
          "\" gives no id (an id is made of the name's ASCII letters, digits, '.', '-' "
          "and '_'; " +
          problem + "): give one with --id");
    }
  }
  if (given("default-dir")) {
    Check(settings["default-dir"], product::DefaultDirProblem(settings["default-dir"].value));
    details.DefaultDir = settings["default-dir"].value;
  } else {
    // Made from Name and Id, so it runs only after the id is settled.
    details.DefaultDir = product::DefaultDirFor(details.Name, details.Id);
    if (const std::string problem = product::DefaultDirProblem(details.DefaultDir);
        !problem.empty()) {
      const std::string origin = given("name") ? settings["name"].origin : "--name";
      throw UsageError(origin + ": the folder made from the name, " + details.DefaultDir +
                       ", cannot be the "
                       "default folder (" +
                       problem + "): give one with --default-dir");
    }
  }
  // Only emptiness is checked here; the icon file itself is not opened.
  if (given("icon")) {
    if (settings["icon"].value.empty())
      throw UsageError(settings["icon"].origin + ": no icon file named");
    choice.Icon = settings["icon"].value;
  }
  return choice;
}

}  // namespace lumetra::lmpack
