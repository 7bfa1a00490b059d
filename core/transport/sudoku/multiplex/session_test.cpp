/*
 * Drives real sessions against hand-written frames and checks both what comes back on the wire and
 * what the stream's user sees. In the session tests RawPeer puts a client or server session on one
 * end of a loopback TCP pair, while the test plays the other side with frame, send and readFrame.
 * The session's read loop runs on another thread, so a test either waits for a visible effect (an
 * accepted stream, a counter, a frame) or puts a marker frame behind the one it examines. Blocking
 * calls go through RunSync; operations that must already be waiting are spawned as tasks that
 * report through a promise. Later tests replace the TCP pair with a failing connection, an
 * in-memory pipe or the encrypted record stack, and finish with the client and server wrappers.
 */
#include "transport/sudoku/multiplex/session.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <future>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "common/net/read_full.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/multiplex/frame.h"
#include "transport/sudoku/multiplex/multiplex.h"
#include "transport/sudoku/obfs_conn.h"
#include "transport/sudoku/record_conn.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku::multiplex {
namespace {

using namespace std::chrono_literals;
using common::base::testing::tcpPair;
using sudoku::testing::ex;
using sudoku::testing::randomBytes;
using sudoku::testing::readN;

// The result is a fixed point in time, not a duration, so it has to be computed anew for each
// operation it should bound.
Deadline soon(std::chrono::milliseconds d = 5s) { return std::chrono::steady_clock::now() + d; }

std::vector<uint8_t> textBytes(std::string_view s) { return {s.begin(), s.end()}; }

// The length field is taken from the payload, so frames built here are consistent by construction;
// tests that need a wrong header spell out its bytes. For example, frame(kFrameClose, 5) is the
// nine bytes 3, 0 0 0 5, 0 0 0 0.
std::vector<uint8_t> frame(uint8_t type, uint32_t id, std::span<const uint8_t> payload = {}) {
  const auto h = EncodeFrameHeader({type, id, static_cast<uint32_t>(payload.size())});
  std::vector<uint8_t> out(h.size() + payload.size());
  std::copy(h.begin(), h.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(h.size()));
  return out;
}

// The defaulted equality compares type, id and payload bytes, so one EXPECT_EQ checks a whole
// frame.
struct RawFrame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
  bool operator==(const RawFrame&) const = default;
};
std::ostream& operator<<(std::ostream& o, const RawFrame& f) {
  // Prints the payload's size instead of its bytes, so two frames that differ in content alone
  // look the same in a failure message. The int conversion keeps the type from being printed as a
  // character.
  return o << "{type " << int(f.type) << " id " << f.id << " " << f.payload.size() << " bytes}";
}

// The next frame the session wrote, read by hand on the peer's end (bounded by its deadline).
Result<RawFrame> readFrame(NetConn& c) {
  (void)c.SetReadDeadline(soon());
  // A first read takes exactly the header, because the payload's size is not known before it;
  // taking more could swallow part of the next frame.
  auto hdr = readN(c, kFrameHeaderSize);
  if (!hdr) return Fail(hdr.error());
  // Decodes by hand instead of through ParseFrameHeader, so the check does not lean on the parser
  // the session itself uses. Each byte is widened to unsigned before the shift: a plain uint8_t
  // would be promoted to a signed int, and a top byte of 128 or more would land in its sign bit.
  RawFrame f{(*hdr)[0], uint32_t{(*hdr)[1]} << 24 | uint32_t{(*hdr)[2]} << 16 | uint32_t{(*hdr)[3]} << 8 | (*hdr)[4], {}};
  // For the length bytes 0 0 128 0 this gives 128 << 8 = 32768, one full data frame. No limit is
  // applied here; the tests compare the payload with what they expect.
  const size_t len = size_t{(*hdr)[5]} << 24 | size_t{(*hdr)[6]} << 16 | size_t{(*hdr)[7]} << 8 | (*hdr)[8];
  // A close frame has no payload, so there is nothing more to read for it and the vector stays
  // empty.
  if (len) {
    auto p = readN(c, len);
    if (!p) return Fail(p.error());
    f.payload = std::move(*p);
  }
  return f;
}

// ASSERT_TRUE needs a void function and returns from this helper alone: after a failed write the
// failure is recorded, but the calling test runs on.
void send(NetConn& c, std::span<const uint8_t> bytes) { ASSERT_TRUE(sudoku::testing::writeAll(c, bytes)); }

// One read, which may give fewer bytes than b holds. The deadline stays set on the connection
// afterwards, so a short one still applies to later reads until it is replaced or cleared.
Result<size_t> readSome(NetConn& c, std::span<uint8_t> b, std::chrono::milliseconds within = 5s) {
  (void)c.SetReadDeadline(soon(within));
  return RunSync(ex(), c.Read(std::as_writable_bytes(b)));
}

// Reads a stream to its end: its bytes and the error that ended it.
std::pair<std::vector<uint8_t>, Error> drain(NetConn& c) {
  // Every pass sets a fresh five-second deadline through readSome. A stream that never ends
  // therefore comes back with a timeout as its error, which the caller's check of the error then
  // reports instead of the test hanging.
  std::vector<uint8_t> got;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto r = readSome(c, buf);
    if (!r) return {got, r.error()};
    // Only the first *r bytes of the buffer belong to this read; the rest is left from earlier
    // passes.
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

// Waits until cond holds (bounded): the session's read loop runs on another thread.
bool eventually(const std::function<bool()>& cond) { return common::base::testing::Eventually(cond); }

// Runs on ex after every task posted to it before: on a serial executor, proof that those
// tasks have started and reached their first wait.
void drainPosted(const asio::any_io_executor& ex) {
  RunSync(ex, []() -> Task<void> { co_return; }());
}

// The connection and the buffer are borrowed: both must outlive the read, so a test keeps them in
// its own scope until the future is ready. The promise is shared, so task and test may let go of
// it in either order.
Task<void> readInto(NetConn* c, std::span<uint8_t> b, std::shared_ptr<std::promise<Result<size_t>>> out) {
  out->set_value(co_await c->Read(std::as_writable_bytes(b)));
}

// The task holds its own copy of the session pointer while it waits. Dropping the test's copy
// would thus not destroy the session and end the accept; it takes an explicit Close or the end of
// the connection.
Task<void> acceptInto(SessionPtr s, std::shared_ptr<std::promise<Result<AcceptedStream>>> out) {
  out->set_value(co_await s->AcceptStream());
}

// A session of ours on one end of a loopback TCP pair; the test speaks frames on the other.
struct RawPeer {
  // The Result is dereferenced directly because creating a session fails only for a null
  // connection, and both ends come from the pair.
  explicit RawPeer(bool client) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    peer = std::move(b);
    sess = client ? *NewClientSession(std::move(a)) : *NewServerSession(std::move(a));
  }
  // A failed accept is recorded without stopping the test and yields an AcceptedStream whose
  // stream is null, which is what the ASSERT_TRUE on stream after many calls looks for.
  AcceptedStream accept() {
    auto a = RunSync(ex(), sess->AcceptStream());
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : AcceptedStream{};
  }
  // Members are destroyed in reverse order, so the session pointer is released before the peer's
  // end of the connection goes away.
  NetConnPtr peer;
  SessionPtr sess;
};

