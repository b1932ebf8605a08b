/*
 * Carries out HTTP requests with libcurl and turns each outcome into a Response or an error text.
 * Both sending forms end in one blocking function: it asks the client's optional gate and pin
 * about the host, then sets up an easy handle, runs it and frees it. During the run libcurl calls
 * back into a per-transfer record that gathers status, headers and body, and that also carries the
 * cancel flag and the size limit. DNS, connection and TLS session caches sit in a share object
 * held jointly by the client and its queued jobs. The remaining functions build headers and
 * bodies, read character sets and encode text.
 */
#include "core/http_client.hpp"
#include "core/base64.hpp"

#include "core/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace kelo::http {

namespace http_client_detail {

std::once_flag g_curl_init;

// Runs the global set-up once per process, whichever thread comes first; later callers wait for it
// to finish. Shared's constructor calls this, so it has happened before a client can create a
// transfer.
void ensure_curl_global() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
  // behaviour is undefined.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim_ascii(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Blank input must leave here, since the length below would be computed from npos. For " ab "
  // the bounds are 1 and 2, giving a length of 2.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// What the callbacks share during one transfer. It lives on the stack of perform, and on_piece and
// on_head point into the caller's Request, so that request must stay alive and unchanged until the
// transfer ends.
struct Transfer {
  Response response;
  CancelFlag cancel;
  std::optional<std::size_t> max_body;
  // Like `stopped`, records why on_body ended the transfer: libcurl reports the same write error
  // for both, and perform needs to tell them apart.
  bool too_large = false;
  const std::function<bool(const Response&, std::string_view)>* on_piece = nullptr;
  const std::function<void(const Response&)>* on_head = nullptr;
  bool stopped = false;
};

// Returning a count other than the one offered makes libcurl end the transfer with a write error;
// that is how both the reader's stop and the size limit work. With on_piece set, nothing is added
// to the body and max_body is not consulted.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->on_piece) {
    if (!(*t->on_piece)(t->response, std::string_view(data, size * n))) {
      t->stopped = true;
      return 0;
    }
    return size * n;
  }
  // Checked before appending, so the kept body never exceeds the limit. With a limit of 10 and 8
  // bytes held, a piece of 2 is kept and a piece of 3 ends the transfer.
  if (t->max_body && t->response.body.size() + size * n > *t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, size * n);
  return size * n;
}

// libcurl hands over one complete header line per call, line ending included, and the status line
// and closing blank line arrive the same way. Each path returns the full size, as anything else
// would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (after a redirect or 100 Continue) starts a new header set.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    // The status, for a reader of the body as it arrives.
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      // Reads digits up to the first other character: "HTTP/1.1 404 Not Found" goes through 4 and
      // 40 to 404.
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->response.status = status;
    }
    return size * n;
  }
  // The blank line after a final status's headers: the head is read.
  if ((line == "\r\n" || line == "\n") && t->response.status >= 200) {
    if (t->on_head) (*t->on_head)(t->response);
    return size * n;
  }
  // A line without a colon adds nothing, which also covers the blank line that closes a 1xx head.
  // Names are lower-cased here because Response::header compares them with a lower-cased name.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))), trim_ascii(line.substr(colon + 1)));
  }
  return size * n;
}

// Polled by libcurl while the transfer runs; a non-zero result aborts it, which perform reports as
// "request cancelled". A null flag means the request cannot be cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->cancel && t->cancel->load()) ? 1 : 0;
}

// Removes any copy of the address's query from an error text: a key may
// travel there, and error texts reach the user and the log.
std::string scrub(std::string text, std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return text;
  std::string query(url.substr(q));
  // The form with its question mark goes first: removing the bare text first would leave a stray
  // "?" behind. The search restarts after each removal, so repeated copies go too.
  for (auto pos = text.find(query); pos != std::string::npos; pos = text.find(query)) text.erase(pos, query.size());
  std::string bare(url.substr(q + 1));
  if (!bare.empty()) {
    for (auto pos = text.find(bare); pos != std::string::npos; pos = text.find(bare)) text.erase(pos, bare.size());
  }
  return text;
}

// The address as libcurl reads it when connecting (the same flags), so the
// host the gate is asked about is the host the transfer goes to.
struct ParsedUrl {
  CURLU* handle = nullptr;
  ParsedUrl() : handle(curl_url()) {}
  ~ParsedUrl() {
    if (handle) curl_url_cleanup(handle);
  }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
};

