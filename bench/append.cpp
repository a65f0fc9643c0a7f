// Appends one batch of ten notes to Word and Writer documents of about 1 MB and 30 MB (a large
// incompressible picture inside) and to one whose text part is about 5 MB, and prints each time
// as a ratio to copying the same file twice with cp (the floor, measured in the same run) and,
// when python-docx can be imported, to python-docx doing the same append to the Word documents.
//
// The Word documents also go end to end: the real program, started hidden under Xvfb with its
// own HOME and XDG folders and auto add on, gets the ten notes as a phone sends them (POST
// /notes), and the time until its answer is put beside the step alone (the two take turns, run
// by run) and python-docx.
//
// Usage: bench_append [work folder] [--program path/to/brindlewick-pc]
//   (default folder: a fresh one under $TMPDIR or /tmp; default program: brindlewick-pc in the
//   build folder this bench was built in)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "document/append.h"
#include "document/file_io.h"
#include "document/zip_package.h"
#include "support/program_tree.h"

// Declared here because the standard headers need not declare it; run_program passes it to each
// child, so cp and python inherit the bench's own PATH and environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The count of counted runs for the append and end-to-end loops (each adds one uncounted first
// run), for the cp floor, and for the python-docx script's own loop.
constexpr int kRuns = 5;

// Sorts a copy, so the caller's vector keeps its order. With kRuns = 5 it returns index 2, the
// true middle. With an even count it returns the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a program with its arguments (no shell); true when it exited with 0.
bool run_program(const std::vector<std::string>& argv, bool quiet = false) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // When quiet is set, the child's stdout and stderr go to /dev/null, so a failed "import docx"
  // probe prints nothing.
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  // posix_spawnp searches PATH for args[0], so "cp" and "python3" need no full path. A nonzero rc
  // means the spawn itself failed; that is reported as false without waiting.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal is not WIFEXITED, so it counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fills `size` bytes from a 64-bit xorshift generator with a fixed seed, taking the low byte of
// each state. Every run therefore builds the same bytes, and deflate cannot shrink them, which is
// why the picture entries are stored and the package stays close to the picture's size.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Paragraphs of ordinary prose until the text holds about `bytes`.
std::string filler(std::size_t bytes, bool word) {
  std::string out;
  const std::string line = "The quick brown fox jumps over the lazy dog, then writes it down. ";
  // Stops at the first paragraph that reaches `bytes`, so the text can overshoot by at most one
  // paragraph. With bytes = 0 the loop never runs and the body holds no paragraph.
  for (int i = 0; out.size() < bytes; ++i) {
    std::string text = "Paragraph " + std::to_string(i) + ": " + line + line;
    // The word flag picks WordprocessingML paragraphs for word/document.xml; otherwise it picks
    // OpenDocument text paragraphs for content.xml.
    out += word ? "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>"
                : "<text:p text:style-name=\"Standard\">" + text + "</text:p>";
  }
  return out;
}

// One package member: its path inside the zip, its bytes, and the method (deflated or stored) that
// ZipWriter uses for it.
struct Entry {
  std::string name;
  std::string data;
  std::uint16_t method;
};

// The file is truncated, then written in the entries' order. Any failed add or finish aborts the
// whole bench, because a half-written base would make every time that follows meaningless.
void write_package(const fs::path& path, const std::vector<Entry>& entries) {
  bw::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  bw::ZipWriter writer(out.get());
  for (const Entry& e : entries) {
    if (!writer.add(e.name, e.data, e.method)) std::abort();
  }
  if (!writer.finish()) std::abort();
}

