/*
 * Opens multiplexed streams over a fixed ring of smux sessions, each running on its own KCP
 * session and, unless NoComp is set, through a compressing stream. Client::New settles the config
 * and derives the cipher key without dialing; the first OpenStream creates the slots, and a slot
 * is dialed when its turn comes and its session is absent, closed or expired. With AutoExpire on,
 * a new session is also handed to a background scavenger, which closes it once its grace time is
 * over. Slots are guarded by the async turn lock, the scavenger's lists by a plain mutex.
 */
#include "transport/kcptun/kcptun.h"

#include <deque>
#include <mutex>
#include <random>

#include "common/base/async_lock.h"
#include "common/base/clock.h"
#include "log/log.h"
#include "transport/kcptun/session.h"
#include "transport/kcptun/snappy_stream.h"

namespace lunvo::transport::kcptun {

namespace {

// The key-derivation salt of the kcptun protocol.
constexpr std::string_view kSalt = "kcp-go";

// Takes the upper half of one 64-bit draw. The generator is shared by all callers and a draw
// changes its state, hence the mutex.
uint32_t conversationId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return uint32_t(rng() >> 32);
}

struct timedSession {
  smux::SessionPtr session;
  std::chrono::steady_clock::time_point expiryDate;
};

// What the scavenger watches: sessions handed over and the ones it keeps, with their close
// deadlines. Shared with the scavenger task through a weak reference only, so that the client
// alone decides when the sessions' handles go.
struct Scavenge {
  // The deadline is the slot's expiryDate plus the scavenge TTL, so it falls later than the moment
  // the slot stops being reused.
  struct Entry {
    smux::SessionPtr session;
    std::chrono::steady_clock::time_point deadline;
  };
  std::mutex mu;
  std::deque<timedSession> queued;  // guarded by mu
  std::vector<Entry> list;          // guarded by mu
};

}  // namespace

// Held by shared_ptr so that an OpenStream in progress keeps it alive. The slot fields below are
// touched only while turn is held.
struct Client::State {
  explicit State(asio::any_io_executor ex) : turn(ex) {}
  AsyncMutex turn;  // slot choice and session creation, one caller at a time
  bool started = false;
  uint16_t numconn = 0;
  // Runs freely and is reduced modulo numconn at use, so the slot index stays in range even after
  // the counter wraps.
  uint16_t rr = 0;
  std::vector<timedSession> muxes;
  Context ctx;
  Context::CancelFunc cancel;
  std::shared_ptr<Scavenge> scavenge = std::make_shared<Scavenge>();
};

