/*
 * Tests the self-updater against a Python HTTP server started as a child process. The server
 * serves a site folder, a minisign key pair is made for each test, and the installed program sits
 * alone in its own folder. Each test writes manifest.json and signed packages into the site,
 * builds an updater from settings(), calls check() to get an UpdateOffer and then
 * download_and_install() to replace the program. set_mode switches the server to error, hanging or
 * slow answers. After any refused update, expect_program_untouched confirms that the bytes, the
 * inode and a one-entry install folder are all unchanged. Members are declared in the order their
 * folders must exist, so key_ and server_ come last.
 */
#include "platform/self_updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/scoped_env.h"
#include "platform/elf_program.h"
#include "platform/update_manifest.h"
#include "platform/update_test_support.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::program_file;
using test::read_file;
using test::write_file;

// Creates the folder with its parents and returns it, so that it can be used in member
// initializers.
fs::path made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

// A stand-in update server serving `site`, a throw-away key, and an installed program file.
class SelfUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // port_ stays 0 when the server did not print its "PORT n" line.
    ASSERT_GT(server_.port(), 0) << "the stand-in update server did not start";
    write_file(exe_, old_program_);
    fs::permissions(exe_, fs::perms(0755));
    // Kept so the tests can tell a replaced file, which has a new inode, from one rewritten in
    // place.
    old_inode_ = inode(exe_);
  }

  static ino_t inode(const fs::path& p) {
    struct stat st {};
    // A failed stat gives 0.
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Puts a package in the site and returns its signature, made for `version` on this system.
  std::string publish(const std::string& name, const std::string& bytes,
                      const std::string& version = "0.1.20") {
    // Signs with the trusted comment that release_comment makes for `version` and linux-x86_64,
    // which is the comment the updater checks against the offer.
    return publish_signed_as(name, bytes, release_comment(version, "linux-x86_64"));
  }
  std::string publish_signed_as(const std::string& name, const std::string& bytes,
                                const std::string& trusted_comment) {
    write_file(site_ / name, bytes);
    // Returns the base64 of the .minisig file that minisign writes next to the package.
    return key_.sign(site_ / name, trusted_comment);
  }

  void write_manifest(const std::string& version, const nlohmann::json& notes,
                      const std::string& package, const std::string& signature,
                      const std::string& platform = "linux-x86_64") {
    nlohmann::json m{
        {"version", version},
        {"platforms",
         {{platform, {{"url", "{origin}/packages/" + package}, {"signature", signature}}}}}};
    // Passing a discarded value leaves out the "notes" key entirely, which is different from an
    // empty string.
    if (!notes.is_discarded()) m["notes"] = notes;
    write_file(site_ / "manifest.json", m.dump());
  }

  // current_version is 0.1.19, so a manifest at 0.1.20 or later is offered. Loopback http is
  // allowed because the test server speaks plain http on 127.0.0.1.
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoint = server_.origin() + "/updates/brindlewick-pc.json";
    s.key = *read_minisign_key(key_.configured());
    s.current_version = "0.1.19";
    s.executable = exe_;
    s.platform = "linux-x86_64";
    // Far beyond what any answer of the stand-in takes, even on a loaded machine; the cases of
    // a time-out set their own.
    for (FetchLimits* l : {&s.manifest_limits, &s.package_limits}) {
      l->allow_loopback_http = true;
      l->connect_timeout = std::chrono::seconds(60);
      l->total_timeout = std::chrono::seconds(120);
    }
    // 64 KiB for the manifest and 1 MiB (1048576 bytes) for a package; the 200000-byte package of
    // the first test fits under that cap.
    s.manifest_limits.max_bytes = 64 * 1024;
    s.package_limits.max_bytes = 1 << 20;
    return s;
  }

  void expect_program_untouched() {
    EXPECT_EQ(read_file(exe_), old_program_);
    EXPECT_EQ(inode(exe_), old_inode_);
    // The program is the only entry, so no temporary or backup file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 1)
        << "a temporary file was left next to the program";
  }

  const std::string old_program_ = program_file("the installed program");
  test::TempFolder dir_;
  fs::path site_ = made(dir_.path() / "site");
  fs::path install_ = made(dir_.path() / "install");
  fs::path exe_ = install_ / "brindlewick-pc";
  ino_t old_inode_ = 0;
  test::ThrowawayKey key_{made(dir_.path() / "keys")};
  test::StandInUpdateServer server_{site_};
};

