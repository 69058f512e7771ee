// Signals and slots. A signal calls the member functions connected to it in
// connection order; a receiver derives from sigslot::has_slots<>. Each side
// tracks the other, so whichever is destroyed first disconnects cleanly.
//
// Two kinds: sigslot::single_threaded takes no lock; sigslot::mutex_guarded
// holds its own mutex for a whole emission and for connection changes. A
// handler must not emit the guarded signal that is calling it.
#ifndef FOUNDATION_RTC_BASE_SIGSLOT_H_
#define FOUNDATION_RTC_BASE_SIGSLOT_H_

#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <utility>

namespace sigslot {

class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

// The mutex is recursive so that a handler may disconnect receivers (itself
// included) from the signal that is calling it.
class mutex_guarded {
 public:
  mutex_guarded() = default;
  mutex_guarded(const mutex_guarded&) {}
  mutex_guarded& operator=(const mutex_guarded&) { return *this; }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

template <class Policy>
class lock_block {
 public:
  explicit lock_block(Policy* policy) : policy_(policy) { policy_->lock(); }
  ~lock_block() { policy_->unlock(); }
  lock_block(const lock_block&) = delete;
  lock_block& operator=(const lock_block&) = delete;

 private:
  Policy* policy_;
};

class has_slots_interface;

// What a receiver needs of a signal, reached through plain function pointers.
class _signal_base_interface {
 public:
  void slot_disconnect(has_slots_interface* receiver) { slot_disconnect_(this, receiver); }
  void slot_duplicate(const has_slots_interface* old_receiver, has_slots_interface* new_receiver) {
    slot_duplicate_(this, old_receiver, new_receiver);
  }

 protected:
  using slot_disconnect_t = void (*)(_signal_base_interface*, has_slots_interface*);
  using slot_duplicate_t = void (*)(_signal_base_interface*, const has_slots_interface*,
                                    has_slots_interface*);

  _signal_base_interface(slot_disconnect_t disconnect, slot_duplicate_t duplicate)
      : slot_disconnect_(disconnect), slot_duplicate_(duplicate) {}
  ~_signal_base_interface() = default;

 private:
  slot_disconnect_t slot_disconnect_;
  slot_duplicate_t slot_duplicate_;
};

// What a signal needs of a receiver.
class has_slots_interface {
 public:
  void signal_connect(_signal_base_interface* sender) { signal_connect_(this, sender); }
  void signal_disconnect(_signal_base_interface* sender) { signal_disconnect_(this, sender); }
  void disconnect_all() { disconnect_all_(this); }

 protected:
  using signal_connect_t = void (*)(has_slots_interface*, _signal_base_interface*);
  using signal_disconnect_t = void (*)(has_slots_interface*, _signal_base_interface*);
  using disconnect_all_t = void (*)(has_slots_interface*);

  has_slots_interface(signal_connect_t connect, signal_disconnect_t disconnect,
                      disconnect_all_t disconnect_all)
      : signal_connect_(connect), signal_disconnect_(disconnect), disconnect_all_(disconnect_all) {}
  virtual ~has_slots_interface() = default;

 private:
  signal_connect_t signal_connect_;
  signal_disconnect_t signal_disconnect_;
  disconnect_all_t disconnect_all_;
};

// One connection: a typed trampoline, the receiver and its member function.
class _opaque_connection {
 public:
  template <typename DestType, typename... Args>
  _opaque_connection(DestType* dest, void (DestType::*method)(Args...))
      : emitter_(reinterpret_cast<void (*)()>(&_opaque_connection::emitter<DestType, Args...>)),
        dest_(dest) {
    static_assert(sizeof(method) <= sizeof(method_), "member function pointer too large");
    std::memset(method_, 0, sizeof(method_));
    std::memcpy(method_, &method, sizeof(method));
  }

  // The same connection for another receiver of the same type.
  _opaque_connection duplicate(has_slots_interface* new_dest) const {
    _opaque_connection copy = *this;
    copy.dest_ = new_dest;
    return copy;
  }

  has_slots_interface* getdest() const { return dest_; }

  template <typename... Args>
  void emit(Args... args) const {
    auto fn = reinterpret_cast<void (*)(const _opaque_connection*, Args...)>(emitter_);
    fn(this, args...);
  }

 private:
  template <typename DestType, typename... Args>
  static void emitter(const _opaque_connection* self, Args... args) {
    void (DestType::*method)(Args...);
    std::memcpy(&method, self->method_, sizeof(method));
    (static_cast<DestType*>(self->dest_)->*method)(args...);
  }

  struct unknown_class;
  void (*emitter_)();
  has_slots_interface* dest_;
  alignas(void*) unsigned char method_[sizeof(void (unknown_class::*)())];
};

template <class Policy>
class _signal_base : public _signal_base_interface, public Policy {
 public:
  // Removes every connection; each receiver forgets this signal.
  void disconnect_all() {
    lock_block<Policy> lock(this);
    while (!connections_.empty()) {
      has_slots_interface* dest = connections_.front().getdest();
      connections_.pop_front();
      dest->signal_disconnect(static_cast<_signal_base_interface*>(this));
    }
    current_ = connections_.end();
  }

