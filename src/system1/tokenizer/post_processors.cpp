// Post-processors: the special tokens around a single encoded sequence and its type ids.
//
// A template lists special tokens and the sequence slot, each with a type id; the sequence's tokens
// take the slot's type id whether or not special tokens are added. BERT and RoBERTa processing are
// the fixed templates "cls A sep"; the byte-level processor only adjusts offsets, which we do not
// produce, so it adds nothing.
#include "system1/tokenizer/components.h"

namespace selvarin::tokenizer::detail {

namespace {

// A named special token is one or more ids, each optionally with its text. When `tokens` is
// shorter than `ids`, the ids without a text get a null text pointer when they are inserted.
struct Special {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

// One entry of a template. `special` is null for the sequence slot and points to a Special owned
// by the Template otherwise.
struct Item {
  bool is_sequence;       // the $A slot
  const Special* special; // otherwise: the special token to insert
  // The type id given to every token this entry contributes.
  std::uint32_t type_id;
};

// The Template owns its Specials through `specials_`. Moving that vector of unique_ptr does not
// move the Special objects, so the raw pointers in `single_` and in the Side texts stay valid for
// the Template's lifetime.
class Template final : public PostProcessor {
 public:
  Template(std::vector<std::unique_ptr<Special>> specials, std::vector<Item> single)
      : specials_(std::move(specials)), single_(std::move(single)) {
    // Counts sequence slots. Specials seen before the first slot go to `before_`, and all later
    // ones go to `after_`, including any after a second slot.
    std::size_t slots = 0;
    for (const Item& it : single_) {
      if (it.is_sequence) {
        // With several slots, `seq_type_` ends up as the last slot's type id.
        seq_type_ = it.type_id;
        ++slots;
        continue;
      }
      // `added_` counts special ids only, so "cls A sep" gives 2 whatever the sequence length. A
      // repeated sequence slot is not counted.
      added_ += it.special->ids.size();
      for (std::size_t k = 0; k < it.special->ids.size(); ++k) {
        Side& side = slots == 0 ? before_ : after_;
        side.ids.push_back(it.special->ids[k]);
        side.type_ids.push_back(it.type_id);
        // The text pointers point into the owned Special strings.
        side.texts.push_back(k < it.special->tokens.size() ? &it.special->tokens[k] : nullptr);
      }
    }
    // Exactly one slot enables the insert-in-place path. Zero or several slots take the rebuild
    // path in process and add_special_ids.
    one_slot_ = slots == 1;
  }

  std::size_t added_tokens() const override { return added_; }

  // With special tokens off, nothing is inserted, but every type id still becomes the slot's. For
  // example, with "cls:0 A:1 sep:0", a three-token sequence gets type ids 1,1,1.
  void process(Pieces& p, bool add_special_tokens) const override {
    if (!add_special_tokens) {
      std::fill(p.type_ids.begin(), p.type_ids.end(), seq_type_);
      return;
    }
    if (one_slot_) {
      // The usual "specials, sequence, specials" shape: insert around the sequence in place.
      std::fill(p.type_ids.begin(), p.type_ids.end(), seq_type_);
      // The type ids were set before these inserts, so the specials keep their own type ids. Each
      // of the three parallel vectors gets the same front and back insertions, which keeps them
      // the same length.
      p.ids.insert(p.ids.begin(), before_.ids.begin(), before_.ids.end());
      p.ids.insert(p.ids.end(), after_.ids.begin(), after_.ids.end());
      p.type_ids.insert(p.type_ids.begin(), before_.type_ids.begin(), before_.type_ids.end());
      p.type_ids.insert(p.type_ids.end(), after_.type_ids.begin(), after_.type_ids.end());
      p.texts.insert(p.texts.begin(), before_.texts.begin(), before_.texts.end());
      p.texts.insert(p.texts.end(), after_.texts.begin(), after_.texts.end());
      return;
    }
    // The rebuild path walks the template in order. Zero slots yields only the specials, and two
    // slots copies the sequence twice.
    Pieces out;
    // Only a capacity hint: for zero slots the output is smaller, and for several slots it grows
    // past this.
    const std::size_t n = p.ids.size() + added_;
    out.ids.reserve(n);
    out.type_ids.reserve(n);
    out.texts.reserve(n);
    for (const Item& it : single_) {
      if (it.is_sequence) {
        out.ids.insert(out.ids.end(), p.ids.begin(), p.ids.end());
        out.texts.insert(out.texts.end(), p.texts.begin(), p.texts.end());
        // Each sequence token takes the type id of the slot it was copied into.
        out.type_ids.insert(out.type_ids.end(), p.ids.size(), it.type_id);
      } else {
        for (std::size_t k = 0; k < it.special->ids.size(); ++k) {
          out.ids.push_back(it.special->ids[k]);
          out.texts.push_back(k < it.special->tokens.size() ? &it.special->tokens[k] : nullptr);
          out.type_ids.push_back(it.type_id);
        }
      }
    }
    p = std::move(out);
  }

