// Diagnostic lines of the runtime, on standard error only.
//
// Three variables, read once at the first use:
//   REEDRPC_LOG_SEVERITY   "" or unset, "ERROR"/"error": errors only;
//                          "WARNING"/"warning": warnings and errors;
//                          "INFO"/"info": everything; any other value: nothing.
//   REEDRPC_LOG_VERBOSITY  a whole number (0 when unset or not a number);
//                          informational lines of level 2 need 2 or more.
//   REEDRPC_LOG_FORMAT     "json" in any case: one JSON object per line.
// Thread-safe; each line is written with one write.
//
// Lock: one process-wide mutex guards the queue of lines (log.cc). Write and
// FlushDeferred take it for a moment and never hold it while they write, so
// it is the last lock in any order: a line may be formed under any other.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace reedrpc::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

struct Config {
  int min_severity;   // lines below it are dropped; 4 drops everything
  int64_t verbosity;  // 0 unless the variable is a decimal number that fits 64 bits
  bool json;
};

// Reads the three variables from the given getter (tests pass their own).
Config ParseConfig(const char* (*getenv_fn)(const char*));
// The line as written, without the trailing newline.
std::string FormatLine(const Config& config, Severity severity, std::string_view component,
                       std::string_view message);

bool Enabled(Severity severity, int level = 0);
void Write(Severity severity, std::string_view component, std::string_view message, int level = 0);

// Every line is stamped when it is formed and joins one process-wide queue
// in that order; the queue is written out in order by whichever thread
// flushes it, one at a time, so the lines on standard error are in the order
// of their events whichever threads formed them.
//
// Holds back the lines this thread forms while it lives: they wait in the
// queue, and the outermost scope's end writes it. Declared just before a
// lock is taken, it makes the lines formed under the lock go out as soon as
// the lock is released, so that a standard error nobody reads never stalls
// the threads that wait for the lock.
class DeferLines {
 public:
  DeferLines();
  ~DeferLines();
  DeferLines(const DeferLines&) = delete;
  DeferLines& operator=(const DeferLines&) = delete;
};
// Inside DeferLines, a stretch where this thread holds no lock (a thread
// that keeps a lock across a loop and releases it to do slow work): the
// queue is written when it starts, and each line formed in it at once.
class UndeferLines {
 public:
  UndeferLines();
  ~UndeferLines();
  UndeferLines(const UndeferLines&) = delete;
  UndeferLines& operator=(const UndeferLines&) = delete;

 private:
  int depth_;
};
// Writes the queued lines now; only with no lock held.
void FlushDeferred();
// Whether lines wait in the queue.
bool HaveDeferred();

// For tests: where the lines go, what stamps them and which pass, in place
// of standard error, the system clock and the environment. Installed while
// no other thread forms lines; nullptr restores the defaults.
struct TestHooks {
  Config config;
  std::function<void(std::string_view lines)> sink;  // whole lines, each with its newline
  std::function<std::time_t()> now;
};
void SetTestHooks(const TestHooks* hooks);

inline void Info(std::string_view component, std::string_view message, int level = 0) {
  Write(Severity::kInfo, component, message, level);
}
inline void Warning(std::string_view component, std::string_view message) {
  Write(Severity::kWarning, component, message);
}
inline void Error(std::string_view component, std::string_view message) {
  Write(Severity::kError, component, message);
}

}  // namespace reedrpc::log
