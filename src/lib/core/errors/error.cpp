/*
 * Implements errors as links of a shared chain: a factory fills a fresh node and hands it over as
 * const, so copies of an Error share one node that no longer changes. A null node is the "no
 * error" value, which the accessors answer with empty results. Wrapping moves the cause's node
 * into the new one and so keeps the whole chain alive.
 */
#include "lib/core/errors/error.h"

#include <cstring>

#include "lib/core/utils/timefmt.h"

namespace tarvo {

struct Error::Node {
  std::string text;
  std::optional<ErrorCodeValue> code;
  std::string date_time;
  std::shared_ptr<const Node> cause;
};

namespace {
// Gives text() and date_time() an object to refer to when there is no node, since both return
// references.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(Error cause, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::Coded(ErrorCodeValue code, std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->code = code;
  n->date_time = utils::UtcDateTimeWithOffset(std::chrono::system_clock::now());
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

const std::string& Error::text() const { return node_ ? node_->text : EmptyText(); }

std::optional<ErrorCodeValue> Error::code() const { return node_ ? node_->code : std::nullopt; }

const std::string& Error::date_time() const { return node_ ? node_->date_time : EmptyText(); }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // The loop below meets only non-null nodes, so an empty target has to be matched here, against
  // an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error ErrnoError(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  // Lower-case like the platform texts the specification quotes ("no such file or directory").
  std::string desc = std::strerror(err);
  // A second capital marks an acronym, which keeps its case: "No such file" becomes "no such
  // file", "RPC failed" stays.
  if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z' &&
      !(desc.size() > 1 && desc[1] >= 'A' && desc[1] <= 'Z')) {
    desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
  }
  text += desc;
  return Error::New(std::move(text));
}

}  // namespace tarvo
