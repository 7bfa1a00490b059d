#pragma once
// The engine's channel: a thread-safe queue of messages (error_code, Ts...) with a fixed capacity,
// awaited like any Asio operation. Its interface is the one of Asio's concurrent_channel
// (try_send, async_send, async_receive, try_receive, close, cancel, reset, is_open, ready), which
// the engine used before; it exists because Boost 1.81's channel loses its buffer after one
// cancelled receive: cancelling a receive that waits on an empty buffered channel leaves the
// channel refusing try_send (as if it had no capacity) until the next receive starts, so a
// message sent in between from another thread is dropped.
//
// Semantics:
// - A message goes to the oldest waiting receiver, else into the buffer while it has room; a
//   send that finds neither waits (async_send) or fails (try_send gives false).
// - A receive takes the oldest buffered message (and moves the oldest waiting sender's message
//   into the freed place), else the oldest waiting sender's message, else waits.
// - close(): waiting receivers and senders complete with experimental::error::channel_closed,
//   buffered messages are dropped, and every later operation fails the same way; reset() opens
//   the channel again, empty.
// - cancel(), or the cancellation of one operation through its cancellation slot, completes the
//   waiting operation(s) with experimental::error::channel_cancelled; the buffer and the channel
//   stay as they were.
// - Completions go to the handler's associated executor (the channel's executor when it has
//   none), never run inside the call that caused them. They are deferred, as continuations of
//   the caller: called from an io thread, the woken side runs on that same thread once the
//   current step ends, rather than waking another thread to take it (a hand-off between two
//   tasks then costs no futex wake and no switch of core). Called from any other thread, they
//   are posted.
// - Waiting operations go with the io_context their handler runs on, as Asio's own operations
//   do: when it shuts down (a runtime destroyed), they are destroyed unrun, and with them the
//   coroutines that await them. Left waiting, such a coroutine would hold the channel and
//   everything in its frame for good, a context callback or a timer of a runtime still running
//   among them.

#include <cstdint>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace lunvo {

namespace detail {

// A first-in first-out queue that holds no memory while it has never been used: a std::deque
// allocates its map and a 512-byte block when it is made, which three queues per channel, and
// a few channels per connection, turned into kilobytes for every idle connection.
template <typename T>
class Fifo {
public:
  using iterator = typename std::vector<T>::iterator;
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    ++head_;
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
      // Taken items are dropped in bulk, so a long queue costs O(1) per item.
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
  }
  void erase(iterator it) {
    items_.erase(it);
    if (head_ == items_.size()) clear();
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  void swap(Fifo& o) noexcept {
    items_.swap(o.items_);
    std::swap(head_, o.head_);
  }

private:
  std::vector<T> items_;
  size_t head_ = 0;  // items before it have been taken
};

// What the shutdown of an io_context asks of the channels that have had an operation wait for
// it: destroy, unrun, the operations still waiting whose handler runs there.
struct ChannelWaits {
  virtual ~ChannelWaits() = default;
  virtual void abandon(const boost::asio::execution_context* ctx) = 0;
};

// The channels that have had an operation wait for one io_context. Shared by the io_context's
// service and those channels, so that either may go first.
struct ChannelRegistry {
  std::mutex mu;
  std::unordered_map<ChannelWaits*, std::weak_ptr<ChannelWaits>> live;  // guarded by mu
};

class ChannelShutdown final : public boost::asio::execution_context::service {
public:
  using key_type = ChannelShutdown;
  static inline boost::asio::execution_context::id id;
  explicit ChannelShutdown(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), registry_(std::make_shared<ChannelRegistry>()) {}
  const std::shared_ptr<ChannelRegistry>& registry() const { return registry_; }

private:
  void shutdown() override {
    // Taken out first: destroying an operation may destroy channels, which leave the registry.
    std::vector<std::shared_ptr<ChannelWaits>> channels;
    {
      std::lock_guard lk(registry_->mu);
      channels.reserve(registry_->live.size());
      for (auto& [raw, weak] : registry_->live) {
        if (auto c = weak.lock()) channels.push_back(std::move(c));
      }
    }
    for (auto& c : channels) c->abandon(&context());
  }
  std::shared_ptr<ChannelRegistry> registry_;
};

template <typename... Ts>
class ChannelState : public std::enable_shared_from_this<ChannelState<Ts...>>, public ChannelWaits {
public:
  using error_code = boost::system::error_code;
  using executor_type = boost::asio::any_io_executor;
  // The sender's error code travels with its values, as in Asio's channel.
  using Message = std::tuple<error_code, Ts...>;

