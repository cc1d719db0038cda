// What `help()` shows for the module, the `Engine` class, `call_json` and the panic exception. The
// texts are written at build time from docs/methods.md (tools/method_reference.py), so that they
// say what the page says; only the signature lines below are the binding's own.
#pragma once

namespace selvarin::binding {

extern const char kModuleDoc[];
// The first lines of the class's and the method's texts are their signatures (the interpreter's
// "--" convention), which gives them `__text_signature__`.
extern const char kEngineDoc[];
extern const char kCallJsonDoc[];
extern const char kPanicDoc[];

}  // namespace selvarin::binding
