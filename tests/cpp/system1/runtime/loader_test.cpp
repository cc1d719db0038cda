// In-process tests of the loader's pieces: name, version and log-level rules, the probe's text
// handling, the directory choice and the opening checks (on stand-in libraries). None of these touch
// the process-wide outcome.
#include <gtest/gtest.h>

#include "system1/runtime/loader_internal.h"
#include "test_support.h"

namespace selvarin::runtime {
namespace {

using namespace detail;
using testing::TempDir;

TEST(LibraryFileName, AcceptanceRule) {
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"libonnxruntime.so.1.23.2", true},
      {"libonnxruntime.so", true},
      {"libonnxruntime_providers_shared.so", true},
      {"libonnxruntime.1.23.2.dylib", true},
      {"libonnxruntime.dylib", true},
      {"libonnxruntimeX.sox", true},  // ".so" anywhere after the prefix
      {"onnxruntime.dll", true},
      {"onnxruntime.so", false},      // no "libonnxruntime" start
      {"libonnxruntime", false},      // neither ".so" nor ".dylib"
      {"libonnxruntime.a", false},
      {"libonnxruntim.so", false},    // 13 bytes of prefix only
      {"Onnxruntime.dll", false},
      {"onnxruntime.dll.bak", false},
      {"libONNXRUNTIME.so", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_library_file_name(c.name), c.accepted) << c.name;
  }
}

TEST(VersionCheck, MiddleNumberAtLeast23) {
  struct Case {
    const char* version;
    bool accepted;
  } cases[] = {
      {"1.23.2", true},  {"1.23.0", true},      {"1.23", true},       {"1.32.0", true},
      {"0.23.1", true},  {"7.99.1-dev", true},  {"1.+23.0", true},    {"1.023.0", true},
      {"1.22.1", false}, {"2.0.0", false},      {"1", false},         {"", false},
      {"1..2", false},   {"1.x.0", false},      {"1.++23.0", false},  {"1.+.0", false},
      {"1.-23.0", false}, {"1. 23.0", false},   {"1.23a.0", false},   {"1.4294967296.0", false},
      {"1.4294967295.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_accepted(c.version), c.accepted) << c.version;
  }
}

TEST(VersionCheck, RefusalTextNamesPathWantedAndFound) {
  std::string text = version_refusal_text("/x/libonnxruntime.so", "1.22.1");
  EXPECT_TRUE(text.ends_with(
      " is not compatible with the ONNX Runtime binary found at `/x/libonnxruntime.so`; expected "
      "version >= '1.23.x', but got '1.22.1'"))
      << text;
}

TEST(OrtLog, LevelsAreExactAndCaseSensitive) {
  struct Case {
    const char* value;
    int level;
  } cases[] = {
      {"verbose", 0}, {"info", 1}, {"warning", 2}, {"error", 3}, {"fatal", 4},
      {"WARNING", 3}, {"Verbose", 3}, {" info", 3}, {"", 3}, {"2", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ort_log_level(c.value), c.level) << c.value;
  }
  EXPECT_EQ(ort_log_level(nullptr), 4);
}

TEST(Probe, MissingInterpreterReportsOsText) {
  auto r = run_probe_interpreter("/nonexistent/python-for-selvarin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "no ONNX Runtime library given and `/nonexistent/python-for-selvarin` failed: No such "
            "file or directory (os error 2)");
}

TEST(Probe, InterpreterGetsScriptArgumentsAndEmptyStdin) {
  TempDir dir;
  dir.write("py",
            "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$2\" > \"" + dir.file("args") +
                "\"\ncat > \"" + dir.file("stdin") + "\"\necho out; echo err >&2; exit 7\n",
            true);
  auto r = run_probe_interpreter(dir.file("py"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "out\n");  // standard error is not part of the output
  EXPECT_EQ(testing::read_file(dir.file("args")), "2\n-c\n" + std::string(kProbeScript) + "\n");
  EXPECT_EQ(testing::read_file(dir.file("stdin")), "");
  EXPECT_EQ(kProbeScript.size(), 87u);
}

TEST(DirectoryChoice, FailuresAndSkippedNames) {
  TempDir dir;
  dir.write("onnxruntime.so", "");
  dir.write("libonnxruntime", "");
  dir.write("libonnxruntime\xFF.so", "");  // not UTF-8: skipped
  auto none = choose_library_in_directory(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no libonnxruntime in " + dir.path());

  auto empty = choose_library_in_directory("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "cannot read : No such file or directory (os error 2)");

  dir.write("plain", "");
  auto not_dir = choose_library_in_directory(dir.file("plain"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "cannot read " + dir.file("plain") + ": Not a directory (os error 20)");
}

TEST(DirectoryChoice, PrefersTheFileThatExportsTheEntryPoint) {
  // Whatever order the listing yields, the providers helper (no OrtGetApiBase) loses to the runtime.
  TempDir dir;
  dir.link("libonnxruntime_providers_shared.so", SELVARIN_FAKE_ORT_NO_API);
  dir.link("libonnxruntime.so.1.22.1", SELVARIN_FAKE_ORT_OLD);
  dir.link("libonnxruntime_other.so", SELVARIN_FAKE_ORT_NO_API);
  auto chosen = choose_library_in_directory(dir.path());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen.value(), dir.file("libonnxruntime.so.1.22.1"));
}

TEST(DirectoryChoice, WithoutAnyRuntimeTheFirstAcceptedNameIsUsed) {
  TempDir dir;
  dir.link("libonnxruntime_providers_shared.so", SELVARIN_FAKE_ORT_NO_API);
  auto chosen = choose_library_in_directory(dir.path());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen.value(), dir.file("libonnxruntime_providers_shared.so"));
}

TEST(Opening, RefusalsAndLoaderErrors) {
  auto old = open_onnx_runtime(SELVARIN_FAKE_ORT_OLD);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), version_refusal_text(SELVARIN_FAKE_ORT_OLD, "1.22.1"));

  auto no_api = open_onnx_runtime(SELVARIN_FAKE_ORT_NO_API);
  ASSERT_FALSE(no_api);
  EXPECT_EQ(no_api.error(), std::string(SELVARIN_FAKE_ORT_NO_API) + " does not export `OrtGetApiBase`");

  auto missing = open_onnx_runtime("/nonexistent/libonnxruntime.so");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to load from `/nonexistent/libonnxruntime.so`: "))
      << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  auto accepted = open_onnx_runtime(SELVARIN_FAKE_ORT_NO_TABLE);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted.value().path, SELVARIN_FAKE_ORT_NO_TABLE);
}

TEST(Opening, AbsolutePathIsUsedUnchanged) {
  EXPECT_EQ(resolve_library_path("/no/such/lib.so"), "/no/such/lib.so");
  EXPECT_EQ(resolve_library_path("no-such-relative-lib.so"), "no-such-relative-lib.so");
}

}  // namespace
}  // namespace selvarin::runtime
