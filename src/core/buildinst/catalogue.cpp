/*
 * Turns a build repository into catalogue entries, whether it is a bucket, an HTTP mirror or a
 * local folder. ListEntries is the common way in: a local folder is walked by GetListFromDir, and
 * a URL goes to GetBucketList, which answers from the ListingCache or fetches a listing and stores
 * it there. Mirror answers are decoded by ParseBucketListing. GetBuilds then splits keys into
 * their path segments and drops those that do not fit the layout, and GetZip joins both steps to
 * find one installable zip together with its listed tag and size.
 */
#include "core/buildinst/catalogue.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <pugixml.hpp>

#include "core/buildinst/s3_source.h"
#include "core/buildinst/transfer_limits.h"
#include "lib/core/build/build.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::buildinst {
namespace {

// A whole mirror listing is decoded at once; this bounds what a broken mirror can make us hold.
constexpr std::size_t kMaxListingBytes = std::size_t(512) << 20;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// A missing child gives an empty string, because pugixml answers queries on a null node with "".
// Optional listing fields therefore need no check of their own.
std::string ChildText(const pugi::xml_node& node, const char* name) {
  return node.child(name).child_value();
}

Result<std::vector<BucketContent>> ListFromHTTP(const build::Settings& settings,
                                                const std::string& url, const Context& ctx) {
  httpclient::Request req;
  req.network = httpclient::NetworkOf(settings);
  req.url = url;
  req.ctx = ctx;
  BoundRepositoryRequest(req);
  auto resp = httpclient::Do(std::move(req));
  if (!resp) return Fail(resp.error());
  // The body is read before the status is looked at, so a failed read or an oversized body is
  // reported ahead of "unable to request build list".
  auto body = httpclient::ReadAll(*resp->body, kMaxListingBytes);
  if (!body) return Fail(body.error());
  if (resp->status_code != 200) return Fail(Error::New("unable to request build list"));
  return ParseBucketListing(std::move(*body));
}

Result<std::vector<BucketContent>> ListEntries(const build::Settings& settings,
                                               const std::string& source, bool production,
                                               bool refresh_cache, ListingCache* cache,
                                               const Context& ctx) {
  if (!IsURL(source)) {
    // A local folder bypasses the cache in both directions, and its entries carry just a Key: tag,
    // size and date stay empty.
    auto paths = GetListFromDir(source);
    if (!paths) return Fail(paths.error());
    std::vector<BucketContent> out;
    out.reserve(paths->size());
    for (auto& p : *paths) {
      BucketContent c;
      c.Key = std::move(p);
      out.push_back(std::move(c));
    }
    return out;
  }
  return GetBucketList(settings, source, production, refresh_cache, cache, ctx);
}

// Depth first, entries of each folder in byte order, symbolic links not followed. A failure is
// logged and stops the walk.
bool Walk(const std::string& dir, const std::string& root, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    log::Errorf("GetListFromDir, walk dir error: {}", ErrnoError("open " + dir, errno));
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Following "." would walk the same folder without end, and ".." would climb out of the
    // repository.
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // The folder is already closed here, so the recursion below holds one open descriptor at a time
  // however deep the tree is. Sorting makes the result independent of the order in which the file
  // system returns names.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = fmt::format("{}/{}", dir, n);
    // lstat describes a link itself, so a link to a folder is listed but not entered; a link
    // pointing back up the tree cannot cause an endless walk.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      log::Errorf("GetListFromDir, walk dir error: {}", ErrnoError("lstat " + path, errno));
      return false;
    }
    // A folder is added before its content. `root` ends in a slash, so with root "/srv/repo/" the
    // path "/srv/repo/test/a" becomes "test/a".
    out.push_back(path.substr(root.size()));
    if (S_ISDIR(st.st_mode) && !Walk(path, root, out)) return false;
  }
  return true;
}

}  // namespace

bool IsURL(std::string_view s) {
  return s.find("http") != std::string_view::npos || s.find("s3") != std::string_view::npos;
}

std::optional<std::vector<BucketContent>> ListingCache::Get() const {
  std::lock_guard lock(mu_);
  // An empty listing counts as nothing stored, so the next request asks the repository again. The
  // copy returned below is made while the lock is still held.
  if (listing_.empty()) return std::nullopt;
  return listing_;
}

void ListingCache::Put(std::vector<BucketContent> listing) {
  std::lock_guard lock(mu_);
  // The parameter is by value, so a caller's copy is made before the lock is taken and the lock
  // covers just this move.
  listing_ = std::move(listing);
}

Result<std::vector<std::string>> GetBuildList(const build::Settings& settings,
                                              const std::string& source, bool production,
                                              bool refresh_cache, ListingCache* cache,
                                              const Context& ctx) {
  auto entries = ListEntries(settings, source, production, refresh_cache, cache, ctx);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> keys;
  keys.reserve(entries->size());
  // Moving the keys out is harmless: the entries are this call's own copy, not the ones held by
  // the cache.
  for (auto& e : *entries) keys.push_back(std::move(e.Key));
  return keys;
}

Result<std::vector<BucketContent>> GetBucketList(const build::Settings& settings,
                                                 const std::string& url, bool production,
                                                 bool refresh_cache, ListingCache* cache,
                                                 const Context& ctx) {
  // A cached listing is returned before `url` and `production` are looked at. After switching to
  // another repository or environment, pass `refresh_cache` to get the listing that belongs to it.
  if (cache != nullptr && !refresh_cache) {
    if (auto cached = cache->Get()) return std::move(*cached);
  }
  Result<std::vector<BucketContent>> listed;
  if (url.starts_with("http")) {
    listed = ListFromHTTP(settings, url, ctx);
  } else if (url.starts_with("s3")) {
    listed = ListFromS3(settings, url, production, ctx);
  } else {
    return Fail(Error::New("unknown protocol"));
  }
  if (!listed) return listed;
  // Stored by copy, since the caller receives the same listing. Failures have returned above, so
  // they leave the cached one in place.
  if (cache != nullptr) cache->Put(*listed);
  return listed;
}

