#include "common/mux/mux.h"

#include <cstring>

namespace lunvo::common::mux {

using namespace boost::asio::experimental::awaitable_operators;

// ---- stream state ----

StreamState::StreamState(uint32_t id, Session* session, const StreamOptions& options)
    : id_(id), session_(session), opt_(options), recvLeft_(options.Window), sendLimit_(options.SendWindow),
      readDeadline_(session->Executor()), writeDeadline_(session->Executor()) {}

Result<void> StreamState::Receive(Frame&& data) { return Receive(std::move(data), false); }

Result<void> StreamState::Receive(Frame&& data, bool peerEnd) {
  if (data.empty()) {
    if (peerEnd) PeerEnd();
    return {};
  }
  const size_t n = data.size();
  {
    std::lock_guard lk(mu_);
    if (peerEnd) peerEnded_ = true;
    if (opt_.Window) {
      if (opt_.EnforceWindow && n > recvLeft_) return Fail("receive window exceeded");
      recvLeft_ -= std::min<uint64_t>(recvLeft_, n);
    }
    // Decided under the lock: data that arrives as the stream closes is dropped uncounted, as
    // Close hands back only what it found buffered.
    if (closed_) return {};
    // A datagram stream whose reader lags loses the newest datagram.
    if (messages_ && maxMessages_ > 0 && chunks_.size() >= maxMessages_) return {};
    chunks_.push_back(std::move(data));
    buffered_ += n;
    session_->takeCap(n);
  }
  readable_.Notify();
  if (peerEnd) writable_.Notify();
  return {};
}

void StreamState::PeerEnd() {
  {
    std::lock_guard lk(mu_);
    peerEnded_ = true;
  }
  readable_.Notify();
  writable_.Notify();
}

void StreamState::Reset(const Error& why) {
  {
    std::lock_guard lk(mu_);
    if (!reset_) reset_ = why;
  }
  readable_.Notify();
  writable_.Notify();
}

void StreamState::GrantSend(uint64_t n) {
  {
    std::lock_guard lk(mu_);
    sendLimit_ += n;
  }
  writable_.Notify();
}

void StreamState::SetPeerWindow(uint32_t consumed, uint32_t window) {
  {
    std::lock_guard lk(mu_);
    // In flight: what went out and the peer has not consumed yet, told modulo 2^32.
    const int64_t inflight = int32_t(uint32_t(sent_) - consumed);
    sendLimit_ = uint64_t(int64_t(sent_) - inflight + int64_t(window));
  }
  writable_.Notify();
}

bool StreamState::PeerEnded() const {
  std::lock_guard lk(mu_);
  return peerEnded_;
}

void StreamState::markClosed() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  readable_.Notify();
  writable_.Notify();
}

std::optional<Error> StreamState::readEnd() const {
  if (opt_.PeerEndBeforeClose && peerEnded_ && !reset_) return errors::EOF_();
  if (closed_) return session_->IsClosed() ? session_->CloseError() : errors::ClosedPipe();
  if (reset_) return *reset_;
  if (peerEnded_) return errors::EOF_();
  return std::nullopt;
}

std::optional<Error> StreamState::writeEnd() const {
  if (closed_) return session_->IsClosed() ? session_->CloseError() : errors::ClosedPipe();
  if (reset_) return *reset_;
  if (writeClosed_) return errors::ClosedPipe();
  if (peerEnded_ && !opt_.WriteAfterPeerEnd) return errors::EOF_();
  return std::nullopt;
}

StreamState::~StreamState() {
  // Releases the tasks still waiting on a deadline's event.
  const auto past = std::chrono::steady_clock::now() - std::chrono::hours(1);
  if (readWatched_) readDeadline_.Set(past);
  if (writeWatched_) writeDeadline_.Set(past);
}

void StreamState::setDeadline(bool read, Deadline t) {
  auto& dl = read ? readDeadline_ : writeDeadline_;
  dl.Set(t);
  (read ? readArmed_ : writeArmed_).store(t != kNoDeadline);
  if (t != kNoDeadline) {
    auto ev = dl.Wait();
    std::lock_guard lk(mu_);
    auto& watched = read ? readWatched_ : writeWatched_;
    // An event is replaced only once it was set, so one task per open event is enough.
    if (ev != watched) {
      watched = ev;
      asio::co_spawn(session_->Executor(), [](std::weak_ptr<StreamState> weak, net::deadline::EventPtr ev, bool read) -> Task<void> {
        co_await ev->Wait();
        if (auto self = weak.lock()) (read ? self->readable_ : self->writable_).Notify();
      }(weak_from_this(), std::move(ev), read), logOnError);
    }
  }
  // A waiter picks up the new deadline.
  (read ? readable_ : writable_).Notify();
}

