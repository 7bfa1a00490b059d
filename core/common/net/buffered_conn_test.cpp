#include "common/net/buffered_conn.h"

#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"

namespace lunvo::common::net {
namespace {

using namespace base::testing;

class BufferedConnTest : public testing::Test {
protected:
  // Declared first and so destroyed last: the connections made on its io go away before it does.
  Runtime rt{2};
  std::unique_ptr<TcpConn> peer;
  // Not an owner. It stays valid after conn is moved into a wrapper, because the move passes on
  // the pointer and leaves the connection where it is.
  NetConn* raw = nullptr;
  NetConnPtr conn;
  void SetUp() override {
    auto [c, s] = tcpPair(rt.io());
    raw = c.get();
    conn = std::move(c);
    peer = std::move(s);
  }
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  // A failed ASSERT leaves only this helper; the test is marked as failed but its body carries on.
  void send(std::string_view s) { ASSERT_TRUE(run(peer->Write(bytes(s)))); }
};

// A connection that answers each read with the next scripted chunk ("" is a read that gives no
// data and no error); once the script is used up, every read gives nothing (stuck) or EOF.
class ScriptedConn final : public InertConn<> {
public:
  ScriptedConn(std::deque<std::string> script, bool stuck) : script_(std::move(script)), stuck_(stuck) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Counts reads that give nothing too, which is how the tests measure retries.
    ++reads;
    if (script_.empty()) {
      if (stuck_) co_return size_t(0);
      co_return std::unexpected(errors::EOF_());
    }
    std::string& chunk = script_.front();
    // A chunk longer than b is served in pieces: "abc" read through 2 bytes gives "ab", then "c".
    const size_t n = std::min(b.size(), chunk.size());
    std::memcpy(b.data(), chunk.data(), n);
    chunk.erase(0, n);
    // An empty chunk is removed by the read that meets it, so each "" stands for exactly one zero
    // read, and a chunk that was used up adds no extra one.
    if (chunk.empty()) script_.pop_front();
    co_return n;
  }
  int reads = 0;

private:
  std::deque<std::string> script_;
  bool stuck_;
};

TEST_F(BufferedConnTest, EmptyInnerReadGivesZeroAndNothingToUnread) {
  for (size_t size : {size_t(16), BufReader::kSize}) {  // the buffered path and the direct one
    SCOPED_TRACE(size);
    // The first read takes the empty chunk and the second gets "x", which shows that a zero read
    // does not end the stream.
    auto sc = std::make_unique<ScriptedConn>(std::deque<std::string>{"", "x"}, false);
    auto bc = NewBufferedConn(std::move(sc));
    std::vector<std::byte> dst(size);  // on the heap, so reading before it is caught
    auto n = run(bc->Read(dst));
    // Tests only that there is no error; a count of zero is still a success.
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    auto unread = bc->UnreadByte();
    ASSERT_FALSE(unread) << "no byte was read, so none can be unread";
    EXPECT_EQ(unread.error().message(), "bufio: invalid use of UnreadByte");
    EXPECT_EQ(bc->Buffered(), 0u);
    n = run(bc->Read(dst));
    ASSERT_TRUE(n);
    EXPECT_EQ(text(std::span(dst).first(*n)), "x");
  }
}

// Reads and unreads inside one task, so nothing comes between the two calls. The caller must keep
// bc alive until the task ends.
Task<std::pair<Result<size_t>, Result<void>>> readThenUnread(BufferedConn& bc) {
  std::vector<std::byte> dst(8);
  auto n = co_await bc.Read(dst);
  co_return std::pair{n, bc.UnreadByte()};
}

// The case as an in-memory pipe makes it: the peer writes zero bytes.
TEST_F(BufferedConnTest, ZeroByteWriteThroughAPipe) {
  auto [a, b] = deadline::Pipe(rt.executor());
  auto bc = NewBufferedConn(std::move(a));
  // Has to run alongside the write, which blocks this thread until it is done; the future brings
  // back both results afterwards.
  auto reading = asio::co_spawn(rt.executor(), readThenUnread(*bc), asio::use_future);
  ASSERT_TRUE(run(b->Write({})));
  auto [n, unread] = reading.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(unread);
}

// Runs three operations that need one byte each against two scripts: one that gives the byte late
// and one that never does.
TEST_F(BufferedConnTest, EmptyInnerReadsAreRetriedThenNoProgress) {
  struct Case {
    const char* name;
    // Brings the different result types down to one Error, which is empty on success, so the
    // checks below can be shared.
    std::function<Task<Error>(BufferedConn&)> op;
  };
  const std::vector<Case> cases = {
      {"ReadByte",
       [](BufferedConn& bc) -> Task<Error> {
         auto c = co_await bc.ReadByte();
         // error() may be called only when the result holds no value, hence the test before it.
         co_return c ? Error() : c.error();
       }},
      {"Peek",
       [](BufferedConn& bc) -> Task<Error> {
         auto [p, err] = co_await bc.Peek(1);
         co_return err;
       }},
      {"Discard",
       [](BufferedConn& bc) -> Task<Error> {
         auto n = co_await bc.Discard(1);
         co_return n ? Error() : n.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A few empty reads before the data: retried, and the byte is found.
    {
      auto sc = std::make_unique<ScriptedConn>(std::deque<std::string>{"", "", "", "z"}, false);
      // Taken before the move, as sc is empty afterwards; it can be used for as long as bc lives.
      auto* script = sc.get();
      auto bc = NewBufferedConn(std::move(sc));
      EXPECT_FALSE(run(c.op(*bc)));
      // Three empty reads and the one that brings "z"; a fifth would mean reading on with the byte
      // already in hand.
      EXPECT_EQ(script->reads, 4);
    }
    // A connection that never gives anything: bounded, with its own error.
    {
      // With no script and stuck set, each read succeeds with zero bytes, so only the operation's
      // own limit can end the loop.
      auto sc = std::make_unique<ScriptedConn>(std::deque<std::string>{}, true);
      auto* script = sc.get();
      auto bc = NewBufferedConn(std::move(sc));
      Error e = run(c.op(*bc));
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.SameAs(ErrNoProgress()));
      EXPECT_EQ(e.message(), "bufio: 100 reads in a row gave no data and no error");
      EXPECT_EQ(script->reads, 100);
    }
  }
}

TEST_F(BufferedConnTest, ReadByteAfterTheReaderWasDroppedSkipsEmptyReads) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck);
    // The script that is not stuck needs two reads: the empty one is skipped and the next brings
    // 'q'.
    auto sc = std::make_unique<ScriptedConn>(stuck ? std::deque<std::string>{} : std::deque<std::string>{"", "q"},
                                             stuck);
    auto bc = NewBufferedConn(std::move(sc));
    EXPECT_FALSE(bc->ReadCached());  // drops the read-ahead: bytes now come from the connection
    auto c = run(bc->ReadByte());
    // The limit on empty reads has to hold on this direct path as well, where no read buffer is
    // left to do the counting.
    if (stuck) {
      ASSERT_FALSE(c);
      EXPECT_TRUE(c.error().SameAs(ErrNoProgress()));
    } else {
      ASSERT_TRUE(c);
      EXPECT_EQ(*c, std::byte{'q'});
    }
  }
}

