#include "platform/mongo/client.h"

#include <cstdlib>

#include <mongoc/mongoc.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "core/text/gotext.h"
#include "platform/mongo/bson_internal.h"

namespace bp::mongo {

namespace {

std::mutex g_sink_mu;
DriverLogSink* g_sink = nullptr;  // guarded by g_sink_mu; leaked on purpose (used until _exit)

void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  if (g_sink && *g_sink) (*g_sink)(static_cast<int>(level), domain ? domain : "", message ? message : "");
}

// A bson_t that is always destroyed.
struct OwnedBson {
  bson_t b;
  OwnedBson() { bson_init(&b); }
  ~OwnedBson() { bson_destroy(&b); }
  OwnedBson(const OwnedBson&) = delete;
  OwnedBson& operator=(const OwnedBson&) = delete;
};

// The agent's error for a driver failure. `reply` (may be null) is the server's document.
Error MapError(const bson_error_t& e, const bson_t* reply) {
  std::string msg = e.message;
  if (e.domain == MONGOC_ERROR_SERVER_SELECTION) {
    // libmongoc never says it, but the agent's rules key on this ending: keep the driver's
    // detail (which says why) before it.
    return Error::Coded(std::string(kCodeNoServers), msg + ": no reachable servers");
  }
  if (e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_QUERY || e.domain == MONGOC_ERROR_WRITE_CONCERN) {
    std::string name;
    if (reply) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, reply, "codeName") && BSON_ITER_HOLDS_UTF8(&it)) name = bson_iter_utf8(&it, nullptr);
    }
    std::string code = name.empty() ? "Location" + std::to_string(e.code) : name;
    if (!name.empty()) msg = "(" + name + ") " + msg;
    return Error::Coded(code, msg);
  }
  if (e.domain == MONGOC_ERROR_CLIENT && e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE)
    return Error::Coded(std::string(kCodeAuth), msg);
  if (e.domain == MONGOC_ERROR_STREAM) {
    if (e.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) return Error::Coded(std::string(kCodeDns), msg);
    // libmongoc gives every failed connect this one code and keeps no errno: a refused one is
    // told apart by the driver's own wording, here where that wording is known.
    if (e.code == MONGOC_ERROR_STREAM_CONNECT && msg.find("connection refused") != std::string::npos)
      return Error::Coded(std::string(kCodeConnectionRefused), msg);
    return Error::Coded(std::string(kCodeNetwork), msg);
  }
  return Error::Coded("Driver" + std::to_string(e.domain) + "." + std::to_string(e.code), msg);
}

bool ValidHost(const std::string& h) {
  if (h.empty() || h.size() > 255) return false;
  for (unsigned char c : h) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
  }
  return true;
}

Result<uint16_t> ParsePort(const std::string& p) {
  if (p.empty() || p.size() > 5) return Error::New("invalid port \"" + p + "\"");
  unsigned v = 0;
  for (unsigned char c : p) {
    if (!std::isdigit(c)) return Error::New("invalid port \"" + p + "\"");
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return Error::New("invalid port \"" + p + "\"");
  return static_cast<uint16_t>(v);
}

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// The URI of `s`: only the checked host and port go through the URI text; the login, the TLS
// files and every option are set with the setters, so no credential can change what the URI says.
Result<UriPtr> BuildUri(const ConnSettings& s, bool single) {
  // "[::1]" names the same server as "::1"; the brackets belong to the URI text, added below.
  std::string bare = s.host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']' && bare.find(':') != std::string::npos)
    bare = bare.substr(1, bare.size() - 2);
  // A host that cannot be dialled ("%", "'%'") is a server nobody can reach: it fails with the
  // same code and ending as one, so the callers' rules for unreachable servers apply to it.
  if (!ValidHost(bare))
    return Error::Coded(std::string(kCodeNoServers), "invalid host " + text::Quote(s.host) + ": no reachable servers");
  auto port = ParsePort(s.port);
  if (!port.ok()) return port.error();
  std::string host = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
  std::string text = "mongodb://" + host + ":" + std::to_string(*port) + "/";
  bson_error_t err;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) return Error::New(std::string("invalid address: ") + err.message);
  const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(uri.get());
  if (!hosts || hosts->next || hosts->port != *port) return Error::New("invalid address");
  if (!s.user.empty()) {
    if (!mongoc_uri_set_username(uri.get(), s.user.c_str()) || !mongoc_uri_set_password(uri.get(), s.pass.c_str()) ||
        !mongoc_uri_set_auth_source(uri.get(), s.auth_db.c_str()))
      return Error::New("invalid user name or password (not UTF-8)");
  }
  int32_t ms = static_cast<int32_t>(s.timeout.count());
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, true);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, ms);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, ms);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
  if (single) mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  if (!s.app_name.empty()) mongoc_uri_set_appname(uri.get(), s.app_name.c_str());
  if (s.tls) {
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, true);
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLSDISABLEOCSPENDPOINTCHECK, true);
    if (!s.tls_key_file.empty())
      mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_TLSCERTIFICATEKEYFILE, s.tls_key_file.c_str());
    if (!s.tls_ca_file.empty()) mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_TLSCAFILE, s.tls_ca_file.c_str());
  }
  return uri;
}

