// The tokenizer: loading tokenizer.json and the encoding pipeline.
//
// Encoding one text: raw added tokens are cut out of the input first; each stretch between them is
// normalised, normalised added tokens are cut out of it, and what remains is pre-tokenised and
// handed piece by piece to the model. The ids are then truncated (room is kept for the special
// tokens the post-processor will add; when the limit is below that count the text is left whole,
// as the reference does), the post-processor sets type ids and adds special tokens, and padding
// fills up to the target length. `encode` and `encode_ids` share everything up to the special
// tokens; `encode_ids` then only places the special ids and the padding, never looking up token
// texts or building type ids and masks. Both work in buffers that belong to the call (Scratch below).
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "core/file.h"
#include "json/reader.h"
#include "system1/tokenizer/components.h"
#include "system1/tokenizer/tokenizer.h"
#include "system1/tokenizer/unicode.h"

namespace selvarin::tokenizer {

using namespace detail;

namespace detail {

Result<std::string> read_string(const json::Value& obj, std::string_view key, std::string_view what) {
  const json::Value* v = obj.get(key);
  if (!v) return unexpected(std::string(what) + ": missing field `" + std::string(key) + "`");
  if (!v->is_string()) {
    return unexpected(std::string(what) + ": `" + std::string(key) + "` must be a string, found " +
                      json::kind_words(*v));
  }
  return v->as_string();
}

Result<std::optional<std::string>> read_opt_string(const json::Value& obj, std::string_view key, std::string_view what) {
  const json::Value* v = obj.get(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) {
    return unexpected(std::string(what) + ": `" + std::string(key) + "` must be a string or null, found " +
                      json::kind_words(*v));
  }
  return std::optional<std::string>(v->as_string());
}

Result<bool> read_bool(const json::Value& obj, std::string_view key, bool fallback, std::string_view what) {
  const json::Value* v = obj.get(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_bool()) {
    return unexpected(std::string(what) + ": `" + std::string(key) + "` must be a boolean, found " +
                      json::kind_words(*v));
  }
  return v->as_bool();
}

Result<std::uint64_t> read_uint(const json::Value& obj, std::string_view key, std::string_view what) {
  const json::Value* v = obj.get(key);
  if (!v) return unexpected(std::string(what) + ": missing field `" + std::string(key) + "`");
  if (!v->is_u64()) {
    return unexpected(std::string(what) + ": `" + std::string(key) + "` must be a non-negative integer, found " +
                      json::kind_words(*v));
  }
  return v->as_u64();
}

}  // namespace detail

namespace {

// The working buffers of one encode call, and what normalising may still add: every stretch of the
// text draws its normalised size from one budget for the whole text.
struct Scratch {
  explicit Scratch(std::size_t text_size)
      : normalized_limit(normalized_size_limit(text_size)), normalized_left(normalized_limit) {}

  std::string text;                // the normalised stretch being encoded
  std::vector<Split> splits;       // its pre-tokenised pieces
  std::vector<AddedMatch> raw;     // added tokens in the input
  std::vector<AddedMatch> norm;    // added tokens in the normalised stretch
  std::vector<std::uint32_t> ids;  // the ids of the text, before special tokens and padding
  std::size_t normalized_limit;    // bytes all normalised stretches together may hold
  std::size_t normalized_left;     // what is left of it
};

}  // namespace

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  AddedVocabulary added;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  Result<std::monostate> encode_piece(std::string_view piece, bool at_start, Scratch& s) const {
    if (!pre_tokenizer) return model->tokenize(piece, s.ids);
    // resize keeps the first split's string, and with it its capacity.
    s.splits.resize(1);
    s.splits[0].text.assign(piece);
    s.splits[0].at_start = at_start;
    pre_tokenizer->pre_tokenize(s.splits);
    for (const Split& sp : s.splits) {
      SELVARIN_TRY_VOID(model->tokenize(sp.text, s.ids));
    }
    return std::monostate{};
  }

