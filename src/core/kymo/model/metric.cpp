/*
 * Serialises raw measurements and finished data points through one streaming writer. The overloads
 * of write mirror the nesting of the records: a list calls the point writer, which calls the one
 * for its identity, which calls the one for the extra info. The appendJson functions wrap a string
 * in a temporary writer around these, and toJson supplies a fresh string.
 */
#include "core/kymo/model/metric.h"

namespace agent::kymo::model {

using utils::json::Writer;

namespace {

void writeIfSet(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).value(v);
}

void write(Writer& w, const KymoMetricExtraInfo& e) {
  w.beginObject();
  w.key("origin_metric_name").value(e.OriginMetricName);
  writeIfSet(w, "metric_prefix", e.MetricPrefix);
  writeIfSet(w, "metric_type", e.MetricType);
  writeIfSet(w, "custom_proc_name", e.CustomProcName);
  w.endObject();
}

void write(Writer& w, const MetricType& t) {
  w.beginObject();
  w.key("namespace").value(t.Namespace);
  w.key("dimensions").beginArray();
  for (const auto& d : t.Dimensions) {
    w.beginObject().key("name").value(d.Name).key("value").value(d.Value).endObject();
  }
  w.endArray();
  w.key("metric_name").value(t.MetricName);
  // Tests whether the optional is set, not whether its members are filled: a present but blank
  // extra info would still be written, with an empty "origin_metric_name".
  if (t.MetricExtraInfo) {
    w.key("extra_info");
    write(w, *t.MetricExtraInfo);
  }
  w.endObject();
}

}  // namespace

void write(Writer& w, const Metric& m) {
  w.beginObject();
  w.key("metric_name").value(m.MetricName);
  w.key("metric_value").value(m.MetricValue);
  writeIfSet(w, "metric_prefix", m.MetricPrefix);
  writeIfSet(w, "custom_proc_name", m.CustomProcName);
  w.endObject();
}

void write(Writer& w, const InputMetric& in) {
  w.beginObject();
  w.key("collect_time").value(in.CollectTime);
  // A result without metrics gives "data":[] here, unlike an empty list of data points, which
  // becomes null.
  w.key("data").beginArray();
  for (const auto& m : in.Data) write(w, m);
  w.endArray();
  w.endObject();
}

void write(Writer& w, const KymoMetricData& p) {
  w.beginObject();
  w.key("metric");
  write(w, p.Metric);
  w.key("ttl").value(p.TTL);
  w.key("collect_time").value(p.CollectTime);
  w.key("value").value(p.Value);
  w.key("unit").value(p.Unit);
  w.endObject();
}

void write(Writer& w, const KymoMetricDataArr& arr) {
  if (arr.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& p : arr) write(w, p);
  w.endArray();
}

void appendJson(std::string& out, const InputMetric& in) {
  Writer w(out);
  write(w, in);
}

void appendJson(std::string& out, const KymoMetricDataArr& arr) {
  Writer w(out);
  write(w, arr);
}

// The reservation is only an estimate: ten points reserve 64 + 10 * 256 = 2624 bytes, and a longer
// document simply makes the string grow.
std::string toJson(const KymoMetricDataArr& arr) {
  std::string out;
  // About 250 bytes a point; one allocation for a typical report.
  out.reserve(64 + arr.size() * 256);
  appendJson(out, arr);
  return out;
}

}  // namespace agent::kymo::model
