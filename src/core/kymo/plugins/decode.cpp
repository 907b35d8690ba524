/*
 * Parses a plug-in's whole output first, then walks the resulting tree with small readers that
 * each fill one record. The readers share a convention: an empty Fault means carry on, and a set
 * one stops the walk and travels unchanged through eachMember and eachEntry up to Decoded::error.
 * They write into the caller's record by reference, which is how values read before a fault
 * survive it. No state is kept between calls.
 */
#include "core/kymo/plugins/decode.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "core/utils/text/json.h"

namespace agent::kymo::plugins {

namespace json = agent::utils::json;
using json::Json;
using utils::Error;
using Fault = std::optional<Error>;

namespace {

// Folds only A to Z, by arithmetic, so the result does not depend on the process locale; other
// bytes must be equal. "Metric_Name" matches "metric_name", while "metricname" already fails on
// its length.
bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(key[i]) != lower(want[i])) return false;
  }
  return true;
}

// cannotUnmarshal returns a failed result; only its error is taken out, so a reader can return it
// as a Fault.
Fault wrongType(std::string_view want, const Json& got) {
  return json::cannotUnmarshal(want, got).error();
}

// null leaves a member as it is, as a missing one does.
Fault read(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongType("a string", v);
  out = v.get<std::string>();
  return {};
}

// Takes whole numbers only: a number held as floating point is refused, not rounded.
Fault read(const Json& v, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The cast below would turn a larger value negative: 9223372036854775808 would become
    // -9223372036854775808. It is reported as a fault instead.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error("json: number " + std::to_string(u) + " overflows a 64-bit integer");
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return wrongType("a 64-bit integer", v);
  out = v.get<std::int64_t>();
  return {};
}

// Whole numbers are accepted too and converted; beyond 2^53 the nearest double is kept.
Fault read(const Json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return wrongType("a number", v);
  out = v.get<double>();
  return {};
}

// Each member of `obj` in text order through `member(key, value)`, which returns the first fault.
template <typename Member>
Fault eachMember(const Json& obj, std::string_view what, Member member) {
  // A null object counts as one without members, so the record being filled keeps what it had.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return wrongType(what, obj);
  // A key spelled twice in different letter case, such as "Name" and "name", reaches `member`
  // twice; for a plain value the later one wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (Fault f = member(std::string_view(it.key()), it.value())) return f;
  }
  return {};
}

// The entries of a list, each decoded by `one`; stops at the first entry that fails.
template <typename T, typename One>
Fault eachEntry(const Json& list, std::string_view what, std::vector<T>& out, One one) {
  // Leaves `out` alone on null, so a caller that wants a fresh list must clear it beforehand.
  if (list.is_null()) return {};
  if (!list.is_array()) return wrongType(what, list);
  for (const auto& item : list) {
    // A fresh record for each item keeps values of one entry out of the next. A null item passes
    // through `one` untouched and is added with default values.
    T entry{};
    if (Fault f = one(item, entry)) return f;
    // Reached only after the whole item was read. With a good, a bad and another good item, `out`
    // gains just the first.
    out.push_back(std::move(entry));
  }
  return {};
}

// A key that matches none of the names returns no fault, so programs may print extra members. A
// member that is absent keeps the value the record started with.
Fault readMetric(const Json& v, model::Metric& m) {
  return eachMember(v, "a metric object", [&](std::string_view k, const Json& x) -> Fault {
    if (keyIs(k, "metric_name")) return read(x, m.MetricName);
    if (keyIs(k, "metric_value")) return read(x, m.MetricValue);
    if (keyIs(k, "metric_prefix")) return read(x, m.MetricPrefix);
    if (keyIs(k, "custom_proc_name")) return read(x, m.CustomProcName);
    return {};
  });
}

Fault readDimension(const Json& v, model::DimensionType& d) {
  return eachMember(v, "a dimension object", [&](std::string_view k, const Json& x) -> Fault {
    if (keyIs(k, "name")) return read(x, d.Name);
    if (keyIs(k, "value")) return read(x, d.Value);
    return {};
  });
}

// Works on a copy and stores it only on success, so a fault leaves `out` as it was. null keeps it
// unset, whereas {} sets it with default values. If the member occurs twice, the second adds to
// the first, because the copy starts from the present value.
Fault readExtraInfo(const Json& v, std::optional<model::KymoMetricExtraInfo>& out) {
  if (v.is_null()) return {};
  model::KymoMetricExtraInfo e = out.value_or(model::KymoMetricExtraInfo{});
  Fault f = eachMember(v, "an extra_info object", [&](std::string_view k, const Json& x) -> Fault {
    if (keyIs(k, "origin_metric_name")) return read(x, e.OriginMetricName);
    if (keyIs(k, "metric_prefix")) return read(x, e.MetricPrefix);
    if (keyIs(k, "metric_type")) return read(x, e.MetricType);
    if (keyIs(k, "custom_proc_name")) return read(x, e.CustomProcName);
    return {};
  });
  if (!f) out = std::move(e);
  return f;
}

