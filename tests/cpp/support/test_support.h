// What the C++ tests share. Test targets get it by linking `selvarin_test_support`.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace selvarin::test_support {

// The JSON value of `text`. A text that does not parse fails the running test, naming the text,
// and gives null.
inline json::Value parse(std::string_view text) {
  json::Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << "bad test JSON: " << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// The generated model fixtures (tools/make_fixtures.py): SELVARIN_TEST_FIXTURES when set, else the
// build's own (filled by the ctest fixture step).
inline std::string fixture_dir() {
  const char* env = std::getenv("SELVARIN_TEST_FIXTURES");
  return env != nullptr && *env != '\0' ? env : SELVARIN_BUILD_FIXTURES;
}

// The ONNX Runtime library the fixture step found (fixtures/ort_library.txt).
inline std::string ort_library() {
  std::ifstream in(fixture_dir() + "/ort_library.txt");
  std::string path;
  std::getline(in, path);
  while (!path.empty() && (path.back() == ' ' || path.back() == '\r')) path.pop_back();
  return path;
}

// The arguments of `load_keth` / `load_embedder` for model directory `dir`: the fixture step's
// library and one intra-op thread, so runs allocate the same way every time.
inline std::string load_args(const std::string& dir) {
  std::string out = "{\"dir\":";
  json::write_string(dir, out);
  out += ",\"options\":{\"ort_dylib\":";
  json::write_string(ort_library(), out);
  return out + ",\"intra_threads\":1}}";
}

}  // namespace selvarin::test_support
