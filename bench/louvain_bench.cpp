// Times louvain_communities on an edge list read from a file of "name<TAB>name" lines.
// Usage: bench_louvain EDGES.tsv [REPEATS]
// Prints one line: "louvain seconds=<best of repeats> nodes=<n> edges=<m> communities=<c>".
// Reading the file is not timed; interning the names is, as it is part of the call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "louvain/louvain.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_louvain EDGES.tsv [REPEATS]\n";
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> edges;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    edges.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  double best = 1e300;
  selvarin::louvain::Communities result;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    result = selvarin::louvain::louvain_communities(edges);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::uint32_t communities = 0;
  for (auto l : result.labels) communities = std::max(communities, l + 1);
  std::printf("louvain seconds=%.6f nodes=%zu edges=%zu communities=%u\n", best, result.names.size(), edges.size(),
              communities);
  return 0;
}
