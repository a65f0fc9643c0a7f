/*
 * Tests the phone link's request helpers and its HTTP routes against a running server. Two pure
 * helpers are checked with tables of inputs: split_target, which splits a request target, and
 * query_value, which picks a value from a query. The fixture tests start a server, send requests
 * through ask or round_trip, then read the shared state under lock_state and the files in
 * data_dir_ to see what each route changed. They cover /hello, /outbox, /outbox_ack and /notes,
 * along with the PIN gate, the 404 reply and the OPTIONS reply that come before any route.
 */
#include "phone_link/phone_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/app_state.h"
#include "phone_link/phone_bodies.h"
#include "phone_link/phone_link_fixture.h"
#include "support/failing_file_system.h"

namespace bw::testing {
namespace {

// Only the first '?' splits, so later ones stay in the query, and percent escapes are kept as
// sent: "/a%2Fb/?k=%31" gives path "/a%2Fb/" and query "k=%31". With no '?' the query is empty,
// and a leading '?' leaves the path empty.
TEST(SplitTarget, SplitsAtFirstQuestionMarkWithoutDecoding) {
  struct Case {
    std::string_view target, path, query;
  };
  for (const Case& c : std::vector<Case>{
           {"/hello", "/hello", ""},
           {"/hello?", "/hello", ""},
           {"/hello?k=1?2", "/hello", "k=1?2"},
           {"/a%2Fb/?k=%31", "/a%2Fb/", "k=%31"},
           {"?k=1", "", "k=1"},
       }) {
    TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

// The first '&' piece that is exactly the key followed by '=' wins, even when its value is empty,
// so "k=&k=1234" yields "". Matching is case-sensitive, a bare "k" without '=' is passed over, and
// "kk=1" does not match "k". Only the first '=' separates, so "k=a=b" gives "a=b", and values come
// back undecoded.
TEST(QueryValue, FirstPieceWithKeyAndEqualsWins) {
  struct Case {
    std::string_view query, key, value;
  };
  for (const Case& c : std::vector<Case>{
           {"", "k", ""},
           {"k=1234", "k", "1234"},
           {"a=1&k=1234", "k", "1234"},
           {"k=1234&k=9999", "k", "1234"},
           {"k=&k=1234", "k", ""},
           {"K=1234", "k", ""},
           {"k&k=1234", "k", "1234"},
           {"kk=1&k=2", "k", "2"},
           {"&&k=12%33", "k", "12%33"},
           {"k=a=b", "k", "a=b"},
           {"ids=a,b&k=1", "ids", "a,b"},
       }) {
    EXPECT_EQ(query_value(c.query, c.key), c.value) << c.query;
  }
}

// Each test gets a started server; linked reads the settings flag that the first right PIN sets,
// under the state lock.
class PhoneRoutesTest : public PhoneLinkTest {
 protected:
  void SetUp() override {
    PhoneLinkTest::SetUp();
    start_server();
  }
  bool linked() { return lock_state()->settings.linked; }
};

// The PIN is the first k value, compared with "1234" byte for byte and without decoding, so
// "12%334" is refused although it would decode to "1234". The check runs before routing, so an
// unknown path with a wrong PIN gets 401 and not 404.
TEST_F(PhoneRoutesTest, PinIsTheFirstKValueComparedUndecoded) {
  struct Case {
    std::string_view target;
    int status;
  };
  // Each row on a fresh server, so that wrong PINs of earlier rows do not throttle later ones.
  for (const Case& c : std::vector<Case>{
           {"/hello", 401},
           {"/hello?x=1", 401},
           {"/hello?k=1234", 200},
           {"/hello?a=1&k=1234", 200},
           {"/hello?k=1234&k=0000", 200},
           {"/hello?k=&k=1234", 401},
           {"/hello?K=1234", 401},
           {"/hello?k=12%334", 401},
           {"/hello?k=12345", 401},
           {"/hello?k=123", 401},
           {"/nowhere?k=0000", 401},
       }) {
    stop_server();
    start_server();
    Answer answer = ask("GET", c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    // Every refusal has the same body, whether k is missing or wrong.
    if (c.status == 401) {
      EXPECT_EQ(answer.body,
                R"({"error":"Wrong PIN - check the PIN in Brindlewick on the PC","ok":false})");
    }
  }
}

// Routing matches the undecoded path exactly and ignores the method, so POST /hello and DELETE
// /outbox reach their handlers. A changed case, a trailing slash or an escaped letter such as
// "%6F" gives 404, and extra query pieces next to k do no harm.
TEST_F(PhoneRoutesTest, RoutesByExactPathWhateverTheMethod) {
  struct Case {
    std::string_view method, target;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/hello?k=1234&extra=1", 200},
           {"POST", "/hello?k=1234", 200},
           {"DELETE", "/outbox?k=1234", 200},
           {"GET", "/outbox_ack?k=1234", 200},
           {"GET", "/Hello?k=1234", 404},
           {"GET", "/hello/?k=1234", 404},
           {"GET", "/hell%6F?k=1234", 404},
           {"GET", "/?k=1234", 404},
           {"PUT", "/notes/?k=1234", 404},
       }) {
    Answer answer = ask(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(answer.body, R"({"error":"not found","ok":false})");
    }
  }
}

// Compares whole replies, with the Date value replaced by without_date to match "Date: -", so
// header order and Content-Length are both checked: 32, 11 and 73 are the byte lengths of the
// three JSON bodies. The 204 reply to OPTIONS has neither a Content-Length nor a body.
TEST_F(PhoneRoutesTest, AnswersCarryTheFourHeadersInOrderByteForByte) {
  const std::string headers =
      "Content-Type: application/json; charset=utf-8\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n";
  struct Case {
    std::string request, answer;
  };
  for (const Case& c : std::vector<Case>{
           {request("OPTIONS", "/anything"),
            "HTTP/1.1 204 No Content\r\n" + headers + "Date: -\r\nConnection: close\r\n\r\n"},
           {request("GET", "/nope?k=1234"),
            "HTTP/1.1 404 Not Found\r\n" + headers +
                "Content-Length: 32\r\nDate: -\r\nConnection: close\r\n\r\n"
                R"({"error":"not found","ok":false})"},
           {request("GET", "/outbox_ack?k=1234"),
            "HTTP/1.1 200 OK\r\n" + headers +
                "Content-Length: 11\r\nDate: -\r\nConnection: close\r\n\r\n"
                R"({"ok":true})"},
           {request("GET", "/hello?k=9"),
            "HTTP/1.1 401 Unauthorized\r\n" + headers +
                "Content-Length: 73\r\nDate: -\r\nConnection: close\r\n\r\n"
                R"({"error":"Wrong PIN - check the PIN in Brindlewick on the PC","ok":false})"},
       }) {
    EXPECT_EQ(without_date(round_trip(port_, c.request)), c.answer);
  }
}

// OPTIONS is answered before the PIN is looked at, even when the target holds the right PIN, so
// linked stays false and nothing is saved.
TEST_F(PhoneRoutesTest, OptionsIsAnsweredWithoutPinAndChangesNothing) {
  for (std::string_view target : {"/hello", "/notes?k=1234", "/x?k=0"}) {
    EXPECT_EQ(ask("OPTIONS", target).status, 204) << target;
  }
  EXPECT_FALSE(linked());
  EXPECT_FALSE(saved());
}

// A wrong PIN changes nothing. The first right PIN sets linked and writes settings.json even on an
// unknown route. Once settings.json is removed, a second right PIN does not write it again,
// because linked is already true.
TEST_F(PhoneRoutesTest, RightPinMarksLinkedOnceAndSavesOnlyThen) {
  EXPECT_EQ(ask("GET", "/hello?k=4321").status, 401);
  EXPECT_FALSE(linked());
  EXPECT_FALSE(saved());

  EXPECT_EQ(ask("GET", "/not-a-route?k=1234").status, 404);
  EXPECT_TRUE(linked());
  ASSERT_TRUE(saved());
  EXPECT_NE(file_text("settings.json").find("\"linked\": true"), std::string::npos);

  std::filesystem::remove(data_dir_ / "settings.json");
  EXPECT_EQ(ask("GET", "/hello?k=1234").status, 200);
  EXPECT_FALSE(saved());
}

// doc is only the file name of settings.doc, with its quotes escaped for JSON; name and the relay
// fields come from the fixture. claude turns true once a claude-chat.on file exists in the parent
// folder of for_claude().
TEST_F(PhoneRoutesTest, HelloTellsNameDocumentAndRelay) {
  lock_state()->settings.doc = "/home/u/Documents/Plan \"B\".docx";
  Answer answer = ask("GET", "/hello?k=1234");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"claude":false,"doc":"Plan \"B\".docx","name":"TESTPC","ok":true,)"
                         R"("relay":{"box":"b0","key":"k0","out":"o0","url":")" +
                             relay_mailbox_url() + "\"}}");
  EXPECT_TRUE(relay_mailbox_url().ends_with("/api/notes.php"));

