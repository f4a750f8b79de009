// An annotated mutex, so that clang can check which fields it guards. It is a
// BasicLockable, so std::condition_variable_any waits on it directly.
//
// Not recursive: a thread never takes a mutex it holds. What a mutex guards
// is marked on the fields beside it (RP_GUARDED_BY) or said there; the order
// in which locks are taken is said at the top of channel.h and transport.h,
// and log.h's lock is taken last.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cassert>

#include "rpc/base/thread_annotations.h"

namespace reedrpc {

// Adaptive: a thread that finds it held spins briefly before it sleeps,
// since the sections it guards are short; a call and the connection's I/O
// thread meet on it on every call.
class RP_CAPABILITY("mutex") Mutex {
 public:
  Mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~Mutex() { pthread_mutex_destroy(&mu_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() RP_ACQUIRE() {
    pthread_mutex_lock(&mu_);
#ifndef NDEBUG
    owner_.store(pthread_self(), std::memory_order_relaxed);
#endif
  }
  void unlock() RP_RELEASE() {
#ifndef NDEBUG
    owner_.store(pthread_t{}, std::memory_order_relaxed);
#endif
    pthread_mutex_unlock(&mu_);
  }
  // Checks, in builds with assertions, that the calling thread holds the
  // mutex: a function that drops and retakes it says so, and asserts it.
  void AssertHeld() const RP_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self()));
#endif
  }

 private:
  pthread_mutex_t mu_;
#ifndef NDEBUG
  std::atomic<pthread_t> owner_{};
#endif
};

class RP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) RP_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RP_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The underlying mutex, for condition_variable_any::wait*.
  Mutex& mutex() { return mu_; }

 private:
  Mutex& mu_;
};

}  // namespace reedrpc
