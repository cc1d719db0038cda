#include "system1/sequence/model_input.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/test_support.h"

namespace selvarin::sequence {
namespace {

constexpr std::uint32_t kPad = 0, kCls = 1, kSep = 2, kMask = 3;

// Words are runs of letters and digits; everything else separates them. A word "aN" (one letter
// a..z, then digits) gets the id 1000 × (letter + 1) + N, so tests can read rows back; the mask
// text gives the mask id, which is what sanitising must prevent for user text.
class FakeEncoder final : public TextEncoder {
 public:
  explicit FakeEncoder(std::string mask = "[MASK]") : mask_(std::move(mask)) {}

  std::vector<std::uint32_t> encode(std::string_view text) const override {
    calls.emplace_back(text);
    std::vector<std::uint32_t> ids;
    std::size_t i = 0;
    while (i < text.size()) {
      if (!mask_.empty() && text.substr(i, mask_.size()) == mask_) {
        ids.push_back(kMask);
        i += mask_.size();
        continue;
      }
      if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
      ids.push_back(word_id(text.substr(i, j - i)));
      i = j;
    }
    return ids;
  }
  std::uint32_t cls_id() const override { return kCls; }
  std::uint32_t sep_id() const override { return kSep; }
  std::uint32_t mask_id() const override { return kMask; }
  std::uint32_t pad_id() const override { return kPad; }
  std::string_view mask_token() const override { return mask_; }

  static std::uint32_t word_id(std::string_view w) {
    if (w.size() >= 2 && w[0] >= 'a' && w[0] <= 'z' &&
        w.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      return 1000 * static_cast<std::uint32_t>(w[0] - 'a' + 1) + static_cast<std::uint32_t>(std::stoul(std::string(w.substr(1))));
    }
    std::uint32_t h = 100;
    for (char c : w) h = (h * 31 + static_cast<unsigned char>(c)) % 800;
    return 100 + h;
  }

  mutable std::vector<std::string> calls;

 private:
  std::string mask_;
};

using test_support::parse;

// "p1 p2 ... pn" for the letter p.
std::string words(char letter, std::size_t n, std::size_t first = 1) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out.push_back(letter);
    out += std::to_string(first + i);
  }
  return out;
}

// A choice question whose options each encode (with the leading space) to `ids_per_option` ids.
Question choice_question(std::size_t options, std::size_t ids_per_option, std::string instructions) {
  json::Object criteria;
  for (std::size_t k = 0; k < options; ++k) {
    std::string label = "o";
    label += std::to_string(k);
    criteria.push_unique(std::move(label), json::Value(words('x', ids_per_option - 1, 100 * k)));
  }
  json::Object def;
  def.push_unique("type", "choice");
  def.push_unique("instructions", json::Value(std::move(instructions)));
  def.push_unique("criteria", json::Value(std::move(criteria)));
  auto q = Question::parse("q", json::Value(std::move(def)));
  EXPECT_TRUE(q.ok());
  return std::move(q).value();
}

std::size_t header_kept(const KethInput& row) { return row.markers.empty() ? 0 : row.markers[0] - 2; }