// Whether a command that failed with `e` left its connection proven usable: the server answered
// it, and not with an error that means the server is changing state, shutting down, or no longer
// accepts the login (after those a fresh connection and login are what the caller needs).
bool ConnectionSurvives(const bson_error_t& e) {
  if (e.domain != MONGOC_ERROR_SERVER && e.domain != MONGOC_ERROR_WRITE_CONCERN) return false;
  switch (e.code) {
    case 11600:  // InterruptedAtShutdown
    case 11602:  // InterruptedDueToReplStateChange
    case 10107:  // NotWritablePrimary
    case 13435:  // NotPrimaryNoSecondaryOk
    case 13436:  // NotPrimaryOrSecondary
    case 189:    // PrimarySteppedDown
    case 91:     // ShutdownInProgress
    case 10058:  // LegacyNotPrimary
    case 13:     // Unauthorized
    case 18:     // AuthenticationFailed
      return false;
    default:
      return true;
  }
}

// `sound` (may be null) is set to whether the connection is known good after the command.
Result<Value> RunOn(mongoc_client_t* c, const std::string& db, const Value& cmd, bool* sound = nullptr) {
  OwnedBson command;
  internal::AppendDocument(&command.b, cmd);
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_client_command_simple(c, db.c_str(), &command.b, nullptr, &reply, &err);
  if (sound) *sound = ok || ConnectionSurvives(err);
  if (!ok) {
    Error e = MapError(err, &reply);
    bson_destroy(&reply);
    return e;
  }
  // The reply's block becomes the value: a reply of megabytes is never held twice.
  return internal::TakeBson(&reply);
}

}  // namespace

Error DriverErrorForTesting(uint32_t domain, uint32_t code, std::string_view message) {
  bson_error_t e{};
  bson_set_error(&e, domain, code, "%.*s", static_cast<int>(message.size()), message.data());
  return MapError(e, nullptr);
}

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The driver's shared-memory counters leave a /dev/shm file behind every process that ends
    // with _exit, and their set-up failure is printed before any handler could catch it.
    setenv("MONGOC_DISABLE_SHM", "1", 0);
    // The handler goes in first so the driver never prints to standard error by itself.
    mongoc_log_set_handler(LogHandler, nullptr);
    mongoc_init();
    mongoc_log_trace_disable();
  });
}

void SetDriverLogSink(DriverLogSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  if (!g_sink) g_sink = new DriverLogSink();
  *g_sink = std::move(sink);
}

