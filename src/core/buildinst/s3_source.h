// The object-store side of the build repository: the bucket listing and the download of a
// build object, both through the core library's object-store client.
#pragma once

#include <string>
#include <vector>

#include "core/buildsrc/build_info.h"
#include "lib/core/awss3/objects.h"
#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::buildinst {

// Every object of the bucket named by `url` ("s3://" + bucket) under "production" or "test".
// Errors: "creating AWS session error: %s", "failed to list objects: %s".
Result<std::vector<buildsrc::BucketContent>> ListFromS3(const build::Settings& settings,
                                                        const std::string& url, bool production,
                                                        const Context& ctx);

// The build object named by `url`, always from the default build bucket (the settings'); `options`
// asks for the part from an offset on, on condition that the object is unchanged. Errors: "creating
// AWS session error: %s", "downloading file from S3 bucket error: %s" (wrapping the object store's
// error, awss3::ErrPreconditionFailed() among them).
Result<awss3::ObjectBody> OpenS3Build(const build::Settings& settings, const std::string& url,
                                      const Context& ctx, const awss3::GetOptions& options = {});

}  // namespace tarvo::buildinst
