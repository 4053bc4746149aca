#!/usr/bin/env python3
"""Fails when a coroutine takes a parameter that is a reference, a view or a pointer, unless the allow-list
says why what it points at outlives the coroutine.

    coroutine_params.py ROOT [STAMP] --scan FOLDER... --allow FILE [--list]

A coroutine's frame keeps its parameters as they were passed: a `std::string_view`, `std::span`,
`const T&`, `T&`, `T&&` or raw pointer still points at the caller's object when the body runs, which
with `auto op = f(temporary()); co_await std::move(op);` is after that object died. Every function or
lambda below ROOT/FOLDER whose own body holds `co_await`, `co_return` or `co_yield` is a coroutine; each
of its named parameters of such a type is printed with its place, and the exit status is 1. A function
that only returns an awaitable (it copies what it needs, then returns a coroutine) is no coroutine and is
left alone; so is an unnamed parameter, which nothing reads. An alias declared `using NAME = <reference
or view>;` counts where it is declared and in the sources that include that file.

FILE holds the parameters kept on purpose, one line each:
    PATH FUNCTION PARAMETER: why what it refers to outlives every await of the coroutine
PATH is relative to ROOT; FUNCTION is the name as written at the definition (`Class::name`; a lambda is
the variable it is stored in, or `lambda`). `#` starts a comment. A line without its reason, or one that
matches no parameter any more, is an error too, so the list stays exact; so is a source whose brackets do
not pair, which could not be read. With --list every such parameter is printed, allowed or not. On
success STAMP, when given, is touched so the build runs this again only when a source changes.
"""

import argparse
import bisect
import os
import re
import sys

SOURCES = (".hpp", ".cpp", ".h", ".cc", ".ipp")
COROUTINE_WORDS = {"co_await", "co_return", "co_yield"}
VIEWS = {"string_view", "wstring_view", "u8string_view", "u16string_view", "u32string_view",
         "basic_string_view", "span", "initializer_list", "reference_wrapper", "const_buffer", "mutable_buffer"}
# What may stand between a parameter list and `->` or the body.
SPECIFIERS = {"const", "volatile", "mutable", "constexpr", "consteval", "noexcept", "override", "final", "&",
              "&&", "static"}
# Words before a parenthesis that opens no parameter list.
NOT_FUNCTIONS = {"if", "while", "for", "switch", "catch", "constexpr", "return", "sizeof", "decltype",
                 "alignof", "noexcept", "requires", "co_await", "co_return", "co_yield", "throw", "static_assert"}
# What a trailing return type may hold outside its brackets, besides words.
TYPE_PUNCT = {"::", "*", "&", "&&", "..."}
OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {v: k for k, v in OPENERS.items()}

# What a source holds besides its tokens: comments, literals and directives, which are blanked first.
NOISE = re.compile(r"""
    //[^\n]*
  | /\*.*?\*/
  | \b(?:u8|u|U|L)?R"(?P<delim>[^(\s]{0,16})\(.*?\)(?P=delim)"
  | (?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"
  | (?<![\w'])(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*'
  | ^[ \t]*\#(?:[^\n]*\\\n)*[^\n]*
""", re.VERBOSE | re.DOTALL | re.MULTILINE)
TOKEN = re.compile(r"::|->|&&|\.\.\.|\w+|\S")
WORD = re.compile(r"[A-Za-z_]\w*$")
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*([^;]+);")


class Unreadable(Exception):
    pass


class Definition:
    def __init__(self, name, first, params, body):
        self.name, self.first, self.params, self.body = name, first, params, body
        self.coroutine = False


class Source:
    """A source's tokens (comments and directives dropped, each literal one `0`) and their lines."""

    def __init__(self, text):
        def blank(m):
            piece = m.group(0)
            lines = piece.count("\n")
            return (" 0 " if piece.lstrip()[:1] not in ("/", "#") else " ") + "\n" * lines

        text = NOISE.sub(blank, text)
        self.text = text
        self.tokens = TOKEN.findall(text)
        self.offsets = None

    def line(self, index):
        if self.offsets is None:
            self.offsets = [m.start() for m in TOKEN.finditer(self.text)]
            self.newlines = [m.start() for m in re.finditer("\n", self.text)]
        return bisect.bisect_right(self.newlines, self.offsets[index]) + 1


def pairs(source):
    """{index of a bracket: index of its partner} for every (), [] and {}."""
    toks = source.tokens
    out, stack = {}, []
    for i, t in enumerate(toks):
        if t in OPENERS:
            stack.append(i)
        elif t in CLOSERS:
            if not stack or toks[stack[-1]] != CLOSERS[t]:
                raise Unreadable("line %d: `%s` closes nothing open" % (source.line(i), t))
            j = stack.pop()
            out[i], out[j] = j, i
    if stack:
        raise Unreadable("line %d: `%s` is never closed" % (source.line(stack[-1]), toks[stack[-1]]))
    return out


