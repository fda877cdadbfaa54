#include "service/api/client.h"

#include <cctype>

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

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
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
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string EncodeForm(const Params& params) {
  static const char* kHex = "0123456789ABCDEF";
  auto escape = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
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

Reply Client::MakeRequest(const std::string& method, const std::string& path, const Params* params, Body body,
                          Into result) {
  Reply reply;
  // Dry run: writes are answered on the spot.
  if (read_only_ && method != "GET" && method != "HEAD") {
    reply.response = std::make_shared<ApiResponse>();
    reply.response->http.status = 200;
    reply.response->http.status_text = "200 OK";
    reply.response->http.content_length = 0;
    reply.response->request.method = method;
    return reply;
  }

  // Body, built whole in memory so the bytes sent are known before sending.
  http::Request req;
  std::string content_type = "application/json";
  std::string content_encoding;
  uint64_t bytes_sent = 0;
  int64_t declared_length = 0;
  if (body.kind_ == Body::Kind::kJson) {
    if (body.encode_error_) {
      reply.err = body.encode_error_;
      return reply;
    }
    if (gzip_enabled_) {
      body.kind_ = Body::Kind::kStream;
      body.stream_.content_type = "application/json";
      body.stream_.content_encoding.clear();
      body.stream_.gzip_it = true;
    } else {
      req.body = std::move(body.stream_.data) + "\n";
      bytes_sent = req.body.size();
      declared_length = static_cast<int64_t>(req.body.size());
    }
  }
  if (body.kind_ == Body::Kind::kStream) {
    content_type = body.stream_.content_type;
    content_encoding = body.stream_.content_encoding;
    if (gzip_enabled_ && body.stream_.gzip_it) {
      auto z = Gzip(body.stream_.data, compression_level_);
      if (!z.ok()) {
        reply.err = z.error();
        return reply;
      }
      req.body = std::move(*z);
      content_encoding = "gzip";
      bytes_sent = req.body.size();
      declared_length = static_cast<int64_t>(req.body.size());
    } else {
      // Handed on as a stream of unknown length, so it is not counted.
      req.body = std::move(body.stream_.data);
    }
  }

  // Address.
  std::string query;
  if (params && !params->empty()) query = "?" + EncodeForm(*params);
  req.method = method;
  req.url = ApiBaseURI() + "/" + std::string(kVersionPath) + path + query;
  req.timeout = timeout_;
  req.follow_redirects = false;

  // A method the HTTP grammar does not allow cannot be sent.
  if (method.empty() || method.find_first_of(" \t\r\n()<>@,;:\\\"/[]?={}") != std::string::npos) {
    reply.err = Error::New("net/http: invalid method " + text::Quote(method));
    return reply;
  }
  if (auto u = transport::ParseUrl(req.url); !u.ok()) {
    reply.err = u.error();
    return reply;
  }

  // Headers.
  auto set = [&](const std::string& k, const std::string& v) {
    std::string canon = CanonicalHeaderKey(k);
    std::erase_if(req.headers, [&](const auto& kv) { return kv.first == canon; });
    req.headers.emplace_back(canon, v);
  };
  for (const auto& [k, v] : headers_) set(k, v);
  set("Content-Type", content_type);
  if (!content_encoding.empty()) set("Content-Encoding", content_encoding);
  if (result.kind_ == Into::Kind::kBytes) {
    if (!result.content_type_.empty()) set("Accept", result.content_type_);
    if (!result.content_encoding_.empty()) set("Accept-Encoding", result.content_encoding_);
  }

  // A line end in a value would let it write headers (or a body) of its own: nothing is sent.
  for (const auto& [k, v] : req.headers) {
    if (!ValidHeaderValue(v)) {
      reply.err = Error::New("net/http: invalid header field value for " + text::Quote(k));
      return reply;
    }
  }

  // 6, 7. The exchange, bounded by the client time-out; redirects are refused.
  auto transport = http::DefaultTransport();
  auto sent = transport->Do(req);
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    ++request_count_;
  }
  bool decoded = false;
  if (!sent.ok()) {
    reply.err = sent.error();
  } else {
    reply.response = std::make_shared<ApiResponse>();
    reply.response->request = std::move(req);
    reply.response->http = std::move(*sent);
    const http::Response& resp = reply.response->http;
    const bool redirected = IsRedirect(resp.status) && !resp.Header("Location").empty();
    if (redirected) {
      std::string target = resp.redirect_url.empty() ? resp.Header("Location") : resp.redirect_url;
      reply.err = Error::New(http::MethodTitle(method) + " " + text::Quote(target) +
                             ": api-client does not follow HTTP redirects");
    }
    // Outcome.
    if (bytes_sent == 0 && declared_length > 0) bytes_sent = static_cast<uint64_t>(declared_length);
    if (!reply.err && resp.status > 299) {
      reply.err = Error::New(text::Sprintf("HTTP Status Code: %s [sending %d bytes]", resp.status_text, bytes_sent));
    }
    // Reply decoding, also beside a status error.
    if (!redirected && !result.empty() && resp.content_length != 0 && method != "HEAD") {
      decoded = true;
      Error derr;
      if (result.kind_ == Into::Kind::kBytes) {
        if (result.out_) *result.out_ = resp.body;
      } else if (OnlySpace(resp.body)) {
        if (resp.content_length > 0) derr = Error::New("EOF");
      } else {
        derr = result.decode_(resp.body);
      }
      if (derr && !reply.err) reply.err = derr;
    }
  }

  // Counters.
  if (bytes_sent > 0) {
    std::lock_guard<std::mutex> lock(stats_mu_);
    bytes_sent_[StatsKey(path)] += bytes_sent;
  }

  // A reply body nobody asked for is worth a warning: the service may be saying something.
  if (reply.response && !reply.err && !decoded && log_ && !reply.response->http.body.empty()) {
    const std::string& b = reply.response->http.body;
    std::string preview = b.substr(0, kPayloadPreview);
    for (auto& c : preview) {
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
    }
    log_->Warnf("%s %s unexpected payload[%d] %q",
                {text::ToOperand(method), text::ToOperand(path), text::ToOperand(b.size()), text::ToOperand(preview)});
  }
  return reply;
}

}  // namespace bp::api