// One waiter per notifier (a stream has one read and one write at a time); a deadline's task
// wakes it when the deadline passes, so the wait is one operation that a cancellation always
// reaches.
Task<StreamState::Woke> StreamState::wait(Notifier& n, net::deadline::PipeDeadline& dl, const std::atomic<bool>& armed) {
  co_await QuietCancellation();
  Woke woke = Woke::Deadline;
  if (!armed.load() || !dl.Wait()->IsSet()) {
    const bool notified = co_await n.Wait();
    woke = !notified ? Woke::Canceled : armed.load() && dl.Wait()->IsSet() ? Woke::Deadline : Woke::Yes;
  }
  co_return woke;
}

// ---- stream ----

Stream::Stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
    : sess_(std::move(session)), st_(std::move(state)) {}

Stream::~Stream() { (void)Close(); }

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  co_await QuietCancellation();
  if (b.empty()) co_return size_t{0};
  // The stream may be destroyed while this waits (its close wakes this): the call keeps what
  // it uses.
  const auto keep = st_;
  const auto sess = sess_;
  StreamState& st = *keep;
  const StreamOptions& opt = st.opt_;
  for (;;) {
    if (st.readArmed_.load() && st.readDeadline_.Wait()->IsSet()) co_return Fail(errors::DeadlineExceeded());
    size_t n = 0;
    std::optional<std::pair<uint64_t, uint64_t>> credit;  // increment, consumed
    std::optional<Error> end;
    size_t dropped = 0;                 // the part of a datagram past the buffer
    std::optional<Error> interrupted;   // a carrier read failure the session outlived
    size_t lentRead = 0;
    {
      std::lock_guard lk(st.mu_);
      if (st.messages_ && !st.chunks_.empty()) {
        auto& front = st.chunks_.front();
        n = std::min(b.size(), front.size());
        std::memcpy(b.data(), front.data(), n);
        dropped = front.size() - n;
        st.buffered_ -= dropped;
        st.chunks_.pop_front();
      } else if (st.chunks_.empty() && !st.interrupts_.empty()) {
        interrupted = std::move(st.interrupts_.front());
        st.interrupts_.pop_front();
        sess->interrupts_.fetch_sub(1);
      }
      while (!st.messages_ && n < b.size() && !st.chunks_.empty()) {
        auto& front = st.chunks_.front();
        const size_t k = std::min(b.size() - n, front.size() - st.frontOff_);
        std::memcpy(b.data() + n, front.data() + st.frontOff_, k);
        n += k;
        st.frontOff_ += k;
        if (st.frontOff_ == front.size()) {
          st.chunks_.pop_front();
          st.frontOff_ = 0;
        }
      }
      const size_t fromChunks = n;
      while (!st.messages_ && n < b.size() && !st.views_.empty()) {
        auto& front = st.views_.front();
        const size_t k = std::min(b.size() - n, front.size());
        std::memcpy(b.data() + n, front.data(), k);
        n += k;
        front = front.subspan(k);
        if (front.empty()) st.views_.pop_front();
      }
      lentRead = n - fromChunks;
      if (n > 0) {
        st.buffered_ -= fromChunks;
        st.consumed_ += n;
        st.unacked_ += n;
        const bool due = st.unacked_ >= opt.CreditThreshold || (opt.CreditFirstRead && st.consumed_ == n);
        const bool open = opt.CreditAfterPeerEnd || (!st.peerEnded_ && !st.reset_);
        if (opt.Window && due && open) {
          credit.emplace(st.unacked_, st.consumed_);
          st.recvLeft_ += st.unacked_;
          st.unacked_ = 0;
        }
      } else {
        end = st.readEnd();
      }
    }
    if (dropped > 0) sess->returnCap(dropped);
    if (interrupted) {
      sess->capFreed_.Notify();  // the reader task reads on
      co_return Fail(*interrupted);
    }
    if (n > 0) {
      if (n > lentRead) sess->returnCap(n - lentRead);
      if (lentRead > 0) sess->returnLent(lentRead);
      if (credit) (void)co_await sess->Send(sess->protocol_->CreditFrame(st.Id(), credit->first, credit->second));
      co_return n;
    }
    if (end) co_return Fail(*end);
    switch (co_await st.wait(st.readable_, st.readDeadline_, st.readArmed_)) {
      case StreamState::Woke::Yes: break;
      case StreamState::Woke::Deadline: co_return Fail(errors::DeadlineExceeded());
      case StreamState::Woke::Canceled: co_return Fail(errors::Canceled());
    }
  }
}

