// What `help()` shows for the module, the `Engine` class and `call_json`. The reference parts are
// written at build time from docs/methods.md (tools/method_reference.py).
#pragma once

namespace selvarin::binding {

extern const char kModuleDoc[];
// The first lines of the class's and the method's texts are their signatures (the interpreter's
// "--" convention), which gives them `__text_signature__`.
extern const char kEngineDoc[];
extern const char kCallJsonDoc[];

}  // namespace selvarin::binding
