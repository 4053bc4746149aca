#include "daemon/update/semver.hpp"
#include "daemon/update/vocab.hpp"

namespace qz::update {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (s.empty()) return Error(ErrorKind::parse, "empty " + std::string(what) + " version number");
  if (!all_digits(s)) return Error(ErrorKind::parse, "invalid character in " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0')
    return Error(ErrorKind::parse, "invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10)
      return Error(ErrorKind::parse, "value of " + std::string(what) + " version number exceeds u64::MAX");
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<std::string>> idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::string_view what = pre ? "pre-release" : "build metadata";
  std::size_t pos = 0;
  for (;;) {
    auto dot = s.find('.', pos);
    auto id = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (id.empty()) return Error(ErrorKind::parse, "empty identifier segment in " + std::string(what));
    for (char c : id)
      if (!ident_char(c)) return Error(ErrorKind::parse, "unexpected character in " + std::string(what));
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
      return Error(ErrorKind::parse, "invalid leading zero in pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

std::strong_ordering compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return Error(ErrorKind::parse, "empty string, expected a semver version");
  SemVer v;
  auto plus = text.find('+');
  std::string_view core = text.substr(0, plus);
  if (plus != std::string_view::npos) { QZ_TRY(v.build, idents(text.substr(plus + 1), false)); }
  auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    QZ_TRY(v.pre, idents(core.substr(dash + 1), true));
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos)
    return Error(ErrorKind::parse, "unexpected end of input while parsing minor version number");
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos)
    return Error(ErrorKind::parse, "unexpected end of input while parsing patch version number");
  QZ_TRY(v.major, number(core.substr(0, d1), "major"));
  QZ_TRY(v.minor, number(core.substr(d1 + 1, d2 - d1 - 1), "minor"));
  QZ_TRY(v.patch, number(core.substr(d2 + 1), "patch"));
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_idents(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_idents(a.build, b.build);
}

}  // namespace qz::update
