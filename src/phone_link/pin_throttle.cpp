/*
 * Compares PINs and limits wrong guesses. admit holds one mutex for the whole check: it drops
 * guesses and blocks a window old, refuses throttled addresses without comparing, trusts the
 * address of a right PIN for the rest of the run, and hands a wrong one to note_wrong, which can
 * start a per-address or an overall block.
 */
#include "phone_link/pin_throttle.h"

#include <algorithm>
#include <string>

#include "core/diag_log.h"

namespace bw {

bool pins_equal(std::string_view given, std::string_view pin) {
  // Every byte of the stored PIN is looked at, whatever `given` holds.
  volatile unsigned char diff = given.size() == pin.size() ? 0 : 1;
  for (std::size_t i = 0; i < pin.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(pin[i])));
  }
  return diff == 0;
}

PinThrottle::PinThrottle(std::function<Clock::time_point()> now,
                         std::function<void(std::string_view)> diag)
    : now_(now ? std::move(now) : [] { return Clock::now(); }),
      diag_(diag ? std::move(diag) : [](std::string_view line) { diag_log_write(line); }) {}

bool PinThrottle::add_distinct(std::vector<Guess>& guesses, std::string_view address,
                               std::string_view value, Clock::time_point now) {
  auto same = std::find_if(guesses.begin(), guesses.end(), [&](const Guess& g) {
    return g.address == address && g.value == value;
  });
  if (same != guesses.end()) {
    // A repeated guess only moves its time, so it stays in the window longer but never counts
    // twice.
    same->at = now;
    return false;
  }
  guesses.push_back({std::string(address), std::string(value), now});
  return true;
}

void PinThrottle::forget_old(Clock::time_point now) {
  auto old = [&](const Guess& g) { return now - g.at >= kWindow; };
  std::erase_if(per_address_, old);
  std::erase_if(overall_, old);
  // Expired address blocks are erased here, which is why held_back can test mere presence in the
  // map.
  std::erase_if(address_blocked_until_, [&](const auto& entry) { return now >= entry.second; });
}

void PinThrottle::note_wrong(std::string_view address, std::string_view given,
                             Clock::time_point now) {
  add_distinct(overall_, address, given, now);
  if (add_distinct(per_address_, address, given, now)) {
    auto from_here = std::count_if(per_address_.begin(), per_address_.end(),
                                   [&](const Guess& g) { return g.address == address; });
    if (static_cast<std::size_t>(from_here) >= kPerAddress) {
      address_blocked_until_[std::string(address)] = now + kWindow;
      // The address's guesses are cleared so its count starts from zero after the block; for
      // example, five distinct wrong PINs from one address within 60 s block it until now + 60 s.
      std::erase_if(per_address_, [&](const Guess& g) { return g.address == address; });
      diag_("!!! phone link: " + std::to_string(kPerAddress) + " wrong PINs from " +
            std::string(address) + " within a minute - refusing PINs from there for 60 s");
    }
  }
  // A new overall block starts only once the previous one has run out.
  if (overall_.size() >= kOverall && now >= all_blocked_until_) {
    all_blocked_until_ = now + kWindow;
    overall_.clear();
    diag_("!!! phone link: " + std::to_string(kOverall) +
          " wrong PINs within a minute - refusing PINs for 60 s, except from phones that gave "
          "the right one");
  }
}

bool PinThrottle::held_back(std::string_view address, Clock::time_point now) const {
  if (address_blocked_until_.contains(address)) return true;
  return now < all_blocked_until_ && !trusted_.contains(address);
}

PinCheck PinThrottle::admit(std::string_view address, std::string_view given,
                            std::string_view pin) {
  std::lock_guard lock(mutex_);
  Clock::time_point now = now_();
  forget_old(now);
  if (held_back(address, now)) return PinCheck::kHeldBack;
  if (pins_equal(given, pin)) {
    trusted_.emplace(address);
    return PinCheck::kRight;
  }
  note_wrong(address, given, now);
  // The guess that starts the throttle is told so, or the phone would try the next one at once.
  return held_back(address, now) ? PinCheck::kHeldBack : PinCheck::kWrong;
}

}  // namespace bw
