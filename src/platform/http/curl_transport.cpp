#include "platform/http/curl_transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <limits>

#include "core/redact.h"
#include "core/text/ascii.h"
#include "core/text/gotext.h"

namespace bp::http {
namespace {

using Clock = std::chrono::steady_clock;

// Idle handles kept for reuse; more parallel requests than this still work, their handles are
// simply not kept afterwards.
constexpr size_t kMaxIdleHandles = 16;

std::atomic<bool> g_cancelled{false};
// After the cancel, kept requests end by this time (steady clock, ns since its epoch).
std::atomic<int64_t> g_drain_deadline{std::numeric_limits<int64_t>::max()};
thread_local bool t_keep_through_cancel = false;

// How long a kept request may still take once the stop has cancelled the others.
Clock::duration DrainLeft() {
  return Clock::duration(std::chrono::nanoseconds(g_drain_deadline.load())) - Clock::now().time_since_epoch();
}

struct Exchange {
  const TransportSettings* settings = nullptr;
  Response resp;
  bool got_status = false;
  bool prereq_done = false;
  Clock::time_point sent_at{};
  bool header_timed_out = false;
  bool cancellable = true;
  bool cancelled = false;
  std::chrono::milliseconds timeout{};  // the whole transfer's, as set on the handle
  bool drain_bounded = false;           // that time-out is the stop's limit, not the client's
  bool drain_expired = false;           // a kept request that outlived the stop's limit
};

// Must return the full byte count: libcurl takes any other number as a write error and ends the
// transfer. The chunk has no terminating null, hence the explicit length.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->resp.body.append(data, size * n);
  return size * n;
}

// The result points into the caller's buffer, so it has to be copied before the callback returns.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// libcurl passes one complete line per call, including the empty line that closes the headers;
// that one has no colon and is not recorded.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) or redirected replies before it are forgotten.
    ex->resp.headers.clear();
    // "HTTP/1.1 200 OK\r\n" leaves "200 OK": everything after the first space, trimmed.
    size_t sp = line.find(' ');
    ex->resp.status_text = sp == std::string_view::npos ? std::string() : std::string(TrimLine(line.substr(sp + 1)));
    ex->got_status = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    ex->resp.headers.emplace_back(std::string(TrimLine(line.substr(0, colon))),
                                  std::string(TrimLine(line.substr(colon + 1))));
  }
  return size * n;
}

// libcurl calls this when the connection is ready, handshakes included, and the request is about
// to go out. A followed redirect calls it again and so restarts sent_at.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->prereq_done = true;
  ex->sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Enforces the response-header time-out, which libcurl has no option for. Runs about once a
// second while the transfer is idle, which is the resolution of that limit.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (g_cancelled.load(std::memory_order_relaxed)) {
    if (ex->cancellable) {
      ex->cancelled = true;
      return 1;
    }
    if (DrainLeft() <= Clock::duration::zero()) {
      ex->drain_expired = true;
      return 1;
    }
  }
  if (ex->got_status || !ex->prereq_done) return 0;
  if (Clock::now() - ex->sent_at >= ex->settings->response_header_timeout) {
    ex->header_timed_out = true;
    return 1;
  }
  return 0;
}

// Prefers the error buffer, which is more specific than the fixed text of the code but may have
// been left empty.
std::string TextOf(CURLcode rc, const char* errbuf) {
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(rc);
}

