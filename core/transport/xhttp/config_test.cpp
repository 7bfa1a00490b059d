// The XHTTP settings: range texts and their error texts, the normalised values, where the
// session identifier, the sequence number and packet-up data go, the padding (its HPACK size
// checked against the published examples), and the server's cross-origin headers.
#include <gtest/gtest.h>

#include "transport/xhttp/config.h"

namespace lunvo::transport::xhttp {
namespace {

// A row with want set must parse to exactly that range. A row without it must fail, and err is
// then compared with the whole error message.
struct RangeCase {
  const char* name;
  std::string text, def;
  std::optional<Range> want;
  std::string err;  // prefix of the error text when want is absent
};

// Covers both ends of the parser's contract: blanks around numbers are ignored, the default
// replaces a text that is empty or all blanks, and a failure quotes the part that could not be
// read.
TEST(XhttpRange, ParsesOrFailsAsTable) {
  // In "bad_default" the text is empty, so the default "a-b" is what gets parsed and the error
  // quotes "a". In "negative" the dash acts as the separator: "-5" has an empty first part, which
  // is why the error quotes an empty string rather than "-5".
  const RangeCase cases[] = {
      {"single_blanks", " 5 ", "", Range{5, 5}, ""},
      {"empty_takes_default", "", "20-80", Range{20, 80}, ""},
      {"blank_takes_default", "  \t", "30", Range{30, 30}, ""},
      {"pair_blanks", " 3 - 9 ", "", Range{3, 9}, ""},
      {"zero", "0", "", Range{0, 0}, ""},
      {"reversed", "8-3", "", std::nullopt, "invalid range: 8-3"},
      {"three_parts", "1-2-3", "", std::nullopt, "invalid range: 1-2-3"},
      {"negative", "-5", "", std::nullopt, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"letters", "x", "", std::nullopt, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"bad_default", "", "a-b", std::nullopt, "strconv.ParseInt: parsing \"a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRange(c.text, c.def);
    // This must be an ASSERT: the lines below dereference r and c.want, which is valid only once
    // both are known to agree on having a value.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "parsed" : r.error().message());
    if (r) EXPECT_EQ(*r, *c.want);
    else EXPECT_EQ(r.error().message(), c.err);
  }
}

// Both bounds are inclusive, so 3-5 has to produce 3, 4 and 5. With evenly spread draws, missing
// one of three values in 2000 tries has a chance of (2/3)^2000, so the check does not flicker.
TEST(XhttpRange, RandStaysInsideAndCoversBounds) {
  const Range r{3, 5};
  bool seen[3] = {};
  for (int i = 0; i < 2000; ++i) {
    auto v = r.Rand();
    ASSERT_GE(v, 3);
    ASSERT_LE(v, 5);
    // A draw of 3, 4 or 5 marks slot 0, 1 or 2. The two ASSERTs above end the test before a stray
    // value could index outside the array.
    seen[v - 3] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  // A range of zero width still yields its single value. The extra parentheses keep the comma
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Range{7, 7}.Rand()), 7);
}

// Shows which settings may be zero: padding and the stream-up seconds accept it, while post size,
// post interval and buffered posts refuse it. Failures carry the setting's key in front of the
// range error, so a user can tell which text is wrong.
TEST(XhttpConfig, NormalisedRangesAndTheirErrors) {
  // The getters differ from row to row, so a row carries two functions: set changes one Config,
  // and get asks that same Config for the normalised range.
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::function<Result<Range>(const Config&)> get;
    std::optional<Range> want;
    std::string err;
  };
  using C = const Config&;
  // The chunk rows depend on more than their own text. Left unset, the chunk size follows the data
  // placement: 2048-3072 for cookies, 3072-4096 for headers, and the post size for the body. A
  // chosen size is raised to at least 64 at both ends, so "10" becomes 64-64 and "10-200" becomes
  // 64-200.
  const Case cases[] = {
      {"padding_default", [](Config&) {}, [](C c) { return c.GetNormalizedXPaddingBytes(); }, Range{100, 1000}, ""},
      {"padding_zero_ok", [](Config& c) { c.XPaddingBytes = "0"; }, [](C c) { return c.GetNormalizedXPaddingBytes(); },
       Range{0, 0}, ""},
      {"padding_bad", [](Config& c) { c.XPaddingBytes = "9-1"; }, [](C c) { return c.GetNormalizedXPaddingBytes(); },
       std::nullopt, "invalid x-padding-bytes: invalid range: 9-1"},
      {"post_default", [](Config&) {}, [](C c) { return c.GetNormalizedScMaxEachPostBytes(); }, Range{1000000, 1000000}, ""},
      {"post_zero", [](Config& c) { c.ScMaxEachPostBytes = "0"; },
       [](C c) { return c.GetNormalizedScMaxEachPostBytes(); }, std::nullopt,
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"post_bad", [](Config& c) { c.ScMaxEachPostBytes = "1-2-3"; },
       [](C c) { return c.GetNormalizedScMaxEachPostBytes(); }, std::nullopt,
       "invalid sc-max-each-post-bytes: invalid range: 1-2-3"},
      {"interval_default", [](Config&) {}, [](C c) { return c.GetNormalizedScMinPostsIntervalMs(); }, Range{30, 30}, ""},
      {"interval_zero", [](Config& c) { c.ScMinPostsIntervalMs = "0-0"; },
       [](C c) { return c.GetNormalizedScMinPostsIntervalMs(); }, std::nullopt,
       "invalid sc-min-posts-interval-ms: must be greater than zero"},
      {"buffered_default", [](Config&) {}, [](C c) { return c.GetNormalizedScMaxBufferedPosts(); }, Range{30, 30}, ""},
      {"buffered_zero", [](Config& c) { c.ScMaxBufferedPosts = "0"; },
       [](C c) { return c.GetNormalizedScMaxBufferedPosts(); }, std::nullopt,
       "invalid sc-max-buffered-posts: must be greater than zero"},
      {"streamup_default", [](Config&) {}, [](C c) { return c.GetNormalizedScStreamUpServerSecs(); }, Range{20, 80}, ""},
      {"streamup_zero_ok", [](Config& c) { c.ScStreamUpServerSecs = "0"; },
       [](C c) { return c.GetNormalizedScStreamUpServerSecs(); }, Range{0, 0}, ""},
      {"streamup_bad", [](Config& c) { c.ScStreamUpServerSecs = "z"; },
       [](C c) { return c.GetNormalizedScStreamUpServerSecs(); }, std::nullopt,
       "invalid sc-stream-up-server-secs: strconv.ParseInt: parsing \"z\": invalid syntax"},
      {"chunk_cookie", [](Config& c) { c.UplinkDataPlacement = "cookie"; },
       [](C c) { return c.GetNormalizedUplinkChunkSize(); }, Range{2048, 3072}, ""},
      {"chunk_header", [](Config& c) { c.UplinkDataPlacement = "header"; },
       [](C c) { return c.GetNormalizedUplinkChunkSize(); }, Range{3072, 4096}, ""},
      {"chunk_body_is_post_size", [](Config& c) { c.ScMaxEachPostBytes = "500"; },
       [](C c) { return c.GetNormalizedUplinkChunkSize(); }, Range{500, 500}, ""},
      {"chunk_zero_is_default", [](Config& c) {
         // The header placement makes the fallback visible: a zero size must give the header
         // default 3072-4096, not the body fallback and not a range raised to 64.
         c.UplinkDataPlacement = "header";
         c.UplinkChunkSize = "0";
       },
       [](C c) { return c.GetNormalizedUplinkChunkSize(); }, Range{3072, 4096}, ""},
      {"chunk_100", [](Config& c) { c.UplinkChunkSize = "100"; }, [](C c) { return c.GetNormalizedUplinkChunkSize(); },
       Range{100, 100}, ""},
      {"chunk_10_raised", [](Config& c) { c.UplinkChunkSize = "10"; },
       [](C c) { return c.GetNormalizedUplinkChunkSize(); }, Range{64, 64}, ""},
      {"chunk_10_200", [](Config& c) { c.UplinkChunkSize = "10-200"; },
       [](C c) { return c.GetNormalizedUplinkChunkSize(); }, Range{64, 200}, ""},
      {"chunk_bad", [](Config& c) { c.UplinkChunkSize = "5-1"; }, [](C c) { return c.GetNormalizedUplinkChunkSize(); },
       std::nullopt, "invalid uplink-chunk-size: invalid range: 5-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Config per row keeps one row's setting from leaking into the defaults that another row
    // checks.
    Config cfg;
    c.set(cfg);
    auto r = c.get(cfg);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "parsed" : r.error().message());
    if (r) EXPECT_EQ(*r, *c.want);
    else EXPECT_EQ(r.error().message(), c.err);
  }
}

// The reuse limits are resolved by two methods, and each has to name the offending key in its
// error. A limit left empty must not fail first, since a row sets just one of them.
TEST(XhttpConfig, ReuseRangeErrorsNameTheirKey) {
  struct Case {
    const char* name;
    ReuseConfig rc;
    // True sends the row to ResolveManagerConfig, which reads the connection and concurrency
    // limits; false sends it to ResolveEntryConfig, which reads the reuse count, the request count
    // and the reusable seconds.
    bool manager;
    std::string err;
  };
  const Case cases[] = {
      {"max_connections", {.MaxConnections = "x"}, true, "invalid max-connections: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"max_concurrency", {.MaxConcurrency = "3-1"}, true, "invalid max-concurrency: invalid range: 3-1"},
      {"c_max_reuse", {.CMaxReuseTimes = "1-2-3"}, false, "invalid c-max-reuse-times: invalid range: 1-2-3"},
      {"h_max_request", {.HMaxRequestTimes = "q"}, false, "invalid h-max-request-times: strconv.ParseInt: parsing \"q\": invalid syntax"},
      {"h_max_secs", {.HMaxReusableSecs = "9-2"}, false, "invalid h-max-reusable-secs: invalid range: 9-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.manager) {
      auto r = c.rc.ResolveManagerConfig();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      auto r = c.rc.ResolveEntryConfig();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // With no text at all the entry limits still resolve, and the request limit comes out as 0-0
  // instead of an error.
  auto ok = ReuseConfig{}.ResolveEntryConfig();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->HMaxRequestTimes, (Range{0, 0}));
}

TEST(XhttpConfig, NormalisedTexts) {
  struct Case {
    std::string path, want;
  };
  // The normalised path starts and ends with one slash, so a session can be appended directly: "a"
  // gains both slashes, "/a" only the last, and the empty path becomes "/" rather than "//".
  for (const auto& c : {Case{"", "/"}, Case{"a", "/a/"}, Case{"/a", "/a/"}, Case{"a/", "/a/"}, Case{"/x/y/", "/x/y/"}}) {
    Config cfg;
    cfg.Path = c.path;
    EXPECT_EQ(cfg.NormalizedPath(), c.want) << c.path;
  }
  Config cfg;
  EXPECT_EQ(cfg.NormalizedMode(), "auto");
  EXPECT_EQ(cfg.GetNormalizedUplinkHTTPMethod(), "POST");
  EXPECT_EQ(cfg.GetNormalizedUplinkDataPlacement(), "body");
  // Without a placement the session goes into the path, where a segment has no name, so the key
  // stays empty.
  EXPECT_EQ(cfg.GetNormalizedSessionKey(), "");
  // The default key follows the placement, not just the field: a header gets the dashed X-Session
  // or X-Seq, while cookies and queries get the lower-case x_session or x_seq. Swapping the
  // placements below checks both fields under both styles.
  cfg.SessionPlacement = "header";
  cfg.SeqPlacement = "cookie";
  EXPECT_EQ(cfg.GetNormalizedSessionKey(), "X-Session");
  EXPECT_EQ(cfg.GetNormalizedSeqKey(), "x_seq");
  cfg.SessionPlacement = "query";
  cfg.SeqPlacement = "header";
  EXPECT_EQ(cfg.GetNormalizedSessionKey(), "x_session");
  EXPECT_EQ(cfg.GetNormalizedSeqKey(), "X-Seq");
  cfg.SessionPlacement = "Header";  // compared exactly: no rule matches
  EXPECT_EQ(cfg.GetNormalizedSessionKey(), "");
}

// The server's view of a request the client filled.
class Seen final : public ServerExchange {
public:
  // Takes over the places a client can write to: path, query and headers, with cookies travelling
  // in the headers. The body is not carried over; ReadBody reports the end at once, so this view
  // suits only checks that do not need body data.
  explicit Seen(const Request& r) {
    Method = r.Method;
    Path = r.Path;
    RawQuery = r.RawQuery;
    Host = r.HostOrURLHost();
    Headers = r.Headers;
  }
  Task<Result<size_t>> ReadBody(std::span<std::byte>) override { co_return Fail(errors::EOF_()); }
  void CloseBody() override {}
  // Response writes report success and keep nothing, because these tests look only at what can be
  // extracted from the request.
  Task<Result<void>> WriteHeader(int) override { co_return Result<void>{}; }
  Task<Result<void>> Write(std::span<const std::byte>) override { co_return Result<void>{}; }
  Context Ctx() const override { return Context::Background(); }
  void Abort() override {}
};

// Runs the client's placement and the server's extraction with the same Config, so a change to one
// side that the other does not follow fails here. The exact path, query and cookie texts are
// checked as well, since two sides changed together would still agree with each other.
TEST(XhttpConfig, SessionAndSequencePlacedAndReadBack) {
  struct Case {
    const char* name;
    // An empty placement stands for the path, and an empty key for the default name of that
    // placement.
    std::string sessionPlacement, sessionKey, seqPlacement, seqKey;
    std::string wantPath, wantQuery, wantCookie;
    std::vector<std::pair<std::string, std::string>> wantHeaders;
  };
  // In the path the session comes before the sequence number, giving /a/sid/7; when only the
  // number is placed there, it directly follows the base as /a/7. The query row expects x_seq
  // ahead of x_session, while the cookie row keeps the session first.
  const Case cases[] = {
      {"both_path", "", "", "", "", "/a/sid/7", "", "", {}},
      {"seq_only_in_path", "header", "", "path", "", "/a/7", "", "", {{"X-Session", "sid"}}},
      {"query", "query", "", "query", "", "/a/", "x_seq=7&x_session=sid", "", {}},
      {"cookie", "cookie", "", "cookie", "s", "/a/", "", "x_session=sid; s=7", {}},
      {"header_keys", "header", "x-my-id", "header", "", "/a/", "", "", {{"X-My-Id", "sid"}, {"X-Seq", "7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Path = "a";
    cfg.SessionPlacement = c.sessionPlacement;
    cfg.SessionKey = c.sessionKey;
    cfg.SeqPlacement = c.seqPlacement;
    cfg.SeqKey = c.seqKey;
    Request req;
    // The base path has to be set before the placement, which extends whatever Path holds: "/a/"
    // becomes "/a/sid/7".
    req.Path = cfg.NormalizedPath();
    cfg.ApplyZodaToRequest(req, "sid", "7");
    EXPECT_EQ(req.Path, c.wantPath);
    EXPECT_EQ(req.RawQuery, c.wantQuery);
    EXPECT_EQ(HeaderGet(req.Headers, "Cookie"), c.wantCookie);
    // Only the listed headers are compared; a header the row does not mention would pass
    // unnoticed.
    for (const auto& [k, v] : c.wantHeaders) EXPECT_EQ(HeaderGet(req.Headers, k), v) << k;
    Seen seen(req);
    // The server passes its own normalised path, which is cut off before the remaining segments
    // are read as session and sequence number.
    auto [sid, seq] = cfg.ExtractZodaFromRequest(seen, "/a/");
    EXPECT_EQ(sid, "sid");
    EXPECT_EQ(seq, "7");
  }
  // An empty value is not placed; a path without segments gives nothing back.
  Config cfg;
  Request req;
  req.Path = "/a/";
  cfg.ApplyZodaToRequest(req, "sid", "");
  // The empty number adds neither a segment nor a closing slash, and reading this path back gives
  // an empty second value.
  EXPECT_EQ(req.Path, "/a/sid");
  Seen seen(req);
  auto [sid, seq] = cfg.ExtractZodaFromRequest(seen, "/a/");
  EXPECT_EQ(sid, "sid");
  EXPECT_EQ(seq, "");
  // With the path put back to the bare base nothing follows "/a/", and the session must come back
  // empty instead of failing.
  req.Path = "/a/";
  Seen bare(req);
  EXPECT_EQ(cfg.ExtractZodaFromRequest(bare, "/a/").first, "");
}

// Data sent outside the body is first turned into base64url text, then cut into numbered pieces. A
// range with equal ends fixes the piece length, which makes the expected cuts exact.
TEST(XhttpConfig, PayloadPiecesInHeadersAndCookies) {
  Config cfg;
  cfg.UplinkDataKey = "x";
  const std::vector<uint8_t> payload{'h', 'e', 'l', 'l', 'o'};
  const std::string b64 = EncodeB64URL(payload);
  // Five bytes are 40 bits, and at 6 bits a character that takes 7 characters.
  ASSERT_EQ(b64, "aGVsbG8");  // RFC 4648 section 5, without "="
  // Seven characters cut by 3 give "aGV", "sbG" and a last piece "8" that is shorter than the
  // range's lower bound.
  auto h = cfg.GetRequestHeaderWithPayload(payload, Range{3, 3});
  EXPECT_EQ(HeaderGet(h, "X-0"), "aGV");
  EXPECT_EQ(HeaderGet(h, "X-1"), "sbG");
  EXPECT_EQ(HeaderGet(h, "X-2"), "8");
  // The first absent index marks the end of the data, so no empty piece may follow the last one.
  EXPECT_FALSE(HeaderHas(h, "X-3"));
  // Cookies use an underscore before the index where headers use a dash, and 7 characters cut by 4
  // leave "aGVs" and "bG8".
  auto cookies = cfg.GetRequestCookiesWithPayload(payload, Range{4, 4});
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], (std::pair<std::string, std::string>{"x_0", "aGVs"}));
  EXPECT_EQ(cookies[1], (std::pair<std::string, std::string>{"x_1", "bG8"}));
  // No payload means no pieces at all, not one empty cookie.
  EXPECT_TRUE(cfg.GetRequestCookiesWithPayload({}, Range{4, 4}).empty());
  // Every byte value survives the round trip through pieces of varied lengths.
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
  // 256 bytes become 342 characters, so pieces of 5 to 40 characters make between 9 and 69
  // headers, depending on the draws.
  auto hh = cfg.GetRequestHeaderWithPayload(all, Range{5, 40});
  std::string joined;
  // Pieces are joined in index order until one is missing. Decoding happens only after the join,
  // because a cut can fall inside a group of four characters.
  for (size_t i = 0; HeaderHas(hh, PieceHeaderName("x", i)); ++i) joined += HeaderGet(hh, PieceHeaderName("x", i));
  auto back = DecodeB64URL(joined);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(XhttpConfig, FilledRequestsCarryPaddingSessionAndBody) {
  Config cfg;
  cfg.Host = "example.com";
  cfg.Path = "/p";
  // A single number fixes the padding at seven characters, so the Referer can be compared as a
  // whole.
  cfg.XPaddingBytes = "7";
  Request stream;
  stream.Method = "POST";
  stream.URLHost = cfg.Host;
  stream.Path = cfg.NormalizedPath();
  ASSERT_TRUE(cfg.FillStreamRequest(stream, "abc"));
  // The Referer is the URL before the session was placed, its query the "X" padding.
  EXPECT_EQ(HeaderGet(stream.Headers, "Referer"), "https://example.com/p/?x_padding=XXXXXXX");
  EXPECT_EQ(stream.Path, "/p/abc");
  EXPECT_FALSE(HeaderHas(stream.Headers, "Content-Type"));  // no body: no gRPC type
  Request up = stream;
  // The copied path already ends in the session; it is put back to the base so that the next fill
  // does not place the session a second time.
  up.Path = cfg.NormalizedPath();
  up.Body = "x";
  ASSERT_TRUE(cfg.FillStreamRequest(up, "abc"));
  EXPECT_EQ(HeaderGet(up.Headers, "Content-Type"), "application/grpc");
  cfg.NoGRPCHeader = true;
  // The copy still holds the gRPC content type from the previous fill. With NoGRPCHeader set,
  // filling must therefore leave the header absent, not merely avoid adding it.
  Request up2 = up;
  up2.Path = cfg.NormalizedPath();
  ASSERT_TRUE(cfg.FillStreamRequest(up2, "abc"));
  EXPECT_FALSE(HeaderHas(up2.Headers, "Content-Type"));

  Request packet;
  packet.Method = "POST";
  packet.URLHost = cfg.Host;
  packet.Path = cfg.NormalizedPath();
  const std::vector<uint8_t> payload{1, 2, 3};
  // With the data placement unset the payload travels in the body, and the sequence number joins
  // the path behind the session: "/p/abc/4".
  ASSERT_TRUE(cfg.FillPacketRequest(packet, "abc", "4", payload));
  EXPECT_EQ(packet.Path, "/p/abc/4");
  ASSERT_TRUE(packet.Body);
  EXPECT_EQ(*packet.Body, std::string("\x01\x02\x03", 3));
  EXPECT_FALSE(HeaderHas(packet.Headers, "Content-Type"));

  // The failing settings are made on copies of cfg, so the chunk case below starts from valid
  // padding and reaches its own error.
  Config bad = cfg;
  bad.XPaddingBytes = "x";
  Request r;
  auto e = bad.FillPacketRequest(r, "abc", "0", payload);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid x-padding-bytes: strconv.ParseInt: parsing \"x\": invalid syntax");
  Config badChunk = cfg;
  // The cookie placement brings the chunk size into play; the reversed range must then stop the
  // fill instead of falling back to a default.
  badChunk.UplinkDataPlacement = "cookie";
  badChunk.UplinkChunkSize = "3-1";
  auto e2 = badChunk.FillPacketRequest(r, "abc", "0", payload);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "invalid uplink-chunk-size: invalid range: 3-1");
}

// Each row places one padding text and then looks at header, query and cookie together, so padding
// that lands in a second place is caught too.
TEST(XhttpConfig, PaddingPlacementsAndMethods) {
  struct Case {
    const char* name;
    XPaddingConfig p;
    // header names the request header to look up; when it is empty that check is skipped.
    std::string header, wantHeader, wantQuery, wantCookie;
  };
  // With queryInHeader the old query of RawURL is replaced, not extended: "?old=1" turns into
  // "?k=XX". A cookie without a key and an unknown placement both leave the request without
  // padding, and an empty method produces the same X run as "repeat-x".
  const Case cases[] = {
      {"header", {.Length = 3, .Placement = "header", .Key = "", .Header = "X-Pad", .RawURL = "", .Method = ""}, "X-Pad", "XXX", "", ""},
      {"query_in_header",
       {.Length = 2, .Placement = "queryInHeader", .Key = "k", .Header = "Referer", .RawURL = "https://h/p/?old=1", .Method = ""},
       "Referer", "https://h/p/?k=XX", "", ""},
      {"query", {.Length = 4, .Placement = "query", .Key = "pad", .Header = "", .RawURL = "", .Method = "repeat-x"}, "", "", "pad=XXXX", ""},
      {"cookie", {.Length = 1, .Placement = "cookie", .Key = "c", .Header = "", .RawURL = "", .Method = ""}, "", "", "", "c=X"},
      {"cookie_without_key", {.Length = 1, .Placement = "cookie", .Key = "", .Header = "", .RawURL = "", .Method = ""}, "", "", "", ""},
      {"unknown", {.Length = 5, .Placement = "body", .Key = "k", .Header = "H", .RawURL = "", .Method = ""}, "H", "", "", ""},
  };
  Config cfg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    cfg.ApplyXPaddingToRequest(req, c.p);
    if (!c.header.empty()) {
      EXPECT_EQ(HeaderGet(req.Headers, c.header), c.wantHeader);
    }
    EXPECT_EQ(req.RawQuery, c.wantQuery);
    EXPECT_EQ(HeaderGet(req.Headers, "Cookie"), c.wantCookie);
  }
  Header rh;
  // On a response the cookie placement becomes Set-Cookie, with Path=/ so that it applies to the
  // whole host.
  cfg.ApplyXPaddingToResponse(rh, {.Length = 2, .Placement = "cookie", .Key = "c", .Header = "", .RawURL = "", .Method = ""});
  EXPECT_EQ(HeaderGet(rh, "Set-Cookie"), "c=XX; Path=/");
  EXPECT_EQ(GeneratePadding("repeat-x", 4), "XXXX");
  // A length of zero gives an empty text for the token method as well, which would otherwise have
  // to produce at least one character.
  for (auto m : {"", "repeat-x", "tokenish"}) EXPECT_EQ(GeneratePadding(m, 0), "") << m;
}

TEST(XhttpPadding, HuffmanSizesOfThePublishedExamples) {
  // RFC 7541 C.4 and C.6: Huffman-coded string literals and their lengths in bytes.
  struct Case {
    std::string text;
    size_t bytes;
  };
  // The size is the sum of the code lengths in bits, rounded up to whole bytes. "302" takes 6+5+5
  // = 16 bits and fits 2 bytes, while "307" takes 6+5+6 = 17 bits and needs 3.
  const Case cases[] = {
      {"www.example.com", 12},
      {"no-cache", 6},
      {"custom-key", 8},
      {"custom-value", 9},
      {"302", 2},
      {"private", 5},
      {"Mon, 21 Oct 2013 20:13:21 GMT", 22},
      {"https://www.example.com", 17},
      {"307", 3},
      {"Mon, 21 Oct 2013 20:13:22 GMT", 22},
      {"gzip", 3},
      {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1", 45},
  };
  for (const auto& c : cases) EXPECT_EQ(HuffmanCodedSize(c.text), c.bytes) << c.text;
}

// Token padding is measured by its Huffman-coded size, and that size can miss the target slightly.
// The generator and the validity check have to allow the same slack of 2 bytes, or padding made by
// one end would be refused by the other.
TEST(XhttpPadding, TokenishAndValidity) {
  for (int64_t target : {1, 17, 100, 1000}) {
    const auto t = GenerateTokenishPaddingBase62(target);
    ASSERT_FALSE(t.empty());
    const auto size = static_cast<int64_t>(HuffmanCodedSize(t));
    EXPECT_GE(size, target - 2) << target;
    EXPECT_LE(size, target + 2) << target;
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (char ch : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << t;
  }
  Config cfg;
  const std::string x100(100, 'X');
  // Missing padding is refused even when the lower bound is 0.
  EXPECT_FALSE(cfg.IsPaddingValid("", 0, 1000, ""));
  EXPECT_TRUE(cfg.IsPaddingValid(x100, 100, 1000, ""));
  // Without the token method the length is counted in characters and the bounds are strict: 100 is
  // below 101. Under "tokenish" the same text passes for 101, as 101-2 = 99, and fails for 103, as
  // 103-2 = 101.
  EXPECT_FALSE(cfg.IsPaddingValid(x100, 101, 1000, ""));
  EXPECT_TRUE(cfg.IsPaddingValid(x100, 101, 1000, "tokenish"));  // coded size 100, lower bound 99
  EXPECT_FALSE(cfg.IsPaddingValid(x100, 103, 1000, "tokenish"));
  EXPECT_TRUE(cfg.IsPaddingValid(x100, 0, 0, ""));  // no bounds: the configured ones
  // The same text and arguments now give the opposite answer, because the configured range moved
  // from the default 100-1000 to 200-300.
  cfg.XPaddingBytes = "200-300";
  EXPECT_FALSE(cfg.IsPaddingValid(x100, 0, 0, ""));
  // Six hundred draws from two letters make it practically impossible that one of them is absent
  // by chance.
  auto s = RandStringFromCharset(600, "ab");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 600u);
  EXPECT_NE(s->find('a'), std::string::npos);
  EXPECT_NE(s->find('b'), std::string::npos);
  // A length of zero and an empty character set are reported as errors, so callers must not expect
  // an empty string from either.
  EXPECT_FALSE(RandStringFromCharset(0, "ab"));
  EXPECT_FALSE(RandStringFromCharset(3, ""));
}

// Without the obfs mode the padding sits under x_padding in the Referer's query; with it, the key,
// header and placement settings decide.
TEST(XhttpPadding, FoundWhereTheSettingsPutIt) {
  struct Case {
    const char* name;
    bool obfs;
    std::string key, header, placement;
    Header headers;
    std::string query, want;
  };
  // The request's own query is used only when there is no Referer at all. In
  // "referer_without_padding" a Referer exists but holds no padding, so the result is empty
  // although the query carries YY.
  const Case cases[] = {
      {"referer", false, "", "", "", {{"Referer", {"https://h/p/?x_padding=XXX"}}}, "", "XXX"},
      {"own_query_without_referer", false, "", "", "", {}, "x_padding=YY", "YY"},
      {"referer_without_padding", false, "", "", "", {{"Referer", {"https://h/p/"}}}, "x_padding=YY", ""},
      {"obfs_cookie", true, "pk", "", "cookie", {{"Cookie", {"a=1; pk=CCC"}}}, "", "CCC"},
      {"obfs_header", true, "", "X-Pad", "header", {{"X-Pad", {"HHHH"}}}, "", "HHHH"},
      {"obfs_query_in_header", true, "k", "X-Url", "queryInHeader", {{"X-Url", {"https://h/?k=QQ"}}}, "", "QQ"},
      {"obfs_query", true, "k", "", "query", {}, "k=ZZ", "ZZ"},
      {"obfs_nothing", true, "k", "", "query", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.XPaddingObfsMode = c.obfs;
    cfg.XPaddingKey = c.key;
    cfg.XPaddingHeader = c.header;
    cfg.XPaddingPlacement = c.placement;
    Request r;
    r.Headers = c.headers;
    r.RawQuery = c.query;
    Seen seen(r);
    EXPECT_EQ(cfg.ExtractXPaddingFromRequest(seen, c.obfs), c.want);
  }
}

// The answer depends on the request's headers, its method and the placements: Origin and the
// requested headers are echoed, preflight fields appear for OPTIONS, and credentials are allowed
// only when something travels in a cookie.
TEST(XhttpConfig, CrossOriginAnswerHeaders) {
  Config cfg;
  Header rh;
  cfg.WriteResponseHeader(rh, "GET", Header{{"Origin", {"https://a.example"}}});
  EXPECT_EQ(HeaderGet(rh, "Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_FALSE(HeaderHas(rh, "Access-Control-Allow-Credentials"));
  EXPECT_FALSE(HeaderHas(rh, "Access-Control-Allow-Methods"));
  Header opt;
  cfg.WriteResponseHeader(opt, "OPTIONS", Header{{"Access-Control-Request-Headers", {"x-a"}}});
  // This request has no Origin to echo, so the wildcard is expected in its place.
  EXPECT_EQ(HeaderGet(opt, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(HeaderGet(opt, "Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(HeaderGet(opt, "Access-Control-Allow-Headers"), "x-a");
  // Browsers send cookies to another origin only if the server allows credentials, so any one of
  // these four settings must switch the header on by itself. Member pointers let one loop body
  // test them, each on a fresh Config.
  for (auto field : {&Config::SessionPlacement, &Config::SeqPlacement, &Config::XPaddingPlacement,
                     &Config::UplinkDataPlacement}) {
    Config c;
    c.*field = "cookie";
    Header h;
    c.WriteResponseHeader(h, "POST", {});
    EXPECT_EQ(HeaderGet(h, "Access-Control-Allow-Credentials"), "true");
  }
}

}  // namespace
}  // namespace lunvo::transport::xhttp
