/*
 * Runs send against local TestHttpsServer instances, whose handlers choose an answer by request
 * target and record each request for checks afterwards. The cases cover headers and the bearer
 * token, bodies sent unchanged, which redirects are followed, certificate trust, error texts
 * without the token, transport failures and the size limit, and the reason phrase texts.
 */
#include "companions/outbound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/support/https_testing.h"

namespace {

using namespace std::chrono_literals;

// The caller's header, the token and the user agent all reach the server, and no Expect value
// does.
TEST(Outbound, GetOverTlsWithHeadersAndToken) {
  TestHttpsServer server([](const SeenRequest&) {
    return TestAnswer{200, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"ok":true})"};
  });
  auto reply = outbound::send({.url = server.url("/api/x?y=1"),
                               .headers = {"anthropic-beta: oauth-2025-04-20"},
                               .bearer_token = "sekrit-token"});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->content_type, "application/json; charset=utf-8");
  EXPECT_EQ(reply->body, R"({"ok":true})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/x?y=1");
  EXPECT_EQ(seen[0].header("user-agent"), "Quellstow/" QS_VERSION);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sekrit-token");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(seen[0].header("expect"), "");
}

// A body with non-ASCII bytes, '&', '=' and a newline arrives byte for byte; with no caller type
// no Content-Type arrives at all, and with one it arrives as given.
TEST(Outbound, PostSendsTheBodyAsIsWithNoTypeOfItsOwn) {
  TestHttpsServer server([](const SeenRequest&) { return TestAnswer{204, {}, ""}; });
  std::string body = "caf\xC3\xA9 & a=b\n";
  auto plain = outbound::send({.method = "POST", .url = server.url("/t"), .body = body});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status, 204);
  // A 204 reply with no type gives an empty content_type.
  EXPECT_EQ(plain->content_type, "");
  auto typed = outbound::send({.method = "POST",
                               .url = server.url("/t"),
                               .headers = {"Content-Type: application/json", "Title: Quellstow"},
                               .body = std::string("{}")});
  ASSERT_TRUE(typed) << typed.error();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("content-type"), "");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].header("title"), "Quellstow");
  EXPECT_EQ(seen[1].body, "{}");
}

// Two servers: `plain` speaks http (the false argument) and `server` speaks https; each handler
// reads its target address by reference, filled in once both exist and before any request.
TEST(Outbound, RedirectsOnlyWithoutTokenAndOnlyToTheWeb) {
  std::string to_tls;  // set before any request
  TestHttpsServer plain([&](const SeenRequest& r) {
    if (r.target == "/up") return TestAnswer{302, {{"Location", to_tls}}, ""};
    return TestAnswer{200, {}, "plain"};
  }, false);
  std::string to_plain = plain.url("/landed");
  TestHttpsServer server([&](const SeenRequest& r) {
    if (r.target == "/moved") return TestAnswer{302, {{"Location", "/final"}}, ""};
    if (r.target == "/to-plain") return TestAnswer{301, {{"Location", to_plain}}, ""};
    if (r.target == "/to-file") return TestAnswer{302, {{"Location", "file:///etc/passwd"}}, ""};
    return TestAnswer{200, {}, "final"};
  });
  to_tls = server.url("/final");

  // A relative Location, "/final", is followed on the same server.
  auto followed = outbound::send({.url = server.url("/moved")});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "final");

  // What began on https stays there; plain http may move up to https.
  EXPECT_FALSE(outbound::send({.url = server.url("/to-plain")}));
  // The plain server's /up points at the https /final, so moving up from http is followed.
  auto up = outbound::send({.url = plain.url("/up")});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->body, "final");

  // With a token the 302 itself is the reply.
  auto with_token = outbound::send({.url = server.url("/moved"), .bearer_token = "t0k3n"});
  ASSERT_TRUE(with_token) << with_token.error();
  EXPECT_EQ(with_token->status, 302);

  auto not_wanted = outbound::send({.url = server.url("/moved"), .follow_redirects = false});
  ASSERT_TRUE(not_wanted) << not_wanted.error();
  EXPECT_EQ(not_wanted->status, 302);

  // A redirect to a file: address fails instead of being read.
  auto to_file = outbound::send({.url = server.url("/to-file")});
  EXPECT_FALSE(to_file);

  std::size_t finals = 0;
  // Two requests reached /final: the followed /moved and the one that came up from /up; the plain
  // server saw only /up, as the redirect to /landed was never made.
  for (const auto& r : server.requests()) finals += r.target == "/final";
  EXPECT_EQ(finals, 2u);  // the token's request never went on
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].target, "/up");
}