TEST_F(SelfUpdaterTest, InstallsTheVerifiedPackageInPlaceOfTheProgram) {
  const std::string package = program_file("new program " + std::string(200000, 'x'));
  write_manifest("0.1.100", "Faster relay", "bw-0.1.100",
                 publish("bw-0.1.100", package, "0.1.100"));
  auto updater = make_self_updater(settings());

  // A running program keeps the file it was started from.
  const int running = ::open(exe_.c_str(), O_RDONLY | O_CLOEXEC);
  Result<std::optional<UpdateOffer>> offer = updater->check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.1.100");
  EXPECT_EQ((*offer)->notes, "Faster relay");

  Status installed = updater->download_and_install(**offer);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(exe_), package);
  EXPECT_NE(inode(exe_), old_inode_);
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 1);
  // Asks for one byte more than the old program has; getting exactly its size back shows the old
  // file kept both its length and its bytes.
  std::string seen_by_running(old_program_.size() + 1, '\0');
  EXPECT_EQ(::pread(running, seen_by_running.data(), seen_by_running.size(), 0),
            static_cast<ssize_t>(old_program_.size()));
  seen_by_running.pop_back();
  EXPECT_EQ(seen_by_running, old_program_);
  ::close(running);

  // The server logs each request's path and Accept header: exactly one manifest fetch and one
  // package fetch, in that order.
  const auto seen = nlohmann::json::parse(server_.requests());
  EXPECT_EQ(seen, nlohmann::json::parse(
                      R"([["/updates/brindlewick-pc.json","application/json"],
                          ["/packages/bw-0.1.100","application/octet-stream"]])"));
}

TEST_F(SelfUpdaterTest, OffersOnlyANewerVersion) {
  const std::string sig = publish("p", program_file("p"));
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"0.1.19", false}, {"0.1.9", false},   {"0.1.20-rc.1", true}, {"0.1.19-rc.9", false},
               {"0.1.100", true}, {"0.0.999", false}, {"1.0.0", true}};
  for (const Case& c : cases) {
    // Only check() runs here, so the same signature serves every case and no package is fetched.
    write_manifest(c.version, nlohmann::json::value_t::discarded, "p", sig);
    Result<std::optional<UpdateOffer>> offer = make_self_updater(settings())->check();
    ASSERT_TRUE(offer.ok()) << c.version << ": " << offer.error();
    EXPECT_EQ(offer->has_value(), c.offered) << c.version;
    if (offer->has_value()) {
      // When the manifest has no notes key, the offer has no notes.
      EXPECT_EQ((*offer)->notes, std::nullopt);
    }
  }
}