  // One stretch of raw input between raw added tokens.
  Result<std::monostate> encode_stretch(std::string_view raw, bool at_start, Scratch& s) const {
    std::string_view text = raw;
    if (normalizer) {
      s.text.assign(raw);
      if (!normalizer->normalize(s.text, at_start, s.normalized_left) || s.text.size() > s.normalized_left) {
        return unexpected(normalized_too_long(s.normalized_limit));
      }
      s.normalized_left -= s.text.size();
      text = s.text;
    }
    if (text.empty()) return std::monostate{};
    s.norm.clear();
    if (!added.empty(true)) added.find(text, true, s.norm);
    std::size_t pos = 0;
    for (const AddedMatch& m : s.norm) {
      if (m.start > pos) {
        SELVARIN_TRY_VOID(encode_piece(text.substr(pos, m.start - pos), at_start && pos == 0, s));
      }
      s.ids.push_back(m.id);
      pos = m.end;
    }
    if (pos < text.size()) {
      SELVARIN_TRY_VOID(encode_piece(text.substr(pos), at_start && pos == 0, s));
    }
    return std::monostate{};
  }

  // The ids of `text` into s.ids, truncated, before special tokens and padding.
  Result<std::monostate> encode_text(std::string_view text, bool add_special_tokens, Scratch& s) const {
    s.ids.clear();
    s.ids.reserve(text.size() / 4 + 8);  // about a token per four bytes of text
    if (!valid_utf8(text)) return unexpected(std::string("the input text is not valid UTF-8"));
    s.raw.clear();
    if (!added.empty(false)) added.find(text, false, s.raw);
    std::size_t pos = 0;
    for (const AddedMatch& m : s.raw) {  // encode_stretch leaves s.raw alone
      if (m.start > pos) {
        SELVARIN_TRY_VOID(encode_stretch(text.substr(pos, m.start - pos), pos == 0, s));
      }
      s.ids.push_back(m.id);
      pos = m.end;
    }
    if (pos < text.size()) {
      SELVARIN_TRY_VOID(encode_stretch(text.substr(pos), pos == 0, s));
    }

    if (truncation) {
      const TruncationParams& t = *truncation;
      const std::size_t extra = add_special_tokens && post_processor ? post_processor->added_tokens() : 0;
      if (t.max_length >= extra) {
        const std::size_t keep = t.max_length - extra;
        if (s.ids.size() > keep) {
          if (t.strategy == TruncationStrategy::OnlySecond) {
            return unexpected(std::string("Truncation error: Second sequence not provided"));
          }
          if (t.direction == TruncationDirection::Right) {
            s.ids.resize(keep);
          } else {
            s.ids.erase(s.ids.begin(), s.ids.end() - static_cast<std::ptrdiff_t>(keep));
          }
        }
      }
    }
    return std::monostate{};
  }

  // The padded length of an encoding of `n` tokens (n itself without padding).
  std::size_t padded_length(std::size_t n) const {
    if (!padding) return n;
    const PaddingParams& pad = *padding;
    std::size_t target = pad.fixed_length ? *pad.fixed_length : n;
    if (pad.pad_to_multiple_of && *pad.pad_to_multiple_of > 0 && target % *pad.pad_to_multiple_of != 0) {
      target += *pad.pad_to_multiple_of - target % *pad.pad_to_multiple_of;
    }
    return target < n ? n : target;
  }

