#pragma once
// Certificates made by openssl at test time (never committed: they expire): a CA, a server
// certificate for localhost, 127.0.0.1 and service.test (a name only the proxy peers resolve),
// a client certificate, and a second, unrelated CA.
// Made once per test program and shared read-only.
#include <fstream>
#include <stdexcept>
#include <string>

#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace bp::testing {

class TestCerts {
 public:
  static const TestCerts& Get() {
    static TestCerts certs;
    return certs;
  }
  std::string ca() const { return dir_.File("ca.pem"); }
  std::string other_ca() const { return dir_.File("other-ca.pem"); }
  std::string server_cert() const { return dir_.File("server.pem"); }
  std::string server_key() const { return dir_.File("server.key"); }
  // Certificate and key in one PEM file, as the credentials' key file holds them.
  std::string client_pem() const { return dir_.File("client-full.pem"); }
  std::string client_cert_only() const { return dir_.File("client.pem"); }
  std::string client_key_only() const { return dir_.File("client.key"); }
  // A client certificate from the unrelated CA, with its key.
  std::string stranger_pem() const { return dir_.File("stranger-full.pem"); }

 private:
  TestCerts() {
    Write("server.ext",
          "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,DNS:service.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    Write("client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    MakeCa("ca");
    MakeCa("other-ca");
    MakeLeaf("server", "ca", "server.ext", "/CN=localhost");
    MakeLeaf("client", "ca", "client.ext", "/CN=monitor");
    MakeLeaf("stranger", "other-ca", "client.ext", "/CN=stranger");
    Concat("client-full.pem", {"client.pem", "client.key"});
    Concat("stranger-full.pem", {"stranger.pem", "stranger.key"});
  }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_.File(name)) << text; }
  void Concat(const std::string& out, std::initializer_list<std::string> parts) const {
    std::ofstream o(dir_.File(out));
    for (auto& p : parts) o << std::ifstream(dir_.File(p)).rdbuf();
  }
  void Run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), "/usr/bin/openssl");
    if (RunCommand(argv) != 0) throw std::runtime_error("openssl failed: " + argv[1]);
  }
  void MakeCa(const std::string& n) const {
    Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_.File(n + ".key"), "-out",
         dir_.File(n + ".pem"), "-days", "2", "-subj", "/CN=bp test " + n, "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"});
  }
  void MakeLeaf(const std::string& n, const std::string& ca, const std::string& ext, const std::string& subj) const {
    Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_.File(n + ".key"), "-out", dir_.File(n + ".csr"),
         "-subj", subj});
    Run({"x509", "-req", "-in", dir_.File(n + ".csr"), "-CA", dir_.File(ca + ".pem"), "-CAkey",
         dir_.File(ca + ".key"), "-CAcreateserial", "-out", dir_.File(n + ".pem"), "-days", "2", "-extfile",
         dir_.File(ext)});
  }

  TempDir dir_;
};

}  // namespace bp::testing