TEST_F(BufferedConnTest, NewBufferedConnOfABufferedConnIsTheSameObject) {
  auto bc = NewBufferedConn(std::move(conn));
  send("abc");
  // Leaves state behind in the wrapper, so that the Peeked check below can tell a kept object from
  // a fresh one.
  ASSERT_FALSE(run(bc->Peek(1)).second);
  BufferedConn* first = bc.get();
  auto again = NewBufferedConn(std::move(bc));
  EXPECT_EQ(again.get(), first);
  EXPECT_TRUE(again->Peeked());
  // The upstream is still the raw connection, so no second layer was put in between.
  EXPECT_EQ(again->Upstream(), raw);
}

TEST_F(BufferedConnTest, PeekThenShortReads) {
  auto bc = NewBufferedConn(std::move(conn));
  send("xyz");
  auto [p, err] = run(bc->Peek(3));
  ASSERT_FALSE(err);
  EXPECT_EQ(text(p), "xyz");
  // Peeking takes nothing out: the count is 3 here and drops to 1 once two bytes are read.
  size_t before = bc->Buffered();
  std::array<std::byte, 2> two{};
  auto n = run(bc->Read(two));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(two).first(*n)), "xy");
  EXPECT_EQ(bc->Buffered(), before - 2);
}

// One byte can be put back, and only straight after a read. With "ab", 'a' is read, put back and
// read again; a second unread in a row fails, and so does one that follows a peek.
TEST_F(BufferedConnTest, UnreadByteRules) {
  auto bc = NewBufferedConn(std::move(conn));
  send("ab");
  auto c1 = run(bc->ReadByte());
  ASSERT_TRUE(c1);
  ASSERT_TRUE(bc->UnreadByte());
  auto c2 = run(bc->ReadByte());
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c1, *c2);
  ASSERT_TRUE(bc->UnreadByte());
  auto again = bc->UnreadByte();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "bufio: invalid use of UnreadByte");
  ASSERT_TRUE(run(bc->ReadByte()));
  // The byte read just before could have been put back; the peek in between takes that right away,
  // even though it consumes nothing.
  ASSERT_FALSE(run(bc->Peek(1)).second);
  auto afterPeek = bc->UnreadByte();
  ASSERT_FALSE(afterPeek);
  EXPECT_EQ(afterPeek.error().message(), "bufio: invalid use of UnreadByte");
}