// SSL_CERT_FILE names a certificate authority that didn't sign the server's certificate, so TLS
// fails before any HTTP request is recorded, and the error text must not hold the token.
TEST(Outbound, OnlyTrustedCertificatesAndNoTokenInErrors) {
  TestHttpsServer server([](const SeenRequest&) { return TestAnswer{200, {}, "{}"}; });
  TempDir dir;
  auto other = dir.path / "other.pem";
  // A certificate authority of the same name that didn't sign the server's certificate.
  std::ofstream(other) << https_testing::test_pki().stranger.cert;
  EnvVar trust("SSL_CERT_FILE", other.c_str());
  auto reply = outbound::send({.url = server.url("/"), .bearer_token = "very-secret-token"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().find("very-secret-token"), std::string::npos) << reply.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST(Outbound, TransportFailures) {
  // Nothing listens on a port that a closed server had.
  std::uint16_t gone_port = 0;
  {
    TestHttpsServer gone([](const SeenRequest&) { return TestAnswer{}; });
    gone_port = gone.port();
  }
  // Connecting to the closed server's port fails, with some error text.
  auto refused = outbound::send({.url = "https://127.0.0.1:" + std::to_string(gone_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());

  // A file: address is refused by the protocol list.
  auto odd_scheme = outbound::send({.url = "file:///etc/hostname"});
  EXPECT_FALSE(odd_scheme);

  TestHttpsServer server([](const SeenRequest& r) {
    if (r.target == "/slow") return TestAnswer{200, {}, "late", 60s};
    if (r.target == "/chunked") return TestAnswer{200, {}, std::string(3000, 'x'), {}, true};
    return TestAnswer{200, {}, std::string(3000, 'x')};
  });
  auto start = std::chrono::steady_clock::now();
  // With a 300 ms limit against a 60-second answer, send must fail in well under 30 seconds with
  // curl's "timed out" text.
  auto slow = outbound::send({.url = server.url("/slow"), .timeout_ms = 300});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // its limit, not the server's minute
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  // Both 3000-byte answers fail at a limit of 1000 and pass at exactly 3000, with the body whole.
  for (const char* path : {"/big", "/chunked"}) {
    auto big = outbound::send({.url = server.url(path), .max_body = 1000});
    ASSERT_FALSE(big) << path;
    EXPECT_EQ(big.error(), "the reply is too large") << path;
    auto fits = outbound::send({.url = server.url(path), .max_body = 3000});
    ASSERT_TRUE(fits) << path << ": " << fits.error();
    EXPECT_EQ(fits->body.size(), 3000u);
  }
}

// Known codes give their phrase; 599 gives "" and the placeholder text in answered.
TEST(Outbound, ReasonPhrases) {
  EXPECT_EQ(outbound::reason_phrase(404), "Not Found");
  EXPECT_EQ(outbound::reason_phrase(204), "No Content");
  EXPECT_EQ(outbound::reason_phrase(599), "");
  EXPECT_EQ(outbound::answered(401), "it answered 401 Unauthorized");
  EXPECT_EQ(outbound::answered(204), "it answered 204 No Content");
  EXPECT_EQ(outbound::answered(599), "it answered 599 <unknown status code>");
}

}  // namespace
