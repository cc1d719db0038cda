// The decision half's state composes: after any sequence of learn (with and without calibration),
// forget, load_keth, load_embedder, decisions that fill the cache, and calls that fail, `decide`
// answers as a fresh engine given the same final experience does.
//
// The test keeps, per memory space, the labelled states the engine has learned since the last
// forget or model load, and the last calibration in force. The fresh engine loads the same models
// and learns those states in one call; when a calibration is in force, the learning before it, the
// calibrating call itself and the learning after it are three calls, because a calibration measures
// the memory as it was when it ran. Then both engines decide the same probe states under several
// option sets. With the cache off the answers must be equal byte for byte; with it on, the sequence
// engine's answers (cache hits included) must equal the fresh engine's computed answers, apart from
// the hit marker and the token usage a hit does not spend.
//
// Calls whose n-th allocation fails (learn with and without calibration, decide, decide_batch,
// forget, embed, load_keth) run along the way: each must end in running out of memory with the
// decisions as they were (probe decisions with the cache off, the counters and the experience
// cases), or succeed and count as done. A failed calibration may leave what its learning stored,
// as the method specifies; the check against the fresh engine then covers that learning. A failed
// decision with the cache on must have stored nothing: the same call made right after answers
// nothing from the cache.
//
// The experience votes rank the stored examples by their similarity to the state decided. Two
// examples whose vectors nearly coincide (the fixture model's pooled vectors are only 6 wide and lie
// close together) would rank by the last bits of those vectors, which move when the rows are grouped
// into other batches, so a discrete member of the answer (memory_top) could take either side; the
// engine is right both ways. The sequences therefore learn a state only when its vectors stand
// clearly apart from those of every state its space holds (kDistinct), so no such tie decides.
//
// Attaching an embedder leaves the decision cache as it is, and its keys do not name the embedder:
// an answer cached before the change may be served after it. So a sequence either never changes
// its embedder (none at all, or one attached at the start and only attached again), and then uses
// the cache throughout, or changes it and decides with the cache off until its last check.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sequence_support.h"
#include "system1/sequence/json_text.h"

