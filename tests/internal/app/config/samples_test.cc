// The sample configurations shipped under deploy/ load and say what they mean.

#include <gtest/gtest.h>

#include <string>

#include "internal/app/config/config.h"

namespace fennick::appconfig {
namespace {

// Loads each sample configuration on its own and compares the result with one row of a table. The
// fields of a row are the settings in which the samples may differ; settings they have in common
// are checked against constants in the loop. A further sample is covered by adding a row.
struct Sample {
  std::string path;
  std::string redis_type;
  std::size_t redis_addrs;
  std::string log_format;
  std::int64_t max_message_size;
  bool plaintext;
  std::string metrics_address;
};

TEST(SampleConfigurations, LoadWithTheirValues) {
  const std::string root = FENNICK_SOURCE_ROOT;
  const Sample samples[] = {
      {root + "/deploy/config.yaml", "single", 1, "text", 0, true, ""},
      {root + "/deploy/samples/json/config.json", "cluster", 3, "json", 33554432, true, ""},
      {root + "/deploy/samples/toml/config.toml", "single", 1, "text", 0, true, ""},
      {root + "/deploy/samples/tls/config.yaml", "single", 1, "text", 0, false, "127.0.0.1:9464"},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.path);
    // One path per call, so a value checked below cannot have come from another sample.
    const std::string paths[] = {sample.path};
    auto loaded = Load(paths);
    // Ends the whole test when a file does not load, because the checks below read through loaded;
    // later rows are then not tried.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().error.Message();
    EXPECT_EQ(loaded->FlowTypeName, "userFillin");
    EXPECT_EQ(loaded->Log.Level, 4);
    EXPECT_EQ(loaded->Log.Format, sample.log_format);
    EXPECT_EQ(loaded->Zeebe.GatewayAddress, "zeebe-gateway:26500");
    EXPECT_EQ(loaded->Zeebe.UsePlaintextConnection, sample.plaintext);
    // 33554432 is 32 * 1024 * 1024 bytes, or 32 MiB; the other samples expect 0.
    EXPECT_EQ(loaded->Zeebe.MaxMessageSize, sample.max_message_size);
    // The worker handles all the jobs it holds (32 by default) at once; both
    // back-offs are on.
    EXPECT_EQ(loaded->Zeebe.WorkerName, "");
    EXPECT_EQ(loaded->Zeebe.MaxJobsActive, 0);
    EXPECT_EQ(loaded->Zeebe.Concurrency, 32);
    EXPECT_EQ(loaded->Zeebe.ActivationBackOffMax, 5000);
    EXPECT_EQ(loaded->Zeebe.DependencyRetryBackOff, 10000);
    EXPECT_EQ(loaded->Redis.Type, sample.redis_type);
    EXPECT_EQ(loaded->Redis.Addrs.size(), sample.redis_addrs);
    EXPECT_EQ(loaded->API.Host, "korvane-api:9000");
    EXPECT_EQ(loaded->API.Timeout, 60);
    EXPECT_EQ(loaded->Metrics.Address, sample.metrics_address);
  }
}

}  // namespace
}  // namespace fennick::appconfig