  std::filesystem::create_directories(for_claude().parent_path());
  std::ofstream(for_claude().parent_path() / "claude-chat.on") << "";
  EXPECT_TRUE(ask("GET", "/hello?k=1234").body.starts_with(R"({"claude":true,)"));
}

// Every queued record is returned in order, with keys sorted alphabetically at each level. A
// default note comes out as empty strings and an empty items list. Reading the outbox removes
// nothing from it.
TEST_F(PhoneRoutesTest, OutboxIsSentWholeAndKept) {
  OutNote a;
  a.uid = "00000000000000aa";
  a.ts = 1700000000;
  a.note = {"Shop", "list", "", {{"milk", true}}};
  OutNote b;
  b.uid = "00000000000000bb";
  b.ts = 5;
  b.posted = true;
  b.claude = true;
  lock_state()->outbox = {a, b};

  Answer answer = ask("POST", "/outbox?k=1234");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"items":[{"claude":false,"note":{"items":[{"done":true,"t":"milk"}],"kind":"list",)"
            R"("text":"","title":"Shop"},"posted":false,"ts":1700000000,"uid":"00000000000000aa"},)"
            R"({"claude":true,"note":{"items":[],"kind":"","text":"","title":""},"posted":true,)"
            R"("ts":5,"uid":"00000000000000bb"}],"ok":true})");
  EXPECT_EQ(lock_state()->outbox.size(), 2u);
}

// ids is an undecoded comma list of uids. The "%2C" piece matches no record and is ignored, while
// cc and aa are removed whatever order they are listed in. The one remaining record is written to
// outbox.json.
TEST_F(PhoneRoutesTest, OutboxAckRemovesNamedRecordsAndSaves) {
  OutNote a, b, c;
  a.uid = "00000000000000aa";
  b.uid = "00000000000000bb";
  c.uid = "00000000000000cc";
  lock_state()->outbox = {a, b, c};
  lock_state()->settings.linked = true;  // so that only the acknowledgement saves

  Answer answer = ask("GET", "/outbox_ack?ids=00000000000000cc,%2C,00000000000000aa&k=1234");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  auto outbox = lock_state()->outbox;
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].uid, "00000000000000bb");
  EXPECT_NE(file_text("outbox.json").find("00000000000000bb"), std::string::npos);
}

