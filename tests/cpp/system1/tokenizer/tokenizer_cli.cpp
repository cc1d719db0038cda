// tokenizer_cli: encodes texts with a tokenizer.json, for comparison with the reference package.
//
//   tokenizer_cli TOKENIZER_JSON [--no-special] [--max-length N] [--no-padding] [--no-truncation]
//
// Reads one JSON string per line on standard input and writes one JSON object per line:
// {"ids":[...],"type_ids":[...],"attention_mask":[...],"tokens":[...]} or {"error":"..."}.
// A load failure prints {"load_error":"..."} and exits with status 2. Every text is also encoded
// with encode_ids; ids that differ from encode's give {"error":"encode_ids disagrees with encode"}.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "system1/tokenizer/tokenizer.h"

namespace {

void write_list(const std::vector<std::uint32_t>& v, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    selvarin::json::write_u64(v[i], out);
  }
  out.push_back(']');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tokenizer_cli TOKENIZER_JSON [--no-special] [--max-length N] [--no-padding]\n");
    return 64;
  }
  bool special = true;
  auto loaded = selvarin::tokenizer::Tokenizer::from_file(argv[1]);
  if (!loaded) {
    std::string out = "{\"load_error\":";
    selvarin::json::write_string(loaded.error(), out);
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 2;
  }
  selvarin::tokenizer::Tokenizer tok = std::move(*loaded);
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-special") {
      special = false;
    } else if (a == "--no-padding") {
      tok.no_padding();
    } else if (a == "--no-truncation") {
      tok.no_truncation();
    } else if (a == "--max-length" && i + 1 < argc) {
      tok.set_truncation(static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10)));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  std::string line;
  std::string out;
  std::vector<std::uint32_t> ids;  // reused across lines, as a hot caller would
  while (std::getline(std::cin, line)) {
    out.clear();
    auto text = selvarin::json::parse(line);
    if (!text || !text->is_string()) {
      out = "{\"error\":\"input line is not a JSON string\"}\n";
    } else {
      auto enc = tok.encode(text->as_string(), special);
      // The ids-only call must agree with encode on every text: a disagreement is reported as an
      // error line, which the differential test then flags.
      const bool ids_ok = tok.encode_ids(text->as_string(), special, ids).ok();
      if (ids_ok != enc.ok() || (enc && ids != enc->ids)) {
        out = "{\"error\":\"encode_ids disagrees with encode\"}\n";
      } else if (!enc) {
        out = "{\"error\":";
        selvarin::json::write_string(enc.error(), out);
        out += "}\n";
      } else {
        out += "{\"ids\":";
        write_list(enc->ids, out);
        out += ",\"type_ids\":";
        write_list(enc->type_ids, out);
        out += ",\"attention_mask\":";
        write_list(enc->attention_mask, out);
        out += ",\"tokens\":[";
        for (std::size_t k = 0; k < enc->tokens.size(); ++k) {
          if (k) out.push_back(',');
          selvarin::json::write_string(enc->tokens[k], out);
        }
        out += "]}\n";
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