// ---- codec ----

TEST(SudokuMuxFrame, HeaderIsBigEndianAndLengthIsCapped) {
  // The id's four bytes all differ, so any swap in the byte order would show. The length
  // 0x00040000 is 262144, exactly kMaxFramePayload, and must still be accepted.
  const auto h = EncodeFrameHeader({kFrameData, 0x01020304, 0x00040000});
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), (std::vector<uint8_t>{2, 1, 2, 3, 4, 0, 4, 0, 0}));
  auto ok = ParseFrameHeader(h);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, kFrameData);
  EXPECT_EQ(ok->id, 0x01020304u);
  EXPECT_EQ(ok->length, 262144u);
  // The length bytes 0 4 0 1 make 4 * 65536 + 1 = 262145, one over the limit. Type 7 does not
  // exist either, yet the error is about the length: the parser passes no judgement on types.
  const std::array<uint8_t, 9> over{7, 0, 0, 0, 1, 0, 4, 0, 1};
  auto bad = ParseFrameHeader(over);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid mux frame length: 262145");
}

TEST(SudokuMuxFrame, ResetReasonTrimsBlanks) {
  // A payload of nothing but blanks must fall back to "reset", so a reader never gets an empty
  // reason, while the blank inside "a b" has to survive.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "reset"}, {" \n", "reset"}, {" \t\r\n", "reset"}, {"  gone away \t\r\n", "gone away"}, {"a b", "a b"}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ResetReason(std::as_bytes(std::span(in.data(), in.size()))), want) << '"' << in << '"';
  }
}

// ---- what the peer's frames do ----

TEST(SudokuMuxSession, DataThenCloseReadsAllThenEndOfStream) {
  RawPeer p(false);
  send(*p.peer, frame(kFrameOpen, 5, *EncodeAddress("1.2.3.4:80")));
  auto acc = p.accept();
  ASSERT_TRUE(acc.stream);
  EXPECT_EQ(acc.payload, *EncodeAddress("1.2.3.4:80"));
  // Three data frames and the close go out as one write, so the session may have the end of the
  // stream in hand before anything was read. The queued bytes must still come first, then
  // end-of-stream.
  std::vector<uint8_t> wire;
  for (std::string_view part : {"first ", "second ", "third"}) {
    const auto f = frame(kFrameData, 5, textBytes(part));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  const auto c = frame(kFrameClose, 5);
  wire.insert(wire.end(), c.begin(), c.end());
  send(*p.peer, wire);
  auto [got, err] = drain(*acc.stream);
  EXPECT_EQ(std::string(got.begin(), got.end()), "first second third");
  EXPECT_TRUE(err.Is(errors::EOF_())) << err.message();
  // Closed by the peer: nothing goes back, not even on our Close.
  (void)acc.stream->Close();
  // The close frame takes the stream out of the table before its reads can end, which is why the
  // local Close above finds nothing to announce.
  EXPECT_TRUE(eventually([&] { return p.sess->NumStreams() == 0; }));
  std::array<uint8_t, 1> one{};
  auto r = readSome(*p.peer, one, 200ms);
  // Silence can only be shown by a read that times out. The check for Timeout matters:
  // end-of-stream would also fail the read, but would mean that the session had closed the
  // connection.
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().message();
}

TEST(SudokuMuxSession, ResetReasonReachesTheReader) {
  struct Case {
    std::string_view payload;
    std::string_view reason;
  };
  for (const Case& c : {Case{" \n", "reset"}, Case{"  upstream refused \r\n", "upstream refused"}}) {
    SCOPED_TRACE(c.reason);
    // Every case gets a session of its own, so stream id 1 is free again and no state carries
    // over.
    RawPeer p(false);
    send(*p.peer, frame(kFrameOpen, 1, *EncodeAddress("example.com:443")));
    auto acc = p.accept();
    ASSERT_TRUE(acc.stream);
    // The data shares a write with the reset behind it. A reset from the peer leaves what was
    // queued readable and reports its reason after that, unlike a reset made here for a passed
    // cap, which drops the unread data (see StreamPastItsBufferIsReset).
    auto wire = frame(kFrameData, 1, textBytes("queued"));
    const auto r = frame(kFrameReset, 1, textBytes(c.payload));
    wire.insert(wire.end(), r.begin(), r.end());
    send(*p.peer, wire);
    auto [got, err] = drain(*acc.stream);
    EXPECT_EQ(std::string(got.begin(), got.end()), "queued");
    EXPECT_EQ(err.message(), c.reason);
  }
}

// A read that an empty frame completed would return zero bytes, which a caller could take for
// progress or for the end. The frame must pass without any effect on the waiting read.
TEST(SudokuMuxSession, EmptyDataFrameWakesNoReader) {
  RawPeer p(false);
  send(*p.peer, frame(kFrameOpen, 1, *EncodeAddress("1.1.1.1:53")));
  auto acc = p.accept();
  ASSERT_TRUE(acc.stream);
  auto first = std::make_shared<std::promise<Result<size_t>>>();
  auto fut = first->get_future();
  std::array<uint8_t, 16> buf{};
  const auto exec = acc.stream->GetExecutor();
  (void)acc.stream->SetReadDeadline(soon(5s));
  // The read runs as a task because it has to be waiting already when the empty frame arrives; a
  // read begun later would prove nothing.
  asio::co_spawn(exec, readInto(acc.stream.get(), buf, first), asio::detached);
  drainPosted(exec);
  // The empty frame, then an opening: once the second stream is accepted, the empty frame has
  // been handled, and the reader must still be waiting.
  auto wire = frame(kFrameData, 1);
  // Frames are applied in the order they stand on the wire, so this open works as a marker for the
  // empty frame in front of it.
  const auto open = frame(kFrameOpen, 3, *EncodeAddress("1.1.1.1:53"));
  wire.insert(wire.end(), open.begin(), open.end());
  send(*p.peer, wire);
  auto second = p.accept();
  ASSERT_TRUE(second.stream);
  // A wait of zero only polls the future: the read must not have finished by this point.
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "an empty frame woke the reader";
  send(*p.peer, frame(kFrameData, 1, textBytes("x")));
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  // Exactly one byte shows that the same read, still waiting, was completed by the real data and
  // not by anything left from the empty frame.
  ASSERT_EQ(*r, 1u);
  EXPECT_EQ(buf[0], 'x');
}

// One way an open can be refused. clientSession picks the side under test and also decides whether
// a stream with id 7 is set up first; name becomes the suffix of the test's name, so it may hold
// only letters, digits and underscores.
struct OpenRefusal {
  std::string_view name;
  bool clientSession;
  uint32_t id;
  std::string_view reason;
};
class SudokuMuxOpenRefusal : public ::testing::TestWithParam<OpenRefusal> {};

TEST_P(SudokuMuxOpenRefusal, ResetsThenClosesAndKeepsTheSession) {
  const auto& c = GetParam();
  RawPeer p(c.clientSession);
  NetConnPtr existing;
  // A client session refuses every open, so an existing stream can be prepared on a server session
  // only.
  if (!c.clientSession) {
    send(*p.peer, frame(kFrameOpen, 7, *EncodeAddress("1.2.3.4:1")));
    existing = p.accept().stream;
    ASSERT_TRUE(existing);
  }
  send(*p.peer, frame(kFrameOpen, c.id, *EncodeAddress("5.6.7.8:2")));
  // The refusal carries the id of the refused open, even when that is 0 or belongs to a live
  // stream. Reset and close leave in one write, so nothing can come between them.
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameReset, c.id, textBytes(c.reason)}));
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameClose, c.id, {}}));
  EXPECT_FALSE(p.sess->IsClosed());
  if (existing) {
    // The stream that held the id is untouched and still carries data both ways.
    send(*p.peer, frame(kFrameData, 7, textBytes("still here")));
    // In the id_in_use case the peer has just been sent a reset and a close for id 7, yet the
    // first stream 7 stays in this session's table: the duplicate was turned away without touching
    // it.
    auto got = readN(*existing, 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "still here");
    ASSERT_TRUE(sudoku::testing::writeAll(*existing, textBytes("ok")));
    EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameData, 7, textBytes("ok")}));
    // A refused open must not linger in the accept queue, where a later AcceptStream would hand it
    // out as a stream.
    EXPECT_EQ(p.sess->PendingOpens(), 0u);
  }
}