def qualified_name_before(toks, k):
    """The qualified name ending at toks[k] (`Class::name`, `operator()`), or None."""
    if k >= 2 and toks[k] == ")" and toks[k - 1] == "(" and toks[k - 2] == "operator":
        parts, k = ["operator()"], k - 2
    elif WORD.match(toks[k]) and toks[k] not in NOT_FUNCTIONS:
        parts = [toks[k]]
    else:
        return None
    while k >= 2 and toks[k - 1] == "::" and WORD.match(toks[k - 2]):
        parts.insert(0, toks[k - 2])
        k -= 2
    return "::".join(parts)


def trailing_arrow(toks, k):
    """The index of the `->` of a trailing return type ending at toks[k], or None."""
    depth = 0
    while k >= 0:
        t = toks[k]
        if t in (")", ">", "]"):
            depth += 1
        elif t in ("(", "<", "["):
            depth -= 1
            if depth < 0:
                return None
        elif depth == 0:
            if t == "->":
                return k
            if not (WORD.match(t) or t in TYPE_PUNCT):
                return None
        elif t in (";", "{", "}"):
            return None
        k -= 1
    return None


def function_head(toks, partner, brace):
    """(name, index of its first token, parameter tokens) of the function or lambda whose body opens at
    toks[brace], or None."""
    k = brace - 1
    arrow = trailing_arrow(toks, k)
    if arrow is not None:
        k = arrow - 1
    while k >= 0:
        if toks[k] in SPECIFIERS:
            k -= 1
        elif toks[k] == ")" and partner[k] >= 1 and toks[partner[k] - 1] == "noexcept":
            k = partner[k] - 2
        else:
            break
    if k < 1 or toks[k] != ")":
        return None
    open_ = partner[k]
    if open_ == 0:
        return None
    params = toks[open_ + 1:k]
    head = open_ - 1
    if toks[head] == ">":
        # A template lambda: []<class T>(...)
        depth = 0
        while head >= 0:
            if toks[head] == ">":
                depth += 1
            elif toks[head] == "<":
                depth -= 1
                if depth == 0:
                    break
            head -= 1
        head -= 1
        if head < 0 or toks[head] != "]":
            return None
    if toks[head] == "]":
        capture = partner[head]
        stored = capture >= 2 and toks[capture - 1] == "=" and WORD.match(toks[capture - 2])
        return (toks[capture - 2] if stored else "lambda"), capture, params
    name = qualified_name_before(toks, head)
    if name is None:
        return None
    return name, head, params


def definitions(source):
    """Every function or lambda with a body, those whose own body holds a co_ word marked coroutines."""
    toks = source.tokens
    partner = pairs(source)
    out = []
    for i, tok in enumerate(toks):
        if tok == "{":
            head = function_head(toks, partner, i)
            if head is not None:
                name, first, params = head
                out.append(Definition(name, first, params, (i, partner[i])))
    # Bodies nest: the innermost one open at a co_ word is its coroutine.
    open_, starts = [], {d.body[0]: d for d in out}
    for i, tok in enumerate(toks):
        while open_ and open_[-1].body[1] < i:
            open_.pop()
        if i in starts:
            open_.append(starts[i])
        elif tok in COROUTINE_WORDS and open_:
            open_[-1].coroutine = True
    return out


def split_top(tokens_, separator):
    """The tokens cut at `separator` outside every bracket (angle brackets included)."""
    out, current, depth = [], [], 0
    for t in tokens_:
        if t in ("(", "[", "{", "<"):
            depth += 1
        elif t in (")", "]", "}", ">"):
            depth -= 1
        if t == separator and depth == 0:
            out.append(current)
            current = []
        else:
            current.append(t)
    out.append(current)
    return out


def parameter_kind(type_tokens, aliases, outermost=False):
    """'reference', 'view' or 'pointer' for a parameter's type tokens, or None for a value. A `&` or `*`
    counts outside template arguments (std::invoke_result_t<F&> is a value); a view type or an alias of a
    reference or view anywhere in them (std::optional<std::string_view> is still a view). A type with round
    brackets is a function's (a pointer to one; std::function<void(std::string_view)>): their insides are
    its own signature, not what is passed. With `outermost`, only what the type itself is counts."""
    angle = round_ = 0
    kind = None
    for t in type_tokens:
        if t == "(":
            if angle == 0:
                return None
            round_ += 1
        elif t == ")":
            round_ -= 1
        elif round_:
            continue
        elif t == "<":
            angle += 1
        elif t == ">":
            angle -= 1
        elif t in ("&", "&&") and angle == 0:
            kind = "reference"
        elif (t in VIEWS or t in aliases) and (angle == 0 or not outermost):
            kind = kind or "view"
        elif t == "*" and angle == 0:
            kind = kind or "pointer"
    return kind


