#include "platform/http_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/app_info.h"
#include "platform/low_rate_rule.h"

namespace bw {
namespace {

void global_init_once() {
  static std::once_flag once;
  // curl_global_init must run before the first handle is made and must not run concurrently, so
  // call_once makes it happen once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

// Returns an empty string when the part is absent or cannot be read, for example a URL with no
// host, which never equals the scheme or host compared against.
std::string url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  CurlPtr<char> owned(raw);
  // The returned std::string copies the text before owned frees it with curl_free.
  return raw;
}

enum class Scheme { refused, https, loopback_http };

Scheme scheme_of(const std::string& address, bool allow_loopback_http) {
  CurlPtr<CURLU> url(curl_url());
  // An address libcurl cannot parse is refused, and so is a failed handle allocation.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return Scheme::refused;
  }
  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (scheme == "https") return Scheme::https;
  if (scheme == "http" && allow_loopback_http &&
      url_part(url.get(), CURLUPART_HOST) == "127.0.0.1") {
    return Scheme::loopback_http;
  }
  return Scheme::refused;
}

// State for one transfer, on http_get's stack: on_data fills it, and http_get reads body and over
// after perform returns.
struct Sink {
  std::string body;
  std::size_t max_bytes = 0;
  bool over = false;
};

struct Progress {
  LowRateRule rule;
  bool too_slow = false;
};

// libcurl's own low-speed check starts again whenever a burst lifts its few-second average above
// the floor, so bursts with long pauses would keep a transfer alive; ours looks at the whole
// window. libcurl calls this about once a second even while nothing comes.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* progress = static_cast<Progress*>(user);
  try {
    if (!progress->rule.stalled(LowRateRule::Clock::now(), static_cast<std::uint64_t>(received))) {
      return 0;
    }
  } catch (...) {
    return 0;  // no memory for a sample: nothing may unwind through libcurl
  }
  progress->too_slow = true;
  return 1;  // ends the transfer
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // body.size() never exceeds max_bytes, so the subtraction cannot wrap, and comparing with the
  // remaining room avoids adding to the size. With max_bytes 100 and 90 bytes held, a 20-byte
  // chunk stops the transfer.
  if (n > sink->max_bytes - sink->body.size()) {
    sink->over = true;
    // Handling fewer bytes than given makes libcurl fail the transfer with a write error; http_get
    // reports it through sink.over instead.
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

Result<HttpReply> http_get(const std::string& url, std::string_view accept,
                           const FetchLimits& limits) {
  const Scheme scheme = scheme_of(url, limits.allow_loopback_http);
  if (scheme == Scheme::refused) return fail("only https addresses are allowed: " + url);

  global_init_once();
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return fail("the network library could not start");
  const std::string accept_header = "Accept: " + std::string(accept);
  CurlPtr<curl_slist> headers(curl_slist_append(nullptr, accept_header.c_str()));
  const std::string agent = std::string(kProgramName) + "/" + kVersion;
  Sink sink;
  sink.max_bytes = limits.max_bytes;
  // The rule's clock starts before perform, so connecting and waiting for the first byte count
  // toward the first window.
  Progress progress{LowRateRule(limits.low_speed_bytes_per_second, limits.low_speed_window,
                                LowRateRule::Clock::now())};
  // libcurl fills this with a detailed message when a transfer fails; when it stays empty,
  // curl_easy_strerror supplies the text.
  char error[CURL_ERROR_SIZE] = "";

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: we run on many threads
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  // Progress callbacks are off by default; this turns them on so that on_progress runs.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  // Stops early when the server announces a larger size; on_data still enforces the cap for
  // answers without a size.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (scheme == Scheme::https) {
    // Limiting both the first request and redirects to https keeps a redirect from switching
    // scheme; at most 5 hops are followed.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  } else {
    // A stand-in never redirects; following one could leave the loopback address.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  const CURLcode code = curl_easy_perform(h);
  // The size check comes first: the aborted write also sets an error code, and the user should be
  // told about the cap, not about that error.
  if (sink.over || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("the answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  // Checked before code, since aborting from the progress callback also makes perform fail.
  if (progress.too_slow) return fail("the transfer was too slow - " + progress.rule.reason());
  if (code != CURLE_OK) return fail(error[0] != '\0' ? error : curl_easy_strerror(code));
  HttpReply reply;
  // Any status, 404 included, is returned as a reply; callers decide what counts as success.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace bw