Task<Result<size_t>> StreamState::takeSendCredit(size_t n) {
  co_await QuietCancellation();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (auto end = writeEnd()) co_return Fail(*end);
      if (!opt_.SendWindow || n == 0 || sendLimit_ > sent_) {
        if (opt_.SendWindow && n > 0) n = size_t(std::min<uint64_t>(n, sendLimit_ - sent_));
        sent_ += n;
        co_return n;
      }
    }
    switch (co_await wait(writable_, writeDeadline_, writeArmed_)) {
      case Woke::Yes: break;
      case Woke::Deadline: co_return Fail(errors::DeadlineExceeded());
      case Woke::Canceled: co_return Fail(errors::Canceled());
    }
  }
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  co_await QuietCancellation();
  // The stream may be destroyed while this waits (its close wakes this): the call keeps what
  // it uses.
  const auto keep = st_;
  const auto sess = sess_;
  StreamState& st = *keep;
  const StreamOptions& opt = st.opt_;
  if (sess->protocol_->DataFramesPerWrite() > 1) co_return co_await sess->writeBatched(keep, b);
  size_t sent = 0;
  while (sent < b.size()) {
    auto credit = co_await st.takeSendCredit(std::min(b.size() - sent, opt.MaxFrameData));
    if (!credit) co_return Fail(credit.error());
    const size_t n = *credit;
    auto frame = sess->protocol_->DataFrame(st.Id(), b.subspan(sent, n));
    // Named first: g++ 12 mishandles a temporary made by ?: inside a co_await expression.
    net::deadline::EventPtr deadline;
    if (st.writeArmed_.load()) deadline = st.writeDeadline_.Wait();
    auto w = co_await sess->write(frame, std::move(deadline));
    if (!w) co_return Fail(w.error());
    sent += n;
  }
  co_return sent;
}

Result<void> Stream::Close() {
  StreamState& st = *st_;
  size_t unread = 0, lent = 0;
  bool peerEnded = false, reset = false;
  {
    std::lock_guard lk(st.mu_);
    if (st.closed_) return {};
    st.closed_ = true;
    unread = st.buffered_;
    st.chunks_.clear();
    st.frontOff_ = 0;
    st.buffered_ = 0;
    for (const auto& v : st.views_) lent += v.size();
    st.views_.clear();
    peerEnded = st.peerEnded_;
    reset = st.reset_.has_value();
    // Failures nobody will take no longer hold the reader task.
    if (!st.interrupts_.empty()) {
      sess_->interrupts_.fetch_sub(int64_t(st.interrupts_.size()));
      st.interrupts_.clear();
      sess_->capFreed_.Notify();
    }
  }
  // What nobody will read goes back to the session's receive cap, or the session would stop
  // reading its carrier for good once enough of it piled up in closed streams.
  if (unread > 0) sess_->returnCap(unread);
  if (lent > 0) sess_->returnLent(lent);
  const bool live = sess_->forget(st.Id());
  st.readable_.Notify();
  st.writable_.Notify();
  if (live && !reset && !sess_->IsClosed()) sess_->protocol_->StreamClosed(*sess_, st.Id(), peerEnded);
  if (live && sess_->NumStreams() == 0) sess_->dropBatchBuffer();
  return {};
}

Result<void> Stream::closeWrite() {
  {
    std::lock_guard lk(st_->mu_);
    if (st_->closed_ || st_->writeClosed_) return {};
    st_->writeClosed_ = true;
  }
  st_->writable_.Notify();
  if (!sess_->IsClosed()) sess_->SendLater(sess_->protocol_->CloseWriteFrame(st_->Id()));
  return {};
}

