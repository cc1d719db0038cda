// The loader's process-wide rules, each in a fresh child process (runtime_loader_child): location
// order, the probe, refusals, the pinned first outcome, concurrency and the ORT_LOG level.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace selvarin::runtime {
namespace {

using testing::EnvChanges;
using testing::TempDir;

// Returns an empty path when no library was found; SetUp rejects that case.
std::string lib() { return testing::ort_library(); }
// The parent directory is what a fake probe prints to point the loader at the real library.
std::string lib_dir() { return std::filesystem::path(lib()).parent_path().string(); }
std::string model() { return testing::model_path("embedder/model.onnx"); }

// Each argument is one step for the child to perform. The test reads the child's standard output,
// standard error and the way it ended. Environment changes and the working directory apply to that
// child only.
testing::ChildResult child(const std::vector<std::string>& args, EnvChanges env = {},
                           const std::string& program = SELVARIN_RUNTIME_CHILD,
                           const std::string& cwd = {}) {
  return testing::run_child(program, args, std::move(env), cwd);
}

// A fake interpreter: a shell script with the given body.
std::string fake_python(const TempDir& dir, const std::string& body) {
  // The body is placed after a sh shebang line.
  dir.write("python", "#!/bin/sh\n" + body + "\n", true);
  return dir.file("python");
}

class LoaderProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing library fails the test here, where the Predict fixture skips.
    ASSERT_FALSE(lib().empty()) << "no ONNX Runtime library: run the fixture step or set "
                                   "SELVARIN_ORT_LIBRARY";
  }
};

TEST_F(LoaderProcess, LocationRulesAndPinnedOutcome) {
  TempDir dir;
  // The path names a file that does not exist, so any case that reports ok shows this path was
  // never opened.
  const std::string bad = "/nonexistent/libonnxruntime.so.1.23.2";
  const std::string failing_python = fake_python(dir, "exit 1");
  const std::string missing_python = "/nonexistent/python-for-selvarin";
  // This is the exact line the child prints when the probe interpreter cannot be started.
  const std::string no_python_text =
      "ensure err model error: no ONNX Runtime library given and `" + missing_python +
      "` failed: No such file or directory (os error 2)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    EnvChanges env;
    std::string expected;  // the child's whole standard output
  } cases[] = {
      {"explicit path wins over the environment and the probe",
       {"ensure=" + lib(), "ensure=" + bad},
       {{"ORT_DYLIB_PATH", bad}, {"VOND_PYTHON", missing_python}},
       "ensure ok\nensure ok\n"},
      {"ORT_DYLIB_PATH is used when no path is given; no probe",
       {"ensure", "ensure=" + bad},
       {{"ORT_DYLIB_PATH", lib()}, {"VOND_PYTHON", missing_python}},
       "ensure ok\nensure ok\n"},
      {"an ORT_DYLIB_PATH that is not UTF-8 counts as unset",
       {"ensure"},
       {{"ORT_DYLIB_PATH", "\xFF" + lib()}, {"VOND_PYTHON", missing_python}},
       no_python_text + "\n"},
      {"a failure is pinned: a later good path changes nothing",
       {"ensure", "ensure=" + lib(), "ensure"},
       {{"VOND_PYTHON", missing_python}},
       no_python_text + "\n" + no_python_text + "\n" + no_python_text + "\n"},
      {"missing python3 on the search path",
       {"ensure", "ensure=" + lib()},
       {{"PATH", dir.file("empty-path")}},
       "ensure err model error: no ONNX Runtime library given and `python3` failed: No such file "
       "or directory (os error 2)\nensure err model error: no ONNX Runtime library given and "
       "`python3` failed: No such file or directory (os error 2)\n"},
      {"probe printing nothing",
       {"ensure"},
       {{"VOND_PYTHON", failing_python}},
       "ensure err model error: cannot read : No such file or directory (os error 2)\n"},
      {"empty VOND_PYTHON is used as the interpreter name",
       {"ensure"},
       {{"VOND_PYTHON", ""}},
       "ensure err model error: no ONNX Runtime library given and `` failed: No such file or "
       "directory (os error 2)\n"},
  };
  // Each case runs in its own child, so an outcome pinned in one case cannot leak into the next.
  // The child exits 0 even when loading fails, because it reports errors as output lines.
  for (const Case& c : cases) {
    auto r = child(c.args, c.env);
    EXPECT_EQ(r.ended, "exit 0") << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.expected) << c.what;
  }
}