TEST_F(SelfUpdaterTest, ABadManifestGivesTheOneTextAndInstallsNothing) {
  // Every cause below must end in the same kNoReleaseJson text and leave the program as it was.
  write_manifest("0.1.100", "notes", "p", publish("p", program_file("p"), "0.1.100"));
  struct Case {
    const char* what;
    std::string mode;
    std::function<void(UpdaterSettings&)> change;
  } cases[] = {
      {"error status", "manifest-error", nullptr},
      {"not JSON", "manifest-not-json", nullptr},
      {"bad version", "manifest-bad-version", nullptr},
      {"hangs", "manifest-hang",
       [](UpdaterSettings& s) { s.manifest_limits.total_timeout = std::chrono::seconds(1); }},
      {"refused connection", "ok",
       [](UpdaterSettings& s) {
         // The endpoint points at a loopback port that no one listens on.
         s.endpoint = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/updates/x.json";
       }},
      {"over the size cap", "ok", [](UpdaterSettings& s) { s.manifest_limits.max_bytes = 40; }},
      {"plain http where it is not allowed", "ok",
       [](UpdaterSettings& s) { s.manifest_limits.allow_loopback_http = false; }},
  };
  for (const Case& c : cases) {
    server_.set_mode(c.mode);
    UpdaterSettings s = settings();
    if (c.change) c.change(s);
    const auto start = std::chrono::steady_clock::now();
    Result<std::optional<UpdateOffer>> offer = make_self_updater(std::move(s))->check();
    ASSERT_FALSE(offer.ok()) << c.what;
    EXPECT_EQ(offer.error(), kNoReleaseJson) << c.what;
    // A hanging server answers nothing for minutes: the check gave up by its own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100)) << c.what;
  }
  expect_program_untouched();
}

TEST_F(SelfUpdaterTest, AFailedOrUntrustedDownloadLeavesTheProgramAsItWas) {
  const std::string package = program_file("new " + std::string(5000, 'n'));
  const std::string good_sig = publish("good", package);
  // Byte 4000 lies inside the run of 'n's, because the 64-byte header and "new " take only 68
  // bytes; it becomes '!', so the signature no longer matches.
  write_file(site_ / "tampered", package.substr(0, 4000) + "!" + package.substr(4001));
  test::TempFolder other_dir;
  // A second key pair; a signature made with it has to be refused as coming from another key.
  test::ThrowawayKey other_key(other_dir.path());
  const std::string script_sig = publish("script", "#!/bin/sh\nrm -rf ~\n");
  // BW_ELF_OBJECT is an ELF file that is not an executable, so even though it is validly signed it
  // is refused as "an object file".
  const std::string object_sig = publish("object", read_file(BW_ELF_OBJECT));

  struct Case {
    const char* what;
    std::string mode;
    std::string package;
    std::string signature;
    std::function<void(UpdaterSettings&)> change;
    std::string error;
  } cases[] = {
      {"error status", "package-error", "good", good_sig, nullptr,
       "Download request failed with status: 404"},
      {"no such package", "ok", "missing", good_sig, nullptr,
       "Download request failed with status: 404"},
      {"tampered package", "ok", "tampered", good_sig, nullptr, kSignatureMismatch},
      {"another key", "ok", "good", other_key.sign(site_ / "good"), nullptr, kOtherKey},
      {"signed script", "ok", "script", script_sig, nullptr,
       std::string(kNotAProgram) + ": it is not an ELF file"},
      {"signed object file", "ok", "object", object_sig, nullptr,
       std::string(kNotAProgram) + ": it is an object file"},
      {"over the size cap", "ok", "good", good_sig,
       [](UpdaterSettings& s) { s.package_limits.max_bytes = 4096; },
       "Download request failed: the answer is larger than 4096 bytes"},
      {"hangs", "package-hang", "good", good_sig,
       [](UpdaterSettings& s) { s.package_limits.total_timeout = std::chrono::seconds(1); },
       "Download request failed: Operation timed out"},
  };
  for (const Case& c : cases) {
    server_.set_mode(c.mode);
    UpdaterSettings s = settings();
    if (c.change) c.change(s);
    auto updater = make_self_updater(std::move(s));
    // Offers are built directly, without check(). Version 0.1.20 matches the comment that
    // publish() signs by default, so only the case's own fault can cause the failure.
    UpdateOffer offer{"0.1.20", std::nullopt, server_.origin() + "/packages/" + c.package,
                      c.signature};
    Status installed = updater->download_and_install(offer);
    ASSERT_FALSE(installed.ok()) << c.what;
    // Only the start of the error is fixed; more detail may follow it.
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.what << ": " << installed.error();
    expect_program_untouched();
  }
}

