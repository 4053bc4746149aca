// The JSON engine against nlohmann on the same input. Typed rows: an event line and a 1 MB line read into
// records and written from them (the event log's hot path; the peer builds and dumps a whole tree). Tree
// rows, like for like: text to our tree and back against nlohmann parsing and dumping the same tree type,
// on three generated documents shaped like the standard ones (key-dense, number-dense, string-dense); the
// same documents parsed into and written from Boost.JSON's tree and simdjson's DOM as further peers.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "ratio_main.hpp"
#include "support/json/json.hpp"

namespace bj {

// TextDelta and OutputDelta have the same single field, so their members alone cannot tell them
// apart. Each record therefore carries a kind of its own, and the two must stay different.
struct TextDelta {
  std::string text;
};
QZ_JSON_RECORD(TextDelta, (text), .kind("text"))
struct OutputDelta {
  std::string text;
};
QZ_JSON_RECORD(OutputDelta, (text), .kind("output"))
struct Delta : std::variant<TextDelta, OutputDelta> {
  using variant::variant;
};
QZ_JSON_TAGGED(Delta)

struct ItemDelta {
  std::string turn_id;
  std::string item_id;
  Delta delta;
};
// The fields are named here by hand, next to the struct. A member added to the struct has to be
// added to this list as well, or the macro knows nothing of it.
QZ_JSON_RECORD(ItemDelta, (turn_id, item_id, delta), .kind("item_delta"))
struct FileChange {
  std::string path;
  std::string unified;
  bool synthetic_hunks = false;
};
QZ_JSON_RECORD(FileChange, (path, unified, synthetic_hunks))
struct ItemCompleted {
  std::string turn_id;
  std::string item_id;
  std::vector<FileChange> changes;
  std::optional<std::string> status;
};
QZ_JSON_RECORD(ItemCompleted, (turn_id, item_id, changes, status), .kind("item_completed"))
struct Payload : std::variant<ItemDelta, ItemCompleted> {
  using variant::variant;
};
QZ_JSON_TAGGED(Payload)
struct Event {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  Payload payload;
};
QZ_JSON_RECORD(Event, (seq, at_ms, payload))

Event delta_event() {
  // The nested braces rely on the constructors that Delta and Payload inherit from std::variant:
  // the TextDelta converts to a Delta, and the ItemDelta around it to a Payload. The text holds
  // quotes and a newline, so even the short line has escapes to read and write.
  return Event{4242, 1765600000123,
               ItemDelta{"t-3f1c2a9e-8a9b-4c55-9d1e-0f2b3c4d5e6f", "i-7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                         TextDelta{"Let me look at the failing test in \"src/main.cpp\" first.\n"}}};
}

// The repeated piece is 64 bytes in UTF-8 (é takes two), so 16384 copies reach 1 MiB exactly. Each
// piece holds six characters that JSON must escape (two quotes, one tab, three newlines), so the
// written line is longer than the diff: at least 16384 * 70 = 1,146,880 bytes.
Event big_event() {
  std::string diff;
  while (diff.size() < (1u << 20)) diff += "@@ -1,3 +1,4 @@\n-old line with \"quotes\" and a tab\t\n+new line é\n";
  return Event{7, 1765600000123, ItemCompleted{"t-1", "i-2", {FileChange{"src/a.cpp", diff, false}}, "completed"}};
}