// The host of the address without IPv6 brackets, or nothing when libcurl
// cannot read one.
std::optional<std::string> host_of(CURLU* handle, const std::string& url) {
  if (!handle) return std::nullopt;
  // The scheme may be one libcurl does not support, so that parsing still yields a host to judge;
  // perform's protocol list then limits the transfer to http and https.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* part = nullptr;
  if (curl_url_get(handle, CURLUPART_HOST, &part, 0) != CURLUE_OK || !part) return std::nullopt;
  // Copied before the release, because libcurl allocated the part and it must go back through
  // curl_free.
  std::string host(part);
  curl_free(part);
  // pinned_entry relies on the bare form: make_address does not accept brackets, and a literal
  // would be taken for a name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return host;
}

// libcurl's CURLOPT_RESOLVE entry that sends the transfer to `addresses`
// for the URL's host and port ("host:port:a,[b]"), or nothing when the host
// is an address literal already.
Result<std::optional<std::string>> pinned_entry(CURLU* handle, const std::string& host, const HostPin& pin) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) return std::optional<std::string>();
  auto addresses = pin(host);
  if (!addresses) return Error{addresses.error()};
  if (addresses->empty()) return Error{"the name " + host + " does not resolve"};
  char* part = nullptr;
  // The default-port flag supplies the scheme's port when the address gives none, such as 443 for
  // https. The entry needs it because libcurl matches on host and port together.
  if (curl_url_get(handle, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) != CURLUE_OK || !part) {
    return Error{"the address names no port"};
  }
  std::string entry = host + ":" + part + ":";
  curl_free(part);
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const std::string& a = (*addresses)[i];
    if (i > 0) entry += ",";
    // A colon marks an IPv6 address, which needs brackets to keep its colons apart from those that
    // separate the entry's fields.
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return std::optional<std::string>(std::move(entry));
}

}  // namespace http_client_detail

// True for refusals by the gate or the pin, and for an address without a host when either is set.
// False does not prove that something was sent: an invalid header also fails before the transfer,
// without this prefix.
bool refused_before_sending(std::string_view error) { return error.starts_with(kRequestRefused); }

// The caches that a client's requests use in common, with one mutex per kind of cached data so
// that DNS work does not wait for TLS session work. libcurl keeps the object's address for its
// lock callbacks, so it must stay where it was built.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    http_client_detail::ensure_curl_global();
    share = curl_share_init();
    // Without a share object the client still works: perform then leaves the option unset and each
    // transfer uses its own caches.
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

// Appends and never replaces, so setting a name twice leaves two entries. This also holds for the
// content type that json_body and form_body add. Line breaks are not checked until perform.
Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::bearer(std::string_view token) { return header("Authorization", "Bearer " + std::string(token)); }

Request& Request::basic(std::string_view user, std::string_view password) {
  return header("Authorization", "Basic " + base64::encode(std::string(user) + ":" + std::string(password)));
}

// Encoding first keeps a colon inside the id from being read as the separator: the id "a:b" is
// joined as "a%3Ab".
Request& Request::client_basic(std::string_view client_id, std::string_view client_secret) {
  return basic(form_encode(client_id), form_encode(client_secret));
}

Request& Request::json_body(const nlohmann::json& value) {
  body = value.dump();
  return header("content-type", "application/json");
}

Request& Request::form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  // The loop takes an empty body to mean that no field has been written yet, so an earlier body
  // must go first. Even a field with an empty name and value writes "=", which keeps the test
  // right for the next one. The fields ("a b", "1") and ("c", "&") give "a+b=1&c=%26".
  body.clear();
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(k);
    body += '=';
    body += form_encode(v);
  }
  return header("content-type", "application/x-www-form-urlencoded");
}