def spelled(type_tokens):
    out = ""
    for t in type_tokens:
        if out and WORD.match(out[-1]) and WORD.match(t[0]):
            out += " "
        elif out and t[0].isalnum() and out[-1] in ",>&*":
            out += " "
        out += t
    return out


def parameters(definition, aliases):
    """(name, kind, type) for each named parameter of a reference, view or pointer type."""
    found = []
    for param in split_top(definition.params, ","):
        param = split_top(param, "=")[0]
        if len(param) < 2:
            continue
        name = param[-1]
        if not WORD.match(name) or param[-2] == "::" or name in ("const", "volatile"):
            continue
        kind = parameter_kind(param[:-1], aliases)
        if kind:
            found.append((name, kind, spelled(param[:-1])))
    return found


def reference_aliases(text):
    """Names a source declares with `using NAME = <reference or view type>;` (the type itself, not one
    computed from such a type: std::invoke_result_t<F&, std::string_view>)."""
    names = set()
    for m in ALIAS.finditer(text):
        aliased = TOKEN.findall(m.group(2))
        if parameter_kind(aliased, set(), outermost=True) in ("reference", "view"):
            names.add(m.group(1))
    return names


def sources(root, folders):
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCES):
                    yield os.path.join(dirpath, name)


def scan(root, folders):
    """(path, line, function, parameter, kind, type) for every reference, view or pointer parameter of a
    coroutine below the folders, in path order, and the sources that could not be read."""
    texts = {}
    for path in sources(root, folders):
        with open(path, encoding="utf-8", errors="replace") as f:
            texts[os.path.relpath(path, root)] = f.read()
    declared = {}
    for path, text in texts.items():
        names = reference_aliases(text)
        if names:
            # Included by its path below its folder: src/sys/fd.hpp as "sys/fd.hpp".
            declared[path] = ('"%s"' % "/".join(path.split(os.sep)[1:]), names)
    found, unreadable = [], []
    for path, text in texts.items():
        if "co_" not in text:
            continue
        aliases = set()
        for header, (included, names) in declared.items():
            if header == path or included in text:
                aliases |= names
        try:
            source = Source(text)
            defs = definitions(source)
        except Unreadable as e:
            unreadable.append("%s: %s" % (path, e))
            continue
        for d in defs:
            if d.coroutine:
                for name, kind, type_text in parameters(d, aliases):
                    found.append((path, source.line(d.first), d.name, name, kind, type_text))
    return found, unreadable


def read_allowed(path):
    """{(path, function, parameter): line number} and the errors of the allow-list's lines."""
    allowed, errors = {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(r"(\S+)\s+(\S+)\s+([A-Za-z_]\w*)\s*:\s*(\S.*)$", line)
            if not m:
                errors.append("%s:%d: expected `PATH FUNCTION PARAMETER: why it is safe`" % (path, number))
                continue
            allowed[(m.group(1), m.group(2), m.group(3))] = number
    return allowed, errors


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        raise ValueError(message)


def main(argv):
    parser = Arguments(add_help=False)
    parser.add_argument("root")
    parser.add_argument("stamp", nargs="?")
    parser.add_argument("--scan", nargs="+", required=True)
    parser.add_argument("--allow", required=True)
    parser.add_argument("--list", action="store_true")
    try:
        args = parser.parse_args(argv[1:])
    except ValueError:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = [os.path.join(args.root, f) for f in args.scan if not os.path.isdir(os.path.join(args.root, f))]
    if not os.path.isfile(args.allow):
        missing.append(args.allow)
    for path in missing:
        print("no %s to check" % path, file=sys.stderr)
    if missing:
        return 2
    allowed, errors = read_allowed(args.allow)
    found, unreadable = scan(args.root, args.scan)
    used, refused = set(), []
    for path, line, function, name, kind, type_text in found:
        key = (path, function, name)
        if key in allowed:
            used.add(key)
        else:
            refused.append("  %s:%d  %s(%s %s): a %s" % (path, line, function, type_text, name, kind))
        if args.list:
            print("%s:%d  %s(%s %s)  %s%s" % (path, line, function, type_text, name, kind,
                                              "  allowed" if key in allowed else ""))
    for key, number in sorted(allowed.items(), key=lambda item: item[1]):
        if key not in used:
            errors.append("%s:%d: `%s %s %s` matches no coroutine parameter" % (args.allow, number, *key))
    if refused:
        print("coroutine parameters that may outlive what they refer to (take them by value, or say in %s why "
              "they cannot):" % os.path.relpath(args.allow, args.root), file=sys.stderr)
        print("\n".join(refused), file=sys.stderr)
    for problem in unreadable:
        print("cannot read %s" % problem, file=sys.stderr)
    for error in errors:
        print(error, file=sys.stderr)
    if refused or unreadable or errors:
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