// The cases follow the order of the checks in Protocol::apply: the client side first, then id 0,
// and last the table lookup that finds a duplicate.
INSTANTIATE_TEST_SUITE_P(Sudoku, SudokuMuxOpenRefusal,
                         ::testing::Values(OpenRefusal{"on_client_session", true, 2, "unexpected open"},
                                           OpenRefusal{"id_zero", false, 0, "invalid stream id"},
                                           OpenRefusal{"id_in_use", false, 7, "stream already exists"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw bytes that end the session, and the message it must then report everywhere: to readers, from
// CloseError and to later accepts.
struct Malformed {
  std::string_view name;
  std::vector<uint8_t> bytes;
  std::string_view reason;
};
class SudokuMuxMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(SudokuMuxMalformed, ClosesTheSessionAfterQueuedData) {
  const auto& c = GetParam();
  RawPeer p(false);
  send(*p.peer, frame(kFrameOpen, 3, *EncodeAddress("1.2.3.4:80")));
  auto acc = p.accept();
  ASSERT_TRUE(acc.stream);
  // Whether this frame and the bad one reach the session in one read or in two makes no
  // difference: whole frames are applied from the front, so "before" is queued by the time the bad
  // frame is judged.
  send(*p.peer, frame(kFrameData, 3, textBytes("before")));
  send(*p.peer, c.bytes);
  auto [got, err] = drain(*acc.stream);
  EXPECT_EQ(std::string(got.begin(), got.end()), "before");
  EXPECT_EQ(err.message(), c.reason);
  EXPECT_TRUE(p.sess->IsClosed());
  // The stream's read error and the session's close error must agree, since the session ends its
  // streams with the first error it recorded.
  EXPECT_EQ(p.sess->CloseError().message(), c.reason);
  auto later = RunSync(ex(), p.sess->AcceptStream());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), c.reason);
  // The connection under the session is closed.
  std::array<uint8_t, 1> one{};
  // A timeout here would mean the connection was still open and merely quiet, so the failure has
  // to be of another kind.
  auto r = readSome(*p.peer, one);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Timeout());
}

