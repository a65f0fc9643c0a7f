// Sets the process locale for one test, as GTK does at start with the user's, and restores the
// previous one when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

namespace bw {

// A locale whose decimal mark is a comma; scripts/install-deps generates it.
inline constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";

class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }

  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// Whether the locale was set and printf now writes 3.4 as "3,4", so that a test under it shows
// something.
inline ::testing::AssertionResult writes_decimal_comma(const ScopedLocale& locale) {
  if (!locale.ok()) return ::testing::AssertionFailure() << "the locale is not installed";
  char probe[8];
  std::snprintf(probe, sizeof probe, "%.1f", 3.4);
  if (std::string(probe) != "3,4") {
    return ::testing::AssertionFailure() << "printf writes 3.4 as " << probe;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace bw
