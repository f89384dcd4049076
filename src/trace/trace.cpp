#include "trace/trace.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace rovuduv::trace {

std::atomic<const EnterFunc*> CE{nullptr};
std::atomic<const ExitFunc*> TRA{nullptr};
std::atomic<bool> g_active{false};

namespace {

// Every tracer ever installed, kept until the process ends: a call still open on another thread
// may hold the exit function of a tracer that has since been replaced.
struct Installed {
  std::mutex mu;
  std::vector<std::unique_ptr<EnterFunc>> enters;  // guarded by mu
  std::vector<std::unique_ptr<ExitFunc>> exits;    // guarded by mu
};

Installed& Kept() {
  static auto* kept = new Installed();  // never destroyed: exits may run during process exit
  return *kept;
}

}  // namespace

void Install(Pair pair) {
  auto* enter = new EnterFunc(std::move(pair.enter));
  auto* exit = new ExitFunc(std::move(pair.exit));
  {
    Installed& kept = Kept();
    std::lock_guard lock(kept.mu);
    kept.enters.emplace_back(enter);
    kept.exits.emplace_back(exit);
  }
  g_active.store(false);
  CE.store(enter);
  TRA.store(exit);
  g_active.store(pair.enabled);
}

void Uninstall() {
  g_active.store(false);
  CE.store(nullptr);
  TRA.store(nullptr);
}

void Scope::Begin(const std::source_location& where, const char* name) noexcept {
  const EnterFunc* enter = CE.load(std::memory_order_acquire);
  const ExitFunc* exit = TRA.load(std::memory_order_acquire);
  if (enter == nullptr || exit == nullptr) return;
  try {
    std::optional<std::string> message;
    if (name != nullptr) message.emplace(name);
    auto* text = new (text_) std::string((*enter)(where, message));
    static_cast<void>(text);
    exit_ = exit;
  } catch (...) {
    // A tracer that cannot enter (no memory) leaves the operation untraced.
  }
}

void Scope::End() noexcept {
  auto* text = std::launder(reinterpret_cast<std::string*>(text_));
  try {
    (*exit_)(*text);
  } catch (...) {
    // The line is lost, as any line the tracer cannot write.
  }
  text->~basic_string();
}

}  // namespace rovuduv::trace