// The result lives for one pass, so freeing its strings is timed along with building them.
// Throughput is counted over the bytes of input text.
void run_parse_ours(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto e = qz::json::from_text<Event>(line);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

// nlohmann's parse throws on malformed text, so a bad line would end the run rather than be timed.
void run_parse_peer(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

// The output string is kept across passes, so once it has grown to the line's size later passes
// mostly reuse its memory. The peer's dump() returns a new string each time; keep that in mind
// when reading the ratio.
void run_write_ours(benchmark::State& state, const Event& e) {
  std::string out;
  for (auto _ : state) {
    // append_text adds to what is already there. Without this, the string would grow by a line on
    // each pass and the size used for the byte count would cover all of them.
    out.clear();
    qz::json::append_text(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void run_write_peer(benchmark::State& state, const Event& e) {
  // The peer writes the same record from its own tree, as a caller without our writer would.
  const nlohmann::json tree = nlohmann::json::parse(qz::json::to_text(e));
  std::string out;
  for (auto _ : state) {
    out = tree.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

// Built on the first call and then shared, so the parse rows of both sides read the very same
// bytes. The call is an argument of the run function, so the building is done before the timed
// loop starts.
const std::string& small_line() {
  static const std::string s = qz::json::to_text(delta_event());
  return s;
}
const std::string& big_line() {
  static const std::string s = qz::json::to_text(big_event());
  return s;
}

void BM_ParseEventLine_ours(benchmark::State& s) { run_parse_ours(s, small_line()); }
void BM_ParseEventLine_peer(benchmark::State& s) { run_parse_peer(s, small_line()); }
void BM_Parse1MBLine_ours(benchmark::State& s) { run_parse_ours(s, big_line()); }
void BM_Parse1MBLine_peer(benchmark::State& s) { run_parse_peer(s, big_line()); }
// The event is a temporary bound to a const reference. It is built before the loop and lives until
// the run function returns, so only the writing is timed.
void BM_WriteEventLine_ours(benchmark::State& s) { run_write_ours(s, delta_event()); }
void BM_WriteEventLine_peer(benchmark::State& s) { run_write_peer(s, delta_event()); }
void BM_Write1MBLine_ours(benchmark::State& s) { run_write_ours(s, big_event()); }
void BM_Write1MBLine_peer(benchmark::State& s) { run_write_peer(s, big_event()); }

// ---- generated documents ----

class Rng {
 public:
  // A xorshift step: each result is also the next state. A state of zero would yield zero for
  // ever, so the seed must not be zero.
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // Gives 0 to n - 1, and n must not be zero. The modulo favours small values very slightly, which
  // does not matter for made-up documents.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  // The seed is fixed and each document starts a generator of its own. A document is therefore the
  // same on every run of a build and does not depend on which others were made first. An added or
  // removed draw changes everything drawn after it.
  std::uint64_t s_ = 0x9e3779b97f4a7c15ull;
};

// Some words hold accented letters, so the names made from them are not all plain ASCII.
const char* const kWords[] = {"concert", "Orchestre", "salle",   "Pleyel",  "tour",      "anniversary",
                              "opéra",   "ballet",    "récital", "quartet", "symphonie", "jazz",
                              "night",   "live",      "Mozart",  "théâtre"};

// Joins n words drawn with repetition by single spaces, with none at either end; n = 0 gives an
// empty string.
std::string words(Rng& r, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) {
    if (k) s += ' ';
    s += kWords[r.below(std::size(kWords))];
  }
  return s;
}

std::string quoted(const std::string& s) { return qz::json::to_text(s); }

// Shaped like citm_catalog: name tables keyed by ids, events as objects of ids, performances with nested
// price and seat lists; mostly short keys, integers and nulls.
std::string keys_doc() {
  Rng r;
  std::string o = "{";
  // Nine digits in every case, from 100000000 to 399999999, so it can stand both as a number and,
  // in quotes, as a key. Ids are drawn without a check for repeats.
  auto id = [&] { return std::to_string(100000000 + r.below(300000000)); };
  const char* tables[] = {"areaNames",     "audienceSubCategoryNames",
                          "blockNames",    "seatCategoryNames",
                          "subTopicNames", "subjectNames",
                          "topicNames",    "venueNames"};
  // Each table gets 20 to 79 entries. The comma after its closing brace is always right, since
  // "events" follows the last table.
  for (const char* t : tables) {
    o += "\"" + std::string(t) + "\":{";
    int n = 20 + int(r.below(60));
    // The parentheses matter: they make the right side a std::string first. Without them the
    // separator and the quote would be two char pointers, which cannot be added.
    for (int k = 0; k < n; ++k) o += (k ? "," : "") + ("\"" + id() + "\":") + quoted(words(r, 2));
    o += "},";
  }
  o += "\"events\":{";
  for (int k = 0; k < 1200; ++k) {
    // Kept in a variable because the same id is used twice, as the event's key and as its "id"
    // field.
    std::string e = id();
    // below(3) is non-zero for two values out of three, so about two thirds of the logos are null.
    o += (k ? "," : "") + ("\"" + e + R"(":{"description":null,"id":)" + e + R"(,"logo":)") +
         (r.below(3) ? "null" : R"("/images/UE0AAAAACEKo6QAAAAZDSVRN")") + R"(,"name":)" + quoted(words(r, 3)) +
         R"(,"subTopicIds":[)" + id() + "," + id() + R"(],"subjectCode":null,"subtitle":null,"topicIds":[)" + id() +
         "," + id() + "]}";
  }
  o += R"(},"performances":[)";
  for (int k = 0; k < 900; ++k) {
    o += (k ? "," : "") + (R"({"eventId":)" + id() + R"(,"id":)" + id() + R"(,"logo":null,"name":null,"prices":[)");
    // One to four prices, with amounts from 1000 * 10 = 10000 to 1000 * 99 = 99000 in steps of
    // 1000.
    int np = 1 + int(r.below(4));
    for (int p = 0; p < np; ++p)
      o += (p ? "," : "") + (R"({"amount":)" + std::to_string(1000 * (10 + r.below(90))) +
                             R"(,"audienceSubCategoryId":)" + id() + R"(,"seatCategoryId":)" + id() + "}");
    o += R"(],"seatCategories":[)";
    int ns = 1 + int(r.below(3));
    for (int c = 0; c < ns; ++c) {
      // The explicit std::string is needed here because neither operand of the + would otherwise
      // be one.
      o += (c ? "," : "") + std::string(R"({"areas":[)");
      int na = 1 + int(r.below(5));
      for (int a = 0; a < na; ++a) o += (a ? "," : "") + (R"({"areaId":)" + id() + R"(,"blockIds":[]})");
      o += R"(],"seatCategoryId":)" + id() + "}";
    }
    // What is added is a multiple of 1000, at most 99,999,999,000, so the value keeps 13 digits:
    // too large for 32 bits, as real timestamps in milliseconds are.
    o += R"(],"seatMapImage":null,"start":)" + std::to_string(1372701600000ull + r.below(100000000) * 1000) +
         R"(,"venueCode":"PLEYEL_PLEYEL"})";
  }
  o += R"(],"topicSubTopics":{)";
  for (int k = 0; k < 40; ++k) o += (k ? "," : "") + ("\"" + id() + "\":[" + id() + "," + id() + "," + id() + "]");
  o += "}}";
  return o;
}

// Shaped like canada: one polygon of long rings of [longitude, latitude] pairs with 15 decimals.
std::string numbers_doc() {
  Rng r;
  std::string o =
      R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"Canada"},"geometry":{"type":"Polygon","coordinates":[)";
  // Large enough for any pair: the coordinates stay within three integer digits and a sign, so the
  // longest text is about 42 characters.
  char buf[96];
  for (int ring = 0; ring < 60; ++ring) {
    o += ring ? ",[" : "[";
    // Each ring starts at its own point: x from -140.00 to -60.01, y from 42.00 to 71.99. With 60
    // rings of 800 pairs the document holds 96,000 coordinates.
    double x = -140.0 + double(r.below(8000)) / 100, y = 42.0 + double(r.below(3000)) / 100;
    for (int k = 0; k < 800; ++k) {
      // A step lies between -0.01 and +0.01: a draw of 0 gives -1000 * 1e-5, a draw of 2000 gives
      // +1000 * 1e-5. Over 800 steps a ring drifts by at most 8.
      x += (double(r.below(2001)) - 1000) * 1e-5;
      y += (double(r.below(2001)) - 1000) * 1e-5;
      std::snprintf(buf, sizeof buf, "%s[%.15f,%.15f]", k ? "," : "", x, y);
      o += buf;
    }
    o += ']';
  }
  o += "]}}]}";
  return o;
}

// Shaped like twitter: statuses whose fields are mostly strings (ASCII, escaped and Japanese text, URLs)
// with a nested user record and entity lists.
std::string strings_doc() {
  Rng r;
  // These are already the inside of JSON strings: the raw literals keep backslashes such as \n and
  // \/ for the JSON parser to undo. They are pasted between quotes as they stand, since quoted()
  // would escape the backslashes again. A new entry must be valid as JSON string content.
  const char* const texts[] = {
      R"(@aym0566x \n\n名前:前田あゆみ\n第一印象:なんか怖っ！\n今の印象:とりあえずキモい。噛み合わない\n好きなところ:ぶすでキモいとこ😋✨✨)",
      R"(RT @KATANA77: えっそれは・・・（一同） http:\/\/t.co\/PkCJAcSuYK)",
      R"(Just landed in \"Tokyo\" after a long flight; the weather is great and the food is even better!)",
      R"(@ran_kirazuki そのようなお言葉を頂けるとは……！この雨太郎、誠心誠意を持って姉御の足の指の第一関節を崇め奉りとうございます)",
      R"(Release notes: fixed the parser\tand the writer; see https:\/\/example.com\/notes?id=42&lang=en for more.)"};
  std::string o = R"({"statuses":[)";
  for (int k = 0; k < 600; ++k) {
    // These ids have 18 digits, above 2^53, so a parser has to keep them as 64-bit integers; a
    // double would lose their last digits. Each is written both as a number and as a string.
    std::string id = std::to_string(505874924095815681ull + r.below(1000000));
    std::string uid = std::to_string(1186275104ull + r.below(1000000));
    o += k ? "," : "";
    o +=
        R"({"metadata":{"result_type":"recent","iso_language_code":"ja"},"created_at":"Sun Aug 31 00:29:15 +0000 2014","id":)" +
        id + R"(,"id_str":")" + id + R"(","text":")" + texts[r.below(std::size(texts))] +
        R"(","source":"<a href=\"http:\/\/twitter.com\/download\/iphone\" rel=\"nofollow\">Twitter for iPhone<\/a>","truncated":false,"in_reply_to_status_id":null,"in_reply_to_screen_name":"aym0566x","user":{"id":)" +
        uid + R"(,"id_str":")" + uid +
        R"(","name":"AYUMI","screen_name":"ayuu0123","location":"東京都 渋谷区","description":")" +
        texts[r.below(std::size(texts))] +
        R"(","url":"http:\/\/t.co\/dQw4w9WgXc","entities":{"description":{"urls":[]}},"protected":false,"followers_count":262,"friends_count":252,"created_at":"Wed Feb 25 14:52:16 +0000 2009","profile_background_color":"C0DEED","profile_image_url":"http:\/\/pbs.twimg.com\/profile_images\/497760886795153410\/LDjAwR_y_normal.jpeg","profile_image_url_https":"https:\/\/pbs.twimg.com\/profile_images\/497760886795153410\/LDjAwR_y_normal.jpeg","lang":"ja"},"geo":null,"coordinates":null,"place":null,"retweet_count":0,"favorite_count":0,"entities":{"hashtags":[],"symbols":[],"urls":[{"url":"http:\/\/t.co\/PkCJAcSuYK","expanded_url":"http:\/\/example.com\/status\/)" +
        id +
        R"(","display_url":"example.com\/status\/…","indices":[0,22]}],"user_mentions":[{"screen_name":"aym0566x","name":"前田あゆみ","id":)" +
        uid + R"(,"indices":[0,9]}]},"favorited":false,"retweeted":false,"lang":"ja"})";
  }
  o += R"(],"search_metadata":{"completed_in":0.087,"max_id":505874924095815681,"query":"%E4%B8%80","count":100}})";
  return o;
}

// The first call builds all three documents, whichever one is asked for, and later calls share
// them. The index is not checked, and the array's order must match the Doc enum.
const std::string& doc(int which) {
  static const std::string docs[] = {keys_doc(), numbers_doc(), strings_doc()};
  return docs[which];
}

void run_tree_parse_ours(benchmark::State& state, int which) {
  const std::string& text = doc(which);
  for (auto _ : state) {
    auto v = qz::json::parse(text);
    // Failure comes back as a value here, not as an exception, so it has to be handed to the
    // benchmark explicitly; otherwise the row would show a throughput for text that was never
    // parsed.
    if (!v.ok()) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Peer needs a static parse() that takes the text and returns the tree. Freeing that tree at the
// end of each pass is part of the time, as it is for our side.
template <class Peer>
void run_tree_parse_peer(benchmark::State& state, int which) {
  const std::string& text = doc(which);
  for (auto _ : state) {
    auto v = Peer::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Both writers render the same tree into a new string.
void run_tree_write_ours(benchmark::State& state, int which) {
  // nlohmann parses the tree here too, so the row depends on our writer alone and not on our
  // parser. The ordered type keeps members in the document's order.
  const qz::json::Value tree = nlohmann::ordered_json::parse(doc(which));
  // The string is gone after each pass, so its size is carried out for the byte count. The tree
  // does not change, so the last size holds for all passes.
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = qz::json::dump(tree);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

template <class Peer>
void run_tree_write_peer(benchmark::State& state, int which) {
  const Peer tree = Peer::parse(doc(which));
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = tree.dump();
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Boost.JSON: text to its tree, and its tree to text.
void run_tree_parse_boost(benchmark::State& state, int which) {
  const std::string& text = doc(which);
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The tree is parsed once, outside the timing. Throughput is counted over Boost's own output,
// whose length may differ from the document's, for instance where numbers are formatted
// differently.
void run_tree_write_boost(benchmark::State& state, int which) {
  const boost::json::value tree = boost::json::parse(doc(which));
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(tree);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// simdjson: text to its DOM (a fresh document each time, as a tree of ours is), and the DOM to text.
void run_tree_parse_simdjson(benchmark::State& state, int which) {
  // simdjson reads in wide blocks that may run past the end of the text, so the input needs
  // padding. The padded copy is made once, before the loop, and is not timed.
  const simdjson::padded_string text(doc(which));
  for (auto _ : state) {
    // The parser owns the memory of the document and root only refers to it, so the parser must
    // outlive root. Making one per pass puts its allocations into the time; a parser kept outside
    // the loop would reuse them.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void run_tree_write_simdjson(benchmark::State& state, int which) {
  const simdjson::padded_string text(doc(which));
  // Here the parser stands outside the loop, because root refers into its memory on every pass.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // An error reported before the loop makes the benchmark run no passes, so an unset root is never
  // written.
  if (parser.parse(text).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson parse failed");
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = simdjson::to_string(root);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// The values are indexes into the array in doc(), so a new document goes in the same place in
// both.
enum Doc { kKeys, kNumbers, kStrings };

// Peer rows use nlohmann::ordered_json, the same tree type as ours; the "VsJson" parse rows use
// nlohmann::json, whose sorted objects parse faster than insertion-ordered ones.
#define BJ_TREE_FUNCS(Doc_, which)                                                                               \
  void BM_TreeParse##Doc_##_ours(benchmark::State& s) { run_tree_parse_ours(s, which); }                         \
  void BM_TreeParse##Doc_##_peer(benchmark::State& s) { run_tree_parse_peer<nlohmann::ordered_json>(s, which); } \
  void BM_TreeParse##Doc_##_json(benchmark::State& s) { run_tree_parse_peer<nlohmann::json>(s, which); }         \
  void BM_TreeWrite##Doc_##_ours(benchmark::State& s) { run_tree_write_ours(s, which); }                         \
  void BM_TreeWrite##Doc_##_peer(benchmark::State& s) { run_tree_write_peer<nlohmann::ordered_json>(s, which); } \
  void BM_TreeParse##Doc_##_boost(benchmark::State& s) { run_tree_parse_boost(s, which); }                       \
  void BM_TreeWrite##Doc_##_boost(benchmark::State& s) { run_tree_write_boost(s, which); }                       \
  void BM_TreeParse##Doc_##_simdjson(benchmark::State& s) { run_tree_parse_simdjson(s, which); }                 \
  void BM_TreeWrite##Doc_##_simdjson(benchmark::State& s) { run_tree_write_simdjson(s, which); }

// Each use defines nine functions, with the first argument pasted into their names: Keys gives
// BM_TreeParseKeys_ours, BM_TreeParseKeys_peer and so on. The expansion is made of whole
// definitions, so no semicolon follows.
BJ_TREE_FUNCS(Keys, kKeys)
BJ_TREE_FUNCS(Numbers, kNumbers)
BJ_TREE_FUNCS(Strings, kStrings)

}  // namespace bj

// Our functions are registered again under each "Vs" name, so that every peer row has an "/ours"
// row with the same text before the slash. Our parse thus runs four times per document and our
// write three times. The last registration has no semicolon; the use supplies it.
#define BJ_TREE_ROWS(Doc_)                                                                 \
  BENCHMARK(bj::BM_TreeParse##Doc_##_ours)->Name("TreeParse" #Doc_ "/ours");               \
  BENCHMARK(bj::BM_TreeParse##Doc_##_peer)->Name("TreeParse" #Doc_ "/peer");               \
  BENCHMARK(bj::BM_TreeParse##Doc_##_ours)->Name("TreeParse" #Doc_ "VsJson/ours");         \
  BENCHMARK(bj::BM_TreeParse##Doc_##_json)->Name("TreeParse" #Doc_ "VsJson/peer");         \
  BENCHMARK(bj::BM_TreeWrite##Doc_##_ours)->Name("TreeWrite" #Doc_ "/ours");               \
  BENCHMARK(bj::BM_TreeWrite##Doc_##_peer)->Name("TreeWrite" #Doc_ "/peer");               \
  BENCHMARK(bj::BM_TreeParse##Doc_##_ours)->Name("TreeParse" #Doc_ "VsBoostJson/ours");    \
  BENCHMARK(bj::BM_TreeParse##Doc_##_boost)->Name("TreeParse" #Doc_ "VsBoostJson/peer");   \
  BENCHMARK(bj::BM_TreeWrite##Doc_##_ours)->Name("TreeWrite" #Doc_ "VsBoostJson/ours");    \
  BENCHMARK(bj::BM_TreeWrite##Doc_##_boost)->Name("TreeWrite" #Doc_ "VsBoostJson/peer");   \
  BENCHMARK(bj::BM_TreeParse##Doc_##_ours)->Name("TreeParse" #Doc_ "VsSimdjson/ours");     \
  BENCHMARK(bj::BM_TreeParse##Doc_##_simdjson)->Name("TreeParse" #Doc_ "VsSimdjson/peer"); \
  BENCHMARK(bj::BM_TreeWrite##Doc_##_ours)->Name("TreeWrite" #Doc_ "VsSimdjson/ours");     \
  BENCHMARK(bj::BM_TreeWrite##Doc_##_simdjson)->Name("TreeWrite" #Doc_ "VsSimdjson/peer")

// Makes 14 rows, from "TreeParseKeys/ours" to "TreeWriteKeysVsSimdjson/peer". The argument must be
// one already given to BJ_TREE_FUNCS, since the function names are pasted from it.
BJ_TREE_ROWS(Keys);
BJ_TREE_ROWS(Numbers);
BJ_TREE_ROWS(Strings);

// The typed rows have nlohmann as their one peer, so each of our functions is registered only
// once.
BENCHMARK(bj::BM_ParseEventLine_ours)->Name("ParseEventLine/ours");
BENCHMARK(bj::BM_ParseEventLine_peer)->Name("ParseEventLine/peer");
BENCHMARK(bj::BM_Parse1MBLine_ours)->Name("Parse1MBLine/ours");
BENCHMARK(bj::BM_Parse1MBLine_peer)->Name("Parse1MBLine/peer");
BENCHMARK(bj::BM_WriteEventLine_ours)->Name("WriteEventLine/ours");
BENCHMARK(bj::BM_WriteEventLine_peer)->Name("WriteEventLine/peer");
BENCHMARK(bj::BM_Write1MBLine_ours)->Name("Write1MBLine/ours");
BENCHMARK(bj::BM_Write1MBLine_peer)->Name("Write1MBLine/peer");

QZ_BENCH_RATIO_MAIN();