TEST_F(LoaderProcess, EmptyPathsAreUsedAsGiven) {
  // An empty ORT_DYLIB_PATH and an empty explicit path both lead to an attempt to load "" instead
  // of falling back to the probe.
  for (EnvChanges env : {EnvChanges{{"ORT_DYLIB_PATH", ""}}, EnvChanges{}}) {
    std::vector<std::string> args = {env.empty() ? "ensure=" : "ensure"};
    auto r = child(args, env);
    EXPECT_TRUE(r.out.starts_with("ensure err model error: loading : failed to load from `"))
        << r.out;
  }
}

TEST_F(LoaderProcess, ProbeOutputIsTrimmedAndExitStatusIgnored) {
  TempDir dir;
  // The probe prints the directory with surrounding spaces and blank lines, writes noise to
  // standard error and exits 3. A successful session shows that the trimmed directory was used and
  // the rest was ignored.
  std::string py = fake_python(dir, "printf '  %s \\n\\n' '" + lib_dir() + "'; echo noise >&2; exit 3");
  auto r = child({"ensure", "session=" + model()}, {{"VOND_PYTHON", py}});
  EXPECT_EQ(r.out, "ensure ok\nsession ok\n") << r.err;
}

TEST_F(LoaderProcess, ProbeDirectoryOutcomes) {
  // Each directory drives a different branch: the fallback to the only accepted name, the
  // preference for the file that exports the entry point, no accepted name at all, and a version
  // refusal raised after the choice.
  TempDir lonely;  // only the providers helper: accepted by name, refused when opened
  lonely.link("libonnxruntime_providers_shared.so", SELVARIN_FAKE_ORT_NO_API);
  TempDir mixed;  // helper and runtime side by side: the runtime is chosen whatever the order
  mixed.link("libonnxruntime_providers_shared.so", SELVARIN_FAKE_ORT_NO_API);
  mixed.link("libonnxruntime.so.1.32.0", lib());
  TempDir nothing;
  nothing.write("onnxruntime.so", "");
  TempDir old;
  old.link("libonnxruntime.so.1.22.1", SELVARIN_FAKE_ORT_OLD);
  TempDir scripts;

  const std::string helper = lonely.file("libonnxruntime_providers_shared.so");
  const std::string old_lib = old.file("libonnxruntime.so.1.22.1");
  struct Case {
    const char* what;
    std::string dir;
    std::string expected;
  } cases[] = {
      {"helper only", lonely.path(),
       "ensure err model error: loading " + helper + ": " + helper +
           " does not export `OrtGetApiBase`\n"},
      {"helper and runtime", mixed.path(), "ensure ok\n"},
      {"no accepted name", nothing.path(),
       "ensure err model error: no libonnxruntime in " + nothing.path() + "\n"},
      {"old runtime", old.path(),
       "ensure err model error: loading " + old_lib +
           ": selvarin's ONNX Runtime layer (C API 23) is not compatible with the ONNX Runtime "
           "binary found at `" + old_lib + "`; expected version >= '1.23.x', but got '1.22.1'\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own script, because the echoed directory differs. The post-increment
    // keeps the written name and the used name the same.
    scripts.write("py" + std::to_string(n), "#!/bin/sh\necho '" + c.dir + "'\n", true);
    auto r = child({"ensure"}, {{"VOND_PYTHON", scripts.file("py" + std::to_string(n++))}});
    EXPECT_EQ(r.out, c.expected) << c.what;
  }
}

TEST_F(LoaderProcess, RealProbeFindsTheRuntimeNotItsHelper) {
  // The onnxruntime package directory holds libonnxruntime_providers_shared.so next to the runtime.
  auto r = child({"ensure", "session=" + model()}, {{"VOND_PYTHON", SELVARIN_TEST_PYTHON}});
  EXPECT_EQ(r.out, "ensure ok\nsession ok\n") << r.err;
}

TEST_F(LoaderProcess, VersionRefusalThroughExplicitPath) {
  // The macro is a string literal, so it joins with "ensure=" at compile time.
  auto r = child({"ensure=" SELVARIN_FAKE_ORT_OLD});
  EXPECT_EQ(r.out, std::string("ensure err model error: loading ") + SELVARIN_FAKE_ORT_OLD +
                       ": selvarin's ONNX Runtime layer (C API 23) is not compatible with the ONNX "
                       "Runtime binary found at `" + SELVARIN_FAKE_ORT_OLD +
                       "`; expected version >= '1.23.x', but got '1.22.1'\n");
}

TEST_F(LoaderProcess, AcceptedLibraryWithoutApiTableFailsAtTheFirstSession) {
  auto r = child({"ensure=" SELVARIN_FAKE_ORT_NO_TABLE, "session=" + model()});
  EXPECT_EQ(r.out, std::string("ensure ok\nsession err model error: the ONNX Runtime library at `") +
                       SELVARIN_FAKE_ORT_NO_TABLE + "` does not provide API version 23\n");
}

TEST_F(LoaderProcess, RelativePathIsTriedNextToTheExecutableFirst) {
  TempDir bin;
  // The copy is given owner permissions so that it can be run, and the library is linked next to
  // it.
  std::filesystem::copy_file(SELVARIN_RUNTIME_CHILD, bin.file("child"));
  std::filesystem::permissions(bin.file("child"), std::filesystem::perms::owner_all);
  bin.link("libort-under-test.so", lib());
  TempDir elsewhere;
  // The child runs from a different working directory, so the relative name can only be found
  // through the executable's directory.
  auto r = child({"ensure=libort-under-test.so", "session=" + model()}, {}, bin.file("child"),
                 elsewhere.path());
  EXPECT_EQ(r.out, "ensure ok\nsession ok\n") << r.err;
  // The same relative name from the original executable's directory is not found.
  auto miss = child({"ensure=libort-under-test.so"}, {}, SELVARIN_RUNTIME_CHILD, elsewhere.path());
  EXPECT_TRUE(miss.out.starts_with(
      "ensure err model error: loading libort-under-test.so: failed to load from "
      "`libort-under-test.so`: "))
      << miss.out;
}

// Both a loadable path and a missing one are tried, so both a pinned success and a pinned failure
// are covered.
TEST_F(LoaderProcess, ConcurrentFirstCallsShareOneOutcome) {
  for (const std::string& first : {lib(), std::string("/nonexistent/first.so")}) {
    // Eight threads make the first call together, and then a later call with a good path must
    // report the same result.
    auto r = child({"parallel=8=" + first, "ensure=" + lib()});
    ASSERT_TRUE(r.out.starts_with("parallel 1 distinct: ")) << r.out;
    // Whichever thread won, the later call returns the same outcome.
    std::string outcome = r.out.substr(21, r.out.find('\n') - 21);
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "ensure " + outcome + "\n") << r.out;
  }
}

