// Throughput of tokenize and parse_document, on one thread and on the oneTBB pool, beside a plain
// Python `re` word splitter run over the same prose in the same run (a floor to stay above).
//
// Usage: bench_text [prose-file ...]
//   Without files, the prose is the license texts of /usr/share/common-licenses, repeated to about
//   4 MB. The ATF document is generated: 10,000 records with fields, lists, links and free lines.
//   The Python peer runs with $SELVARIN_BENCH_PYTHON, else .venv/bin/python, else python3.
// Prints MB/s per case and ratios; nothing is asserted.

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/atf.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reads the whole file as bytes. A path that cannot be opened yields an empty string rather than
// an error, so a bad argument only shrinks the prose.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Joins the named files, or else the license texts, with a blank line after each. The result is
// then repeated into one buffer of at least 4 MiB.
std::string load_prose(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) base += read_file(argv[i]) + "\n\n";
  } else {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overload means a missing directory gives no files instead of throwing, which
    // leaves the fallback sentence below.
    for (const auto& e : fs::directory_iterator("/usr/share/common-licenses", ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    // Directory iteration order is unspecified, so sorting keeps the prose, and with it the
    // timings, the same from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) base += read_file(f) + "\n\n";
  }
  if (base.empty()) base = "The quick brown fox jumps over the lazy dog. getJSONResponse parses 3.14 items!\n\n";
  std::string prose;
  while (prose.size() < (4u << 20)) prose += base;
  return prose;
}

// Each record has the same fields with numbers varied by modulo. The reserve of 260 bytes per
// record is an estimate, not a bound.
std::string make_atf(std::size_t records) {
  std::string s;
  s.reserve(records * 260);
  for (std::size_t i = 0; i < records; ++i) {
    const std::string id = "F" + std::to_string(i);
    s += "## Function " + std::to_string(i) + " [ID: `" + id + "`]\n";
    s += "- **Action:** Process order batch " + std::to_string(i % 97) + "\n";
    s += "- **Input:** order id, amount, customer_" + std::to_string(i % 31) + "\n";
    s += "- **Logic:** Validates the order and charges the card when the amount is positive.\n";
    s += "- **Data Connections:** orders; payments | ledger_" + std::to_string(i % 13) + "\n";
    s += "- **Access:** [read], (write)\n";
    s += "- **Events:** created; paid\n";
    // Both link targets wrap modulo the record count, so every link names an existing record.
    // Record 3 of 10000 links F4 and F21, and record 9999 links F0.
    s += "- **Links:** F" + std::to_string((i + 1) % records) + ", F" + std::to_string((i * 7) % records) + "\n";
    s += "Retries three times before giving up.\n\n";
  }
  return s;
}

// Best of `reps` runs, in seconds.
double best_time(int reps, const std::function<void()>& fn) {
  // The minimum over the runs filters out scheduler and cache noise. With reps of 0 the result
  // stays 1e300.
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Cuts `s` into pieces of about `size` bytes at line feeds (so no word or record is split).
std::vector<std::string_view> chunks(std::string_view s, std::size_t size) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Each piece ends just after the first line feed at or past start + size, so pieces can run
  // longer than size. If no line feed follows, the piece takes the rest of the input. An empty
  // input gives no pieces.
  while (start < s.size()) {
    std::size_t end = std::min(s.size(), start + size);
    if (end < s.size()) {
      const std::size_t nl = s.find('\n', end);
      end = nl == std::string_view::npos ? s.size() : nl + 1;
    }
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string python_exe() {
  if (const char* p = std::getenv("SELVARIN_BENCH_PYTHON")) return p;
  // The relative paths are tried from the working directory and up to two parents. A hit is made
  // absolute so the shell command finds it.
  for (const char* cand : {".venv/bin/python", "../.venv/bin/python", "../../.venv/bin/python"}) {
    if (fs::exists(cand)) return fs::absolute(cand).string();
  }
  return "python3";
}

// MB/s of a plain Python `re` word splitter over the file, or a negative value on failure.
double python_re_mbps(const std::string& prose) {
  // The process id in the name keeps concurrent runs from sharing a file. The inner braces close
  // the stream, flushing it, before Python reads it.
  const fs::path file = fs::temp_directory_path() / ("selvarin_bench_prose_" + std::to_string(::getpid()) + ".txt");
  { std::ofstream(file, std::ios::binary) << prose; }
  // The script reports the best of five findall passes, timed with lowercasing included. MB/s is
  // computed from the UTF-8 byte length of the text.
  const std::string script =
      "import re,sys,time\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "w=re.compile(r'\\w+')\n"
      "best=1e9\n"
      "for _ in range(5):\n"
      "    s=time.perf_counter(); toks=w.findall(t.lower()); best=min(best,time.perf_counter()-s)\n"
      "print(len(t.encode())/best/1e6)\n";
  const fs::path script_file = file.string() + ".py";
  { std::ofstream(script_file) << script; }
  const std::string cmd = python_exe() + " " + script_file.string() + " " + file.string();
  double mbps = -1;
  // Only the first output line is read. If the command fails or prints nothing parsable, atof
  // yields 0 or mbps stays -1, and the caller treats any value not above 0 as no peer.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[128] = {0};
    if (std::fgets(buf, sizeof buf, p) != nullptr) mbps = std::atof(buf);
    pclose(p);
  }
  fs::remove(file);
  fs::remove(script_file);
  return mbps;
}

void row(const char* name, std::size_t bytes, double secs) {
  // MB here is 10^6 bytes, matching the Python peer's figure.
  std::printf("  %-44s %9.1f MB/s\n", name, static_cast<double>(bytes) / secs / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace selvarin;
  const std::string prose = load_prose(argc, argv);
  const std::string atf = make_atf(10000);
  // 64 << 10 gives pieces of about 65,536 bytes, cut at line feeds. These are the units the pool
  // runs below hand to each task.
  const auto prose_chunks = chunks(prose, 64 << 10);
  const int threads = tbb::this_task_arena::max_concurrency();
  std::printf("prose: %.2f MB, ATF: %.2f MB (10000 records), pool: %d threads\n",
              prose.size() / 1e6, atf.size() / 1e6, threads);

  // Every measured call adds its result size here, so the work cannot be discarded as unused. It
  // is atomic because the parallel_for bodies add concurrently.
  std::atomic<std::size_t> sink{0};
  const double tok1 = best_time(5, [&] { sink += text::tokenize(prose).size(); });
  const double tokp = best_time(5, [&] {
    tbb::parallel_for(std::size_t{0}, prose_chunks.size(),
                      [&](std::size_t i) { sink += text::tokenize(prose_chunks[i]).size(); });
  });
  const double filt1 = best_time(3, [&] {
    sink += text::filter_stopwords(text::tokenize(prose)).size();
  });

  const double text1 = best_time(3, [&] { sink += ingest::parse_document(prose, ingest::Format::Text, "bench").atfs.size(); });
  const double auto1 = best_time(3, [&] { sink += ingest::parse_document(prose, ingest::Format::Auto, "bench").atfs.size(); });
  const double textp = best_time(3, [&] {
    tbb::parallel_for(std::size_t{0}, prose_chunks.size(), [&](std::size_t i) {
      sink += ingest::parse_document(prose_chunks[i], ingest::Format::Auto, "bench").atfs.size();
    });
  });

  const double atf1 = best_time(3, [&] { sink += ingest::parse_document(atf, ingest::Format::Atf, "bench").atfs.size(); });
  const double atfa = best_time(3, [&] { sink += ingest::parse_document(atf, ingest::Format::Auto, "bench").atfs.size(); });
  // The ATF document is cut into larger pieces, 256 << 10 = 262,144 bytes, for the pool run.
  const auto atf_chunks = chunks(atf, 256 << 10);
  const double atfp = best_time(3, [&] {
    tbb::parallel_for(std::size_t{0}, atf_chunks.size(), [&](std::size_t i) {
      sink += ingest::parse_document(atf_chunks[i], ingest::Format::Auto, "bench").atfs.size();
    });
  });

  std::printf("tokenize\n");
  row("tokenize, one thread", prose.size(), tok1);
  row("tokenize, pool (64 KB pieces)", prose.size(), tokp);
  row("tokenize + filter_stopwords, one thread", prose.size(), filt1);
  std::printf("parse_document\n");
  row("prose, \"text\", one thread", prose.size(), text1);
  row("prose, \"auto\", one thread", prose.size(), auto1);
  row("prose, \"auto\", pool (64 KB documents)", prose.size(), textp);
  row("ATF 10k records, \"atf\", one thread", atf.size(), atf1);
  row("ATF 10k records, \"auto\", one thread", atf.size(), atfa);
  row("ATF, \"auto\", pool (256 KB documents)", atf.size(), atfp);
  std::printf("  10k-record ATF document, \"auto\", one thread: %.3f s\n", atfa);

  const double py = python_re_mbps(prose);
  if (py > 0) {
    // Both ratios use the best single-thread and best pool times against the same prose the Python
    // peer read.
    const double tok_mbps = prose.size() / tok1 / 1e6;
    std::printf("peer: Python re.findall(r'\\w+', text.lower()) %.1f MB/s\n", py);
    std::printf("  ratio tokenize one thread / Python re: %.2fx\n", tok_mbps / py);
    std::printf("  ratio tokenize pool / Python re:       %.2fx\n", prose.size() / tokp / 1e6 / py);
  } else {
    std::printf("peer: Python not available, no ratio\n");
  }
  // A sink of zero means every call produced nothing, which is reported as a failing exit status.
  return sink.load() == 0 ? 1 : 0;
}