// The picture bytes go to word/media/image1.png, which the document's relationships reference as
// rId9. The filler text goes into word/document.xml. The content types give defaults for rels, xml
// and png, plus an override for the main document.
void make_word(const fs::path& path, std::size_t picture, std::size_t text) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  std::vector<Entry> entries = {
      {"[Content_Types].xml",
       head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" "
              "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Default Extension=\"png\" ContentType=\"image/png\"/>"
              "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>",
       bw::kZipDeflated},
      {"_rels/.rels",
       head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
              "relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
              "officeDocument/2006/relationships/officeDocument\" "
              "Target=\"word/document.xml\"/></Relationships>",
       bw::kZipDeflated},
      {"word/document.xml",
       head +
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
           "main\"><w:body>" +
           filler(text, true) +
           "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>",
       bw::kZipDeflated},
      {"word/_rels/document.xml.rels",
       head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
              "relationships\"><Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/"
              "officeDocument/2006/relationships/image\" "
              "Target=\"media/image1.png\"/></Relationships>",
       bw::kZipDeflated},
      {"word/media/image1.png", noise(picture), bw::kZipStored},
  };
  write_package(path, entries);
}

// mimetype comes first and is stored, as OpenDocument expects of a package's first member. The
// manifest lists the root, content.xml and the picture.
void make_writer(const fs::path& path, std::size_t picture, std::size_t text) {
  std::vector<Entry> entries = {
      {"mimetype", "application/vnd.oasis.opendocument.text", bw::kZipStored},
      {"META-INF/manifest.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
       "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
       "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
       "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
       "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/><manifest:file-entry "
       "manifest:full-path=\"Pictures/image1.png\" "
       "manifest:media-type=\"image/png\"/></manifest:manifest>\n",
       bw::kZipDeflated},
      {"content.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
       "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
       "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
       "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
       "office:version=\"1.2\"><office:automatic-styles/><office:body><office:text>" +
           filler(text, false) + "</office:text></office:body></office:document-content>\n",
       bw::kZipDeflated},
      {"Pictures/image1.png", noise(picture), bw::kZipStored},
  };
  write_package(path, entries);
}

// Every call builds the same ten notes with the same date text, so every append writes identical
// content. The ids are left empty.
bw::Batch ten_notes() {
  bw::Batch batch{.when = "Sat 12 Dec 2025, 09:14", .notes = {}, .ids = {}};
  for (int i = 0; i < 10; ++i) {
    batch.notes.push_back(bw::Note{.title = "Note " + std::to_string(i),
                                   .kind = "text",
                                   .text = "First line of the note\nSecond line\twith a tab\nThird",
                                   .items = {}});
  }
  return batch;
}

// The time of appending one batch to a fresh copy of `base`.
double time_append(const fs::path& base, const fs::path& work) {
  // Each call overwrites doc.docx or doc.odt, named after the base, with a fresh copy. Every run
  // therefore appends to a document of the base's size rather than to one grown by earlier runs.
  // The copy lies outside the timed span.
  fs::path doc = work / ("doc" + base.extension().string());
  fs::copy_file(base, doc, fs::copy_options::overwrite_existing);
  bw::AppState state;
  // Only the data folder, the chosen document and one pending batch are set; append_to_document
  // works from these.
  state.data_dir = work / "data";
  state.settings.doc = doc.string();
  state.pending = {ten_notes()};
  auto start = Clock::now();
  bw::Status s = bw::append_to_document(state);
  double ms = ms_since(start);
  // A failed append ends the bench with exit status 1 instead of printing a meaningless time.
  if (!s) {
    std::fprintf(stderr, "append failed: %s\n", s.error().c_str());
    std::exit(1);
  }
  return ms;
}

// Median time of `cp` run twice on the same file.
double time_floor(const fs::path& base, const fs::path& work) {
  // Each run spawns two cp processes one after the other, so the floor includes process start-up
  // as well as reading and writing the file twice. Unlike the append loop, this loop has no
  // uncounted first run.
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    if (!run_program({"cp", base.string(), (work / "copy1").string()}) ||
        !run_program({"cp", base.string(), (work / "copy2").string()})) {
      std::fprintf(stderr, "cp failed\n");
      std::exit(1);
    }
    times.push_back(ms_since(start));
  }
  return median(times);
}

