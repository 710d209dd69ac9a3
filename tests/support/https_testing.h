// For tests: a local HTTPS (or plain HTTP) server on 127.0.0.1 with a certificate from a
// throwaway certificate authority made at test time, trusted through SSL_CERT_FILE while the
// server lives. Requests are answered by a handler; every request seen is kept.
//
//   TestHttpsServer server([](const SeenRequest& r) { return TestAnswer{200, {}, "{}"}; });
//   outbound::send({.url = server.url("/api/x")});
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/support.h"

// One request as the server got it. Header names are lower-cased.
struct SeenRequest {
  // The request line's verb as Beast reads it, such as GET or POST.
  std::string method;
  std::string target;
  // Filled by exchange, one assignment per field, so a header sent twice keeps only its last
  // value.
  std::map<std::string, std::string> headers;
  std::string body;
  // Looks up the exact key, so callers must pass the name already lower-cased; an absent header
  // gives an empty string, the same as a header sent with an empty value.
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// What the server answers. With a delay it waits that long first (or until it is stopped).
struct TestAnswer {
  // Cast straight to Beast's status type in exchange, so any number is sent as given.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited out on the server's condition variable: a server being destroyed cuts the wait short
  // and then writes no answer at all.
  std::chrono::milliseconds delay{0};
  bool chunked = false;  // chunked transfer coding in place of Content-Length
};

namespace https_testing {

// PEM text of one certificate and its private key.
struct PemPair {
  std::string cert;
  std::string key;
};

// The certificates of one test run: a CA and a server certificate for 127.0.0.1 and localhost.
// `stranger` is a CA that signed nothing here (a trust store that must refuse the server).
struct Pki {
  PemPair ca;
  PemPair server;
  // Has the same common name as `ca` but its own key, so only the signature check tells the two
  // apart.
  PemPair stranger;
};

// The pointer from BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into
// the string before the BIO is freed.
inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The key is written unencrypted (no cipher, no passphrase), which is what use_private_key later
// reads with asio's pem format.
inline std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Builds the extension from OpenSSL's configuration-string syntax; the issuer in the context is
// what lets the key identifier extensions find the issuer's key. X509_add_ext keeps its own copy,
// so the built extension is freed here.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline X509* make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                       EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour before now until seven days on, so a certificate made moments ago already
  // counts as valid when it is checked.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // When self-signed, signer is the certificate itself, so the issuer name and the extension
  // context come from its own subject.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signs only after every field and extension is set, because any change after signing would make
  // the signature fail.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Made once per test program: key generation is the slow part.
inline const Pki& test_pki() {
  // A function-local static is built once and thread-safely; if the lambda throws, it stays
  // unbuilt and the next call tries again.
  static const Pki pki = [] {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    EVP_PKEY* stranger_key = EVP_EC_gen("P-256");
    if (!ca_key || !server_key || !stranger_key) throw std::runtime_error("couldn't make test keys");
    X509* ca = make_cert(ca_key, "Quellstow test CA", 1, nullptr, nullptr);
    X509* server = make_cert(server_key, "127.0.0.1", 2, ca, ca_key);
    X509* stranger = make_cert(stranger_key, "Quellstow test CA", 3, nullptr, nullptr);
    // The PEM text is taken before the OpenSSL objects are freed below, so the returned Pki holds
    // only strings.
    Pki out{{pem_of(ca), pem_of(ca_key)},
            {pem_of(server), pem_of(server_key)},
            {pem_of(stranger), pem_of(stranger_key)}};
    X509_free(stranger);
    EVP_PKEY_free(stranger_key);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    return out;
  }();
  return pki;
}

using ::TempDir;

}  // namespace https_testing

struct TestHttpsServer {
  using Handler = std::function<TestAnswer(const SeenRequest&)>;

