#pragma once

#include <atomic>
#include <functional>
#include <new>
#include <optional>
#include <source_location>
#include <string>

namespace rovuduv::trace {

// The enter function of a tracer: writes the entry line of the call made at `caller` and
// returns the text it wrote after the entry label. `message`, when given, replaces the
// caller's name as that text (already formatted; "$FN" in it stands for the name).
using EnterFunc = std::function<std::string(const std::source_location& caller,
                                            const std::optional<std::string>& message)>;
// The exit function of a tracer: writes the return line for the text that enter returned.
using ExitFunc = std::function<void(const std::string& text)>;

// A tracer: its enter and exit functions, and whether it writes anything at all.
struct Pair {
  ExitFunc exit;
  EnterFunc enter;
  bool enabled = false;
};

// The process-wide slots, empty until a tracer is installed. An installed tracer is never
// freed, so a call that entered through one tracer always leaves through the same one.
extern std::atomic<const EnterFunc*> CE;
extern std::atomic<const ExitFunc*> TRA;

// True while an enabled tracer is installed. Read with a relaxed load, which is a plain load
// on the machines the agent runs on; it is the only thing a traced call looks at when
// tracing is off.
extern std::atomic<bool> g_active;

// Puts the pair into the slots. Meant to run before any traced operation can run on another
// thread (the agent's construction, the `config` command, tests).
void Install(Pair pair);
// Empties the slots again (tests only: the agent keeps its tracer for the life of the process).
void Uninstall();

// Held by a traced operation for its whole run: enters on construction when tracing is on and
// writes the return line on every way out, exceptions included, through the exit function that
// was installed when it entered. When tracing is off it costs one test of g_active.
class Scope {
 public:
  explicit Scope(const std::source_location& where) noexcept {
    if (g_active.load(std::memory_order_relaxed)) [[unlikely]]
      Begin(where, nullptr);
  }
  // The same for an operation carried out by a function of another name (a call operator, a
  // variant of the operation): its lines carry `name` instead of the function's own.
  Scope(const std::source_location& where, const char* name) noexcept {
    if (g_active.load(std::memory_order_relaxed)) [[unlikely]]
      Begin(where, name);
  }
  ~Scope() {
    if (exit_ != nullptr) [[unlikely]]
      End();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  void Begin(const std::source_location& where, const char* name) noexcept;
  void End() noexcept;

  const ExitFunc* exit_ = nullptr;
  // The text enter returned; constructed only when the call was entered.
  alignas(std::string) unsigned char text_[sizeof(std::string)];
};

}  // namespace rovuduv::trace

#define ROVUDUV_TRACE_CAT2(a, b) a##b
#define ROVUDUV_TRACE_CAT(a, b) ROVUDUV_TRACE_CAT2(a, b)

// Marks the enclosing function as a traced operation. Put it first in the function body.
// ROVUDUV_TRACE_AS("name") marks it as the traced operation `name` (a string literal), for a
// function that carries out an operation under another name of its own.
#ifdef ROVUDUV_NO_TRACE_POINTS
#define ROVUDUV_TRACE() static_cast<void>(0)
#define ROVUDUV_TRACE_AS(name) static_cast<void>(0)
#else
#define ROVUDUV_TRACE()                                                       \
  const ::rovuduv::trace::Scope ROVUDUV_TRACE_CAT(rovuduv_trace_, __LINE__) { \
    ::std::source_location::current()                                         \
  }
#define ROVUDUV_TRACE_AS(name)                                                \
  const ::rovuduv::trace::Scope ROVUDUV_TRACE_CAT(rovuduv_trace_, __LINE__) { \
    ::std::source_location::current(), name                                   \
  }
#endif