Addr Stream::LocalAddr() const { return sess_->LocalAddr(); }
Addr Stream::RemoteAddr() const { return sess_->RemoteAddr(); }

Result<void> Stream::SetDeadline(Deadline t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Result<void> Stream::SetReadDeadline(Deadline t) {
  st_->setDeadline(true, t);
  return {};
}

Result<void> Stream::SetWriteDeadline(Deadline t) {
  st_->setDeadline(false, t);
  return {};
}

asio::any_io_executor Stream::GetExecutor() const { return sess_->Executor(); }

// ---- session ----

namespace {
asio::any_io_executor executorOf(const NetConn& c) {
  asio::any_io_executor ex = c.GetExecutor();
  return ex ? ex : DefaultRuntime().executor();
}
}  // namespace

Session::Session(NetConnPtr carrier, std::unique_ptr<Protocol> protocol, SessionConfig config)
    : cfg_(std::move(config)), carrier_(std::move(carrier)), protocol_(std::move(protocol)),
      ex_(executorOf(*carrier_)), writer_(ex_), acceptable_(ex_), nextId_(cfg_.FirstId), capLeft_(cfg_.ReceiveCap),
      capFreed_(ex_) {}

std::shared_ptr<Session> Session::Start(NetConnPtr carrier, std::unique_ptr<Protocol> protocol, SessionConfig config) {
  std::shared_ptr<Session> s(new Session(std::move(carrier), std::move(protocol), std::move(config)));
  asio::co_spawn(s->ex_, s->cfg_.LendReads ? readLoopLent(s) : readLoop(s), logOnError);
  if (s->cfg_.KeepAliveInterval.count() > 0) asio::co_spawn(s->ex_, keepAlive(s), logOnError);
  return s;
}

Session::~Session() { (void)carrier_->Close(); }

Error Session::CloseError() const {
  std::lock_guard lk(mu_);
  return err_ ? *err_ : errors::ClosedPipe();
}

void Session::Close(const Error& why, bool farewell) {
  closeWith(why, farewell ? protocol_->GoAwayFrame(false) : std::nullopt);
}

void Session::closeWith(const Error& why, std::optional<Frame> last) {
  std::map<uint32_t, std::shared_ptr<StreamState>> all;
  {
    std::lock_guard lk(mu_);
    if (closed_.exchange(true)) return;
    err_ = why;
    all.swap(streams_);
    acceptable_.NotifyAll();
  }
  for (auto& [id, st] : all) st->markClosed();
  capFreed_.Notify();
  lentTaken_.Notify();
  if (!last) {
    (void)carrier_->Close();
    return;
  }
  (void)carrier_->SetWriteDeadline(std::chrono::steady_clock::now() + cfg_.FarewellTimeout);
  asio::co_spawn(ex_, Session::farewell(shared_from_this(), std::move(*last)), logOnError);
}

Task<void> Session::farewell(std::shared_ptr<Session> self, Frame frame) {
  co_await QuietCancellation();
  if (auto g = co_await self->writer_.Scoped()) (void)co_await self->protocol_->WriteCarrier(*self->carrier_, frame);
  (void)self->carrier_->Close();
}

bool Session::CanOpen() const {
  std::lock_guard lk(mu_);
  return !closed_ && !goingAway_ && !peerGoneAway_ && nextId_ <= cfg_.LastId;
}

size_t Session::NumStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

int64_t Session::Buffered() const { return cfg_.ReceiveCap - capLeft_.load(); }

std::shared_ptr<StreamState> Session::Find(uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Session::Incoming Session::AddIncoming(uint32_t id) {
  std::lock_guard lk(mu_);
  if (streams_.contains(id)) return Incoming::Duplicate;
  if (closed_ || goingAway_) return Incoming::Refused;
  if (accepted_.size() >= cfg_.AcceptBacklog) return Incoming::BacklogFull;
  auto st = std::make_shared<StreamState>(id, this, cfg_.Stream);
  streams_.emplace(id, st);
  accepted_.push_back(std::move(st));
  acceptable_.NotifyOne();
  return Incoming::Added;
}

void Session::PeerGoAway() {
  std::lock_guard lk(mu_);
  peerGoneAway_ = true;
}

void Session::GoAway() {
  {
    std::lock_guard lk(mu_);
    if (goingAway_ || closed_) return;
    goingAway_ = true;
  }
  if (auto f = protocol_->GoAwayFrame(false)) SendLater(std::move(*f));
}

bool Session::forget(uint32_t id) {
  std::lock_guard lk(mu_);
  return streams_.erase(id) > 0;
}

void Session::returnCap(size_t n) {
  if (capLeft_.fetch_add(int64_t(n)) <= 0) capFreed_.Notify();
}

NetConnPtr Session::wrap(std::shared_ptr<StreamState> st) {
  if (cfg_.Stream.HalfClose) return std::make_unique<HalfClosableStream>(shared_from_this(), std::move(st));
  return std::make_unique<Stream>(shared_from_this(), std::move(st));
}

Task<Result<NetConnPtr>> Session::Open() {
  co_await QuietCancellation();
  // The session's owner may let go of it while this waits.
  const auto self = shared_from_this();
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(err_ ? *err_ : errors::ClosedPipe());
    if (peerGoneAway_ || goingAway_) co_return Fail(cfg_.PeerGoneAway);
    if (nextId_ > cfg_.LastId) co_return Fail(cfg_.IdsExhausted);
    st = std::make_shared<StreamState>(uint32_t(nextId_), this, cfg_.Stream);
    nextId_ += cfg_.IdStep;
    streams_.emplace(st->Id(), st);
  }
  auto w = co_await Send(protocol_->OpenFrame(st->Id()));
  if (!w) {
    forget(st->Id());
    co_return Fail(w.error());
  }
  co_return wrap(std::move(st));
}

Task<Result<NetConnPtr>> Session::Accept() {
  co_await QuietCancellation();
  // The session's owner may let go of it while this waits (its close wakes this).
  const auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<StreamState> st;
    {
      std::unique_lock lk(mu_);
      if (!accepted_.empty()) {
        st = std::move(accepted_.front());
        accepted_.pop_front();
      } else if (closed_) {
        co_return Fail(err_ ? *err_ : errors::ClosedPipe());
      } else {
        if (!co_await acceptable_.Wait(lk)) co_return Fail(errors::Canceled());
        continue;
      }
    }
    if (auto f = protocol_->AcceptFrame(st->Id())) {
      auto w = co_await Send(std::move(*f));
      if (!w) co_return Fail(w.error());
    }
    co_return wrap(std::move(st));
  }
}

