#include <gtest/gtest.h>

#include "system1/tokenizer/tokenizer.h"

namespace {
using selvarin::tokenizer::Tokenizer;
TEST(Tokenizer, Placeholder) { EXPECT_FALSE(Tokenizer::from_json_text("{}").ok()); }
}  // namespace
