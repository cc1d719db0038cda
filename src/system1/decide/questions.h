// The questions of one call, read once: the questions object becomes a list of `Question`s, each
// with the text that identifies it in every key the Decider keeps.
//
// Every operation that takes questions (`decide_batch`, `predict`, `embed`, `learn`, `calibrate`)
// reads them here: member by member in the order of the object, the first refused definition ending
// the read.
//
// Thread safety: pure functions over values.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "json/value.h"
#include "system1/sequence/question.h"

namespace selvarin::decide {

// One question of a call with the text that identifies it in the Decider's keys.
struct KeyedQuestion {
  sequence::Question question;
  std::string definition_text;  // the definition as `render_json_value` writes it (empty when skipped)
};

// Whether the definition texts are rendered: the operations that key nothing by question (`predict`,
// `embed`) skip them.
enum class DefinitionTexts : bool { Rendered, Skipped };

// The members of a questions object in member order; InvalidInput "questions must be an object of
// id -> definition" for any other value, else the first definition error as it comes.
Result<std::vector<KeyedQuestion>> read_questions(const json::Value& questions,
                                                  DefinitionTexts texts = DefinitionTexts::Rendered);

}  // namespace selvarin::decide
