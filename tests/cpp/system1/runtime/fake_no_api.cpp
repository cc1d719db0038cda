// A shared library that is not a runtime: it exports no OrtGetApiBase.
extern "C" __attribute__((visibility("default"))) int fake_providers_entry() { return 0; }