// post_notes sends a body to /notes with the right PIN. messages_for_claude counts the .md files
// in for_claude().
class NotesRouteTest : public PhoneRoutesTest {
 protected:
  Answer post_notes(std::string_view body) { return ask("POST", "/notes?k=1234", body); }
  std::size_t messages_for_claude() const {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(for_claude())) {
      files += entry.path().extension() == ".md";
    }
    return files;
  }
};

// Bodies with neither a notes nor a claude key are taken as an empty upload. This includes a
// top-level array and bodies with only unknown keys. Each gets 200 with "Nothing to send", and
// neither the log nor the inbox gains an entry.
TEST_F(NotesRouteTest, EmptyUploadSendsNothingAndLogsNothing) {
  // An unknown key's value is dropped however deep it nests (here a million levels, 2 MB).
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  for (std::string body : {std::string("{}"), std::string("[]"),
                           std::string(" {\"other\":[1,{\"x\":null}]} "), "{\"x\":" + deep + "}"}) {
    Answer answer = post_notes(body);
    EXPECT_EQ(answer.status, 200) << body.substr(0, 40);
    EXPECT_EQ(answer.body, R"({"msg":"Nothing to send","ok":true,"queued":false})");
  }
  auto state = lock_state();
  EXPECT_TRUE(state->log.empty());
  EXPECT_TRUE(state->inbox.empty());
}

