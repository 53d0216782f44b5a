// Slot allocation and graph order for the compiler session.

#include <algorithm>
#include <set>

#include "engine/compile/compile.h"

namespace engine::compile {

// Hands out slot numbers that stay with an id while it lives, and orders or searches graphs given
// as successor lists. alloc takes a slot from free_ before it raises next_, and returns nothing
// once both are used up. A slot given up in release_missing waits in released_ until end_pass
// moves it to free_, so no id allocated in between can take it over.
std::optional<std::uint32_t> SlotAlloc::alloc(const std::string& id) {
  if (auto it = ids_.find(id); it != ids_.end()) return it->second;
  std::uint32_t slot = 0;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else if (next_ < capacity_) {
    slot = next_++;
  } else {
    return std::nullopt;
  }
  ids_.emplace(id, slot);
  return slot;
}

std::optional<std::uint32_t> SlotAlloc::get(const std::string& id) const {
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::uint32_t>> SlotAlloc::release_missing(const std::set<std::string>& live) {
  std::vector<std::pair<std::string, std::uint32_t>> gone;
  for (const auto& [id, slot] : ids_)
    if (!live.contains(id)) gone.emplace_back(id, slot);
  // Erased in a second loop, as erasing inside the first would invalidate the iterator it walks
  // ids_ with.
  for (const auto& [id, slot] : gone) {
    ids_.erase(id);
    released_.push_back(slot);
  }
  return gone;
}

SlotNames SlotAlloc::entries() const {
  SlotNames out;
  out.reserve(ids_.size());
  for (const auto& [id, slot] : ids_) out.emplace_back(slot, id);
  std::sort(out.begin(), out.end());
  return out;
}

void SlotAlloc::end_pass() {
  free_.insert(free_.end(), released_.begin(), released_.end());
  released_.clear();
}

std::vector<std::size_t> topo_order(const std::vector<std::vector<std::size_t>>& succ) {
  const std::size_t n = succ.size();
  std::vector<std::size_t> incoming(n, 0);
  for (const auto& list : succ)
    for (std::size_t w : list) ++incoming[w];
  // Ordered, so the lowest ready index goes first and the same graph gives the same order.
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (incoming[i] == 0) ready.insert(i);
  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<bool> placed(n, false);
  while (!ready.empty()) {
    std::size_t v = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(v);
    placed[v] = true;
    for (std::size_t w : succ[v])
      if (--incoming[w] == 0) ready.insert(w);
  }
  // Nodes on or behind a cycle never get down to zero incoming edges; they follow by index. With
  // 0→1, 1→2 and 2→1 the loop places 0, then this adds 1 and 2.
  for (std::size_t i = 0; i < n && order.size() < n; ++i)
    if (!placed[i]) order.push_back(i);
  return order;
}

bool reachable(const std::vector<std::vector<std::size_t>>& succ, std::size_t from, std::size_t to) {
  if (from == to) return true;
  std::vector<bool> seen(succ.size(), false);
  std::vector<std::size_t> stack{from};
  seen[from] = true;
  while (!stack.empty()) {
    std::size_t v = stack.back();
    stack.pop_back();
    for (std::size_t w : succ[v]) {
      if (w == to) return true;
      if (!seen[w]) {
        seen[w] = true;
        stack.push_back(w);
      }
    }
  }
  return false;
}

}  // namespace engine::compile