TEST_F(BufferedConnTest, PeekBeyondTheBufferIsBufferFull) {
  auto bc = NewBufferedConn(std::move(conn));
  // The whole write finishes before anything reads, so all 5000 bytes wait in the connection when
  // the peek starts.
  send(std::string(5000, 'p'));
  auto [p, err] = run(bc->Peek(5000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "bufio: buffer full");
  // An error does not mean an empty view: the peek fills the buffer and returns it along with the
  // error, while the other 904 bytes stay outside.
  EXPECT_EQ(p.size(), 4096u);  // the whole buffer, still unread
  EXPECT_EQ(bc->Buffered(), 4096u);
}

TEST_F(BufferedConnTest, ReadCachedHandsOverOnceThenDropsTheReader) {
  auto bc = NewBufferedConn(std::move(conn));
  send("0123456789");
  auto [p, err] = run(bc->Peek(10));
  ASSERT_FALSE(err);
  // The reader must not be bypassed while it holds bytes, or those ten would be lost.
  EXPECT_FALSE(bc->ReaderReplaceable());
  auto cached = bc->ReadCached();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Len(), 10u);
  EXPECT_FALSE(cached->IsManaged());
  EXPECT_EQ(text(cached->Bytes()), "0123456789");
  EXPECT_EQ(bc->Buffered(), 0u);
  // The first call emptied the buffer but kept the reader; it is this empty-handed second call
  // that lets go of it.
  EXPECT_FALSE(bc->ReadCached());  // nothing left: the reader is dropped for good
  EXPECT_EQ(bc->Reader(), nullptr);
  EXPECT_TRUE(bc->ReaderReplaceable());
  // Sent only after the reader is gone, so these bytes can reach b only straight from the
  // connection.
  send("direct");
  buf::Buffer b = buf::NewSize(64);
  ASSERT_TRUE(run(bc->ReadBuffer(b)));
  EXPECT_EQ(text(b.Bytes()), "direct");
}

