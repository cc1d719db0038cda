// What the C++ tests share. Test targets get it by linking `selvarin_test_support`.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The generated model fixtures (tools/make_fixtures.py): SELVARIN_TEST_FIXTURES when set, else the
// build's own (filled by the ctest fixture step).
inline std::string fixture_dir() {
  const char* env = std::getenv("SELVARIN_TEST_FIXTURES");
  return env != nullptr && *env != '\0' ? env : SELVARIN_BUILD_FIXTURES;
}

// The ONNX Runtime library of the tests: SELVARIN_ORT_LIBRARY when set, else the one the fixture
// step found in the installed onnxruntime package (fixtures/ort_library.txt). Empty when neither
// names one; the tests that need it then fail or skip saying so.
inline std::string ort_library() {
  const char* env = std::getenv("SELVARIN_ORT_LIBRARY");
  if (env != nullptr && *env != '\0') return env;
  std::string path = read_file(fixture_dir() + "/ort_library.txt");
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r' || path.back() == ' ')) path.pop_back();
  return path;
}

// The arguments of `load_keth` / `load_embedder` for model directory `dir`: the tests' library and
// one intra-op thread, so runs allocate the same way every time.
inline std::string load_args(const std::string& dir) {
  std::string out = "{\"dir\":";
  json::write_string(dir, out);
  out += ",\"options\":{\"ort_dylib\":";
  json::write_string(ort_library(), out);
  return out + ",\"intra_threads\":1}}";
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "selvarin-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, std::string_view content, bool executable = false) const {
    write_file(file(name), content);
    if (executable) std::filesystem::permissions(file(name), std::filesystem::perms::owner_all);
  }
  void link(const std::string& name, const std::string& target) const {
    std::filesystem::create_symlink(target, file(name));
  }

 private:
  std::string path_;
};

}  // namespace selvarin::test_support