// Refusals by the proxy get a fixed reason: code CURLPX_REPLY_CONNECTION_REFUSED at p:1080 gives
// "proxy: SOCKS5 proxy at p:1080 failed to connect: connection refused". Failures to read or write
// a handshake step end with libcurl's own detail instead.
std::string SocksErrorText(long px, const std::string& proxy, const std::string& detail) {
  auto at = [&](const char* what) { return std::string("proxy: ") + what + " SOCKS5 proxy at " + proxy + ": " + detail; };
  auto failed = [&](const char* why) { return "proxy: SOCKS5 proxy at " + proxy + " failed to connect: " + why; };
  switch (px) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return failed("general failure");
    case CURLPX_REPLY_NOT_ALLOWED: return failed("connection forbidden");
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return failed("network unreachable");
    case CURLPX_REPLY_HOST_UNREACHABLE: return failed("host unreachable");
    case CURLPX_REPLY_CONNECTION_REFUSED: return failed("connection refused");
    case CURLPX_REPLY_TTL_EXPIRED: return failed("TTL expired");
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return failed("command not supported");
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return failed("address type not supported");
    case CURLPX_REPLY_UNASSIGNED: return failed("unknown error");
    case CURLPX_NO_AUTH: return "proxy: SOCKS5 proxy at " + proxy + " requires authentication";
    case CURLPX_USER_REJECTED: return "proxy: SOCKS5 proxy at " + proxy + " rejected username/password";
    // libcurl does not hand on the offending byte, so the number of these two texts is missing.
    case CURLPX_BAD_VERSION: return "proxy: SOCKS5 proxy at " + proxy + " has unexpected version";
    case CURLPX_BAD_ADDRESS_TYPE: return "proxy: got unknown address type from SOCKS5 proxy at " + proxy;
    case CURLPX_SEND_CONNECT: return at("failed to write greeting to");
    case CURLPX_RECV_CONNECT: return at("failed to read greeting from");
    case CURLPX_SEND_AUTH: return at("failed to write authentication request to");
    case CURLPX_RECV_AUTH: return at("failed to read authentication reply from");
    case CURLPX_SEND_REQUEST: return at("failed to write connect request to");
    case CURLPX_RECV_REQACK: return at("failed to read connect reply from");
    case CURLPX_RECV_ADDRESS: return at("failed to read address from");
    case CURLPX_CLOSED: return at("failed to read from");
    default: return at("failed to talk to");
  }
}

Result<Destination> ParseDestination(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error::New("out of memory");
  Destination d;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    d.scheme = part;
    curl_free(part);
  }
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    d.host = part;
    curl_free(part);
  }
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none.
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    d.port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error::New(std::string("parse ") + text::Quote(RedactURLPasswords(url)) + ": " + curl_url_strerror(rc));
  // Other schemes that libcurl knows, such as ftp, can parse without error and are turned away
  // here.
  if (d.scheme != "http" && d.scheme != "https") return Error::New("unsupported protocol scheme " + text::Quote(d.scheme));
  if (d.host.size() >= 2 && d.host.front() == '[' && d.host.back() == ']') d.host = d.host.substr(1, d.host.size() - 2);
  return d;
}

std::string RequestURI(const std::string& url) {
  // The path and query of an absolute URL, as the cancellation lines show it.
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  size_t frag = url.find('#', start);
  return url.substr(start, frag == std::string::npos ? std::string::npos : frag - start);
}

// The sizes are compared first because strncasecmp over six characters alone would take
// "Accept-Encoding" for "Accept".
bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

// Removes every header of that name, not just the first.
void RemoveHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) {
    return kv.first.size() == name.size() && strncasecmp(kv.first.data(), name.data(), name.size()) == 0;
  });
}

}  // namespace

void CancelRequests(std::chrono::steady_clock::time_point drain_deadline) {
  g_drain_deadline.store(std::chrono::duration_cast<std::chrono::nanoseconds>(drain_deadline.time_since_epoch()).count());
  g_cancelled.store(true);
}
bool RequestsCancelled() { return g_cancelled.load(); }
void ResetRequestCancelForTesting() {
  g_cancelled.store(false);
  g_drain_deadline.store(std::numeric_limits<int64_t>::max());
}

// Remembers the value it found, so the end of an inner scope leaves the outer one in force. A
// scope must end on the thread that began it, since the flag belongs to the thread.
KeepRequestsThroughCancel::KeepRequestsThroughCancel() : outer_(t_keep_through_cancel) { t_keep_through_cancel = true; }
KeepRequestsThroughCancel::~KeepRequestsThroughCancel() { t_keep_through_cancel = outer_; }