// The first case is a bare header: its length, 262145, is rejected before any payload arrives. The
// unknown type 9 announces one byte and supplies it (0xaa), because the type is looked at only
// once the payload is complete; without that byte the session would go on waiting.
INSTANTIATE_TEST_SUITE_P(
    Sudoku, SudokuMuxMalformed,
    ::testing::Values(Malformed{"length_over_limit", {2, 0, 0, 0, 3, 0, 4, 0, 1}, "invalid mux frame length: 262145"},
                      Malformed{"unknown_type", {9, 0, 0, 0, 3, 0, 0, 0, 1, 0xaa}, "unknown mux frame type: 9"},
                      Malformed{"type_zero", {0, 0, 0, 0, 3, 0, 0, 0, 0}, "unknown mux frame type: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames that were under way when a stream was closed here arrive for an id no longer in the
// table, so data, close and reset for an unknown id have to be dropped without an error. Ending
// the session for them would take down every other stream.
TEST(SudokuMuxSession, FramesForUnknownStreamsAreIgnored) {
  RawPeer p(false);
  std::vector<uint8_t> wire;
  // The valid open comes last as a marker: once it is accepted, the three stray frames have been
  // handled and the session has survived them.
  for (const auto& f : {frame(kFrameData, 40, textBytes("lost")), frame(kFrameClose, 41),
                        frame(kFrameReset, 42, textBytes("x")), frame(kFrameOpen, 43, *EncodeAddress("9.9.9.9:9"))}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  send(*p.peer, wire);
  auto acc = p.accept();
  ASSERT_TRUE(acc.stream);
  EXPECT_EQ(acc.payload, *EncodeAddress("9.9.9.9:9"));
  EXPECT_FALSE(p.sess->IsClosed());
}

TEST(SudokuMuxSession, ReadDeadlineEndsAWaitingReadAndTheStreamGoesOn) {
  RawPeer p(false);
  send(*p.peer, frame(kFrameOpen, 1, *EncodeAddress("1.2.3.4:80")));
  auto acc = p.accept();
  ASSERT_TRUE(acc.stream);
  std::array<uint8_t, 8> buf{};
  // Nothing has been sent, so this read waits out its 100 ms. The timeout belongs to the read
  // alone; the stream stays registered and usable.
  auto r = readSome(*acc.stream, buf, 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().message();
  // A deadline that passed stays passed until it is moved: the reader clears it, as callers do
  // before they read on.
  ASSERT_TRUE(acc.stream->SetReadDeadline(kNoDeadline));
  send(*p.peer, frame(kFrameData, 1, textBytes("later")));
  auto got = readN(*acc.stream, 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), "later");
}

TEST(SudokuMuxSession, CloseEndsWaitingReadersAndAccepts) {
  RawPeer p(false);
  send(*p.peer, frame(kFrameOpen, 1, *EncodeAddress("1.2.3.4:80")));
  auto acc = p.accept();
  ASSERT_TRUE(acc.stream);
  std::array<uint8_t, 8> buf{};
  const auto exec = acc.stream->GetExecutor();
  auto readOut = std::make_shared<std::promise<Result<size_t>>>();
  auto reading = readOut->get_future();
  (void)acc.stream->SetReadDeadline(soon(5s));
  // Read and accept both go to the stream's executor, so the single drainPosted call below covers
  // the two of them.
  asio::co_spawn(exec, readInto(acc.stream.get(), buf, readOut), asio::detached);
  auto acceptOut = std::make_shared<std::promise<Result<AcceptedStream>>>();
  auto accepting = acceptOut->get_future();
  asio::co_spawn(exec, acceptInto(p.sess, acceptOut), asio::detached);
  // Both wait when the session closes.
  drainPosted(exec);
  // Session::Close passes the closed-pipe error to the session, and the waiting read, the waiting
  // accept and the later write must all report that same error.
  p.sess->Close();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::ClosedPipe())) << r.error().message();
  auto a = accepting.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(errors::ClosedPipe())) << a.error().message();
  auto w = RunSync(ex(), acc.stream->Write(common::base::testing::bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errors::ClosedPipe()));
  EXPECT_EQ(p.sess->NumStreams(), 0u);
}

// On a client session the first stream has id 1, so the peer can address it without decoding the
// open frame.
TEST(SudokuMuxSession, PeerResetFailsLaterWrites) {
  RawPeer p(true);
  auto s = RunSync(ex(), p.sess->OpenStream(*EncodeAddress("1.2.3.4:80")));
  ASSERT_TRUE(s);
  EXPECT_EQ(readFrame(*p.peer)->type, kFrameOpen);
  std::vector<uint8_t> wire = frame(kFrameReset, 1, textBytes("refused"));
  // The reset has already removed the stream, so the close that the protocol sends after it finds
  // no stream and is ignored.
  const auto c = frame(kFrameClose, 1);
  wire.insert(wire.end(), c.begin(), c.end());
  send(*p.peer, wire);
  // The reset is handled on the session's side at some later moment; a write tried before that
  // could still succeed. Waiting for the stream to leave the table rules this out.
  ASSERT_TRUE(eventually([&] { return p.sess->NumStreams() == 0; }));
  auto w = RunSync(ex(), (*s)->Write(common::base::testing::bytes("late")));
  ASSERT_FALSE(w);
  // The message is the peer's reason, not a general closed error, so a writer learns why the
  // stream ended. The session itself stays open.
  EXPECT_EQ(w.error().message(), "refused");
  EXPECT_FALSE(p.sess->IsClosed());
}

// ---- what our side sends ----

TEST(SudokuMuxSession, ClientNumbersStreamsAndCutsWritesIntoFrames) {
  RawPeer p(true);
  MultiplexClient client(p.sess);
  std::vector<NetConnPtr> streams;
  for (uint32_t want : {1u, 2u, 3u}) {
    auto s = RunSync(ex(), client.Dial(Context::Background(), "example.com:443"));
    ASSERT_TRUE(s) << s.error().message();
    streams.push_back(std::move(*s));
    EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameOpen, want, *EncodeAddress("example.com:443")}));
  }
  // 100000 bytes are cut at kMaxDataFrame: three frames of 32768 make 98304, and a last one of
  // 1696 carries the rest. They go to streams[1], whose id is 2 because ids start at 1.
  const auto data = randomBytes(100000, 3);
  ASSERT_TRUE(sudoku::testing::writeAll(*streams[1], data));
  std::vector<uint8_t> joined;
  for (size_t want : {32768u, 32768u, 32768u, 1696u}) {
    auto f = readFrame(*p.peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, kFrameData);
    EXPECT_EQ(f->id, 2u);
    EXPECT_EQ(f->payload.size(), want);
    joined.insert(joined.end(), f->payload.begin(), f->payload.end());
  }
  EXPECT_EQ(joined, data);
}

