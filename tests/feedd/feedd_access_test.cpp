// Requests from other machines: the access token of --token-file, the peer rule, and the
// start refusals. The server tests run a real veltra-feedd on 10.200.0.1, an address that
// exists only inside the network namespace this test makes for itself, with clients that
// connect from that address (another machine, as far as the server can tell) or from
// 127.0.0.1.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feedd/remote_access.hpp"
#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"

namespace {

namespace fs = std::filesystem;
using feedd_test::FeeddProcess;
using feedd_test::ScratchDir;
using veltra_feedd::AccessToken;
using veltra_feedd::RemoteAccess;

constexpr const char* remote_address = "10.200.0.1";
// Twenty characters. Tests below look for its first 19 and first 10 characters as literals of
// their own, so a change here has to be made there too.
constexpr const char* token = "q7Wm2xTr9bKs4vLp8dNc";

// ---------------------------------------------------------------------------------------
// The parts, in-process.

TEST(Base64, DecodesStandardAndRefusesTheRest) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // An empty input gives an empty string, which is not the same as nullopt. In "YR==" the letters
  // are 24 and 17, bits 011000 010001: the first eight are 'a' and the left-over 0001 is not zero,
  // so it is refused. In "YQ==" the second letter is 16 and the left-over bits are 0000.
  const std::vector<Case> cases = {
      {"", ""},
      {"dGVhbTpzZWNyZXQ=", "team:secret"},
      {"dGVhbTpzZWNyZXQ", "team:secret"},  // padding left out
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/8=", std::string("\xfb\xff")},
      {"YQ=", std::nullopt},   // half a pad
      {"Y", std::nullopt},     // no whole byte
      {"YR==", std::nullopt},  // bits after the last byte
      {"YW J", std::nullopt},  // a space
      {"YW-_", std::nullopt},  // the URL alphabet is not this one
      {"YQ==YQ==", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veltra_feedd::base64_decode(c.in), c.out) << "'" << c.in << "'";
  }
}

TEST(PresentedSecret, BearerAndBasicPasswordOnly) {
  struct Case {
    std::string header;
    std::optional<std::string> secret;
  };
  // The scheme is matched in any letter case, and blanks around the value are dropped. For Basic
  // the password starts after the first colon, so u:a:b gives "a:b", and decoded text without a
  // colon gives nothing.
  const std::vector<Case> cases = {
      {"Bearer abc", "abc"},
      {"bearer   abc  ", "abc"},
      {"BEARER\tabc", "abc"},
      {"Basic dGVhbTpzZWNyZXQ=", "secret"},  // team:secret
      {"basic OnNlY3JldA==", "secret"},      // :secret, no user name
      {"Basic dTphOmI=", "a:b"},             // u:a:b, a colon in the password
      {"Basic c2VjcmV0", std::nullopt},      // "secret" alone: no user part
      {"Basic !!!", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Digest abc", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veltra_feedd::presented_secret(c.header), c.secret) << "'" << c.header << "'";
  }
}

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string presented, secret;
    bool equal;
  };
  // Lengths count as well as bytes: a prefix, a repetition and a trailing NUL all have to differ.
  // The NUL row passes its length of 3, as a plain literal would end at the NUL and equal "ab".
  const std::vector<Case> cases = {
      {"abcdef", "abcdef", true},
      {"abcdeg", "abcdef", false},
      {"bbcdef", "abcdef", false},
      {"abcde", "abcdef", false},
      {"abcdefabcdef", "abcdef", false},  // cycling the secret
      {"", "abcdef", false},
      {"", "", false},  // no secret matches nothing
      {std::string("ab\0", 3), "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veltra_feedd::constant_time_equal(c.presented, c.secret), c.equal)
        << "'" << c.presented << "' against '" << c.secret << "'";
  }
}

TEST(LoopbackPeer, ByAddressWithoutThePort) {
  struct Case {
    std::string peer;
    bool loopback;
  };
  // The port follows the last colon and IPv6 addresses carry no brackets, so "::1:40112" is ::1
  // with port 40112. All of 127.x.x.x counts, also in its IPv4-mapped form; a peer that cannot be
  // read counts as another machine.
  const std::vector<Case> cases = {
      {"127.0.0.1:40112", true},
      {"127.3.4.5:1", true},
      {"::1:40112", true},
      {"::ffff:127.0.0.1:9", true},
      {"10.200.0.1:40112", false},
      {"128.0.0.1:1", false},
      {"::ffff:10.0.0.1:9", false},
      {"fe80::1:80", false},
      {"?", false},
      {"", false},
      {"127.0.0.1", false},  // no port: not what the core writes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veltra_feedd::is_loopback_peer(c.peer), c.loopback) << c.peer;
  }
}