  const std::string* text_of(std::uint32_t id) const {
    if (const std::string* t = added.id_to_token(id)) return t;
    return model->id_to_token(id);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& im = *impl_;
  Scratch s(text.size());
  SELVARIN_TRY_VOID(im.encode_text(text, add_special_tokens, s));
  Pieces p;
  const std::size_t extra = add_special_tokens && im.post_processor ? im.post_processor->added_tokens() : 0;
  p.ids.reserve(s.ids.size() + extra);
  p.ids.assign(s.ids.begin(), s.ids.end());
  p.type_ids.reserve(p.ids.size() + extra);
  p.type_ids.assign(p.ids.size(), 0);
  p.texts.reserve(p.ids.size() + extra);
  p.texts.assign(p.ids.size(), nullptr);
  if (im.post_processor) im.post_processor->process(p, add_special_tokens);

  Encoding e;
  const std::size_t n = p.ids.size();
  const std::size_t fill = im.padded_length(n) - n;
  e.tokens.reserve(n + fill);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string* t = p.texts[k] ? p.texts[k] : im.text_of(p.ids[k]);
    e.tokens.push_back(t ? *t : std::string());
  }
  if (fill == 0) {
    e.ids = std::move(p.ids);
    e.type_ids = std::move(p.type_ids);
    e.attention_mask.assign(n, 1);
    return e;
  }
  const PaddingParams& pad = *im.padding;
  const bool left = pad.direction == PaddingDirection::Left;
  const auto at = [&](auto& v) { return left ? v.begin() : v.end(); };
  e.ids = std::move(p.ids);
  e.ids.insert(at(e.ids), fill, pad.pad_id);
  e.type_ids = std::move(p.type_ids);
  e.type_ids.insert(at(e.type_ids), fill, pad.pad_type_id);
  e.attention_mask.assign(n, 1);
  e.attention_mask.insert(at(e.attention_mask), fill, 0);
  e.tokens.insert(at(e.tokens), fill, pad.pad_token);
  return e;
}

Result<void> Tokenizer::encode_ids(std::string_view text, bool add_special_tokens, std::vector<std::uint32_t>& out) const {
  const Impl& im = *impl_;
  Scratch s(text.size());
  out.clear();
  SELVARIN_TRY_VOID(im.encode_text(text, add_special_tokens, s));
  if (add_special_tokens && im.post_processor) im.post_processor->add_special_ids(s.ids);
  const std::size_t n = s.ids.size();
  const std::size_t fill = im.padded_length(n) - n;
  out.reserve(n + fill);
  const bool left = fill > 0 && im.padding->direction == PaddingDirection::Left;
  if (left) out.insert(out.end(), fill, im.padding->pad_id);
  out.insert(out.end(), s.ids.begin(), s.ids.end());
  if (fill > 0 && !left) out.insert(out.end(), fill, im.padding->pad_id);
  return {};
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  const std::string* t = impl_->text_of(id);
  if (!t) return std::nullopt;
  return *t;
}

void Tokenizer::set_truncation(std::size_t max_length) {
  TruncationParams p;
  p.max_length = max_length;
  impl_->truncation = p;
}
void Tokenizer::set_truncation(const TruncationParams& params) { impl_->truncation = params; }
void Tokenizer::no_truncation() { impl_->truncation.reset(); }
const std::optional<TruncationParams>& Tokenizer::truncation() const { return impl_->truncation; }
void Tokenizer::set_padding(const PaddingParams& params) { impl_->padding = params; }
void Tokenizer::no_padding() { impl_->padding.reset(); }
const std::optional<PaddingParams>& Tokenizer::padding() const { return impl_->padding; }

