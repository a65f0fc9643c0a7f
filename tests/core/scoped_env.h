// Sets or unsets environment variables for one test and restores them when it ends.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace bw {

// Not copyable, so a single object owns the saved values and restores them only once.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name records its old value, so repeated sets still restore what was
    // there before the test and not an intermediate value.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  // Each touched name with its value before the first set; nullopt means it was unset, so the
  // destructor unsets it again.
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace bw