// The peer must see exactly one close frame per stream, however many times the stream is closed
// and whether or not it is destroyed afterwards.
TEST(SudokuMuxSession, ClosingTwiceSendsOneClose) {
  RawPeer p(true);
  auto a = RunSync(ex(), p.sess->OpenStream(*EncodeAddress("1.2.3.4:5")));
  ASSERT_TRUE(a);
  EXPECT_EQ(readFrame(*p.peer)->type, kFrameOpen);
  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->Close());
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameClose, 1, {}}));
  a->reset();  // destroying it sends nothing more either
  std::array<uint8_t, 1> one{};
  auto r = readSome(*p.peer, one, 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().message();
  // A write after the close fails at once.
  auto b = RunSync(ex(), p.sess->OpenStream(*EncodeAddress("1.2.3.4:5")));
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Close());
  // This failure arises locally, from the stream's own closed state; nothing the peer answers is
  // needed for it.
  auto w = RunSync(ex(), (*b)->Write(common::base::testing::bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errors::ClosedPipe()));
}

TEST(SudokuMuxSession, OversizedOpenPayloadSendsNothingAndKeepsTheSession) {
  RawPeer p(true);
  // One byte over the frame limit. OpenFrameWithPayload refuses it before anything is encoded, and
  // OpenStream puts "mux open failed" in front of the error.
  std::vector<uint8_t> big(kMaxFramePayload + 1);
  auto s = RunSync(ex(), p.sess->OpenStream(big));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mux open failed: mux payload too large: 262145");
  EXPECT_FALSE(p.sess->IsClosed());
  EXPECT_EQ(p.sess->NumStreams(), 0u);
  auto ok = RunSync(ex(), p.sess->OpenStream(*EncodeAddress("1.2.3.4:5")));
  ASSERT_TRUE(ok);
  // The failed open used up id 1, so the next stream is number 2. Since this is also the first
  // frame the peer reads, it shows that nothing was sent for the refused open.
  EXPECT_EQ(readFrame(*p.peer)->id, 2u);
}

// Reads wait until Close; every write fails with a broken pipe.
class WriteFails final : public common::base::testing::InertConn<> {
public:
  // The signal has room for one message, so a Close that comes before the read has started to wait
  // is kept for it.
  WriteFails() : closed_(ex(), 1) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override {
    co_await QuietCancellation();
    // The read must stay pending until Close. If it failed by itself, the session might record the
    // read's error first, and the test could not tell that a write failure ends the session.
    auto woke = co_await closed_.async_receive(use_result);
    (void)woke;
    co_return Fail(errors::NetClosed());
  }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(SysError("write", EPIPE)); }
  Result<void> Close() override {
    // The result is ignored: when a message is already waiting, a further Close has nothing to
    // add.
    closed_.try_send(error_code{});
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex(); }

private:
  Signal closed_;
};

TEST(SudokuMuxSession, WriteFailureClosesTheSessionWithThatError) {
  auto sess = *NewClientSession(std::make_unique<WriteFails>());
  auto s = RunSync(ex(), sess->OpenStream(*EncodeAddress("1.2.3.4:5")));
  ASSERT_FALSE(s);
  // OpenStream wraps this error with %w, so the check goes by the error code, which can still be
  // found through the wrapping, and not by the text.
  EXPECT_TRUE(s.error().HasCode(std::errc::broken_pipe)) << s.error().message();
  EXPECT_TRUE(sess->IsClosed());
  EXPECT_TRUE(sess->CloseError().HasCode(std::errc::broken_pipe));
  EXPECT_EQ(sess->NumStreams(), 0u);
  // This open never reaches the wire: OpenStream sees the closed session first and returns its
  // close error as it is, without the "mux open failed" prefix.
  auto again = RunSync(ex(), sess->OpenStream(*EncodeAddress("1.2.3.4:5")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().HasCode(std::errc::broken_pipe));
}

TEST(SudokuMuxSession, AcceptOnClientFailsAndOnClosedServerGivesTheReason) {
  RawPeer c(true);
  // The refusal comes before the session's queue is consulted, so the call returns at once instead
  // of waiting for streams that can never arrive.
  auto a = RunSync(ex(), c.sess->AcceptStream());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "accept is not supported on client sessions");

  RawPeer s(false);
  (void)s.peer->Close();  // the peer ends the connection
  // Depending on timing, this accept either waits until the read loop meets the end of the
  // connection or finds the session already closed. Both ways it reports the same end-of-stream
  // reason.
  auto b = RunSync(ex(), s.sess->AcceptStream());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(errors::EOF_())) << b.error().message();
  EXPECT_TRUE(s.sess->IsClosed());
}

// ---- caps on what a peer can make us hold ----

std::vector<uint8_t> dataFrames(uint32_t id, size_t total) {
  // Data frames for one stream whose payloads add up to exactly total; 70000, for instance, gives
  // 32768, 32768 and 4464. Every frame repeats the start of the same chunk, and the chunk is
  // seeded with the id, so a test can produce the expected bytes again.
  std::vector<uint8_t> wire;
  const auto chunk = randomBytes(kMaxDataFrame, id);
  for (size_t off = 0; off < total; off += kMaxDataFrame) {
    const auto f = frame(kFrameData, id, std::span(chunk).first(std::min(kMaxDataFrame, total - off)));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  return wire;
}

TEST(SudokuMuxCaps, StreamPastItsBufferIsReset) {
  RawPeer p(false);
  for (uint32_t id : {1u, 2u}) send(*p.peer, frame(kFrameOpen, id, *EncodeAddress("1.2.3.4:80")));
  // The names rely on accepts coming in the order the opens were sent: hog is stream 1 and quiet
  // is stream 2.
  auto hog = p.accept();
  auto quiet = p.accept();
  ASSERT_TRUE(hog.stream && quiet.stream);
  send(*p.peer, dataFrames(1, kMuxMaxStreamBuffered));  // exactly at the cap: kept
  send(*p.peer, frame(kFrameData, 2, textBytes("q")));
  // Both streams count towards the session's total: the full buffer of stream 1 plus the single
  // byte of stream 2.
  ASSERT_TRUE(eventually([&] { return p.sess->Buffered() == kMuxMaxStreamBuffered + 1; }));
  send(*p.peer, frame(kFrameData, 1, textBytes("!")));  // one byte past it
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameReset, 1, textBytes(kMuxResetStreamBuffer)}));
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameClose, 1, {}}));
  // The reset stream's data is dropped and no longer counted; the other stream goes on.
  auto [got, err] = drain(*hog.stream);
  // The whole buffer is gone, not just the byte that went past the cap: a reset made here gives up
  // everything unread, so the memory is free at once, even if nobody reads the stream again.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err.message(), kMuxResetStreamBuffer);
  EXPECT_EQ(p.sess->Buffered(), 1u);
  auto q = readN(*quiet.stream, 1);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[0], 'q');
  EXPECT_EQ(p.sess->Buffered(), 0u);
  EXPECT_FALSE(p.sess->IsClosed());
}