  // The ids-only counterpart of process with special tokens on; there are no type ids or texts to
  // keep in step.
  void add_special_ids(std::vector<std::uint32_t>& ids) const override {
    if (one_slot_) {
      ids.insert(ids.begin(), before_.ids.begin(), before_.ids.end());
      ids.insert(ids.end(), after_.ids.begin(), after_.ids.end());
      return;
    }
    // A template without the sequence slot drops the sequence; one with the slot twice repeats it.
    std::vector<std::uint32_t> out;
    for (const Item& it : single_) {
      if (it.is_sequence) {
        out.insert(out.end(), ids.begin(), ids.end());
      } else {
        out.insert(out.end(), it.special->ids.begin(), it.special->ids.end());
      }
    }
    // The swap leaves the result in the caller's vector and discards the input ids.
    ids.swap(out);
  }

 private:
  // The special tokens before the first sequence slot and after it (used when there is one slot).
  struct Side {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
    std::vector<const std::string*> texts;
  };

  std::vector<std::unique_ptr<Special>> specials_;
  std::vector<Item> single_;
  std::size_t added_ = 0;
  std::uint32_t seq_type_ = 0;
  bool one_slot_ = false;
  Side before_, after_;
};

// Runs its parts in order, each on the previous part's output. The added count is the sum of the
// parts', e.g. BertProcessing then ByteLevel gives 2 + 0 = 2.
class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {
    for (const auto& p : parts_) added_ += p->added_tokens();
  }
  std::size_t added_tokens() const override { return added_; }
  void process(Pieces& p, bool add_special_tokens) const override {
    for (const auto& part : parts_) part->process(p, add_special_tokens);
  }
  void add_special_ids(std::vector<std::uint32_t>& ids) const override {
    for (const auto& part : parts_) part->add_special_ids(ids);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
  std::size_t added_ = 0;
};

// Leaves the pieces and ids untouched and reports no added tokens.
class ByteLevel final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  void process(Pieces&, bool) const override {}
  void add_special_ids(std::vector<std::uint32_t>&) const override {}
};

Result<std::uint32_t> read_u32(const json::Value& v, std::string_view what) {
  // Only non-negative integers that fit in 32 bits pass; 4294967296 is rejected.
  if (!v.is_u64() || v.as_u64() > 0xFFFFFFFFull) {
    return unexpected(std::string(what) + ": expected a 32-bit unsigned integer, found " + json::kind_words(v));
  }
  return static_cast<std::uint32_t>(v.as_u64());
}

// BertProcessing / RobertaProcessing: "cls" and "sep" as [token, id].
Result<std::unique_ptr<PostProcessor>> build_cls_sep(const json::Value& v, std::string_view what) {
  // Reads "cls" then "sep", so `specials[0]` is cls and `specials[1]` is sep, which the template
  // below relies on. A missing key, a non-array, a wrong length or a non-string token fails the
  // build.
  std::vector<std::unique_ptr<Special>> specials;
  for (const char* key : {"cls", "sep"}) {
    const json::Value* e = v.get(key);
    const json::Array* a = e ? e->if_array() : nullptr;
    if (!a || a->size() != 2 || !(*a)[0].is_string()) {
      return unexpected(std::string(what) + ": `" + key + "` must be a [token, id] pair");
    }
    SELVARIN_TRY(std::uint32_t id, read_u32((*a)[1], what));
    auto s = std::make_unique<Special>();
    s->ids.push_back(id);
    s->tokens.push_back((*a)[0].as_string());
    specials.push_back(std::move(s));
  }
  // The fixed template "cls A sep", with type id 0 everywhere.
  std::vector<Item> single{{false, specials[0].get(), 0}, {true, nullptr, 0}, {false, specials[1].get(), 0}};
  return std::unique_ptr<PostProcessor>(new Template(std::move(specials), std::move(single)));
}

Result<std::unique_ptr<PostProcessor>> build_template(const json::Value& v) {
  // `special_tokens` may be absent or null. Then there are no specials, and any SpecialToken piece
  // fails its lookup below.
  const json::Value* st = v.get("special_tokens");
  if (st && !st->is_null() && !st->is_object()) {
    return unexpected(std::string("TemplateProcessing: `special_tokens` must be an object"));
  }
  std::vector<std::unique_ptr<Special>> specials;
  std::vector<std::string> names;
  if (st && st->is_object()) {
    for (const auto& [name, spec] : st->as_object()) {
      auto s = std::make_unique<Special>();
      const json::Value* ids = spec.get("ids");
      const json::Value* toks = spec.get("tokens");
      // `ids` is required. `tokens` is optional, and a non-array `tokens` is ignored.
      if (!ids || !ids->is_array()) {
        return unexpected("TemplateProcessing: special token `" + name + "` has no `ids` array");
      }
      for (const json::Value& id : ids->as_array()) {
        SELVARIN_TRY(std::uint32_t x, read_u32(id, "TemplateProcessing"));
        s->ids.push_back(x);
      }
      if (toks && toks->is_array()) {
        for (const json::Value& t : toks->as_array()) {
          if (!t.is_string()) return unexpected(std::string("TemplateProcessing: special token texts must be strings"));
          s->tokens.push_back(t.as_string());
        }
      }
      // An empty token list is allowed; otherwise the counts must match. For example, ids [1,2]
      // with tokens ["x"] is rejected.
      if (!s->tokens.empty() && s->tokens.size() != s->ids.size()) {
        return unexpected("TemplateProcessing: special token `" + name + "` must have as many ids as tokens");
      }
      // `names[k]` is the name of `specials[k]`; the lookup below relies on the shared index.
      names.push_back(name);
      specials.push_back(std::move(s));
    }
  }
  const json::Value* single = v.get("single");
  if (!single || !single->is_array()) return unexpected(std::string("TemplateProcessing: `single` must be an array"));
  std::vector<Item> items;
  for (const json::Value& piece : single->as_array()) {
    const json::Value* seq = piece.get("Sequence");
    const json::Value* sp = piece.get("SpecialToken");
    // If a piece has both keys, the Sequence member is used.
    const json::Value* body = seq ? seq : sp;
    if (!body || !body->is_object()) {
      return unexpected(std::string("TemplateProcessing: a template piece must be a Sequence or a SpecialToken"));
    }
    // The type id defaults to 0 when absent.
    std::uint32_t type_id = 0;
    if (const json::Value* t = body->get("type_id")) {
      SELVARIN_TRY(type_id, read_u32(*t, "TemplateProcessing"));
    }
    SELVARIN_TRY(std::string id, read_string(*body, "id", "TemplateProcessing"));
    if (seq) {
      // A single sequence fills only the A slot.
      if (id == "A") items.push_back({true, nullptr, type_id});
      // A Sequence piece with any other id is skipped rather than rejected, so it adds no slot.
      continue;
    }
    const Special* found = nullptr;
    // Linear lookup over the names. If two entries share a name, the later one wins.
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == id) found = specials[k].get();
    }
    if (!found) return unexpected("TemplateProcessing: missing special token `" + id + "` in `special_tokens`");
    items.push_back({false, found, type_id});
  }
  return std::unique_ptr<PostProcessor>(new Template(std::move(specials), std::move(items)));
}

}  // namespace

