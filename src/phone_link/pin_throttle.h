// The PIN gate of the phone link: a constant-time compare, and a brake on guessing. An address
// that gives 5 different wrong PINs within a minute is refused for a minute; 10 different wrong
// PINs within a minute from anywhere refuse every address for a minute, except addresses that
// gave the right PIN during this run. A refused request is not compared at all. So the 10,000
// PINs take many hours to try from any number of addresses, a phone that keeps sending its old
// PIN counts once, and the linked phone is never kept out by others.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

// Equal length and bytes, in time that does not depend on where they differ.
bool pins_equal(std::string_view given, std::string_view pin);

enum class PinCheck {
  kRight,
  kWrong,
  kHeldBack,  // too many wrong PINs: refused for now, whatever was given
};

class PinThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kPerAddress = 5;
  static constexpr std::size_t kOverall = 10;

  // `now` and `diag` (where the "!!!" line of each throttle start goes) default to the steady
  // clock and the diagnostic log.
  explicit PinThrottle(std::function<Clock::time_point()> now = {},
                       std::function<void(std::string_view)> diag = {});

  // Whether `given` from `address` is the PIN; held back without comparing while throttled, and
  // also for the wrong PIN that starts the throttle.
  PinCheck admit(std::string_view address, std::string_view given, std::string_view pin);

 private:
  struct Guess {
    std::string address;
    std::string value;
    Clock::time_point at;
  };
  // Adds the guess unless the same address gave the same value (then only its time moves);
  // returns whether it was new.
  static bool add_distinct(std::vector<Guess>& guesses, std::string_view address,
                           std::string_view value, Clock::time_point now);
  void forget_old(Clock::time_point now);
  bool held_back(std::string_view address, Clock::time_point now) const;
  void note_wrong(std::string_view address, std::string_view given, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::function<void(std::string_view)> diag_;
  std::mutex mutex_;
  // Distinct (address, value) pairs within the window: since the address's last throttle, and
  // since the last overall throttle.
  std::vector<Guess> per_address_;
  std::vector<Guess> overall_;
  std::map<std::string, Clock::time_point, std::less<>> address_blocked_until_;
  Clock::time_point all_blocked_until_{};
  std::set<std::string, std::less<>> trusted_;  // gave the right PIN during this run
};

}  // namespace bw
