// A real S3-compatible server (s3rver from tools/npm) for one test, on a free loopback port,
// with its data in a temporary folder and the buckets it should have.
//
// Tests derive from `S3rverTest`: its SetUp starts the server, fails the test with a hint to
// run scripts/node_deps.sh when s3rver is not installed, or skips it when TARVO_SKIP_S3RVER=1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/awss3/objects.h"
#include "lib/core/awss3/request.h"
#include "lib/core/awss3/session.h"
#include "test_paths.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo::testing {

// The repository's tools/npm/node_modules/.bin/s3rver (or $TARVO_S3RVER), empty when missing.
inline std::string S3rverProgram() {
  std::filesystem::path program;
  if (const char* p = std::getenv("TARVO_S3RVER"); p && *p) {
    program = p;
  } else {
    program = std::filesystem::path(TARVO_SOURCE_DIR) / "tools/npm/node_modules/.bin/s3rver";
  }
  std::error_code ec;
  return std::filesystem::exists(program, ec) ? program.string() : std::string();
}

class S3rver {
 public:
  static constexpr const char* kAccessKeyId = "S3RVER";
  static constexpr const char* kSecretAccessKey = "S3RVER";
  static constexpr const char* kRegion = "eu-central-1";

  // Starts `program` with `buckets` and waits (bounded) until each bucket answers a listing.
  ::testing::AssertionResult Start(const std::string& program,
                                   const std::vector<std::string>& buckets) {
    std::vector<std::string> args = {"-d", data_.path(), "-a", "127.0.0.1", "-p", "0"};
    for (const auto& b : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(b);
    }
    // s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy provider.
    process_ = std::make_unique<ChildProcess>(
        program, args, data_.path(),
        std::map<std::string, std::string>{{"NODE_OPTIONS", "--openssl-legacy-provider"}});
    constexpr std::string_view kListening = "listening on 127.0.0.1:";
    for (int i = 0; i < 1500 && port_ == 0; ++i) {  // at most ~30 s
      std::string out = process_->Stdout();
      if (auto at = out.find(kListening); at != std::string::npos) {
        port_ = std::atoi(out.c_str() + at + kListening.size());
        break;
      }
      if (process_->Wait(std::chrono::milliseconds(20))) {
        return ::testing::AssertionFailure() << "s3rver ended at start:\n"
                                             << process_->Stdout() << process_->Stderr();
      }
    }
    if (port_ == 0) {
      return ::testing::AssertionFailure() << "s3rver did not start listening:\n"
                                           << process_->Stdout() << process_->Stderr();
    }
    for (const auto& b : buckets) {
      Error last;
      for (int i = 0; i < 100; ++i) {
        auto page = awss3::ListObjectsPage(Context(), session(), b, "");
        if (page) {
          last = Error();
          break;
        }
        last = page.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!last.ok()) return ::testing::AssertionFailure() << "bucket " << b << ": " << last.text();
    }
    return ::testing::AssertionSuccess();
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string data_dir() const { return data_.path(); }

  // A path-style session with s3rver's credentials.
  awss3::Session session() const {
    return awss3::Session{.region = kRegion,
                          .access_key_id = kAccessKeyId,
                          .secret_access_key = kSecretAccessKey,
                          .endpoint = endpoint(),
                          .path_style = true};
  }

  // Stores an object through s3rver's own API (a signed PUT).
  ::testing::AssertionResult Put(const std::string& bucket, const std::string& key,
                                 const std::string& content) const {
    auto answer = awss3::Send(
        Context(), session(),
        awss3::S3Request{.method = "PUT", .bucket = bucket, .key = key, .body = content});
    if (!answer)
      return ::testing::AssertionFailure() << "PUT " << key << ": " << answer.error().text();
    if (answer->status_code != 200) {
      return ::testing::AssertionFailure()
             << "PUT " << key << ": " << awss3::AnswerError(*answer).text();
    }
    return ::testing::AssertionSuccess();
  }

 private:
  TempDir data_;
  std::unique_ptr<ChildProcess> process_;  // killed when the server goes
  int port_ = 0;
};

class S3rverTest : public ::testing::Test {
 protected:
  // The buckets the server starts with.
  virtual std::vector<std::string> Buckets() const { return {"builds"}; }

  // Derived fixtures call this first and return when IsSkipped() or HasFatalFailure().
  void SetUp() override {
    std::string program = S3rverProgram();
    if (program.empty()) {
      const char* skip = std::getenv("TARVO_SKIP_S3RVER");
      if (skip && std::string(skip) == "1") GTEST_SKIP() << "s3rver is not installed";
      FAIL()
          << "s3rver is not installed (tools/npm/node_modules/.bin/s3rver, or $TARVO_S3RVER): "
             "run scripts/node_deps.sh, or set TARVO_SKIP_S3RVER=1 to skip the tests that need it";
    }
    ASSERT_TRUE(s3_.Start(program, Buckets()));
  }

  S3rver s3_;
};

}  // namespace tarvo::testing