TEST_F(BufferedConnTest, AppendDataRoomRules) {
  auto bc = NewBufferedConn(std::move(conn));
  std::string big(4000, 'a');
  ASSERT_TRUE(bc->AppendData(bytes(big)));
  // Only 96 of the 4096 bytes are free. The append is refused as a whole, so the count stays at
  // 4000 instead of growing by the part that would fit.
  EXPECT_FALSE(bc->AppendData(bytes(std::string(200, 'b'))));
  EXPECT_EQ(bc->Buffered(), 4000u);
  ASSERT_TRUE(run(bc->Discard(3000)));  // 1000 unread bytes left at the buffer's end
  // The 100 bytes do not fit in the 96 at the tail, but do once the 1000 unread ones have moved to
  // the front.
  ASSERT_TRUE(bc->AppendData(bytes(std::string(100, 'c'))));  // moved to the front first
  std::array<std::byte, 4096> out{};
  auto n = run(bc->Read(std::span(out).first(1000)));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(out).first(*n)), std::string(1000, 'a'));
  // Asks for 1000 and gets the 100 that are left; the peer has sent nothing, so waiting to fill
  // the span would never end.
  n = run(bc->Read(std::span(out).first(1000)));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(out).first(*n)), std::string(100, 'c'));
}

TEST_F(BufferedConnTest, WarpConnWithBioReader) {
  auto keepRaw = raw;
  // An empty reader: the connection comes back unchanged.
  auto emptyReader = std::make_shared<BufReader>(*raw);
  NetConnPtr same = WarpConnWithBioReader(std::move(conn), emptyReader);
  EXPECT_EQ(same.get(), keepRaw);
  // A reader holding bytes: a new BufferedConn that serves them first and says it was peeked.
  send("hello");
  auto reader = std::make_shared<BufReader>(*raw);
  // Pulls "hello" out of the connection into the reader. From here on the bytes exist only there,
  // and a wrapper that ignored the reader would lose them.
  ASSERT_FALSE(run(reader->Peek(5)).second);
  NetConnPtr wrapped = WarpConnWithBioReader(std::move(same), reader);
  auto* bc = dynamic_cast<BufferedConn*>(wrapped.get());
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->Peeked());
  std::array<std::byte, 8> out{};
  auto n = run(wrapped->Read(out));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(out).first(*n)), "hello");
  // Its own reader again: unchanged.
  NetConn* before = wrapped.get();
  // bc can still be asked for its reader, since the object outlives the hand-over. The returned
  // owner is a temporary, so the connection is gone after this statement and bc and before dangle.
  EXPECT_EQ(WarpConnWithBioReader(std::move(wrapped), bc->Reader()).get(), before);
}

TEST_F(BufferedConnTest, CachedConnServesItsBytesFirst) {
  buf::Buffer data = buf::NewSize(16);
  data.Write(bytes("0123456789"));
  auto cc = NewCachedConn(std::move(conn), std::move(data));
  std::array<std::byte, 4> four{};
  std::string got;
  // Ten bytes through a 4-byte span come as 4, 4 and 2: the last read stops at the end of the
  // stored bytes instead of waiting for the connection.
  for (size_t want : {4u, 4u, 2u}) {
    EXPECT_FALSE(cc->ReaderReplaceable());
    auto n = run(cc->Read(four));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, want);
    got += text(std::span(four).first(*n));
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE(cc->ReaderReplaceable());
  send("conn");
  auto n = run(cc->Read(four));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(four).first(*n)), "conn");
}

TEST_F(BufferedConnTest, CachedConnReadCachedOnce) {
  buf::Buffer data = buf::NewSize(16);
  data.Write(bytes("early"));
  auto cc = NewCachedConn(std::move(conn), std::move(data));
  auto first = cc->ReadCached();
  ASSERT_TRUE(first);
  EXPECT_EQ(text(first->Bytes()), "early");
  EXPECT_FALSE(cc->ReadCached());
}

TEST_F(BufferedConnTest, EarlyConnFailedResponse) {
  int runs = 0;
  Error e = Error::New("bad response");
  // This lambda is itself a coroutine and reaches runs and e through its closure, so the closure
  // has to stay alive until the task ends.
  auto ec = NewEarlyConn(std::move(conn), [&runs, e](NetConn&) -> Task<Result<void>> {
    ++runs;
    co_return std::unexpected(e);
  });
  // Writes go out before any read.
  ASSERT_TRUE(run(ec->Write(bytes("req"))));
  std::array<std::byte, 3> buf{};
  ASSERT_TRUE(run(peer->Read(buf)));
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  // The second read gets the same error from the finished check; the function is not run again, as
  // the count below shows.
  for (int i = 0; i < 2; ++i) {
    auto r = run(ec->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(e));
  }
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(ec->ReaderReplaceable());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
}

