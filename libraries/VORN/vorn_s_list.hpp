// Element list and link views of the vorn_s data model: VORN_ElementList<T> and
// VORN_ElementLink<T>, each a view on a contiguous run of the root record's pool for T.
#ifndef VORN_S_LIST_HPP
#define VORN_S_LIST_HPP

// The erase range check must survive NDEBUG (Release builds define it, and this template is
// compiled in the callers' code), so take the declaration of the C library's assertion
// reporter whatever NDEBUG says, then give the caller back its own assert().
#ifdef NDEBUG
#define VORN_S_LIST_NDEBUG_WAS_SET
#undef NDEBUG
#endif
#include <assert.h>
#ifdef VORN_S_LIST_NDEBUG_WAS_SET
#define NDEBUG
#undef VORN_S_LIST_NDEBUG_WAS_SET
#include <assert.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "vorn_s_base.hpp"
#include "vorn_s_stream.hpp"

// Always-on assertion with the platform's own report ("prog: file:line: function: Assertion
// `expr' failed.") and abort.
#if defined(__GLIBC__)
#define VORN_S_ALWAYS_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : __assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))
#else
#define VORN_S_ALWAYS_ASSERT(expr)                                                           \
  ((expr) ? static_cast<void>(0)                                                             \
          : (std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, \
                          __PRETTY_FUNCTION__, #expr),                                       \
             std::abort()))
#endif

namespace vorn_s {

template <class T>
class VORN_ElementLink;

// White-box access for the tests of this template; the library never defines it.
template <class T>
struct VORN_ElementListProbe;

// A view on a run of consecutive nodes of the root record's pool for T. A view owns nothing:
// nodes are linked and unlinked by insert and erase on behalf of a mutable view (one with a
// parent), and elements belong to that parent. Copies are immutable.
//
// Parked views. An empty view keeps as its position the node before which its next elements
// go; after erase empties a view that is the node that followed its old run, which belongs to
// another view. Left alone, that position dangles once its owner unlinks the node, and falls
// inside the owner's run once the owner prepends to it. So every empty view whose position is
// a real node (not the pool's end) is "parked": it is entered in a registry of parked views,
// and the two operations that can spoil a position move the parked views standing on it:
//   - erase moves every parked view standing on a node it is about to unlink onto the node
//     that follows the unlinked stretch (which is where the unlinking view's run continues);
//     a view moved onto the pool's end leaves the registry, since that position never spoils;
//   - front insertion by a non-empty view moves the parked views standing on its old first
//     node onto its first new node, so that they stay in front of its run.
// Nothing else can spoil a position: nodes linked anywhere else leave every node in place and
// never come between a parked view and the run that follows it. Placement is unchanged: a
// parked view still inserts right before its position, so an emptied view refills where its
// old run stood, and a view parked at the pool's end appends behind whatever others appended.
// Only empty views are ever entered or moved; non-empty views, the pools and the append path
// of the readers (a fresh view stands at the pool's end, which is never registered) do no
// registry work. Parked views leave the registry when they are filled, moved to the pool's end
// or destroyed; a copy of a parked view (immutable, with the same position) is entered too.
//
// The registry entry of a view that erase empties is one of the view's own freed pool nodes,
// spliced out of the pool instead of being freed, so erase never allocates (it runs inside
// element destructors). Its slot holds the view's address. Copies and views constructed empty
// at a real node allocate their entry. The registry is split by pool address into shards,
// each with its own lock, so records read by different threads rarely meet; a shard with no
// entries is passed over without locking. A record's views are used by one thread at a time,
// so a parked view is only ever moved by the thread that owns its record.
template <class T>
class VORN_ElementList : public streamable {
 public:
  // An iterator over the pool: one node (or the pool's end), freely crossing run borders.
  class iterator : public std::list<T*>::iterator {
    using base = typename std::list<T*>::iterator;

   public:
    iterator() : base() {}
    iterator(base it) : base(it) {}

    T& operator*() const { return *base::operator*(); }
    T* operator->() const { return base::operator*(); }