// Notes are appended to the inbox in upload order and marked via "wifi", and the whole upload gets
// one log entry, not one per note. This reply keeps the field order ok, queued, msg, doc instead
// of sorting it, and doc is empty when settings.doc is unset.
TEST_F(NotesRouteTest, NotesGoToTheInboxAndTheReplyKeepsItsFieldOrder) {
  Answer answer = post_notes(R"({"notes":[{"title":"a"},{"title":"b","kind":"text"}]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"ok":true,"queued":false,"msg":"Sent - in the Inbox on TESTPC","doc":""})");
  auto state = lock_state();
  ASSERT_EQ(state->inbox.size(), 2u);
  EXPECT_EQ(state->inbox[0].note.title, "a");
  EXPECT_EQ(state->inbox[1].via, "wifi");
  ASSERT_EQ(state->log.size(), 1u);
  EXPECT_EQ(state->log[0].status, "inbox");
}

// Twelve uploads of two notes each are sent at once from different source addresses. Each upload's
// notes must land as one step: ids 1 to 24 with no gaps, and each "pN-a" directly followed by its
// "pN-b".
TEST_F(NotesRouteTest, UploadsAtTheSameTimeAreAllTakenOnceInTurn) {
  constexpr int kPhones = 12;
  std::vector<int> statuses(kPhones);
  std::vector<std::thread> phones;
  for (int p = 0; p < kPhones; ++p) {
    phones.emplace_back([&, p] {
      std::string source = "127.0.1." + std::to_string(p + 1);
      std::string tag = "p" + std::to_string(p);
      std::string body = R"({"notes":[{"title":")" + tag + R"(-a"},{"title":")" + tag + R"(-b"}]})";
      statuses[p] =
          parse_answer(round_trip(port_, request("POST", "/notes?k=1234", body), source.c_str()))
              .status;
    });
  }
  for (auto& phone : phones) phone.join();
  for (int p = 0; p < kPhones; ++p) EXPECT_EQ(statuses[p], 200) << "phone " << p;

  // Every note once, ids counting up without gaps, each upload's two notes side by side.
  auto state = lock_state();
  ASSERT_EQ(state->inbox.size(), 2u * kPhones);
  std::set<std::string> titles;
  for (std::size_t i = 0; i < state->inbox.size(); ++i) {
    const InNote& entry = state->inbox[i];
    EXPECT_EQ(entry.id, i + 1);
    titles.insert(entry.note.title);
    if (i % 2 == 1) {
      std::string first = state->inbox[i - 1].note.title;
      // For an odd index, the title before it ends in 'a'; swapping that last letter, "p3-a"
      // becomes "p3-b".
      EXPECT_EQ(entry.note.title, first.substr(0, first.size() - 1) + "b");
    }
  }
  EXPECT_EQ(titles.size(), 2u * kPhones);
  EXPECT_EQ(state->log.size(), static_cast<std::size_t>(kPhones));
}

// The log is newest first. The first upload's single message is log[2]. In the mixed upload the
// messages were logged before its notes, so the inbox entry sits on top at log[0]. m4's blank text
// is skipped, which gives n = 2 and three .md files in all (m1, m2, m3).
TEST_F(NotesRouteTest, ClaudeMessagesAreWrittenAndLoggedBeforeTheNotes) {
  Answer only_claude = post_notes(R"({"claude":[{"id":"m1","text":"hi","at":1700000000000}]})");
  EXPECT_EQ(only_claude.status, 200);
  EXPECT_EQ(only_claude.body, R"x({"msg":"Sent to Claude (on TESTPC)","ok":true,"queued":false})x");

  Answer both = post_notes(
      R"({"notes":[{"title":"n"}],"claude":[{"id":"m2","text":"one","at":1700000001000},)"
      R"({"id":"m3","text":"two","at":1700000002000},{"id":"m4","text":"  ","at":0}]})");
  EXPECT_EQ(both.status, 200);
  EXPECT_TRUE(both.body.starts_with(R"({"ok":true,)"));

  // The same message again is skipped: nothing written, nothing logged.
  EXPECT_EQ(post_notes(R"({"claude":[{"id":"m1","text":"hi","at":1700000000000}]})").body,
            R"({"msg":"Nothing to send","ok":true,"queued":false})");

  auto state = lock_state();
  ASSERT_EQ(state->log.size(), 3u);
  EXPECT_EQ(state->log[0].status, "inbox");
  EXPECT_EQ(state->log[1].status, "claude");
  EXPECT_EQ(state->log[1].n, 2u);
  EXPECT_EQ(state->log[1].msg, "2 messages for Claude");
  EXPECT_EQ(state->log[2].msg, "1 message for Claude");
  EXPECT_EQ(messages_for_claude(), 3u);
}