// Dispatches on `type`. "Sequence" recurses into each listed processor, and the first failing
// child fails the whole build.
Result<std::unique_ptr<PostProcessor>> build_post_processor(const json::Value& v) {
  if (!v.is_object()) return unexpected(std::string("post_processor: expected an object, found ") +
                                        json::kind_words(v));
  SELVARIN_TRY(std::string type, read_string(v, "type", "post_processor"));
  if (type == "TemplateProcessing") return build_template(v);
  if (type == "BertProcessing") return build_cls_sep(v, "BertProcessing");
  if (type == "RobertaProcessing") return build_cls_sep(v, "RobertaProcessing");
  if (type == "ByteLevel") return std::unique_ptr<PostProcessor>(new ByteLevel());
  if (type == "Sequence") {
    const json::Value* list = v.get("processors");
    if (!list || !list->is_array()) return unexpected(std::string("Sequence: `processors` must be an array"));
    std::vector<std::unique_ptr<PostProcessor>> parts;
    for (const json::Value& item : list->as_array()) {
      SELVARIN_TRY(auto part, build_post_processor(item));
      parts.push_back(std::move(part));
    }
    return std::unique_ptr<PostProcessor>(new Sequence(std::move(parts)));
  }
  return unexpected("unknown post_processor type `" + type + "`");
}

}  // namespace selvarin::tokenizer::detail
