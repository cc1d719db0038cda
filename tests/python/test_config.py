"""Reading the configuration text of Engine(config_json)."""
import pytest

import _selvarin


@pytest.mark.parametrize("text", ["", "  \t\n", "\u3000", "\u00a0\u00a0", "{}", "[]", " {} \n", "[{}]",
                                  '{"Auto_Density": false}', '{"keth_dir": null}', '{"x": 1, "x": [2]}',
                                  '{"dense_min_similarity": 1}', '{"cluster_engine": "fast_memory"}',
                                  '{"cluster_engine": {"fast_memory": null}}', '[{}, "fast_memory", false]',
                                  '{"keth": {"max_rows_per_pass": 0}}', '{"keth": {"ort_dylib": null}}',
                                  '{"density": {}}', '{"keth": ["m.onnx", 2]}'])
def test_accepted(text):
    engine = _selvarin.Engine(text)
    assert engine.call_json("stats", "").endswith('"keth_loaded":false}')


@pytest.mark.parametrize("text, message", [
    ("null", "invalid type: null, expected struct VondConfig"),
    ("5", "invalid type: integer `5`, expected struct VondConfig"),
    ('{"auto_density": true}x', "trailing characters"),
    ("\u00a0{}", "expected value"),
    ('{"keth_dir": null, "keth_dir": "m"}', "duplicate field `keth_dir`"),
    ('{"auto_density": null}', "invalid type: null, expected a boolean"),
    ('{"dense_min_similarity": "0.5"}', 'invalid type: string "0.5", expected f32'),
    ('{"cluster_engine": "Fast_Memory"}',
     "unknown variant `Fast_Memory`, expected `deterministic` or `fast_memory`"),
    ('{"cluster_engine": null}', "expected value"),
    ('{"cluster_engine": {"fast_memory": 1}}', "invalid type: integer `1`, expected unit"),
    ('{"keth": {"intra_threads": -1}}', "invalid value: integer `-1`, expected usize"),
    ('{"keth": {"intra_threads": 2.0}}', "invalid type: floating point `2.0`, expected usize"),
    ('{"keth": {"intra_threads": 257}}',
     "invalid value: integer `257`, expected an intra-op thread count of at most 256"),
    ('{"keth": {"model_file": null}}', "invalid type: null, expected a string"),
    ('{"keth": 5}', "invalid type: integer `5`, expected struct LoadOptions"),
    ('[{}, "deterministic", true, null, null, 0.3, false, null, 1]', "trailing characters"),
    ('{"keth": ["a", 1, null, 2, 3]}', "trailing characters"),
    ('{"auto_density": true', "EOF while parsing an object"),
    ('[{}', "EOF while parsing a list"),
    ('{"a" 1}', "expected `:`"),
    ('{"a": 1,}', "trailing comma"),
])
def test_refused_with_position(text, message):
    with pytest.raises(ValueError) as info:
        _selvarin.Engine(text)
    # The words are fixed; every message read from text ends with its position.
    got = str(info.value)
    words, _, column = got.rpartition(" at line 1 column ")
    assert words == "json error: " + message
    assert column.isdigit()