  // Removes every connection to receiver; it forgets this signal.
  void disconnect(has_slots_interface* receiver) {
    bool found = false;
    {
      lock_block<Policy> lock(this);
      found = remove_connections(receiver);
    }
    if (found) receiver->signal_disconnect(static_cast<_signal_base_interface*>(this));
  }

  bool is_empty() {
    lock_block<Policy> lock(this);
    return connections_.empty();
  }

  bool connected(const has_slots_interface* receiver) {
    lock_block<Policy> lock(this);
    for (const auto& c : connections_) {
      if (c.getdest() == receiver) return true;
    }
    return false;
  }

 protected:
  using connections_list = std::list<_opaque_connection>;

  _signal_base() : _signal_base_interface(&do_slot_disconnect, &do_slot_duplicate) {
    current_ = connections_.end();
  }
  ~_signal_base() { disconnect_all(); }

  _signal_base(const _signal_base&) = delete;
  _signal_base& operator=(const _signal_base&) = delete;

  // Erases the receiver's connections, keeping an emission's next node valid.
  bool remove_connections(const has_slots_interface* receiver) {
    bool found = false;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->getdest() == receiver) {
        if (it == current_) ++current_;
        it = connections_.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    return found;
  }

  connections_list connections_;
  typename connections_list::iterator current_;

 private:
  static void do_slot_disconnect(_signal_base_interface* p, has_slots_interface* receiver) {
    auto* self = static_cast<_signal_base*>(p);
    lock_block<Policy> lock(self);
    self->remove_connections(receiver);
  }

  static void do_slot_duplicate(_signal_base_interface* p, const has_slots_interface* old_receiver,
                                has_slots_interface* new_receiver) {
    auto* self = static_cast<_signal_base*>(p);
    lock_block<Policy> lock(self);
    // Only the connections present now; the appended copies are not revisited.
    auto end = self->connections_.end();
    size_t n = self->connections_.size();
    auto it = self->connections_.begin();
    for (size_t i = 0; i < n && it != end; ++i, ++it) {
      if (it->getdest() == old_receiver) {
        self->connections_.push_back(it->duplicate(new_receiver));
      }
    }
  }
};

// The sender set itself is not guarded: receivers connect and are destroyed
// on their owning thread.
template <class Policy = single_threaded>
class has_slots : public has_slots_interface, public Policy {
 public:
  has_slots() : has_slots_interface(&do_signal_connect, &do_signal_disconnect, &do_disconnect_all) {}

  // A copy is connected to every signal the original is connected to.
  has_slots(const has_slots& other)
      : has_slots_interface(&do_signal_connect, &do_signal_disconnect, &do_disconnect_all),
        Policy(other) {
    for (_signal_base_interface* sender : other.senders_) {
      sender->slot_duplicate(&other, this);
      senders_.insert(sender);
    }
  }
  has_slots& operator=(const has_slots&) = delete;

  ~has_slots() override { disconnect_all(); }

  // Number of signals this receiver is connected to.
  size_t connected_signal_count() const { return senders_.size(); }

 private:
  static void do_signal_connect(has_slots_interface* p, _signal_base_interface* sender) {
    static_cast<has_slots*>(p)->senders_.insert(sender);
  }

  static void do_signal_disconnect(has_slots_interface* p, _signal_base_interface* sender) {
    static_cast<has_slots*>(p)->senders_.erase(sender);
  }

  static void do_disconnect_all(has_slots_interface* p) {
    auto* self = static_cast<has_slots*>(p);
    while (!self->senders_.empty()) {
      std::set<_signal_base_interface*> senders;
      senders.swap(self->senders_);
      for (_signal_base_interface* sender : senders) sender->slot_disconnect(p);
    }
  }

  std::set<_signal_base_interface*> senders_;
};

template <class Policy, typename... Args>
class signal_with_thread_policy : public _signal_base<Policy> {
 public:
  signal_with_thread_policy() = default;

  template <class DestType>
  void connect(DestType* receiver, void (DestType::*method)(Args...)) {
    {
      lock_block<Policy> lock(this);
      this->connections_.push_back(_opaque_connection(receiver, method));
    }
    receiver->signal_connect(static_cast<_signal_base_interface*>(this));
  }

  // Calls every connection in order. The next node is fixed before each call,
  // so a handler may disconnect itself or others.
  void emit(Args... args) {
    lock_block<Policy> lock(this);
    this->current_ = this->connections_.begin();
    while (this->current_ != this->connections_.end()) {
      auto it = this->current_;
      ++this->current_;
      it->template emit<Args...>(args...);
    }
  }

  void operator()(Args... args) { emit(args...); }
};

template <typename... Args>
using signal = signal_with_thread_policy<single_threaded, Args...>;

template <class Policy = single_threaded>
using signal0 = signal_with_thread_policy<Policy>;

template <typename A1, class Policy = single_threaded>
using signal1 = signal_with_thread_policy<Policy, A1>;

template <typename A1, typename A2, class Policy = single_threaded>
using signal2 = signal_with_thread_policy<Policy, A1, A2>;

}  // namespace sigslot

#endif  // FOUNDATION_RTC_BASE_SIGSLOT_H_
