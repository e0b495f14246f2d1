// The checksums the build side compares: the SHA-256 digest of a file and the object store's
// multipart entity tag, in one-shot forms over a file and in incremental forms that a download
// can feed while it streams.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/errors/error.h"

namespace tarvo::buildinst {

// Part size of the object store's multipart entity tag: 8 MiB.
inline constexpr std::int64_t kMultipartPartSize = 8388608;

// The SHA-256 digest of the file's content, 64 lower-case hexadecimal characters. Errors:
// "openning file error: %s (file: %s)" and "error creating the SHA256 checksum: %s (file: %s)".
Result<std::string> GetChecksum(const std::string& file);

// The multipart entity tag of the file: "<md5 hex>-<parts>" over parts of kMultipartPartSize
// (see MultipartMd5Stream). Errors: "open file %s error: %s", "calculating MD5 sum error: %s",
// "reading file error: %s".
Result<std::string> GetS3MultipartMD5Sum(const std::string& file);

// Compares the two files by SHA-256 and logs both digests ("current installer checksum:",
// "bucket installer checksum:", info). Different content: no error. Equal content: logs
// "installer service is the latest version" and returns the shared sentinel
// config::ErrorInstallerLatestVersion() itself (test it with `Is`). A checksum error of either
// file is returned unchanged.
Status BinaryCompare(const std::string& current_file, const std::string& new_file);

namespace detail {

// One OpenSSL message digest in progress. The first OpenSSL failure is kept; after it, Update
// does nothing and Final returns "".
class EvpDigest {
 public:
  explicit EvpDigest(const EVP_MD* md);
  void Update(std::string_view data);
  // The raw digest; the context is then ready for a new message.
  std::string Final();
  const Error& error() const { return error_; }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  void Init();

  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  Error error_;
};

}  // namespace detail

// One digest of a byte stream fed in pieces, in lower-case hex.
class HexDigestStream {
 public:
  void Update(std::string_view data);
  // The digest; finishes the stream (later calls return the same text, later Updates are
  // ignored). "" when OpenSSL failed: see error().
  std::string HexDigest();
  const Error& error() const { return digest_.error(); }

 protected:
  explicit HexDigestStream(const EVP_MD* md);

 private:
  detail::EvpDigest digest_;
  std::string hex_;
  bool done_ = false;
};

// SHA-256 of a byte stream fed in pieces.
class Sha256Stream : public HexDigestStream {
 public:
  Sha256Stream();
};

// Plain MD5 of a byte stream fed in pieces (the entity tag of an object uploaded in one piece).
class Md5Stream : public HexDigestStream {
 public:
  Md5Stream();
};

// The object store's multipart entity tag of a byte stream fed in pieces of any size: the MD5
// of the concatenated raw MD5 digests of consecutive parts of `part_size` bytes (the last one
// shorter), in hex, then "-" and the number of parts. An empty stream has no parts: the MD5 of
// empty input and "-0". `part_size` must be positive (kMultipartPartSize otherwise).
class MultipartMd5Stream {
 public:
  explicit MultipartMd5Stream(std::int64_t part_size = kMultipartPartSize);
  void Update(std::string_view data);
  // The tag; finishes the stream like HexDigestStream::HexDigest. "" when OpenSSL failed.
  std::string Tag();
  const Error& error() const;

 private:
  void FinishPart();

  std::int64_t part_size_;
  std::int64_t in_part_ = 0;
  std::int64_t parts_ = 0;
  detail::EvpDigest part_;
  detail::EvpDigest whole_;
  std::string tag_;
  bool done_ = false;
};

}  // namespace tarvo::buildinst
