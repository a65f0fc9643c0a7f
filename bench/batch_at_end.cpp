// Decides whether a batch ends a Word and a Writer document whose text part is about 30 MB and
// whose markup an office program rewrote (so the bytes do not match and the text is read), and
// prints each time as a ratio to reading the same text part out of the package (the floor: the
// decision has to inflate it too), measured in the same run.
//
// Usage: bench_batch_at_end [work folder]   (default: a fresh one under $TMPDIR or /tmp, removed
// afterwards)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/records.h"
#include "document/batch_at_end.h"
#include "document/docx_fragment.h"
#include "document/odt_fragment.h"
#include "document/zip_package.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 5;
constexpr std::size_t kTextBytes = 30u << 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A text part of many earlier paragraphs, then the batch in markup of another program's making.
std::string text_part(bool word, const bw::Batch& batch) {
  const std::string earlier =
      word ? "<w:p w:rsidR=\"00A1\"><w:r><w:t xml:space=\"preserve\">An earlier line of notes, "
             "written some weeks ago  </w:t></w:r><w:r><w:tab/><w:t>more</w:t></w:r></w:p>"
           : "<text:p text:style-name=\"P1\">An earlier line of notes, written some weeks ago "
             "<text:s text:c=\"1\"/><text:tab/><text:span>more</text:span></text:p>";
  std::string body;
  body.reserve(kTextBytes + 4096);
  while (body.size() < kTextBytes) body += earlier;
  if (word) {
    body +=
        std::regex_replace(bw::docx_fragment(batch), std::regex("<w:r>"), "<w:r w:rsidR=\"00B2\">");
    return "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
           "wordprocessingml/2006/main\"><w:body>" +
           body + "<w:p/><w:sectPr/></w:body></w:document>";
  }
  body += std::regex_replace(bw::odt_fragment(batch), std::regex("\"Standard\""), "\"P2\"");
  return "<?xml version=\"1.0\"?><office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
         "<office:text>" +
         body + "<text:p/></office:text></office:body></office:document-content>";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  if (argc > 1) {
    folder = argv[1];
    fs::create_directories(folder);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/bench-batch-at-end-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "could not make a work folder: not measured\n");
      return 1;
    }
    folder = pattern;
  }
  const bw::Batch batch{"Mon 1 Jan 2024, 10:00",
                        {bw::Note{"Shopping", "text", "milk  and\tbread\nsecond line", {}},
                         bw::Note{"", "list", "", {{"eggs", false}, {"jam", true}}}},
                        {1, 2}};
  bool all_measured = true;
  for (const bool word : {true, false}) {
    const fs::path document = folder / (word ? "big.docx" : "big.odt");
    const std::string part = word ? "word/document.xml" : "content.xml";
    {
      const int fd = ::open(document.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bw::ZipWriter writer(fd);
      const bw::Status added = fd < 0 ? bw::Status(bw::fail("can't create it"))
                                      : writer.add(part, text_part(word, batch), bw::kZipDeflated);
      const bw::Status finished = added.ok() ? writer.finish() : added;
      if (fd >= 0) ::close(fd);
      if (!finished.ok()) {
        std::fprintf(stderr, "%s: could not write: %s: not measured\n", document.c_str(),
                     finished.error().c_str());
        all_measured = false;
        continue;
      }
    }
    std::vector<double> floor_ms;
    std::vector<double> decide_ms;
    bool right = true;
    for (int run = 0; run < kRuns; ++run) {
      Clock::time_point start = Clock::now();
      const bw::Result<std::string> read = bw::read_zip_entry(document, part);
      floor_ms.push_back(ms_since(start));
      start = Clock::now();
      const bw::Result<bool> at_end = bw::batch_at_end(document, batch);
      decide_ms.push_back(ms_since(start));
      right = right && read.ok() && at_end.ok() && *at_end;
    }
    if (!right) {
      std::fprintf(stderr, "%s: the batch was not found at the end: not measured\n",
                   document.c_str());
      all_measured = false;
      continue;
    }
    const double floor = median(floor_ms);
    const double decide = median(decide_ms);
    std::printf("%s (text part %zu MB): read %.1f ms, decide %.1f ms, ratio %.2f\n",
                word ? "Word" : "Writer", kTextBytes >> 20, floor, decide, decide / floor);
  }
  if (argc <= 1) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  return all_measured ? 0 : 1;
}