    iterator operator+=(int n) {
      for (int i = 0; i < n; ++i) base::operator++();
      for (int i = 0; i > n; --i) base::operator--();
      return *this;
    }
    iterator operator+(int n) const {
      iterator moved(*this);
      moved += n;
      return moved;
    }
    iterator operator-=(int n) {
      for (int i = 0; i < n; ++i) base::operator--();
      for (int i = 0; i > n; --i) base::operator++();
      return *this;
    }
    iterator operator-(int n) const {
      iterator moved(*this);
      moved -= n;
      return moved;
    }
    // Forward steps from `from` to this node; this node must follow `from` in the pool.
    int operator-(iterator from) const {
      int n = 0;
      for (; from != *this; ++from) ++n;
      return n;
    }
  };

  VORN_ElementList(std::list<T*>* plist, typename std::list<T*>::iterator begin,
                   typename std::list<T*>::iterator end, VORN_Element* parent)
      : streamable(),
        m_host_plist(plist),
        m_first_iter(begin),
        m_last_iter(end),
        m_parent(parent),
        m_size(0) {
    for (typename std::list<T*>::iterator it = begin; it != end; ++it) ++m_size;
    if (m_size != 0)
      --m_last_iter;
    else if (parked())
      park();
  }

  // Copies are immutable views of the same run; they do not follow later changes.
  VORN_ElementList(const VORN_ElementList& src)
      : streamable(),
        m_host_plist(src.m_host_plist),
        m_first_iter(src.m_first_iter),
        m_last_iter(src.m_last_iter),
        m_parent(nullptr),
        m_size(src.m_size) {
    if (parked()) park();
  }

  // Assigning would either make a mutable alias or strip a member of its owner.
  VORN_ElementList& operator=(const VORN_ElementList&) = delete;

  ~VORN_ElementList() override {
    if (parked()) unpark();
  }

  // Reads the list's frame: the element count, then that many element bodies.
  void streamer(istream& istr) override;
  // Writes the element count and the bodies of the elements; nothing at all when empty.
  void streamer(ostream& ostr) override;

  int size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  T& front() const { return *m_first_iter; }
  T& back() const { return *m_last_iter; }
  T& operator()() const { return *m_first_iter; }

  // Index 0 is the first element, -1 the last; larger indexes count from the first, smaller
  // ones from the last.
  T& operator()(int index) const {
    if (index == 0) return *m_first_iter;
    if (index == -1) return *m_last_iter;
    if (index > 0) return *(m_first_iter + index);
    return *(m_last_iter + (index + 1));
  }

  iterator begin() const { return m_first_iter; }
  iterator end() const { return m_size != 0 ? m_last_iter + 1 : m_last_iter; }

  // Makes count new elements under this list's parent at the place start names (-1 appends)
  // and returns a mutable view of exactly them. A count of 0 or less makes nothing and
  // returns an empty view at the pool's end.
  VORN_ElementList add(int count, int start) {
    if (m_parent == nullptr)
      throw std::runtime_error("VORN_ElementList error - attempt to add to immutable list");
    if (count <= 0)
      return VORN_ElementList(m_host_plist, m_host_plist->end(), m_host_plist->end(), m_parent);
    iterator first = insert(start, count);
    typename std::list<T*>::iterator node = first;
    for (int n = 0; n < count; ++n, ++node) *node = new T(m_parent);
    return VORN_ElementList(m_host_plist, first, first + count, m_parent);
  }

  // Deletes count elements from index start (count -1: through the last; negative start:
  // from the end), their children with them, and unlinks their nodes.
  void del(int count, int start) {
    if (m_parent == nullptr)
      throw std::runtime_error("VORN_ElementList error - attempt to delete from immutable list");
    if (m_size == 0 || count == 0) return;
    const long long s = start < 0 ? static_cast<long long>(m_size) + start : start;
    const long long c = count == -1 ? m_size - s : count;
    if (!(s >= 0 && c >= 1 && s + c <= m_size)) {
      erase(start, count);  // reports the bad range and ends the process
      return;
    }
    iterator iter_begin = begin();
    iterator iter_end = end();
    if (start < 0)
      iter_begin = iter_end + start;
    else
      iter_begin += start;
    if (count >= 0) iter_end = iter_begin + count;
    for (typename std::list<T*>::iterator it = iter_begin; it != iter_end; ++it)
      if (*it != nullptr) delete *it;
    erase(start, count);
  }

  void clear() { del(-1, 0); }

