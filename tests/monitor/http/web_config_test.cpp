// The web configuration as Prometheus' exporters write it: the YAML it is
// written in, the keys velkor takes and those it refuses by name, and who
// the access it describes lets in.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_access.h"
#include "http/web_config.h"
#include "http/yaml.h"

namespace {

using velkor::monitor::client_auth;
using velkor::monitor::http_access;
using velkor::monitor::parse_web_config;
using velkor::monitor::parse_yaml;
using velkor::monitor::web_config;
using velkor::monitor::yaml_node;

// "alice" / "wonderland", bcrypt at cost 4 (htpasswd -nbBC 4 alice wonderland)
constexpr const char *kAliceHash = "$2y$04$gTFTHfphyJqIGOC2xy0YVuPyFCYD7vMET7rAbUMOZSne1dGWcR2Je";

// One document carries every construct at once, and the lookups below take them out one by one. A
// mapping's children need only agree among themselves on their depth: two spaces under
// tls_server_config, four under basic_auth_users. The dashes under "list:" stand no deeper than
// the key and still belong to it.
TEST(Yaml, TheSubsetConfigurationsAreWrittenIn) {
  std::string why;
  auto doc = parse_yaml(
      "---\n"
      "caf\xc3\xa9: \xe2\x9c\x93 \xf0\x9f\x98\x80\n"
      "# a comment\n"
      "tls_server_config:\n"
      "  cert_file: server.crt   # after a value\n"
      "  cipher_suites: [A, 'B', \"C\"]\n"
      "  list:\n"
      "  - one\n"
      "  - \"two # not a comment\"\n"
      "basic_auth_users:\n"
      "    alice: $2y$10$abc\n"
      "'quoted key': 'it''s'\n"
      "empty:\n"
      "none: {}\n",
      &why);
  ASSERT_TRUE(doc) << why;
  const yaml_node *tls = doc->find("tls_server_config");
  // The kind is settled here because the lines after it follow what find() returns without looking
  // at it first.
  ASSERT_TRUE(tls && tls->kind == yaml_node::mapping);
  EXPECT_EQ(tls->find("cert_file")->text, "server.crt");
  ASSERT_EQ(tls->find("cipher_suites")->items.size(), 3u);
  EXPECT_EQ(tls->find("cipher_suites")->items[2].text, "C");
  ASSERT_EQ(tls->find("list")->items.size(), 2u);
  // A '#' inside quotes is text, while the one after server.crt above began a comment and was cut
  // off with the spaces before it.
  EXPECT_EQ(tls->find("list")->items[1].text, "two # not a comment");
  EXPECT_EQ(doc->find("basic_auth_users")->find("alice")->text, "$2y$10$abc");
  // Inside single quotes a doubled quote is one quote: 'it''s' reads as it's. The key was quoted
  // too, and is found without its quotes.
  EXPECT_EQ(doc->find("quoted key")->text, "it's");
  // A key with nothing after its colon is present with an empty text, so find() does not return
  // null for it. "{}" is told apart from that: it is a mapping.
  EXPECT_EQ(doc->find("empty")->text, "");
  EXPECT_EQ(doc->find("none")->kind, yaml_node::mapping);
  // Sequences of two, three and four bytes, one in the key and two in the value, come back byte
  // for byte.
  EXPECT_EQ(doc->find("caf\xc3\xa9")->text, "\xe2\x9c\x93 \xf0\x9f\x98\x80");
}

TEST(Yaml, WhatItDoesNotTakeIsRefusedWithItsLine) {
  struct {
    const char *text;
    const char *why;
  } cases[] = {
      {"a: 1\na: 2\n", "line 2: 'a' is given twice"},
      {"a:\n\tb: 1\n", "line 2: indented with a tab"},
      {"a: &anchor 1\n", "line 1: '&' begins YAML"},
      {"a: |\n  text\n", "line 1: '|' begins YAML"},
      {"a:\n    b: 1\n  c: 2\n", "line 3: indented as nothing before it is"},
      {"a: \"open\n", "line 1: a quoted scalar is not closed"},
      {"just text\n", "line 1: a key is followed by ':'"},
      {"a: 1\n---\nb: 2\n", "line 2: one document only"},
      {"a: [x, [y]]\n", "line 1: a flow sequence holds scalars only"},
      {"a: 1\nb\xff\xfe: 2\n", "line 2: is not UTF-8 text"},
      {"a: \xc0\xaf\n", "line 1: is not UTF-8 text"},        // an overlong '/'
      {"a: \xed\xa0\x80\n", "line 1: is not UTF-8 text"},    // a surrogate
      {"a: caf\xc3\n", "line 1: is not UTF-8 text"},          // cut short
      {"a: x\x01y\n", "line 1: is not UTF-8 text, or holds a control"},
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_FALSE(parse_yaml(c.text, &why)) << c.text;
    // rfind(x, 0) can match at position 0 alone, so this asks whether the message begins with
    // c.why. The rows can then leave out the rest of a long message.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.text << " -> " << why;
  }
}

// The second argument of parse_web_config() is the directory that relative paths are taken from:
// server.crt becomes /etc/velkor/server.crt, and the key's absolute path stays as written.
TEST(WebConfig, AnExportersFileIsTakenAsItIs) {
  std::string why;
  // The text is joined at run time because kAliceHash is a pointer, and only literals can be
  // joined by standing side by side.
  auto c = parse_web_config(std::string("tls_server_config:\n"
                                        "  cert_file: server.crt\n"
                                        "  key_file: /etc/velkor/server.key\n"
                                        "  client_auth_type: RequireAndVerifyClientCert\n"
                                        "  client_ca_file: ca.crt\n"
                                        "  min_version: TLS13\n"
                                        "  cipher_suites:\n"
                                        "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
                                        "  prefer_server_cipher_suites: false\n"
                                        "http_server_config:\n"
                                        "  http2: true\n"
                                        "  headers:\n"
                                        "    Strict-Transport-Security: max-age=31536000\n"
                                        "    X-Frame-Options: deny\n"
                                        "basic_auth_users:\n"
                                        "  alice: ") +
                                kAliceHash + "\n",
                            "/etc/velkor", &why);
  ASSERT_TRUE(c) << why;
  ASSERT_TRUE(c->tls);
  EXPECT_EQ(c->tls->cert_file, "/etc/velkor/server.crt");  // beside the file
  EXPECT_EQ(c->tls->key_file, "/etc/velkor/server.key");
  EXPECT_EQ(c->tls->client, client_auth::require_and_verify);
  EXPECT_EQ(c->tls->client_ca_file, "/etc/velkor/ca.crt");
  // 0x0304 is the number TLS 1.3 has in the protocol, and 0x0303 further down is TLS 1.2. The file
  // names no max_version, so the upper bound here is the default.
  EXPECT_EQ(c->tls->min_version, 0x0304);
  EXPECT_EQ(c->tls->max_version, 0x0304);
  // The file uses the standard's suite names and the configuration holds OpenSSL's, so a name is
  // translated while it is parsed.
  EXPECT_EQ(c->tls->cipher_suites, std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_FALSE(c->tls->prefer_server_cipher_suites);
  EXPECT_EQ(c->basic_auth_users.at("alice"), kAliceHash);
  // Headers keep the order of the file, which is why the first can be asked for by its index.
  ASSERT_EQ(c->headers.size(), 2u);
  EXPECT_EQ(c->headers[0].first, "Strict-Transport-Security");

  // the defaults: TLS 1.2 at least, no client certificate
  c = parse_web_config("tls_server_config:\n  cert_file: a\n  key_file: b\n", "", &why);
  ASSERT_TRUE(c && c->tls) << why;
  EXPECT_EQ(c->tls->min_version, 0x0303);
  EXPECT_EQ(c->tls->client, client_auth::none);
  // an empty file asks for nothing
  c = parse_web_config("", "", &why);
  // An empty file is a success without a tls part. That differs from a refusal, where no
  // configuration comes back at all.
  ASSERT_TRUE(c) << why;
  EXPECT_FALSE(c->tls);
}

// Past the first row, each TLS case gives both cert_file and key_file, so that the complaint is
// about the key under test and not about the pair. Messages name a key by its whole path, such as
// tls_server_config.cert, since the same word could stand in more than one section.
TEST(WebConfig, KeysItDoesNotTakeAreNamed) {
  struct {
    const char *text;
    const char *why;
  } cases[] = {
      {"tls_server_config:\n  cert_file: a\n", "tls_server_config needs cert_file and key_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cert: PEM\n",
       "tls_server_config.cert is not supported: give the certificate as cert_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_allowed_sans: [x]\n",
       "tls_server_config.client_allowed_sans is not supported"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  certfile: c\n",
       "tls_server_config.certfile is not a key velkor knows"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Always\n",
       "tls_server_config.client_auth_type takes NoClientCert, "},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n"
       "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_auth_type verifies client certificates: it needs client_ca_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: c\n",
       "tls_server_config.client_ca_file is given, and client_auth_type asks for no certificate"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: SSL3\n",
       "tls_server_config.min_version takes TLS10, TLS11, TLS12 or TLS13, not 'SSL3'"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n"
       "  max_version: TLS12\n",
       "tls_server_config: min_version is above max_version"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: 'TLS_AES_128_GCM_SHA256' is not a suite"},
      {"basic_auth_users:\n  bob: secret\n", "basic_auth_users.bob is not a bcrypt hash"},
      {"basic_auth_users:\n  bob: $1$abc$0123456789012345678901\n",
       "basic_auth_users.bob is not a bcrypt hash"},
      {"http_server_config:\n  headers:\n    Server: velkor\n",
       "http_server_config.headers: 'Server' is not a header velkor lets the file set"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "http_server_config.headers.X-Frame-Options takes deny or sameorigin"},
      {"http_server_config:\n  http2: maybe\n", "http_server_config.http2 takes true or false"},
      {"rate_limit:\n  burst: 20\n", "rate_limit is not supported"},
      {"web:\n  x: 1\n", "web is not a key velkor knows"},
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_FALSE(parse_web_config(c.text, "", &why)) << c.text;
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.text << " -> " << why;
  }
}

// "Basic BASE64(pair)", as a client sends it.
std::string basic_header(const std::string &pair) {
  // A character's place in this string is the six-bit value it encodes.
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make 24 bits, which are sent as four characters of six bits each.
  for (std::size_t i = 0; i < pair.size(); i += 3) {
    // The cast to unsigned char keeps a byte above 0x7f from turning negative where char is
    // signed, which would set bits outside its own eight.
    unsigned n = static_cast<unsigned char>(pair[i]) << 16;
    if (i + 1 < pair.size()) n |= static_cast<unsigned char>(pair[i + 1]) << 8;
    if (i + 2 < pair.size()) n |= static_cast<unsigned char>(pair[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // A last group short of three bytes is filled with '='. The single byte "a" is 0x61, so n is
    // 0x610000, the first two values are 24 and 16, and the result is "YQ==".
    out += i + 1 < pair.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < pair.size() ? kAlphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

// Access is decided in two steps. check() answers at once where it can and says needs_hash where a
// bcrypt computation is due; check_hash() then does that work and gives the final answer. The rows
// hold what each step must say for one token, one set of users and one header.
TEST(HttpAccess, TokensUsersAndTheirPasswords) {
  auto basic = [](const std::string &pair) { return basic_header(pair); };
  using verdict = http_access::verdict;
  // In a row whose quick verdict is not needs_hash, after_hash is never read. The row with the NUL
  // byte gives its length, 25, because a string built from the bare literal would end at the NUL:
  // 6 for "alice:", 10 for the password, 1 for the NUL and 8 for what follows.
  struct {
    std::string token;
    bool alice;  // whether alice is a user
    std::string header;
    verdict quick;
    bool after_hash;  // what check_hash() makes of a needs_hash
    const char *why;  // for the log
  } cases[] = {
      {"", false, "", verdict::allowed, true, ""},  // open
      {"t0ken", false, "", verdict::refused, false, "no credentials"},
      {"t0ken", false, "Bearer t0ken", verdict::allowed, true, ""},
      {"t0ken", false, "bearer t0ken", verdict::allowed, true, ""},
      {"t0ken", false, "Bearer t0kem", verdict::refused, false, "a wrong token"},
      {"t0ken", false, basic("anyone:t0ken"), verdict::allowed, true, ""},
      {"t0ken", false, "Digest x", verdict::refused, false, "an authorization scheme other"},
      {"t0ken", false, "Basic !!!!", verdict::refused, false, "malformed credentials"},
      {"", true, basic("alice:wonderland"), verdict::needs_hash, true, ""},
      {"", true, basic("alice:looking-glass"), verdict::needs_hash, false,
       "a wrong password for 'alice'"},
      // a name not in the file is checked as slowly as one that is
      {"", true, basic("bob:wonderland"), verdict::needs_hash, false, "no user 'bob'"},
      // crypt() stops at a NUL: "wonderland\0..." must not pass for "wonderland"
      {"", true, basic(std::string("alice:wonderland\0anything", 25)), verdict::refused, false,
       "a user name or password holding a NUL byte"},
      {"", true, "Bearer t0ken", verdict::refused, false, "a bearer token, and none is taken"},
      {"t0ken", true, basic("alice:t0ken"), verdict::allowed, true, ""},
      {"t0ken", true, basic("alice:wonderland"), verdict::needs_hash, true, ""},
  };
  for (const auto &c : cases) {
    std::map<std::string, std::string> users;
    if (c.alice) users["alice"] = kAliceHash;
    // A new object for each row, since a login that passed is remembered. alice:wonderland comes
    // twice in the table, and the second would be allowed at once if the rows shared one.
    http_access access(c.token, users);
    std::string why;
    const verdict v = access.check(c.header, &why);
    EXPECT_EQ(v, c.quick) << c.header;
    if (v == verdict::refused) {
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.header << ": " << why;
    }
    if (v != verdict::needs_hash) continue;
    // What check() may have written is cleared, so the next comparison sees the text of
    // check_hash() alone.
    why.clear();
    EXPECT_EQ(access.check_hash(c.header, &why), c.after_hash) << c.header;
    // An empty c.why is a prefix of any text, so the rows that pass ask nothing of the message.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.header << ": " << why;
    // a login that passed is remembered: the next is quick
    if (c.after_hash) {
      EXPECT_EQ(access.check(c.header, &why), verdict::allowed) << c.header;
    }
  }
}

// A wrong password costs the same whether its user name exists or not, or
// the clock would tell an attacker which names to try.
TEST(HttpAccess, AnUnknownUserCostsWhatAKnownOneDoes) {
  // cost 8 (htpasswd -nbBC 8 alice other-secret): long enough, about 15 ms,
  // that the clock's noise is small beside it
  const std::string hash = "$2y$08$yqAftwjveolsTP3owzYvT.ponbmE3HEEsH3UxwrrWrxI61bLANT3a";
  // No token is set, so a name and password can be settled only by the hash.
  http_access access("", {{"alice", hash}});
  // interleaved, and the least of each: a parallel suite's load falls on
  // both alike, and the least is the check's own cost
  double known = 1e9, unknown = 1e9;
  // The check must fail for both names: a login that passed would be remembered, and later rounds
  // would no longer measure the hash.
  auto took_ms = [&](const std::string &pair) {
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(access.check_hash(basic_header(pair), &why)) << pair;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  for (int i = 0; i < 9; ++i) {
    known = std::min(known, took_ms("alice:guess"));
    unknown = std::min(unknown, took_ms("mallory:guess"));
  }
  // The ratios below mean something only if a hash was really computed. Two checks that both
  // returned at once would also look alike.
  EXPECT_GT(known, 1.0) << "a cost-8 check took under a millisecond";
  // An unknown name answered without hashing would bring this ratio close to zero. A factor of two
  // either way leaves room for a noisy machine.
  EXPECT_GT(unknown / known, 0.5) << known << " ms for a known user, " << unknown << " for an unknown";
  EXPECT_LT(unknown / known, 2.0) << known << " ms for a known user, " << unknown << " for an unknown";
}

// A remembered login is the password and the hash it passed against: a
// file read again with another hash for the user asks for the check anew.
TEST(HttpAccess, AChangedHashForgetsTheLogin) {
  http_access access("", {{"alice", kAliceHash}});
  const std::string login = basic_header("alice:wonderland");
  std::string why;
  // The login has to pass check_hash() first, as that is what makes check() remember it. The next
  // line proves it was remembered, without which the needs_hash further down would show nothing.
  ASSERT_TRUE(access.check_hash(login, &why)) << why;
  ASSERT_EQ(access.check(login, &why), http_access::verdict::allowed);
  // htpasswd -nbBC 4 alice through-the-glass
  const std::string other = "$2y$04$L0I8kEHGqP8uPjpiZHfAO.VdISUoqM0vI0sI4EZI8Nsb89e21iqfS";
  access = http_access("", {{"alice", other}});
  EXPECT_EQ(access.check(login, &why), http_access::verdict::needs_hash);
  // The password is the old one and the hash belongs to another, so the full check refuses it too.
  EXPECT_FALSE(access.check_hash(login, &why));
}

}  // namespace