// A plain file where the for_claude() folder belongs makes writing the message fail. The whole
// upload is then refused with 400 before its note reaches the inbox, and nothing is logged.
TEST_F(NotesRouteTest, UnwritableClaudeMessageFailsBeforeAnyNoteIsTaken) {
  std::filesystem::create_directories(for_claude().parent_path());
  std::ofstream(for_claude()) << "a file where the folder belongs";

  Answer answer = post_notes(R"({"notes":[{"title":"n"}],"claude":[{"id":"m","text":"hi"}]})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(
      answer.body,
      R"({"error":"Couldn't save the messages for Claude on the PC - try again","ok":false})");
  auto state = lock_state();
  EXPECT_TRUE(state->inbox.empty());
  EXPECT_TRUE(state->log.empty());
}

// Reader errors are passed on after "Bad notes: ", each with status 400, and none of them leaves
// anything in the inbox. The cases are a GET with no body, a null notes value, a repeated key and
// text after the value. In the last case the error is at the '}' in column 1000007: it follows the
// 5 characters of {"x":, a million brackets and the digit.
TEST_F(NotesRouteTest, BadNotesCarryTheReaderError) {
  struct Case {
    std::string_view method;
    std::string body;
    std::string_view error_start;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "", "Bad notes: EOF while parsing a value at line 1 column "},
           {"POST", R"({"notes":null})", "Bad notes: invalid type: null"},
           {"POST", R"({"notes":[],"notes":[]})", "Bad notes: duplicate field `notes` at line 1"},
           {"POST", "{} x", "Bad notes: trailing characters at line 1"},
           // Dropped values are still checked: brackets must match at any depth.
           {"POST", "{\"x\":" + std::string(1'000'000, '[') + "1}",
            "Bad notes: expected `,` or `]` at line 1 column 1000007"},
       }) {
    Answer answer = ask(c.method, "/notes?k=1234", c.body);
    EXPECT_EQ(answer.status, 400) << c.body.substr(0, 40);
    EXPECT_TRUE(answer.body.starts_with(R"({"error":")" + std::string(c.error_start)))
        << answer.body;
  }
  EXPECT_TRUE(lock_state()->inbox.empty());
}

// A full disk: the notes are refused with an error the phone shows, so it keeps them and sends
// them again; the message for Claude is in its file already and is not written twice.
TEST_F(NotesRouteTest, NotesThatCannotBeSavedAreRefusedAndTakenOnceWhenSentAgain) {
  // The failing file system replaces the state's own, so saving the notes fails on the first try.
  auto files = std::make_shared<bw_test::FailingFileSystem>();
  files->fail(bw_test::FailingCall::write);
  lock_state()->file_system = files;
  const std::string upload =
      R"({"notes":[{"title":"Milk"}],"claude":[{"id":"m1","text":"hi","at":1700000000000}]})";

  Answer refused = post_notes(upload);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"The PC couldn't save the notes - try again","ok":false})");
  {
    auto state = lock_state();
    EXPECT_TRUE(state->inbox.empty());
    // Newest first: the refusal of the notes, then a note that the messages were still written,
    // then the message entry made before the notes were tried.
    ASSERT_EQ(state->log.size(), 3u);
    EXPECT_EQ(state->log[0].status, "waiting");
    EXPECT_TRUE(state->log[0].msg.ends_with(" - the notes stay on the phone")) << state->log[0].msg;
    EXPECT_EQ(state->log[1].status, "waiting");
    EXPECT_TRUE(state->log[1].msg.ends_with(" - the messages are in For Claude"))
        << state->log[1].msg;
    EXPECT_EQ(state->log[2].msg, "1 message for Claude");
  }
  // A refused upload leaves no inbox.json behind.
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "inbox.json"));

  // Once healed, resending the same upload takes the note once. m1 is skipped as already seen, so
  // there is still one .md file.
  files->heal();
  Answer taken = post_notes(upload);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body,
            R"({"ok":true,"queued":false,"msg":"Sent - in the Inbox on TESTPC","doc":""})");
  auto state = lock_state();
  ASSERT_EQ(state->inbox.size(), 1u);
  EXPECT_EQ(state->inbox[0].note.title, "Milk");
  EXPECT_NE(file_text("inbox.json").find("Milk"), std::string::npos);
  EXPECT_EQ(messages_for_claude(), 1u);
}

}  // namespace
}  // namespace bw::testing
