#include "vesk/types/fs.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vesk::types {
namespace {

// Cuts `items` into consecutive groups of at most `size`, in order.
template <class Request, class T, class Member>
std::vector<Request> groups_of(std::vector<T> items, std::size_t size, Member member) {
  std::vector<Request> out;
  out.reserve((items.size() + size - 1) / size);
  for (auto it = items.begin(); it != items.end();) {
    auto end = it + static_cast<std::ptrdiff_t>(std::min(size, std::size_t(items.end() - it)));
    Request& req = out.emplace_back();
    (req.*member).assign(std::make_move_iterator(it), std::make_move_iterator(end));
    it = end;
  }
  return out;
}

}  // namespace

std::vector<StatMany> StatMany::split(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return groups_of<StatMany>(std::move(ids), kMaxIds, &StatMany::ids);
}

std::vector<BatchCommit> BatchCommit::split(std::vector<BatchOp> ops) {
  return groups_of<BatchCommit>(std::move(ops), kMaxOps, &BatchCommit::ops);
}

void write_field(std::string& out, const BatchOp& op) {
  // The alternative's own object, with the tag put in front of its first key.
  const std::size_t open = out.size();
  std::visit([&](const auto& fields) { json::detail::write_field(out, fields); }, op.op);
  std::string tag = "\"op\":";
  json::write_string(tag, op.op_word());
  tag += ',';
  out.insert(open + 1, tag);
}

// Array forms and the "with N elements" of their errors follow the number of fields.
static_assert(decltype(VersionInfo::json())::size == 9);
static_assert(decltype(Entry::json())::size == 7);
static_assert(decltype(EntryPage::json())::size == 3);
static_assert(decltype(CommitResponse::json())::size == 11);
static_assert(decltype(Workspace::json())::size == 7);

}  // namespace vesk::types
