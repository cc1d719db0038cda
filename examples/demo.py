"""A short tour of the engine: build one, read its statistics and defaults, and see an error."""
import json

import _selvarin

engine = _selvarin.Engine()
print("version         ", _selvarin.__version__)
print("stats           ", engine.call_json("stats", ""))
defaults = json.loads(engine.call_json("decide_defaults", ""))
print("decide_defaults ", ", ".join(f"{k}={v}" for k, v in list(defaults.items())[:6]), "...")
try:
    engine.call_json("query", "{}")
except ValueError as error:
    print("error           ", error)