TEST(BuildModelInput, HeaderBudgetAndOptionCap) {
  // The option text "oK: x.. x.." encodes to `ids` ids: the label word plus ids-1 words.
  struct Row {
    std::size_t options, ids_per_option;
    std::size_t piece_len;    // tokens of each piece after the cap, marker included
    std::size_t header_room;  // header ids kept when the header is long
  };
  const Row rows[] = {
      {3, 10, 11, 159},   // S = 33, no cap, header keeps 192 - 33
      {20, 40, 8, 32},    // S = 820 → P = floor(176 / 20) = 8, S = 160
      {100, 3, 4, 8},     // P = max(floor(176 / 100), 4) = 4, S = 400, header floor 8
      {100, 10, 4, 8},
      {1, 60, 49, 143},   // 48 text ids at most, whatever the budget
  };
  for (const Row& r : rows) {
    FakeEncoder enc;
    Question q = choice_question(r.options, r.ids_per_option, words('h', 300));
    KethInput row = build_model_input(KethShape{enc, 100000, 192}, json::Value("s1 s2"), q, std::nullopt, false);
    const std::string label = std::to_string(r.options) + " options of " + std::to_string(r.ids_per_option);
    ASSERT_EQ(row.markers.size(), r.options) << label;
    EXPECT_EQ(header_kept(row), r.header_room) << label;
    for (std::size_t k = 0; k < r.options; ++k) {
      EXPECT_EQ(row.ids[row.markers[k]], kMask) << label;
      const std::size_t end = k + 1 < r.options ? row.markers[k + 1] : row.ids.size() - 4;  // sep s1 s2 sep
      EXPECT_EQ(end - row.markers[k], r.piece_len) << label << " piece " << k;
    }
    // The header is kept from its start: "choice question: h1 h2 ...".
    EXPECT_EQ(row.ids[0], kCls) << label;
    EXPECT_EQ(row.ids[1], FakeEncoder::word_id("choice")) << label;
    EXPECT_EQ(row.ids[3], FakeEncoder::word_id("h1")) << label;
    EXPECT_EQ(row.ids[row.markers[0] - 1], kSep) << label;
  }
}