Fault readMetricType(const Json& v, model::MetricType& t) {
  return eachMember(v, "a metric object", [&](std::string_view k, const Json& x) -> Fault {
    if (keyIs(k, "namespace")) return read(x, t.Namespace);
    if (keyIs(k, "dimensions")) {
      // Cleared so that a repeated key replaces the list instead of extending it: [a] followed by
      // [b] gives [b]. This comes before eachEntry looks at the value, so a later null empties the
      // list as well.
      t.Dimensions.clear();
      return eachEntry(x, "a list of dimensions", t.Dimensions, readDimension);
    }
    if (keyIs(k, "metric_name")) return read(x, t.MetricName);
    if (keyIs(k, "extra_info")) return readExtraInfo(x, t.MetricExtraInfo);
    return {};
  });
}

// A fault deep inside, for instance in one dimension, comes back through readMetricType and ends
// this point; eachEntry then drops the point as a whole.
Fault readDataPoint(const Json& v, model::KymoMetricData& p) {
  return eachMember(v, "a data point object", [&](std::string_view k, const Json& x) -> Fault {
    if (keyIs(k, "metric")) return readMetricType(x, p.Metric);
    if (keyIs(k, "ttl")) return read(x, p.TTL);
    if (keyIs(k, "collect_time")) return read(x, p.CollectTime);
    if (keyIs(k, "value")) return read(x, p.Value);
    if (keyIs(k, "unit")) return read(x, p.Unit);
    return {};
  });
}

Fault readEventDetail(const Json& v, model::KymoEventDetail& d) {
  return eachMember(v, "an event detail object", [&](std::string_view k, const Json& x) -> Fault {
    if (keyIs(k, "content")) return read(x, d.Content);
    if (keyIs(k, "group_id")) return read(x, d.GroupID);
    if (keyIs(k, "resource_id")) return read(x, d.ResourceID);
    if (keyIs(k, "resource_name")) return read(x, d.ResourceName);
    if (keyIs(k, "event_state")) return read(x, d.EventState);
    if (keyIs(k, "event_level")) return read(x, d.EventLevel);
    if (keyIs(k, "event_user")) return read(x, d.EventUser);
    if (keyIs(k, "event_type")) return read(x, d.EventType);
    return {};
  });
}

Fault readEvent(const Json& v, model::KymoEventData& e) {
  return eachMember(v, "an event object", [&](std::string_view k, const Json& x) -> Fault {
    if (keyIs(k, "event_name")) return read(x, e.EventName);
    if (keyIs(k, "event_source")) return read(x, e.EventSource);
    if (keyIs(k, "time")) return read(x, e.Time);
    // Filled in place: a second "detail" overwrites only the members it names.
    if (keyIs(k, "detail")) return readEventDetail(x, e.Detail);
    return {};
  });
}

// Parses `text` and hands the document to `decode`, keeping what it decoded before a fault.
template <typename T, typename Decode>
Decoded<T> decodeWith(std::string_view text, Decode decode) {
  Decoded<T> out;
  auto doc = json::parse(text);
  if (!doc) {
    out.error = doc.error();
    return out;
  }
  // The reader fills out.value by reference while its Fault becomes out.error, so both can be set
  // at once.
  out.error = decode(*doc, out.value);
  return out;
}

}  // namespace

// {"collect_time": 5, "data": [{}, 7]} yields collect time 5, one metric with default values, and
// an error for the 7, which is not an object.
Decoded<model::InputMetric> decodeInputMetric(std::string_view text) {
  return decodeWith<model::InputMetric>(text, [](const Json& doc, model::InputMetric& in) {
    return eachMember(doc, "an InputMetric object",
                      [&](std::string_view k, const Json& x) -> Fault {
                        if (keyIs(k, "collect_time")) return read(x, in.CollectTime);
                        if (keyIs(k, "data")) {
                          // As with dimensions, a repeated "data" replaces the earlier list.
                          in.Data.clear();
                          return eachEntry(x, "a list of metrics", in.Data, readMetric);
                        }
                        return {};
                      });
  });
}

// The document itself must be the list. A single object, even a well-formed data point, gives an
// error and no points.
Decoded<model::KymoMetricDataArr> decodeMetricDataArr(std::string_view text) {
  return decodeWith<model::KymoMetricDataArr>(text, [](const Json& doc, auto& arr) {
    return eachEntry(doc, "a list of data points", arr, readDataPoint);
  });
}

// Shares the list rules of decodeMetricDataArr; only the entry reader differs.
Decoded<model::KymoEventDataArr> decodeEventDataArr(std::string_view text) {
  return decodeWith<model::KymoEventDataArr>(text, [](const Json& doc, auto& arr) {
    return eachEntry(doc, "a list of events", arr, readEvent);
  });
}

}  // namespace agent::kymo::plugins