namespace selvarin::engine::sequences {
namespace {

const char* const kQuestions =
    R"({"color":{"type":"choice","instructions":"which color is the task","criteria":["red","green","blue","one","two"]},)"
    R"("level":{"type":"score","instructions":"how much is done","criteria":["low","mid","high"]},)"
    R"("ok":{"type":"noul","instructions":"the task is done"}})";

// The model's outputs, pooled vectors included, may move in their last bits when its rows are
// grouped into other batches (one batch against single decisions; examples learned in several
// calls against one), and so a value rounded to 4 decimals by one unit of its fourth decimal.
constexpr double kBatchTolerance = 1.01e-4;
// The least 1 - cosine between the vectors of two states one space holds: far above what another
// batch grouping moves a similarity by (a few units of 1e-7).
constexpr double kDistinct = 1e-6;

const std::array<const char*, 5> kColors = {"red", "green", "blue", "one", "two"};

// The option sets of the probes; the last two consult the embedder.
const std::vector<std::string>& option_sets() {
  static const std::vector<std::string> sets = {
      "{}",
      R"({"experience_auto_trust":true,"experience_override_agree":2,"experience_override_min_trust":0.0})",
      R"({"experience_memory_first_margin":0.0,"experience_k":3})",
      R"({"max_options_per_pass":2,"finalists_per_group":1,"permute":true,"permute_below_confidence":0.9})",
      R"({"embed_shortlist":2,"experience_candidates":2})",
      R"({"oos_min_similarity":0.3,"embed_shortlist":3,"embed_shortlist_union":true})",
  };
  return sets;
}

bool consults_embedder(std::size_t option_set) { return option_set >= 4; }

// How a sequence's embedder evolves.
enum class Embedders { Never, Fixed, Changing };

std::string with_cache(const std::string& options, bool cache) {
  std::string out = options.substr(0, options.size() - 1);
  if (out.size() > 1) out += ',';
  return out + "\"cache\":" + (cache ? "true" : "false") + "}";
}

std::string random_state(std::mt19937_64& rng) {
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      return json_string(random_words(rng, 2, 7));
    case 1:
      return "[" + json_string(random_words(rng, 1, 3)) + "," + json_string(random_words(rng, 2, 5)) + "]";
    default:
      return "{\"task\":" + json_string(random_words(rng, 2, 6)) + ",\"step\":" +
             std::to_string(std::uniform_int_distribution<int>(0, 9)(rng)) + "}";
  }
}

// A random label of one question, in one of the forms `learn` reads.
std::string random_label(std::mt19937_64& rng, std::string_view question) {
  if (question == "color") return "\"" + std::string(kColors[std::uniform_int_distribution<int>(0, 4)(rng)]) + "\"";
  if (question == "level") return std::to_string(std::uniform_int_distribution<int>(0, 2)(rng));
  return chance(rng, 0.5) ? "true" : "\"FALSE\"";
}

// A labels object for one state: every question when `all`, else a random subset.
std::string random_labels(std::mt19937_64& rng, bool all) {
  std::string out = "{";
  for (const auto& [q, p] : {std::pair{"color", 0.7}, std::pair{"level", 0.5}, std::pair{"ok", 0.5}}) {
    if (!all && !chance(rng, p)) continue;
    if (out.size() > 1) out += ',';
    out += std::string("\"") + q + "\":" + random_label(rng, q);
  }
  return out + "}";
}

// A unit vector, in 64 bits.
using Unit = std::vector<double>;

struct Labelled {
  std::string state;
  std::string labels;
  std::vector<Unit> vectors;  // what the state is stored under in its space (see vectors_of)
};

bool distinct(const std::vector<Unit>& a, const std::vector<Unit>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    double dot = 0.0;
    for (std::size_t j = 0; j < a[i].size() && j < b[i].size(); ++j) dot += a[i][j] * b[i][j];
    if (1.0 - dot < kDistinct) return false;
  }
  return true;
}

InjectionTally g_tally;  // over all sequences

std::string learn_args(const std::vector<Labelled>& items, std::uint64_t calibrate) {
  std::string states = "[", labels = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) states += ',', labels += ',';
    states += items[i].state;
    labels += items[i].labels;
  }
  std::string out = "{\"states\":" + states + "],\"labels\":" + labels + "],\"questions\":" + kQuestions;
  if (calibrate > 0) out += ",\"calibrate\":" + std::to_string(calibrate);
  return out + "}";
}

// The calibration in force in one space: the memory it measured and the call that ran it.
struct Calibration {
  std::size_t learned_before = 0;  // entries of the space's list learned before the calibrating call
  std::vector<Labelled> call;      // the calibrating call's labelled states
  std::uint64_t count = 0;         // its `calibrate` argument
};

// What decides the answers of one space: the labelled states learned, oldest first, and the
// calibration in force.
struct Experience {
  std::vector<Labelled> learned;
  std::optional<Calibration> calibration;
};

// A reply with the cache-hit marker and the token usage removed, the two things a hit may differ in.
json::Value without_hit_marks(const json::Value& v) {
  if (const json::Object* o = v.if_object()) {
    json::Object out;
    for (const auto& [key, member] : *o) {
      if (key == "cached" || key == "usage") continue;
      out.push_unique(key, without_hit_marks(member));
    }
    return json::Value(std::move(out));
  }
  if (const json::Array* a = v.if_array()) {
    json::Array out;
    for (const json::Value& e : *a) out.push_back(without_hit_marks(e));
    return json::Value(std::move(out));
  }
  return v;
}

class DecisionSequence {
 public:
  // `inject`: whether calls with a failing allocation take part.
  explicit DecisionSequence(std::uint64_t seed, bool inject = true) : seed_(seed), rng_(seed * 104729), inject_(inject) {
    const int plan = std::uniform_int_distribution<int>(0, 9)(rng_);
    plan_ = plan < 2 ? Embedders::Never : plan < 6 ? Embedders::Fixed : Embedders::Changing;
  }

