// An annotated mutex, so that clang can check which fields it guards. It is a
// BasicLockable, so std::condition_variable_any waits on it directly.
#pragma once

#include <mutex>

#include "rpc/base/thread_annotations.h"

namespace reedrpc {

class RP_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() RP_ACQUIRE() { mu_.lock(); }
  void unlock() RP_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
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
