/*
 * Runs the page's dialog and update commands, each answering once through the responder with a
 * JSON text or a rejection. The document commands ask the dialogs service for a path and store it
 * with set_document, rejecting when that save fails. The update commands get an updater from the
 * services' factory. Install checks again, saves the state under the lock, then downloads,
 * installs and calls restart. A shared atomic flag lets only one install run: InstallSlot claims
 * it and hands it back when the command returns.
 */
#include "commands/task_commands.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/reply.h"
#include "core/app_state.h"
#include "core/data_files.h"
#include "core/json_write.h"
#include "document/new_doc.h"
#include "notes/intake.h"

namespace bw {
namespace {

constexpr const char* kNoDialogs = "file dialogs are not available";
constexpr const char* kNoUpdater = "the updater is not available";

// A missing factory and a factory that yields a null updater both give the same rejection, so
// callers can dereference a successful result without a further check.
Result<std::unique_ptr<Updater>> make_updater(const CommandServices& services) {
  if (!services.make_updater) return fail(kNoUpdater);
  Result<std::unique_ptr<Updater>> made = services.make_updater();
  if (made && *made == nullptr) return fail(kNoUpdater);
  return made;
}

// Lets the next install in when this one ends without a restart.
class InstallSlot {
 public:
  // exchange(true) returns the old value, so the slot is held only when the flag was false. Only a
  // holder clears it on destruction, so a refused second install leaves the first one's flag set.
  explicit InstallSlot(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~InstallSlot() {
    if (held_) flag_.store(false);
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

}  // namespace

void new_doc_command(const CommandServices& services, const Responder& responder) {
  if (services.dialogs == nullptr) return responder.reject(kNoDialogs);
  Result<std::optional<std::filesystem::path>> made = new_doc(*services.dialogs);
  if (!made) return responder.reject(made.error());
  // An empty optional means the dialog was dismissed: the page gets false, not an error.
  if (!made->has_value()) return responder.resolve("false");
  const SaveReport saved = set_document((*made)->native());
  if (!saved.ok()) return responder.reject(save_rejection(saved));
  responder.resolve("true");
}

void choose_doc_command(const CommandServices& services, const Responder& responder) {
  if (services.dialogs == nullptr) return responder.reject(kNoDialogs);
  std::optional<std::string> chosen = choose_doc(*services.dialogs);
  if (!chosen) return responder.resolve("false");
  const SaveReport saved = set_document(*chosen);
  if (!saved.ok()) return responder.reject(save_rejection(saved));
  responder.resolve("true");
}

void check_update_command(const CommandServices& services, const Responder& responder) {
  Result<std::unique_ptr<Updater>> updater = make_updater(services);
  if (!updater) return responder.reject(updater.error());
  Result<std::optional<UpdateOffer>> checked = (*updater)->check();
  if (!checked) return responder.reject(checked.error());
  if (!checked->has_value()) return responder.resolve("null");
  const UpdateOffer& offer = **checked;
  std::string out = "{\"version\":";
  append_json_string(out, offer.version);
  out += ",\"notes\":";
  append_json_string(out, offer.notes.value_or(""));
  out += '}';
  responder.resolve(std::move(out));
}

void install_update_command(const CommandServices& services, const Responder& responder) {
  InstallSlot slot(*services.installing);
  if (!slot.held()) return responder.reject(std::string(kUpdateDidNotInstall) + kAlreadyInstalling);
  Result<std::unique_ptr<Updater>> updater = make_updater(services);
  if (!updater) return responder.reject(updater.error());
  Result<std::optional<UpdateOffer>> checked = (*updater)->check();
  if (!checked) return responder.reject(checked.error());
  if (!checked->has_value()) return responder.reject(kNoUpdateNow);
  {
    // The restart leaves only what is on disk: no install while a save fails.
    StateGuard state = lock_state();
    const SaveReport saved = save_state(*state);
    if (!saved.ok()) return responder.reject(kUpdateDidNotInstall + saved.text());
  }
  Status installed = (*updater)->download_and_install(**checked);
  if (!installed) return responder.reject(kUpdateDidNotInstall + installed.error());
  // Without a restart service the command resolves null, and the slot's destructor then frees the
  // flag for a later install.
  if (!services.restart) return responder.resolve("null");
  services.restart();  // does not come back in the real program
}

}  // namespace bw
