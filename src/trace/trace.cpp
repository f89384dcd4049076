#include "trace/trace.hpp"

namespace rovuduv::trace {

std::atomic<const EnterFunc*> CE{nullptr};
std::atomic<const ExitFunc*> TRA{nullptr};
std::atomic<bool> g_active{false};

void Install(Pair pair) {
  // Deliberately leaked: a call still open on another thread may hold the exit function.
  auto* enter = new EnterFunc(std::move(pair.enter));
  auto* exit = new ExitFunc(std::move(pair.exit));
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

void Scope::Begin(const std::source_location& where) noexcept {
  const EnterFunc* enter = CE.load(std::memory_order_acquire);
  const ExitFunc* exit = TRA.load(std::memory_order_acquire);
  if (enter == nullptr || exit == nullptr) return;
  try {
    auto* text = new (text_) std::string((*enter)(where, std::nullopt));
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