  void start() {
    std::optional<Engine> built = new_engine();
    ASSERT_TRUE(built);
    engine_.emplace(std::move(*built));
    call_ok({"load_keth", load_args(keth_dir())});
    std::optional<Engine> side = new_engine();
    ASSERT_TRUE(side);
    geometry_.emplace(std::move(*side));
    expect_ok(*geometry_, {"load_keth", load_args(keth_dir())});
    if (plan_ == Embedders::Fixed || (plan_ == Embedders::Changing && chance(rng_, 0.5))) attach(embedder_dir());
  }

  void run(std::size_t steps) {
    for (std::size_t i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) step();
  }

  // `last`: no write follows, so answers the cache keeps now are never read across an embedder change.
  void check(bool last) {
    const bool cache_on = plan_ != Embedders::Changing || last;
    std::optional<Engine> built = new_engine();
    ASSERT_TRUE(built);
    Engine& fresh = *built;
    expect_ok(fresh, {"load_keth", load_args(keth_dir())});
    if (embedder_) expect_ok(fresh, {"load_embedder", load_args(*embedder_)});
    const Experience& now = experience_[space()];
    if (const auto& c = now.calibration) {
      const std::vector<Labelled> before(now.learned.begin(), now.learned.begin() + c->learned_before);
      const std::vector<Labelled> after(now.learned.begin() + c->learned_before + c->call.size(), now.learned.end());
      if (!before.empty()) expect_ok(fresh, {"learn", learn_args(before, 0)});
      expect_ok(fresh, {"learn", learn_args(c->call, c->count)});
      if (!after.empty()) expect_ok(fresh, {"learn", learn_args(after, 0)});
    } else if (!now.learned.empty()) {
      expect_ok(fresh, {"learn", learn_args(now.learned, 0)});
    }

    std::vector<std::string> probes = decided_;
    for (int i = 0; i < 4; ++i) probes.push_back(random_state(rng_));
    for (const Labelled& l : now.learned) {
      if (probes.size() >= 24) break;
      probes.push_back(l.state);
    }
    for (std::size_t set = 0; set < option_sets().size(); ++set) {
      if (consults_embedder(set) && !embedder_) continue;
      for (const std::string& state : probes) {
        const std::string off = decide_args(state, with_cache(option_sets()[set], false));
        const std::string on = decide_args(state, with_cache(option_sets()[set], true));
        const CallOutcome want = fresh.call_json("decide", off);
        ASSERT_EQ(want.kind, Kind::Reply) << want.text;
        const CallOutcome got_off = engine_->call_json("decide", off);
        ASSERT_EQ(got_off.kind, Kind::Reply) << got_off.text;
        EXPECT_EQ(difference(*json::parse(got_off.text), *json::parse(want.text), kBatchTolerance), "")
            << "cache off, " << off << "\nseed " << seed_ << "\n" << log_;
        if (cache_on) {
          const CallOutcome got_on = engine_->call_json("decide", on);
          ASSERT_EQ(got_on.kind, Kind::Reply) << got_on.text;
          EXPECT_EQ(difference(without_hit_marks(*json::parse(got_on.text)), without_hit_marks(*json::parse(want.text)), kBatchTolerance), "")
              << "cache on, " << on << "\nseed " << seed_ << "\n" << log_;
        }
        if (::testing::Test::HasFailure()) return;
      }
      // One batch answers as the states one by one.
      std::string states = "[";
      std::string one_by_one = "[";
      for (std::size_t i = 0; i < probes.size(); ++i) {
        if (i > 0) states += ',', one_by_one += ',';
        states += probes[i];
        one_by_one += fresh.call_json("decide", decide_args(probes[i], with_cache(option_sets()[set], false))).text;
      }
      const std::string batch = "{\"states\":" + states + "],\"questions\":" + kQuestions +
                                ",\"options\":" + with_cache(option_sets()[set], false) + "}";
      const CallOutcome together = fresh.call_json("decide_batch", batch);
      ASSERT_EQ(together.kind, Kind::Reply) << together.text;
      EXPECT_EQ(difference(*json::parse(together.text), *json::parse(one_by_one + "]"), kBatchTolerance), "")
          << "one batch against one by one: " << batch;
    }
  }