namespace {

Result<std::optional<TruncationParams>> read_truncation(const json::Value* v) {
  if (!v || v->is_null()) return std::optional<TruncationParams>();
  if (!v->is_object()) return unexpected(std::string("truncation: expected an object or null, found ") +
                                         json::kind_words(*v));
  TruncationParams t;
  SELVARIN_TRY(auto max_length, read_uint(*v, "max_length", "truncation"));
  t.max_length = static_cast<std::size_t>(max_length);
  if (v->get("stride")) {
    SELVARIN_TRY(auto stride, read_uint(*v, "stride", "truncation"));
    t.stride = static_cast<std::size_t>(stride);
  }
  if (v->get("strategy")) {
    SELVARIN_TRY(std::string s, read_string(*v, "strategy", "truncation"));
    if (s == "LongestFirst") {
      t.strategy = TruncationStrategy::LongestFirst;
    } else if (s == "OnlyFirst") {
      t.strategy = TruncationStrategy::OnlyFirst;
    } else if (s == "OnlySecond") {
      t.strategy = TruncationStrategy::OnlySecond;
    } else {
      return unexpected("truncation: unknown strategy `" + s + "`");
    }
  }
  if (v->get("direction")) {
    SELVARIN_TRY(std::string d, read_string(*v, "direction", "truncation"));
    if (d == "Right") {
      t.direction = TruncationDirection::Right;
    } else if (d == "Left") {
      t.direction = TruncationDirection::Left;
    } else {
      return unexpected("truncation: unknown direction `" + d + "`");
    }
  }
  return std::optional<TruncationParams>(t);
}

Result<std::optional<PaddingParams>> read_padding(const json::Value* v) {
  if (!v || v->is_null()) return std::optional<PaddingParams>();
  if (!v->is_object()) return unexpected(std::string("padding: expected an object or null, found ") +
                                         json::kind_words(*v));
  PaddingParams p;
  if (const json::Value* s = v->get("strategy")) {
    if (s->is_string() && s->as_string() == "BatchLongest") {
      p.fixed_length.reset();
    } else if (const json::Value* f = s->get("Fixed"); f && f->is_u64()) {
      p.fixed_length = static_cast<std::size_t>(f->as_u64());
    } else {
      return unexpected(std::string("padding: `strategy` must be \"BatchLongest\" or {\"Fixed\": n}"));
    }
  }
  if (v->get("direction")) {
    SELVARIN_TRY(std::string d, read_string(*v, "direction", "padding"));
    if (d == "Right") {
      p.direction = PaddingDirection::Right;
    } else if (d == "Left") {
      p.direction = PaddingDirection::Left;
    } else {
      return unexpected("padding: unknown direction `" + d + "`");
    }
  }
  if (const json::Value* m = v->get("pad_to_multiple_of"); m && !m->is_null()) {
    SELVARIN_TRY(auto mult, read_uint(*v, "pad_to_multiple_of", "padding"));
    p.pad_to_multiple_of = static_cast<std::size_t>(mult);
  }
  for (auto [key, dst] : {std::pair<const char*, std::uint32_t*>{"pad_id", &p.pad_id}, {"pad_type_id", &p.pad_type_id}}) {
    if (v->get(key)) {
      SELVARIN_TRY(auto x, read_uint(*v, key, "padding"));
      if (x > 0xFFFFFFFFull) return unexpected("padding: `" + std::string(key) + "` does not fit in 32 bits");
      *dst = static_cast<std::uint32_t>(x);
    }
  }
  if (v->get("pad_token")) {
    SELVARIN_TRY(p.pad_token, read_string(*v, "pad_token", "padding"));
  }
  // A fixed length beyond any real model keeps a hostile file from asking for huge encodings.
  constexpr std::size_t kMaxPad = std::size_t{1} << 24;
  if ((p.fixed_length && *p.fixed_length > kMaxPad) || (p.pad_to_multiple_of && *p.pad_to_multiple_of > kMaxPad)) {
    return unexpected(std::string("padding: the padding length is too large"));
  }
  return std::optional<PaddingParams>(p);
}

Result<std::vector<AddedToken>> read_added_tokens(const json::Value* v) {
  std::vector<AddedToken> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return unexpected(std::string("added_tokens: expected an array, found ") + json::kind_words(*v));
  for (const json::Value& e : v->as_array()) {
    if (!e.is_object()) return unexpected(std::string("added_tokens: every entry must be an object"));
    AddedToken t;
    SELVARIN_TRY(auto id, read_uint(e, "id", "added_tokens"));
    if (id > 0xFFFFFFFFull) return unexpected(std::string("added_tokens: `id` does not fit in 32 bits"));
    SELVARIN_TRY(t.content, read_string(e, "content", "added_tokens"));
    if (t.content.empty()) return unexpected(std::string("added_tokens: a token has empty content"));
    if (!valid_utf8(t.content)) return unexpected(std::string("added_tokens: a token is not UTF-8"));
    SELVARIN_TRY(t.special, read_bool(e, "special", false, "added_tokens"));
    SELVARIN_TRY(t.single_word, read_bool(e, "single_word", false, "added_tokens"));
    SELVARIN_TRY(t.lstrip, read_bool(e, "lstrip", false, "added_tokens"));
    SELVARIN_TRY(t.rstrip, read_bool(e, "rstrip", false, "added_tokens"));
    SELVARIN_TRY(t.normalized, read_bool(e, "normalized", !t.special, "added_tokens"));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return unexpected("invalid JSON: " + parsed.error().display());
  const json::Value& root = *parsed;
  if (!root.is_object()) return unexpected(std::string("expected a JSON object at the top level, found ") +
                                           json::kind_words(root));
  auto impl = std::make_unique<Impl>();
  const json::Value* model = root.get("model");
  if (!model) return unexpected(std::string("missing field `model`"));
  SELVARIN_TRY(impl->model, build_model(*model));
  if (const json::Value* n = root.get("normalizer"); n && !n->is_null()) {
    SELVARIN_TRY(impl->normalizer, build_normalizer(*n));
  }
  if (const json::Value* pt = root.get("pre_tokenizer"); pt && !pt->is_null()) {
    SELVARIN_TRY(impl->pre_tokenizer, build_pre_tokenizer(*pt));
  }
  if (const json::Value* pp = root.get("post_processor"); pp && !pp->is_null()) {
    SELVARIN_TRY(impl->post_processor, build_post_processor(*pp));
  }
  SELVARIN_TRY(impl->truncation, read_truncation(root.get("truncation")));
  SELVARIN_TRY(impl->padding, read_padding(root.get("padding")));
  SELVARIN_TRY(auto listed, read_added_tokens(root.get("added_tokens")));
  // Ids come from the model, not from the list: a text the model knows keeps the model's id, any
  // other text takes the next id after the vocabulary and the ids given so far. A text listed twice
  // is one token with the later entry's options. (The listed ids agree with this in every
  // consistent file; the reference tokenizers assign them the same way.)
  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::size_t, StringHash, StringEq> index;
  const std::uint64_t vocab_size = impl->model->vocab_size();
  std::optional<std::uint64_t> max_added;
  for (AddedToken& t : listed) {
    if (auto it = index.find(t.content); it != index.end()) {
      t.id = added[it->second].id;
      added[it->second] = std::move(t);
      continue;
    }
    if (auto id = impl->model->token_to_id(t.content)) {
      t.id = *id;
    } else {
      std::uint64_t next = max_added ? std::max(*max_added + 1, vocab_size) : vocab_size;
      if (next > 0xFFFFFFFFull) return unexpected(std::string("added_tokens: too many tokens for 32-bit ids"));
      t.id = static_cast<std::uint32_t>(next);
    }
    max_added = max_added ? std::max<std::uint64_t>(*max_added, t.id) : t.id;
    index.emplace(t.content, added.size());
    added.push_back(std::move(t));
  }
  SELVARIN_TRY(impl->added, AddedVocabulary::build(std::move(added), impl->normalizer.get()));
  return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
  // A read failure (a directory in place of the file, a FIFO or device, a file past the size
  // bound, an I/O error) is reported as such instead of surfacing as an invalid description.
  auto text = read_regular_file(path, kTokenizerFileLimit);
  if (!text) {
    const int os = text.error().os_code();
    return unexpected("cannot read " + path + ": " + (os != 0 ? std::string(std::strerror(os)) : text.error().text()));
  }
  return from_json_text(*text);
}

}  // namespace selvarin::tokenizer