TEST(SudokuMuxCaps, SessionPastItsBufferResetsTheStreamThatPassesIt) {
  RawPeer p(false);
  // The number of full streams that fill the session. The wait below expects Buffered to equal the
  // session cap, which holds only while that cap is a multiple of the stream cap.
  constexpr uint32_t kFull = kMuxMaxSessionBuffered / kMuxMaxStreamBuffered;
  std::vector<AcceptedStream> streams;
  // Two streams more than are filled: kFull + 1 goes past the session cap, and kFull + 2 later
  // shows that room has come back. Accepting each one straight away keeps the count of pending
  // opens low and takes the open payloads out of the buffered total.
  for (uint32_t id = 1; id <= kFull + 2; ++id) {
    send(*p.peer, frame(kFrameOpen, id, *EncodeAddress("1.2.3.4:80")));
    streams.push_back(p.accept());
  }
  for (uint32_t id = 1; id <= kFull; ++id) send(*p.peer, dataFrames(id, kMuxMaxStreamBuffered));
  ASSERT_TRUE(eventually([&] { return p.sess->Buffered() == kMuxMaxSessionBuffered; }));
  // This stream holds nothing yet and is far below its own cap. It is reset all the same, because
  // the session cap falls on the stream whose frame would pass it and not on the ones that filled
  // the buffer.
  send(*p.peer, frame(kFrameData, kFull + 1, textBytes("over")));
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameReset, kFull + 1, textBytes(kMuxResetSessionBuffer)}));
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameClose, kFull + 1, {}}));
  // The vector counts from 0 and the ids from 1, so index kFull is the stream with id kFull + 1.
  auto [got, err] = drain(*streams[kFull].stream);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err.message(), kMuxResetSessionBuffer);
  // Reading frees room: the next stream's data is taken again, and every full stream is intact.
  auto first = readN(*streams[0].stream, kMuxMaxStreamBuffered);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::equal(first->begin(), first->begin() + kMaxDataFrame, randomBytes(kMaxDataFrame, 1).begin()));
  send(*p.peer, frame(kFrameData, kFull + 2, textBytes("fits")));
  auto fits = readN(*streams[kFull + 1].stream, 4);
  ASSERT_TRUE(fits);
  EXPECT_EQ(std::string(fits->begin(), fits->end()), "fits");
  // The first stream was read to its last byte and "fits" was read as well, so the other kFull - 1
  // full streams are what remains.
  EXPECT_EQ(p.sess->Buffered(), (kFull - 1) * kMuxMaxStreamBuffered);
  streams.clear();  // streams dropped unread give their room back
  EXPECT_EQ(p.sess->Buffered(), 0u);
}

TEST(SudokuMuxCaps, PendingOpensAreCapped) {
  RawPeer p(false);
  std::vector<uint8_t> wire;
  // One open more than the queue takes, in a single write and with no accept running, so the last
  // id is the one refused.
  for (uint32_t id = 1; id <= kMuxMaxPendingOpens + 1; ++id) {
    const auto f = frame(kFrameOpen, id, *EncodeAddress("1.2.3.4:80"));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  send(*p.peer, wire);
  const uint32_t refused = kMuxMaxPendingOpens + 1;
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameReset, refused, textBytes(kMuxResetPendingOpens)}));
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameClose, refused, {}}));
  EXPECT_EQ(p.sess->PendingOpens(), kMuxMaxPendingOpens);
  // Waiting opens are registered streams already, so both counters agree here, and the refused one
  // appears in neither.
  EXPECT_EQ(p.sess->NumStreams(), kMuxMaxPendingOpens);
  // Data for a waiting open is kept for it; an accept makes room for the next open.
  send(*p.peer, frame(kFrameData, 1, textBytes("early")));
  auto first = p.accept();
  ASSERT_TRUE(first.stream);
  auto early = readN(*first.stream, 5);
  ASSERT_TRUE(early);
  EXPECT_EQ(std::string(early->begin(), early->end()), "early");
  // The accept above freed one place. The id has to be one not used before, or the open would be
  // refused as a duplicate instead of being queued.
  send(*p.peer, frame(kFrameOpen, 1000, *EncodeAddress("1.2.3.4:80")));
  ASSERT_TRUE(eventually([&] { return p.sess->PendingOpens() == kMuxMaxPendingOpens; }));
  // Starts at 1 because one of the first kMuxMaxPendingOpens streams was accepted before. These
  // accepts take the others, which leaves the late open, number 1000, for the final one.
  for (size_t i = 1; i < kMuxMaxPendingOpens; ++i) EXPECT_TRUE(p.accept().stream);
  auto last = p.accept();
  ASSERT_TRUE(last.stream);
  EXPECT_EQ(p.sess->PendingOpens(), 0u);
  EXPECT_FALSE(p.sess->IsClosed());
}

// The bytes are passed by value and live in the task itself, since the write may still be running
// when the caller moves on. The connection is only borrowed and must stay alive until the promise
// is set.
Task<void> writeInto(NetConn* c, std::vector<uint8_t> bytes, std::shared_ptr<std::promise<Result<size_t>>> out) {
  out->set_value(co_await c->Write(std::as_bytes(std::span(bytes))));
}

