/*
 * Builds the AppContext from JSON files compiled into the program and from the page table it is
 * given, along with the version and colour parsers this needs. build_app_context reads app.json
 * into the fixed configuration and the package facts, resolves the permission table from two more
 * embedded files, loads the icon and keeps the asset span. A missing or mistyped field, or a bad
 * version or colour, throws.
 */
#include "host/app_context.h"

#include <charconv>
#include <stdexcept>

#include "host/app_icon.h"

namespace bw {
namespace {

// A linear search of config_files() by key. The view points into the embedded data and is not a
// copy. A name that is not there throws runtime_error.
std::string_view embedded_config(std::string_view name) {
  for (const EmbeddedFile& f : config_files()) {
    if (f.key == name) return {reinterpret_cast<const char*>(f.data.data()), f.data.size()};
  }
  throw std::runtime_error("missing embedded configuration file " + std::string(name));
}

// from_chars must use up every byte, and a leading zero is refused unless the part is just "0". So
// "0" gives 0, while "07", "" and "1a" throw. A value too large for unsigned also throws, since ec
// is then not errc().
unsigned parse_number(std::string_view part) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part[0] == '0')) {
    throw std::invalid_argument("not a version number: " + std::string(part));
  }
  return value;
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  std::size_t a = text.find('.');
  std::size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos)
    throw std::invalid_argument("not a version: " + std::string(text));
  return SemVer{parse_number(text.substr(0, a)), parse_number(text.substr(a + 1, b - a - 1)),
                parse_number(text.substr(b + 1))};
}

Rgba parse_colour(std::string_view text) {
  // The length is checked before text[0] is read, so empty text throws instead of indexing.
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') {
    throw std::invalid_argument("not a colour: " + std::string(text));
  }
  // Reads exactly two hex digits starting at `at`, so "#ff8000" gives {255, 128, 0, 255}.
  auto byte = [&](std::size_t at) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, v, 16);
    if (ec != std::errc() || end != text.data() + at + 2) {
      throw std::invalid_argument("not a colour: " + std::string(text));
    }
    return static_cast<std::uint8_t>(v);
  };
  Rgba c{byte(1), byte(3), byte(5), 255};
  // Only the nine-character form sets alpha: "#ff800080" gives a = 128. The seven-character form
  // keeps 255.
  if (text.size() == 9) c.a = byte(7);
  return c;
}

AppContext build_app_context(std::span<const EmbeddedFile> assets) {
  const auto app = nlohmann::ordered_json::parse(embedded_config("app.json"));

  AppContext context;
  FixedConfig& config = context.config;
  config.product_name = app.at("productName").get<std::string>();
  config.version = app.at("version").get<std::string>();
  config.identifier = app.at("identifier").get<std::string>();

  const auto& windows = app.at("app").at("windows");
  if (windows.size() != 1) throw std::runtime_error("the configuration must hold one window");
  const auto& w = windows.at(0);
  WindowConfig& main = config.main;
  main.label = w.at("label").get<std::string>();
  main.url = w.at("url").get<std::string>();
  main.title = w.at("title").get<std::string>();
  main.width = w.at("width").get<int>();
  main.height = w.at("height").get<int>();
  main.min_width = w.at("minWidth").get<int>();
  main.min_height = w.at("minHeight").get<int>();
  main.visible = w.at("visible").get<bool>();
  main.background = parse_colour(w.at("backgroundColor").get<std::string>());
  main.resizable = w.at("resizable").get<bool>();
  main.decorations = w.at("decorations").get<bool>();
  main.incognito = w.at("incognito").get<bool>();
  main.zoom_hotkeys = w.at("zoomHotkeysEnabled").get<bool>();
  const auto& csp = app.at("app").at("security").at("csp");
  if (!csp.is_null()) config.csp = csp.get<std::string>();
  config.updater = app.at("plugins").at("updater");

  context.permissions = resolve_permissions(embedded_config("capabilities/main-capability.json"),
                                            embedded_config("permissions/core-default.json"));

  context.default_icon = load_default_window_icon();

  const auto& package = app.at("package");
  context.package.name = config.product_name;
  // The version stays as text in config.version, but it must also be strict MAJOR.MINOR.PATCH
  // here, or the whole build throws.
  context.package.version = parse_semver(config.version);
  context.package.authors = package.at("authors").get<std::string>();
  context.package.description = package.at("description").get<std::string>();
  context.package.package_name = package.at("name").get<std::string>();

  context.assets = assets;
  return context;
}

}  // namespace bw
