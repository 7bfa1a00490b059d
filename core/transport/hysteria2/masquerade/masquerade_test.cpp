#include "transport/hysteria2/masquerade/masquerade.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "component/dialer/dialer.h"
#include "testing/peers.h"
#include "transport/quic/h3/h3_testing_test.h"

namespace lunvo::transport::hysteria2::masquerade {
namespace {

namespace fs = std::filesystem;
namespace h3 = transport::quic::h3;
namespace quic = transport::quic;

struct Answer {
  int status = 0;
  h3::Headers headers;
  std::string body;
  std::string Get(std::string_view name) const { return h3::HeaderValue(headers, name); }
};

// One request through our HTTP/3 server whose handler is h.
Task<Result<Answer>> request(const h3::testing::TestServer& srv, std::string method, std::string path,
                             std::string authority = "masq.example", std::string body = "") {
  auto sess = co_await h3::testing::DialSession(srv);
  if (!sess) co_return Fail(sess.error());
  h3::Headers h = {{":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
  auto st = co_await (*sess)->Open(std::move(h), !body.empty());
  if (!st) co_return Fail(st.error());
  if (!body.empty()) {
    auto w = co_await (*st)->Write(std::as_bytes(std::span(body.data(), body.size())));
    if (!w) co_return Fail(w.error());
    (*st)->CloseWrite();
  }
  auto head = co_await (*st)->Head();
  if (!head) co_return Fail(head.error());
  auto all = co_await h3::testing::ReadBody(**st);
  if (!all) co_return Fail(all.error());
  Answer a;
  a.status = std::stoi(h3::HeaderValue(*head, ":status"));
  a.headers = *head;
  a.body.assign(reinterpret_cast<const char*>(all->data()), all->size());
  co_return a;
}

Answer mustRequest(const h3::testing::TestServer& srv, std::string method, std::string path,
                   std::string authority = "masq.example", std::string body = "") {
  auto r = RunSync(DefaultRuntime().executor(), request(srv, method, path, authority, body));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Answer{};
}

void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home directory with a published folder "www", a secret beside it and one outside the home.
struct Tree {
  fs::path top;
  fs::path home, www, outside;
  std::unique_ptr<constant::path> paths;
  Tree() {
    char tmpl[] = "/tmp/lunvo-masq-XXXXXX";
    top = ::mkdtemp(tmpl);
    home = top / "home";
    www = home / "www";
    outside = top / "outside";
    writeFile(www / "index.html", "<h1>top</h1>");
    writeFile(www / "a.txt", "alpha");
    writeFile(www / "sub" / "index.html", "<h1>sub</h1>");
    writeFile(www / "sub" / "style.css", "b{}");
    writeFile(www / "nosub" / "x.txt", "x");
    writeFile(home / "secret.txt", "home-secret");
    writeFile(outside / "secret.txt", "outside-secret");
    fs::create_symlink("../secret.txt", www / "link-out");
    fs::create_symlink(outside / "secret.txt", www / "abs-out");
    fs::create_symlink(outside, www / "dir-out");
    fs::create_symlink("a.txt", www / "link-in");
    fs::create_symlink(outside, home / "published-out");
    paths = std::make_unique<constant::path>(home.string(), false, std::vector<std::string>{});
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

struct FileCase {
  std::string name;
  std::string method;
  std::string path;
  int status;
  std::string body;          // expected body (empty: not checked except never a secret)
  std::string contentType;   // expected content-type ("" not checked)
};

class FileServerTable : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileServerTable, ServesOnlyTheFolder) {
  const FileCase& c = GetParam();
  Tree t;
  auto h = FileServer(*t.paths, "www");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  h3::testing::TestServer srv(*h);
  ASSERT_TRUE(srv.server);
  const Answer a = mustRequest(srv, c.method, c.path);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.body.find("secret"), std::string::npos) << a.body;
  if (!c.body.empty() || c.status == 200) {
    EXPECT_EQ(a.body, c.body);
  }
  if (!c.contentType.empty()) {
    EXPECT_EQ(a.Get("content-type"), c.contentType);
  }
  if (c.status == 200) {
    EXPECT_EQ(a.Get("content-length"), c.method == "HEAD" ? "5" : std::to_string(c.body.size()));
  }
  if (c.status == 301) {
    EXPECT_EQ(a.Get("location"), c.path + "/");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Masquerade, FileServerTable,
    ::testing::Values(FileCase{"root_index", "GET", "/", 200, "<h1>top</h1>", "text/html; charset=utf-8"},
                    FileCase{"file", "GET", "/a.txt", 200, "alpha", "text/plain; charset=utf-8"},
                    FileCase{"query_ignored", "GET", "/a.txt?x=1", 200, "alpha", ""},
                    FileCase{"escaped_name", "GET", "/%61.txt", 200, "alpha", ""},
                    FileCase{"head_has_no_body", "HEAD", "/a.txt", 200, "", ""},
                    FileCase{"sub_index", "GET", "/sub/", 200, "<h1>sub</h1>", ""},
                    FileCase{"sub_file", "GET", "/sub/style.css", 200, "b{}", "text/css; charset=utf-8"},
                    FileCase{"folder_redirects", "GET", "/sub", 301, "", ""},
                    FileCase{"folder_without_index", "GET", "/nosub/", 404, "", ""},
                    FileCase{"missing", "GET", "/missing", 404, "", ""},
                    FileCase{"dotdot", "GET", "/../secret.txt", 404, "", ""},
                    FileCase{"dotdot_deep", "GET", "/sub/../../secret.txt", 404, "", ""},
                    FileCase{"encoded_dotdot", "GET", "/%2e%2e/secret.txt", 404, "", ""},
                    FileCase{"encoded_dotdot_upper_slash", "GET", "/%2E%2E%2Fsecret.txt", 404, "", ""},
                    FileCase{"encoded_dotdot_to_outside", "GET", "/%2e%2e/%2e%2e/outside/secret.txt", 404, "", ""},
                    FileCase{"absolute_path", "GET", "//etc/passwd", 404, "", ""},
                    FileCase{"absolute_outside", "GET", "/%2Ftmp/secret.txt", 404, "", ""},
                    FileCase{"relative_link_out", "GET", "/link-out", 404, "", ""},
                    FileCase{"absolute_link_out", "GET", "/abs-out", 404, "", ""},
                    FileCase{"folder_link_out", "GET", "/dir-out/secret.txt", 404, "", ""},
                    FileCase{"link_inside_followed", "GET", "/link-in", 200, "alpha", ""},
                    FileCase{"broken_escape", "GET", "/%zz", 400, "", ""},
                    FileCase{"nul_byte", "GET", "/a.txt%00.html", 400, "", ""},
                    FileCase{"post_refused", "POST", "/a.txt", 405, "", ""}),
    [](const auto& info) { return info.param.name; });

struct RootCase {
  std::string name;
  std::string root;  // relative to the tree's top when it starts with '@', else as written
  bool ok;
  bool notSafe;  // the refusal is the safe-path error
};

class FileServerRootTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(FileServerRootTest, OnlyASafeFolderIsPublished) {
  const RootCase& c = GetParam();
  Tree t;
  const std::string root = c.root.starts_with('@') ? (t.top / c.root.substr(1)).string() : c.root;
  auto h = FileServer(*t.paths, root);
  EXPECT_EQ(h.has_value(), c.ok) << (h ? "published " + root : h.error().message());
  if (!h) {
    EXPECT_EQ(h.error().Is(constant::ErrNotSafePath()), c.notSafe) << h.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Masquerade, FileServerRootTest,
                         ::testing::Values(RootCase{"relative_in_home", "www", true, false},
                                         RootCase{"absolute_in_home", "@home/www", true, false},
                                         RootCase{"filesystem_root", "/", false, true},
                                         RootCase{"etc", "/etc", false, true},
                                         RootCase{"outside_home", "@outside", false, true},
                                         RootCase{"climbs_out", "www/../../outside", false, true},
                                         RootCase{"link_in_home_to_outside", "published-out", false, true},
                                         RootCase{"a_file", "www/a.txt", false, false},
                                         RootCase{"missing", "nothing-here", false, false},
                                         RootCase{"empty", "", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(FileServerTest, OneMebibyteArrivesWhole) {
  Tree t;
  const auto data = h3::testing::Pattern(1 << 20);
  writeFile(t.www / "big.bin", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  auto h = FileServer(*t.paths, "www");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  h3::testing::TestServer srv(*h);
  const Answer a = mustRequest(srv, "GET", "/big.bin");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Get("content-type"), "application/octet-stream");
  std::vector<std::byte> got(a.body.size());
  std::memcpy(got.data(), a.body.data(), a.body.size());
  EXPECT_EQ(quic::quictest::Sha256(got), quic::quictest::Sha256(data));
}

TEST(NotFoundTest, AnswersTheFixedPage) {
  h3::testing::TestServer srv(NotFound());
  for (std::string path : {"/", "/auth", "/index.html"}) {
    const Answer a = mustRequest(srv, "GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, kNotFoundBody) << path;
    EXPECT_EQ(a.Get("content-type"), "text/plain; charset=utf-8");
  }
}

// nginx tells what reached it: the Host header, the request target and the method.
struct Upstream {
  lunvo::testing::Nginx nginx = lunvo::testing::Nginx::StartWith(
      "location /base/ { add_header X-Seen \"$host $request_uri $request_method\"; "
      "return 200 \"host=$host uri=$request_uri method=$request_method\"; }\n"
      "absolute_redirect off;\nlocation /moved { return 301 /base/; }\n"
      "location /gone { return 404 \"gone\"; }\n"
      "location /files/ { root www; }");
  std::string digest;
  Upstream() {
    const auto data = h3::testing::Pattern((1 << 20) + 7);
    writeFile(fs::path(nginx.prefix) / "www" / "files" / "big.bin",
              std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    digest = quic::quictest::Sha256(data);
  }
  std::string url(std::string path) const { return "http://127.0.0.1:" + std::to_string(nginx.port) + path; }
};

ProxyOptions directDial(std::shared_ptr<std::atomic<int>> dials = nullptr) {
  ProxyOptions o;
  o.Dial = [dials](Context ctx, std::string network, std::string address) -> Task<Result<NetConnPtr>> {
    if (dials) ++*dials;
    return component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  return o;
}

struct ProxyCase {
  std::string name;
  std::string target;  // path and query of the target URL
  std::string method;
  std::string path;  // of the request
  int status;
  std::string body;  // expected body ("" not checked)
  std::string location;
};

class ReverseProxyTable : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ReverseProxyTable, RewritesToTheTarget) {
  const ProxyCase& c = GetParam();
  Upstream up;
  ASSERT_NE(up.nginx.port, 0);
  auto target = component::http::ParseURL(up.url(c.target));
  ASSERT_TRUE(target.has_value());
  auto h = ReverseProxy(*target, directDial());
  ASSERT_TRUE(h.has_value()) << h.error().message();
  h3::testing::TestServer srv(*h);
  const Answer a = mustRequest(srv, c.method, c.path, "masq.example");
  EXPECT_EQ(a.status, c.status);
  if (!c.body.empty()) {
    EXPECT_EQ(a.body, c.body);
  }
  if (!c.location.empty()) {
    EXPECT_EQ(a.Get("location"), c.location);
  }
  // Hop-by-hop fields of the upstream stay on its own connection.
  EXPECT_EQ(a.Get("connection"), "");
  EXPECT_EQ(a.Get("keep-alive"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Masquerade, ReverseProxyTable,
    ::testing::Values(
        ProxyCase{"path_joined", "/base", "GET", "/x", 200, "host=masq.example uri=/base/x method=GET", ""},
        ProxyCase{"slashes_joined_once", "/base/", "GET", "/x/y", 200, "host=masq.example uri=/base/x/y method=GET", ""},
        ProxyCase{"queries_merged", "/base/?a=1", "GET", "/q?b=2", 200,
                  "host=masq.example uri=/base/q?a=1&b=2 method=GET", ""},
        ProxyCase{"request_query_alone", "/base/", "GET", "/q?b=2", 200,
                  "host=masq.example uri=/base/q?b=2 method=GET", ""},
        ProxyCase{"method_kept", "/base", "DELETE", "/x", 200, "host=masq.example uri=/base/x method=DELETE", ""},
        ProxyCase{"redirect_passed_on", "/", "GET", "/moved", 301, "", "/base/"},
        ProxyCase{"upstream_404_passed_on", "/", "GET", "/gone", 404, "gone", ""}),
    [](const auto& info) { return info.param.name; });

TEST(ReverseProxyTest, CarriesOneMebibyteAndReusesTheUpstream) {
  Upstream up;
  ASSERT_NE(up.nginx.port, 0);
  auto target = component::http::ParseURL(up.url("/"));
  ASSERT_TRUE(target.has_value());
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto h = ReverseProxy(*target, directDial(dials));
  ASSERT_TRUE(h.has_value());
  h3::testing::TestServer srv(*h);
  for (int i = 0; i < 2; ++i) {
    const Answer a = mustRequest(srv, "GET", "/files/big.bin");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Get("content-length"), std::to_string(a.body.size()));
    std::vector<std::byte> got(a.body.size());
    std::memcpy(got.data(), a.body.data(), a.body.size());
    EXPECT_EQ(quic::quictest::Sha256(got), up.digest);
  }
  EXPECT_EQ(dials->load(), 1);
  const Answer head = mustRequest(srv, "HEAD", "/files/big.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("content-length"), std::to_string((1 << 20) + 7));
  EXPECT_TRUE(head.body.empty());
}

TEST(ReverseProxyTest, BodyGoesUpstream) {
  Upstream up;
  ASSERT_NE(up.nginx.port, 0);
  auto target = component::http::ParseURL(up.url("/base"));
  ASSERT_TRUE(target.has_value());
  auto h = ReverseProxy(*target, directDial());
  ASSERT_TRUE(h.has_value());
  h3::testing::TestServer srv(*h);
  const Answer a = mustRequest(srv, "POST", "/form", "masq.example", "field=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "host=masq.example uri=/base/form method=POST");
}

TEST(ReverseProxyTest, OversizedRequestBodyIsRefused) {
  Upstream up;
  auto target = component::http::ParseURL(up.url("/base"));
  ASSERT_TRUE(target.has_value());
  auto o = directDial();
  o.MaxRequestBody = 16;
  auto h = ReverseProxy(*target, std::move(o));
  ASSERT_TRUE(h.has_value());
  h3::testing::TestServer srv(*h);
  const Answer a = mustRequest(srv, "POST", "/form", "masq.example", std::string(17, 'x'));
  EXPECT_EQ(a.status, 413);
}

TEST(ReverseProxyTest, UpstreamDownGives502) {
  const uint16_t port = lunvo::testing::FreePort(false);
  auto target = component::http::ParseURL("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(target.has_value());
  auto h = ReverseProxy(*target, directDial());
  ASSERT_TRUE(h.has_value());
  h3::testing::TestServer srv(*h);
  const Answer a = mustRequest(srv, "GET", "/");
  EXPECT_EQ(a.status, 502);
}

TEST(ReverseProxyTest, RefusesOtherSchemesAndNoDial) {
  component::http::URL u;
  u.Scheme = "socks5";
  u.Host = "127.0.0.1";
  auto h = ReverseProxy(u, directDial());
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "unknown masquerade URL scheme: socks5");
  u.Scheme = "http";
  EXPECT_FALSE(ReverseProxy(u, ProxyOptions{}).has_value());
}

TEST(JoinURLPathTest, OneSlashBetween) {
  struct C {
    std::string a, b, want;
  };
  for (const C& c : {C{"", "/x", "/x"}, C{"/", "/x", "/x"}, C{"/base", "/x", "/base/x"}, C{"/base/", "/x", "/base/x"},
                     C{"/base", "x", "/base/x"}, C{"/base/", "", "/base/"}, C{"/base", "", "/base/"}}) {
    EXPECT_EQ(JoinURLPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(FileURLPathTest, TakesTheFolder) {
  struct C {
    std::string url;
    std::optional<std::string> want;
  };
  for (const C& c : {C{"file:///srv/www", "/srv/www"}, C{"FILE:///srv/www", "/srv/www"},
                     C{"file://localhost/srv/www", "/srv/www"}, C{"file:///srv/my%20site?x#y", "/srv/my site"},
                     C{"file:www", "www"}, C{"file://host", ""}, C{"http://x/", std::nullopt},
                     C{"file:///bad%zz", std::nullopt}}) {
    EXPECT_EQ(FileURLPath(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace lunvo::transport::hysteria2::masquerade
