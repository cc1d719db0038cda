// Map entries made ready before a lock is taken, so that storing them under it allocates nothing.
//
// A node-based map inserts a node handle without allocating (a hash map, once room for the count is
// reserved), and an existing key only takes a new value: so a change built as prepared nodes is
// stored by steps that cannot fail, and running out of memory while it is being prepared leaves the
// map as it was.
//
// Thread safety: none; the map's owner holds its lock around `store_into`.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace selvarin::decide::internal {

template <class Map>
class PreparedEntries {
 public:
  using Node = typename Map::node_type;

  // A node made of `args` as the map's emplace takes them; may throw std::bad_alloc (nothing else
  // changes).
  template <class... Args>
  void add(Args&&... args) {
    nodes_.reserve(nodes_.size() + 1);
    auto made = maker_.emplace(std::forward<Args>(args)...).first;
    nodes_.push_back(maker_.extract(made));
  }

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  // The nodes, in the order they were added, for an owner that stores them its own way.
  std::vector<Node>& nodes() noexcept { return nodes_; }

  // Stores every entry in order, a later one under a key replacing an earlier value. The values
  // replaced stay here, so that they are released with this object, outside the caller's lock.
  void store_into(Map& map) noexcept {
    for (Node& node : nodes_) {
      auto done = map.insert(std::move(node));
      if (done.inserted) continue;
      using std::swap;
      swap(done.position->second, done.node.mapped());
      node = std::move(done.node);
    }
  }

 private:
  Map maker_;  // each node is made in it and taken out at once
  std::vector<Node> nodes_;
};

}  // namespace selvarin::decide::internal
