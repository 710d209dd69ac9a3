// For tests: an HTTPS server on 127.0.0.1 with a certificate from a throwaway CA made at
// start, trusted through SSL_CERT_FILE while the server lives. It serves fixed replies by
// path and counts the requests of each path.
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "test_env.h"

namespace test_https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// One canned reply; a path with none set gets 404 "not here" as text/plain.
struct Served {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
};

// A fresh P-256 key on each call; the caller frees it.
inline EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // Process-wide, so every certificate made in the run gets its own serial.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago to a day ahead, so small clock differences don't matter.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// The bytes are copied out before the memory BIO is freed, because data points into it.
inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

class Server {
 public:
  Server() : ssl_(asio::ssl::context::tls_server), acceptor_(io_) {
    // The process id and the object's address keep directories apart, both for concurrent test
    // processes and for several servers in one process.
    dir_ = std::filesystem::temp_directory_path() / ("qs-https-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    EVP_PKEY* ca_key = make_key();
    X509* ca = make_cert(ca_key, "Quellstow test CA", nullptr, ca_key, true);
    EVP_PKEY* key = make_key();
    X509* cert = make_cert(key, "127.0.0.1", ca, ca_key, false);
    std::ofstream(dir_ / "ca.pem") << pem_of(ca);
    std::string chain = pem_of(cert), key_pem = pem_of(key);
    // The leaf alone is the chain; clients find the CA through SSL_CERT_FILE, which outbound::send
    // passes to curl as its CA file.
    ssl_.use_certificate_chain(asio::buffer(chain));
    ssl_.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
    X509_free(ca);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    cert_env_.emplace("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());

    // Port 0 lets the system pick a free port, read back into port_ for url.
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns.
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set first so that serve returns after its next accept. The thread may be blocked
  // in accept, and a connection to port_ wakes it before the join; the temporary directory goes
  // last.
  ~Server() {
    stopping_ = true;
    io_.stop();
    beast::error_code ec;
    acceptor_.close(ec);
    // Wake the accept.
    asio::io_context wake;
    asio::ip::tcp::socket s(wake);
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  void put(const std::string& path, Served served) {
    std::lock_guard g(lock_);
    replies_[path] = std::move(served);
  }
  // A path never requested counts 0.
  int requests(const std::string& path) {
    std::lock_guard g(lock_);
    return counts_[path];
  }
  // Empty when the path wasn't requested or came with no Accept header.
  std::string last_accept(const std::string& path) {
    std::lock_guard g(lock_);
    return accepts_[path];
  }

 private:
  // Serves one connection at a time on the server thread; an accept error ends the loop.
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      handle(std::move(socket));
    }
  }
  // A failed handshake or read drops the connection without counting it. Every request read,
  // matched or not, is counted and its Accept header recorded.
  void handle(asio::ip::tcp::socket socket) {
    beast::error_code ec;
    beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), ssl_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    std::string path(req.target());
    Served served{404, "not here", "text/plain"};
    {
      std::lock_guard g(lock_);
      ++counts_[path];
      accepts_[path] = std::string(req[http::field::accept]);
      if (auto it = replies_.find(path); it != replies_.end()) served = it->second;
    }
    // 11 is HTTP/1.1 in Beast. The connection closes after each reply, so each request needs its
    // own connection.
    http::response<http::string_body> res{static_cast<http::status>(served.status), 11};
    res.set(http::field::content_type, served.content_type);
    res.body() = served.body;
    res.prepare_payload();
    res.keep_alive(false);
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::filesystem::path dir_;
  std::optional<EnvVar> cert_env_;
  // Guards the three maps, shared by the server thread and the test's calls.
  std::mutex lock_;
  std::map<std::string, Served> replies_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> accepts_;
};

}  // namespace test_https