 private:
  static std::string keth_dir() { return fixture_dir() + "/keth"; }

  static std::optional<Engine> new_engine() {
    Result<Engine> built = Engine::create("");
    if (!built.ok()) return std::nullopt;
    return std::optional<Engine>(std::move(built).value());
  }

  static std::string decide_args(const std::string& state, const std::string& options) {
    return "{\"state\":" + state + ",\"questions\":" + kQuestions + ",\"options\":" + options + "}";
  }

  int space() const { return embedder_ ? 1 : 0; }  // 0: the model's pooled vectors, 1: the embedder's

  void note(const std::string& what) { log_ += "  " + what + "\n"; }

  CallOutcome call(const Call& c) {
    note(c.method + " " + c.args.substr(0, 200));
    return engine_->call_json(c.method, c.args);
  }

  void call_ok(const Call& c) {
    const CallOutcome o = call(c);
    ASSERT_EQ(o.kind, Kind::Reply) << c.method << ": " << o.text << "\n" << log_;
  }

  static void expect_ok(Engine& engine, const Call& c) {
    const CallOutcome o = engine.call_json(c.method, c.args);
    ASSERT_EQ(o.kind, Kind::Reply) << c.method << ": " << o.text;
  }

  void attach(const std::string& dir) {
    call_ok({"load_embedder", load_args(dir)});
    expect_ok(*geometry_, {"load_embedder", load_args(dir)});
    embedder_ = dir;
  }

  // The unit vectors `state` is stored under in the current space: the model's pooled vector of
  // its row for each question, or the embedder's vector of its text.
  std::vector<Unit> vectors_of(const std::string& state) {
    const CallOutcome o =
        embedder_
            ? geometry_->call_json("embed_text",
                                   "{\"texts\":[" + json_string(sequence::state_to_text(*json::parse(state))) + "]}")
            : geometry_->call_json("embed", "{\"states\":[" + state + "],\"questions\":" + kQuestions + "}");
    EXPECT_EQ(o.kind, Kind::Reply) << o.text;
    const json::Result<json::Value> reply = json::parse(o.text);
    std::vector<Unit> out;
    if (o.kind != Kind::Reply || !reply.ok()) return out;
    const json::Array& vectors = embedder_ ? *reply->if_array() : *(*reply->if_array())[0].if_array();
    for (const json::Value& v : vectors) {
      Unit u;
      double norm = 0.0;
      for (const json::Value& x : *v.if_array()) {
        u.push_back(x.as_f64());
        norm += u.back() * u.back();
      }
      for (double& x : u) x /= std::sqrt(norm);
      out.push_back(std::move(u));
    }
    return out;
  }

  // A random state whose vectors stand apart from those of the space's states and of `also`; none
  // when a few draws find none.
  std::optional<Labelled> distinct_state(const std::vector<Labelled>& also) {
    for (int draw = 0; draw < 16; ++draw) {
      Labelled l{random_state(rng_), "", {}};
      l.vectors = vectors_of(l.state);
      auto apart = [&](const Labelled& other) { return distinct(l.vectors, other.vectors); };
      const std::vector<Labelled>& held = experience_[space()].learned;
      if (std::all_of(held.begin(), held.end(), apart) && std::all_of(also.begin(), also.end(), apart)) return l;
    }
    return std::nullopt;
  }

  void forget_all() {
    for (Experience& e : experience_) e = Experience{};
  }

  // The labelled states of a learn call and its `calibrate` count (0: none).
  struct LearnCall {
    std::vector<Labelled> items;
    std::uint64_t count = 0;
  };