std::string MethodTitle(const std::string& method) {
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) out[i] = text::LowerAscii(out[i]);
  return out;
}

// A variable that is unset or empty leaves the setting as it was.
void ApplyPlatformRootsFromEnvironment(TransportSettings& settings) {
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) settings.ca_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) settings.ca_path = d;
}

Transport::Transport(TransportSettings settings) : settings_(std::move(settings)) {}

// Frees only the handles in the pool, without the lock, so no Do may still be running on this
// transport.
Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last, whose connections are the likeliest to be still open. A new one
// is made outside the lock and may be null, which Do checks.
void* Transport::Checkout() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

// Ownership passes back to the pool; the caller must not touch the handle afterwards, as a full
// pool frees it here.
void Transport::Return(void* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

uint64_t Transport::connections_opened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

namespace {

// What a request's options point at while libcurl performs it: libcurl copies option strings,
// but not the header list, the error buffer or a root bundle set without a copy.
struct Prepared {
  curl_slist* headers = nullptr;
  curl_blob roots{};
  char errbuf[CURL_ERROR_SIZE] = {};
  bool we_decode = false;  // libcurl asks for gzip and hands the body on decoded

  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { curl_slist_free_all(headers); }
};

// What the transfer left behind, read from the handle before it goes back to the pool.
struct Outcome {
  CURLcode rc = CURLE_OK;
  Clock::duration took{};
  long connects = 0;
  long proxy_error = CURLPX_OK;
  long status = 0;
  curl_off_t length = -1;
  std::string detail;  // libcurl's error text
};

// The destination and the route of one request; an error fails it before anything is sent.
Result<std::pair<Destination, ProxyRoute>> ChooseRoute(const Request& req, const TransportSettings& settings) {
  auto dest = ParseDestination(req.url);
  if (!dest.ok()) return dest.error();
  ProxyRoute route;
  if (settings.route) {
    auto r = settings.route(*dest);
    if (!r.ok()) return r.error();
    route = std::move(*r);
  }
  if (route.kind == ProxyRoute::Kind::kSocks5 && dest->host.size() > 255) {
    return Error::New("proxy: destination hostname too long: " + dest->host);
  }
  return std::make_pair(std::move(*dest), std::move(route));
}

void SetProtocolOptions(CURL* h, const Request& req, Prepared& p) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
}

// The proxy is always ours to choose: an empty proxy and an empty no-proxy list keep libcurl
// from reading http_proxy, HTTPS_PROXY, ALL_PROXY or NO_PROXY itself.
void SetProxyOptions(CURL* h, const ProxyRoute& route) {
  std::string proxy_url;
  if (route.kind == ProxyRoute::Kind::kHttp) proxy_url = route.scheme + "://" + route.address;
  if (route.kind == ProxyRoute::Kind::kSocks5) proxy_url = "socks5h://" + route.address;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (route.kind == ProxyRoute::Kind::kHttp && !route.user.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, route.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, route.password.c_str());
  }
  if (route.kind == ProxyRoute::Kind::kSocks5) {
    curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
    if (!route.user.empty() && route.user.size() <= 255 && route.password.size() <= 255) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, route.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, route.password.c_str());
    }
  }
}

void SetTimeoutOptions(CURL* h, std::chrono::milliseconds total, const TransportSettings& settings) {
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, total.count())));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 22L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 22L);
}

// Trusted roots: a pool of our own replaces the platform's entirely.
void SetTrustOptions(CURL* h, const TransportSettings& settings, Prepared& p) {
  if (settings.roots) {
    p.roots.data = const_cast<char*>(settings.roots->data());
    p.roots.len = settings.roots->size();
    p.roots.flags = CURL_BLOB_NOCOPY;  // the bundle lives as long as this transport and its handles
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &p.roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &p.roots);
  } else {
    if (!settings.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, settings.ca_file.c_str());
    }
    if (!settings.ca_path.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, settings.ca_path.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, settings.ca_path.c_str());
    }
  }
  const long verify = settings.skip_verify ? 0L : 1L;
  const long verify_host = settings.skip_verify ? 0L : 2L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_host);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, verify_host);
}

