#include "service/api/client.h"

#include "core/text/ascii.h"
#include "platform/http/curl_transport.h"
#include "runtime/log/log.h"
#include "service/transport/url_text.h"

namespace bp::api {
namespace {

std::mutex g_base_mu;
std::string g_base_uri(kDefaultApiBaseURI);  // guarded by g_base_mu

std::mutex g_clients_mu;
std::vector<std::shared_ptr<Client>> g_clients;  // guarded by g_clients_mu

constexpr size_t kPayloadPreview = 50;

void AddBytes(TrafficStats& into, const TrafficStats& from) {
  into.requests += from.requests;
  into.bytes += from.bytes;
  for (const auto& [k, v] : from.by_key) into.by_key[k] += v;
}

// The counter key: the first path segment, "_" when there is none.
std::string StatsKey(const std::string& path) {
  if (path.size() <= 1 || path[0] != '/') return "_";
  size_t end = path.find('/', 1);
  std::string key = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  return key.empty() ? "_" : key;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void ProcessLogger::Warnf(std::string_view format, const std::vector<text::Operand>& args) {
  if (!log::Enabled(log::kWarn)) return;
  log::Warn(text::SprintfOperands(format, args));
}

std::string ApiBaseURI() {
  std::lock_guard<std::mutex> lock(g_base_mu);
  return g_base_uri;
}

void SetApiBaseURI(std::string uri) {
  std::lock_guard<std::mutex> lock(g_base_mu);
  g_base_uri = std::move(uri);
}

Body Body::Json(Result<std::string> encoded) {
  Body b;
  b.kind_ = Kind::kJson;
  if (encoded.ok()) {
    b.stream_.data = std::move(*encoded);
  } else {
    b.encode_error_ = encoded.error();
  }
  return b;
}

Body Body::Raw(Stream s) {
  Body b;
  b.kind_ = Kind::kStream;
  b.stream_ = std::move(s);
  return b;
}

Into Into::Json(std::function<Error(std::string_view)> decode) {
  Into i;
  i.kind_ = Kind::kJson;
  i.decode_ = std::move(decode);
  return i;
}

Into Into::Bytes(std::string* out, std::string content_type, std::string content_encoding) {
  Into i;
  i.kind_ = Kind::kBytes;
  i.out_ = out;
  i.content_type_ = std::move(content_type);
  i.content_encoding_ = std::move(content_encoding);
  return i;
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kMeta = "X-Bp-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : http.headers) {
    std::string canon = CanonicalHeaderKey(name);
    size_t at = canon.find(kMeta);
    if (at == std::string::npos) continue;
    std::string key = canon.substr(0, at) + canon.substr(at + kMeta.size());
    out.emplace(std::move(key), value);  // the first value wins
  }
  return out;
}

bool ValidHeaderValue(std::string_view value) {
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // Go leaves names with characters outside the token set unchanged.
    if (c == ' ' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return out;
  }
  bool upper = true;
  for (auto& c : out) {
    c = upper ? text::UpperAscii(c) : text::LowerAscii(c);
    upper = c == '-';
  }
  return out;
}

std::string EncodeForm(const Params& params) {
  static const char* kHex = "0123456789ABCDEF";
  auto escape = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (text::IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

Client::Client(std::string token) : token_(std::move(token)) {
  headers_["Accept"] = "application/json";
  headers_["Cache-Control"] = "no-cache, no-store";
  headers_["Pragma"] = "no-cache";
  headers_["Authorization"] = "Bearer " + token_;
  headers_["User-Agent"] = "brindlepath-go-api-client/" + std::string(kClientVersion);
}

std::shared_ptr<Client> Client::NewClient(std::string token) {
  std::shared_ptr<Client> c(new Client(std::move(token)));
  std::lock_guard<std::mutex> lock(g_clients_mu);
  g_clients.push_back(c);
  return c;
}

TrafficStats Client::GetStats() const {
  std::lock_guard<std::mutex> lock(stats_mu_);
  TrafficStats s;
  s.requests = request_count_;
  s.by_key = bytes_sent_;
  for (const auto& [k, v] : bytes_sent_) s.bytes += v;
  return s;
}

TrafficStats GetStats() {
  std::lock_guard<std::mutex> lock(g_clients_mu);
  TrafficStats total;
  for (const auto& c : g_clients) AddBytes(total, c->GetStats());
  return total;
}

// A request on its way out, with what the counters and the outcome need to know of its body.
struct Client::Outgoing {
  http::Request req;
  std::string content_type = "application/json";
  std::string content_encoding;
  uint64_t bytes_sent = 0;      // as the traffic counters see it
  int64_t declared_length = 0;  // the body's length when it is known before sending
};

namespace {

// Dry run: a write is answered on the spot, nothing is sent and nothing counted.
Reply DryRunReply(const std::string& method) {
  Reply reply;
  reply.response = std::make_shared<ApiResponse>();
  reply.response->http.status = 200;
  reply.response->http.status_text = "200 OK";
  reply.response->http.content_length = 0;
  reply.response->request.method = method;
  return reply;
}

// What cannot be sent at all: a method the HTTP grammar does not allow, an address that does not
// parse, a header value with a line end (it would write headers, or a body, of its own).
Error Unsendable(const http::Request& req) {
  if (req.method.empty() || req.method.find_first_of(" \t\r\n()<>@,;:\\\"/[]?={}") != std::string::npos) {
    return Error::New("net/http: invalid method " + text::Quote(req.method));
  }
  if (auto u = transport::ParseUrl(req.url); !u.ok()) return u.error();
  for (const auto& [k, v] : req.headers) {
    if (!ValidHeaderValue(v)) return Error::New("net/http: invalid header field value for " + text::Quote(k));
  }
  return Error();
}

// The error of a reply that is not the call's answer: a refused redirect, or a failed status
// (the response is still returned beside it).
Error StatusError(const std::string& method, const http::Response& resp, uint64_t bytes_sent) {
  if (IsRedirect(resp.status) && !resp.Header("Location").empty()) {
    std::string target = resp.redirect_url.empty() ? resp.Header("Location") : resp.redirect_url;
    return Error::New(http::MethodTitle(method) + " " + text::Quote(target) + ": api-client does not follow HTTP redirects");
  }
  if (resp.status > 299) {
    return Error::New(text::Sprintf("HTTP Status Code: %s [sending %d bytes]", resp.status_text, bytes_sent));
  }
  return Error();
}

// A reply body nobody asked for is worth a warning: the service may be saying something.
void WarnUnexpectedPayload(Logger& log, const std::string& method, const std::string& path, const std::string& body) {
  std::string preview = body.substr(0, kPayloadPreview);
  for (auto& c : preview) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  }
  log.Warnf("%s %s unexpected payload[%d] %q",
            {text::ToOperand(method), text::ToOperand(path), text::ToOperand(body.size()), text::ToOperand(preview)});
}

}  // namespace

// The body, built whole in memory so the bytes sent are known before sending: JSON goes out
// gzipped as a stream (or as a line of text with gzip off); a stream is gzipped when it asks
// for it, or handed on as it is, uncounted.
Error Client::EncodeBody(Body body, Outgoing& out) const {
  if (body.kind_ == Body::Kind::kJson) {
    if (body.encode_error_) return body.encode_error_;
    if (gzip_enabled_) {
      body.kind_ = Body::Kind::kStream;
      body.stream_.content_type = "application/json";
      body.stream_.content_encoding.clear();
      body.stream_.gzip_it = true;
    } else {
      out.req.body = std::move(body.stream_.data) + "\n";
      out.bytes_sent = out.req.body.size();
      out.declared_length = static_cast<int64_t>(out.req.body.size());
    }
  }
  if (body.kind_ == Body::Kind::kStream) {
    out.content_type = body.stream_.content_type;
    out.content_encoding = body.stream_.content_encoding;
    if (gzip_enabled_ && body.stream_.gzip_it) {
      auto z = Gzip(body.stream_.data, compression_level_);
      if (!z.ok()) return z.error();
      out.req.body = std::move(*z);
      out.content_encoding = "gzip";
      out.bytes_sent = out.req.body.size();
      out.declared_length = static_cast<int64_t>(out.req.body.size());
    } else {
      out.req.body = std::move(body.stream_.data);
    }
  }
  return Error();
}

// The address, the client's time-out and the headers: the defaults, the body's type and
// encoding, and what a byte result asks for.
void Client::Address(const std::string& method, const std::string& path, const Params* params, const Into& result,
                     Outgoing& out) const {
  std::string query;
  if (params && !params->empty()) query = "?" + EncodeForm(*params);
  out.req.method = method;
  out.req.url = ApiBaseURI() + "/" + std::string(kVersionPath) + path + query;
  out.req.timeout = timeout_;
  out.req.follow_redirects = false;

  auto set = [&](const std::string& k, const std::string& v) {
    std::string canon = CanonicalHeaderKey(k);
    std::erase_if(out.req.headers, [&](const auto& kv) { return kv.first == canon; });
    out.req.headers.emplace_back(canon, v);
  };
  for (const auto& [k, v] : headers_) set(k, v);
  set("Content-Type", out.content_type);
  if (!out.content_encoding.empty()) set("Content-Encoding", out.content_encoding);
  if (result.kind_ == Into::Kind::kBytes) {
    if (!result.content_type_.empty()) set("Accept", result.content_type_);
    if (!result.content_encoding_.empty()) set("Accept-Encoding", result.content_encoding_);
  }
}

// Reply decoding into the result, also beside a status error (not for a refused redirect, a
// "HEAD" or a reply that declares an empty body). Returns whether the body was taken.
bool Client::Decode(const std::string& method, const Into& result, Reply& reply) const {
  const http::Response& resp = reply.response->http;
  const bool redirected = IsRedirect(resp.status) && !resp.Header("Location").empty();
  if (redirected || result.empty() || resp.content_length == 0 || method == "HEAD") return false;
  Error derr;
  if (result.kind_ == Into::Kind::kBytes) {
    if (result.out_) *result.out_ = resp.body;
  } else if (text::OnlyJsonSpace(resp.body)) {
    // An empty body of undeclared length is no error.
    if (resp.content_length > 0) derr = Error::New("EOF");
  } else {
    derr = result.decode_(resp.body);
  }
  if (derr && !reply.err) reply.err = derr;
  return true;
}

void Client::Count(const std::string& path, uint64_t bytes_sent) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  ++request_count_;
  if (bytes_sent > 0) bytes_sent_[StatsKey(path)] += bytes_sent;
}

Reply Client::MakeRequest(const std::string& method, const std::string& path, const Params* params, Body body,
                          Into result) {
  if (read_only_ && method != "GET" && method != "HEAD") return DryRunReply(method);
  Outgoing out;
  if (Error e = EncodeBody(std::move(body), out)) return Reply{nullptr, e};
  Address(method, path, params, result, out);
  if (Error e = Unsendable(out.req)) return Reply{nullptr, e};

  // The exchange, bounded by the client time-out; redirects are refused.
  Reply reply;
  auto sent = http::DefaultTransport()->Do(out.req);
  bool decoded = false;
  if (!sent.ok()) {
    reply.err = sent.error();
  } else {
    reply.response = std::make_shared<ApiResponse>();
    reply.response->request = std::move(out.req);
    reply.response->http = std::move(*sent);
    if (out.bytes_sent == 0 && out.declared_length > 0) out.bytes_sent = static_cast<uint64_t>(out.declared_length);
    reply.err = StatusError(method, reply.response->http, out.bytes_sent);
    decoded = Decode(method, result, reply);
  }
  Count(path, out.bytes_sent);
  if (reply.response && !reply.err && !decoded && log_ && !reply.response->http.body.empty()) {
    WarnUnexpectedPayload(*log_, method, path, reply.response->http.body);
  }
  return reply;
}

}  // namespace bp::api