TEST(SudokuMuxSession, ReaderGoesOnWhileARefusalWaitsForTheWriter) {
  // A pipe's write waits for its reader: the refusal's reset cannot go out while the peer does
  // not read, and the peer's next frames go in only while the session's reader reads.
  auto [a, b] = common::net::deadline::Pipe(DefaultRuntime().IoExecutors().front());
  auto sess = *NewServerSession(std::move(a));
  NetConnPtr peer = std::move(b);
  // The refused open stands first on purpose of the order: its reset is already stuck on the
  // unread pipe when the two valid frames behind it come up for reading.
  std::vector<uint8_t> wire = frame(kFrameOpen, 0, *EncodeAddress("1.2.3.4:80"));  // refused
  for (const auto& f : {frame(kFrameOpen, 5, *EncodeAddress("5.6.7.8:9")), frame(kFrameData, 5, textBytes("x"))}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  auto wrote = std::make_shared<std::promise<Result<size_t>>>();
  auto writing = wrote->get_future();
  // The peer's write needs a task of its own, because on a pipe it completes only when the session
  // has taken all of it.
  asio::co_spawn(ex(), writeInto(peer.get(), wire, wrote), asio::detached);
  auto out = std::make_shared<std::promise<Result<AcceptedStream>>>();
  auto accepting = out->get_future();
  asio::co_spawn(ex(), acceptInto(sess, out), asio::detached);
  // If handling the refusal waited for its reset to be written, the loop would stop at the first
  // frame: stream 5 would never be queued, and this wait would run out.
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready) << "the reader waited on the writer";
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  auto acc = accepting.get();
  ASSERT_TRUE(acc) << acc.error().message();
  auto got = readN(*acc->stream, 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0], 'x');
  // Now that the peer reads, the delayed refusal comes through complete, with its reset and close
  // in order.
  EXPECT_EQ(*readFrame(*peer), (RawFrame{kFrameReset, 0, textBytes("invalid stream id")}));
  EXPECT_EQ(*readFrame(*peer), (RawFrame{kFrameClose, 0, {}}));
  sess->Close();
}

// ---- both ends ----

std::array<uint8_t, 32> sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}

// A server task that echoes every accepted stream until the session ends.
Task<void> echo(NetConnPtr s) {
  // Smaller than a full data frame, so one received frame may be echoed in several pieces; the far
  // side compares the bytes, not the frame boundaries.
  std::vector<std::byte> buf(20000);
  for (;;) {
    auto r = co_await s->Read(buf);
    // Reading stops on end-of-stream and on errors alike. The task owns the stream, so returning
    // destroys it.
    if (!r) co_return;
    auto w = co_await s->Write(std::span(buf).first(*r));
    if (!w) co_return;
  }
}
Task<void> serveEcho(std::shared_ptr<MultiplexServer> server) {
  for (;;) {
    auto a = co_await server->AcceptTCP();
    // Any accept error ends the loop, an undecodable target included. That suffices here because
    // each target the test dials is valid.
    if (!a) co_return;
    // The executor is fetched in a statement of its own: the order in which function arguments are
    // evaluated is not fixed, so inside the co_spawn call the stream could be moved away before
    // GetExecutor is called on it.
    auto streamEx = a->stream->GetExecutor();
    asio::co_spawn(streamEx, echo(std::move(a->stream)), logOnError);
  }
}

// Connection and data are both shared, so the write can outlive roundTrip when reading the echo
// fails early and that task returns first.
Task<Result<size_t>> writeData(std::shared_ptr<NetConn> c, std::shared_ptr<const std::vector<uint8_t>> data) {
  co_return co_await c->Write(std::as_bytes(std::span(*data)));
}

// Opens a stream, writes data from a task of its own (the echo of a large write comes back
// before the write ends) and reads the echo back.
Task<Result<std::vector<uint8_t>>> roundTrip(std::shared_ptr<MultiplexClient> client, std::string target,
                                             std::shared_ptr<const std::vector<uint8_t>> data,
                                             std::shared_ptr<std::promise<Result<size_t>>> written) {
  auto s = co_await client->Dial(Context::Background(), target);
  if (!s) {
    // No writer gets started on this path, so the promise has to be fulfilled here; otherwise the
    // test would wait out its full minute for the write's result.
    written->set_value(Fail(s.error()));
    co_return Fail(s.error());
  }
  (void)(*s)->SetReadDeadline(soon(60s));
  // Turned into a shared pointer because from here on the writing task and this reading one use
  // the stream at the same time, and either may finish last.
  std::shared_ptr<NetConn> conn(std::move(*s));
  asio::co_spawn(conn->GetExecutor(), writeData(conn, data),
                 [written](std::exception_ptr, Result<size_t> r) { written->set_value(std::move(r)); });
  std::vector<uint8_t> back(data->size());
  // Asks for exactly as many bytes as were sent, so the round trip ends without a half-close,
  // which the protocol does not have.
  auto r = co_await common::net::ReadFull(*conn, std::as_writable_bytes(std::span(back)));
  if (!r) co_return Fail(r.error());
  co_return back;
}

struct StackCase {
  std::string_view name;
  bool records;  // AEAD records over the hint-encoded stream, else an in-memory pipe
};
class SudokuMuxEnds : public ::testing::TestWithParam<StackCase> {};

