// Reading the log variables, forming a line, and the process-wide queue
// that writes the lines out in the order they were formed.
#include "rpc/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace reedrpc::log {
namespace {

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kInfo:
      return "INFO";
    case Severity::kWarning:
      return "WARNING";
    case Severity::kError:
      return "ERROR";
    case Severity::kFatal:
      return "FATAL";
  }
  return "INFO";
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// An optional sign and decimal digits, in 64 bits; anything else gives 0.
int64_t ParseVerbosity(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (value > (limit - digit) / 10) return 0;  // too large for 64 bits
    value = value * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

const char* SystemGetenv(const char* name) { return std::getenv(name); }

std::atomic<const TestHooks*> g_hooks{nullptr};

// The environment is read once; installed test hooks stand in for it.
const Config& Current() {
  static const Config config = ParseConfig(SystemGetenv);
  const TestHooks* hooks = g_hooks.load(std::memory_order_acquire);
  return hooks ? hooks->config : config;
}

std::time_t Now() {
  const TestHooks* hooks = g_hooks.load(std::memory_order_acquire);
  return hooks && hooks->now ? hooks->now() : std::time(nullptr);
}

// Text: "YYYY/MM/DD HH:MM:SS SEVERITY: [component] message", in local time.
// JSON: the same "[component] message" as "message", beside "severity".
std::string FormatAt(const Config& config, Severity severity, std::string_view component,
                     std::string_view message, std::time_t now) {
  std::string text = "[" + std::string(component) + "] " + std::string(message);
  if (config.json) {
    return "{\"message\":" + JsonString(text) + ",\"severity\":\"" + SeverityName(severity) + "\"}";
  }
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(stamp) + " " + SeverityName(severity) + ": " + text;
}

}  // namespace

Config ParseConfig(const char* (*getenv_fn)(const char*)) {
  Config c{static_cast<int>(Severity::kError), 0, false};
  const char* sev = getenv_fn("REEDRPC_LOG_SEVERITY");
  std::string_view s = sev ? sev : "";
  if (s.empty() || s == "ERROR" || s == "error") {
    c.min_severity = static_cast<int>(Severity::kError);
  } else if (s == "WARNING" || s == "warning") {
    c.min_severity = static_cast<int>(Severity::kWarning);
  } else if (s == "INFO" || s == "info") {
    c.min_severity = static_cast<int>(Severity::kInfo);
  } else {
    c.min_severity = 4;  // an unknown value silences everything
  }
  if (const char* v = getenv_fn("REEDRPC_LOG_VERBOSITY")) c.verbosity = ParseVerbosity(v);
  if (const char* f = getenv_fn("REEDRPC_LOG_FORMAT")) {
    std::string lower;
    for (const char* p = f; *p; ++p) {
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    }
    c.json = lower == "json";
  }
  return c;
}

std::string FormatLine(const Config& config, Severity severity, std::string_view component,
                       std::string_view message) {
  return FormatAt(config, severity, component, message, Now());
}

// Informational lines of level 0 and 1 need no verbosity; level 2 and up
// need at least their level.
bool Enabled(Severity severity, int level) {
  const Config& c = Current();
  if (static_cast<int>(severity) < c.min_severity) return false;
  return severity != Severity::kInfo || level <= 1 || c.verbosity >= level;
}

namespace {

// How many DeferLines scopes this thread is in, less the UndeferLines ones.
thread_local int t_depth = 0;

// The lines formed and not yet written, in the order they were formed. The
// mutex is taken for nothing else and never while writing.
struct Queue {
  std::mutex mu;
  std::string lines;
  bool writing = false;  // a thread is writing; it takes what is queued meanwhile
  std::atomic<bool> pending{false};
};

Queue& TheQueue() {
  static Queue* queue = new Queue;  // threads may still write as the process exits
  return *queue;
}

void WriteOut(const std::string& text) {
  const TestHooks* hooks = g_hooks.load(std::memory_order_acquire);
  if (hooks && hooks->sink) {
    hooks->sink(text);
    return;
  }
  ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;  // nothing useful to do when standard error is gone
}

}  // namespace

DeferLines::DeferLines() { ++t_depth; }

DeferLines::~DeferLines() {
  if (--t_depth == 0) FlushDeferred();
}

UndeferLines::UndeferLines() : depth_(t_depth) {
  t_depth = 0;
  FlushDeferred();
}

UndeferLines::~UndeferLines() { t_depth = depth_; }

bool HaveDeferred() { return TheQueue().pending.load(std::memory_order_acquire); }

// One thread writes at a time, with the mutex released; what is queued while
// it writes it takes in its next turn, so the order holds and no other
// thread waits for standard error.
void FlushDeferred() {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> lock(q.mu);
  if (q.writing) return;
  q.writing = true;
  while (!q.lines.empty()) {
    std::string lines;
    lines.swap(q.lines);
    q.pending.store(false, std::memory_order_release);
    lock.unlock();
    WriteOut(lines);
    lock.lock();
  }
  q.writing = false;
}

void SetTestHooks(const TestHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

void Write(Severity severity, std::string_view component, std::string_view message, int level) {
  if (!Enabled(severity, level)) return;
  const Config& config = Current();
  Queue& q = TheQueue();
  {
    // Stamped under the queue's mutex, so that the queue's order is the
    // order of the stamps.
    std::lock_guard<std::mutex> lock(q.mu);
    q.lines += FormatAt(config, severity, component, message, Now()) + "\n";
    q.pending.store(true, std::memory_order_release);
  }
  if (t_depth == 0) FlushDeferred();  // not held back by a DeferLines
}

}  // namespace reedrpc::log
