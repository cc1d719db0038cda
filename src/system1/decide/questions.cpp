/*
 * Reads a call's questions object into a list of parsed questions, each paired with its rendered
 * definition text or an empty string when rendering is skipped; any non-object value or any
 * refused definition ends the read.
 */
#include "system1/decide/questions.h"

#include <utility>

#include "system1/sequence/json_text.h"

namespace selvarin::decide {

Result<std::vector<KeyedQuestion>> read_questions(const json::Value& questions, DefinitionTexts texts) {
  const json::Object* defs = questions.if_object();
  if (defs == nullptr) {
    return unexpected(CoreError::invalid_input("questions must be an object of id -> definition"));
  }
  std::vector<KeyedQuestion> out;
  out.reserve(defs->size());
  for (const auto& [id, definition] : *defs) {
    SELVARIN_TRY(sequence::Question q, sequence::Question::parse(id, definition));
    // SELVARIN_TRY returns the first parse error at once, so no partial list is ever returned.
    out.push_back({std::move(q), texts == DefinitionTexts::Rendered ? sequence::render_json_value(definition)
                                                                    : std::string()});
  }
  return out;
}

}  // namespace selvarin::decide