// Takes the base path, the target path and a run count. Before each timed run it copies the base
// over the target. It then appends a blank paragraph and a bold heading, and for each of ten notes
// a bold title and three line paragraphs, saves, and prints the median in milliseconds.
const char* kPythonDocx = R"(
import shutil, statistics, sys, time, docx
base, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for _ in range(runs):
    shutil.copyfile(base, work)
    start = time.perf_counter()
    d = docx.Document(work)
    d.add_paragraph("")
    d.add_paragraph().add_run("Phone notes - Sat 12 Dec 2025, 09:14").bold = True
    for i in range(10):
        d.add_paragraph().add_run("Note %d" % i).bold = True
        for line in ("First line of the note", "Second line\twith a tab", "Third"):
            d.add_paragraph(line)
    d.save(work)
    times.append((time.perf_counter() - start) * 1000)
print(statistics.median(times))
)";

// Tries python3 from PATH first, then the fixed path; the first that can import docx is used. An
// empty string turns the python-docx columns off.
std::string python_with_docx() {
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    if (run_program({python, "-c", "import docx"}, true)) return python;
  }
  return "";
}

double time_python_docx(const std::string& python, const fs::path& base, const fs::path& work) {
  fs::path script = work / "append.py";
  // The temporary ofstream closes at the end of this statement, so the script is complete on disk
  // before std::system runs it.
  std::ofstream(script) << kPythonDocx;
  fs::path out = work / "python.txt";
  // Each path is wrapped in single quotes for the shell that std::system starts, so spaces in the
  // work folder survive. For example: python3 '/tmp/w/append.py' '/tmp/w/base.docx'
  // '/tmp/w/py.docx' 5 > '/tmp/w/python.txt'.
  std::string command = python + " '" + script.string() + "' '" + base.string() + "' '" +
                        (work / "py.docx").string() + "' " + std::to_string(kRuns) + " > '" +
                        out.string() + "'";
  // A nonzero status, such as from a failed import or save, returns -1.
  if (std::system(command.c_str()) != 0) return -1;
  std::ifstream in(out);
  // main shows any value not above zero as "failed", so an empty or unreadable python.txt never
  // becomes a time.
  double ms = -1;
  in >> ms;
  return ms;
}

// ---- End to end through the phone link ----

constexpr const char* kPin = "2468";

// The batch of ten_notes() as the phone sends it.
std::string ten_notes_json() {
  // The same ten notes as ten_notes(), with the newline and tab written as the JSON escapes \n and
  // \t.
  std::string out = "{\"notes\":[";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) out += ",";
    out += "{\"title\":\"Note " + std::to_string(i) +
           "\",\"kind\":\"text\",\"text\":\"First line of the note\\nSecond line\\twith a "
           "tab\\nThird\"}";
  }
  return out + "]}";
}

// One request to 127.0.0.1:`port`; the whole answer, or nothing when the exchange failed.
std::optional<std::string> http(int port, const std::string& method, const std::string& target,
                                const std::string& body = {}) {
  // SOCK_CLOEXEC keeps this socket out of any child spawned while it is open.
  bw::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  // The 30-second receive limit makes recv fail instead of blocking forever when the program never
  // answers; reading then stops with whatever has arrived.
  timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) {
    // Body headers are sent only with a body, so the GET to /hello has none.
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // send may take only part of the request, so the rest is resent. EINTR retries, and MSG_NOSIGNAL
  // turns a closed peer into an error instead of SIGPIPE.
  for (std::string_view rest = request; !rest.empty();) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  char chunk[16384];
  while (true) {
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
    // Done once the head and as much body as it announces are in.
    std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    // Searching for "ontent-Length:" matches the header whether its first letter is capital or
    // small. A match past the blank line belongs to the body and is ignored.
    std::size_t length_at = answer.find("ontent-Length:");
    if (length_at == std::string::npos || length_at > head_end) continue;
    // 14 is the length of "ontent-Length:", and strtoul skips the spaces before the number. For
    // example, with the head ending at 100 and a length of 20, reading stops once 124 bytes are
    // in.
    std::size_t length = std::strtoul(answer.c_str() + length_at + 14, nullptr, 10);
    if (answer.size() >= head_end + 4 + length) break;
  }
  // A connection that delivered no bytes counts as a failed exchange.
  if (answer.empty()) return std::nullopt;
  return answer;
}

