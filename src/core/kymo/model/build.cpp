/*
 * Converts one raw measurement result into the list of points to be sent. BuildKymoMetricData
 * works out namespace, dimension and time to live once for the batch, fills a point per metric and
 * lets nameNewPoint choose between the plain name and a hashed one. Only when that point is in the
 * list does setOldMetricData copy it. Both naming steps start from the raw name and prefix, not
 * from each other's result.
 */
#include "core/kymo/model/build.h"

#include <string>

#include "core/kymo/model/naming.h"
#include "core/kymo/model/units.h"
#include "core/utils/text/strings.h"

namespace agent::kymo::model {

namespace {

constexpr std::string_view VOLUME_PREFIX = "volumeSlAsH";

// Makes one pass from left to right, so a match formed by joining the kept pieces stays. `part`
// must not be empty, or find would hit at `pos` forever.
std::string withoutAll(std::string_view s, std::string_view part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0;;) {
    auto hit = s.find(part, pos);
    if (hit == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, hit - pos));
    pos = hit + part.size();
  }
}

void nameNewPoint(KymoMetricData& point, const Metric& m) {
  auto& t = point.Metric;
  if (m.MetricPrefix.empty()) {
    std::string alias = AliasMetricName(m.MetricName);
    if (!alias.empty()) {
      t.MetricName = std::move(alias);
      t.MetricExtraInfo = KymoMetricExtraInfo{.OriginMetricName = m.MetricName};
    }
    return;
  }
  t.MetricName = generateHashID(m.MetricPrefix + m.MetricName);
  KymoMetricExtraInfo extra{.OriginMetricName = m.MetricName};
  // The hash above covers the full prefix; only the readable copy is shortened. "volumeSlAsHdata"
  // is reported as prefix "data" with type "volume".
  if (m.MetricPrefix.starts_with(VOLUME_PREFIX)) {
    extra.MetricPrefix = withoutAll(m.MetricPrefix, VOLUME_PREFIX);
    extra.MetricType = "volume";
  } else {
    extra.MetricPrefix = m.MetricPrefix;
    extra.CustomProcName = m.CustomProcName;
  }
  t.MetricExtraInfo = std::move(extra);
}

}  // namespace

std::string_view metricNamespace(const utils::GeneralConfig& config) {
  return config.DarvFlag || config.ExternalService == NAMESPACE_DARV ? NAMESPACE_DARV
                                                                     : NAMESPACE_DEFAULT;
}

void setOldMetricData(KymoMetricDataArr& list, const KymoMetricData& point, const Metric& raw) {
  std::string old = getOldMetricName(raw.MetricName, raw.MetricPrefix);
  if (old.empty() || old == raw.MetricName) return;
  // push_back copes with `point` being an element of `list`.
  list.push_back(point);
  // Growing the list may have moved its elements, so `point` must not be read from here on.
  KymoMetricData& copy = list.back();
  // The copied extra info describes the new name. For "disk_used" under "C:" the old name
  // "C_disk_used" needs no hash and goes out without any.
  copy.Metric.MetricExtraInfo.reset();
  std::string alias = AliasMetricName(old);
  if (alias.empty()) {
    copy.Metric.MetricName = std::move(old);
  } else {
    copy.Metric.MetricName = std::move(alias);
    copy.Metric.MetricExtraInfo = KymoMetricExtraInfo{.OriginMetricName = std::move(old)};
  }
}

KymoMetricDataArr BuildKymoMetricData(const InputMetric& input, bool aggregated,
                                      const utils::GeneralConfig& config) {
  const std::vector<DimensionType> dimensions{{"instance_id", config.InstanceId}};
  const std::string ns(metricNamespace(config));
  const std::int64_t ttl = aggregated ? AGGREGATED_TTL : DETAIL_TTL;

  KymoMetricDataArr out;
  out.reserve(input.Data.size() * 2);
  for (const Metric& m : input.Data) {
    KymoMetricData point;
    point.Metric.Namespace = ns;
    point.Metric.Dimensions = dimensions;
    point.Metric.MetricName = m.MetricName;
    point.TTL = ttl;
    point.CollectTime = input.CollectTime;
    point.Value = utils::Limit2Decimal(m.MetricValue);
    point.Unit = metricUnit(m.MetricName);
    // Must follow the MetricName assignment: a name that needs no hash is left as it was set
    // there.
    nameNewPoint(point, m);
    out.push_back(std::move(point));
    setOldMetricData(out, out.back(), m);
  }
  return out;
}

}  // namespace agent::kymo::model