// The method, the body (libcurl reads it from the request, which outlives the transfer) and the
// headers.
void SetMessageOptions(CURL* h, const Request& req, Prepared& p) {
  const bool has_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends a header with an empty value
    p.headers = curl_slist_append(p.headers, line.c_str());
  }
  p.headers = curl_slist_append(p.headers, "Expect:");
  if (!HasHeader(req.headers, "Accept")) p.headers = curl_slist_append(p.headers, "Accept:");
  if (has_body && !HasHeader(req.headers, "Content-Type")) p.headers = curl_slist_append(p.headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, p.headers);
  p.we_decode = !HasHeader(req.headers, "Accept-Encoding");
  if (p.we_decode) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
}

void SetCallbacks(CURL* h, Exchange& ex) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

Outcome Perform(CURL* h, Exchange& ex, const Prepared& p) {
  Outcome o;
  const auto started = Clock::now();
  o.rc = curl_easy_perform(h);
  o.took = Clock::now() - started;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &o.connects);
  if (o.rc == CURLE_PROXY) curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &o.proxy_error);  // stale on a reused handle otherwise
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &o.status);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &o.length);
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect) ex.resp.redirect_url = redirect;
  o.detail = TextOf(o.rc, p.errbuf);
  // The list goes with `p`; the handle must not point at it meanwhile.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  return o;
}