  ChannelState(executor_type ex, size_t capacity) : ex_(std::move(ex)), capacity_(capacity) {}
  ~ChannelState() override {
    for (auto& [ctx, reg] : registries_) {
      std::lock_guard lk(reg->mu);
      reg->live.erase(this);
    }
  }

  // A waiting operation, type-erased. complete() hands the result to the handler's executor.
  struct ReceiveOp {
    uint64_t key = 0;
    virtual ~ReceiveOp() = default;
    virtual void complete(Message m) = 0;
    virtual boost::asio::execution_context& handlerContext() const = 0;  // where the handler runs
  };
  struct SendOp {
    uint64_t key = 0;
    Message message;
    virtual ~SendOp() = default;
    virtual void complete(error_code ec) = 0;
    virtual boost::asio::execution_context& handlerContext() const = 0;  // where the handler runs
  };

  template <typename Handler>
  struct ReceiveOpImpl final : ReceiveOp {
    ReceiveOpImpl(Handler&& h, const executor_type& fallback)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    boost::asio::execution_context& handlerContext() const override {
      return boost::asio::query(work, boost::asio::execution::context);
    }
    void complete(Message m) override {
      auto ex = work;
      boost::asio::defer(ex, [h = std::move(handler), m = std::move(m)]() mutable {
        std::apply([&](auto&&... vs) { std::move(h)(std::move(vs)...); }, std::move(m));
      });
    }
    Handler handler;
    decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler, executor_type>>(),
                                 boost::asio::execution::outstanding_work.tracked)) work;
  };

  template <typename Handler>
  struct SendOpImpl final : SendOp {
    SendOpImpl(Handler&& h, const executor_type& fallback)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    boost::asio::execution_context& handlerContext() const override {
      return boost::asio::query(work, boost::asio::execution::context);
    }
    void complete(error_code ec) override {
      auto ex = work;
      boost::asio::defer(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler, executor_type>>(),
                                 boost::asio::execution::outstanding_work.tracked)) work;
  };

  const executor_type& executor() const { return ex_; }

  bool is_open() const {
    std::lock_guard lk(mu_);
    return open_;
  }

  bool ready() const {
    std::lock_guard lk(mu_);
    return !buffer_.empty() || !senders_.empty();
  }

  bool try_send(Message m) {
    std::unique_ptr<ReceiveOp> receiver;
    {
      std::lock_guard lk(mu_);
      if (!open_) return false;
      if (!receivers_.empty()) {
        receiver = std::move(receivers_.front());
        receivers_.pop_front();
      } else if (buffer_.size() < capacity_) {
        buffer_.push_back(std::move(m));
        return true;
      } else {
        return false;
      }
    }
    receiver->complete(std::move(m));
    return true;
  }

  template <typename Handler>
  void start_send(Message m, Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto op = std::make_unique<SendOpImpl<std::decay_t<Handler>>>(std::move(handler), ex_);
    std::unique_ptr<ReceiveOp> receiver;
    {
      std::lock_guard lk(mu_);
      if (!open_) {
        op->complete(boost::asio::experimental::error::channel_closed);
        return;
      }
      if (!receivers_.empty()) {
        receiver = std::move(receivers_.front());
        receivers_.pop_front();
      } else if (buffer_.size() < capacity_) {
        buffer_.push_back(std::move(m));
        op->complete(error_code{});
        return;
      } else {
        op->key = ++nextKey_;
        op->message = std::move(m);
        registerLocked(op->handlerContext());
        if (slot.is_connected()) {
          slot.assign([weak = this->weak_from_this(), key = op->key](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancelSend(key);
          });
        }
        senders_.push_back(std::move(op));
        return;
      }
    }
    receiver->complete(std::move(m));
    op->complete(error_code{});
  }

  template <typename Handler>
  void start_receive(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto op = std::make_unique<ReceiveOpImpl<std::decay_t<Handler>>>(std::move(handler), ex_);
    std::unique_ptr<SendOp> sender;
    Message m;
    {
      std::lock_guard lk(mu_);
      if (!takeLocked(m, sender)) {
        if (!open_) {
          op->complete(Message{boost::asio::experimental::error::channel_closed, Ts{}...});
          return;
        }
        op->key = ++nextKey_;
        registerLocked(op->handlerContext());
        if (slot.is_connected()) {
          slot.assign([weak = this->weak_from_this(), key = op->key](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancelReceive(key);
          });
        }
        receivers_.push_back(std::move(op));
        return;
      }
    }
    if (sender) sender->complete(error_code{});
    op->complete(std::move(m));
  }

  template <typename F>
  bool try_receive(F&& f) {
    std::unique_ptr<SendOp> sender;
    Message m;
    {
      std::lock_guard lk(mu_);
      if (!takeLocked(m, sender)) return false;
    }
    if (sender) sender->complete(error_code{});
    std::apply([&](auto&&... vs) { std::forward<F>(f)(std::move(vs)...); }, std::move(m));
    return true;
  }

  void close() {
    Fifo<std::unique_ptr<ReceiveOp>> receivers;
    Fifo<std::unique_ptr<SendOp>> senders;
    {
      std::lock_guard lk(mu_);
      open_ = false;
      buffer_.clear();
      receivers.swap(receivers_);
      senders.swap(senders_);
    }
    for (auto& r : receivers) r->complete(Message{boost::asio::experimental::error::channel_closed, Ts{}...});
    for (auto& s : senders) s->complete(boost::asio::experimental::error::channel_closed);
  }

  void cancel() {
    Fifo<std::unique_ptr<ReceiveOp>> receivers;
    Fifo<std::unique_ptr<SendOp>> senders;
    {
      std::lock_guard lk(mu_);
      receivers.swap(receivers_);
      senders.swap(senders_);
    }
    for (auto& r : receivers) r->complete(Message{boost::asio::experimental::error::channel_cancelled, Ts{}...});
    for (auto& s : senders) s->complete(boost::asio::experimental::error::channel_cancelled);
  }

  void reset() {
    cancel();
    std::lock_guard lk(mu_);
    buffer_.clear();
    open_ = true;
  }

  void abandon(const boost::asio::execution_context* ctx) override {
    Fifo<std::unique_ptr<ReceiveOp>> receivers;
    Fifo<std::unique_ptr<SendOp>> senders;
    {
      std::lock_guard lk(mu_);
      receivers = takeWaitingFor(receivers_, ctx);
      senders = takeWaitingFor(senders_, ctx);
    }
    // Destroyed here, unlocked: the coroutines they hold may use this channel as they go.
  }