Task<Result<void>> Session::write(std::span<const std::byte> frame, net::deadline::EventPtr deadline) {
  co_await QuietCancellation();
  if (closed_) co_return Fail(CloseError());
  if (deadline && deadline->IsSet()) co_return Fail(errors::DeadlineExceeded());
  AsyncMutex::Guard turn = co_await writer_.Scoped();
  if (!turn) co_return Fail(errors::Canceled());
  auto w = co_await protocol_->WriteCarrier(*carrier_, frame);
  if (!w) {
    // A frame cut short leaves the carrier out of step: nothing more can go on it. When the
    // session ended while the frame was going out, the caller learns why it ended, not that
    // the carrier it was writing to has been closed under it.
    Close(w.error(), false);
    co_return Fail(CloseError());
  }
  co_return Result<void>{};
}

Task<Result<void>> Session::Send(Frame frame, net::deadline::EventPtr deadline) {
  co_return co_await write(frame, std::move(deadline));
}

void Session::SendLater(Frame frame) {
  asio::co_spawn(ex_, [](std::shared_ptr<Session> self, Frame f) -> Task<void> {
    (void)co_await self->Send(std::move(f));
  }(shared_from_this(), std::move(frame)), logOnError);
}

void Session::SendAfter(std::chrono::steady_clock::duration delay, Frame frame) {
  asio::co_spawn(ex_, [](std::shared_ptr<Session> self, std::chrono::steady_clock::duration d, Frame f) -> Task<void> {
    co_await QuietCancellation();
    asio::steady_timer t(self->ex_, d);
    auto [ec] = co_await t.async_wait(use_result);
    if (ec || self->closed_) co_return;
    (void)co_await self->Send(std::move(f));
  }(shared_from_this(), delay, std::move(frame)), logOnError);
}

