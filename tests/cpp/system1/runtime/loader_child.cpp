// A fresh process for the loader tests: runs the commands given as arguments, in order, and prints
// one line per command on standard output.
//
//   ensure            ensure_onnx_runtime with no path      -> "ensure ok" | "ensure err <display>"
//   ensure=PATH       ensure_onnx_runtime with PATH (may be empty)
//   session=MODEL     create_model_session(MODEL, 0)        -> "session ok" | "session err <display>"
//   setenv=NAME=VAL   sets an environment variable          -> (nothing)
//   parallel=N=PATH   N threads call ensure at once; thread 0 passes PATH, the others a missing
//                     file                                   -> "parallel <k> distinct: <display>"
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "system1/runtime/runtime.h"
#include "system1/runtime/session.h"

namespace {

std::string display(const selvarin::Result<selvarin::Unit>& s) { return s ? "ok" : "err " + s.error().display(); }

}  // namespace

int main(int argc, char** argv) {
  using selvarin::runtime::ensure_onnx_runtime;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "ensure") {
      std::printf("ensure %s\n", display(ensure_onnx_runtime(std::nullopt)).c_str());
    } else if (arg.starts_with("ensure=")) {
      std::string path(arg.substr(7));
      std::printf("ensure %s\n", display(ensure_onnx_runtime(path)).c_str());
    } else if (arg.starts_with("session=")) {
      auto session = selvarin::runtime::create_model_session(std::string(arg.substr(8)), 0);
      std::printf("session %s\n",
                  session ? "ok" : ("err " + session.error().display()).c_str());
    } else if (arg.starts_with("setenv=")) {
      std::string rest(arg.substr(7));
      std::size_t eq = rest.find('=');
      ::setenv(rest.substr(0, eq).c_str(), rest.substr(eq + 1).c_str(), 1);
    } else if (arg.starts_with("parallel=")) {
      std::string rest(arg.substr(9));
      std::size_t eq = rest.find('=');
      int n = std::atoi(rest.substr(0, eq).c_str());
      std::string path = rest.substr(eq + 1);
      std::vector<std::string> outcomes(static_cast<std::size_t>(n));
      std::vector<std::thread> threads;
      for (int t = 0; t < n; ++t) {
        threads.emplace_back([t, &path, &outcomes] {
          std::string mine = t == 0 ? path : "/nonexistent/libonnxruntime.so." + std::to_string(t);
          outcomes[static_cast<std::size_t>(t)] = display(ensure_onnx_runtime(mine));
        });
      }
      for (auto& th : threads) th.join();
      std::set<std::string> distinct(outcomes.begin(), outcomes.end());
      std::printf("parallel %zu distinct: %s\n", distinct.size(), outcomes[0].c_str());
    } else {
      std::printf("unknown command %s\n", argv[i]);
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