TEST_P(SudokuMuxEnds, ConcurrentStreamsCarryMiBEach) {
  NetConnPtr clientConn, serverConn;
  if (GetParam().records) {
    const auto table = *NewTableWithCustom("mux-seed", "prefer_entropy", "");
    const auto psk = DerivePSKDirectionalBases("mux-seed");
    auto [a, b] = tcpPair(DefaultRuntime().io());
    // Both ends use the same table, but the two key bases are swapped between them: what one end
    // uses for sending, the other has to use for receiving.
    clientConn = std::move(*NewRecordConn(NewConn(std::move(a), table, 2, 10, false), "chacha20-poly1305", psk.c2s, psk.s2c));
    serverConn = std::move(*NewRecordConn(NewConn(std::move(b), table, 2, 10, false), "chacha20-poly1305", psk.s2c, psk.c2s));
  } else {
    auto [a, b] = common::net::deadline::Pipe(DefaultRuntime().IoExecutors().front());
    clientConn = std::move(a);
    serverConn = std::move(b);
  }
  // The server reads the start message, then speaks frames. It reads while the client writes:
  // a pipe's write waits for its reader.
  (void)serverConn->SetReadDeadline(soon());
  std::promise<Result<KIPMessage>> startRead;
  auto startFut = startRead.get_future();
  asio::co_spawn(ex(), ReadKIPMessage(serverConn.get()),
                 [&startRead](std::exception_ptr, Result<KIPMessage> m) { startRead.set_value(std::move(m)); });
  auto client = RunSync(ex(), StartMultiplexClient(std::move(clientConn)));
  ASSERT_TRUE(client) << client.error().message();
  auto start = startFut.get();
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->Type, KIPTypeStartMux);
  EXPECT_TRUE(start->Payload.empty());
  (void)serverConn->SetReadDeadline({});
  // The read deadline was cleared just above, because it belongs to the start message only. Left
  // in place, it would make the session's read loop fail once its five seconds had passed.
  auto server = std::shared_ptr<MultiplexServer>(std::move(*AcceptMultiplexServer(std::move(serverConn))));
  asio::co_spawn(ex(), serveEcho(server), logOnError);

  constexpr int kStreams = 4;
  std::vector<std::future<Result<std::vector<uint8_t>>>> results;
  std::vector<std::future<Result<size_t>>> writes;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> sent;
  const auto& io = DefaultRuntime().IoExecutors();
  for (int i = 0; i < kStreams; ++i) {
    // Every stream gets its own seed, so bytes delivered to the wrong stream could not go
    // unnoticed. 1 << 20 bytes fill 32 data frames of 32768, enough for the streams' frames to mix
    // on the connection.
    sent.push_back(std::make_shared<const std::vector<uint8_t>>(randomBytes(1 << 20, 100 + i)));
    auto done = std::make_shared<std::promise<Result<std::vector<uint8_t>>>>();
    auto written = std::make_shared<std::promise<Result<size_t>>>();
    results.push_back(done->get_future());
    writes.push_back(written->get_future());
    // The streams are spread over the runtime's executors in turn, so dials, writes and reads can
    // reach the one session from several threads at once.
    asio::co_spawn(io[static_cast<size_t>(i) % io.size()],
                   roundTrip(*client, "host" + std::to_string(i) + ".test:80", sent.back(), written),
                   [done](std::exception_ptr, Result<std::vector<uint8_t>> r) { done->set_value(std::move(r)); });
  }
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(writes[i].wait_for(60s), std::future_status::ready);
    auto w = writes[i].get();
    ASSERT_TRUE(w) << i << ": " << w.error().message();
    EXPECT_EQ(*w, sent[i]->size());
    ASSERT_EQ(results[i].wait_for(60s), std::future_status::ready);
    auto r = results[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    // Comparing digests keeps a failure message down to 32 bytes per side instead of a mebibyte.
    EXPECT_EQ(sha256(*r), sha256(*sent[i])) << i;
  }
  (*client)->Close();
  EXPECT_TRUE((*client)->IsClosed());
  // The server learns of the client's close only when its read loop meets the end of the
  // connection, hence the wait.
  EXPECT_TRUE(eventually([&] { return server->IsClosed(); }));
  auto after = RunSync(ex(), (*client)->Dial(Context::Background(), "a.test:1"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "multiplex session is closed");
}

INSTANTIATE_TEST_SUITE_P(Sudoku, SudokuMuxEnds,
                         ::testing::Values(StackCase{"pipe", false}, StackCase{"records_over_hints", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the two ends' wrappers ----

TEST(SudokuMuxClient, DialRefusesBeforeOpening) {
  auto wire = std::make_shared<sudoku::testing::Wire>();
  auto client = RunSync(ex(), StartMultiplexClient(std::make_unique<sudoku::testing::ScriptConn>(wire)));
  ASSERT_TRUE(client);
  // The start message is everything that was written: no open frame goes out until something is
  // dialled.
  EXPECT_EQ(wire->written, (std::vector<uint8_t>{'k', 'i', 'p', KIPTypeStartMux, 0, 0}));

  RawPeer p(true);
  MultiplexClient c(p.sess);
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the dial, so the context has already ended by the time Dial looks at it, and
  // no stream may be opened.
  cancel();
  struct Case {
    std::string_view name;
    std::string target;
    Context ctx;
    std::string_view error;
  };
  // Each case fails at a different step: the target is blank, then it cannot be encoded, then it
  // is valid but the context has ended.
  const std::vector<Case> cases = {
      {"blank", "  ", Context::Background(), "target address cannot be empty"},
      {"no_port", "example.com", Context::Background(), "encode target address failed: address example.com: missing port in address"},
      {"cancelled", "example.com:80", cancelled, "context canceled"},
  };
  for (const auto& k : cases) {
    auto s = RunSync(ex(), c.Dial(k.ctx, k.target));
    ASSERT_FALSE(s) << k.name;
    EXPECT_EQ(s.error().message(), k.error) << k.name;
  }
  EXPECT_EQ(p.sess->NumStreams(), 0u);
  std::array<uint8_t, 1> one{};
  auto r = readSome(*p.peer, one, 200ms);  // nothing was opened
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
  // A wrapper without a session counts as closed, so callers get an ordinary error from Dial
  // instead of a crash.
  MultiplexClient none(nullptr);
  EXPECT_TRUE(none.IsClosed());
  EXPECT_EQ(RunSync(ex(), none.Dial(Context::Background(), "a.test:1")).error().message(), "multiplex session is closed");
  EXPECT_EQ(RunSync(ex(), StartMultiplexClient(nullptr)).error().message(), "nil conn");
  EXPECT_EQ(AcceptMultiplexServer(nullptr).error().message(), "nil conn");
}

TEST(SudokuMuxServer, UndecodableTargetClosesThatStreamOnly) {
  RawPeer p(false);
  MultiplexServer server(p.sess);
  // The first byte is taken as the address type, and 9 is not a known one.
  const std::vector<uint8_t> bad{9, 1, 2};
  send(*p.peer, frame(kFrameOpen, 1, bad));
  auto a = RunSync(ex(), server.AcceptTCP());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "unknown address type: 9");
  // Only a close goes out, with no reset before it: to the session this is an ordinary local close
  // of a stream that had already been accepted.
  EXPECT_EQ(*readFrame(*p.peer), (RawFrame{kFrameClose, 1, {}}));
  send(*p.peer, frame(kFrameOpen, 2, *EncodeAddress("[2001:db8::1]:443")));
  auto b = RunSync(ex(), server.AcceptTCP());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->target, "[2001:db8::1]:443");
  MultiplexServer none(nullptr);
  EXPECT_EQ(RunSync(ex(), none.AcceptTCP()).error().message(), "nil session");
}

}  // namespace
}  // namespace lunvo::transport::sudoku::multiplex