Task<void> Session::readLoop(std::shared_ptr<Session> self) {
  co_await QuietCancellation();
  std::vector<std::byte> chunk(65536);
  while (!self->closed_) {
    while (self->cfg_.ReceiveCap > 0 && self->capLeft_.load() <= 0 && !self->closed_) {
      if (!co_await self->capFreed_.Wait()) break;
    }
    if (self->closed_) break;
    auto r = co_await self->carrier_->Read(chunk);
    if (!r) {
      auto end = self->protocol_->CarrierReadFailed(r.error(), *self);
      if (!end) {
        // The session outlives the failure: the carrier is read again once a stream took it.
        while (self->interrupts_.load() > 0 && !self->closed_) {
          if (!co_await self->capFreed_.Wait()) break;
        }
        continue;
      }
      self->Close(*end, false);
      break;
    }
    self->heard_ = true;
    auto fed = self->protocol_->Feed(std::span(chunk).first(*r), *self);
    if (!fed) {
      self->closeWith(fed.error(), self->protocol_->GoAwayFrame(true));
      break;
    }
  }
}

Task<void> Session::keepAlive(std::weak_ptr<Session> weak) {
  std::chrono::milliseconds interval, timeout, since{0};
  {
    auto self = weak.lock();
    if (!self) co_return;
    interval = self->cfg_.KeepAliveInterval;
    timeout = self->cfg_.KeepAliveTimeout;
  }
  for (;;) {
    if (!co_await Sleep(interval)) co_return;
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    if (auto f = self->protocol_->KeepAliveFrame()) (void)co_await self->Send(std::move(*f));
    since += interval;
    if (timeout.count() > 0 && since >= timeout) {
      since = std::chrono::milliseconds{0};
      if (!self->heard_.exchange(false)) {
        self->Close(Error::New(self->cfg_.KeepAliveTimeoutError), false);
        co_return;
      }
    }
  }
}

// ---- message boundaries (datagram streams) ----

void StreamState::KeepMessageBoundaries(size_t maxQueued) {
  std::lock_guard lk(mu_);
  messages_ = true;
  maxMessages_ = maxQueued;
}

// ---- carrier read failures the session outlives ----

void StreamState::Interrupt(const Error& why) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    interrupts_.push_back(why);
    session_->interrupts_.fetch_add(1);
  }
  readable_.Notify();
}

// ---- opening without a frame ----

Result<NetConnPtr> Session::OpenWithoutFrame() {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      // The caller holds a connection either way; this one has ended with the session.
      st = std::make_shared<StreamState>(uint32_t(nextId_), this, cfg_.Stream);
      st->closed_ = true;
    }
  }
  if (st) return wrap(std::move(st));
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(err_ ? *err_ : errors::ClosedPipe());
    if (peerGoneAway_ || goingAway_) return Fail(cfg_.PeerGoneAway);
    if (nextId_ > cfg_.LastId) return Fail(cfg_.IdsExhausted);
    st = std::make_shared<StreamState>(uint32_t(nextId_), this, cfg_.Stream);
    nextId_ += cfg_.IdStep;
    streams_.emplace(st->Id(), st);
  }
  return wrap(std::move(st));
}

// ---- caps that reset the stream that passes them ----

void StreamState::ReceiveCapped(Frame&& data) {
  if (data.empty()) return;
  const size_t n = data.size();
  const SessionConfig& cfg = session_->cfg_;
  const std::string* over = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_ || reset_) return;
    if (opt_.ResetCap > 0 && buffered_ + n > opt_.ResetCap) {
      over = &opt_.ResetCapError;
    } else if (cfg.SessionResetCap > 0 && session_->Buffered() + int64_t(n) > cfg.SessionResetCap) {
      over = &cfg.SessionResetCapError;
    }
  }
  if (!over) {
    (void)Receive(std::move(data));
    return;
  }
  session_->capReset(*this, Error::New(*over));
}

void Session::capReset(StreamState& st, const Error& why) {
  // Out of the table first: a close here from now on sends nothing, and one that came first
  // (and told the peer) leaves nothing to do.
  if (!forget(st.Id())) return;
  size_t dropped = 0;
  {
    std::lock_guard lk(st.mu_);
    dropped = st.buffered_;
    st.chunks_.clear();
    st.frontOff_ = 0;
    st.buffered_ = 0;
    if (!st.reset_) st.reset_ = why;
  }
  // Nobody will read what was dropped: the session stops counting it.
  if (dropped > 0) returnCap(dropped);
  st.readable_.Notify();
  st.writable_.Notify();
  if (closed_) return;
  if (auto f = protocol_->ResetFrame(st.Id(), why.message()); !f.empty()) SendLater(std::move(f));
}