  // tls false: plain HTTP (for redirects to http: and the like).
  explicit TestHttpsServer(Handler handler, bool tls = true)
      : tls_(tls), handler_(std::move(handler)) {
    namespace asio = boost::asio;
    const auto& pki = https_testing::test_pki();
    ca_file_ = dir_.path / "ca.pem";
    std::ofstream(ca_file_) << pki.ca.cert;
    // trust_ is declared after dir_, so it is destroyed first and goes before the directory
    // holding the CA file is removed.
    trust_.emplace("SSL_CERT_FILE", ca_file_.c_str());
    // Requests to 127.0.0.1 never go through a proxy of the test machine.
    no_proxy_.emplace("NO_PROXY", "127.0.0.1,localhost");
    // Both spellings are set because HTTP clients differ in which one they read.
    no_proxy_lower_.emplace("no_proxy", "127.0.0.1,localhost");
    // The certificate and key are loaded even when tls is false; they are simply unused then.
    ssl_.use_certificate_chain(asio::buffer(pki.server.cert));
    ssl_.use_private_key(asio::buffer(pki.server.key), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, and port_ reads back which one it chose.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, after the socket listens and port_ is set, so url() works as soon as the
    // constructor returns.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // stopping_ is set under the lock so that accept_loop and any delayed exchange see it, and the
  // notify ends delays at once.
  ~TestHttpsServer() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    boost::system::error_code ec;
    acceptor_.cancel(ec);
    // Wakes a blocked accept.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket poke(io);
      // Errors go into ec and are ignored; this connection is never served, its only purpose being
      // to make accept return.
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    } catch (...) {
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    // The accept thread is already joined, so the list can no longer grow. The workers are swapped
    // out under the lock and joined outside it, because a worker takes lock_ itself and joining
    // while holding it would deadlock.
    std::list<std::thread> workers;
    {
      std::lock_guard guard(lock_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, so a test can read it while workers keep appending.
  std::vector<SeenRequest> requests() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  // The CA file that SSL_CERT_FILE names while the server lives.
  std::string ca_file() const { return ca_file_.string(); }

 private:
  // Runs one thread per connection; the socket is shared with its worker so it outlives this loop
  // pass. Because stopping_ is checked after accept, the destructor's wake-up connection is
  // dropped rather than served.
  void accept_loop() {
    namespace asio = boost::asio;
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard guard(lock_);
      if (stopping_) return;
      if (ec) continue;
      workers_.emplace_back([this, socket] { serve(socket); });
    }
  }

  // Serves one request per connection: keep-alive is off and the caller shuts down afterwards. The
  // request is recorded before the handler runs, so requests() shows it even when the answer is
  // delayed or never written.
  template <typename Stream>
  void exchange(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    SeenRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      // Goes through unsigned char because std::tolower is undefined for negative char values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    seen.body = req.body();
    {
      std::lock_guard guard(lock_);
      seen_.push_back(seen);
    }
    TestAnswer answer = handler_(seen);
    if (answer.delay.count() > 0) {
      std::unique_lock guard(lock_);
      wake_.wait_for(guard, answer.delay, [this] { return stopping_; });
      if (stopping_) return;
    }
    // 11 is HTTP/1.1 in Beast's version numbering.
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    bool has_type = false;
    for (const auto& [name, value] : answer.headers) {
      res.set(name, value);
      if (name == "Content-Type") has_type = true;
    }
    // A non-empty body with no handler-given Content-Type is labelled JSON; an empty body gets no
    // type at all.
    if (!has_type && !answer.body.empty()) res.set(http::field::content_type, "application/json");
    res.body() = answer.body;
    res.keep_alive(false);
    // Chunked coding leaves Content-Length out; otherwise prepare_payload sets it from the body.
    if (answer.chunked)
      res.chunked(true);
    else
      res.prepare_payload();
    http::write(stream, res, ec);
  }

  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    if (!tls_) {
      exchange(*socket);
      socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    // The TLS stream wraps the socket by reference, and the shared_ptr keeps that socket alive for
    // the whole call; a failed handshake ends the connection before anything is recorded.
    asio::ssl::stream<asio::ip::tcp::socket&> stream(*socket, ssl_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    exchange(stream);
    stream.shutdown(ec);
  }

  bool tls_;
  Handler handler_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::optional<EnvVar> trust_;
  std::optional<EnvVar> no_proxy_;
  std::optional<EnvVar> no_proxy_lower_;
  // Declared before ssl_ and acceptor_ because the acceptor is built from it, and members are
  // initialised in declaration order.
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  // Guards stopping_, seen_ and workers_, and is the mutex that wake_ waits on.
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
  std::list<std::thread> workers_;
};
