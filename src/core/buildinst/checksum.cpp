/*
 * Computes SHA-256 and MD5 digests with OpenSSL, over streams fed in pieces and over whole files.
 * EvpDigest wraps one OpenSSL context and remembers its first failure; the hex streams and
 * MultipartMd5Stream build on it and pass that error on. The file functions read through ReadAll
 * into such a stream, then take the digest, and check the stream's error last because finishing
 * can fail too. BinaryCompare puts two of these file digests side by side.
 */
#include "core/buildinst/checksum.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "config/installer_config.h"
#include "core/buildinst/files.h"
#include "lib/core/encrypt/openssl_error.h"
#include "lib/core/log/log.h"

namespace tarvo::buildinst {
namespace {

constexpr std::size_t kReadBufferSize = 1024 * 1024;

std::string Hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The bytes must be unsigned: a negative char would give a negative index. For example 0xAF
  // gives kDigits[10] and kDigits[15], "af".
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Feeds the open file to `consume` in pieces; the read error, if any.
Status ReadAll(int fd, const std::string& path,
               const std::function<void(std::string_view)>& consume) {
  auto buffer = std::make_unique<char[]>(kReadBufferSize);
  for (;;) {
    auto n = ReadSome(fd, buffer.get(), kReadBufferSize, path);
    if (!n) return n.error();
    // Zero bytes read means the end of the file; an empty file thus ends without `consume` being
    // called.
    if (*n == 0) return {};
    consume(std::string_view(buffer.get(), *n));
  }
}

}  // namespace

namespace detail {

void EvpDigest::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

EvpDigest::EvpDigest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
  // Without a context Init must not run. The stored error makes later Update and Final calls
  // return early, so they do not touch the null pointer.
  if (!ctx_) {
    error_ = Error::New(encrypt::OpenSslErrorText("cannot allocate a digest context"));
    return;
  }
  Init();
}

void EvpDigest::Init() {
  if (EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) {
    error_ = Error::New(encrypt::OpenSslErrorText("digest is not available"));
  }
}

void EvpDigest::Update(std::string_view data) {
  if (!error_.ok() || data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    error_ = Error::New(encrypt::OpenSslErrorText("digest update failed"));
  }
}

std::string EvpDigest::Final() {
  if (!error_.ok()) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) {
    error_ = Error::New(encrypt::OpenSslErrorText("digest finalisation failed"));
    return "";
  }
  // A finished context takes no more data until it is initialised again; MultipartMd5Stream relies
  // on this to reuse one context for part after part. The digest already in `out` is unaffected.
  Init();
  // The length is passed because raw digests may contain zero bytes: 16 bytes for MD5, 32 for
  // SHA-256.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace detail

HexDigestStream::HexDigestStream(const EVP_MD* md) : digest_(md) {}

void HexDigestStream::Update(std::string_view data) {
  if (!done_) digest_.Update(data);
}

std::string HexDigestStream::HexDigest() {
  // The text is kept because EvpDigest::Final starts a new message: a second call would otherwise
  // return the digest of empty input.
  if (!done_) {
    hex_ = Hex(digest_.Final());
    done_ = true;
  }
  return hex_;
}

Sha256Stream::Sha256Stream() : HexDigestStream(EVP_sha256()) {}

Md5Stream::Md5Stream() : HexDigestStream(EVP_md5()) {}

// The fallback matters: with a part size of 0, Update would take 0 bytes per turn and loop
// forever.
MultipartMd5Stream::MultipartMd5Stream(std::int64_t part_size)
    : part_size_(part_size > 0 ? part_size : kMultipartPartSize),
      part_(EVP_md5()),
      whole_(EVP_md5()) {}

const Error& MultipartMd5Stream::error() const {
  return !part_.error().ok() ? part_.error() : whole_.error();
}

void MultipartMd5Stream::FinishPart() {
  // The tag is the MD5 of the concatenated raw part digests: feed each one as it is made.
  whole_.Update(part_.Final());
  ++parts_;
  in_part_ = 0;
}

void MultipartMd5Stream::Update(std::string_view data) {
  if (done_) return;
  // A piece may end one part and begin the next. With 8 MiB parts and 5 MiB pieces, the second
  // piece gives 3 MiB to finish part 1 and leaves 2 MiB in part 2.
  while (!data.empty()) {
    auto take = static_cast<std::size_t>(
        std::min<std::int64_t>(part_size_ - in_part_, static_cast<std::int64_t>(data.size())));
    part_.Update(data.substr(0, take));
    in_part_ += static_cast<std::int64_t>(take);
    data.remove_prefix(take);
    if (in_part_ == part_size_) FinishPart();
  }
}

std::string MultipartMd5Stream::Tag() {
  if (!done_) {
    done_ = true;
    // Closes a shorter last part. 20 MiB gives two full parts and one of 4 MiB, "-3"; exactly 16
    // MiB leaves in_part_ at 0, so no empty part is added and the tag ends in "-2".
    if (in_part_ > 0) FinishPart();
    std::string digest = whole_.Final();
    if (error().ok()) tag_ = Hex(digest) + "-" + std::to_string(parts_);
  }
  return tag_;
}

Result<std::string> GetChecksum(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Fail(
        Errorf("openning file error: {} (file: {})", ErrnoError("open " + file, errno), file));
  }
  Sha256Stream sha;
  Status err = ReadAll(fd.get(), file, [&](std::string_view piece) { sha.Update(piece); });
  // The digest is finished before the error is read, so a failure in finishing is noticed. A read
  // error takes precedence.
  std::string hex = sha.HexDigest();
  if (err.ok()) err = sha.error();
  if (!err.ok())
    return Fail(Errorf("error creating the SHA256 checksum: {} (file: {})", err, file));
  return hex;
}

Result<std::string> GetS3MultipartMD5Sum(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Fail(Errorf("open file {} error: {}", file, ErrnoError("open " + file, errno)));
  }
  MultipartMd5Stream tag;
  if (Status err = ReadAll(fd.get(), file, [&](std::string_view piece) { tag.Update(piece); });
      !err.ok()) {
    return Fail(WrapErrorf(err, "reading file error: {}", err));
  }
  // Tag must come before error(), because closing the last part can itself fail.
  std::string result = tag.Tag();
  if (!tag.error().ok()) return Fail(Errorf("calculating MD5 sum error: {}", tag.error()));
  return result;
}

Status BinaryCompare(const std::string& current_file, const std::string& new_file) {
  auto current = GetChecksum(current_file);
  if (!current) return current.error();
  auto fresh = GetChecksum(new_file);
  if (!fresh) return fresh.error();
  log::Info("current installer checksum:", *current);
  log::Info("bucket installer checksum:", *fresh);
  if (*current != *fresh) return {};
  log::Info("installer service is the latest version");
  return config::ErrorInstallerLatestVersion();
}

}  // namespace tarvo::buildinst
