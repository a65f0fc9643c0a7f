/*
 * Tests the JSON state report that the page polls, built by bw::state_report from two probes (is
 * the document open, what is the local IP) and a StateReportCache, and also reached through the
 * "state" command. The probes run before the state lock is taken, and the state is read
 * afterwards. The cache keeps the last text and its inbox entries' texts, and hands back the very
 * same shared text while nothing visible has changed. Other tests check how "linked" is derived,
 * the field order, the Writer lock file, the state revision that only writes bump, and which names
 * count as waiting messages.
 */
#include "commands/state_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "command_fixture.h"

namespace bw_test {
namespace {

using nlohmann::json;

class StateReportTest : public CommandTest {
 protected:
  // The folder the report names as box_dir; its "For Claude" subfolder is the one counted for
  // claude_waiting.
  fs::path box_dir() const { return home_ / "Documents" / "Brindlewick Box"; }
};

// The first probe ignores the document path and always gives open; the second always gives ip.
// Both are captured by value, so later changes to the arguments do not reach them.
bw::StateProbes fixed_probes(bool open, std::string ip) {
  return bw::StateProbes{[open](const std::string&) { return open; }, [ip] { return ip; }};
}

TEST_F(StateReportTest, ReportsEveryFieldInOrder) {
  const fs::path doc = root_ / "docs" / "My notes.docx";
  with_state([&](bw::AppState& s) {
    s.settings.doc = doc.string();
    s.settings.autostart = true;
    s.port = 47840;
    bw::Note a = text_note("a", "x"), b = text_note("b", "y");
    // The second batch lost all its ids to delete_notes: its notes still wait.
    s.pending = {{"Mon 1 Jan 2024, 10:00", {a, b}, {1, 2}},
                 {"Mon 1 Jan 2024, 10:05", {a, b, a}, {}}};
    // A non-empty log is enough on its own to make "linked" true in the expected reply.
    s.log = {{"Mon 1 Jan, 10:05", 3, "inbox", "In the Inbox"}};
    // The report lists the inbox newest id first, so the expected reply runs 3, 2, 1, the reverse
    // of this order.
    s.inbox = {inbox_entry(1, "one"), inbox_entry(2, "two", "My notes.docx - Mon 1 Jan, 10:06"),
               inbox_entry(3, "three")};
    // Entry three becomes a list, so its items appear in the reply while the other entries show
    // "items":[].
    s.inbox[2].note.kind = "list";
    s.inbox[2].note.items = {{"milk", true}, {"eggs", false}};
    bw::OutNote out;
    out.uid = "00112233aabbccdd";
    // Two of the three entries are marked posted, yet the expected "outbox" is 3, so posted
    // entries still count.
    s.outbox = {out, out, out};
    s.outbox[0].posted = s.outbox[1].posted = true;
  });
  const fs::path for_claude = box_dir() / "For Claude";
  // Of these, only a.md counts. The folder d.md also counts, which gives "claude_waiting":2, so
  // folders are counted along with files.
  for (const char* file : {"a.md", "b.MD", "c.md.txt", ".md"}) write_file(for_claude / file, "m");
  fs::create_directories(for_claude / "d.md");

  bw::StateReportCache cache;
  // "pending":5 is 2 + 3: every note in both batches counts, whether or not the batch still has
  // ids.
  const std::string reply = bw::state_report(fixed_probes(true, "192.168.1.20"), cache).json();
  std::string expected =
      R"({"pin":"0420","doc":")" + doc.string() +
      R"(","doc_name":"My notes.docx","port":47840,"ip":"192.168.1.20","name":"TESTPC",)"
      R"("pending":5,"in_writer":true,"autostart":true,)"
      R"("log":[{"ts":"Mon 1 Jan, 10:05","n":3,"status":"inbox","msg":"In the Inbox"}],)"
      R"("auto_add":false,"inbox":[)"
      R"({"id":3,"ts":1700000003,"received":"Tue 14 Nov, 22:13","via":"wifi","note":)"
      R"({"title":"three","kind":"list","text":"text of three","items":)"
      R"([{"t":"milk","done":true},{"t":"eggs","done":false}]},"added":""},)"
      R"({"id":2,"ts":1700000002,"received":"Tue 14 Nov, 22:13","via":"wifi","note":)"
      R"({"title":"two","kind":"text","text":"text of two","items":[]},)"
      R"("added":"My notes.docx - Mon 1 Jan, 10:06"},)"
      R"({"id":1,"ts":1700000001,"received":"Tue 14 Nov, 22:13","via":"wifi","note":)"
      R"({"title":"one","kind":"text","text":"text of one","items":[]},"added":""}],)"
      R"("version":"0.1.19","linked":true,"outbox":3,"box_dir":")" +
      box_dir().string() + R"(","claude_waiting":2,"unsaved":false})";
  // The comparison is on the exact text, so key order, escaping and number formatting all matter.
  EXPECT_EQ(reply, expected);
  EXPECT_FALSE(saved());  // reading only
}

