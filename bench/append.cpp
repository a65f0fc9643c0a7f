// Appends one batch of ten notes to Word and Writer documents of about 1 MB and 30 MB (a large
// incompressible picture inside) and to one whose text part is about 5 MB, and prints each time
// as a ratio to copying the same file twice with cp (the floor, measured in the same run) and,
// when python-docx can be imported, to python-docx doing the same append to the Word documents.
//
// Usage: bench_append [work folder]   (default: a fresh folder under $TMPDIR or /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "document/append.h"
#include "document/file_io.h"
#include "document/zip_package.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 5;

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
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
  for (int i = 0; out.size() < bytes; ++i) {
    std::string text = "Paragraph " + std::to_string(i) + ": " + line + line;
    out += word ? "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>"
                : "<text:p text:style-name=\"Standard\">" + text + "</text:p>";
  }
  return out;
}

struct Entry {
  std::string name;
  std::string data;
  std::uint16_t method;
};

void write_package(const fs::path& path, const std::vector<Entry>& entries) {
  bw::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  bw::ZipWriter writer(out.get());
  for (const Entry& e : entries) {
    if (!writer.add(e.name, e.data, e.method)) std::abort();
  }
  if (!writer.finish()) std::abort();
}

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

// Median time of appending one batch to a fresh copy of `base`.
double time_append(const fs::path& base, const fs::path& work) {
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    fs::path doc = work / ("doc" + base.extension().string());
    fs::copy_file(base, doc, fs::copy_options::overwrite_existing);
    bw::AppState state;
    state.data_dir = work / "data";
    state.settings.doc = doc.string();
    state.pending = {ten_notes()};
    auto start = Clock::now();
    bw::Status s = bw::append_to_document(state);
    times.push_back(ms_since(start));
    if (!s) {
      std::fprintf(stderr, "append failed: %s\n", s.error().c_str());
      std::exit(1);
    }
  }
  return median(times);
}

// Median time of `cp` run twice on the same file.
double time_floor(const fs::path& base, const fs::path& work) {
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

std::string python_with_docx() {
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    if (run_program({python, "-c", "import docx"}, true)) return python;
  }
  return "";
}

double time_python_docx(const std::string& python, const fs::path& base, const fs::path& work) {
  fs::path script = work / "append.py";
  std::ofstream(script) << kPythonDocx;
  fs::path out = work / "python.txt";
  std::string command = python + " '" + script.string() + "' '" + base.string() + "' '" +
                        (work / "py.docx").string() + "' " + std::to_string(kRuns) + " > '" +
                        out.string() + "'";
  if (std::system(command.c_str()) != 0) return -1;
  std::ifstream in(out);
  double ms = -1;
  in >> ms;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  bool own_folder = argc <= 1;
  if (!own_folder) {
    work = argv[1];
    fs::create_directories(work);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/bench-append-XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    work = pattern;
  }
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
  std::printf("work folder: %s; median of %d runs each\n", work.c_str(), kRuns);
  std::printf("%s\n", python.empty() ? "python-docx not importable: no comparison"
                                     : ("python-docx through " + python).c_str());
  std::printf("%-26s %10s %10s %8s %12s %10s\n", "document", "append ms", "2x cp ms", "x floor",
              "python ms", "x python");
  for (const Case& c : cases) {
    fs::path base = work / (std::string(c.word ? "base.docx" : "base.odt"));
    if (c.word) {
      make_word(base, c.picture, c.text);
    } else {
      make_writer(base, c.picture, c.text);
    }
    double append = time_append(base, work);
    double floor = time_floor(base, work);
    std::printf("%-26s %10.1f %10.1f %8.2f", c.label, append, floor, append / floor);
    if (c.word && !python.empty()) {
      double py = time_python_docx(python, base, work);
      if (py > 0) {
        std::printf(" %12.1f %10.2f", py, append / py);
      } else {
        std::printf(" %12s %10s", "failed", "-");
      }
    }
    std::printf("   (%.1f MB)\n", static_cast<double>(fs::file_size(base)) / (1 << 20));
  }
  if (own_folder) fs::remove_all(work);
  return 0;
}