TEST_F(BufferedConnTest, EarlyConnSuccessfulResponseThenPassThrough) {
  auto ec = NewEarlyConn(std::move(conn), [](NetConn& inner) -> Task<Result<void>> {
    // Room for exactly two bytes: "OK" and "data" may arrive together, and a larger array could
    // swallow part of the payload.
    std::array<std::byte, 2> ok{};
    auto n = co_await inner.Read(ok);
    if (!n || text(std::span(ok).first(*n)) != "OK") co_return std::unexpected(Error::New("no OK"));
    co_return Result<void>{};
  });
  EXPECT_FALSE(ec->ReaderReplaceable());
  send("OK");
  send("data");
  std::array<std::byte, 8> buf{};
  auto n = run(ec->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(buf).first(*n)), "data");
  EXPECT_TRUE(ec->ReaderReplaceable());
  EXPECT_FALSE(ec->ReaderPossiblyReplaceable());
}

// A connection whose reads take the chunks a test sends, one per read, and honour cancellation;
// Close ends pending and later reads with errors::NetClosed().
class ChunkConn final : public InertConn<> {
public:
  explicit ChunkConn(asio::any_io_executor ex) : ex_(ex), chunks_(ex, 16) {}
  // Does not wait: it fails the test if 16 chunks are already queued or the channel is closed.
  void send(std::string s) { ASSERT_TRUE(chunks_.try_send(error_code(), std::move(s))); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto [ec, s] = co_await chunks_.async_receive(use_result);
    if (ec == asio::experimental::error::channel_closed) co_return std::unexpected(errors::NetClosed());
    if (ec) co_return std::unexpected(FromErrorCode(ec));
    // Here the rest of a chunk longer than b is dropped, so tests send chunks that fit the span
    // reading them: "OK" into 2 bytes, "data" into 8.
    const size_t n = std::min(b.size(), s.size());
    std::memcpy(b.data(), s.data(), n);
    co_return n;
  }
  Result<void> Close() override {
    chunks_.close();
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  asio::any_io_executor ex_;
  Channel<std::string> chunks_;
};

// A read raced against a timer: nullopt when the timer won.
Task<std::optional<Result<size_t>>> readWithin(NetConn& c, std::span<std::byte> b, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // The loser is cancelled and waited for, so a timeout also tests how the read copes with
  // cancellation.
  auto r = co_await OnStrand(c.Read(b) || Sleep(limit));
  // Callers see three outcomes: an empty optional for the timer, an error from the read, or a byte
  // count.
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

Task<Result<void>> expectOK(NetConn& inner) {
  std::array<std::byte, 2> ok{};
  auto n = co_await inner.Read(ok);
  // Passes the read's own error on, so a closed connection stays recognisable and is not reported
  // as a wrong answer.
  if (!n) co_return std::unexpected(n.error());
  if (text(std::span(ok).first(*n)) != "OK") co_return std::unexpected(Error::New("no OK"));
  co_return Result<void>{};
}

// The first read is cancelled while the response is still awaited. That must neither count as a
// failed check nor skip it: the later "OK" still goes to the check, and only "data" reaches the
// reader.
TEST_F(BufferedConnTest, EarlyConnReadThatLosesARaceLeavesTheConnectionUsable) {
  auto inner = std::make_unique<ChunkConn>(rt.executor());
  ChunkConn* chunks = inner.get();
  auto ec = NewEarlyConn(std::move(inner), expectOK);
  std::array<std::byte, 8> buf{};
  auto lost = run(readWithin(*ec, buf, std::chrono::milliseconds(20)));
  EXPECT_FALSE(lost) << "nothing was sent, so the timer wins";
  EXPECT_FALSE(ec->ReaderReplaceable());
  chunks->send("OK");
  chunks->send("data");
  auto n = run(readWithin(*ec, buf, std::chrono::seconds(5)));
  ASSERT_TRUE(n) << "the later read ended at its limit";
  ASSERT_TRUE(*n) << n->error().message();
  EXPECT_EQ(text(std::span(buf).first(**n)), "data");
  EXPECT_TRUE(ec->ReaderReplaceable());
}

// A response function that waits on something the connection's Close does not end (here a
// gate the test holds), or that ends by throwing.
Task<Result<void>> waitAtGate(Signal& gate, bool thenThrow) {
  (void)co_await gate.async_receive(use_result);
  if (thenThrow) throw std::runtime_error("parser bug");
  co_return Result<void>{};
}

TEST_F(BufferedConnTest, EarlyConnCloseWakesEveryWaitingReader) {
  Signal gate(rt.executor(), 0);
  std::promise<void> started;
  // A plain function that returns another coroutine's task, so the task does not depend on this
  // closure. A second run would throw at set_value, since a promise can be set only once.
  auto ec = NewEarlyConn(std::make_unique<ChunkConn>(rt.executor()), [&](NetConn&) {
    started.set_value();
    return waitAtGate(gate, false);
  });
  std::array<std::byte, 8> b1{}, b2{};
  auto first = asio::co_spawn(rt.executor(), readWithin(*ec, b1, std::chrono::seconds(2)), asio::use_future);
  // Makes sure the response is already running before the second reader starts and the connection
  // is closed.
  started.get_future().wait();
  auto second = asio::co_spawn(rt.executor(), readWithin(*ec, b2, std::chrono::seconds(2)), asio::use_future);
  // The gate is still shut, so the response cannot end by itself and only Close can release the
  // readers. The second one may arrive before or after it; both orders must give the same error.
  ASSERT_TRUE(ec->Close());
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_TRUE(r) << "a reader was still waiting at its limit";
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(errors::NetClosed())) << r->error().message();
  }
  auto later = run(ec->Read(b1));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(errors::NetClosed()));
  // Lets the response function finish, as closing the connection did not end its wait.
  gate.close();
}

