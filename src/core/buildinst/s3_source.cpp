#include "core/buildinst/s3_source.h"

#include <fmt/format.h>

#include <ctime>

#include "core/buildinst/transfer_limits.h"
#include "lib/core/awss3/objects.h"
#include "lib/core/awss3/session.h"
#include "lib/core/build/settings.h"

namespace tarvo::buildinst {
namespace {

// "2006-01-02T15:04:05Z": the object store's times are UTC.
std::string UtcSeconds(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Result<std::vector<buildsrc::BucketContent>> ListFromS3(const std::string& url, bool production,
                                                        const Context& ctx) {
  std::string bucket = url.starts_with("s3://") ? url.substr(5) : url;
  auto session = awss3::AwsSessionForDownload(kRepositoryLimits);
  if (!session) return Fail(Errorf("creating AWS session error: {}", session.error()));
  auto objects = awss3::ListObjects(ctx, *session, bucket, production ? "production" : "test");
  if (!objects) {
    return Fail(WrapErrorf(objects.error(), "failed to list objects: {}", objects.error()));
  }
  std::vector<buildsrc::BucketContent> out;
  out.reserve(objects->size());
  for (auto& o : *objects) {
    out.push_back(buildsrc::BucketContent{.Text = {},
                                          .Key = std::move(o.key),
                                          .LastModified = UtcSeconds(o.last_modified),
                                          .ETag = std::move(o.etag),
                                          .Size = std::to_string(o.size),
                                          .StorageClass = std::move(o.storage_class)});
  }
  return out;
}

Result<awss3::ObjectBody> OpenS3Build(const std::string& url, const Context& ctx,
                                      const awss3::GetOptions& options) {
  auto session = awss3::AwsSessionForDownload(kRepositoryLimits);
  if (!session) return Fail(Errorf("creating AWS session error: {}", session.error()));
  const std::string& bucket = build::GetSettings().AwsDownloadBucket;
  std::string prefix = "s3://" + bucket + "/";
  std::string key = url.starts_with(prefix) ? url.substr(prefix.size()) : url;
  auto object = awss3::GetObject(ctx, *session, bucket, key, options);
  if (!object) {
    return Fail(
        WrapErrorf(object.error(), "downloading file from S3 bucket error: {}", object.error()));
  }
  return std::move(*object);
}

}  // namespace tarvo::buildinst