// Zero or empty means unset, so an explicit 0 for these fields cannot survive: DataShard 0 becomes
// 10.
void Config::FillDefaults() {
  if (Key.empty()) Key = kDefaultKey;
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  if (Conn == 0) Conn = 1;
  if (ScavengeTTL == 0) ScavengeTTL = 600;
  if (MTU == 0) MTU = 1350;
  if (SndWnd == 0) SndWnd = 128;
  if (RcvWnd == 0) RcvWnd = 512;
  if (DataShard == 0) DataShard = 10;
  if (ParityShard == 0) ParityShard = 3;
  if (Interval == 0) Interval = 50;
  if (SockBuf == 0) SockBuf = 4194304;
  if (SmuxVer == 0) SmuxVer = 1;
  if (SmuxBuf == 0) SmuxBuf = 4194304;
  if (FrameSize == 0) FrameSize = 8192;
  if (StreamBuf == 0) StreamBuf = 2097152;
  if (KeepAlive == 0) KeepAlive = 10;
  struct Preset {
    const char* mode;
    int64_t nodelay, interval, resend, nc;
  };
  // Runs after the defaults and overwrites the four tuning values: an empty Mode becomes "fast",
  // and Interval goes from 50 to 30. A Mode outside this table keeps the configured values.
  for (const Preset& p : {Preset{"normal", 0, 40, 2, 1}, Preset{"fast", 0, 30, 2, 1}, Preset{"fast2", 1, 20, 2, 1},
                          Preset{"fast3", 1, 10, 2, 1}}) {
    if (Mode == p.mode) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  // Warns only; both values stay. With AutoExpire 60 and TTL 600, a session replaced after 60 s
  // may live on until 660 s, beside its successors.
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

namespace {

// A configured crypt name: the kind it builds (empty: the name itself) and how many bytes of the
// derived 32-byte key it takes.
struct CryptName {
  std::string_view name;
  std::string_view kind;
  size_t keyBytes;
};
constexpr CryptName kCryptNames[] = {
    {"none", "", 32},      {"tea", "", 16},     {"xtea", "", 16},     {"cast5", "", 16},
    {"3des", "", 24},      {"blowfish", "", 32}, {"twofish", "", 32}, {"salsa20", "", 32},
    {"xor", "", 32},       {"aes-128", "aes", 16}, {"aes-192", "aes", 24}, {"aes-128-gcm", "aes-gcm", 16},
    {"aes", "", 32},
};
// An unknown name falls back to the last entry.
static_assert(kCryptNames[std::size(kCryptNames) - 1].name == "aes");

}  // namespace

// "null" is added by hand because it builds no crypt and so has no table entry.
std::vector<std::string> CryptNames() {
  std::vector<std::string> names{"null"};
  for (const auto& n : kCryptNames) names.emplace_back(n.name);
  return names;
}

// An empty optional is a success meaning no crypt at all, unlike "none", which still sends nonce
// and checksum. An unknown name also rewrites config.Crypt.
Result<std::optional<BlockSpec>> NewBlock(Config& config) {
  auto pass = Pbkdf2Sha1(std::span(reinterpret_cast<const uint8_t*>(config.Key.data()), config.Key.size()),
                         std::span(reinterpret_cast<const uint8_t*>(kSalt.data()), kSalt.size()), 4096, 32);
  const std::string& c = config.Crypt;
  if (c == "null") return std::optional<BlockSpec>{};
  const CryptName* found = nullptr;
  for (const auto& n : kCryptNames) {
    if (n.name == c) found = &n;
  }
  if (!found) {
    // Log before the assignment: c refers to config.Crypt and would already read "aes" afterwards.
    log::Warnln("kcptun: unknown crypt {}, using aes", c);
    config.Crypt = "aes";
    found = &kCryptNames[std::size(kCryptNames) - 1];
  }
  // Shorter keys are prefixes of the same derived 32 bytes: "aes-128" takes the first 16 of those
  // "aes" uses whole.
  BlockSpec chosen{.Kind = std::string(found->kind.empty() ? found->name : found->kind),
                   .Key = std::vector<uint8_t>(pass.begin(), pass.begin() + ptrdiff_t(found->keyBytes))};
  // Made once here so that a kind that cannot be built fails now, not at the first dial.
  if (auto b = NewBlockCrypt(chosen.Kind, chosen.Key); !b) return Fail(b.error());
  return std::optional<BlockSpec>(std::move(chosen));
}

Result<SessionOptions> MakeSessionOptions(const Config& config_, const std::optional<BlockSpec>& block_, uint32_t conv) {
  SessionOptions o;
  o.Conv = conv;
  o.DataShards = int(config_.DataShard);
  o.ParityShards = int(config_.ParityShard);
  if (block_) {
    // Each session gets its own crypt, since an instance serves one thread at a time.
    auto b = NewBlockCrypt(block_->Kind, block_->Key);
    if (!b) return Fail(b.error());
    o.Crypt = std::move(*b);
  }
  o.Mtu = int(config_.MTU);
  o.SndWnd = int(config_.SndWnd);
  o.RcvWnd = int(config_.RcvWnd);
  o.NoDelay = int(config_.NoDelay);
  o.Interval = int(config_.Interval);
  o.Resend = int(config_.Resend);
  o.NoCongestion = int(config_.NoCongestion);
  o.AckNoDelay = config_.AckNodelay;
  o.StreamMode = true;
  o.Dscp = int(config_.DSCP);
  o.SockBuf = int(config_.SockBuf);
  // A negative limit becomes 0 here; a bare cast would turn it into a huge unsigned rate.
  o.RateLimit = config_.RateLimit > 0 ? uint64_t(config_.RateLimit) : 0;
  return o;
}

smux::Config SmuxConfig(const Config& c) {
  smux::Config s;
  s.Version = int(c.SmuxVer);
  s.MaxReceiveBuffer = int(c.SmuxBuf);
  s.MaxStreamBuffer = int(c.StreamBuf);
  s.MaxFrameSize = int(c.FrameSize);
  s.KeepAliveInterval = std::chrono::seconds(c.KeepAlive);
  // An interval of 30 s gives a timeout of 90 s; shorter intervals leave smux's own default
  // timeout in place.
  if (s.KeepAliveInterval >= std::chrono::seconds(30)) s.KeepAliveTimeout = std::chrono::seconds(3 * c.KeepAlive);
  return s;
}

Result<std::shared_ptr<Client>> Client::New(Config config) {
  config.FillDefaults();
  auto block = NewBlock(config);
  if (!block) return Fail(block.error());
  // The slot count is later narrowed to 16 bits: 65536 would become 0 and the slot choice would
  // divide by zero.
  if (config.Conn < 1 || config.Conn > 65535) return Failf("kcptun: conn must be between 1 and 65535: {}", config.Conn);
  std::shared_ptr<Client> c(new Client(std::move(config)));
  c->block_ = std::move(*block);
  c->s_ = std::make_shared<State>(DefaultRuntime().executor());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c->s_->ctx = ctx;
  c->s_->cancel = std::move(cancel);
  return c;
}

Client::~Client() {
  (void)Close();
  if (s_) {
    // The handles go now, from the caller: a session nothing else holds is closed here.
    std::lock_guard lk(s_->scavenge->mu);
    s_->scavenge->queued.clear();
    s_->scavenge->list.clear();
  }
}

// Cancels the client's context, which ends the scavenger, and leaves the sessions alone. The
// destructor calls it again, so a repeat must be harmless.
Result<void> Client::Close() {
  if (s_) s_->cancel();
  return {};
}

namespace {

Task<void> scavenger(std::weak_ptr<Scavenge> weak, Context ctx, std::chrono::seconds ttl) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Result index 1 means the context ended first. The 5 s tick means a session may outlast its
    // deadline by about that long.
    auto tick = co_await OnStrand(Sleep(std::chrono::seconds(5)) || ctx.Done());
    if (tick.index() == 1 || ctx.IsDone()) co_return;
    // The strong reference lasts for one pass and is dropped before the next sleep. It is declared
    // before the lock guard so that the mutex is unlocked before its owner can be destroyed.
    auto s = weak.lock();
    if (!s) co_return;
    // Nothing below may co_await: this thread mutex is held to the end of the pass.
    std::lock_guard lk(s->mu);
    for (auto& t : s->queued) s->list.push_back({std::move(t.session), t.expiryDate + ttl});
    s->queued.clear();
    std::vector<Scavenge::Entry> kept;
    const auto now = ProcessClock().Mono();
    for (auto& e : s->list) {
      if (e.session->IsClosed()) {
        log::Debugln("scavenger: session normally closed: {}", e.session->RemoteAddr().String());
      } else if (e.deadline < now) {
        (void)e.session->Close();
        log::Debugln("scavenger: session closed due to ttl: {}", e.session->RemoteAddr().String());
      } else {
        kept.push_back(std::move(e));
      }
    }
    s->list.swap(kept);
  }
}

}  // namespace