TEST(BuildModelInput, ShortHeaderKeptWhole) {
  FakeEncoder enc;
  Question q = choice_question(3, 10, "h1 h2");
  KethInput row = build_model_input(KethShape{enc, 512, 192}, json::Value("s1"), q, std::nullopt, false);
  // [cls] choice question h1 h2 [sep] 3 × 11 [sep] s1 [sep]
  EXPECT_EQ(row.markers, (std::vector<std::size_t>{6, 17, 28}));
  EXPECT_EQ(row.ids.size(), 1 + 4 + 1 + 33 + 1 + 1 + 1u);
  EXPECT_EQ(row.ids[row.ids.size() - 2], FakeEncoder::word_id("s1"));
  EXPECT_EQ(row.ids.back(), kSep);
  EXPECT_EQ(*row.order, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(row.kind, QuestionKind::Choice);
  // Texts handed to the encoder, each once: item, header, then every option with a leading space.
  ASSERT_EQ(enc.calls.size(), 5u);
  EXPECT_EQ(enc.calls[0], "s1");
  EXPECT_EQ(enc.calls[1], "choice question: h1 h2");
  EXPECT_EQ(enc.calls[2].substr(0, 5), " o0: ");
}

TEST(BuildModelInput, SmallBudgets) {
  struct Row {
    std::uint64_t budget;
    std::size_t piece_len;
    std::size_t header_room;
  };
  // Three pieces of 11: below 16 + 33 the share is floor((budget - 16) / 3), never below 4.
  const Row rows[] = {{0, 4, 8}, {10, 4, 8}, {16, 4, 8}, {30, 4, 18}, {40, 8, 16}, {48, 10, 18}, {49, 11, 16}};
  for (const Row& r : rows) {
    FakeEncoder enc;
    Question q = choice_question(3, 10, words('h', 50));
    KethInput row = build_model_input(KethShape{enc, 1000, r.budget}, json::Value(""), q, std::nullopt, false);
    ASSERT_EQ(row.markers.size(), 3u) << "budget " << r.budget;
    EXPECT_EQ(row.markers[1] - row.markers[0], r.piece_len) << "budget " << r.budget;
    EXPECT_EQ(header_kept(row), r.header_room) << "budget " << r.budget;
  }
}

TEST(BuildModelInput, ItemRoomAndTail) {
  const std::string item_words = words('s', 50);
  struct Row {
    const char* label;
    json::Value item;
    bool keep_tail;
    std::uint32_t first_item_id, last_item_id;
  };
  json::Array arr;
  arr.push_back(json::Value(item_words));
  json::Object obj;
  obj.push_unique("t", json::Value(item_words));
  Row rows[] = {
      {"array keeps its end", json::Value(arr), true, FakeEncoder::word_id("s41"), FakeEncoder::word_id("s50")},
      {"object keeps its start", json::Value(obj), false, FakeEncoder::word_id("t"), FakeEncoder::word_id("s9")},
      {"string keeps its start", json::Value(item_words), false, FakeEncoder::word_id("s1"),
       FakeEncoder::word_id("s10")},
  };
  for (const Row& r : rows) {
    FakeEncoder enc;
    Question q = choice_question(2, 2, "h1");
    // Row before the item: cls choice question h1 sep (2 × 3) sep = 12 ids; max_len 23 leaves 10.
    KethInput row = build_model_input(KethShape{enc, 23, 192}, r.item, q, std::nullopt, r.keep_tail);
    ASSERT_EQ(row.ids.size(), 23u) << r.label;
    EXPECT_EQ(row.ids[12], r.first_item_id) << r.label;
    EXPECT_EQ(row.ids[21], r.last_item_id) << r.label;
    EXPECT_EQ(row.ids[22], kSep) << r.label;
  }
}

TEST(BuildModelInput, StateRenderedAsJsonNotPlainText) {
  FakeEncoder enc;
  Question q = choice_question(1, 2, "h1");
  build_model_input(KethShape{enc, 512, 192}, parse(R"([{"role": "user", "content": "hi"}])"), q, std::nullopt, true);
  EXPECT_EQ(enc.calls[0], R"([{"role": "user", "content": "hi"}])");
  enc.calls.clear();
  build_model_input(KethShape{enc, 512, 192}, json::Value("plain \"text\""), q, std::nullopt, false);
  EXPECT_EQ(enc.calls[0], "plain \"text\"");
}

TEST(BuildModelInput, CutAtMaxLenDropsLastMarkers) {
  FakeEncoder enc;
  Question q = choice_question(5, 10, "h1 h2");
  // cls + 4 header + sep = 6, then pieces of 11 at 6, 17, 28, 39, 50; max_len 30 keeps two markers.
  KethInput row = build_model_input(KethShape{enc, 30, 192}, json::Value("s1 s2 s3"), q, std::nullopt, false);
  EXPECT_EQ(row.ids.size(), 30u);
  EXPECT_EQ(row.markers, (std::vector<std::size_t>{6, 17, 28}));
  KethInput row2 = build_model_input(KethShape{enc, 28, 192}, json::Value("s1 s2 s3"), q, std::nullopt, false);
  EXPECT_EQ(row2.markers, (std::vector<std::size_t>{6, 17}));
  EXPECT_EQ(row2.order->size(), 5u);
  KethInput empty = build_model_input(KethShape{enc, 0, 192}, json::Value("s1"), q, std::nullopt, false);
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_TRUE(empty.markers.empty());
}

TEST(BuildModelInput, MaskTextInUserTextGivesNoMarker) {
  // Joined with append: GCC 12 warns falsely (-Wrestrict) on `"literal" + std::string`.
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
  };
  for (const std::string mask : {"[MASK]", "<mask>"}) {
    FakeEncoder enc(mask);
    json::Object def;
    def.push_unique("type", "choice");
    def.push_unique("instructions", json::Value(cat({"why", mask, "not"})));
    json::Array crit;
    crit.push_back(json::Value(cat({"a", mask, mask, "b"})));
    crit.push_back(json::Value("c"));
    def.push_unique("criteria", json::Value(std::move(crit)));
    Question q = std::move(Question::parse("q", json::Value(std::move(def)))).value();
    KethInput row = build_model_input(KethShape{enc, 512, 192}, json::Value(cat({"x", mask})), q, std::nullopt, false);
    std::size_t masks = 0;
    for (auto id : row.ids) masks += id == kMask;
    EXPECT_EQ(masks, 2u) << mask;
    EXPECT_EQ(enc.calls[1], "choice question: why not") << mask;
    EXPECT_EQ(enc.calls[0], "x ") << mask;
    EXPECT_EQ(enc.calls[2], " a  b") << mask;
  }
  EXPECT_EQ(sanitise("[MASK]MASK][MASK", "[MASK]"), " MASK][MASK");
  EXPECT_EQ(sanitise("aaaa", "aa"), "  ");
  EXPECT_EQ(sanitise("abc", ""), "abc");
}

