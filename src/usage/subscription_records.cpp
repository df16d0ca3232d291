/*
 * Turns subscription observations, snapshots and declarations into ordered JSON text and back, and
 * prepares the rows and per-currency sums of the views. Writing and reading mirror each other: the
 * to_json overloads nest from cost to observation to snapshot, and the parsers go down the same
 * levels through read_list. Reading is all or nothing, so one refused field or element leaves no
 * document at all. The view rows take a separate path, which cleans identifiers and messages that
 * the file text keeps as given.
 */
#include "usage/subscription_records.hpp"

#include <array>

#include <fmt/core.h>

#include "diagnostics/redaction.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "support/json.hpp"

namespace vorlane::subscription {

namespace {

using json::Json;
using json::OrderedJson;

// Read in both directions, by to_string and parse_cost_status. A status added to the enum without
// a row here would be written as "unknown" and so come back as Unknown.
constexpr std::array<std::pair<CostStatus, std::string_view>, 5> kStatusWords = {{
    {CostStatus::ExactCatalog, "exact_catalog"},
    {CostStatus::RangeCatalog, "range_catalog"},
    {CostStatus::UserDeclared, "user_declared"},
    {CostStatus::Free, "free"},
    {CostStatus::Unknown, "unknown"},
}};

// The member `key` of `object` when it is present and an object or an array
// as asked; the reading fails otherwise.
const Json* member(const Json& object, const char* key, bool array) {
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    // A member holding JSON null is refused here too, being neither an array nor an object.
    if (array ? !it->is_array() : !it->is_object()) return nullptr;
    // Points into `object`, so it holds only while that value lives unchanged.
    return &*it;
}

// The status is read as a plain word first and mapped only once the fields have passed. A word
// outside the table refuses the whole cost instead of falling back to Unknown.
std::optional<MonthlyCost> read_cost(const Json& j) {
    MonthlyCost c;
    std::string status;
    json::FieldReader r(j);
    r.text("status", status)
        .optional_u64("min_minor", c.min_minor)
        .optional_u64("max_minor", c.max_minor)
        .optional_text("currency", c.currency)
        .text("source", c.source)
        .optional_text("effective_date", c.effective_date)
        .optional_text("source_url", c.source_url);
    if (!r.ok()) return std::nullopt;
    auto parsed = parse_cost_status(status);
    if (!parsed) return std::nullopt;
    c.status = *parsed;
    return c;
}

std::optional<SubscriptionObservation> read_observation(const Json& j) {
    SubscriptionObservation o;
    json::FieldReader r(j);
    r.text("agent_id", o.agent_id)
        .text("provider_id", o.provider_id)
        .text("client_id", o.client_id)
        .optional_text("plan_id", o.plan_id)
        .text("plan_source", o.plan_source)
        .u64("observed_at", o.observed_at)
        .text("detail", o.detail);
    if (!r.ok()) return std::nullopt;
    // The cost object is required: an observation whose price is not known must still carry one,
    // with the status "unknown".
    const Json* cost = member(j, "monthly_cost", false);
    if (!cost) return std::nullopt;
    auto c = read_cost(*cost);
    if (!c) return std::nullopt;
    o.monthly_cost = std::move(*c);
    return o;
}

std::optional<SubscriptionDeclaration> read_declaration(const Json& j) {
    SubscriptionDeclaration d;
    json::FieldReader r(j);
    r.text("agent_id", d.agent_id)
        .optional_text("plan_id", d.plan_id)
        .u64("monthly_minor", d.monthly_minor)
        .text("currency", d.currency)
        .text("confirmed_on", d.confirmed_on);
    if (!r.ok()) return std::nullopt;
    return d;
}

// Reads every element of an array member with `read`; one failure fails all.
template <class T, class Read>
std::optional<std::vector<T>> read_list(const Json& object, const char* key, Read read) {
    // A missing list is a failure, while an empty array gives an empty vector.
    const Json* items = member(object, key, true);
    if (!items) return std::nullopt;
    std::vector<T> out;
    for (const Json& item : *items) {
        auto v = read(item);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

// The identifier cleaning of the views; an empty result stays empty.
std::string view_id(std::string_view text) { return diagnostics::clean_id_text(text); }

// An absent value becomes null, but one that cleaning empties becomes "", so a view can still tell
// the two apart.
Json view_optional_id(const std::optional<std::string>& text) { return text ? Json(view_id(*text)) : Json(nullptr); }

}  // namespace

std::string_view to_string(CostStatus status) {
    for (const auto& [s, word] : kStatusWords)
        if (s == status) return word;
    // Reached only by a status that has no row in the table.
    return "unknown";
}

// The match is exact, case included: "free" is read, "Free" gives nothing.
std::optional<CostStatus> parse_cost_status(std::string_view word) {
    for (const auto& [s, w] : kStatusWords)
        if (w == word) return s;
    return std::nullopt;
}

// Keys come out in the order they are assigned here, which fixes the layout of the file. Absent
// values are written as null, so the key is there in any case.
OrderedJson to_json(const MonthlyCost& c) {
    OrderedJson j = OrderedJson::object();
    j["status"] = to_string(c.status);
    j["min_minor"] = json::or_null(c.min_minor);
    j["max_minor"] = json::or_null(c.max_minor);
    j["currency"] = json::or_null(c.currency);
    j["source"] = c.source;
    j["effective_date"] = json::or_null(c.effective_date);
    j["source_url"] = json::or_null(c.source_url);
    return j;
}

OrderedJson to_json(const SubscriptionObservation& o) {
    OrderedJson j = OrderedJson::object();
    j["agent_id"] = o.agent_id;
    j["provider_id"] = o.provider_id;
    j["client_id"] = o.client_id;
    j["plan_id"] = json::or_null(o.plan_id);
    j["plan_source"] = o.plan_source;
    j["observed_at"] = o.observed_at;
    j["monthly_cost"] = to_json(o.monthly_cost);
    j["detail"] = o.detail;
    return j;
}

OrderedJson to_json(const SubscriptionSnapshot& s) {
    OrderedJson j = OrderedJson::object();
    j["schema"] = s.schema;
    j["observed_at"] = s.observed_at;
    j["catalog_effective_date"] = s.catalog_effective_date;
    // Made as an array up front, so that a snapshot without observations writes [] and not null,
    // which parse_snapshot would refuse.
    OrderedJson list = OrderedJson::array();
    for (const auto& o : s.observations) list.push_back(to_json(o));
    j["observations"] = std::move(list);
    return j;
}

OrderedJson to_json(const SubscriptionDeclaration& d) {
    OrderedJson j = OrderedJson::object();
    j["agent_id"] = d.agent_id;
    j["plan_id"] = json::or_null(d.plan_id);
    j["monthly_minor"] = d.monthly_minor;
    j["currency"] = d.currency;
    j["confirmed_on"] = d.confirmed_on;
    return j;
}

OrderedJson to_json(const SubscriptionDeclarations& d) {
    OrderedJson j = OrderedJson::object();
    j["schema"] = d.schema;
    OrderedJson list = OrderedJson::array();
    for (const auto& e : d.entries) list.push_back(to_json(e));
    j["entries"] = std::move(list);
    return j;
}

std::string file_text(const SubscriptionSnapshot& snapshot) { return json::dump_pretty(to_json(snapshot)); }
std::string file_text(const SubscriptionDeclarations& declarations) {
    return json::dump_pretty(to_json(declarations));
}

std::optional<SubscriptionSnapshot> parse_snapshot(std::string_view text) {
    auto j = json::parse_strict(text);
    if (!j || !j->is_object()) return std::nullopt;
    SubscriptionSnapshot s;
    json::FieldReader r(*j);
    // The schema is kept as found; its value is not compared with anything here.
    r.text("schema", s.schema).u64("observed_at", s.observed_at).text("catalog_effective_date", s.catalog_effective_date);
    if (!r.ok()) return std::nullopt;
    auto observations = read_list<SubscriptionObservation>(*j, "observations", read_observation);
    if (!observations) return std::nullopt;
    s.observations = std::move(*observations);
    return s;
}

std::optional<SubscriptionDeclarations> parse_declarations(std::string_view text) {
    auto j = json::parse_strict(text);
    if (!j || !j->is_object()) return std::nullopt;
    SubscriptionDeclarations d;
    json::FieldReader r(*j);
    r.text("schema", d.schema);
    if (!r.ok()) return std::nullopt;
    auto entries = read_list<SubscriptionDeclaration>(*j, "entries", read_declaration);
    if (!entries) return std::nullopt;
    d.entries = std::move(*entries);
    return d;
}

// Sums stay apart by currency, with no conversion. Costs of 2000 to 2000 and 1000 to 3000 in one
// currency give min_sum 3000, max_sum 5000 and count 2. Sums stop at the largest value instead of
// wrapping round.
void add_to_totals(const MonthlyCost& c, std::map<std::string, CurrencyTotal>& totals, std::uint64_t& unpriced) {
    // The dereferences below rely on this test: priced() must hold only when the currency and both
    // bounds are present.
    if (!c.priced()) {
        unpriced = saturating_add<std::uint64_t>(unpriced, 1);
        return;
    }
    CurrencyTotal& t = totals[*c.currency];
    t.min_sum = saturating_add(t.min_sum, *c.min_minor);
    t.max_sum = saturating_add(t.max_sum, *c.max_minor);
    t.count = saturating_add<std::uint64_t>(t.count, 1);
}

// Works in integers, so nothing is rounded: 2005 gives "20.05", and the padding makes 7 "0.07",
// not "0.7".
std::string format_minor(std::uint64_t minor) { return fmt::format("{}.{:02}", minor / 100, minor % 100); }

// Adds to `totals` and `unpriced` without resetting them, so the caller chooses where a count
// starts. Rows keep the order of the observations.
std::vector<Json> subscription_rows(const std::vector<SubscriptionObservation>& observations,
                                    std::map<std::string, CurrencyTotal>& totals, std::uint64_t& unpriced) {
    std::vector<Json> rows;
    rows.reserve(observations.size());
    for (const auto& o : observations) {
        const MonthlyCost& c = o.monthly_cost;
        // Totals are keyed by the currency as stored, before the cleaning applied to the row
        // below.
        add_to_totals(c, totals, unpriced);
        Json cost = Json::object();
        cost["currency"] = view_optional_id(c.currency);
        cost["effective_date"] = view_optional_id(c.effective_date);
        cost["max_minor"] = json::or_null<Json>(c.max_minor);
        cost["min_minor"] = json::or_null<Json>(c.min_minor);
        cost["source"] = view_id(c.source);
        cost["status"] = to_string(c.status);
        Json row = Json::object();
        row["agent_id"] = view_id(o.agent_id);
        row["client_id"] = view_id(o.client_id);
        // A sentence, not an identifier, so it goes through the message cleaning instead of
        // view_id.
        row["detail"] = diagnostics::sanitize_message(o.detail);
        row["monthly_cost"] = std::move(cost);
        row["plan_id"] = view_optional_id(o.plan_id);
        row["plan_source"] = view_id(o.plan_source);
        row["provider_id"] = view_id(o.provider_id);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace vorlane::subscription
