// What the C++ tests share. Test targets get it by linking `selvarin_test_support`.
#pragma once

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/value.h"

namespace selvarin::test_support {

// The JSON value of `text`. A text that does not parse fails the running test, naming the text,
// and gives null.
inline json::Value parse(std::string_view text) {
  json::Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << "bad test JSON: " << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

}  // namespace selvarin::test_support