TEST(BuildModelInput, OrderPicksOptions) {
  FakeEncoder enc;
  Question q = choice_question(3, 2, "h1");
  const std::size_t order[] = {2, 0, 1};
  KethInput row =
      build_model_input(KethShape{enc, 512, 192}, json::Value("s1"), q, std::span<const std::size_t>(order), false);
  EXPECT_EQ(*row.order, (std::vector<std::size_t>{2, 0, 1}));
  ASSERT_EQ(row.markers.size(), 3u);
  EXPECT_EQ(row.ids[row.markers[0] + 1], FakeEncoder::word_id("o2"));
  EXPECT_EQ(row.ids[row.markers[1] + 1], FakeEncoder::word_id("o0"));
  const std::size_t bad[] = {3};
  EXPECT_THROW(
      build_model_input(KethShape{enc, 512, 192}, json::Value("s1"), q, std::span<const std::size_t>(bad), false),
      InvariantError);
}

TEST(BuildModelInput, EmptyEncodingsStillFormARow) {
  // An encoder that fails on every text yields empty lists: the row keeps its frame and markers.
  class Silent final : public TextEncoder {
   public:
    std::vector<std::uint32_t> encode(std::string_view) const override { return {}; }
    std::uint32_t cls_id() const override { return kCls; }
    std::uint32_t sep_id() const override { return kSep; }
    std::uint32_t mask_id() const override { return kMask; }
    std::uint32_t pad_id() const override { return kPad; }
    std::string_view mask_token() const override { return "[MASK]"; }
  } enc;
  auto q = Question::parse("q", parse(R"({"type": "noul", "instructions": "x"})"));
  KethInput row = build_model_input(KethShape{enc, 512, 192}, json::Value("s"), *q, std::nullopt, false);
  EXPECT_EQ(row.ids, (std::vector<std::uint32_t>{kCls, kSep, kMask, kMask, kSep, kSep}));
  EXPECT_EQ(row.markers, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(row.kind, QuestionKind::Noul);
}

// Rows laid out from a question's encoded pieces must equal rows built from the question itself,
// through the option cap, the header room, orders with repeats and the final cut.
TEST(EncodedQuestion, RowsEqualThoseBuiltFromTheQuestion) {
  struct Row {
    const char* label;
    std::size_t options, ids_per_option;
    std::uint64_t max_len, budget;
    std::vector<std::size_t> order;  // empty: no order
  };
  const Row rows[] = {
      {"no cap", 3, 10, 512, 192, {}},
      {"capped pieces", 20, 40, 100000, 192, {}},
      {"share floor 4", 100, 3, 100000, 192, {}},
      {"long option text", 1, 60, 512, 192, {}},
      {"small budget", 3, 10, 1000, 30, {}},
      {"zero budget", 3, 10, 1000, 0, {}},
      {"order with repeats", 4, 5, 512, 40, {3, 1, 3, 0}},
      {"empty order", 4, 5, 512, 40, {}},
      {"cut drops markers", 5, 10, 28, 192, {}},
      {"max_len 0", 5, 10, 0, 192, {4, 2}},
  };
  const json::Value item_text("s1 s2 s3 s4 s5");
  for (const Row& r : rows) {
    FakeEncoder enc;
    const std::vector<std::uint32_t> item = encode_item(enc, item_text);
    Question q = choice_question(r.options, r.ids_per_option, words('h', 60));
    std::optional<std::span<const std::size_t>> order;
    if (!r.order.empty() || std::string_view(r.label) == "empty order") order = r.order;
    EncodeMemo memo(enc);
    const EncodedQuestion encoded = encode_question(memo, q);
    for (bool tail : {false, true}) {
      KethInput want = build_model_input(KethShape{enc, r.max_len, r.budget}, item_text, q, order, tail);
      KethInput got = build_model_input(KethShape{enc, r.max_len, r.budget}, item, encoded, order, tail);
      EXPECT_EQ(got.ids, want.ids) << r.label << " tail " << tail;
      EXPECT_EQ(got.markers, want.markers) << r.label << " tail " << tail;
      EXPECT_EQ(*got.order, *want.order) << r.label << " tail " << tail;
      EXPECT_EQ(got.kind, want.kind) << r.label << " tail " << tail;
    }
  }
  FakeEncoder enc;
  EncodeMemo memo(enc);
  const EncodedQuestion encoded = encode_question(memo, choice_question(3, 2, "h1"));
  const std::vector<std::uint32_t> item = encode_item(enc, item_text);
  const std::size_t bad[] = {3};
  EXPECT_THROW(build_model_input(KethShape{enc, 512, 192}, item, encoded, std::span<const std::size_t>(bad), false),
               InvariantError);
}

// A row is cut at max_len: the item gets what is left after one slot for the closing separator,
// and a row whose options reach max_len keeps no item ids and loses the separator to the cut. The
// expected rows follow those steps from the uncut row, around every length near its options' end.
TEST(BuildModelInput, TheCutAroundTheEndOfTheOptions) {
  FakeEncoder enc;
  const Question q = choice_question(3, 4, "h1 h2");
  const json::Value item_text("s1 s2 s3 s4 s5 s6");
  const std::vector<std::uint32_t> item = encode_item(enc, item_text);
  EncodeMemo memo(enc);
  const EncodedQuestion encoded = encode_question(memo, q);
  const KethInput uncut = build_model_input(KethShape{enc, 10000, 192}, item, encoded, std::nullopt, false);
  const std::size_t head = uncut.ids.size() - item.size() - 1;  // [cls] header [sep] pieces [sep]
  for (std::size_t max_len = head - 3; max_len <= head + 3; ++max_len) {
    for (bool tail : {false, true}) {
      const std::size_t room = max_len > head + 1 ? max_len - (head + 1) : 0;
      const std::size_t take = std::min(room, item.size());
      std::vector<std::uint32_t> want(uncut.ids.begin(), uncut.ids.begin() + static_cast<std::ptrdiff_t>(head));
      const auto first = tail ? item.end() - static_cast<std::ptrdiff_t>(take) : item.begin();
      want.insert(want.end(), first, first + static_cast<std::ptrdiff_t>(take));
      want.push_back(kSep);
      if (want.size() > max_len) want.resize(max_len);
      std::vector<std::size_t> markers;
      for (std::size_t m : uncut.markers) {
        if (m < max_len) markers.push_back(m);
      }
      const KethInput row = build_model_input(KethShape{enc, max_len, 192}, item, encoded, std::nullopt, tail);
      EXPECT_EQ(row.ids, want) << "max_len " << max_len << " tail " << tail;
      EXPECT_EQ(row.markers, markers) << "max_len " << max_len << " tail " << tail;
    }
  }
}

// The options that cannot fit take no room in a row: whatever the option count, a row holds at
// most max_len ids and markers, also in what it has reserved.
TEST(BuildModelInput, ARowHoldsNoRoomForOptionsBeyondMaxLen) {
  FakeEncoder enc;
  const std::uint64_t max_len = 64;
  const KethShape shape{enc, max_len, 24};
  const Question q = choice_question(20000, 2, "h1");
  const json::Value state("s1 s2");
  EncodeMemo memo(enc);
  const EncodedQuestion encoded = encode_question(memo, q);
  const KethInput rows[] = {
      build_model_input(shape, state, q, std::nullopt, false),
      build_model_input(shape, encode_item(enc, state), encoded, std::nullopt, false),
  };
  for (const KethInput& row : rows) {
    EXPECT_EQ(row.ids.size(), max_len);
    EXPECT_LE(row.ids.capacity(), max_len);
    EXPECT_LE(row.markers.capacity(), max_len);
  }
}

// A group of a choice question presents the encodings of its options by index: the same ids as
// encoding the group's own question.
TEST(EncodedQuestion, PickedOptionsEqualTheEncodingsOfTheGroupsQuestion) {
  FakeEncoder enc;
  const Question q = choice_question(5, 3, "h1 h2");
  EncodeMemo memo(enc);
  const EncodedQuestion whole = encode_question(memo, q);
  const std::size_t picked[] = {3, 1, 3, 4};
  const EncodedQuestion got = pick_options(whole, picked);
  const EncodedQuestion want = encode_question(memo, q.with_options(picked));
  auto ids = [](std::span<const std::uint32_t> s) { return std::vector<std::uint32_t>(s.begin(), s.end()); };
  EXPECT_EQ(ids(got.header), ids(want.header));
  ASSERT_EQ(got.options.size(), want.options.size());
  for (std::size_t j = 0; j < got.options.size(); ++j) EXPECT_EQ(ids(got.options[j]), ids(want.options[j])) << j;
  const std::size_t bad[] = {5};
  EXPECT_THROW(pick_options(whole, bad), InvariantError);
}

TEST(EncodeMemo, RecurringTextsAreEncodedOnce) {
  FakeEncoder enc;
  EncodeMemo memo(enc);
  auto noul = Question::parse("a", parse(R"({"type": "noul", "instructions": "x1"})"));
  auto other = Question::parse("b", parse(R"({"type": "noul", "instructions": "x2", "criteria": {"true": "y1"}})"));
  ASSERT_TRUE(noul.ok() && other.ok());
  const EncodedQuestion first = encode_question(memo, *noul);
  const EncodedQuestion again = encode_question(memo, *noul);
  const EncodedQuestion second = encode_question(memo, *other);
  // Header and both options of the first question, then the second's header and its own true
  // option; its false option is the default text already met.
  ASSERT_EQ(enc.calls.size(), 5u);
  EXPECT_EQ(enc.calls[0], "noul question: x1");
  EXPECT_EQ(enc.calls[1], " false: no, the statement does not hold");
  EXPECT_EQ(enc.calls[3], "noul question: x2");
  EXPECT_EQ(enc.calls[4], " true: y1");
  auto ids = [](std::span<const std::uint32_t> s) { return std::vector<std::uint32_t>(s.begin(), s.end()); };
  EXPECT_EQ(ids(again.header), ids(first.header));
  EXPECT_EQ(ids(first.header), enc.encode("noul question: x1"));
  ASSERT_EQ(first.options.size(), 2u);
  EXPECT_EQ(ids(second.options[0]), ids(first.options[0]));
  EXPECT_EQ(ids(second.options[1]), enc.encode(" true: y1"));
  std::vector<std::uint32_t> piece = {kMask};
  for (auto id : second.options[1]) piece.push_back(id);
  EXPECT_EQ(option_piece(enc, "true: y1"), piece);
  EXPECT_EQ(second.kind, QuestionKind::Noul);
}

// The memo grows while a call encodes more texts than it was sized for: ids handed out earlier
// must stay valid and equal, and a text met again is not encoded again.
TEST(EncodeMemo, EarlierIdsSurviveGrowth) {
  FakeEncoder enc;
  EncodeMemo memo(enc, /*expected_texts=*/2);
  std::vector<std::span<const std::uint32_t>> first;
  for (int i = 0; i < 500; ++i) first.push_back(memo.encode("w" + std::to_string(i) + " x" + std::to_string(i)));
  for (int i = 0; i < 500; ++i) {
    const std::string text = "w" + std::to_string(i) + " x" + std::to_string(i);
    const auto again = memo.encode(text);
    ASSERT_EQ(again.data(), first[i].data()) << text;
    EXPECT_EQ(std::vector<std::uint32_t>(again.begin(), again.end()), enc.encode(text)) << text;
  }
  EXPECT_EQ(enc.calls.size(), 500u + 500u);  // 500 memo misses, then the 500 direct checks above
}

}  // namespace
}  // namespace selvarin::sequence