// Only a status line beginning "HTTP/1.1 200" counts; any other version or code, or no answer at
// all, gives false.
bool answered_ok(const std::optional<std::string>& answer) {
  return answer && answer->starts_with("HTTP/1.1 200");
}

// The TCP ports a process listens on, from its socket descriptors and the network tables.
std::vector<int> listening_ports(pid_t pid) {
  // Socket descriptors appear as links of the form "socket:[inode]". An unreadable fd folder
  // yields no inodes and therefore no ports.
  std::vector<std::string> inodes;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(fd.path(), error).string();
    // The substr drops "socket:[" (8 characters) and the final "]", so "socket:[4711]" becomes
    // "4711". Links that cannot be read are skipped.
    if (!error && target.starts_with("socket:["))
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  // Both IPv4 and IPv6 tables are read, through this process's own /proc entry.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // In these tables, state 0A marks a listening socket.
      if (state != "0A") continue;  // listening
      // The tables list sockets of every process, so a socket counts only when its inode belongs
      // to this process.
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      // The local field is a hex address, a colon and a hex port: "0100007F:1F90" gives 0x1F90 =
      // 8080. rfind copes with IPv6 addresses as well.
      ports.push_back(
          static_cast<int>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Spawns `argv` in a process group of its own with `env`; output to `log`. 0 on failure.
pid_t spawn_group(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // stdout is appended to the log, which is created owner-only; stderr is duplicated from it, so
  // both streams share one log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Process group 0 makes the child lead a new group whose id is its pid. end_group relies on this
  // to signal the program together with its children through -pid.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : 0;
}

// Ends the process group that `pid` leads: TERM, then KILL after ten seconds.
void end_group(pid_t pid) {
  // Without this guard, pid 0 would become kill(0, ...), which signals the bench's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // Polls every 100 ms, up to 100 times, reaping the leader without blocking. Only a group that
  // outlives this gets SIGKILL, after which the bench waits for the leader.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The program under its own X server, folders and settings, for as long as this lives.
class RunningProgram {
 public:
  RunningProgram() = default;
  // Copying is deleted because the destructor ends the processes; a copy would end them a second
  // time.
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Starts Xvfb and the program with auto add on and `doc` chosen; empty text when it answers.
  std::string start(const fs::path& program, const fs::path& root, const fs::path& doc) {
    std::vector<std::string> env;
    // Drops the caller's HOME, XDG_*, TMPDIR, DISPLAY and session bus, so the program touches
    // nothing of the desktop the bench was started from.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("TMPDIR=") ||
          v.starts_with("DISPLAY=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      env.emplace_back(v);
    }
    // Each folder is the variable's name in lower case, so XDG_DATA_HOME becomes
    // root/xdg_data_home. Each gets owner-only permissions, which XDG_RUNTIME_DIR is expected to
    // have.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR"}) {
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fs::path folder = root / lower;
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
      env.push_back(std::string(name) + "=" + folder.string());
    }
    // Turns off the accessibility bridge that GTK would otherwise try to reach.
    env.push_back("NO_AT_BRIDGE=1");
    // The settings are written under the new XDG_DATA_HOME before the start, giving the document
    // path, the PIN and auto add.
    fs::path data = root / "xdg_data_home" / "com.vantle.brindlewick.pc";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << "{\"doc\": \"" << doc.string() << "\", \"pin\": \""
                                          << kPin << "\", \"auto_add\": true}\n";

    const bench::Display display = bench::start_display(root / "xvfb.log");
    // The Xvfb pid is stored before its name is checked, so the destructor ends Xvfb even when the
    // start fails.
    xvfb_ = display.pid;
    if (display.name.empty()) return "Xvfb did not start";
    env.push_back("DISPLAY=" + display.name);

    program_ = spawn_group({program.string(), "--hidden"}, env, root / "program.log");
    if (!program_) return "the program did not start";
    // Makes up to 300 tries 100 ms apart, about 30 s in all. Each try lists the program's
    // listening ports and asks each one for /hello with the PIN; a port that answers 200 becomes
    // port_.
    for (int i = 0; i < 300 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int port : listening_ports(program_)) {
        if (answered_ok(http(port, "GET", std::string("/hello?k=") + kPin))) port_ = port;
      }
    }
    return port_ ? "" : "the phone link did not answer /hello";
  }

  int port() const { return port_; }

  // Ends the program first and Xvfb second, so the program never runs without its display.
  ~RunningProgram() {
    end_group(program_);
    end_group(xvfb_);
  }

 private:
  // A pid of 0 means not started, and end_group ignores it. port_ stays 0 until /hello has
  // answered.
  pid_t xvfb_ = 0;
  pid_t program_ = 0;
  int port_ = 0;
};

// The time of POSTing ten notes onto a fresh copy of `base` at `doc`, until the answer is in.
double time_end_to_end(const RunningProgram& running, const fs::path& base, const fs::path& doc) {
  // The body is built once, on the first call, and reused for every case.
  static const std::string body = ten_notes_json();
  // Overwrites the document named in the settings with a fresh copy of the base, outside the timed
  // span, so each POST appends to a document of the base's size.
  fs::copy_file(base, doc, fs::copy_options::overwrite_existing);
  auto start = Clock::now();
  auto answer = http(running.port(), "POST", std::string("/notes?k=") + kPin, body);
  double ms = ms_since(start);
  // Requires both a 200 and "Added to" in the answer, so a batch that was not appended stops the
  // bench with status 1.
  if (!answered_ok(answer) || answer->find("Added to") == std::string::npos) {
    std::fprintf(stderr, "the notes were not added: %s\n", answer ? answer->c_str() : "no answer");
    std::exit(1);
  }
  return ms;
}

// brindlewick-pc in the build folder that holds this bench (bench/ sits one below it).
fs::path default_program() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  // Walks up from the bench's own folder toward the root; the first folder holding brindlewick-pc
  // wins. An unreadable link or no match gives an empty path.
  for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "brindlewick-pc")) return dir / "brindlewick-pc";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  fs::path program = default_program();
  // --program takes the next argument. Any other argument is the work folder, and a later one
  // replaces an earlier one.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      work = arg;
    }
  }
  // Only a folder the bench made itself is removed at the end.
  bool own_folder = work.empty();
  if (!own_folder) {
    fs::create_directories(work);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/bench-append-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the folder; if it fails, the bench exits
    // with 1.
    if (!mkdtemp(pattern.data())) return 1;
    work = pattern;
  }
  // An absolute path keeps the paths handed to python, the shell and the program independent of
  // the current directory.
  work = fs::absolute(work);
  std::string python = python_with_docx();

  struct Case {
    const char* label;
    bool word;
    std::size_t picture;
    std::size_t text;
  } cases[] = {
      {"Word,   1 MB (picture)   ", true, 1 << 20, 20 << 10},
      {"Word,  30 MB (picture)   ", true, 30 << 20, 20 << 10},
      {"Word,   5 MB text part   ", true, 0, 5 << 20},
      {"Writer, 1 MB (picture)   ", false, 1 << 20, 20 << 10},
      {"Writer,30 MB (picture)   ", false, 30 << 20, 20 << 10},
      {"Writer, 5 MB text part   ", false, 0, 5 << 20},
  };
  // The program runs for the whole table, so the step alone and the way through the phone link
  // take turns under the same load.
  std::optional<RunningProgram> running;
  fs::path e2e_doc = work / "e2e" / "Phone notes.docx";
  std::string e2e_note;
  if (program.empty() || !fs::exists(program)) {
    e2e_note = "program not found (build brindlewick-pc or give --program): no end to end";
  } else {
    fs::create_directories(e2e_doc.parent_path());
    // A small Word document with no picture gives the program a valid document to start with; each
    // timed POST overwrites it with the case's base.
    make_word(e2e_doc, 0, 1 << 10);
    running.emplace();
    std::string why = running->start(fs::absolute(program), work / "e2e", e2e_doc);
    if (!why.empty()) {
      e2e_note = why + " (logs in " + (work / "e2e").string() + "): no end to end";
      running.reset();
      // Clearing own_folder keeps the work folder, and the logs in it, after a failed start.
      own_folder = false;
    } else {
      e2e_note = "end to end: " + program.string() + " under Xvfb, auto add on, ten notes " +
                 "POSTed to /notes on port " + std::to_string(running->port());
    }
  }

  std::printf("work folder: %s; median of %d runs each, after one not counted\n", work.c_str(),
              kRuns);
  std::printf("%s\n", python.empty() ? "python-docx not importable: no comparison"
                                     : ("python-docx through " + python).c_str());
  std::printf("%s\n", e2e_note.c_str());
  std::printf("%-26s %9s %9s %8s %9s %8s %10s %10s %10s\n", "document", "append ms", "2x cp ms",
              "x floor", "e2e ms", "e2e/step", "python ms", "step/py", "py/e2e");
  for (const Case& c : cases) {
    fs::path base = work / (std::string(c.word ? "base.docx" : "base.odt"));
    if (c.word) {
      make_word(base, c.picture, c.text);
    } else {
      make_writer(base, c.picture, c.text);
    }
    // End-to-end times are taken only for Word cases, and only while the program runs; otherwise
    // posts hold zeros and their median goes unused.
    bool e2e = c.word && running;
    std::vector<double> steps, posts;
    // Runs kRuns + 1 rounds, alternating the step and the POST within each. With kRuns = 5 there
    // are six rounds; the first is dropped and the median comes from five.
    for (int run = 0; run <= kRuns; ++run) {
      double step = time_append(base, work);
      double post = e2e ? time_end_to_end(*running, base, e2e_doc) : 0;
      if (run == 0) continue;  // first-time costs of this size
      steps.push_back(step);
      posts.push_back(post);
    }
    double append = median(steps);
    // The floor is measured after the append runs, on the same base file.
    double floor = time_floor(base, work);
    std::printf("%-26s %9.1f %9.1f %8.2f", c.label, append, floor, append / floor);
    double end_to_end = median(posts);
    if (e2e) {
      std::printf(" %9.1f %8.2f", end_to_end, end_to_end / append);
    } else {
      std::printf(" %9s %8s", "-", "-");
    }
    // Gives -1 for Writer cases or when there is no python. The else branch prints "failed" only
    // when a comparison was actually attempted.
    double py = c.word && !python.empty() ? time_python_docx(python, base, work) : -1;
    if (py > 0) {
      std::printf(" %10.1f %10.2f", py, append / py);
      if (e2e) {
        std::printf(" %10.1f", py / end_to_end);
      } else {
        std::printf(" %10s", "-");
      }
    } else {
      std::printf(" %10s %10s %10s", c.word && !python.empty() ? "failed" : "-", "-", "-");
    }
    // The base size is printed in MiB: fs::file_size divided by 1 << 20.
    std::printf("   (%.1f MB)\n", static_cast<double>(fs::file_size(base)) / (1 << 20));
  }
  // Ends the program and Xvfb before the folder is removed.
  running.reset();
  if (own_folder) fs::remove_all(work);
  return 0;
}