TEST(RemoteAccessRule, TokenForOtherPeersAndPostsFromLoopbackOnly) {
  const RemoteAccess with_token(AccessToken::from_text(token));
  const RemoteAccess without_token;
  const std::string bearer = std::string("Bearer ") + token;
  struct Case {
    // Points at one of the two rules above, which outlive the table.
    const RemoteAccess* access;
    std::string peer, method;
    std::optional<std::string> authorization;
    int status;  // 0: admitted
  };
  // The rows fix the order of the checks. A loopback peer is admitted before token or method
  // matter; any other peer is asked for the token first (401), and only with the right one does
  // the method decide (403). So a remote POST gives 401 without the token and 403 with it. A rule
  // that holds no token refuses other peers whatever they present.
  const std::vector<Case> cases = {
      {&with_token, "127.0.0.1:5", "GET", std::nullopt, 0},
      {&with_token, "127.0.0.1:5", "POST", std::nullopt, 0},
      {&without_token, "::1:5", "POST", std::nullopt, 0},
      {&with_token, "10.1.2.3:5", "GET", std::nullopt, 401},
      {&with_token, "10.1.2.3:5", "GET", "Bearer wrong-token-of-20-chars", 401},
      {&with_token, "10.1.2.3:5", "GET", bearer, 0},
      {&with_token, "10.1.2.3:5", "HEAD", bearer, 0},
      {&with_token, "10.1.2.3:5", "POST", bearer, 403},
      {&with_token, "10.1.2.3:5", "DELETE", bearer, 403},
      {&with_token, "10.1.2.3:5", "POST", std::nullopt, 401},
      {&without_token, "10.1.2.3:5", "GET", bearer, 401},
      {&with_token, "?", "GET", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    // An empty result means admitted, written as status 0 in the table; otherwise it holds the
    // refusal to send.
    const auto r = c.access->admit({c.peer, c.method, c.authorization});
    const auto where = c.peer + " " + c.method + " " + c.authorization.value_or("(none)");
    EXPECT_EQ(r ? r->status : 0, c.status) << where;
    if (r) {
      // A refusal must also end the connection, and its body must not repeat the token.
      EXPECT_TRUE(r->close) << where;
      EXPECT_EQ(r->body.find(token), std::string::npos) << where;
    }
  }
}

TEST(AccessTokenText, RefusesWhatIsNotOneLineOfEnoughPrintableCharacters) {
  struct Case {
    std::string text;
    std::string fault;  // empty: accepted
  };
  // Both sides of the lower limit are tried: min_length characters pass and one fewer fails. The
  // upper limit is tried only from above, with one character too many.
  const std::vector<Case> cases = {
      {token, ""},
      {std::string(AccessToken::min_length, 'x'), ""},
      {"", "empty"},
      {std::string(AccessToken::min_length - 1, 'x'), "shorter than"},
      {"q7Wm2xTr9b Ks4vLp8dNc", "a space"},
      {"q7Wm2xTr9b\x01Ks4vLp8dNc", "control character"},
      {"q7Wm2xTr9b\xc3\xa9Ks4vLp8dNc", "beyond ASCII"},
      {std::string(AccessToken::max_length + 1, 'x'), "longer than"},
  };
  for (const auto& c : cases) {
    if (c.fault.empty()) {
      EXPECT_NO_THROW(AccessToken::from_text(c.text)) << c.text;
      continue;
    }
    // Caught by hand and not with EXPECT_THROW, because the message is checked too: it has to name
    // the fault without quoting the text.
    try {
      AccessToken::from_text(c.text);
      ADD_FAILURE() << "accepted: '" << c.text << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
      // An empty text is found in every string, so the check that the message does not quote it
      // would fail for the empty row.
      if (c.text.size() > 3) {
        EXPECT_EQ(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// A network namespace of the test's own: lo up, with 10.200.0.1/24 beside 127.0.0.1.

std::string namespace_error;  // why there is none; empty when it is made

// Returns false with the reason in namespace_error at the first step that fails. The caller drops
// the result; the tests go by namespace_error.
bool set_up_namespace() {
  // Moves the calling thread into a new, empty network namespace, which needs privileges. Threads
  // and children started later inherit it, those already running do not.
  if (unshare(CLONE_NEWNET) != 0) {
    namespace_error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  // Only a handle for the interface requests below; nothing is sent through it.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    namespace_error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  bool ok = true;
  // Does nothing once a request has failed, so the steps can follow each other unchecked and the
  // first error is the one kept.
  const auto call = [&](unsigned long request, ifreq& ifr, const char* what) {
    if (ok && ioctl(fd, request, &ifr) != 0) {
      namespace_error = std::string(what) + ": " + std::strerror(errno);
      ok = false;
    }
  };
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  call(SIOCGIFFLAGS, ifr, "SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  call(SIOCSIFFLAGS, ifr, "SIOCSIFFLAGS lo");
  const auto set_address = [&](unsigned long request, const char* address, const char* what) {
    ifreq a{};
    // The alias label gives lo a second address; naming plain "lo" here would replace 127.0.0.1.
    std::strncpy(a.ifr_name, "lo:1", IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sin.sin_addr);
    // ifr_addr is a generic sockaddr, so the IPv4 address is copied in as bytes.
    std::memcpy(&a.ifr_addr, &sin, sizeof sin);
    call(request, a, what);
  };
  // The address goes first, since the netmask request needs an alias that already has one.
  set_address(SIOCSIFADDR, remote_address, "SIOCSIFADDR lo:1");
  set_address(SIOCSIFNETMASK, "255.255.255.0", "SIOCSIFNETMASK lo:1");
  close(fd);
  return ok;
}

// Made in the main thread before any test runs, so that every thread and child process of
// the test lives in it.
class NamespaceEnvironment : public ::testing::Environment {
 public:
  // A failure is left for REQUIRE_NAMESPACE to report, so the in-process tests still run without
  // privileges.
  void SetUp() override { set_up_namespace(); }
};
// The variable exists for its initializer, which registers the environment before main() starts
// the tests.
const auto* const namespace_environment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);  // gtest owns it

// A macro because GTEST_SKIP returns from the function it stands in; from a helper function the
// test would simply go on. It belongs at the top of a test, before a server is started.
#define REQUIRE_NAMESPACE()                                                                      \
  do {                                                                                           \
    if (!namespace_error.empty()) {                                                              \
      GTEST_SKIP() << "needs a network namespace of its own (run as root): " << namespace_error; \
    }                                                                                            \
  } while (false)

// When no HTTP answer came, status stays 0, which no case expects, and error says why.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string error;
};

// One request on a new connection from `from` to `to`:port; the answer is read up to its
// Content-Length or until the server closes.
Answer exchange(const char* from, const char* to, int port, const std::string& request) {
  Answer a;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, "", "", std::strerror(errno)};
  // With a silent server recv fails after ten seconds and the reading loop ends, so the test
  // reports a missing answer and does not hang.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  inet_pton(AF_INET, to, &dst.sin_addr);
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  // Binding fixes the source address, which is what the server sees as the peer. The source port
  // is left 0 for the system to choose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    a.error = std::strerror(errno);
    close(fd);
    return a;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return, where SIGPIPE would end the test program.
    const auto n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // a refusal may close before the body is sent: read what came
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buf[4096];
  // True once the head, the four bytes of the blank line and Content-Length bytes of body are
  // there: with the head ending at 100 and a length of 20, at 124 bytes. The 18 skips the header
  // name with its leading line break and the space. A match after the head is body text and does
  // not count. Without the header this stays false and reading goes on until the server closes.
  const auto whole = [&] {
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto at = text.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > end) return false;
    return text.size() >= end + 4 + std::stoul(text.substr(at + 18));
  };
  while (!whole()) {
    const auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto end = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || end == std::string::npos) {
    a.error = "no answer: '" + text + "'";
    return a;
  }
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at 9.
  a.status = std::stoi(text.substr(9, 3));
  a.head = text.substr(0, end);
  a.body = text.substr(end + 4);
  return a;
}

// Builds the Basic header by packing three bytes into 24 bits and writing them as four letters.
// "u:a" is 75 3a 61, which splits into 29, 19, 41 and 33, or "dTph", as in the u:a:b row of the
// PresentedSecret test.
std::string basic(const std::string& user, const std::string& password) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto in = user + ":" + password;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Through unsigned char, as a negative char would spread its sign over the higher bits.
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    // One byte left at the end gives two pads, two bytes give one.
    out += i + 1 < in.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? alphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

// The temporary stream is closed at the end of its statement, so the text is written before the
// mode is set. fs::permissions replaces the whole mode whatever the umask, so the file has exactly
// the bits asked for.
fs::path write_token_file(const fs::path& dir, const std::string& name, const std::string& text,
                          fs::perms mode) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
  return path;
}

constexpr auto owner_only = fs::perms::owner_read | fs::perms::owner_write;

// A form body with one log_feeds record. Each post in the table below uses its own id, so a later
// query can tell which of them was stored.
std::string log_post(std::int64_t backtest_id) {
  using feedd_test::V;
  return feedd_test::form({{"log_feeds", feedd_test::json_records({feedd_test::sample_record(
                                             "log_feeds", 0, V{backtest_id})})}});
}

TEST(RemoteServer, TokenForOtherMachinesAndPostsFromThisOneOnly) {
  REQUIRE_NAMESPACE();
  ScratchDir dir;
  // The newline at the end of the file is not part of the token: the cases below present it
  // without one and are accepted.
  const auto file = write_token_file(dir.path(), "token", std::string(token) + "\n", owner_only);
  FeeddProcess server(
      dir.path(), {"--listen", std::string(remote_address) + ":0", "--allow-remote", "--token-file",
                   file.string(), "--db", (dir.path() / "feeds.sqlite").string(), "--verbose"});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const int port = server.port();
  const std::string host = std::string(remote_address) + ":" + std::to_string(port);
  const std::string bearer = std::string("Bearer ") + token;

  struct Case {
    const char* from;
    std::string method, path;
    std::optional<std::string> authorization;
    std::string body;
    int status;
    std::string extra = {};  // more header lines; a Host here replaces the server's own
  };
  // Keeps the right port, so the name alone is what makes this Host foreign.
  const std::string foreign_host = "Host: evil.example:" + std::to_string(port) + "\r\n";
  const std::vector<Case> cases = {
      // Another machine: nothing without the token, not even which paths exist.
      {remote_address, "GET", "/api/v1/runs", std::nullopt, "", 401},
      {remote_address, "GET", "/", std::nullopt, "", 401},
      {remote_address, "GET", "/healthz", std::nullopt, "", 401},
      {remote_address, "GET", "/no/such/path", std::nullopt, "", 401},
      {remote_address, "GET", "/api/v1/runs", "Bearer not-the-token-at-all", "", 401},
      {remote_address, "GET", "/api/v1/runs", bearer + "x", "", 401},
      {remote_address, "GET", "/api/v1/runs", basic("team", "q7Wm2xTr9bKs4vLp8dN"), "", 401},
      {remote_address, "GET", "/api/v1/runs", "Digest " + std::string(token), "", 401},
      // With it: the dashboard and the queries.
      {remote_address, "GET", "/api/v1/runs", bearer, "", 200},
      {remote_address, "GET", "/", basic("team", token), "", 200},
      {remote_address, "GET", "/api/v1/dashboard/runs", basic("", token), "", 200},
      {remote_address, "GET", "/no/such/path", bearer, "", 404},
      // Posting from another machine: never, token or not.
      {remote_address, "POST", "/api/v1/feedgroup", bearer, log_post(77), 403},
      {remote_address, "POST", "/api/v1/feedgroup", std::nullopt, log_post(78), 401},
      // The token is asked first: without it a foreign Host learns nothing more. With it,
      // the checks against other web pages still hold (a browser sends the token it keeps
      // with the requests of any page).
      {remote_address, "GET", "/api/v1/runs", std::nullopt, "", 401, foreign_host},
      {remote_address, "GET", "/api/v1/runs", bearer, "", 421, foreign_host},
      {remote_address, "GET", "/api/v1/runs", basic("team", token), "", 403,
       "Origin: http://evil.example\r\n"},
      {remote_address, "GET", "/api/v1/runs", basic("team", token), "", 200,
       "Origin: http://" + host + "\r\n"},
      // This machine needs no token.
      {"127.0.0.1", "GET", "/api/v1/runs", std::nullopt, "", 200},
      {"127.0.0.1", "POST", "/api/v1/feedgroup", std::nullopt, log_post(5), 200},
  };
  for (const auto& c : cases) {
    // A case that brings its own Host line gets no second one. "Connection: close" makes the
    // server end the connection, so exchange() finishes even for an answer without Content-Length.
    std::string request = c.method + " " + c.path + " HTTP/1.1\r\n" +
                          (c.extra.starts_with("Host:") ? "" : "Host: " + host + "\r\n") + c.extra +
                          "Connection: close\r\n";
    if (c.authorization) request += "Authorization: " + *c.authorization + "\r\n";
    if (!c.body.empty()) {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(c.body.size()) + "\r\n";
    }
    request += "\r\n" + c.body;
    const auto where = std::string(c.from) + " " + c.method + " " + c.path + " " +
                       c.authorization.value_or("(no Authorization)");
    const auto a = exchange(c.from, remote_address, port, request);
    ASSERT_EQ(a.status, c.status) << where << ": " << a.error << a.head << "\n" << a.body;
    // The Basic challenge is what makes a browser ask for a password, so every 401 has to carry
    // it.
    if (c.status == 401) {
      EXPECT_NE(a.head.find("\r\nWWW-Authenticate: Basic realm=\"veltra-feedd\""),
                std::string::npos)
          << where << "\n"
          << a.head;
      // size() counts the members of the JSON object; a fourth would mean that the refusal tells
      // more than the error.
      EXPECT_EQ(nlohmann::json::parse(a.body).size(), 3U) << where << ": only the error";
    }
    EXPECT_EQ(a.body.find(token), std::string::npos) << where;
  }

  // The posts refused are not stored; this machine's is.
  // (A query waits until every post answered before it is stored.)
  const auto records = [&](int id) {
    const auto a =
        exchange("127.0.0.1", remote_address, port,
                 "GET /api/v1/runs/" + std::to_string(id) + "/log_feeds HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200) << a.error << a.body;
    return a.status == 200 ? nlohmann::json::parse(a.body)["records"].size() : 0;
  };
  EXPECT_EQ(records(5), 1U);
  EXPECT_EQ(records(77), 0U);
  EXPECT_EQ(records(78), 0U);

  // Stopped before its output is read, so the search covers all that the server wrote, shutdown
  // included.
  EXPECT_EQ(server.stop(), 0);
  for (const auto& text : {server.stdout_text(), server.stderr_text()}) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    // This wrong password was sent in base64, so finding it in plain text would mean that the
    // server logs what it decodes. Being the token's first 19 characters, it would also show up in
    // a token printed without its end.
    EXPECT_EQ(text.find("q7Wm2xTr9bKs4vLp8dN"), std::string::npos) << text;  // the wrong one
  }
  EXPECT_NE(server.stderr_text().find("refused (403)"), std::string::npos) << server.stderr_text();
}

TEST(RemoteServer, StartRefusesARemoteListenWithoutASafeTokenFile) {
  REQUIRE_NAMESPACE();
  ScratchDir dir;
  const auto good = write_token_file(dir.path(), "good", token, owner_only);
  // Together with the serving row below this shows that a file only its owner can read is enough,
  // and that a "\r\n" ending is dropped like "\n".
  const auto read_only =
      write_token_file(dir.path(), "read-only", std::string(token) + "\r\n", fs::perms::owner_read);
  // owner_only is 0600, and group read adds 0040: the 0640 that the refusal has to name. The next
  // two files become 0604 and 0620 in the same way.
  const auto group =
      write_token_file(dir.path(), "group", token, owner_only | fs::perms::group_read);
  const auto others =
      write_token_file(dir.path(), "others", token, owner_only | fs::perms::others_read);
  const auto writable =
      write_token_file(dir.path(), "writable", token, owner_only | fs::perms::group_write);
  const auto empty = write_token_file(dir.path(), "empty", "", owner_only);
  const auto blank = write_token_file(dir.path(), "blank", "\n", owner_only);
  // Only a line end at the close of the file is dropped; the one between the two lines stays and
  // is refused as a control character.
  const auto two_lines =
      write_token_file(dir.path(), "two-lines", std::string(token) + "\n" + token, owner_only);
  const auto short_one = write_token_file(dir.path(), "short", "q7Wm2xTr9b\n", owner_only);
  // Never created, so that opening it fails.
  const auto missing = dir.path() / "missing";
  const auto folder = dir.path() / "folder";
  fs::create_directory(folder);
  const std::string remote = std::string(remote_address) + ":0";

  struct Case {
    std::vector<std::string> args;
    int exit_code;  // 0: it serves
    std::vector<std::string> said;
  };
  // Exit code 2 stands for options that do not go together, seen without any token file at fault;
  // 1 is for a token file that cannot be used. The texts in said must all appear on standard
  // error, and for a file they include its path, so the user learns which one to mend.
  const std::vector<Case> cases = {
      {{"--listen", remote, "--allow-remote"}, 2, {"--token-file", remote}},
      {{"--listen", "0.0.0.0:0", "--allow-remote"}, 2, {"--token-file"}},
      {{"--listen", remote, "--token-file", good.string()}, 2, {"--allow-remote"}},
      {{"--listen", remote, "--allow-remote", "--token-file", missing.string()},
       1,
       {missing.string(), "No such file"}},
      {{"--listen", remote, "--allow-remote", "--token-file", folder.string()},
       1,
       {folder.string(), "not a regular file"}},
      {{"--listen", remote, "--allow-remote", "--token-file", group.string()},
       1,
       {group.string(), "0640", "chmod 600"}},
      {{"--listen", remote, "--allow-remote", "--token-file", others.string()},
       1,
       {others.string(), "0604"}},
      {{"--listen", remote, "--allow-remote", "--token-file", writable.string()},
       1,
       {writable.string(), "0620"}},
      {{"--listen", remote, "--allow-remote", "--token-file", empty.string()},
       1,
       {empty.string(), "empty"}},
      {{"--listen", remote, "--allow-remote", "--token-file", blank.string()},
       1,
       {blank.string(), "empty"}},
      {{"--listen", remote, "--allow-remote", "--token-file", two_lines.string()},
       1,
       {two_lines.string(), "control character"}},
      {{"--listen", remote, "--allow-remote", "--token-file", short_one.string()},
       1,
       {short_one.string(), "shorter than 16"}},
      // On loopback a token file is checked too, so a mistake shows before it matters.
      {{"--listen", "127.0.0.1:0", "--token-file", others.string()}, 1, {others.string()}},
      {{"--listen", remote, "--allow-remote", "--token-file", good.string()}, 0, {}},
      {{"--listen", remote, "--allow-remote", "--token-file", read_only.string()}, 0, {}},
      {{"--listen", "127.0.0.1:0", "--token-file", good.string()}, 0, {}},
  };
  int n = 0;
  // A copy, because the database option is added to its arguments.
  for (auto c : cases) {
    const auto where = ::testing::PrintToString(c.args);
    // Each start gets a database of its own, so no case meets what an earlier one left. The text
    // in where was made before this and shows only the arguments of the case.
    c.args.insert(c.args.end(), {"--db", (dir.path() / ("db" + std::to_string(n++))).string()});
    FeeddProcess p(dir.path(), c.args);
    if (c.exit_code == 0) {
      EXPECT_TRUE(p.running()) << where << ": " << p.stderr_text();
      // stop() is called only on a server that runs; one that did not start has already been
      // reported above.
      if (p.running()) {
        EXPECT_EQ(p.stop(), 0) << where;
      }
      continue;
    }
    // Fatal, since the exit code and the complete error text exist only once the process has
    // ended.
    ASSERT_FALSE(p.running()) << where;
    EXPECT_EQ(p.exit_code(), c.exit_code) << where << ": " << p.stderr_text();
    for (const auto& s : c.said) {
      EXPECT_NE(p.stderr_text().find(s), std::string::npos) << where << ": " << p.stderr_text();
    }
    EXPECT_EQ(p.stderr_text().find(token), std::string::npos) << where << ": " << p.stderr_text();
    // The whole content of the short file, and also the first ten characters of the token, so a
    // message that quotes part of either is caught.
    EXPECT_EQ(p.stderr_text().find("q7Wm2xTr9b"), std::string::npos) << where;
  }
}

}  // namespace
