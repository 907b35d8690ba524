/*
 * Checks how raw metrics become the points that are sent, and the exact JSON they are written as.
 * A metric with a prefix is named by a hash of prefix and name, with the readable parts kept in
 * the extra info, and for some families a second point follows under the older flat name. Naming
 * and units are tested first on their own, since building the points relies on both; the later
 * tests then look at whole arrays and their text. Hashes given as literals pin the names
 * independently of the code that makes them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kymo/model/build.h"
#include "core/kymo/model/metric.h"
#include "core/kymo/model/naming.h"
#include "core/kymo/model/units.h"

using namespace agent::kymo::model;
using agent::utils::GeneralConfig;

namespace {

// A process prefix as the process hash gives it: 32 hexadecimal digits.
const std::string PROC_HASH = "0123456789abcdef0123456789abcdef";

GeneralConfig config(std::string instanceId = "ins-1", bool darv = false,
                     std::string externalService = "") {
  GeneralConfig c;
  c.InstanceId = std::move(instanceId);
  c.DarvFlag = darv;
  c.ExternalService = std::move(externalService);
  return c;
}

// Type is disk for whatever metrics are passed, even cpu_usage; the expected names and units below
// follow from the entries in Data.
InputMetric input(std::vector<Metric> data, std::int64_t collectTime = 1700000000000) {
  return InputMetric{.CollectTime = collectTime, .Type = "disk", .Data = std::move(data)};
}

std::vector<std::string> names(const KymoMetricDataArr& arr) {
  std::vector<std::string> out;
  for (const auto& p : arr) out.push_back(p.Metric.MetricName);
  return out;
}

std::string json(const KymoMetricData& p) {
  return toJson(KymoMetricDataArr{p});
}

}  // namespace

TEST(KymoNaming, GenerateHashIdIsMd5Hex) {
  EXPECT_EQ(generateHashID("abc"), "id_900150983cd24fb0d6963f7d28e17f72");
  // The hashed text is prefix and name joined with nothing in between, here C: and disk_total. The
  // same hash returns below as the name of a built point.
  EXPECT_EQ(generateHashID("C:disk_total"), "id_90f21582b70a896e714d3c2347c81829");
  // Three characters of id_ and 32 hexadecimal digits make 35, whatever the length of the input.
  EXPECT_EQ(generateHashID("").size(), 35u);
}

TEST(KymoNaming, MountPrefix) {
  // Each slash becomes SlAsH, each colon is dropped and one underscore is added at the end. So
  // D:/a:b loses both colons and gives DSlAsHab_.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:", "C_"}, {"/", "SlAsH_"}, {"/data/x", "SlAsHdataSlAsHx_"}, {"D:/a:b", "DSlAsHab_"},
      {"", "_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetMountPrefix(in), want) << in;
}

TEST(KymoNaming, AliasMetricName) {
  const std::string letters64(64, 'a');
  struct Case {
    std::string name;
    bool hashed;
  };
  // Two things lead to a hash here: a separator out of - / . ~ in a name made otherwise of
  // letters, digits and underscores, or a name that starts with a letter and is longer than 64
  // bytes. A character outside that set, such as a space or colon, switches the alias off even
  // when a separator is present.
  const std::vector<Case> cases = {
      {"net-io", true},
      {"a/b", true},
      {"x.y", true},
      {"~", true},
      {"a_b-c~d.e/f", true},
      {std::string(64, 'd') + "-x", true},
      {letters64 + "1", true},   // 65 bytes: too long for the service
      {letters64, false},        // 64 bytes: fine as it is
      {"1" + letters64, false},  // starts with a digit, no separator
      {"cpu_usage", false},
      {"", false},
      {"has space-x", false},  // a space: sent as it is
      {"C:disk-x", false},     // a colon
      {"\xc3\xa9-x", false},   // a non-ASCII letter
      {"a-b\n", false},        // "$" is the end of the text, not of a line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AliasMetricName(c.name), c.hashed ? generateHashID(c.name) : "") << c.name;
  }
  EXPECT_EQ(AliasMetricName("net-io"), "id_e186712c2dbc0d33acea606d78f32c4a");
}

TEST(KymoNaming, OldMetricName) {
  struct Case {
    std::string name, prefix, want;
  };
  // The family in the name picks the rule. Disk names get the mount prefix in front, so C: gives
  // C_ and then disk_total. For proc names the prefix goes between proc and the text after it, up
  // to the next proc: proc_xproc_y with P yields proc_P and _x. Gpu names get slot, the prefix and
  // an underscore in front. An empty result means that there is no old name, as for net_bitSent.
  const std::vector<Case> cases = {
      {"cpu_usage", "", "cpu_usage"},
      {"disk_total", "C:", "C_disk_total"},
      {"disk_usedPercent", "volumeSlAsHdata", "volumeSlAsHdata_disk_usedPercent"},
      {"disk_total", "/data", "SlAsHdata_disk_total"},
      {"proc_cpu", PROC_HASH, "proc_" + PROC_HASH + "_cpu"},
      {"proc_specified_count", "HH", "proc_HH_specified_count"},
      {"proc_xproc_y", "P", "proc_P_x"},  // cut at the next "proc"
      {"gpu_usage_gpu", "0", "slot0_gpu_usage_gpu"},
      {"md_device", "md0", "md0_md_device"},
      {"disk_a_device", "md:0", "md0_disk_a_device"},  // the disk rule comes first
      {"net_bitSent", "eth0", ""},
      {"raid_device", "sda", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getOldMetricName(c.name, c.prefix), c.want) << c.name << " / " << c.prefix;
  }
}

TEST(KymoUnits, TableHasAllEntries) {
  // Adding or removing a unit changes this count, so the number has to be updated together with
  // the table.
  EXPECT_EQ(metricUnitMap().size(), 59u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cpu_usage", "%"},
      {"mem_total", "GB"},
      {"net_bitSent", "bit/s"},
      {"net_packetRecv", "Count/s"},
      {"disk_iopsInProgress", "Bytes"},
      {"disk_agt_write_requests_rate", "Request/s"},
      {"disk_readTime", "ms/Count"},
      {"proc_count_spicified", "Count"},
      {"disk_io_svctm", "ms/op"},
      {"disk_read_bytes_per_operation", "KB/op"},
  };
  for (const auto& [name, unit] : cases) EXPECT_EQ(metricUnit(name), unit) << name;
  // Present with an empty unit, unlike an unknown name.
  EXPECT_TRUE(metricUnitMap().contains("disk_inodesTotal"));
  EXPECT_EQ(metricUnit("disk_inodesTotal"), "");
  // proc_specified_count is not in the table although proc_count_spicified is; names are looked up
  // exactly as spelled. metricUnit gives the same empty text for a missing name as for an empty
  // unit, so only contains can tell them apart.
  EXPECT_FALSE(metricUnitMap().contains("proc_specified_count"));
  EXPECT_EQ(metricUnit("proc_specified_count"), "");
}

TEST(KymoBuild, HostWideMetricIsOnePointWithExactJson) {
  // Without a prefix, and with a name that needs no alias, there is one point and no extra_info
  // key at all. The whole text is compared, so the order of the keys is fixed too.
  auto arr = BuildKymoMetricData(input({{"cpu_usage", 12.345678}}), true, config());
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(json(arr[0]),
            R"([{"metric":{"namespace":"AGT.ZOLK","dimensions":[{"name":"instance_id",)"
            R"("value":"ins-1"}],"metric_name":"cpu_usage"},"ttl":172800,)"
            R"("collect_time":1700000000000,"value":12.35,"unit":"%"}])");
}

TEST(KymoBuild, WindowsDiskGetsHashedAndOldPoint) {
  auto arr = BuildKymoMetricData(
      input({{.MetricName = "disk_total", .MetricValue = 2, .MetricPrefix = "C:"}}), true,
      config());
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(
      json(arr[0]),
      R"([{"metric":{"namespace":"AGT.ZOLK","dimensions":[{"name":"instance_id","value":"ins-1"}],)"
      R"("metric_name":"id_90f21582b70a896e714d3c2347c81829","extra_info":)"
      R"({"origin_metric_name":"disk_total","metric_prefix":"C:"}},"ttl":172800,)"
      R"("collect_time":1700000000000,"value":2,"unit":"GB"}])");
  EXPECT_EQ(
      json(arr[1]),
      R"([{"metric":{"namespace":"AGT.ZOLK","dimensions":[{"name":"instance_id","value":"ins-1"}],)"
      R"("metric_name":"C_disk_total"},"ttl":172800,"collect_time":1700000000000,"value":2,)"
      R"("unit":"GB"}])");
}

TEST(KymoBuild, PrefixedMetricsNameAndExtraInfo) {
  struct Case {
    Metric raw;
    std::string newName;
    KymoMetricExtraInfo extra;
    std::string oldName;  // empty: no old-name point
    std::string unit;
  };
  // The volume case shows a prefix being split: volumeSlAsHdata gives type volume and prefix data
  // in the extra info, while the old name keeps the prefix whole. The net case has no old name and
  // so yields a single point.
  const std::vector<Case> cases = {
      {{.MetricName = "proc_cpu", .MetricValue = 1, .MetricPrefix = PROC_HASH},
       "id_c8292af4254302b425b51f5ebf6c772f",
       {.OriginMetricName = "proc_cpu", .MetricPrefix = PROC_HASH},
       "proc_" + PROC_HASH + "_cpu",
       "%"},
      {{.MetricName = "disk_usedPercent", .MetricValue = 1, .MetricPrefix = "volumeSlAsHdata"},
       "id_57a85e3b74543be875aba0d368dc3ff0",
       {.OriginMetricName = "disk_usedPercent", .MetricPrefix = "data", .MetricType = "volume"},
       "volumeSlAsHdata_disk_usedPercent",
       "%"},
      {{.MetricName = "gpu_usage_gpu", .MetricValue = 1, .MetricPrefix = "0"},
       "id_523788a972d6cd43d1c53c2127f33df9",
       {.OriginMetricName = "gpu_usage_gpu", .MetricPrefix = "0"},
       "slot0_gpu_usage_gpu",
       "%"},
      {{.MetricName = "md_device", .MetricValue = 1, .MetricPrefix = "md0"},
       "id_1fb664a563463a166811c9356f366891",
       {.OriginMetricName = "md_device", .MetricPrefix = "md0"},
       "md0_md_device",
       ""},
      {{.MetricName = "proc_specified_count",
        .MetricValue = 3,
        .MetricPrefix = "HH",
        .CustomProcName = "java app"},
       generateHashID("HHproc_specified_count"),
       {.OriginMetricName = "proc_specified_count",
        .MetricPrefix = "HH",
        .CustomProcName = "java app"},
       "proc_HH_specified_count",
       ""},
      {{.MetricName = "net_bitSent", .MetricValue = 1, .MetricPrefix = "eth0"},
       generateHashID("eth0net_bitSent"),
       {.OriginMetricName = "net_bitSent", .MetricPrefix = "eth0"},
       "",
       "bit/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.MetricName + " / " + c.raw.MetricPrefix);
    auto arr = BuildKymoMetricData(input({c.raw}), true, config());
    ASSERT_EQ(arr.size(), c.oldName.empty() ? 1u : 2u);
    EXPECT_EQ(arr[0].Metric.MetricName, c.newName);
    // Stops the test if the extra info is absent, because the next line dereferences it.
    ASSERT_TRUE(arr[0].Metric.MetricExtraInfo);
    const auto& e = *arr[0].Metric.MetricExtraInfo;
    EXPECT_EQ(e.OriginMetricName, c.extra.OriginMetricName);
    EXPECT_EQ(e.MetricPrefix, c.extra.MetricPrefix);
    EXPECT_EQ(e.MetricType, c.extra.MetricType);
    EXPECT_EQ(e.CustomProcName, c.extra.CustomProcName);
    EXPECT_EQ(arr[0].Unit, c.unit);
    if (!c.oldName.empty()) {
      EXPECT_EQ(arr[1].Metric.MetricName, c.oldName);
      // These old names hold just letters, digits and underscores and are at most 64 bytes long,
      // so they are sent unhashed and have no original name to carry.
      EXPECT_FALSE(arr[1].Metric.MetricExtraInfo);
      EXPECT_EQ(arr[1].Unit, c.unit) << "the unit follows the raw name";
      EXPECT_EQ(arr[1].Value, arr[0].Value);
    }
  }
}

TEST(KymoBuild, ExtraInfoJsonLeavesOutEmptyMembers) {
  auto arr = BuildKymoMetricData(input({{.MetricName = "disk_usedPercent",
                                         .MetricValue = 0.5,
                                         .MetricPrefix = "volumeSlAsHdata"},
                                        {.MetricName = "proc_specified_count",
                                         .MetricValue = 3,
                                         .MetricPrefix = "HH",
                                         .CustomProcName = "a<b"}}),
                                 false, config());
  // Both metrics have an old name, so each gives two points: indexes 0 and 2 are the new ones, 1
  // and 3 the old.
  ASSERT_EQ(arr.size(), 4u);
  const std::string volume = json(arr[0]);
  EXPECT_NE(volume.find(R"("extra_info":{"origin_metric_name":"disk_usedPercent",)"
                        R"("metric_prefix":"data","metric_type":"volume"}})"),
            std::string::npos)
      << volume;
  EXPECT_NE(volume.find(R"("value":0.5,)"), std::string::npos) << volume;
  const std::string cmd = json(arr[2]);
  EXPECT_NE(cmd.find(R"("extra_info":{"origin_metric_name":"proc_specified_count",)"
                     R"("metric_prefix":"HH","custom_proc_name":"a\u003cb"}})"),
            std::string::npos)
      << cmd;
  // An empty unit is still written, unlike the empty members of extra_info.
  EXPECT_NE(cmd.find(R"("unit":"")"), std::string::npos) << cmd;
}

TEST(KymoBuild, UnprefixedNamesTheServiceCannotTakeAreAliased) {
  auto arr = BuildKymoMetricData(input({{"net-io", 1}}), true, config());
  ASSERT_EQ(arr.size(), 1u) << "no old-name point without a prefix";
  EXPECT_EQ(arr[0].Metric.MetricName, "id_e186712c2dbc0d33acea606d78f32c4a");
  ASSERT_TRUE(arr[0].Metric.MetricExtraInfo);
  EXPECT_NE(json(arr[0]).find(R"("extra_info":{"origin_metric_name":"net-io"}})"),
            std::string::npos)
      << json(arr[0]);

  const std::string long65(65, 'x'), long64(64, 'x');
  arr = BuildKymoMetricData(input({{long65, 1}, {long64, 1}}), true, config());
  // The limit lies between the two lengths: 65 bytes are replaced by a hash, 64 are kept as they
  // are.
  EXPECT_EQ(names(arr), (std::vector<std::string>{generateHashID(long65), long64}));
  EXPECT_FALSE(arr[1].Metric.MetricExtraInfo);
}

TEST(KymoBuild, OldNameThatNeedsAnAliasIsHashed) {
  // The old flat name "SlAsHmntSlAsHmy-disk_disk_total" has a "-", so it goes under its hash.
  auto arr = BuildKymoMetricData(
      input({{.MetricName = "disk_total", .MetricValue = 1, .MetricPrefix = "/mnt/my-disk"}}), true,
      config());
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0].Metric.MetricName, "id_883633061819baebea5a0fe8cc02347a");
  EXPECT_EQ(arr[1].Metric.MetricName, "id_6cd37ad51ff4fc8869ecdfabab307ba5");
  ASSERT_TRUE(arr[1].Metric.MetricExtraInfo);
  EXPECT_EQ(arr[1].Metric.MetricExtraInfo->OriginMetricName, "SlAsHmntSlAsHmy-disk_disk_total");
  // The prefix is already part of the old flat name, so it is not given a second time.
  EXPECT_EQ(arr[1].Metric.MetricExtraInfo->MetricPrefix, "");
  EXPECT_NE(json(arr[1]).find(
                R"("extra_info":{"origin_metric_name":"SlAsHmntSlAsHmy-disk_disk_total"}})"),
            std::string::npos);
}

TEST(KymoBuild, OldPointsFollowTheirNewPointInInputOrder) {
  auto arr = BuildKymoMetricData(
      input({{.MetricName = "disk_total", .MetricValue = 1, .MetricPrefix = "C:"},
             {.MetricName = "cpu_usage", .MetricValue = 2},
             {.MetricName = "proc_mem", .MetricValue = 3, .MetricPrefix = "P"},
             {.MetricName = "mem_used", .MetricValue = 4}}),
      true, config());
  EXPECT_EQ(names(arr),
            (std::vector<std::string>{generateHashID("C:disk_total"), "C_disk_total", "cpu_usage",
                                      generateHashID("Pproc_mem"), "proc_P_mem", "mem_used"}));
  // An old point repeats the value of the new point before it, which is why 1 and 3 appear twice:
  // four metrics make six points.
  const std::vector<double> values = {1, 1, 2, 3, 3, 4};
  for (std::size_t i = 0; i < arr.size(); ++i) EXPECT_EQ(arr[i].Value, values[i]) << i;
}

TEST(KymoBuild, NamespaceDimensionAndTtl) {
  struct Case {
    bool darv;
    std::string externalService;
    std::string want;
  };
  // The flag alone is enough and wins over any external service name. Without it, only the exact
  // text SERVICE.DARV switches the namespace; the lower-case form falls back to AGT.ZOLK.
  const std::vector<Case> cases = {
      {false, "", "AGT.ZOLK"},
      {true, "", "SERVICE.DARV"},
      {false, "SERVICE.DARV", "SERVICE.DARV"},
      {false, "service.darv", "AGT.ZOLK"},
      {false, "AGT.ZOLK", "AGT.ZOLK"},
      {true, "AGT.ZOLK", "SERVICE.DARV"},
  };
  for (const auto& c : cases) {
    auto cfg = config("i-9", c.darv, c.externalService);
    EXPECT_EQ(metricNamespace(cfg), c.want) << c.darv << " " << c.externalService;
    // A prefixed disk metric is used because it gives a new and an old point, and both must carry
    // the namespace and dimension.
    auto arr = BuildKymoMetricData(
        input({{.MetricName = "disk_total", .MetricValue = 1, .MetricPrefix = "C:"}}), false, cfg);
    ASSERT_EQ(arr.size(), 2u);
    for (const auto& p : arr) {
      EXPECT_EQ(p.Metric.Namespace, c.want);
      ASSERT_EQ(p.Metric.Dimensions.size(), 1u);
      EXPECT_EQ(p.Metric.Dimensions[0].Name, "instance_id");
      EXPECT_EQ(p.Metric.Dimensions[0].Value, "i-9");
    }
  }

  auto in = input({{"cpu_usage", 1}}, 42);
  // The same input is built twice, so the flag alone accounts for the two lifetimes: true gives
  // 172800 and false 3600.
  auto aggregated = BuildKymoMetricData(in, true, config());
  auto detail = BuildKymoMetricData(in, false, config());
  ASSERT_EQ(aggregated.size(), 1u);
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(aggregated[0].TTL, 172800);
  EXPECT_EQ(detail[0].TTL, 3600);
  EXPECT_EQ(detail[0].CollectTime, 42);
}

TEST(KymoBuild, ValuesRoundedToTwoDecimals) {
  // 1.005 has no exact binary form and is stored slightly below that value, so it rounds down to
  // 1. Trailing zeros are not written: 99.999 rounds to 100.00 and appears as 100.
  const std::vector<std::pair<double, std::string>> cases = {
      {12.345678, "12.35"}, {2.345678, "2.35"}, {1.005, "1"},
      {0.5, "0.5"},         {2, "2"},           {99.999, "100"},
      {-3.14159, "-3.14"},  {0.001, "0"},       {123456789.126, "123456789.13"},
  };
  for (const auto& [raw, want] : cases) {
    auto arr = BuildKymoMetricData(input({{"cpu_usage", raw}}), true, config());
    ASSERT_EQ(arr.size(), 1u);
    const std::string body = json(arr[0]);
    // The comma after the number matters: without it, an expected 1 would also be found at the
    // start of 1.01. The dimension's own value key cannot match, because a quote follows it.
    EXPECT_NE(body.find(R"("value":)" + want + ","), std::string::npos) << raw << " " << body;
  }
}

TEST(KymoJson, EmptyReportIsNull) {
  auto arr = BuildKymoMetricData(input({}), true, config());
  EXPECT_TRUE(arr.empty());
  // A report without points is written as null and not as an empty array.
  EXPECT_EQ(toJson(arr), "null");
}

TEST(KymoJson, AppendsToReusedBuffer) {
  std::string buf = "x";
  appendJson(buf, BuildKymoMetricData(input({{"mem_used", 1.5}}, 7), true, config("i")));
  EXPECT_EQ(buf, R"(x[{"metric":{"namespace":"AGT.ZOLK","dimensions":[{"name":"instance_id",)"
                 R"("value":"i"}],"metric_name":"mem_used"},"ttl":172800,"collect_time":7,)"
                 R"("value":1.5,"unit":"GB"}])");
  buf.clear();
  appendJson(buf, KymoMetricDataArr{});
  EXPECT_EQ(buf, "null");
}

TEST(KymoJson, InputMetricLeavesOutEmptyPrefixAndProcName) {
  std::string out;
  appendJson(out, InputMetric{.CollectTime = 5,
                              .Type = "cmdline",
                              .Data = {{.MetricName = "cpu_usage", .MetricValue = 0.25},
                                       {.MetricName = "proc_specified_count",
                                        .MetricValue = 2,
                                        .MetricPrefix = "HH",
                                        .CustomProcName = "app & co"}}});
  // Type is set in the input but does not appear in the text, and the ampersand is written as an
  // escape.
  EXPECT_EQ(out, R"({"collect_time":5,"data":[{"metric_name":"cpu_usage","metric_value":0.25},)"
                 R"({"metric_name":"proc_specified_count","metric_value":2,"metric_prefix":"HH",)"
                 R"("custom_proc_name":"app \u0026 co"}]})");
  out.clear();
  appendJson(out, InputMetric{.CollectTime = 1});
  // An input without metrics keeps an empty array here, in contrast to the null for an empty list
  // of points.
  EXPECT_EQ(out, R"({"collect_time":1,"data":[]})");
}