TEST_F(BufferedConnTest, EarlyConnResponseThatThrowsFailsEveryReader) {
  Signal gate(rt.executor(), 0);
  std::promise<void> started;
  auto ec = NewEarlyConn(std::make_unique<ChunkConn>(rt.executor()), [&](NetConn&) {
    started.set_value();
    return waitAtGate(gate, true);
  });
  std::array<std::byte, 8> b1{}, b2{};
  auto first = asio::co_spawn(rt.executor(), readWithin(*ec, b1, std::chrono::seconds(2)), asio::use_future);
  started.get_future().wait();
  auto second = asio::co_spawn(rt.executor(), readWithin(*ec, b2, std::chrono::seconds(2)), asio::use_future);
  // Sets off the throw; the second reader may come before or after it and has to get the same
  // error.
  gate.close();
  for (auto* f : {&first, &second}) {
    std::optional<Result<size_t>> r;
    // get() rethrows whatever escaped the reader's coroutine, so this shows that the exception was
    // turned into an error.
    ASSERT_NO_THROW(r = f->get());
    ASSERT_TRUE(r) << "a reader was still waiting at its limit";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "early connection: the response check threw");
  }
  EXPECT_FALSE(ec->ReaderReplaceable());
}

// Destroying the connection while its response runs closes it; the response ends on that and
// nothing is used after it is freed (the sanitizer build checks the latter).
TEST_F(BufferedConnTest, EarlyConnDestroyedWhileTheResponseRuns) {
  std::promise<void> started;
  auto ec = NewEarlyConn(std::make_unique<ChunkConn>(rt.executor()), [&](NetConn& inner) {
    started.set_value();
    return expectOK(inner);
  });
  std::array<std::byte, 8> buf{};
  auto lost = asio::co_spawn(rt.executor(), readWithin(*ec, buf, std::chrono::milliseconds(20)), asio::use_future);
  started.get_future().wait();
  // Waits for the reader to end first, because it holds a reference to the connection destroyed
  // next.
  EXPECT_FALSE(lost.get());
  ec.reset();
}

}  // namespace
}  // namespace lunvo::common::net