// ---- opens that carry a payload ----

Task<Result<NetConnPtr>> Session::Open(std::span<const std::byte> payload) {
  co_await QuietCancellation();
  // The session's owner may let go of it while this waits.
  const auto self = shared_from_this();
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(err_ ? *err_ : errors::ClosedPipe());
    if (peerGoneAway_ || goingAway_) co_return Fail(cfg_.PeerGoneAway);
    if (nextId_ > cfg_.LastId) {
      if (!cfg_.IdsWrap) co_return Fail(cfg_.IdsExhausted);
      nextId_ = cfg_.FirstId;
    }
    st = std::make_shared<StreamState>(uint32_t(nextId_), this, cfg_.Stream);
    nextId_ += cfg_.IdStep;
    // Once the numbering wrapped, an id may still be held by a long-lived stream: the new
    // stream takes it over, as the peer will take the new open for it.
    streams_.insert_or_assign(st->Id(), st);
  }
  auto frame = protocol_->OpenFrameWithPayload(st->Id(), payload);
  if (!frame) {
    forget(st->Id());
    co_return Fail(frame.error());
  }
  auto w = co_await Send(std::move(*frame));
  if (!w) {
    forget(st->Id());
    co_return Fail(w.error());
  }
  co_return wrap(std::move(st));
}

Task<Result<Session::Accepted>> Session::AcceptWithPayload() {
  co_await QuietCancellation();
  // The session's owner may let go of it while this waits (its close wakes this).
  const auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<StreamState> st;
    Frame payload;
    {
      std::unique_lock lk(mu_);
      if (closed_) co_return Fail(err_ ? *err_ : errors::ClosedPipe());
      if (accepted_.empty()) {
        // Named first: g++ 12 has miscompiled a member coroutine that tests a co_await inside
        // an if in a loop (this wrong from its first statement on).
        const bool woke = co_await acceptable_.Wait(lk);
        if (!woke) co_return Fail(errors::Canceled());
        continue;
      }
      st = std::move(accepted_.front());
      accepted_.pop_front();
      payload = std::move(st->openPayload_);
    }
    if (!payload.empty()) returnCap(payload.size());
    if (auto f = protocol_->AcceptFrame(st->Id())) {
      auto w = co_await Send(std::move(*f));
      if (!w) co_return Fail(w.error());
    }
    co_return Accepted{wrap(std::move(st)), std::move(payload)};
  }
}

Session::Incoming Session::AddIncoming(uint32_t id, Frame payload) {
  {
    std::lock_guard lk(mu_);
    if (streams_.contains(id)) return Incoming::Duplicate;
    if (closed_ || goingAway_) return Incoming::Refused;
    if (accepted_.size() >= cfg_.AcceptBacklog) return Incoming::BacklogFull;
    // Only the reader task adds to the count, so the check cannot be passed concurrently.
    const bool fits = cfg_.SessionResetCap <= 0 || Buffered() + int64_t(payload.size()) <= cfg_.SessionResetCap;
    if (fits) {
      auto st = std::make_shared<StreamState>(id, this, cfg_.Stream);
      takeCap(payload.size());
      st->openPayload_ = std::move(payload);
      streams_.emplace(id, st);
      accepted_.push_back(std::move(st));
      acceptable_.NotifyOne();
      return Incoming::Added;
    }
  }
  if (auto f = protocol_->ResetFrame(id, cfg_.SessionResetCapError); !f.empty()) SendLater(std::move(f));
  return Incoming::Refused;
}

void Session::Forget(uint32_t id) { (void)forget(id); }

size_t Session::PendingAccepts() const {
  std::lock_guard lk(mu_);
  return accepted_.size();
}

// ---- carrier writes and batched data frames ----

Task<Result<size_t>> Protocol::WriteCarrier(NetConn& carrier, std::span<const std::byte> bytes) {
  co_return co_await carrier.Write(bytes);
}

void Protocol::AppendDataFrame(Frame& out, uint32_t id, std::span<const std::byte> payload) const {
  const Frame f = DataFrame(id, payload);
  out.insert(out.end(), f.begin(), f.end());
}

