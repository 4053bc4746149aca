#!/usr/bin/env python3
"""The coroutine-parameter check over small trees written for each case."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "cmake", "coroutine_params.py")
REFUSED = re.compile(r"^  (\S+):(\d+)  (\S+)\((.*) (\w+)\): a (\w+)$")


def check(root, allow_text, stamp=None):
    allow = os.path.join(root, "allow.txt")
    with open(allow, "w", encoding="utf-8") as f:
        f.write(allow_text)
    args = [sys.executable, SCRIPT, root] + ([stamp] if stamp else []) + ["--scan", "src", "--allow", allow]
    ran = subprocess.run(args, capture_output=True, text=True)
    refused = set()
    for line in ran.stderr.splitlines():
        m = REFUSED.match(line)
        if m:
            refused.add((m.group(1), int(m.group(2)), m.group(3), m.group(5), m.group(6)))
    return ran.returncode, refused, ran.stderr


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, "src", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


class CoroutineParams(unittest.TestCase):
    # (name, files below src/, allow-list, exit status, refused (path, line, function, parameter, kind))
    CASES = [
        ("a string_view, on one line", {"a.cpp": """
rt::awaitable<void> write(Writer w, std::string_view payload) {
  co_await w.send(payload);
}
"""}, "", 1, {("src/a.cpp", 2, "write", "payload", "view")}),
        ("a signature over several lines, const& and T&&", {"a.cpp": """
template <class T>
rt::awaitable<std::size_t>
count(std::shared_ptr<Db> db,
      const std::string& table,
      T&& filter) {
  auto n = co_await db->count(table, filter);
  co_return n;
}
"""}, "", 1, {("src/a.cpp", 4, "count", "table", "reference"), ("src/a.cpp", 4, "count", "filter", "reference")}),
        ("member functions, out of the class and in it, and operator()", {"a.hpp": """
class Store {
 public:
  rt::awaitable<int> get(std::string& key) const {
    co_return static_cast<int>(key.size());
  }
  rt::awaitable<void> operator()(const char* name) { co_await put(name); }
};
boost::asio::awaitable<void, Executor> Store::put(std::span<const std::uint8_t> bytes) noexcept {
  co_await write(bytes);
}
"""}, "", 1, {("src/a.hpp", 4, "get", "key", "reference"), ("src/a.hpp", 7, "operator()", "name", "pointer"),
              ("src/a.hpp", 9, "Store::put", "bytes", "view")}),
        ("lambdas, stored or passed, and a trailing return type", {"a.cpp": """
void serve(TaskGroup& tasks, Executor ex) {
  auto step = [&](const Line& line) mutable -> rt::awaitable<void> {
    co_await out.write(line);
  };
  tasks.spawn(ex, [](std::optional<std::string_view> name) -> awaitable<void> { co_return; }(std::nullopt));
}
auto probe(const Options& opts) -> Async<Catalog> {
  co_return co_await read(opts);
}
"""}, "", 1, {("src/a.cpp", 3, "step", "line", "reference"), ("src/a.cpp", 6, "lambda", "name", "view"),
              ("src/a.cpp", 8, "probe", "opts", "reference")}),
        ("an alias of a reference, where it is declared and where that is included", {
            "lib/names.hpp": "using Name = const std::string&;\nrt::awaitable<void> here(Name n) { co_return; }\n",
            "use.cpp": '#include "lib/names.hpp"\nrt::awaitable<void> there(Name n) { co_return; }\n',
            "other.cpp": "rt::awaitable<void> elsewhere(Name n) { co_return; }\n"},
         "", 1, {("src/lib/names.hpp", 2, "here", "n", "view"), ("src/use.cpp", 2, "there", "n", "view")}),
        ("values, function types, unnamed and non-coroutines are left alone", {"a.cpp": """
rt::awaitable<void> values(std::string s, std::vector<std::string> v, std::shared_ptr<Db> db, Ids ids = {},
                           std::function<void(std::string_view)> each, std::invoke_result_t<F&> r,
                           std::size_t n = a & b, void (*done)(const Error&)) {
  co_await db->put(s, v);
}
rt::awaitable<void> ignored(const std::string&, std::string_view) { co_return; }
// Copies the payload, then returns the coroutine: no coroutine itself.
rt::awaitable<void> write_frame(Writer& w, std::string_view payload) {
  return write_bytes(w, std::string(payload));
}
rt::awaitable<void> declared(std::string_view s);
void owner(const std::string& name, TaskGroup& tasks) {
  tasks.spawn(ex, [name]() -> rt::awaitable<void> { co_await announce(name); });
  if (name.empty()) { log("co_await"); }  /* co_return */
}
rt::awaitable<void> guarded(std::string path) {
  try {
    co_await open(path);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()) == "x") { co_return; }
  }
  for (const auto& part : parts(path)) { co_await touch(part); }
}
"""}, "", 0, set()),
        ("an allowed parameter passes, the rest of the same coroutine does not", {"a.cpp": """
rt::awaitable<void> relay(Site& site, std::string_view text) { co_await site.send(text); }
"""}, "# the connection's\nsrc/a.cpp relay site: the connection outlives the work it awaits\n", 1,
         {("src/a.cpp", 2, "relay", "text", "view")}),
        ("everything allowed", {"a.cpp": "rt::awaitable<void> relay(Site& site) { co_await site.send(); }\n"},
         "src/a.cpp relay site: the connection outlives the work it awaits\n", 0, set()),
    ]

    def test_cases(self):
        for name, files, allow, status, refused in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                write_tree(tmp, files)
                stamp = os.path.join(tmp, "stamp")
                got, found, report = check(tmp, allow, stamp=stamp)
                self.assertEqual(got, status, report)
                self.assertEqual(found, refused, report)
                self.assertEqual(os.path.exists(stamp), status == 0)

    # (name, files below src/, allow-list, a line the report must hold)
    OTHER_FAILURES = [
        ("an allowance that matches nothing",
         {"a.cpp": "rt::awaitable<void> relay(Site site) { co_await site.send(); }\n"},
         "src/a.cpp relay site: it was a reference once\n",
         "allow.txt:1: `src/a.cpp relay site` matches no coroutine parameter"),
        ("an allowance without its reason",
         {"a.cpp": "rt::awaitable<void> relay(Site& site) { co_await site.send(); }\n"},
         "src/a.cpp relay site\n", "allow.txt:1: expected `PATH FUNCTION PARAMETER: why it is safe`"),
        ("a source whose brackets do not pair",
         {"a.cpp": "rt::awaitable<void> f(std::string s) {\n  co_await g(s);\n  )\n}\n"}, "",
         "cannot read src/a.cpp: line 3: `)` closes nothing open"),
    ]

    def test_other_failures(self):
        for name, files, allow, line in self.OTHER_FAILURES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                write_tree(tmp, files)
                got, _, report = check(tmp, allow)
                self.assertEqual(got, 1, report)
                self.assertIn(line, report)

    def test_a_missing_folder_or_list_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            got, _, report = check(tmp, "")
            self.assertEqual(got, 2, report)
            self.assertIn("no %s to check" % os.path.join(tmp, "src"), report)
            os.makedirs(os.path.join(tmp, "src"))
            ran = subprocess.run([sys.executable, SCRIPT, tmp, "--scan", "src", "--allow", os.path.join(tmp, "nope")],
                                 capture_output=True, text=True)
            self.assertEqual(ran.returncode, 2, ran.stderr)
            ran = subprocess.run([sys.executable, SCRIPT, tmp], capture_output=True, text=True)
            self.assertEqual(ran.returncode, 2, ran.stderr)


if __name__ == "__main__":
    unittest.main()
