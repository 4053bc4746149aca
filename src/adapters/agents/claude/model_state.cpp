#include "adapters/agents/claude/model_state.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace qz::adapters::agents::claude::adapter {

namespace {

using Rows = std::vector<CatalogModel>;

const CatalogModel* row_with_value(const Rows& rows, std::string_view value) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const CatalogModel& r) { return r.value == value; });
  return it == rows.end() ? nullptr : &*it;
}

// Full Unicode case mapping (one code point may become several).
std::string upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_variant_of(std::string_view value, std::string_view base) {
  auto v = model_variant(value);
  return v && v->base == base;
}

// Steps 1 to 3 of the lookup: an exact value, the current value, else the first row resolving to it.
std::optional<std::string> direct_value_for(const Rows& rows, std::string_view current, bool has_current,
                                            std::string_view reported) {
  if (row_with_value(rows, reported)) return std::string(reported);
  if (has_current)
    for (const auto& r : rows)
      if (r.resolved == reported && r.value == current) return r.value;
  const CatalogModel* any = nullptr;
  for (const auto& r : rows) {
    if (r.resolved != reported) continue;
    if (r.value != "default") return r.value;
    if (!any) any = &r;
  }
  if (any) return any->value;
  return std::nullopt;
}

}  // namespace

std::optional<ModelVariant> model_variant(std::string_view value) {
  if (!value.ends_with(']')) return std::nullopt;
  std::string_view inner = value.substr(0, value.size() - 1);
  auto open = inner.find('[');
  if (open == std::string_view::npos || open == 0 || open + 1 >= inner.size()) return std::nullopt;
  return ModelVariant{inner.substr(0, open), inner.substr(open + 1)};
}

void ensure_row(Rows& rows, std::string_view value) {
  if (row_with_value(rows, value)) return;
  auto variant = model_variant(value);
  if (!variant) return;
  auto base = std::find_if(rows.begin(), rows.end(), [&](const CatalogModel& r) { return r.value == variant->base; });
  if (base == rows.end()) return;
  CatalogModel row;
  row.value = std::string(value);
  row.label = base->label + " \u00b7 " + upper(variant->suffix);
  row.efforts = base->efforts;
  if (base->resolved) row.resolved = *base->resolved + "[" + std::string(variant->suffix) + "]";
  auto at = std::next(base);
  while (at != rows.end() && is_variant_of(at->value, variant->base)) ++at;
  rows.insert(at, std::move(row));
}

std::string catalog_value_for(const Rows& rows, const std::optional<std::string>& current, std::string_view reported) {
  if (auto v = direct_value_for(rows, current.value_or(""), current.has_value(), reported)) return *v;
  if (auto variant = model_variant(reported)) {
    std::string_view current_base;
    if (current) {
      auto cv = model_variant(*current);
      current_base = cv ? cv->base : std::string_view(*current);
    }
    auto base_value =
        direct_value_for(rows, current_base, current.has_value(), variant->base).value_or(std::string(variant->base));
    if (row_with_value(rows, base_value)) return base_value + "[" + std::string(variant->suffix) + "]";
  }
  return std::string(reported);
}

void ModelState::merge_probed(const std::vector<CatalogModel>& probed) {
  for (const auto& p : probed) {
    ensure_row(rows, p.value);
    auto it = std::find_if(rows.begin(), rows.end(), [&](const CatalogModel& r) { return r.value == p.value; });
    if (it == rows.end()) continue;
    if (!it->default_effort && !it->efforts.empty()) it->default_effort = p.default_effort;
  }
}

void ModelState::apply(const Applied& applied, const std::optional<std::string>& requested, bool pin) {
  if (applied.model) {
    std::string value = catalog_value_for(rows, requested ? requested : model, *applied.model);
    ensure_row(rows, value);
    model = std::move(value);
  }

  const CatalogModel* source = nullptr;
  if (model) {
    source = row_with_value(rows, *model);
    if (!source && !rows.empty())
      if (auto v = model_variant(*model)) source = row_with_value(rows, v->base);
  }
  if (!source && applied.model) {
    const std::string& m = *applied.model;
    for (const auto& r : rows)
      if (r.resolved == m || r.value == m) {
        source = &r;
        break;
      }
    if (!source && !rows.empty())
      if (auto v = model_variant(m))
        for (const auto& r : rows)
          if (r.resolved == v->base || r.value == v->base) {
            source = &r;
            break;
          }
  }
  efforts = source ? source->efforts : std::vector<std::string>{};
  effort = applied.effort;

  if (pin && !efforts.empty() && model && !rows.empty()) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const CatalogModel& r) { return r.value == *model; });
    if (it != rows.end()) it->default_effort = applied.effort;
  }
}

protocol::session::ModelCatalog ModelState::catalog() const {
  protocol::session::ModelCatalog out;
  out.models.reserve(rows.size());
  for (const auto& r : rows) out.models.push_back({r.value, r.label, std::nullopt, r.efforts, r.default_effort});
  out.default_model = model;
  out.default_effort = effort;
  return out;
}

}  // namespace qz::adapters::agents::claude::adapter