  // Immutable view of count elements from index start, both taken as del takes them and
  // clipped to the run; an empty stretch gives an empty view at the pool's end.
  VORN_ElementList slice(int count, int start) const {
    long long s = start < 0 ? static_cast<long long>(m_size) + start : start;
    if (s < 0) s = 0;
    if (s > m_size) s = m_size;
    long long c = count == -1 ? m_size - s : count;
    if (c > m_size - s) c = m_size - s;
    if (c <= 0 || m_host_plist == nullptr)
      return VORN_ElementList(m_host_plist, nullptr);
    const iterator first = m_first_iter + static_cast<int>(s);
    return VORN_ElementList(m_host_plist, first, first + static_cast<int>(c), nullptr);
  }

  // The text forms of the elements in run order, each with the indent as given. Virtual, after
  // the streamers, so that a link reached through a list renders as a link.
  virtual std::string toString(int indent = 0) const {
    return render(&VORN_Element::toString, indent, "vorn_s::toString error - list improperly terminated!");
  }
  virtual std::string toXML(int indent = 0) const {
    return render(&VORN_Element::toXML, indent, "vorn_s::toXML error - list improperly terminated!");
  }

 private:
  // Walks the run with end() taken anew before each step, counting each position before it is
  // rendered: a run longer than m_size throws at the first position past it, with no text.
  std::string render(std::string (VORN_Element::*form)(int), int indent, const char* error) const {
    std::string text;
    int count = 0;
    for (iterator it = begin(); it != end(); ++it) {
      if (++count > m_size) throw std::runtime_error(error);
      text += ((*it).*form)(indent);
    }
    return text;
  }

 protected:
  std::list<T*>* m_host_plist;
  iterator m_first_iter;
  iterator m_last_iter;
  VORN_Element* m_parent;
  int m_size;

 private:
  friend class VORN_ElementLink<T>;
  friend struct VORN_ElementListProbe<T>;
  using pool_iterator = typename std::list<T*>::iterator;

  VORN_ElementList()
      : streamable(), m_host_plist(nullptr), m_first_iter(), m_last_iter(), m_parent(nullptr),
        m_size(0) {}

  // Empty view at the pool's end (no pool: a default view).
  VORN_ElementList(std::list<T*>* plist, VORN_Element* parent) : VORN_ElementList() {
    m_host_plist = plist;
    m_parent = parent;
    if (plist != nullptr) m_first_iter = m_last_iter = plist->end();
  }

  // Links count new null nodes into the run at the place start names and returns the first;
  // with count 0 or less links nothing and returns the node start names. On an empty view
  // start is not looked at; on a non-empty one it must lie in -(m_size + 1) to m_size.
  iterator insert(int start, int count) {
    std::list<T*>& pool = *m_host_plist;
    if (m_size == 0) {
      if (count <= 0) return m_first_iter;
      const iterator position = m_first_iter;
      const iterator first = pool.insert(position, static_cast<std::size_t>(count), nullptr);
      if (position != pool.end()) unpark();
      m_first_iter = first;
      m_last_iter = position;
      --m_last_iter;
      m_size = count;
      return m_first_iter;
    }
    if (start == 0 || static_cast<long long>(start) == -static_cast<long long>(m_size) - 1) {
      if (count <= 0) return m_first_iter;
      const iterator old_first = m_first_iter;
      m_first_iter = pool.insert(old_first, static_cast<std::size_t>(count), nullptr);
      m_size += count;
      move_parked_from(old_first, m_first_iter);
      return m_first_iter;
    }
    if (start == -1) {
      if (count <= 0) return m_last_iter;
      const iterator next = m_last_iter + 1;
      const iterator first = pool.insert(next, static_cast<std::size_t>(count), nullptr);
      m_last_iter = next;
      --m_last_iter;
      m_size += count;
      return first;
    }
    if (start > 0) {
      if (count <= 0) return m_first_iter + start;
      const iterator anchor = m_first_iter + (start - 1);
      const iterator next = anchor + 1;
      const iterator first = pool.insert(next, static_cast<std::size_t>(count), nullptr);
      if (anchor == m_last_iter) {
        m_last_iter = next;
        --m_last_iter;
      }
      m_size += count;
      return first;
    }
    if (count <= 0) return m_last_iter + (start + 1);
    const iterator anchor = m_last_iter + (start + 1);
    const iterator first = pool.insert(anchor + 1, static_cast<std::size_t>(count), nullptr);
    m_size += count;
    return first;
  }