private:
  // Takes out of q, in order, the operations whose handler runs on ctx; the others stay.
  template <typename Op>
  static Fifo<Op> takeWaitingFor(Fifo<Op>& q, const boost::asio::execution_context* ctx) {
    Fifo<Op> taken, kept;
    for (auto& op : q) (&op->handlerContext() == ctx ? taken : kept).push_back(std::move(op));
    q.swap(kept);
    return taken;
  }

  // Makes the shutdown of ctx reach this channel's waiting operations; once per io_context.
  void registerLocked(boost::asio::execution_context& ctx) {
    for (auto& [c, reg] : registries_) {
      if (c == &ctx) return;
    }
    auto& svc = boost::asio::use_service<ChannelShutdown>(ctx);
    const auto& reg = svc.registry();
    {
      std::lock_guard lk(reg->mu);
      reg->live.emplace(static_cast<ChannelWaits*>(this),
                        std::weak_ptr<ChannelWaits>(std::static_pointer_cast<ChannelWaits>(this->shared_from_this())));
    }
    registries_.emplace_back(&ctx, reg);
  }

  // Takes the next message, if any; a sender whose message moved into the buffer (or was taken
  // directly) is given back to be completed outside the lock.
  bool takeLocked(Message& m, std::unique_ptr<SendOp>& sender) {
    if (!buffer_.empty()) {
      m = std::move(buffer_.front());
      buffer_.pop_front();
      if (!senders_.empty()) {
        sender = std::move(senders_.front());
        senders_.pop_front();
        buffer_.push_back(std::move(sender->message));
      }
      return true;
    }
    if (!senders_.empty()) {
      sender = std::move(senders_.front());
      senders_.pop_front();
      m = std::move(sender->message);
      return true;
    }
    return false;
  }

  void cancelReceive(uint64_t key) {
    std::unique_ptr<ReceiveOp> op;
    {
      std::lock_guard lk(mu_);
      for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
        if ((*it)->key == key) {
          op = std::move(*it);
          receivers_.erase(it);
          break;
        }
      }
    }
    if (op) op->complete(Message{boost::asio::experimental::error::channel_cancelled, Ts{}...});
  }

  void cancelSend(uint64_t key) {
    std::unique_ptr<SendOp> op;
    {
      std::lock_guard lk(mu_);
      for (auto it = senders_.begin(); it != senders_.end(); ++it) {
        if ((*it)->key == key) {
          op = std::move(*it);
          senders_.erase(it);
          break;
        }
      }
    }
    if (op) op->complete(boost::asio::experimental::error::channel_cancelled);
  }

  const executor_type ex_;
  const size_t capacity_;
  mutable std::mutex mu_;
  bool open_ = true;                                // guarded by mu_
  uint64_t nextKey_ = 0;                            // guarded by mu_
  Fifo<Message> buffer_;                        // guarded by mu_
  Fifo<std::unique_ptr<ReceiveOp>> receivers_;  // guarded by mu_
  Fifo<std::unique_ptr<SendOp>> senders_;       // guarded by mu_
  // The io_contexts whose shutdown reaches this channel; rarely more than one.
  std::vector<std::pair<boost::asio::execution_context*, std::shared_ptr<ChannelRegistry>>>
      registries_;  // guarded by mu_
};

}  // namespace detail