// A package that stops coming, comes a byte at a time, or in bursts that average less than the
// floor is given up by the rate over the last window, long before the whole transfer's limit; one
// that comes slowly but steadily is installed.
TEST_F(SelfUpdaterTest, ADownloadBelowTheFloorEndsAndASlowOneFinishes) {
  // 40000 bytes plus the header, so a steady slow stream takes a while but stays above the floor.
  const std::string package = program_file(std::string(40000, 's'));
  const std::string sig = publish("p", package);
  const std::string too_slow =
      "Download request failed: the transfer was too slow - less than 1024 bytes a second came "
      "over the last 3 seconds";
  struct Case {
    std::string mode;
    bool installs;
  } cases[] = {
      {"package-stall", false},
      {"package-trickle", false},
      // 6 KiB every 7 s: libcurl's own check, which averages over a few seconds and starts again
      // after every burst, would have let this run to its end.
      {"package-bursts&bytes=6144&every=7", false},
      {"package-slow", true},
  };
  for (const Case& c : cases) {
    server_.set_mode(c.mode);
    UpdaterSettings s = settings();
    // With a 10-minute total limit, only the floor of 1024 bytes a second, measured over 3
    // seconds, can end these transfers.
    s.package_limits.total_timeout = std::chrono::minutes(10);
    s.package_limits.low_speed_bytes_per_second = 1024;
    s.package_limits.low_speed_window = std::chrono::seconds(3);
    const auto start = std::chrono::steady_clock::now();
    // Installing an offer of 0.1.20 matches the comment publish() signed with, so the package
    // signature is valid.
    Status installed = make_self_updater(std::move(s))
                           ->download_and_install(UpdateOffer{
                               "0.1.20", std::nullopt, server_.origin() + "/packages/p", sig});
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.installs) {
      EXPECT_TRUE(installed.ok()) << c.mode << ": " << installed.error();
      EXPECT_EQ(read_file(exe_), package);
    } else {
      ASSERT_FALSE(installed.ok()) << c.mode;
      EXPECT_EQ(installed.error(), too_slow) << c.mode;
      // Never before a whole window has passed.
      EXPECT_GE(took, std::chrono::seconds(3)) << c.mode;
      expect_program_untouched();
    }
  }
}

// The signature's trusted comment must name exactly the offered version and this system: an
// older signed package offered as a newer version, or one signed for another system, is refused.
TEST_F(SelfUpdaterTest, APackageSignedForAnotherReleaseIsRefused) {
  const std::string package = program_file("an older release");
  // Over 0.1.19, the manifest offers 0.1.99; the signature's trusted comment must equal this exact
  // text.
  const std::string offered = "brindlewick-pc 0.1.99 linux-x86_64";
  for (const std::string& comment : {
           // Each comment differs from the offer in one way: version, system, missing system,
           // name, letter case, an extra space, a "v" prefix, a build part, or a longer version
           // that begins with the same digits.
           std::string("brindlewick-pc 0.1.19 linux-x86_64"),  // a rollback
           std::string("brindlewick-pc 0.1.99 linux-aarch64"),
           std::string("brindlewick-pc 0.1.99"),  // the form without the system
           std::string("other-program 0.1.99 linux-x86_64"),
           std::string("Brindlewick-pc 0.1.99 linux-x86_64"),
           std::string("brindlewick-pc 0.1.99 linux-x86_64 "),
           std::string("brindlewick-pc  0.1.99 linux-x86_64"),
           std::string("brindlewick-pc v0.1.99 linux-x86_64"),
           std::string("brindlewick-pc 0.1.99+build.7 linux-x86_64"),
           std::string("brindlewick-pc 0.1.990 linux-x86_64"),
           std::string("timestamp:1700000000\tfile:brindlewick-pc"),  // minisign's default
       }) {
    // The comment is signed over the same package bytes each time, so the signature itself
    // verifies and only the comment can cause the refusal.
    write_manifest("0.1.99", "", "p", publish_signed_as("p", package, comment));
    auto updater = make_self_updater(settings());
    Result<std::optional<UpdateOffer>> offer = updater->check();
    ASSERT_TRUE(offer.ok() && offer->has_value()) << comment;
    Status installed = updater->download_and_install(**offer);
    ASSERT_FALSE(installed.ok()) << comment;
    // The error quotes both the signed comment and the expected one.
    EXPECT_EQ(installed.error(), std::string(kSignedForAnotherRelease) + "it names \"" + comment +
                                     "\", the offer is \"" + offered + "\"");
    expect_program_untouched();
  }
  // The version as the manifest writes it, build part and all.
  write_manifest("0.1.99+build.7", "", "p",
                 publish_signed_as("p", package, "brindlewick-pc 0.1.99+build.7 linux-x86_64"));
  auto updater = make_self_updater(settings());
  Result<std::optional<UpdateOffer>> offer = updater->check();
  ASSERT_TRUE(offer.ok() && offer->has_value());
  Status installed = updater->download_and_install(**offer);
  EXPECT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(exe_), package);
}

