#include "python_check.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace qz::adapters::setup::testing {
namespace {

namespace fs = std::filesystem;

// Values are compared in a typed form: 1 and 1.0, or True and 1, are different values here. JSON objects
// keep their member order; TOML tables are compared without it (TOML gives order no meaning).
constexpr const char* kScript = R"PY(
import json, sys, tomllib

def typed(v, ordered):
    if isinstance(v, bool): return ['bool', v]
    if isinstance(v, int): return ['int', str(v)]
    if isinstance(v, float): return ['float', repr(v)]
    if isinstance(v, str): return ['str', v]
    if v is None: return ['null']
    if isinstance(v, list): return ['list', [typed(x, ordered) for x in v]]
    if isinstance(v, dict):
        items = [[k, typed(x, ordered)] for k, x in v.items()]
        if not ordered: items.sort(key=lambda i: i[0])
        return ['map', items]
    return [type(v).__name__, v.isoformat()]

def load(toml, path):
    data = open(path, 'rb').read()
    if toml:
        if data.startswith(b'\xef\xbb\xbf'): data = data[3:]
        return tomllib.loads(data.decode('utf-8'))
    return json.loads(data.decode('utf-8'))

for line in open(sys.argv[1]):
    c = json.loads(line)
    toml = c['toml']
    try:
        want = load(toml, c['before']) if c['before'] else {}
    except Exception as e:
        print('ERROR reading the file before the edit:', repr(e)); continue
    try:
        got = load(toml, c['after'])
    except Exception as e:
        print('ERROR reading the file after the edit:', repr(e)); continue
    key, name, entry = c['key'], c['name'], c['entry']
    servers = want.get(key)
    if entry is not None:
        if servers is None:
            servers = want[key] = {}
        servers[name] = entry
    elif isinstance(servers, dict) and name in servers:
        del servers[name]
        # A table or object left empty by a removal may be gone with it.
        if servers == {} and key not in got:
            del want[key]
    a, b = typed(got, not toml), typed(want, not toml)
    print('OK' if a == b else 'DIFF got ' + json.dumps(a) + ' want ' + json.dumps(b))
)PY";

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& out, std::size_t want) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() != want) lines.assign(want, "ERROR python3 with tomllib did not answer every case");
  return lines;
}

struct ScratchDir {
  fs::path path =
      fs::temp_directory_path() / ("qz-pycheck-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() { fs::remove_all(path); }
  static inline int count = 0;
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

std::vector<std::string> python_check(const std::vector<EditCheck>& cases) {
  ScratchDir dir;
  std::ofstream manifest(dir.path / "cases.jsonl", std::ios::binary);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EditCheck& c = cases[i];
    nlohmann::ordered_json line = {{"toml", c.toml}, {"key", c.servers_key}, {"name", c.name}, {"before", nullptr}};
    if (c.before) {
      fs::path p = dir.path / (std::to_string(i) + ".before");
      write(p, *c.before);
      line["before"] = p.string();
    }
    fs::path after = dir.path / (std::to_string(i) + ".after");
    write(after, c.after);
    line["after"] = after.string();
    line["entry"] = c.entry ? nlohmann::ordered_json::parse(*c.entry) : nlohmann::ordered_json();
    manifest << line.dump() << "\n";
  }
  manifest.close();
  write(dir.path / "check.py", kScript);
  return lines_of(run("python3 " + (dir.path / "check.py").string() + " " + (dir.path / "cases.jsonl").string()),
                  cases.size());
}

std::vector<std::string> python_reads_toml(const std::vector<std::string>& texts) {
  ScratchDir dir;
  std::string cmd =
      "python3 -c 'import sys,tomllib\nfor f in sys.argv[1:]:\n  try: tomllib.load(open(f,\"rb\")); print(\"OK\")\n"
      "  except Exception: print(\"ERROR\")'";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    fs::path file = dir.path / (std::to_string(i) + ".toml");
    write(file, texts[i]);
    cmd += " " + file.string();
  }
  return lines_of(run(cmd), texts.size());
}

}  // namespace qz::adapters::setup::testing