TEST_F(LoaderProcess, SessionErrorsAreModelErrors) {
  // A failing session does not pin anything: the next session with a real model succeeds.
  auto r = child({"ensure=" + lib(), "session=/nonexistent/model.onnx", "session=" + model()});
  EXPECT_EQ(r.out,
            "ensure ok\nsession err model error: File at `/nonexistent/model.onnx` does not "
            "exist\nsession ok\n");
}

TEST_F(LoaderProcess, OrtLogIsReadWhenTheFirstSessionIsCreated) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    EnvChanges env;
    bool verbose_lines;
  } cases[] = {
      {"verbose", {"ensure=" + lib(), "session=" + model()}, {{"ORT_LOG", "verbose"}}, true},
      {"upper case is not a level", {"ensure=" + lib(), "session=" + model()},
       {{"ORT_LOG", "VERBOSE"}}, false},
      {"unset", {"ensure=" + lib(), "session=" + model()}, {}, false},
      {"set after the library was opened, before the first session",
       {"ensure=" + lib(), "setenv=ORT_LOG=verbose", "session=" + model()}, {}, true},
      {"changed after the first session",
       {"ensure=" + lib(), "session=" + model(), "setenv=ORT_LOG=verbose", "session=" + model()},
       {}, false},
  };
  for (const Case& c : cases) {
    auto r = child(c.args, c.env);
    // Every case must still end with a successful session, so the log level changes only what goes
    // to standard error.
    EXPECT_TRUE(r.out.ends_with("session ok\n")) << c.what << "\n" << r.out;
    // Verbose records carry the severity letter V and the log identifier "default".
    EXPECT_EQ(r.err.find("[V:onnxruntime:default") != std::string::npos, c.verbose_lines)
        << c.what << "\n" << r.err.substr(0, 2000);
  }
}

}  // namespace
}  // namespace selvarin::runtime