std::optional<std::string> Response::header(std::string_view name) const {
  auto want = http_client_detail::lower_ascii(name);
  // The first match wins; to see every value of a repeated header, walk `headers` itself.
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

// Goes from semicolon to semicolon, reading each parameter whole before looking at the next. A
// quoted value may therefore hold semicolons: in `text/plain; title="a;charset=x"; charset=utf-8`
// the title is passed over and the result is utf-8. The first charset parameter decides, and an
// empty one counts as none.
std::optional<std::string> charset_of(std::string_view content_type) {
  // media-type *( ";" name "=" ( token / quoted-string ) ), names in any case.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos && pos < content_type.size()) {
    ++pos;
    std::size_t eq = content_type.find_first_of("=;", pos);
    if (eq == std::string_view::npos) return std::nullopt;
    // A semicolon before any equals sign means a parameter without a value; it is skipped and the
    // search goes on from that semicolon.
    if (content_type[eq] == ';') {
      pos = eq;
      continue;
    }
    const bool wanted = http_client_detail::lower_ascii(http_client_detail::trim_ascii(content_type.substr(pos, eq - pos))) == "charset";
    std::size_t v = content_type.find_first_not_of(" \t", eq + 1);
    if (v == std::string_view::npos) return std::nullopt;
    std::string value;
    if (content_type[v] == '"') {
      std::size_t i = v + 1;
      for (; i < content_type.size() && content_type[i] != '"'; ++i) {
        // A backslash inside quotes is dropped and the character after it kept, so an escaped
        // quote does not end the value.
        if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
        value.push_back(content_type[i]);
      }
      pos = content_type.find(';', i);
    } else {
      std::size_t end = content_type.find(';', v);
      value = http_client_detail::trim_ascii(content_type.substr(v, end == std::string_view::npos ? end : end - v));
      pos = end;
    }
    if (wanted) {
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::string Response::text() const {
  auto type = header("content-type");
  auto charset = type ? charset_of(*type) : std::nullopt;
  return text::decode_charset(body, charset.value_or(""));
}

// The parser throws on malformed input, an empty body included; the exception becomes an Error
// here, so callers have a single way to handle failure.
Result<nlohmann::json> Response::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Error{std::string("error decoding response body: ") + e.what()};
  }
}

SecretText::~SecretText() {
  // An ordinary memset just before destruction may be removed by the optimiser as a dead store;
  // OPENSSL_cleanse is made not to be.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

HttpClient::HttpClient(asio::thread_pool& pool, ClientOptions options)
    : pool_(pool), options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

HttpClient::~HttpClient() = default;

// Runs on the calling thread and holds it until the transfer ends. Unlike send it takes no copies,
// so the client and the request must both outlive the call.
Result<Response> HttpClient::send_blocking(const Request& request) { return perform(*shared_, options_, request); }

// Works in a fixed order: judge the host, build the handle, run it, release everything, then
// translate the result. It is static and takes its state as arguments, so a queued job can run it
// after the client is gone.
Result<Response> HttpClient::perform(Shared& shared, const ClientOptions& options, const Request& request) {
  using namespace http_client_detail;
  // The gate speaks before any transfer exists. The transfer is then handed
  // the very address it judged; redirects are never followed, so no other
  // host is reached.
  ParsedUrl parsed;
  // Stays empty when there is no pin or the host is an address literal; no resolve entry is set
  // then.
  std::optional<std::string> pinned;
  if (options.gate || options.pin) {
    auto host = host_of(parsed.handle, request.url);
    if (!host) return Error{std::string(kRequestRefused) + "the address names no host: " + strip_query(request.url)};
    if (options.gate) {
      Status admitted = options.gate(*host);
      if (!admitted) return Error{std::string(kRequestRefused) + admitted.error()};
    }
    if (options.pin) {
      auto entry = pinned_entry(parsed.handle, *host, options.pin);
      if (!entry) return Error{std::string(kRequestRefused) + entry.error()};
      pinned = std::move(*entry);
    }
  }
  CURL* curl = curl_easy_init();
  if (!curl) return Error{"could not create an HTTP transfer"};
  Transfer transfer;
  transfer.cancel = request.cancel;
  transfer.max_body = request.max_body;
  if (request.on_body_piece) transfer.on_piece = &request.on_body_piece;
  if (request.on_head) transfer.on_head = &request.on_head;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* header_list = nullptr;
  for (const auto& [k, v] : request.headers) {
    // Reject header injection through values (a key with a line break).
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      curl_easy_cleanup(curl);
      curl_slist_free_all(header_list);
      return Error{"builder error: invalid header value"};
    }
    // libcurl reads "Name;" as a header to send with an empty value, whereas "Name:" with nothing
    // after it tells it to leave the header out. The two lines after the loop use the second form.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to large bodies; outside services need no such round trip.
  header_list = curl_slist_append(header_list, "Expect:");
  if (options.user_agent.empty()) header_list = curl_slist_append(header_list, "User-Agent:");

  curl_slist* resolve_list = pinned ? curl_slist_append(nullptr, pinned->c_str()) : nullptr;
  if (resolve_list) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve_list);
  // Hands over the parsed handle itself, so the address is not read a second time from text. The
  // handle must outlive the transfer, which it does as a local that is destroyed on return, after
  // the cleanup below.
  if (options.gate || options.pin) {
    curl_easy_setopt(curl, CURLOPT_CURLU, parsed.handle);
  } else {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would not work in a process with many
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (shared.share) curl_easy_setopt(curl, CURLOPT_SHARE, shared.share);
  if (request.fresh_connection) {
    // The first option passes over cached connections, the second closes this one afterwards so
    // that no later request finds it in the shared cache.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // libcurl calls the progress function only when this is switched off; without it the cancel flag
  // would never be looked at.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // The request's own limit takes precedence over the client's. Zero would mean no limit to
  // libcurl, so anything below 1 ms is raised to 1.
  auto timeout = request.timeout ? request.timeout : options.timeout;
  if (timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout->count())));
  if (options.stall_timeout.count() > 0) {
    // Fails the transfer when its speed stays below one byte per second for the given time.
    // libcurl counts that time in whole seconds: 2500 ms becomes 2, and 500 ms would become 0,
    // which switches the check off, so it is raised to 1.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, options.stall_timeout.count() / 1000)));
  }
  // The blobs are copied by libcurl; the copies live with this transfer.
  curl_blob cert_blob{const_cast<char*>(options.client_cert_pem.data()), options.client_cert_pem.size(),
                      CURL_BLOB_COPY};
  curl_blob key_blob{const_cast<char*>(options.client_key_pem.text.data()), options.client_key_pem.text.size(),
                     CURL_BLOB_COPY};
  curl_blob ca_blob{const_cast<char*>(options.extra_ca_pem.data()), options.extra_ca_pem.size(), CURL_BLOB_COPY};
  if (!options.client_cert_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert_blob);
  }
  if (!options.client_key_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key_blob);
  }
  if (!options.extra_ca_pem.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca_blob);
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; naming the method alone would leave it waiting for the
    // length the headers announce.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The explicit size lets a body contain zero bytes. libcurl does not copy these fields, so
    // request.body must stay untouched until the transfer ends. A body set on a GET or HEAD
    // request is not sent, as this branch alone hands it over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Has to be read before the cleanup, which destroys the handle it comes from. It stays 0 when no
  // response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve_list);
  // A reader that has seen enough is a success: the response goes back with its status and headers
  // and an empty body. Other write errors remain failures.
  if (rc == CURLE_WRITE_ERROR && transfer.stopped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error{"request cancelled"};
    if (transfer.too_large) return Error{std::string(kBodyTooLarge)};
    // The buffer was zeroed at the start, so a first byte other than zero shows that libcurl wrote
    // a detailed message; otherwise the general text for the code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error{"error sending request: " + scrub(std::move(text), request.url)};
  }
  transfer.response.status = status;
  return std::move(transfer.response);
}

// Moves the blocking work onto the pool and resumes the caller with its result. Since the job
// shares ownership of the caches, they are freed after the last job as well as the client has let
// go.
Task<Result<Response>> HttpClient::send(Request request) {
  // The job owns its copies, so the client may go while a request is still
  // on the pool. It is a named local, not a temporary in the co_await
  // expression: g++ 12 destroys such temporaries twice.
  auto job = [shared = shared_, options = options_, request = std::move(request)]() {
    return perform(*shared, options, request);
  };
  auto pending = run_blocking(pool_, std::move(job));
  auto result = co_await std::move(pending);
  co_return result;
}

std::string status_line(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // An unlisted code still gives a readable line, so the caller need not check the range first.
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::string strip_query(std::string_view url) {
  auto cut = url.find_first_of("?#");
  // When neither character occurs, the cut is npos and substr returns the whole address.
  return std::string(url.substr(0, cut));
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" gives "%C3%A9". The
// unsigned type keeps the shift below from producing a negative table index.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then low: "&" is 0x26, so the digits are 2 and 6 and the output is "%26".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kelo::http
