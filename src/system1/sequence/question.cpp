// Reading and validating question definitions.
//
// The checks run in a fixed order (object, type, instructions, labels on a non-noul kind, criteria
// by kind, noul labels) and the first failure wins, so a caller always sees the same message for
// the same definition. The type placeholder shows the optional type text in a debug form: None, or
// Some("...") with quotes, backslashes and control characters escaped. Messages quote the id and
// the type by at most their first 256 bytes (core/quote.h).
#include "system1/sequence/question.h"

#include "core/quote.h"
#include "json/record.h"
#include "system1/sequence/json_text.h"
#include "text/text.h"

namespace selvarin::sequence {
namespace {

// Appended directly after the quoted type text, so it opens with "; " to read as one sentence.
constexpr std::string_view kTypeMessage = "; use one of [choice, noul, score]";
constexpr std::string_view kNoInstructions = "no 'instructions'; add the text the model should answer";
constexpr std::string_view kLabelsNotNoul = "'labels' is only supported for noul questions";
constexpr std::string_view kChoiceCriteria =
    "a choice question takes 'criteria' as a dict of label -> description, or a list of labels";
constexpr std::string_view kChoiceEmpty = "a choice question needs at least one criterion";
constexpr std::string_view kScoreCriteria =
    "a score question takes 'criteria' as a list of level descriptions, index 0 first";
constexpr std::string_view kScoreEmpty = "a score question needs at least one level";
constexpr std::string_view kNoulCriteria =
    "a noul question takes 'criteria' as a dict with optional 'true'/'false' descriptions, or omits it";
constexpr std::string_view kNoulLabels =
    "noul labels must map exactly 'false' and 'true' to distinct non-empty strings";

// Debug form of a text: quotes, backslashes and control characters (C0, DEL, C1) escaped.
std::string debug_quoted(std::string_view s) {
  std::string out;
  json::append_debug_quoted(s, out);
  return out;
}

// Used by option_texts for description values, which may be any JSON value, not only strings.
std::string description_text(const json::Value& v) { return value_to_text(v); }

// A description counts as missing when absent, null or the empty string.
bool is_blank_description(const std::optional<json::Value>& d) {
  if (!d) return true;
  if (d->is_null()) return true;
  // Only null or an empty string count as blank; a present non-string value such as 0 or an object
  // counts as a real description.
  const std::string* s = d->if_string();
  return s != nullptr && s->empty();
}

}  // namespace

std::string_view kind_name(QuestionKind kind) {
  switch (kind) {
    case QuestionKind::Choice: return "choice";
    case QuestionKind::Score: return "score";
    case QuestionKind::Noul: return "noul";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "choice";
}

CoreError question_error(std::string_view id, std::string_view message) {
  std::string text = "question ";
  // The id goes through shortened, but the message is appended unchanged; for example, id "q1"
  // gives "question q1: definition must be an object".
  text.append(shortened(id));
  text.append(": ");
  text.append(message);
  return CoreError::invalid_input(std::move(text));
}

std::optional<std::string> trimmed_str_member(const json::Object& object, std::string_view name) {
  const json::Value* v = object.find(name);
  // An empty or all-white-space string yields an empty string, not nothing, so the caller must
  // check emptiness itself.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(text::trim_white_space(v->as_string()));
}

Result<Question> Question::parse(std::string_view id, const json::Value& definition) {
  const json::Object* def = definition.if_object();
  if (def == nullptr) return unexpected(question_error(id, "definition must be an object"));

  const json::Value* type_value = def->find("type");
  // A non-string type, such as a number, is handled like an absent one and reported as None.
  const std::string* type_text = type_value != nullptr ? type_value->if_string() : nullptr;
  QuestionKind kind;
  if (type_text != nullptr && *type_text == "choice") {
    kind = QuestionKind::Choice;
  } else if (type_text != nullptr && *type_text == "score") {
    kind = QuestionKind::Score;
  } else if (type_text != nullptr && *type_text == "noul") {
    kind = QuestionKind::Noul;
  } else {
    std::string message = "unknown type ";
    // Matching is case-sensitive. For example, type "Choice" gives `unknown type Some("Choice");
    // use one of [choice, noul, score]`, and a missing type gives `unknown type None; use one of
    // [choice, noul, score]`.
    message += type_text == nullptr ? std::string("None") : "Some(" + debug_quoted(*type_text) + ")";
    message += kTypeMessage;
    return unexpected(question_error(id, message));
  }

  const json::Value* instructions_value = def->find("instructions");
  // Any present value is accepted, null included, and converted with value_to_text; only a missing
  // member fails.
  if (instructions_value == nullptr) return unexpected(question_error(id, kNoInstructions));
  std::string instructions = value_to_text(*instructions_value);

  const json::Value* labels = def->find("labels");
  // This check runs before any criteria check, so a score question carrying labels and bad
  // criteria reports the labels message. Any 'labels' member counts here, null included.
  if (labels != nullptr && kind != QuestionKind::Noul) {
    return unexpected(question_error(id, kLabelsNotNoul));
  }

  const json::Value* criteria = def->find("criteria");
  Question q;
  q.id = std::string(id);
  q.instructions = std::move(instructions);
  q.kind = kind;

  switch (kind) {
    case QuestionKind::Choice: {
      QuestionCriteria::Choice choice;
      // List elements become labels through value_to_text, so non-string elements are accepted.
      // Duplicate labels are kept as separate options.
      if (criteria != nullptr && criteria->is_array()) {
        choice.criteria.reserve(criteria->as_array().size());
        for (const json::Value& element : criteria->as_array()) {
          choice.criteria.push_back({value_to_text(element), std::nullopt});
        }
      } else if (criteria != nullptr && criteria->is_object()) {
        choice.criteria.reserve(criteria->as_object().size());
        // Options are numbered in the object's iteration order, and each description keeps its
        // original JSON value.
        for (const auto& [label, description] : criteria->as_object()) {
          choice.criteria.push_back({label, description});
        }
      } else {
        return unexpected(question_error(id, kChoiceCriteria));
      }
      // An empty list or an empty object passes the shape check above and fails here with its own
      // message.
      if (choice.criteria.empty()) return unexpected(question_error(id, kChoiceEmpty));
      q.criteria.value = std::move(choice);
      break;
    }
    case QuestionKind::Score: {
      // A dict is rejected here; only an array carries levels.
      if (criteria == nullptr || !criteria->is_array()) {
        return unexpected(question_error(id, kScoreCriteria));
      }
      if (criteria->as_array().empty()) return unexpected(question_error(id, kScoreEmpty));
      q.criteria.value = QuestionCriteria::Score{criteria->as_array()};
      break;
    }
    case QuestionKind::Noul: {
      QuestionCriteria::Noul noul;
      if (criteria != nullptr && criteria->is_object()) {
        for (const auto& [name, description] : criteria->as_object()) {
          // Keys are matched after full lowercasing, so "TRUE" counts. Other keys are ignored
          // silently, and when two keys lower to the same word, the later one in iteration order
          // wins.
          const std::string lowered = text::to_lower_full(name);
          if (lowered == "true") {
            noul.true_description = description;
          } else if (lowered == "false") {
            noul.false_description = description;
          }
        }
      } else if (criteria != nullptr && !criteria->is_null()) {
        return unexpected(question_error(id, kNoulCriteria));
      }
      if (labels != nullptr) {
        const json::Object* map = labels->if_object();
        // Requiring size 2 plus both keys rules out extra members. Unlike the criteria keys,
        // "false" and "true" must match exactly in case.
        if (map == nullptr || map->size() != 2) return unexpected(question_error(id, kNoulLabels));
        std::optional<std::string> f = trimmed_str_member(*map, "false");
        std::optional<std::string> t = trimmed_str_member(*map, "true");
        // Equality is tested after trimming, so {"false": "x", "true": " x "} fails.
        if (!f || !t || f->empty() || t->empty() || *f == *t) {
          return unexpected(question_error(id, kNoulLabels));
        }
        // Labels are stored trimmed. Without 'labels', the header's defaults "false" and "true"
        // stay.
        noul.false_label = std::move(*f);
        noul.true_label = std::move(*t);
      }
      q.criteria.value = std::move(noul);
      break;
    }
  }
  return q;
}

std::size_t Question::option_count() const {
  if (const auto* c = std::get_if<QuestionCriteria::Choice>(&criteria.value)) return c->criteria.size();
  if (const auto* s = std::get_if<QuestionCriteria::Score>(&criteria.value)) return s->levels.size();
  // Valid because criteria always holds Noul when it is neither Choice nor Score.
  return 2;
}

std::vector<std::string> Question::option_texts() const {
  std::vector<std::string> texts;
  if (const auto* c = std::get_if<QuestionCriteria::Choice>(&criteria.value)) {
    texts.reserve(c->criteria.size());
    for (const ChoiceCriterion& criterion : c->criteria) {
      // For example, {"a": "", "b": "big"} gives "a" and "b: big".
      if (is_blank_description(criterion.description)) {
        texts.push_back(criterion.label);
      } else {
        texts.push_back(criterion.label + ": " + description_text(*criterion.description));
      }
    }
  } else if (const auto* s = std::get_if<QuestionCriteria::Score>(&criteria.value)) {
    texts.reserve(s->levels.size());
    for (std::size_t i = 0; i < s->levels.size(); ++i) {
      // For example, levels ["bad", "good"] give "level 0: bad" and "level 1: good".
      texts.push_back("level " + std::to_string(i) + ": " + description_text(s->levels[i]));
    }
  } else {
    // Only Noul remains after the two checks above, so std::get cannot throw here.
    const auto& n = std::get<QuestionCriteria::Noul>(criteria.value);
    // The false text comes first, matching option 0 = false.
    texts.push_back(n.false_label + ": " +
                    (is_blank_description(n.false_description) ? std::string("no, the statement does not hold")
                                                               : description_text(*n.false_description)));
    texts.push_back(n.true_label + ": " +
                    (is_blank_description(n.true_description) ? std::string("yes, the statement holds")
                                                              : description_text(*n.true_description)));
  }
  return texts;
}

std::vector<std::string> Question::choice_labels() const {
  std::vector<std::string> labels;
  if (const auto* c = std::get_if<QuestionCriteria::Choice>(&criteria.value)) {
    labels.reserve(c->criteria.size());
    for (const ChoiceCriterion& criterion : c->criteria) labels.push_back(criterion.label);
  }
  return labels;
}

Question Question::with_options(std::span<const std::size_t> indices) const {
  const auto* c = std::get_if<QuestionCriteria::Choice>(&criteria.value);
  // Score and noul copies ignore indices entirely, so out-of-range values raise nothing there.
  if (c == nullptr) return *this;
  // Only the picked criteria are copied: a tournament group of k options costs k, not the whole list.
  QuestionCriteria::Choice picked;
  picked.criteria.reserve(indices.size());
  for (std::size_t i : indices) {
    // The throw happens before any copy is built, so the caller never receives a partial question.
    if (i >= c->criteria.size()) throw InvariantError("with_options: option index out of range");
    picked.criteria.push_back(c->criteria[i]);
  }
  // Built member by member instead of copying *this, so the full criteria vector is never copied.
  Question copy;
  copy.id = id;
  copy.instructions = instructions;
  copy.criteria.value = std::move(picked);
  copy.kind = kind;
  return copy;
}

}  // namespace selvarin::sequence
