// What the update commands need of the self-updater. The real one reads the update manifest,
// downloads the package and checks its signature; tests use a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace bw {

// A newer version that the manifest offers, with what is needed to fetch it.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;  // release notes, when the manifest has any
  std::string package_url;
  std::string signature;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // No value: nothing newer than the running version is offered. Fails with the updater's text.
  virtual Result<std::optional<UpdateOffer>> check() = 0;
  // Downloads the package, checks its signature and installs it. Fails with the updater's text.
  virtual Status download_and_install(const UpdateOffer& offer) = 0;
};

// Makes an updater from the fixed configuration, or fails with a text.
using UpdaterFactory = std::function<Result<std::unique_ptr<Updater>>()>;

}  // namespace bw