  // Unlinks the nodes of count elements from index start (normalised as del does) after del
  // has deleted their elements; returns the node that followed them.
  iterator erase(int start_arg, int count_arg) {
    long long start = start_arg;
    long long count = count_arg;
    if (start < 0)
      start += m_size;
    else if (start >= m_size)
      start = m_size;
    if (count == -1) count = m_size - start;
    VORN_S_ALWAYS_ASSERT(start >= 0 && count > 0 && start + count <= m_size);

    std::list<T*>& pool = *m_host_plist;
    if (count == m_size) {
      const iterator first = m_first_iter;
      const iterator next = m_last_iter + 1;
      if (next == pool.end()) {
        if (has_parked()) {
          std::lock_guard<std::mutex> hold(shard().lock);
          move_parked_off(first, next);
        }
        pool.erase(first, next);
      } else {
        // This view parks at `next`; its first node becomes its registry entry.
        const pool_iterator rest = std::next(pool_iterator(first));
        {
          parking_shard& s = shard();
          std::lock_guard<std::mutex> hold(s.lock);
          if (s.count.load(std::memory_order_relaxed) != 0) move_parked_off(first, next);
          s.records.splice(s.records.end(), pool, first);
          s.records.back() = as_record(this);
          s.count.fetch_add(1, std::memory_order_relaxed);
        }
        pool.erase(rest, next);
      }
      m_first_iter = next;
      m_last_iter = next;
      m_size = 0;
      return next;
    }

    const iterator from = m_first_iter + static_cast<int>(start);
    const iterator to = from + static_cast<int>(count);
    if (has_parked()) {
      std::lock_guard<std::mutex> hold(shard().lock);
      move_parked_off(from, to);
    }
    pool.erase(from, to);
    if (start == 0)
      m_first_iter = to;
    else if (start + count == m_size) {
      m_last_iter = to;
      --m_last_iter;
    }
    m_size -= static_cast<int>(count);
    return to;
  }

  // Registry of parked views (see the class comment).
  struct parking_shard {
    std::mutex lock;
    std::atomic<std::size_t> count{0};
    std::list<T*> records;  // each slot holds the address of a parked view
  };
  static constexpr std::size_t k_parking_shards = 16;

  static parking_shard& shard_of(const std::list<T*>* pool) {
    // Never destroyed, so views that outlive static destruction can still leave it.
    static parking_shard* const shards = new parking_shard[k_parking_shards];
    const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(pool);
    return shards[((key >> 4) ^ (key >> 12)) % k_parking_shards];
  }
  parking_shard& shard() const { return shard_of(m_host_plist); }

  // The count is only read to skip an empty shard. This pool's own entries were made by this
  // thread (or before the record was handed to it), so they are always counted.
  bool has_parked() const { return shard().count.load(std::memory_order_relaxed) != 0; }

  static T* as_record(VORN_ElementList* view) {
    static_assert(alignof(T) <= alignof(VORN_ElementList), "a view address must fit a T*");
    return static_cast<T*>(static_cast<void*>(view));
  }
  static VORN_ElementList* from_record(T* slot) {
    return static_cast<VORN_ElementList*>(static_cast<void*>(slot));
  }

  bool parked() const {
    return m_size == 0 && m_host_plist != nullptr && m_first_iter != m_host_plist->end();
  }

  void park() {
    parking_shard& s = shard();
    std::lock_guard<std::mutex> hold(s.lock);
    s.records.push_back(as_record(this));
    s.count.fetch_add(1, std::memory_order_relaxed);
  }

