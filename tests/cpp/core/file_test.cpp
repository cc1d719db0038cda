/*
 * Checks join_path against a table of directory, name and expected result, covering a trailing
 * separator, an empty directory, the root, an absolute name that replaces the directory, and an
 * empty name.
 */
#include "core/file.h"

#include <gtest/gtest.h>

namespace selvarin {
namespace {

TEST(JoinPath, OneSeparatorBetweenThePartsAndAnAbsoluteNameAsItIs) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/a/b", "lib.so", "/a/b/lib.so"},
      {"/a/b/", "lib.so", "/a/b/lib.so"},
      {"rel", "lib.so", "rel/lib.so"},
      {"", "model.onnx", "model.onnx"},  // a directory given as empty: the working directory
      {"/", "model.onnx", "/model.onnx"},
      {"/a/b", "/abs/lib.so", "/abs/lib.so"},
      {"", "/abs/lib.so", "/abs/lib.so"},
      {"/a", "", "/a/"},
      {"/a", "sub/model.onnx", "/a/sub/model.onnx"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the message names the directory and name
    // of each failing case.
    EXPECT_EQ(join_path(c.dir, c.name), c.joined) << "dir `" << c.dir << "`, name `" << c.name << "`";
  }
}

}  // namespace
}  // namespace selvarin
