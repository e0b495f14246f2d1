// The progress of a slow download read through the real daemon's API while it runs, and gone
// when it has ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "it/daemon_fixture.h"
#include "lib/core/utils/gojson.h"
#include "test_paths.h"
#include "testutil/mirror_server.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// A paced mirror serves the sample repository to the daemon; a second thread asks for a download
// and blocks until the answer, while the test thread polls the progress list. The mirror has to be
// configured before the daemon starts, and the pace set before the download begins. The list must
// be empty before the download, after its success and after a 404.
class ProgressApiTest : public testing::DaemonFixture {
 protected:
  const std::string repository_ = std::string(TARVO_BUILD_DIR) + "/sample-repository";
  const std::string key_ =
      "test/builds/sample-ms/v1.1.0/darwin/amd64/sample-ms_v1.1.0_darwin_amd64.zip";
  testing::MirrorServer mirror_{repository_};
};

TEST_F(ProgressApiTest, ASlowDownloadIsVisibleWhileItRunsAndGoneAfterwards) {
  ASSERT_GT(mirror_.port(), 0);
  Configure(mirror_.url());
  StartDaemon();
  EXPECT_EQ(Call("GET", "/api/v1/progress").body, "[]");

  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(repository_ + "/" + key_));
  // A chunk of size / 100 + 1 bytes makes at most 100 chunks, so 25 ms for each stretches the
  // transfer to about 2.5 s; a 50000-byte file would go in 501-byte chunks.
  mirror_.SetPace("/bucket/" + key_, static_cast<std::size_t>(size / 100) + 1, 25ms);
  std::string message;
  std::thread download([&] {
    message = Message("/api/v1/download", R"({"entity":"sample-ms","version":"v1.1.0"})");
  });
  gojson::Json seen;
  for (int i = 0; i < 1000 && seen.is_null(); ++i) {  // at most ~20 s
    testing::Answer a = Call("GET", "/api/v1/progress");
    EXPECT_EQ(a.code, 200);
    gojson::Json list = a.Json();
    if (list.is_array() && list.size() == 1 && list[0].value("bytesReceived", 0) > 0) {
      seen = list[0];
    }
    std::this_thread::sleep_for(20ms);
  }
  // The join comes before message is read, because the other thread writes it, and before the
  // fatal assertion, because leaving the test with a joinable thread would end the process.
  download.join();
  EXPECT_EQ(message, "sample-ms version v1.1.0 was downloaded");
  ASSERT_FALSE(seen.is_null()) << "no progress was seen";
  EXPECT_EQ(seen["service"], "sample-ms");
  EXPECT_EQ(seen["step"], "download");
  EXPECT_EQ(seen["bytesTotal"], size);
  EXPECT_LT(seen["bytesReceived"].get<std::int64_t>(), size);
  EXPECT_EQ(seen["startedAt"].get<std::string>().size(), 20u);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(Call("GET", "/api/v1/progress").body, "[]");

  // A download that fails ends its entry too.
  const std::string v120 =
      "/bucket/test/builds/sample-ms/v1.2.0/darwin/amd64/sample-ms_v1.2.0_darwin_amd64.zip";
  mirror_.SetStatus(v120, 404);
  testing::Answer failed =
      Call("POST", "/api/v1/download", R"({"entity":"sample-ms","version":"v1.2.0"})");
  EXPECT_NE(failed.body.find("no such build"), std::string::npos) << failed.body;
  EXPECT_EQ(mirror_.RequestCount(v120), 1);
  EXPECT_EQ(Call("GET", "/api/v1/progress").body, "[]");
}

}  // namespace
}  // namespace tarvo
