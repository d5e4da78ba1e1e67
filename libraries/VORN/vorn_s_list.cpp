// The list and link views' work on pool nodes, which is the same for every element class.
#include "vorn_s_list.hpp"

#include <iterator>

// Each view is a run of nodes in one shared std::list, kept as a first node, an inclusive last
// node and a count. insert_nodes adds nodes through link and unlink_run removes them through
// unlink; with a side attached, removed nodes go to its spare list, which link draws on before it
// allocates. An empty view with a side stands on the node that follows its place and is parked in
// the side's chain, unless that is the pool's end. Parked views must move before their node is
// unlinked, or their iterators would follow it into the spare list.
template class std::list<vorn_s::VORN_Element*, vorn_s::detail::pool_allocator<vorn_s::VORN_Element*>>;

namespace vorn_s {
namespace detail {

// The spare list takes the pool's allocator because std::list::splice needs equal allocators on
// both lists.
pool_side_nodes::pool_side_nodes(VORN_Pools& record_pools, pool_nodes& pool)
    : pool_side_base(record_pools), m_pool(&pool), m_spare(pool.get_allocator()) {}

// Views still parked lose their side pointer, so that none reaches the side once it is gone.
pool_side_nodes::~pool_side_nodes() {
  while (m_parked != nullptr) {
    view_base* view = m_parked;
    m_parked = view->m_next_parked;
    view->m_next_parked = nullptr;
    view->m_parked = false;
    view->m_side = nullptr;
  }
}

// The pool's end stays valid when nodes go, so the views wait there unchained. m_side is kept,
// which lets them park again.
void pool_side_nodes::unpark_all() noexcept {
  for (view_base* view = m_parked; view != nullptr;) {
    view_base* next = view->m_next_parked;
    view->m_first_iter = view->m_last_iter = m_pool->end();
    view->m_next_parked = nullptr;
    view->m_parked = false;
    view = next;
  }
  m_parked = nullptr;
}

view_base::view_base(pool_nodes* plist, node begin, node end, VORN_Element* parent)
    : streamable(), m_host_plist(plist), m_first_iter(begin), m_last_iter(end), m_parent(parent), m_size(0) {
  for (node it = begin; it != end; ++it) ++m_size;
  // `end` is one past the run, so one step back makes m_last_iter inclusive. An empty run has no
  // last element and keeps both iterators on `begin`.
  if (m_size != 0) --m_last_iter;
}

view_base::view_base(pool_nodes* plist, node begin, node end, VORN_Element* parent, pool_side_nodes* side)
    : view_base(plist, begin, end, parent) {
  m_side = side;
  if (side != nullptr && m_size == 0 && begin != plist->end()) park();
}

void view_base::refuse(const char* what) { throw std::runtime_error(what); }

// Negative indexes count from the back: with 5 elements, -1 is the last and -5 the first. The
// range is not checked here.
view_base::node view_base::node_at(int index) const {
  return index >= 0 ? std::next(m_first_iter, index) : std::next(m_last_iter, index + 1);
}

// Clamps a request that run_of would refuse. With 5 elements, start -2 and count -1 give s = 3 and
// c = 2, and start -9 begins at 0. On false, `first` and `end` are not set.
bool view_base::slice_run(int count, int start, node& first, node& end) const {
  long long s = start < 0 ? static_cast<long long>(m_size) + start : start;
  if (s < 0) s = 0;
  if (s > m_size) s = m_size;
  long long c = count == -1 ? m_size - s : count;
  if (c > m_size - s) c = m_size - s;
  if (c <= 0 || m_host_plist == nullptr) return false;
  first = std::next(m_first_iter, static_cast<long>(s));
  end = std::next(first, static_cast<long>(c));
  return true;
}

std::string view_base::render(std::string (VORN_Element::*form)(int), int indent, const char* error) const {
  std::string text;
  int count = 0;
  for (node it = m_first_iter; it != (m_size != 0 ? std::next(m_last_iter) : m_last_iter); ++it) {
    // Ends a walk that meets more nodes than m_size before it reaches the last one.
    if (++count > m_size) throw std::runtime_error(error);
    text += ((*it)->*form)(indent);
  }
  return text;
}

void view_base::write_elements(ostream& ostr) const {
  // An empty view writes nothing, not even a count of 0.
  if (m_size == 0) return;
  *ostr.getXDRostream() << int32_t(m_size);
  const node end = std::next(m_last_iter);
  for (node element = m_first_iter; element != end; ++element) static_cast<streamable*>(*element)->streamer(ostr);
}

// A start of 0 or more inserts before that element, a negative one after the element it names:
// with 5 elements, -2 inserts between the fourth and fifth, -6 at the front. An empty view ignores
// start.
view_base::node view_base::insert_nodes(int start, int count) {
  if (m_size == 0) {
    if (count <= 0) return m_first_iter;
    const node position = m_first_iter;
    const node first = link(position, count);
    // Unparked only after link, which can throw: the view is then still empty and parked.
    if (m_parked) unpark();
    m_first_iter = first;
    m_last_iter = std::prev(position);
    m_size = count;
    return m_first_iter;
  }
  if (start == 0 || static_cast<long long>(start) == -static_cast<long long>(m_size) - 1) {
    if (count <= 0) return m_first_iter;
    const node old_first = m_first_iter;
    m_first_iter = link(old_first, count);
    m_size += count;
    // Empty views parked on the old first node move to the new one, so they stay in front of the
    // grown run.
    move_parked(old_first, m_first_iter);
    return m_first_iter;
  }
  if (start == -1) {
    if (count <= 0) return m_last_iter;
    const node next = std::next(m_last_iter);
    const node first = link(next, count);
    m_last_iter = std::prev(next);
    m_size += count;
    return first;
  }
  if (start > 0) {
    if (count <= 0) return std::next(m_first_iter, start);
    const node anchor = std::next(m_first_iter, start - 1);
    const node next = std::next(anchor);
    const node first = link(next, count);
    // When start equals m_size the anchor is the last element, and the view grows at its back.
    if (anchor == m_last_iter) m_last_iter = std::prev(next);
    m_size += count;
    return first;
  }
  if (count <= 0) return std::next(m_last_iter, start + 1);
  const node anchor = std::next(m_last_iter, start + 1);
  const node first = link(std::next(anchor), count);
  m_size += count;
  return first;
}

// Returns the node after the run. start counts from the front, and the run must lie inside the
// view.
view_base::node view_base::unlink_run(long long start, long long count) {
  if (count == m_size) {
    const node first = m_first_iter;
    const node next = std::next(m_last_iter);
    move_parked_off(first, next);
    unlink(first, next);
    m_first_iter = next;
    m_last_iter = next;
    m_size = 0;
    // Without a side, nothing would move the view when this node is unlinked, so it falls back to
    // the pool's end.
    if (next != m_host_plist->end()) {
      if (m_side != nullptr)
        park();
      else
        m_first_iter = m_last_iter = m_host_plist->end();
    }
    return next;
  }

  const node from = std::next(m_first_iter, static_cast<long>(start));
  const node to = std::next(from, static_cast<long>(count));
  move_parked_off(from, to);
  unlink(from, to);
  // A run at either edge took the view's first or last node with it; one in the middle touches
  // neither.
  if (start == 0)
    m_first_iter = to;
  else if (start + count == m_size)
    m_last_iter = std::prev(to);
  m_size -= static_cast<int>(count);
  return to;
}

// With 5 elements, start 3 and count 3 are refused (6 > 5), while count -1 takes the last 2.
bool view_base::run_of(int count, int start, node& from, node& to) const {
  const long long s = start < 0 ? static_cast<long long>(m_size) + start : start;
  const long long c = count == -1 ? m_size - s : count;
  if (!(s >= 0 && c >= 1 && s + c <= m_size)) return false;
  from = std::next(m_first_iter, static_cast<long>(s));
  to = std::next(from, static_cast<long>(c));
  return true;
}

view_base::node view_base::link(node position, int count) {
  pool_nodes& pool = *m_host_plist;
  const std::size_t wanted = static_cast<std::size_t>(count);
  if (m_side == nullptr) return pool.insert(position, wanted, nullptr);
  pool_nodes& spare = m_side->m_spare;
  node first;
  if (spare.empty()) {
    // The reading path: the record's clear gave every node back to the storage.
    first = link_new(position, wanted);
  } else if (wanted == 1) {
    // One spare node, nothing to count or to make.
    first = spare.begin();
    *first = nullptr;
    pool.splice(position, spare, first);
  } else {
    first = link_spares_and_new(position, wanted);
  }
  // Reached only once the nodes are linked, so a failed allocation does not enlist the side.
  if (!m_side->used) m_side->pools->enlist(m_side);
  return first;
}

// If an allocation fails midway, the nodes already inserted are erased and the pool is as before.
view_base::node view_base::link_new(node position, std::size_t wanted) {
  pool_nodes& pool = *m_host_plist;
  const node first = pool.insert(position, nullptr);
  try {
    for (std::size_t n = 1; n < wanted; ++n) pool.insert(position, nullptr);
  } catch (...) {
    pool.erase(first, position);
    throw;
  }
  return first;
}

// New nodes are made in their own list before any splice, so a failed allocation moves no node.
// With 3 spares and 5 wanted, 3 are reused and 2 made. `first` survives the splices, which keep
// iterators valid.
view_base::node view_base::link_spares_and_new(node position, std::size_t wanted) {
  pool_nodes& pool = *m_host_plist;
  pool_nodes& spare = m_side->m_spare;
  std::size_t reused = 0;
  node cut = spare.begin();
  for (; reused < wanted && cut != spare.end(); ++reused, ++cut) *cut = nullptr;
  pool_nodes made(pool.get_allocator());
  if (reused < wanted) made.insert(made.end(), wanted - reused, nullptr);
  const node first = reused != 0 ? spare.begin() : made.begin();
  // A range spliced from another list is counted node by node; the whole list or one node is
  // not.
  if (cut == spare.end())
    pool.splice(position, spare);
  else if (reused == 1)
    pool.splice(position, spare, first);
  else if (reused != 0)
    pool.splice(position, spare, spare.begin(), cut);
  pool.splice(position, made);
  return first;
}

void view_base::unlink(node from, node to) {
  if (m_side != nullptr)
    m_side->m_spare.splice(m_side->m_spare.end(), *m_host_plist, from, to);
  else
    m_host_plist->erase(from, to);
}

// The view must be parked: the search has no test for the chain's end.
void view_base::unpark() {
  view_base** entry = &m_side->m_parked;
  while (*entry != this) entry = &(*entry)->m_next_parked;
  *entry = m_next_parked;
  m_next_parked = nullptr;
  m_parked = false;
}

void view_base::move_parked(node from, node to) {
  if (m_side == nullptr) return;
  const bool to_end = to == m_host_plist->end();
  for (view_base** entry = &m_side->m_parked; *entry != nullptr;) {
    view_base* view = *entry;
    if (view->m_first_iter == from) {
      view->m_first_iter = to;
      view->m_last_iter = to;
      if (to_end) {
        *entry = view->m_next_parked;
        view->m_next_parked = nullptr;
        view->m_parked = false;
        // `entry` already leads to the following view, so it must not advance.
        continue;
      }
    }
    entry = &view->m_next_parked;
  }
}

// Must run before the unlinking, since it walks the run through the pool's own links.
void view_base::move_parked_off(node from, node to) {
  if (m_side == nullptr || m_side->m_parked == nullptr) return;
  for (node n = from; n != to; ++n) move_parked(n, to);
}

}  // namespace detail
}  // namespace vorn_s