void Session::dropBatchBuffer() {
  std::lock_guard lk(batchMu_);
  Frame().swap(batchBuffer_);
}

// Like Stream::Write, but each carrier write carries up to DataFramesPerWrite frames; an empty
// write is one empty frame.
Task<Result<size_t>> Session::writeBatched(std::shared_ptr<StreamState> keep, std::span<const std::byte> b) {
  StreamState& st = *keep;
  const StreamOptions& opt = st.opt_;
  size_t sent = 0;
  do {
    const size_t frames = std::max<size_t>(1, protocol_->DataFramesPerWrite());
    auto credit = co_await st.takeSendCredit(std::min(b.size() - sent, frames * opt.MaxFrameData));
    if (!credit) co_return Fail(credit.error());
    const size_t n = *credit;
    if (closed_) co_return Fail(CloseError());
    if (st.writeArmed_.load() && st.writeDeadline_.Wait()->IsSet()) co_return Fail(errors::DeadlineExceeded());
    AsyncMutex::Guard turn = co_await writer_.Scoped();
    if (!turn) co_return Fail(errors::Canceled());
    Frame out;
    {
      std::lock_guard lk(batchMu_);
      out.swap(batchBuffer_);
    }
    out.clear();
    size_t at = 0;
    do {
      const size_t k = std::min(n - at, opt.MaxFrameData);
      protocol_->AppendDataFrame(out, st.Id(), b.subspan(sent + at, k));
      at += k;
    } while (at < n);
    auto w = co_await protocol_->WriteCarrier(*carrier_, out);
    {
      // Checked under the buffer's lock: a stream close that empties the table after this
      // finds the buffer back in place and lets it go.
      std::lock_guard lk(batchMu_);
      if (NumStreams() > 0) batchBuffer_.swap(out);
    }
    if (!w) {
      // As in write: the carrier is out of step once a write of it failed.
      Close(w.error(), false);
      co_return Fail(CloseError());
    }
    sent += n;
  } while (sent < b.size());
  co_return sent;
}

// ---- lent reads (zero-copy delivery) ----

void StreamState::ReceiveView(std::span<const std::byte> data) {
  if (data.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    views_.push_back(data);
    session_->lent_.fetch_add(data.size());
  }
  // The reader is woken once the whole read was fed (the reader task calls this from Feed):
  // one wake per read, not one per frame, while it takes the first frames already.
  auto& due = session_->lentTo_;
  if (due.empty() || due.back().get() != this) due.push_back(shared_from_this());
}

void Session::returnLent(size_t n) {
  if (lent_.fetch_sub(n) == n) lentTaken_.Notify();
}

Task<void> Session::readLoopLent(std::shared_ptr<Session> self) {
  co_await QuietCancellation();
  const size_t big = std::max<size_t>(self->cfg_.ReadBuffer, 1);
  const size_t small = self->cfg_.IdleReadBuffer > 0 ? std::min(self->cfg_.IdleReadBuffer, big) : big;
  size_t size = 0, next = small;
  while (!self->closed_) {
    // The buffer is read into (or replaced) only once nothing of it is lent.
    while (self->lent_.load() > 0 && !self->closed_) {
      if (!co_await self->lentTaken_.Wait()) break;
    }
    if (self->closed_ || self->lent_.load() > 0) break;
    if (next != size) {
      // Left uninitialised: only what a read filled is looked at.
      self->lentBuf_ = std::make_unique_for_overwrite<std::byte[]>(next);
      size = next;
    }
    auto r = co_await self->carrier_->Read(std::span(self->lentBuf_.get(), size));
    if (!r) {
      self->Close(r.error(), false);
      break;
    }
    self->heard_ = true;
    // A read that filled the buffer means data is flowing: the next ones get the large one.
    if (*r == size) {
      next = big;
    } else if (*r < small) {
      next = small;
    }
    auto fed = self->protocol_->Feed(std::span(self->lentBuf_.get(), *r), *self);
    for (auto& st : self->lentTo_) st->readable_.Notify();
    self->lentTo_.clear();
    if (!fed) {
      self->closeWith(fed.error(), self->protocol_->GoAwayFrame(true));
      break;
    }
  }
}

}  // namespace lunvo::common::mux
