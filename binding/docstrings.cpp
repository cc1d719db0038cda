/*
 * Prefixes the class's and call_json's generated texts with signature lines and the "--"
 * separator; the module and panic texts stay as generated.
 */
#include "docstrings.h"

#include "method_reference.h"

namespace selvarin::binding {

const char kModuleDoc[] = SELVARIN_DOC_MODULE;

const char kEngineDoc[] = "Engine(config_json=\"\")\n--\n\n" SELVARIN_DOC_ENGINE;

const char kCallJsonDoc[] = "call_json($self, method, args_json)\n--\n\n" SELVARIN_DOC_CALL_JSON;

const char kPanicDoc[] = SELVARIN_DOC_PANIC;

}  // namespace selvarin::binding