// Until NewSession takes over the dialed connection, each failure path has to close it by hand;
// that is why the smux config is verified first.
Task<Result<smux::SessionPtr>> Client::createConn(Context ctx, const DialFunc& dial) {
  auto d = co_await dial(ctx);
  if (!d) co_return Fail(d.error());
  auto o = MakeSessionOptions(config_, block_, conversationId());
  if (!o) {
    (void)d->first->Close();
    co_return Fail(o.error());
  }
  auto smuxConfig = SmuxConfig(config_);
  if (auto v = smux::VerifyConfig(smuxConfig); !v) {
    (void)d->first->Close();
    co_return Fail(v.error());
  }
  NetConnPtr carrier = NewSession(std::move(d->first), std::move(d->second), std::move(*o));
  if (!config_.NoComp) carrier = std::make_unique<CompStream>(std::move(carrier));
  auto session = smux::Client(std::move(carrier), smuxConfig);
  if (!session) co_return Fail(session.error());
  co_return std::move(*session);
}

Task<Result<NetConnPtr>> Client::OpenStream(Context ctx, DialFunc dial) {
  co_await QuietCancellation();
  // The copy keeps State alive across suspensions, but config_ and block_ are still read through
  // this, so the Client itself must outlive the dial.
  auto s = s_;
  {
    const bool locked = co_await s->turn.Lock();
    if (!locked) co_return Fail(errors::Canceled());
  }
  smux::SessionPtr session;
  {
    // Adopts the lock taken above and releases it at the end of this block, also on the failing
    // return.
    AsyncMutex::Guard turn(&s->turn);
    if (!s->started) {
      s->started = true;
      s->numconn = uint16_t(config_.Conn);
      s->muxes.assign(s->numconn, timedSession{});
      s->rr = 0;
      if (config_.AutoExpire > 0) {
        asio::co_spawn(DefaultRuntime().executor(),
                       scavenger(s->scavenge, s->ctx, std::chrono::seconds(config_.ScavengeTTL)), logOnError);
      }
    }
    // With three slots, successful calls use 0, 1, 2, 0 and so on.
    const uint16_t i = uint16_t(s->rr % s->numconn);
    auto& slot = s->muxes[i];
    const auto now = ProcessClock().Mono();
    // Expiry only stops reuse. The replaced session is not closed here, so its streams can go on
    // until the scavenger's deadline.
    const bool renew = !slot.session || slot.session->IsClosed() || (config_.AutoExpire > 0 && now > slot.expiryDate);
    if (renew) {
      // The turn stays held while dialing, so concurrent callers wait, rather than dialing the
      // same slot twice.
      auto made = co_await createConn(ctx, dial);
      if (!made) co_return Fail(made.error());  // rr stays: the next call retries this slot
      slot.session = std::move(*made);
      slot.expiryDate = ProcessClock().Mono() + std::chrono::seconds(config_.AutoExpire);
      if (config_.AutoExpire > 0) {
        std::lock_guard lk(s->scavenge->mu);
        // Queued at creation, not at replacement, and as a copy: slot and scavenger each hold a
        // handle.
        s->scavenge->queued.push_back(slot);
      }
    }
    ++s->rr;
    session = slot.session;
  }
  // Runs after the turn is released, so a slow stream opening does not hold up other callers; the
  // local handle keeps the session even if its slot is renewed meanwhile.
  co_return co_await session->OpenStream();
}

}  // namespace lunvo::transport::kcptun
