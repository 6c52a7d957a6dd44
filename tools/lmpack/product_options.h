// The author's product on the command line of 'create' (--name, --product-version,
// --publisher, --id, --default-dir, --icon) and in its --config file, merged, completed with
// the defaults and checked with the product unit's rules (product/product.h).
//
// A config file holds one "option = value" per line, the options named as on the command
// line without their dashes ("name = Acme Viewer"); blanks around the option and the value
// are dropped, and a value in double quotes keeps what lies between them. Blank lines and
// lines whose first non-blank character is '#' are skipped. A relative icon path is taken
// from the config file's folder. Options given on the command line win over the file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "product/product.h"

namespace lumetra::lmpack {

// The settings, by their option names without dashes, in the order --help lists them.
inline const std::vector<std::string> kProductSettings = {"name", "product-version", "publisher",
                                                          "id",   "default-dir",     "icon"};

struct ProductChoice {
  // Some product setting was given (on the command line or in the config file): entry 0
  // carries a product block and is named product::SetupProgramName(Details.Id). Otherwise
  // the installer is the one lmpack writes without them, byte for byte.
  bool Given = false;
  product::TProductDetails Details;
  // The icon the installer program is to show (--icon): the path, for the resource writer;
  // empty when none was given.
  std::string Icon;
};

// Merges command_line (settings by name) over the config file (when config is not empty),
// derives the id (product::DeriveId of the name) and the default folder
// (product::DefaultDirFor) when they are not given, and checks every value. Throws
// UsageError naming the option ("--name: ...") or the file and line ("acme.cfg:3: ...") at
// fault: an unreadable config file, a line without '=', an option a config file cannot set,
// one set twice, a value the product unit refuses, a name that gives no id.
ProductChoice ResolveProduct(const std::map<std::string, std::string>& command_line,
                             const std::string& config);

}  // namespace lumetra::lmpack
