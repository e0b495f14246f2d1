/*
 * Lists the objects of the build repository in the object store and opens single ones for reading.
 * Each call makes its own session with kRepositoryLimits, so a silent peer cannot block it for
 * ever, and passes `ctx` on to the request. Errors of the requests are wrapped, so callers can
 * still test for the cause.
 */
#include "core/buildinst/s3_source.h"

#include "core/buildinst/transfer_limits.h"
#include "lib/core/awss3/objects.h"
#include "lib/core/awss3/session.h"
#include "lib/core/build/settings.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::buildinst {

Result<std::vector<buildsrc::BucketContent>> ListFromS3(const build::Settings& settings,
                                                        const std::string& url, bool production,
                                                        const Context& ctx) {
  std::string bucket = url.starts_with("s3://") ? url.substr(5) : url;
  auto session = awss3::AwsSessionForDownload(settings, kRepositoryLimits);
  if (!session) return Fail(Errorf("creating AWS session error: {}", session.error()));
  auto objects = awss3::ListObjects(ctx, *session, bucket, production ? "production" : "test");
  if (!objects) {
    return Fail(WrapErrorf(objects.error(), "failed to list objects: {}", objects.error()));
  }
  std::vector<buildsrc::BucketContent> out;
  out.reserve(objects->size());
  for (auto& o : *objects) {
    // The entry takes the text form of the XML listing, so the size 1048576 becomes "1048576". The
    // strings are moved out of `objects`, which must not be read afterwards.
    out.push_back(buildsrc::BucketContent{.Text = {},
                                          .Key = std::move(o.key),
                                          .LastModified = utils::UtcRfc3339Seconds(o.last_modified),
                                          .ETag = std::move(o.etag),
                                          .Size = std::to_string(o.size),
                                          .StorageClass = std::move(o.storage_class)});
  }
  return out;
}

Result<awss3::ObjectBody> OpenS3Build(const build::Settings& settings, const std::string& url,
                                      const Context& ctx, const awss3::GetOptions& options) {
  auto session = awss3::AwsSessionForDownload(settings, kRepositoryLimits);
  if (!session) return Fail(Errorf("creating AWS session error: {}", session.error()));
  const std::string& bucket = settings.AwsDownloadBucket;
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