  LearnCall random_learn() {
    const bool calibrate = chance(rng_, 0.3);
    LearnCall c;
    for (std::size_t n = std::uniform_int_distribution<std::size_t>(calibrate ? 2 : 0, 6)(rng_); n > 0; --n) {
      std::optional<Labelled> l = distinct_state(c.items);
      if (!l) continue;
      // A calibrating call labels every question, so it replaces every selection.
      l->labels = random_labels(rng_, calibrate);
      c.items.push_back(std::move(*l));
    }
    c.count = calibrate ? std::uniform_int_distribution<std::uint64_t>(1, 8)(rng_) : 0;
    return c;
  }

  // What a learn call leaves: its states learned and, when `calibrated`, its calibration in force.
  void learned(const LearnCall& c, bool calibrated) {
    Experience& e = experience_[space()];
    if (calibrated && c.count > 0) e.calibration = Calibration{e.learned.size(), c.items, c.count};
    e.learned.insert(e.learned.end(), c.items.begin(), c.items.end());
  }

  void learn() {
    const LearnCall c = random_learn();
    call_ok({"learn", learn_args(c.items, c.count)});
    learned(c, true);
  }

  // Learns the states of `items` again, each labelled for the same questions with other values.
  void relearn(const std::vector<Labelled>& items) {
    std::vector<Labelled> relabelled;
    for (const Labelled& l : items) {
      std::string labels = "{";
      for (const char* q : {"color", "level", "ok"}) {
        if (l.labels.find(std::string("\"") + q + "\"") == std::string::npos) continue;
        if (labels.size() > 1) labels += ',';
        labels += std::string("\"") + q + "\":" + random_label(rng_, q);
      }
      relabelled.push_back({l.state, labels + "}", l.vectors});
    }
    call_ok({"learn", learn_args(relabelled, 0)});
    experience_[space()].learned = relabelled;
  }

  // Options for a decision: a random set the engine can serve, the cache on as the plan allows.
  std::string random_options() {
    const std::size_t sets = embedder_ ? option_sets().size() : 4;  // the others need an embedder
    const std::size_t set = std::uniform_int_distribution<std::size_t>(0, sets - 1)(rng_);
    const bool cache = plan_ != Embedders::Changing && chance(rng_, 0.8);
    return with_cache(option_sets()[set], cache);
  }

  void decided(const std::string& state) {
    if (decided_.size() < 12) decided_.push_back(state);
  }

  void decide() {
    const std::string options = random_options();
    const std::string state = chance(rng_, 0.5) && !decided_.empty()
                                  ? decided_[std::uniform_int_distribution<std::size_t>(0, decided_.size() - 1)(rng_)]
                                  : random_state(rng_);
    call_ok({"decide", decide_args(state, options)});
    decided(state);
  }

  // A call that must fail and leave the decisions as they were.
  void refused_call() {
    static const std::vector<Call> calls = {
        {"learn", R"({"states":[1,2],"labels":[{}],"questions":{}})"},
        {"learn", std::string(R"({"states":["a"],"labels":[{"color":"purple"}],"questions":)") + kQuestions + "}"},
        {"learn", std::string(R"({"states":["a"],"labels":[{"level":7}],"questions":)") + kQuestions + ",\"calibrate\":1}"},
        {"learn", R"({"states":["a"],"labels":[{}],"questions":[]})"},
        {"decide", std::string(R"({"state":"a","questions":)") + kQuestions + R"(,"options":{"experience_k":-1}})"},
        {"decide", R"({"state":"a","questions":{"q":{"type":"poll","instructions":"x"}}})"},
        {"load_keth", load_args(fixture_dir() + "/no_such_model")},
        {"load_embedder", load_args(fixture_dir() + "/no_such_embedder")},
    };
    const CallOutcome o = call(calls[std::uniform_int_distribution<std::size_t>(0, calls.size() - 1)(rng_)]);
    ASSERT_EQ(o.kind, Kind::Error) << o.text << "\n" << log_;
  }

