// Question definitions: the JSON object a caller gives per question id, read into a `Question`.
//
// A definition has a "type" ("choice", "score" or "noul"), "instructions" (the text the model
// answers), "criteria" (by kind: choice labels with optional descriptions, score level
// descriptions, optional noul descriptions) and, for noul questions only, "labels". `parse`
// validates in a fixed order and fails with the first problem as an InvalidInput error
// "question {id}: {message}". Options are numbered from 0 in definition order (noul: 0 = false,
// 1 = true); `option_texts` gives the text the model reads after each option marker.
//
// Thread safety: questions are plain values, parsed anew per call; const members may be called
// from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "json/value.h"

namespace selvarin::sequence {

// The code is the model's question-type input and the index of the kind's default temperature.
enum class QuestionKind : std::uint8_t { Choice = 0, Score = 1, Noul = 2 };

// "choice", "score" or "noul".
std::string_view kind_name(QuestionKind kind);

struct ChoiceCriterion {
  std::string label;
  std::optional<json::Value> description;  // absent when the criteria were given as a list
};

struct QuestionCriteria {
  struct Choice {
    std::vector<ChoiceCriterion> criteria;  // never empty
  };
  struct Score {
    std::vector<json::Value> levels;  // level descriptions, index 0 first; never empty
  };
  struct Noul {
    std::string false_label = "false";
    std::string true_label = "true";
    std::optional<json::Value> false_description;
    std::optional<json::Value> true_description;
  };
  std::variant<Choice, Score, Noul> value;
};

struct Question {
  std::string id;
  std::string instructions;
  QuestionCriteria criteria;  // always matches `kind`
  QuestionKind kind = QuestionKind::Choice;

  // Reads one definition; errors are InvalidInput "question {id}: {message}".
  static Result<Question> parse(std::string_view id, const json::Value& definition);

  // Number of options: criteria for choice, levels for score, 2 for noul.
  std::size_t option_count() const;
  // The option texts in option order.
  std::vector<std::string> option_texts() const;
  // The labels of a choice question in option order; empty for score and noul.
  std::vector<std::string> choice_labels() const;
  // A copy whose choice criteria are those at `indices`, in that order (repeats allowed; every
  // index below the criteria count, which the caller guarantees); the other criteria are never
  // copied. Score and noul: an unchanged copy.
  Question with_options(std::span<const std::size_t> indices) const;
};

// InvalidInput "question {id}: {message}", the id shortened as every quoted value (core/quote.h).
CoreError question_error(std::string_view id, std::string_view message);

// The string member `name` of `object`, trimmed of Unicode white space; nothing when the member is
// absent or not a string.
std::optional<std::string> trimmed_str_member(const json::Object& object, std::string_view name);

}  // namespace selvarin::sequence
