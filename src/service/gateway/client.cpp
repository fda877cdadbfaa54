#include "service/gateway/client.h"

#include <mutex>

#include "core/text/ascii.h"
#include "core/text/json.h"
#include "core/text/gotext.h"
#include "core/redact.h"
#include "platform/http/curl_transport.h"
#include "service/api/client.h"
#include "service/transport/url_text.h"

namespace bp::gateway {

namespace {

std::mutex g_base_mu;
std::string g_base_uri(kDefaultSgBaseURI);  // guarded by g_base_mu

// 300 and 304 are left out; Post reports them through its general check for statuses above 299.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The reader's error is taken only after all members are read, so out can be partly filled when
// this fails.
Error DecodeReply(std::string_view body, SaveSamplesResult& out) {
  auto v = text::Parse(body);
  if (!v.ok()) return v.error();
  text::FieldReader r(*v, "SaveSamplesResponse");
  std::optional<std::vector<std::string>> hashes;
  r.StringList("hashes", hashes);
  if (hashes) out.hashes = std::move(*hashes);
  r.Int64("known", out.known);
  r.Int64("queued", out.queued);
  r.Int64("overload", out.overload);
  return r.error();
}

}  // namespace

// Returns a copy, since a reference would be read after the lock is released.
std::string SgBaseURI() {
  std::lock_guard lk(g_base_mu);
  return g_base_uri;
}

void SetSgBaseURI(std::string uri) {
  std::lock_guard lk(g_base_mu);
  g_base_uri = std::move(uri);
}

// The parameter has already been moved from, so the header is built from token_. With an empty
// token, Authorization is still sent, with nothing after "Bearer ".
Client::Client(std::string token) : token_(std::move(token)) {
  headers_ = {{"Accept", "application/json"},
              {"Cache-Control", "no-cache, no-store"},
              {"Pragma", "no-cache"},
              {"Authorization", "Bearer " + token_},
              {"User-Agent", "brindlepath-go-sg-client/" + std::string(kClientVersion)}};
}

std::shared_ptr<Client> Client::NewClient(std::string token) {
  return std::shared_ptr<Client>(new Client(std::move(token)));
}

// A sample with only the text "select 1" becomes {"text":"select 1","plan":null,"planErrMsg":""},
// and an empty batch becomes [].
Result<std::string> Client::EncodeSamples(const std::vector<QuerySample>& samples) {
  text::Writer w;
  w.BeginArray();
  for (const auto& s : samples) {
    w.BeginObject();
    w.Key("text");
    w.String(s.Text);
    w.Key("plan");
    // Raw text is the whole value, so an empty plan needs an explicit null or its key would stand
    // without one.
    if (s.Plan.empty()) {
      w.Null();
    } else {
      w.Raw(s.Plan);
    }
    w.Key("planErrMsg");
    w.String(s.PlanErrMsg);
    if (!s.BpSgID.empty()) {
      w.Key("bpsgId");
      w.String(s.BpSgID);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

api::Reply Client::Post(const std::string& path, const std::string& json, std::string* reply_body) {
  api::Reply reply;
  http::Request req;
  req.method = "POST";
  req.url = SgBaseURI() + "/" + std::string(kVersionPath) + path;
  req.timeout = timeout_;
  req.follow_redirects = false;
  // The address may come from the service's remote configuration: only http and https are
  // spoken, never another protocol the transport might know.
  auto url = transport::ParseUrl(req.url);
  if (!url.ok()) {
    reply.err = url.error();
    return reply;
  }
  if (url->scheme != "http" && url->scheme != "https") {
    reply.err = Error::New("unsupported protocol scheme " + text::Quote(url->scheme));
    return reply;
  }
  std::string content_encoding;
  if (gzip_enabled_) {
    auto z = api::Gzip(json, compression_level_);
    if (!z.ok()) {
      reply.err = z.error();
      return reply;
    }
    req.body = std::move(*z);
    content_encoding = "gzip";
  } else {
    req.body = json + "\n";
  }
  for (const auto& [k, v] : headers_) req.headers.emplace_back(api::CanonicalHeaderKey(k), v);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!content_encoding.empty()) req.headers.emplace_back("Content-Encoding", content_encoding);

  auto sent = http::DefaultTransport()->Do(req);
  if (!sent.ok()) {
    reply.err = Error::New(RedactURLPasswords(sent.error().message()));
    return reply;
  }
  reply.response = std::make_shared<api::ApiResponse>();
  reply.response->request = std::move(req);
  reply.response->http = std::move(*sent);
  const http::Response& resp = reply.response->http;
  if (IsRedirect(resp.status) && !resp.Header("Location").empty()) {
    std::string target = resp.redirect_url.empty() ? resp.Header("Location") : resp.redirect_url;
    reply.err = Error::New("Post " + text::Quote(RedactURLPasswords(target)) + ": sg-client does not follow HTTP redirects");
    return reply;
  }
  if (resp.status > 299) reply.err = Error::New("HTTP Status Code: " + resp.status_text);
  if (resp.content_length != 0 && reply_body) {
    if (text::OnlyJsonSpace(resp.body)) {
      if (resp.content_length > 0 && !reply.err) reply.err = Error::New("EOF");
    } else {
      *reply_body = resp.body;
    }
  }
  return reply;
}

SaveSamplesResult Client::SaveSamples(const std::vector<QuerySample>& samples) {
  SaveSamplesResult out;
  auto body = EncodeSamples(samples);
  if (!body.ok()) {
    out.reply.err = body.error();
    return out;
  }
  std::string reply_body;
  out.reply = Post("/queries/samples", *body, &reply_body);
  if (!reply_body.empty()) {
    Error e = DecodeReply(reply_body, out);
    // A status error from Post outranks a decoding error, which is often just its consequence.
    if (e && !out.reply.err) out.reply.err = e;
  }
  return out;
}

}  // namespace bp::gateway