  // What the decisions of the sequence engine show: probe decisions with the cache off (which see
  // the memories, trust, override trust and selections) and, read apart, `stats`.
  std::string probes() {
    std::string out;
    std::vector<std::string> states = {"\"the red task\"", "{\"task\":\"blue answer\",\"step\":3}"};
    if (!decided_.empty()) states.push_back(decided_.front());
    for (const std::string& state : states) {
      for (std::size_t set : {0, 1, 2}) {
        out += outcome_text(engine_->call_json("decide", decide_args(state, with_cache(option_sets()[set], false))));
        out += "\n";
      }
    }
    return out;
  }

  // A state never decided before: a cache entry found for it was stored since.
  std::string fresh_state() { return "[" + random_state(rng_) + "," + std::to_string(++fresh_states_) + "]"; }

  // A call whose n-th allocation fails, n drawn at random: it must fail as running out of memory
  // and leave the decisions as they were, or, when the failure never came or was absorbed,
  // succeed (and then count as done).
  void failing_call() {
    enum { Learn, Decide, DecideBatch, Forget, Embed, LoadKeth } kind = static_cast<decltype(Learn)>(
        std::discrete_distribution<int>({6, 4, 4, 1, 2, 1})(rng_));
    Call c;
    LearnCall learning;
    std::vector<std::string> states;
    // Half of the states decided are states decided before, whose answers the cache may hold, the
    // others never seen.
    bool only_fresh = true;
    auto some_state = [&] {
      if (decided_.empty() || chance(rng_, 0.5)) return fresh_state();
      only_fresh = false;
      return pick(rng_, decided_);
    };
    switch (kind) {
      case Learn:
        learning = random_learn();
        c = {"learn", learn_args(learning.items, learning.count)};
        break;
      case Decide:
        states = {some_state()};
        c = {"decide", decide_args(states[0], random_options())};
        break;
      case DecideBatch: {
        std::string list = "[";
        for (std::size_t n = std::uniform_int_distribution<std::size_t>(1, 4)(rng_); n > 0; --n) {
          states.push_back(some_state());
          list += (list.size() > 1 ? "," : "") + states.back();
        }
        c = {"decide_batch", "{\"states\":" + list + "],\"questions\":" + kQuestions + ",\"options\":" +
                                 random_options() + "}"};
        break;
      }
      case Forget:
        c = {"forget", ""};
        break;
      case Embed:
        c = {"embed", "{\"states\":[" + random_state(rng_) + "," + random_state(rng_) + "],\"questions\":" +
                          kQuestions + "}"};
        break;
      case LoadKeth:
        c = {"load_keth", load_args(keth_dir())};
        break;
    }
    const std::uint64_t fail_at = random_failure_point(rng_);
    const std::string probed = probes();
    const std::string stats = outcome_text(engine_->call_json("stats", ""));
    note("(allocation " + std::to_string(fail_at) + " fails) " + c.method + " " + c.args.substr(0, 200));
    const CallOutcome o = g_tally.call(*engine_, c, fail_at, [this](const std::string& what) { note(what); });

    if (o.kind == Kind::Reply) {
      switch (kind) {
        case Learn: learned(learning, true); break;
        case Decide:
        case DecideBatch:
          for (const std::string& state : states) decided(state);
          break;
        case Forget:
        case LoadKeth: forget_all(); break;
        case Embed: break;
      }
      return;
    }
    ASSERT_EQ(o.kind, Kind::OutOfMemory) << o.text << "\n" << log_;
    const std::string stats_after = outcome_text(engine_->call_json("stats", ""));
    if (kind == Learn && learning.count > 0 && stats_after != stats) {
      // The calibration failed after its learning was stored: the counters stay, the experience
      // is the learning's, which the final check compares with a fresh engine taught the same.
      ASSERT_EQ(system1_of(stats_after), system1_of(stats)) << "a failed calibration counted\n" << log_;
      learned(learning, false);
      return;
    }
    ASSERT_EQ(stats_after, stats) << "a call that ran out of memory changed the counters\n" << log_;
    ASSERT_EQ(probes(), probed) << "a call that ran out of memory changed the decisions\n" << log_;
    if ((kind == Decide || kind == DecideBatch) && only_fresh && c.args.find("\"cache\":true") != std::string::npos) {
      const CallOutcome again = call(c);
      ASSERT_EQ(again.kind, Kind::Reply) << again.text << "\n" << log_;
      EXPECT_EQ(again.text.find("\"cached\":true"), std::string::npos)
          << "a decision that ran out of memory stored answers\n" << log_;
      for (const std::string& state : states) decided(state);
    }
  }