// A channel of (error_code, Ts...) messages; see the top of this file.
template <typename... Ts>
class BasicChannel {
  using State = detail::ChannelState<Ts...>;

public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  explicit BasicChannel(executor_type ex, size_t capacity = 0)
      : state_(std::make_shared<State>(std::move(ex), capacity)) {}
  ~BasicChannel() {
    // Waiting operations end as cancelled, so no coroutine waits forever on a channel gone.
    if (state_) state_->cancel();
  }
  BasicChannel(const BasicChannel&) = delete;
  BasicChannel& operator=(const BasicChannel&) = delete;

  executor_type get_executor() const { return state_->executor(); }
  bool is_open() const { return state_->is_open(); }
  bool ready() const { return state_->ready(); }
  void close() { state_->close(); }
  void cancel() { state_->cancel(); }
  void reset() { state_->reset(); }

  template <typename... Args>
  bool try_send(error_code ec, Args&&... args) {
    return state_->try_send(typename State::Message(ec, std::forward<Args>(args)...));
  }

  template <typename F>
  bool try_receive(F&& f) {
    return state_->try_receive(std::forward<F>(f));
  }

  template <typename Token>
  auto async_send(error_code ec, Ts... values, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<State> st, typename State::Message m) {
          st->start_send(std::move(m), std::move(handler));
        },
        token, state_, typename State::Message(ec, std::move(values)...));
  }

  template <typename Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, Ts...)>(
        [](auto handler, std::shared_ptr<State> st) { st->start_receive(std::move(handler)); }, token, state_);
  }

private:
  std::shared_ptr<State> state_;
};

}  // namespace lunvo