  void unpark() {
    parking_shard& s = shard();
    std::lock_guard<std::mutex> hold(s.lock);
    for (auto r = s.records.begin(); r != s.records.end(); ++r)
      if (from_record(*r) == this) {
        s.records.erase(r);
        s.count.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
  }

  // Moves the parked views of this pool that stand on `from` onto `to`. Lock held.
  void move_parked_locked(pool_iterator from, pool_iterator to) {
    parking_shard& s = shard();
    const bool to_end = to == m_host_plist->end();
    for (auto r = s.records.begin(); r != s.records.end();) {
      VORN_ElementList* view = from_record(*r);
      if (view->m_host_plist == m_host_plist && view->m_first_iter == from) {
        view->m_first_iter = to;
        view->m_last_iter = to;
        if (to_end) {
          r = s.records.erase(r);
          s.count.fetch_sub(1, std::memory_order_relaxed);
          continue;
        }
      }
      ++r;
    }
  }

  // Moves the parked views of this pool standing on any node of [from, to) onto `to`, the
  // node that follows the stretch about to be unlinked. Lock held.
  void move_parked_off(pool_iterator from, pool_iterator to) {
    bool any = false;
    for (T* slot : shard().records)
      if (from_record(slot)->m_host_plist == m_host_plist) {
        any = true;
        break;
      }
    if (!any) return;
    for (pool_iterator node = from; node != to; ++node) move_parked_locked(node, to);
  }

  // After a front insertion: the views parked on the old first node stay in front of the run.
  void move_parked_from(pool_iterator old_first, pool_iterator new_first) {
    if (!has_parked()) return;
    std::lock_guard<std::mutex> hold(shard().lock);
    move_parked_locked(old_first, new_first);
  }

  // Parked views of one pool; for the tests.
  static std::size_t parked_views(const std::list<T*>* pool) {
    parking_shard& s = shard_of(pool);
    std::lock_guard<std::mutex> hold(s.lock);
    std::size_t n = 0;
    for (T* slot : s.records)
      if (from_record(slot)->m_host_plist == pool) ++n;
    return n;
  }
};

// A list for a child that occurs at most once; it differs from the list only in streaming and
// in its text forms, which render its first element alone.
template <class T>
class VORN_ElementLink : public VORN_ElementList<T> {
 public:
  VORN_ElementLink(std::list<T*>* plist, typename std::list<T*>::iterator begin,
                   typename std::list<T*>::iterator end, VORN_Element* parent)
      : VORN_ElementList<T>(plist, begin, end, parent) {}

  // An immutable link view of a list's run, as a copy of the list would be.
  VORN_ElementLink(const VORN_ElementList<T>& src) : VORN_ElementList<T>(src) {}

  // Reads one element body, no count; the sequencer running on the link reads its children.
  void streamer(istream& istr) override;
  // Writes the body of the first element only; nothing when empty.
  void streamer(ostream& ostr) override;

  // A link renders its first element only.
  std::string toString(int indent = 0) const override {
    return this->m_size != 0 ? this->begin()->toString(indent) : std::string();
  }
  std::string toXML(int indent = 0) const override {
    return this->m_size != 0 ? this->begin()->toXML(indent) : std::string();
  }

 protected:
  VORN_ElementLink() : VORN_ElementList<T>() {}
};

namespace detail {

// Smallest encoded size of an element's typed attributes; 0 for a class that does not say.
template <class T, class = void>
struct min_attribute_bytes : std::integral_constant<int, 0> {};
template <class T>
struct min_attribute_bytes<T, std::void_t<decltype(T::k_min_attribute_bytes)>>
    : std::integral_constant<int, T::k_min_attribute_bytes> {};

}  // namespace detail

template <class T>
void VORN_ElementList<T>::streamer(istream& istr) {
  clear();
  int32_t count = 0;
  *istr.getXDRistream() >> count;
  if (count > 0) {
    // The count comes from the file: it must fit the bytes left in the frame before anything
    // is made for it. A negative count reads as no element.
    istr.check_element_count(count, detail::min_attribute_bytes<T>::value);
    iterator element = add(count, -1).begin();
    for (int n = 0; n < count; ++n, ++element) istr.sequencer(*element);
  }
  istr.reset_sequencer();
}

template <class T>
void VORN_ElementList<T>::streamer(ostream& ostr) {
  if (m_size == 0) return;
  *ostr.getXDRostream() << int32_t(m_size);
  for (iterator element = begin(); element != end(); ++element)
    static_cast<streamable&>(*element).streamer(ostr);
}

template <class T>
void VORN_ElementLink<T>::streamer(istream& istr) {
  this->clear();
  T* element = &*this->add(1, -1).begin();
  static_cast<streamable*>(element)->streamer(istr);
}

template <class T>
void VORN_ElementLink<T>::streamer(ostream& ostr) {
  if (this->m_size != 0) static_cast<streamable&>(*this->begin()).streamer(ostr);
}

}  // namespace vorn_s

#endif  // VORN_S_LIST_HPP