Result<std::vector<std::string>> GetListFromDir(const std::string& source) {
  struct stat st {};
  // stat follows links, so the source itself may be a link to a folder, unlike the links found
  // below it.
  if (::stat(source.c_str(), &st) != 0) return Fail(ErrnoError("stat " + source, errno));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("source in config.json file is not a folder: {}", source));
  }
  std::string root = source;
  // Dropping the final slash keeps the prefix passed to Walk at exactly one slash; with two, the
  // first character of each relative path would be cut off.
  if (!root.empty() && root.back() == '/') root.pop_back();
  std::vector<std::string> out;
  // The result is ignored on purpose: what was gathered before a failure is still returned.
  Walk(root, root + "/", out);
  return out;
}

// The layout is environment/section/name/version/system/architecture/file, as in
// "production/builds/agent/<version>/linux/amd64/agent.zip". Segments after the seventh are left
// out of Filename but stay in Url, which is built from the whole key.
std::vector<BuildInfo> GetBuilds(const std::string& source, const std::vector<std::string>& keys) {
  std::vector<BuildInfo> out;
  for (const auto& key : keys) {
    // The segments are views into `key`; they are copied into strings when the entry is built.
    std::string_view rest = key;
    std::string_view e[7];
    for (int i = 0; i < 7; ++i) {
      auto slash = rest.find('/');
      e[i] = rest.substr(0, slash);
      if (slash == std::string_view::npos) {
        rest = {};
        for (int j = i + 1; j < 7; ++j) e[j] = {};
        break;
      }
      rest.remove_prefix(slash + 1);
    }
    // The folder entries of a local walk are dropped here as well: ".../linux/amd64" has six
    // segments, so e[6] is empty.
    if (!OneOf(e[0], {"production", "test"}) || !OneOf(e[1], {"drivers", "builds", "installer"}) ||
        !utils::MatchesVersionPattern(e[3]) || !OneOf(e[4], {"darwin", "windows", "linux"}) ||
        !OneOf(e[5], {"amd64", "386"}) || e[6].empty()) {
      continue;
    }
    out.push_back(BuildInfo{.Name = std::string(e[2]),
                            .Os = std::string(e[4]),
                            .Arch = std::string(e[5]),
                            .Version = std::string(e[3]),
                            .Section = std::string(e[1]),
                            .Filename = std::string(e[6]),
                            .Url = fmt::format("{}/{}", source, key),
                            .Production = e[0] == "production"});
  }
  return out;
}

Result<std::vector<BucketContent>> ParseBucketListing(std::string xml) {
  pugi::xml_document doc;
  // Parsed in place, with character data kept in its element rather than in nodes of its
  // own: a large listing is neither copied again nor spread over twice the memory.
  constexpr unsigned kOptions =
      pugi::parse_minimal | pugi::parse_escapes | pugi::parse_embed_pcdata;
  // Parsing in place rewrites the buffer and leaves the nodes pointing into it. `xml` is therefore
  // taken by value and must outlive `doc`, and each field is copied into a string before
  // returning. Naming the encoding switches off detection.
  pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(xml.data(), xml.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    return Fail(Errorf("XML syntax error at offset {}: {}", parsed.offset, parsed.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail(Error::New("XML syntax error: no root element"));
  // Counting first costs a second pass over the elements but lets the vector be allocated once, so
  // a large listing is not moved around while it grows.
  std::size_t count = 0;
  for ([[maybe_unused]] pugi::xml_node c : root.children("Contents")) ++count;
  std::vector<BucketContent> out;
  out.reserve(count);
  for (pugi::xml_node c : root.children("Contents")) {
    BucketContent& b = out.emplace_back();
    b.Text = c.value();
    // With parse_embed_pcdata the element's own value holds just the text ahead of its first
    // child; text after a child is a separate node and is appended here.
    for (pugi::xml_node n : c.children()) {
      if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) b.Text += n.value();
    }
    b.Key = ChildText(c, "Key");
    b.LastModified = ChildText(c, "LastModified");
    b.ETag = ChildText(c, "ETag");
    b.Size = ChildText(c, "Size");
    b.StorageClass = ChildText(c, "StorageClass");
  }
  return out;
}

Result<ListedObject> GetZip(const build::Settings& settings, const std::string& source,
                            const std::string& name, const std::string& version, bool production,
                            ListingCache* cache, const Context& ctx) {
  // An empty `name` is what asks for a refresh; with a name, a cached listing is good enough.
  auto entries = ListEntries(settings, source, production, name.empty(), cache, ctx);
  if (!entries) return Fail(entries.error());
  for (const auto& entry : *entries) {
    // Keys are parsed one at a time so that a match stays paired with the tag and size of its own
    // listing entry, and parsing stops at the first match.
    auto builds = GetBuilds(source, {entry.Key});
    if (builds.empty()) continue;
    const BuildInfo& b = builds.front();
    if (b.Name == name && b.Version == version && b.Production == production &&
        b.Section == "builds" && b.Os == build::kOperationSystem && b.Arch == "amd64" &&
        !b.Url.empty() && b.Filename.find("zip") != std::string::npos) {
      return ListedObject{.info = b, .etag = entry.ETag, .size = entry.Size};
    }
  }
  return Fail(Error::New("build zip was not found"));
}

}  // namespace tarvo::buildinst