  // The decision counters of a `stats` outcome.
  static std::string system1_of(const std::string& stats_outcome) {
    const std::size_t at = stats_outcome.find("\"system1\":");
    return at == std::string::npos ? "" : stats_outcome.substr(at, stats_outcome.find('}', at) - at);
  }

  void step() {
    const int what = std::uniform_int_distribution<int>(0, 21)(rng_);
    if (what >= 20 && inject_) {
      failing_call();
    } else if (what < 6) {
      learn();
    } else if (what < 11) {
      decide();
    } else if (what < 12) {
      refused_call();
    } else if (what < 14) {
      call_ok({"forget", ""});
      const std::vector<Labelled> before = experience_[space()].learned;
      forget_all();
      // Often the same states again with other labels: a memory of the same size, so the same
      // number of stored examples, but other answers.
      if (!before.empty() && chance(rng_, 0.6)) relearn(before);
    } else if (what < 15) {
      call_ok({"load_keth", load_args(keth_dir())});  // a new decider: nothing learned, an empty cache
      forget_all();
    } else if (what < 17 && plan_ == Embedders::Fixed) {
      attach(*embedder_);  // a new handle of the same embedder
    } else if (what < 17 && plan_ == Embedders::Changing) {
      // Text-space examples keep the vectors of the embedder that made them, so another embedder
      // comes only while that space is empty; the same one again is a new handle of equal vectors.
      const bool free = !embedder_ || (experience_[1].learned.empty() && !experience_[1].calibration);
      attach(free ? (chance(rng_, 0.5) ? other_embedder() : embedder_dir()) : *embedder_);
    } else {
      learn();
    }
  }

  static std::string other_embedder() {
    static const std::string dir = embedder_with_input_length(5);
    return dir;
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  bool inject_;
  std::optional<Engine> engine_;
  std::optional<Engine> geometry_;  // the same models, asked for the vectors of states drawn
  Embedders plan_;
  std::optional<std::string> embedder_;
  std::array<Experience, 2> experience_;
  std::vector<std::string> decided_;  // states decided along the way, probed again at the end
  std::uint64_t fresh_states_ = 0;
  std::string log_;
};

TEST(DecisionSequences, DecisionsAnswerAsAFreshEngineGivenTheSameExperience) {
  // ONNX Runtime's allocator does not survive a failed allocation of its own, so the failures are
  // injected into the engine's own allocations only. What is built once per process (the pool,
  // the runtime, tables) is built before any failure is injected.
  failing_allocator::spare_library("onnxruntime");
  for (std::uint64_t seed : {0, 5}) {  // with an embedder and without
    DecisionSequence warm(seed, /*inject=*/false);
    warm.start();
    warm.run(12);
  }
  const std::uint64_t runs = sequence_runs(32);
  for (std::uint64_t seed = 1; seed <= runs; ++seed) {
    if (!seed_selected(seed)) continue;
    DecisionSequence s(seed);
    s.start();
    // Checked along the way too: a later write can hide what an earlier one left wrong.
    for (int part = 0; part < 3 && !HasFailure(); ++part) {
      s.run(6);
      if (HasFatalFailure()) return;
      s.check(part == 2);
    }
    if (HasFailure()) return;
  }
  g_tally.report("decision calls");
}

}  // namespace
}  // namespace selvarin::engine::sequences