TEST_F(SelfUpdaterTest, AnOfferWithoutAPackageForThisSystemIsAnError) {
  // The manifest lists only windows-x86_64.
  write_manifest("0.1.20", "", "p", publish("p", program_file("p")), "windows-x86_64");
  // A newer version with no package for this system is an error, not "no update".
  Result<std::optional<UpdateOffer>> offer = make_self_updater(settings())->check();
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error(), "The update 0.1.20 has no package for linux-x86_64");
}

// The configured updater: the maker's server and the key come from the build, and only a test
// build lets the environment replace them.
TEST_F(SelfUpdaterTest, TheConfiguredUpdaterFollowsTheBuild) {
  // The real updater configuration is read from the source tree's config/app.json.
  const auto app =
      nlohmann::ordered_json::parse(read_file(std::string(BW_SOURCE_DIR) + "/config/app.json"));
  const auto& config = app.at("plugins").at("updater");
  write_manifest("0.1.20", "n", "p", publish("p", program_file("p")));
  ScopedEnv env;
  env.set("BRINDLEWICK_SERVER", server_.origin());
  // An unreadable key in the environment.
  env.set("BRINDLEWICK_UPDATE_PUBKEY", "not a key");
#ifdef BRINDLEWICK_TEST_BUILD
  // In a test build the environment overrides the build's key, so the bad key is refused with
  // kBadUpdateKey.
  auto refused = make_configured_updater(config, "0.1.19", exe_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kBadUpdateKey);
  // With the per-test key and the test server's origin, the whole check and install goes through
  // the test server.
  env.set("BRINDLEWICK_UPDATE_PUBKEY", key_.configured());
  auto updater = make_configured_updater(config, "0.1.19", exe_);
  ASSERT_TRUE(updater.ok()) << updater.error();
  Result<std::optional<UpdateOffer>> offer = (*updater)->check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_TRUE((*updater)->download_and_install(**offer).ok());
  EXPECT_EQ(read_file(exe_), program_file("p"));
#else
  // The shipped build ignores both variables: its own key reads, and its server is not ours.
  auto updater = make_configured_updater(config, "0.1.19", exe_);
  ASSERT_TRUE(updater.ok()) << updater.error();
  // Making the updater sent nothing to the test server.
  EXPECT_EQ(nlohmann::json::parse(server_.requests()), nlohmann::json::array());
#endif
  nlohmann::ordered_json two = config;
  // A configuration with a second endpoint is refused.
  two["endpoints"].push_back("https://elsewhere.example/updates/brindlewick-pc.json");
  EXPECT_FALSE(make_configured_updater(two, "0.1.19", exe_).ok());
}

}  // namespace
}  // namespace bw
