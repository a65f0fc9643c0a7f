// The application context the window host is built from: the fixed configuration, the page
// files, the permission table and the package facts. Built once at start on its own thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/embedded_file.h"
#include "host/permissions.h"

namespace bw {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool visible = true;
  Rgba background;
  bool resizable = true;
  bool decorations = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct FixedConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main;
  std::string csp;                 // the page's content security policy; empty for none
  nlohmann::ordered_json updater;  // handed to the self-updater as it stands
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One size of the program's icon: RGBA pixels, row by row, and the PNG file they came from.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::span<const unsigned char> png;
};

struct AppContext {
  FixedConfig config;
  std::span<const EmbeddedFile> assets;
  // The program's icon at every size it is drawn at, smallest first; empty when none could be
  // loaded (start-up goes on without it).
  std::vector<WindowIcon> default_icon;
  PackageInfo package;
  PermissionTable permissions;
};

// Reads "MAJOR.MINOR.PATCH"; throws on anything else.
SemVer parse_semver(std::string_view text);

// "#rrggbb" or "#rrggbbaa"; throws on anything else.
Rgba parse_colour(std::string_view text);

// Builds the context from the embedded configuration and the given page table. Throws only on a
// fault in the embedded data; the caller turns that into exit code 101.
AppContext build_app_context(std::span<const EmbeddedFile> assets);

}  // namespace bw
