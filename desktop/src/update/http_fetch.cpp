/*
 * Runs one HTTPS GET through libcurl's easy interface and gathers the status, reason phrase and
 * body into a FetchResult. https_get parses the address, sets the options and hands one Transfer
 * to both callbacks. on_header records the reason and the announced length, which on_body then
 * reports with each chunk. on_body stops the transfer once the body would pass max_bytes, and
 * https_get checks that flag before curl's own result to give its own error.
 */
#include "update/http_fetch.h"

#include <curl/curl.h>

#include <mutex>

#include "base/text.h"
#include "url/url.h"

namespace pelk::update {
namespace {

// State shared by the two callbacks for one transfer; it lives on https_get's stack for the whole
// of curl_easy_perform.
struct Transfer {
  const FetchOptions* opts;
  FetchResult* result;
  // The Content-Length of the response being read; empty when absent or not all digits.
  std::optional<uint64_t> total;
  bool too_big = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each status line, including those of responses before a redirect, clears the announced length
  // and sets the reason anew, so the final response's values win.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect) starts over.
    t->total.reset();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // Everything after the second space: "HTTP/1.1 404 Not Found" gives "Not Found"; "HTTP/2 200"
    // has no second space and gives "".
    t->result->reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = ascii_lower(line.substr(0, colon));
    // Header names are compared lower-cased, since HTTP treats them without regard to case.
    if (name == "content-length") {
      std::string v = line.substr(colon + 1);
      size_t a = v.find_first_not_of(" \t");
      v = a == std::string::npos ? "" : v.substr(a);
      bool ok = !v.empty();
      uint64_t n2 = 0;
      for (char c : v) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        n2 = n2 * 10 + static_cast<uint64_t>(c - '0');
      }
      // Only a value of digits after leading blanks counts; "12a" or an empty value clears the
      // length instead of keeping an earlier one.
      if (ok) t->total = n2;
      else t->total.reset();
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Returning fewer bytes than given makes curl abort the transfer with a write error; the flag
  // lets https_get report the size instead of that error.
  if (t->result->body.size() + len > t->opts->max_bytes) {
    t->too_big = true;
    return 0;
  }
  t->result->body.append(data, len);
  if (t->opts->on_chunk) t->opts->on_chunk(len, t->total);
  return len;
}

}  // namespace

Result<FetchResult> https_get(const std::string& address, const FetchOptions& opts) {
  // The address as browsers read it; curl is handed the serialised form.
  auto parsed = parse_absolute_url(address);
  if (!parsed) return parsed.error();
  const std::string url = parsed->href();
  // curl_global_init isn't thread-safe, so it runs once per process, whichever thread calls first.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return Error("The updater couldn't start a request.");
  FetchResult result;
  Transfer t{&opts, &result, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Both the first request and every redirect are limited to https, so a redirect to http fails
  // the transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, opts.connect_timeout_s);
  if (opts.total_timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, opts.total_timeout_s);
  // A transfer slower than 1 KiB/s for 60 s is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "pelk_desktop/" PELK_VERSION);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  // Read before cleanup, and even after a failure; it stays 0 when no response came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(c);
  // Checked before rc, since an aborted write also leaves rc not OK.
  if (t.too_big) return Error("The update server sent more than expected.");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error("The update server couldn't be reached: " + why);
  }
  return result;
}

}  // namespace pelk::update