// The error of a transfer that got no reply, in the words of Go's client; a failed dial is
// also logged at debug level.
Error FailureOf(const Request& req, const Destination& dest, const ProxyRoute& route, const Exchange& ex,
                const Outcome& o, const TransportSettings& settings, const std::string& op) {
  const bool connected = ex.prereq_done;
  const bool own_timeout = o.took >= ex.timeout;
  if (!connected && (o.rc == CURLE_COULDNT_CONNECT || o.rc == CURLE_COULDNT_RESOLVE_HOST ||
                     o.rc == CURLE_COULDNT_RESOLVE_PROXY || (o.rc == CURLE_OPERATION_TIMEDOUT && !own_timeout))) {
    if (settings.debug) {
      const std::string dial_addr = route.kind == ProxyRoute::Kind::kDirect ? dest.host + ":" + dest.port : route.address;
      settings.debug(text::Sprintf("Dial(%t, %s, %s, %s, %s) failed: %s", route.kind != ProxyRoute::Kind::kSocks5,
                                   std::string("tcp"), dial_addr, text::FormatDuration(std::chrono::seconds(30)),
                                   std::string("0s"), o.detail));
    }
  }
  if (o.rc == CURLE_PROXY && route.kind == ProxyRoute::Kind::kSocks5) {
    return Error::New(op + SocksErrorText(o.proxy_error, route.address, o.detail));
  }
  if (o.rc == CURLE_ABORTED_BY_CALLBACK && ex.cancelled) return Error::New(op + "context canceled");
  if ((o.rc == CURLE_ABORTED_BY_CALLBACK && ex.drain_expired) ||
      (o.rc == CURLE_OPERATION_TIMEDOUT && own_timeout && ex.drain_bounded)) {
    return Error::New(op + "context deadline exceeded");
  }
  if (o.rc == CURLE_ABORTED_BY_CALLBACK && ex.header_timed_out) {
    return Error::New(op + "net/http: timeout awaiting response headers");
  }
  if (o.rc == CURLE_OPERATION_TIMEDOUT && own_timeout) {
    // The client's own time-out ran out: the request is cancelled.
    const std::string uri = RequestURI(req.url);
    if (settings.warn) {
      settings.warn(text::Sprintf("Cancelling request with uri %q", uri));
      auto took = std::chrono::duration_cast<text::Duration>(o.took - ex.timeout);
      settings.warn(text::Sprintf("Request with uri %q successfully cancelled after %s", uri,
                                  text::FormatDuration(std::max(took, text::Duration(0)))));
    }
    return Error::New(op + (ex.got_status ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                          : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  }
  return Error::New(op + o.detail);
}

Response ResponseOf(Exchange& ex, const Outcome& o, const Prepared& p) {
  ex.resp.status = static_cast<int>(o.status);
  ex.resp.content_length = o.length;
  if (p.we_decode && !ex.resp.Header("Content-Encoding").empty()) {
    // libcurl decoded the body: the encoding and the declared length describe bytes we never see.
    RemoveHeader(ex.resp.headers, "Content-Encoding");
    RemoveHeader(ex.resp.headers, "Content-Length");
    ex.resp.content_length = -1;
  }
  return std::move(ex.resp);
}

}  // namespace

Result<Response> Transport::Do(const Request& req) {
  // Error texts reach log lines and reports; a password in the address must not go with them.
  const std::string op = MethodTitle(req.method) + " " + text::Quote(RedactURLPasswords(req.url)) + ": ";
  auto chosen = ChooseRoute(req, settings_);
  if (!chosen.ok()) return Error::New(op + chosen.error().message());
  const auto& [dest, route] = *chosen;

  // After the stop's cancel only a kept request goes, and only within the stop's limit.
  const bool cancellable = !t_keep_through_cancel;
  std::chrono::milliseconds timeout = req.timeout;
  bool drain_bounded = false;
  if (g_cancelled.load()) {
    if (cancellable) return Error::New(op + "context canceled");
    // Rounded up: a kept request may use the stop's whole limit, never end short of it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(DrainLeft());
    if (left <= std::chrono::milliseconds::zero()) return Error::New(op + "context deadline exceeded");
    drain_bounded = left < timeout;
    timeout = std::min(timeout, left);
  }

  CURL* h = static_cast<CURL*>(Checkout());
  if (!h) return Error::New(op + "out of memory");
  curl_easy_reset(h);  // keeps the handle's connections, DNS and TLS caches

  Exchange ex;
  ex.settings = &settings_;
  ex.cancellable = cancellable;
  ex.timeout = timeout;
  ex.drain_bounded = drain_bounded;
  Prepared p;
  SetProtocolOptions(h, req, p);
  SetProxyOptions(h, route);
  SetTimeoutOptions(h, timeout, settings_);
  SetTrustOptions(h, settings_, p);
  SetMessageOptions(h, req, p);
  SetCallbacks(h, ex);
  const Outcome o = Perform(h, ex, p);
  // A transfer that ended without its whole reply may leave the rest of that reply on its
  // connection, where the next request would read it as its own: such a handle goes with its
  // connections, whatever libcurl decided about them.
  if (o.rc == CURLE_OK) {
    Return(h);
  } else {
    curl_easy_cleanup(h);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections_ += static_cast<uint64_t>(o.connects);
  }
  if (o.rc != CURLE_OK) return FailureOf(req, dest, route, ex, o, settings_, op);
  return ResponseOf(ex, o, p);
}

namespace {

std::shared_ptr<Transport> MakeInitialTransport() {
  TransportSettings s;
  ApplyPlatformRootsFromEnvironment(s);
  return std::make_shared<Transport>(std::move(s));
}

std::mutex g_default_mu;
std::shared_ptr<Transport> g_default;  // guarded by g_default_mu

}  // namespace

// Made on first use under the lock, so threads that arrive together share one. The returned
// pointer keeps a transport alive even after it has been replaced.
std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  if (!g_default) g_default = MakeInitialTransport();
  return g_default;
}

// After a null pointer, the next DefaultTransport call builds a fresh initial one.
void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard<std::mutex> lock(g_default_mu);
  g_default = std::move(t);
}

// The lookup sits inside the lambda, so a Doer kept for long follows later replacements; the
// temporary pointer holds the transport until Do returns.
Doer DefaultDoer() {
  return [](const Request& req) { return DefaultTransport()->Do(req); };
}

}  // namespace bp::http