// "linked" is true when any one of the flag, the log or the inbox says so, and false only when
// none does.
TEST_F(StateReportTest, LinkedWhenFlagLogOrInboxSaysSo) {
  struct Case {
    bool flag, log, inbox, linked;
  } cases[] = {{false, false, false, false},
               {true, false, false, true},
               {false, true, false, true},
               {false, false, true, true}};
  for (const Case& c : cases) {
    with_state([&](bw::AppState& s) {
      s.settings.linked = c.flag;
      // The state carries over between iterations, so each case first clears what an earlier case
      // set.
      s.log.clear();
      s.inbox.clear();
      if (c.log) s.log = {{"Mon 1 Jan, 10:05", 1, "out", "x"}};
      if (c.inbox) s.inbox = {inbox_entry(1, "one")};
    });
    Answer answer = call("state");
    ASSERT_TRUE(answer.resolved);
    // On failure the three inputs are printed as digits, for example 010.
    EXPECT_EQ(json::parse(*answer.resolved)["linked"], c.linked) << c.flag << c.log << c.inbox;
  }
}

TEST_F(StateReportTest, FreshInstallThroughTheDispatcher) {
  Answer answer = call("state");
  ASSERT_TRUE(answer.resolved);
  const json report = json::parse(*answer.resolved);
  std::vector<std::string> keys;
  // A plain json object sorts its keys, while ordered_json keeps the order the reply was written
  // in, which is what this list checks.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(*answer.resolved);
  for (auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pin", "doc", "doc_name", "port", "ip", "name",
                                            "pending", "in_writer", "autostart", "log", "auto_add",
                                            "inbox", "version", "linked", "outbox", "box_dir",
                                            "claude_waiting", "unsaved"}));
  EXPECT_EQ(report["doc"], "");
  EXPECT_EQ(report["doc_name"], "");
  EXPECT_EQ(report["in_writer"], false);
  EXPECT_EQ(report["linked"], false);
  EXPECT_EQ(report["log"], json::array());
  EXPECT_EQ(report["inbox"], json::array());
  EXPECT_EQ(report["pending"], 0);
  EXPECT_EQ(report["claude_waiting"], 0);
  EXPECT_EQ(report["unsaved"], false);
  EXPECT_FALSE(fs::exists(box_dir()));  // the report creates nothing
  // This runs the real network probe, so either the no-network text or a dotted IPv4 address is
  // accepted.
  const std::string ip = report["ip"];
  EXPECT_TRUE(ip == "not on a network" ||
              std::regex_match(ip, std::regex(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")))
      << ip;
}

TEST_F(StateReportTest, InWriterFollowsTheOfficeLockFile) {
  const fs::path doc = root_ / "docs" / "Plan.odt";
  write_file(doc, "not really a document");
  with_state([&](bw::AppState& s) { s.settings.doc = doc.string(); });
  EXPECT_EQ(json::parse(*call("state").resolved)["in_writer"], false);
  write_file(doc.parent_path() / ".~lock.Plan.odt#", "user");
  EXPECT_EQ(json::parse(*call("state").resolved)["in_writer"], true);
}

// The slow probes run before the lock is taken: here the document test itself takes the lock
// (it would wait forever if the report held it) and switches the document meanwhile. The
// report then answers for the document it names.
TEST_F(StateReportTest, SlowProbesRunOutsideTheLockAndStayTrueToTheDocument) {
  const std::string first = (root_ / "first.docx").string();
  const std::string second = (root_ / "second.docx").string();
  with_state([&](bw::AppState& s) { s.settings.doc = first; });
  std::vector<std::string> asked;
  // For the first document the probe switches the document from another thread and joins it. That
  // only returns because the report holds no lock while probing. The probe then claims the first
  // document is open.
  bw::StateProbes probes{
      [&](const std::string& doc) {
        asked.push_back(doc);
        if (doc == first) {
          std::thread([&] {
            with_state([&](bw::AppState& s) { s.settings.doc = second; });
          }).join();
          return true;
        }
        return false;
      },
      [&] {
        // The port changes during the IP probe, and the reply shows 9, so the state is read after
        // the probes.
        std::thread([&] { with_state([](bw::AppState& s) { s.port = 9; }); }).join();
        return std::string("10.0.0.2");
      }};
  bw::StateReportCache cache;
  const json report = json::parse(bw::state_report(probes, cache).json());
  EXPECT_EQ(report["doc"], second);
  EXPECT_EQ(report["in_writer"], false);
  EXPECT_EQ(report["port"], 9);
  // The report sees that the document changed, asks again for the second one, and reports that
  // answer (false) alongside it.
  EXPECT_EQ(asked, (std::vector<std::string>{first, second}));

  // No document: the test is not asked at all.
  with_state([&](bw::AppState& s) { s.settings.doc.clear(); });
  asked.clear();
  EXPECT_EQ(json::parse(bw::state_report(probes, cache).json())["in_writer"], false);
  EXPECT_TRUE(asked.empty());
}

// The page asks every 1.5 s and the last text is kept, with each inbox entry's text: whatever
// changes, by a command, another thread or the world outside the state, the next reply is
// exactly what a fresh build gives. While the text stays the same it is the very same shared
// text, which is how the bridge knows the page has it already.
TEST_F(StateReportTest, KeptReportFollowsEveryChange) {
  const std::string doc = (root_ / "docs" / "Plan.docx").string();
  bool open = false;
  std::string ip = "192.168.1.20";
  // Both probes capture by reference, so the "open" and "ip" changes below reach the next report.
  const bw::StateProbes probes{[&](const std::string&) { return open; }, [&] { return ip; }};
  // Runs a change on another thread and joins it, so the cache must notice writes that were not
  // made through the calling thread.
  auto on_thread = [&](std::function<void(bw::AppState&)> change) {
    std::thread([&] { with_state(change); }).join();
  };
  auto note_json = [](const std::string& title) {
    return json{{"title", title}, {"kind", "text"}, {"text", "x"}, {"items", json::array()}};
  };
  with_state([](bw::AppState& s) { s.inbox = {inbox_entry(1, "one"), inbox_entry(2, "two")}; });

  struct Change {
    const char* what;
    std::function<void()> make;
    // This must be false exactly when the report text ends up equal to the text before the change.
    bool shows = true;  // false: the report does not show it
  } changes[] = {
      {"a note comes in",
       [&] {
         call("deliver_remote", {{"notes", {note_json("three")}}});
       }},
      {"notes wait for a document",
       [&] {
         call("add_notes", {{"ids", {1}}});
       }},
      {"a note is deleted",
       [&] {
         call("delete_notes", {{"ids", {2}}});
       }},
      {"auto add",
       [&] {
         call("set_auto_add", {{"on", true}});
       }},
      {"a new PIN", [&] { call("change_pin"); }},
      {"a log line from the phone link",
       [&] { on_thread([](bw::AppState& s) { bw::push_log_line(s, 1, "claude", "m"); }); }},
      {"a note for the phone from the box",
       [&] { on_thread([](bw::AppState& s) { s.outbox.push_back(bw::OutNote{"aa"}); }); }},
      {"the outbox posted",
       [&] {
         // Posting leaves the outbox count as it was, so the reply text does not move.
         call("outbox_posted", {{"uids", {"aa"}}});
       },
       false},
      {"the port", [&] { on_thread([](bw::AppState& s) { s.port = 47841; }); }},
      {"a document chosen", [&] { with_state([&](bw::AppState& s) { s.settings.doc = doc; }); }},
      {"the waiting notes written", [&] { on_thread([](bw::AppState& s) { s.pending.clear(); }); }},
      {"the document opened in Writer", [&] { open = true; }},
      {"a message for Claude", [&] { write_file(box_dir() / "For Claude" / "m.md", "m"); }},
      {"the network", [&] { ip = "10.0.0.7"; }},
      {"a change that changes nothing", [&] { with_state([](bw::AppState&) {}); }, false},
      {"a note goes into the document",
       [&] {
         on_thread([](bw::AppState& s) { s.inbox.front().added = "Plan.docx - Mon 1 Jan"; });
       }},
      {"a deleted note's id comes back with another note",
       [&] {
         // The same id now carries another note, so the kept entry text must not be reused on the
         // id alone.
         on_thread([](bw::AppState& s) {
           const std::uint64_t id = s.inbox.back().id;
           s.inbox.pop_back();
           s.inbox.push_back(inbox_entry(id, "another"));
         });
       }},
      {"a note changed in place",
       [&] { on_thread([](bw::AppState& s) {
               // The entry stays in place with the same id and only its items change.
               s.inbox.back().note.items = {{"milk", true}};
             }); }},
      {"two notes with one id",
       [&] {
         // Two entries now share one id, which the kept texts must tell apart.
         on_thread(
             [](bw::AppState& s) { s.inbox.push_back(inbox_entry(s.inbox.front().id, "twin")); });
       }},
      {"the twin goes", [&] { on_thread([](bw::AppState& s) { s.inbox.pop_back(); }); }},
      {"the notes in another order",
       [&] { on_thread([](bw::AppState& s) { std::swap(s.inbox.front(), s.inbox.back()); }); }},
      {"every note deleted",
       [&] {
         call("delete_notes", {{"ids", {1, 2, 3}}});
       }},
  };
  bw::StateReportCache cache;
  for (const Change& change : changes) {
    // Taken from the long-lived cache before the change, as the page would have it.
    const bw::ReplyText before = bw::state_report(probes, cache);
    change.make();
    // A new cache builds the report from nothing, giving the reference text.
    bw::StateReportCache fresh;
    const std::string expected = bw::state_report(probes, fresh).json();
    const bw::ReplyText kept = bw::state_report(probes, cache);
    EXPECT_EQ(kept.json(), expected) << change.what;
    EXPECT_EQ(before.json() != expected, change.shows) << change.what;
    // The shared text is the same object exactly when nothing visible changed. For "a change that
    // changes nothing" the revision moves but the text, and so the object, stays.
    EXPECT_EQ(kept.shared() == before.shared(), !change.shows) << change.what;
    const bw::ReplyText again = bw::state_report(probes, cache);
    // A second poll with no change in between returns the same shared text.
    EXPECT_EQ(again.shared(), kept.shared()) << change.what;
  }
}

// Reading does not count as a change, so the page's polls and the workers' idle passes leave
// the kept report in place; every hold for writing counts, changed or not.
TEST_F(StateReportTest, ReadingLeavesTheStateUnchanged) {
  auto revision = [] { return bw::read_state().revision(); };
  const std::uint64_t start = revision();
  // Read-only commands, including repeated "state" polls, must not bump the revision.
  for (const char* name : {"state", "relay_info", "outbox_info", "state"}) {
    ASSERT_TRUE(call(name).resolved) << name;
  }
  EXPECT_EQ(revision(), start);
  // An empty write still counts: the revision goes up by exactly one.
  with_state([](bw::AppState&) {});
  EXPECT_EQ(revision(), start + 1);
}

// Only a lower-case ".md" ending counts, and it needs at least one character before it. So ".md"
// fails and "..md" passes, while "a.md " with its trailing space fails.
TEST(ClaudeWaitingCount, CountsExactlyLowerCaseMd) {
  struct Case {
    const char* name;
    bool counts;
  } cases[] = {{"a.md", true},   {"b.MD", false},     {"c.md.txt", false},
               {".md", false},   {"..md", true},      {"md", false},
               {"x.mdx", false}, {"note.2.md", true}, {"a.md ", false}};
  for (const Case& c : cases) EXPECT_EQ(bw::has_md_extension(c.name), c.counts) << c.name;
  // A folder that does not exist counts as zero rather than failing.
  EXPECT_EQ(bw::count_md_entries("/nonexistent/For Claude"), 0u);
}

}  // namespace
}  // namespace bw_test