Error CheckKeyPair(std::string_view pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error::New("tls: out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!cert) return Error::New("tls: failed to find any PEM data in certificate input");
  bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // An empty password callback: an encrypted key is refused instead of prompting on a terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  Error result;
  if (!key) {
    result = Error::New("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(cert, key) != 1) {
    result = Error::New("tls: private key does not match public key");
  }
  ERR_clear_error();
  if (key) EVP_PKEY_free(key);
  X509_free(cert);
  return result;
}

struct Client::Impl {
  UriPtr uri;
  mongoc_client_t* client = nullptr;
  // The last command was answered by the server on a connection that stays usable, so a refresh
  // need not log in again.
  bool sound = false;
  ~Impl() { Drop(); }
  void Drop() {
    if (client) mongoc_client_destroy(client);
    client = nullptr;
    sound = false;
  }
  Error Make() {
    Drop();
    bson_error_t err;
    client = mongoc_client_new_from_uri_with_error(uri.get(), &err);
    if (!client) return Error::New(std::string("cannot create client: ") + err.message);
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    return {};
  }
};

Client::Client(ConnSettings s, std::unique_ptr<Impl> impl) : settings_(std::move(s)), impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Create(const ConnSettings& s) {
  auto uri = BuildUri(s, true);
  if (!uri.ok()) return uri.error();
  auto impl = std::make_unique<Impl>();
  impl->uri = std::move(*uri);
  if (Error e = impl->Make()) return e;
  return std::unique_ptr<Client>(new Client(s, std::move(impl)));
}

Result<std::unique_ptr<Client>> Client::Dial(const ConnSettings& s) {
  auto c = Create(s);
  if (!c.ok()) return c;
  auto r = (*c)->Command("admin", Value::Doc({{"ping", Value::Int32(1)}}));
  if (!r.ok()) return r.error();
  return c;
}

Result<Value> Client::Command(const std::string& db, const Value& cmd) {
  if (!impl_->client) {
    if (Error e = impl_->Make()) return e;
  }
  return RunOn(impl_->client, db, cmd, &impl_->sound);
}

Result<std::unique_ptr<Client>> Client::Copy() const { return Create(settings_); }

Error Client::Refresh() {
  // Recreating a client costs a new connection and a full login (thousands of hash rounds); after
  // a plain server error the connection is fine and has no failure cool-down to shed.
  if (impl_->client && impl_->sound) return {};
  return impl_->Make();
}

struct Pool::Impl {
  UriPtr uri;
  mongoc_client_pool_t* pool = nullptr;
  ~Impl() {
    if (pool) mongoc_client_pool_destroy(pool);
  }
};

// One client out of the pool for one operation, pushed back on every way out.
class Pooled {
 public:
  explicit Pooled(mongoc_client_pool_t* p) : pool_(p), c_(mongoc_client_pool_pop(p)) {}
  ~Pooled() { mongoc_client_pool_push(pool_, c_); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  mongoc_client_t* get() const { return c_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* c_;
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

Result<std::unique_ptr<Pool>> Pool::Create(const ConnSettings& s) {
  auto uri = BuildUri(s, false);
  if (!uri.ok()) return uri.error();
  auto impl = std::make_unique<Impl>();
  impl->uri = std::move(*uri);
  bson_error_t err;
  impl->pool = mongoc_client_pool_new_with_error(impl->uri.get(), &err);
  if (!impl->pool) return Error::New(std::string("cannot create client pool: ") + err.message);
  mongoc_client_pool_set_error_api(impl->pool, MONGOC_ERROR_API_VERSION_2);
  return std::unique_ptr<Pool>(new Pool(std::move(impl)));
}

Result<Value> Pool::Command(const std::string& db, const Value& cmd) {
  Pooled c(impl_->pool);
  return RunOn(c.get(), db, cmd);
}

Result<std::vector<std::string>> Pool::DatabaseNames(bool authorized_only) {
  Pooled c(impl_->pool);
  OwnedBson opts;
  if (authorized_only) BSON_APPEND_BOOL(&opts.b, "authorizedDatabases", true);
  bson_error_t err;
  char** names = mongoc_client_get_database_names_with_opts(c.get(), &opts.b, &err);
  if (!names) return MapError(err, nullptr);
  std::vector<std::string> out;
  for (char** n = names; *n; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  return out;
}

Result<std::vector<std::string>> Pool::CollectionNames(const std::string& db, const Value& filter) {
  Pooled c(impl_->pool);
  mongoc_database_t* d = mongoc_client_get_database(c.get(), db.c_str());
  OwnedBson opts;
  bson_t f;
  BSON_APPEND_DOCUMENT_BEGIN(&opts.b, "filter", &f);
  internal::AppendDocument(&f, filter);
  bson_append_document_end(&opts.b, &f);
  bson_error_t err;
  char** names = mongoc_database_get_collection_names_with_opts(d, &opts.b, &err);
  mongoc_database_destroy(d);
  if (!names) return MapError(err, nullptr);
  std::vector<std::string> out;
  for (char** n = names; *n; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  return out;
}

Result<std::vector<Value>> Pool::Indexes(const std::string& db, const std::string& collection) {
  Pooled c(impl_->pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(c.get(), db.c_str(), collection.c_str());
  mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(coll, nullptr);
  std::vector<Value> out;
  const bson_t* doc;
  Error e;
  while (!e && mongoc_cursor_next(cur, &doc)) {
    Result<Value> index = internal::FromBson(doc);
    if (index.ok())
      out.push_back(std::move(*index));
    else
      e = index.error();
  }
  bson_error_t err;
  const bson_t* reply = nullptr;
  if (!e && mongoc_cursor_error_document(cur, &err, &reply)) e = MapError(err, reply);
  mongoc_cursor_destroy(cur);
  mongoc_collection_destroy(coll);
  if (e) return e;
  return out;
}

}  // namespace bp::mongo
