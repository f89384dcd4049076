/*
 * Keeps one deadline per loop: a Pulse stores a new one in its slot, and Overdue compares them
 * with the clock. A report touches only the slot's atomic and takes no lock.
 */
#include "service/heartbeat.hpp"

#include <utility>

namespace rovuduv::service {
namespace {

// a + b for non-negative b, held at the largest value instead of overflowing.
int64_t SaturatedAdd(int64_t a, int64_t b) {
  if (b < 0) b = 0;
  // Comparing with INT64_MAX - b keeps the test itself from overflowing: a = INT64_MAX - 5 and b =
  // 10 give INT64_MAX, which is kNever.
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

}  // namespace

Board::Board(SteadyNow now) : now_(std::move(now)) {}

int64_t Board::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
}

Pulse Board::Add(std::string name, std::chrono::nanoseconds allowance) {
  std::lock_guard lock(mu_);
  Slot& slot = slots_.emplace_back();
  slot.name = std::move(name);
  slot.allowance = allowance.count();
  return Pulse(this, &slot);
}

void Board::SetDue(Slot& slot, int64_t wait) const {
  slot.due.store(SaturatedAdd(SaturatedAdd(Now(), wait), slot.allowance));
}

std::optional<std::string> Board::Overdue() const {
  const int64_t now = Now();
  std::lock_guard lock(mu_);
  for (const Slot& slot : slots_) {
    // A deadline equal to now is still in time, and kNever can't be below it.
    if (slot.due.load() < now) return slot.name;
  }
  return std::nullopt;
}

void Pulse::Beat() {
  if (slot_ != nullptr) board_->SetDue(*slot_, 0);
}

void Pulse::Waiting(std::chrono::nanoseconds wait) {
  if (slot_ != nullptr) board_->SetDue(*slot_, wait.count());
}

void Pulse::Unbounded() {
  if (slot_ != nullptr) slot_->due.store(Board::kNever);
}

}  // namespace rovuduv::service
