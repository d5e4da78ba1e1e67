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

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "vorn_s_base.hpp"
#include "vorn_s_stream.hpp"

// Element storage a pool side keeps for reuse is poisoned under AddressSanitizer (VORN_S_ASAN),
// so that a use of an element after the record's clear is still reported.
#ifdef VORN_S_ASAN
#include <sanitizer/asan_interface.h>
#endif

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
class VORN_ElementList;
template <class T>
class VORN_ElementLink;
template <class T>
class VORN_PoolSide;
class VORN_Pools;

namespace detail {

class view_base;

// Storage of one record's elements and pool nodes: a few large pieces, which the record keeps
// until it goes, carved in the order the record is filled. The record's clear, which destroys
// everything in it, starts the carving over at the first piece, so that each record is laid out
// afresh in reading order and refilling it asks the heap for nothing, however the shares of its
// pools shift from one record to the next; the heap does not grow and shrink around a record.
// Blocks given back between clears (elements deleted, nodes unlinked) are kept by size for the
// next blocks of that size, whatever their class. Used by the thread working on the record only,
// so it takes no lock; any thread may destroy it. Blocks not in use are poisoned under
// AddressSanitizer.
class record_storage {
 public:
  static constexpr std::size_t k_step = 8;
  // Larger elements go to the heap one by one: too rare to keep apart.
  static constexpr std::size_t k_largest = 1024;

  // The block an object of `size` bytes takes; blocks are aligned to k_step.
  static constexpr std::size_t block(std::size_t size) { return (size + k_step - 1) & ~(k_step - 1); }
  template <class U>
  static constexpr bool holds() {
    return block(sizeof(U)) <= k_largest && alignof(U) <= k_step;
  }

  record_storage() = default;
  record_storage(const record_storage&) = delete;
  record_storage& operator=(const record_storage&) = delete;
  ~record_storage();

  // A block of `bytes`, a multiple of k_step up to k_largest.
  void* take(std::size_t bytes) {
    void*& kept = m_kept[bytes / k_step];
    void* block = kept;
    if (block == nullptr) {
      if (static_cast<std::size_t>(m_end - m_next) < bytes) next_piece();
      block = m_next;
      m_next += bytes;
#ifdef VORN_S_ASAN
      ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
      return block;
    }
#ifdef VORN_S_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
    kept = *static_cast<void**>(block);
    return block;
  }
  void give(void* block, std::size_t bytes) noexcept {
    if (m_discarding) return;
    void*& kept = m_kept[bytes / k_step];
    *static_cast<void**>(block) = kept;
    kept = block;
#ifdef VORN_S_ASAN
    ASAN_POISON_MEMORY_REGION(block, bytes);
#endif
  }

  // Between the two, everything in the storage is being destroyed: blocks given back are
  // dropped, and then the carving starts over.
  void begin_discard() noexcept { m_discarding = true; }
  void end_discard() noexcept;

 private:
  struct piece {
    piece* next;
    std::size_t bytes;
  };
  static constexpr std::size_t k_piece_head = 16;  // blocks stay aligned after the head

  // Moves the carving on to the next piece, which is made when there is none.
  void next_piece();

  void* m_kept[k_largest / k_step + 1] = {};
  char* m_next = nullptr;  // the current piece's uncarved rest
  char* m_end = nullptr;
  piece* m_first = nullptr;
  piece* m_current = nullptr;
  bool m_discarding = false;
};

// The allocator of a record's pools: their nodes come from the record's storage, so that the
// nodes one pool gives back at the record's clear serve whichever pool grows in the next record.
// A default one (a pool outside a record) takes nodes from the heap.
template <class U>
class pool_allocator {
 public:
  using value_type = U;

  pool_allocator() noexcept = default;
  explicit pool_allocator(record_storage* storage) noexcept : m_storage(storage) {}
  template <class V>
  pool_allocator(const pool_allocator<V>& other) noexcept : m_storage(other.storage()) {}

  U* allocate(std::size_t n) {
    if (n == 1 && m_storage != nullptr && record_storage::holds<U>())
      return static_cast<U*>(m_storage->take(record_storage::block(sizeof(U))));
    return std::allocator<U>().allocate(n);
  }
  void deallocate(U* p, std::size_t n) noexcept {
    if (n == 1 && m_storage != nullptr && record_storage::holds<U>())
      m_storage->give(p, record_storage::block(sizeof(U)));
    else
      std::allocator<U>().deallocate(p, n);
  }

  record_storage* storage() const noexcept { return m_storage; }
  template <class V>
  bool operator==(const pool_allocator<V>& other) const noexcept {
    return m_storage == other.storage();
  }
  template <class V>
  bool operator!=(const pool_allocator<V>& other) const noexcept {
    return m_storage != other.storage();
  }

 private:
  record_storage* m_storage = nullptr;
};

// The part of a pool side that the record's clear works through.
struct pool_side_base {
  explicit pool_side_base(VORN_Pools& record_pools) : pools(&record_pools) {}
  pool_side_base(const pool_side_base&) = delete;
  pool_side_base& operator=(const pool_side_base&) = delete;

  // Moves the pool's parked views to its end; returns the storage its elements take.
  virtual std::size_t prepare_clear() noexcept = 0;
  // Destroys every element of the pool and empties the pool and its spares.
  virtual void dispose() noexcept = 0;

  VORN_Pools* pools;
  pool_side_base* next_used = nullptr;
  bool used = false;      // nodes were linked since the last clear of the record
  bool clearing = false;  // the record is being cleared: del only empties views

 protected:
  ~pool_side_base() = default;
};

}  // namespace detail

// The sides of one record's pools. Clearing the record goes pool by pool: every element is
// destroyed once, in its pool's order, instead of each parent deleting its children list by
// list; meanwhile the views on these pools (the parents' members) are only emptied.
class VORN_Pools {
 public:
  VORN_Pools() = default;
  VORN_Pools(const VORN_Pools&) = delete;
  VORN_Pools& operator=(const VORN_Pools&) = delete;

  detail::record_storage& storage() { return m_storage; }

  // Destroys every element of the record. Until end_clear, del on a view of these pools
  // empties the view without touching a node, so the root's own members are emptied by
  // deleting them in between.
  void begin_clear() noexcept {
    std::size_t bytes = 0;
    for (detail::pool_side_base* side = m_used; side != nullptr; side = side->next_used) {
      side->clearing = true;
      bytes += side->prepare_clear();
    }
    if (bytes != 0) detail::note_record_storage(bytes);  // an empty record tells nothing
    m_storage.begin_discard();
    for (detail::pool_side_base* side = m_used; side != nullptr; side = side->next_used) side->dispose();
    m_storage.end_discard();
  }
  void end_clear() noexcept {
    for (detail::pool_side_base* side = m_used; side != nullptr;) {
      detail::pool_side_base* next = side->next_used;
      side->clearing = false;
      side->used = false;
      side->next_used = nullptr;
      side = next;
    }
    m_used = nullptr;
  }

 private:
  friend class detail::view_base;
  void enlist(detail::pool_side_base* side) {
    side->used = true;
    side->next_used = m_used;
    m_used = side;
  }

  detail::pool_side_base* m_used = nullptr;  // the sides of the pools that hold nodes
  detail::record_storage m_storage;
};

namespace detail {

// The nodes of every pool: each holds its element's address as a VORN_Element*. One node type
// for every class, so that what links, unlinks and moves nodes (view_base) is compiled once, in
// the library, instead of once per element class; the views give each address back as a T.
using pool_nodes = std::list<VORN_Element*, pool_allocator<VORN_Element*>>;

}  // namespace detail

// A pool: the nodes of one class's elements in a record, each holding its element's address.
template <class T>
using VORN_PoolList = detail::pool_nodes;

namespace detail {

// What a record keeps beside a pool, whatever its class: the pool's spare nodes and its parked
// views (see view_base). VORN_PoolSide<T> adds what destroys the elements.
class pool_side_nodes : public pool_side_base {
 public:
  pool_side_nodes(VORN_Pools& record_pools, pool_nodes& pool);

 protected:
  // Views that outlive the record (copies) forget the side, so they never reach it. Virtual for
  // the sake of users' warnings alone: a side is only ever destroyed as a member of its record.
  virtual ~pool_side_nodes();

  // Moves every parked view to the pool's end, which takes it off the list.
  void unpark_all() noexcept;

  view_base* m_parked = nullptr;  // the first of the parked views, linked by m_next_parked

 private:
  friend class view_base;
  template <class T>
  friend class vorn_s::VORN_ElementList;
  template <class T>
  friend class vorn_s::VORN_PoolSide;

  pool_nodes* m_pool;
  pool_nodes m_spare;
};

// A view on a run of consecutive nodes of the root record's pool for one class, without the
// class: VORN_ElementList<T> (below) is this with the elements of T. A view owns nothing: nodes
// are linked and unlinked by insert and erase on behalf of a mutable view (one with a parent),
// and elements belong to that parent. Copies are immutable.
//
// Views made on a record's pool through its side (VORN_PoolSide) share that side: it keeps the
// pool's spare nodes, which insert links again before it takes new ones from the pool's
// allocator and to which erase hands the nodes it unlinks, and the pool's parked views.
//
// Parked views. An empty view keeps as its position the node before which its next elements
// go; after erase empties a view that is the node that followed its old run, which belongs to
// another view. Left alone, that position dangles once its owner unlinks the node, and falls
// inside the owner's run once the owner prepends to it. So every empty view whose position is
// a real node (not the pool's end) is "parked": it is linked into its side's list of parked
// views, and the two operations that can spoil a position move the parked views standing on it:
//   - erase moves every parked view standing on a node it is about to unlink onto the node
//     that follows the unlinked stretch (which is where the unlinking view's run continues);
//     a view moved onto the pool's end leaves the list, since that position never spoils;
//   - front insertion by a non-empty view moves the parked views standing on its old first
//     node onto its first new node, so that they stay in front of its run.
// Nothing else can spoil a position: nodes linked anywhere else leave every node in place and
// never come between a parked view and the run that follows it. Placement is unchanged: a
// parked view still inserts right before its position, so an emptied view refills where its
// old run stood, and a view parked at the pool's end appends behind whatever others appended.
// Only empty views are ever linked or moved; non-empty views and the append path of the
// readers (a fresh view stands at the pool's end, which never parks) do no parking work.
// Parked views leave the list when they are filled, moved to the pool's end or destroyed; a
// copy of a parked view (immutable, with the same position) is linked too. The list runs
// through the views themselves, so parking allocates nothing; it belongs to the record and is
// changed only by the thread working on the record, so it takes no lock. A side that goes
// away first unlinks its parked views, so a copy that outlives its record touches nothing.
// A view on a pool without a side is never parked: erase that empties it leaves it at the
// pool's end.
class view_base : public streamable {
 public:
  int size() const { return m_size; }
  bool empty() const { return m_size == 0; }

 protected:
  using node = pool_nodes::iterator;

  view_base() : streamable(), m_host_plist(nullptr), m_first_iter(), m_last_iter(), m_parent(nullptr), m_size(0) {}

  // The nodes from begin up to end, counted.
  view_base(pool_nodes* plist, node begin, node end, VORN_Element* parent);

  // The same on a pool kept by `side` (null: a pool without one); an empty range short of the
  // pool's end parks.
  view_base(pool_nodes* plist, node begin, node end, VORN_Element* parent, pool_side_nodes* side);

  // An empty view at the end of the pool that `side` keeps: a new member.
  view_base(pool_side_nodes& side, VORN_Element* parent)
      : streamable(),
        m_host_plist(side.m_pool),
        m_first_iter(side.m_pool->end()),
        m_last_iter(side.m_pool->end()),
        m_parent(parent),
        m_size(0),
        m_side(&side) {}

  // A run of `size` (at least one) nodes from first to last, which the caller has just linked:
  // nothing to count, and a non-empty view never parks.
  view_base(pool_nodes* plist, node first, node last, int size, VORN_Element* parent, pool_side_nodes* side)
      : streamable(),
        m_host_plist(plist),
        m_first_iter(first),
        m_last_iter(last),
        m_parent(parent),
        m_size(size),
        m_side(side) {}

  // Empty view at the pool's end (no pool: a default view).
  view_base(pool_nodes* plist, VORN_Element* parent) : view_base() {
    m_host_plist = plist;
    m_parent = parent;
    if (plist != nullptr) m_first_iter = m_last_iter = plist->end();
  }

  // Copies are immutable views of the same run; they do not follow later changes.
  view_base(const view_base& src)
      : streamable(),
        m_host_plist(src.m_host_plist),
        m_first_iter(src.m_first_iter),
        m_last_iter(src.m_last_iter),
        m_parent(nullptr),
        m_size(src.m_size),
        m_side(src.m_side) {
    if (src.m_parked) park();
  }

  // Assigning would either make a mutable alias or strip a member of its owner.
  view_base& operator=(const view_base&) = delete;

  ~view_base() override {
    if (m_parked) unpark();
  }

  [[noreturn]] static void refuse(const char* what);

  // Links count new null nodes into the run at the place start names and returns the first;
  // with count 0 or less links nothing and returns the node start names. On an empty view
  // start is not looked at; on a non-empty one it must lie in -(m_size + 1) to m_size.
  node insert_nodes(int start, int count);

  // Unlinks the nodes of count elements from index start, both already normalised and checked
  // against the run; returns the node that followed them.
  node unlink_run(long long start, long long count);

  // The stretch [from, to) that del(count, start) deletes; false for a range outside the run.
  bool run_of(int count, int start, node& from, node& to) const;

  // The stretch [first, end) of slice(count, start); false when it is empty.
  bool slice_run(int count, int start, node& first, node& end) const;

  // Walks the run with end() taken anew before each step, counting each position before it is
  // rendered: a run longer than m_size throws at the first position past it, with no text.
  std::string render(std::string (VORN_Element::*form)(int), int indent, const char* error) const;

  // Writes the element count and the bodies of the elements; nothing at all when empty.
  void write_elements(ostream& ostr) const;

  // The node of index `index` as operator() counts: 0 is the first, -1 the last, larger ones
  // from the first and smaller ones from the last, with no bound.
  node node_at(int index) const;

  pool_nodes* m_host_plist;
  node m_first_iter;
  node m_last_iter;
  VORN_Element* m_parent;
  int m_size;

  bool m_parked = false;               // linked into m_side's parked views
  pool_side_nodes* m_side = nullptr;   // the side of the pool, if it has one
  view_base* m_next_parked = nullptr;

 private:
  friend class pool_side_nodes;

  // Links count null nodes before position and returns the first: the side's spare nodes
  // first, new ones for the rest. Nothing is linked when the heap refuses.
  node link(node position, int count);

  // link for a side's pool without spare nodes: new nodes linked one by one, which for the
  // short lists that most records are made of costs less than linking a list of them; those
  // linked are unlinked again when the allocator refuses one.
  node link_new(node position, std::size_t wanted);

  // link for a side's pool in general: as many spare nodes as there are, then new ones, which
  // are made before anything is linked.
  node link_spares_and_new(node position, std::size_t wanted);

  // Unlinks [from, to), keeping the nodes as the side's spares.
  void unlink(node from, node to);

  void park() {
    m_next_parked = m_side->m_parked;
    m_side->m_parked = this;
    m_parked = true;
  }

  void unpark();

  // Moves the parked views standing on `from` onto `to`.
  void move_parked(node from, node to);

  // Moves the parked views standing on any node of [from, to) onto `to`, the node that follows
  // the stretch about to be unlinked.
  void move_parked_off(node from, node to);
};

}  // namespace detail

// A view on a run of consecutive nodes of the root record's pool for T (see detail::view_base,
// which does the linking and parking): what it adds makes, destroys, reads and renders elements
// of T.
template <class T>
class VORN_ElementList : public detail::view_base {
 public:
  // An iterator over the pool: one node (or the pool's end), freely crossing run borders.
  class iterator : public VORN_PoolList<T>::iterator {
    using base = typename VORN_PoolList<T>::iterator;

   public:
    iterator() : base() {}
    iterator(base it) : base(it) {}

    T& operator*() const { return *static_cast<T*>(base::operator*()); }
    T* operator->() const { return static_cast<T*>(base::operator*()); }

    // Steps stay iterators of the view: the pool's own would give each element as its base.
    iterator& operator++() {
      base::operator++();
      return *this;
    }
    iterator operator++(int) {
      iterator was(*this);
      base::operator++();
      return was;
    }
    iterator& operator--() {
      base::operator--();
      return *this;
    }
    iterator operator--(int) {
      iterator was(*this);
      base::operator--();
      return was;
    }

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

  VORN_ElementList(VORN_PoolList<T>* plist, typename VORN_PoolList<T>::iterator begin,
                   typename VORN_PoolList<T>::iterator end, VORN_Element* parent)
      : view_base(plist, begin, end, parent) {}

  // The same on the pool that `side` keeps.
  VORN_ElementList(VORN_PoolSide<T>& side, typename VORN_PoolList<T>::iterator begin,
                   typename VORN_PoolList<T>::iterator end, VORN_Element* parent)
      : view_base(side.m_pool, begin, end, parent, &side) {}

  // An empty view at the end of the pool that `side` keeps: a new member.
  VORN_ElementList(VORN_PoolSide<T>& side, VORN_Element* parent) : view_base(side, parent) {}

  // Copies are immutable views of the same run; they do not follow later changes.
  VORN_ElementList(const VORN_ElementList& src) : view_base(src) {}

  // Assigning would either make a mutable alias or strip a member of its owner.
  VORN_ElementList& operator=(const VORN_ElementList&) = delete;

  ~VORN_ElementList() override = default;

  // Reads the list's frame: the element count, then that many element bodies.
  void streamer(istream& istr) override;
  // Writes the element count and the bodies of the elements; nothing at all when empty.
  void streamer(ostream& ostr) override { write_elements(ostr); }

  T& front() const { return *begin(); }
  T& back() const { return *iterator(m_last_iter); }
  T& operator()() const { return *begin(); }

  // Index 0 is the first element, -1 the last; larger indexes count from the first, smaller
  // ones from the last.
  T& operator()(int index) const { return *iterator(node_at(index)); }

  iterator begin() const { return m_first_iter; }
  iterator end() const { return m_size != 0 ? iterator(m_last_iter) + 1 : iterator(m_last_iter); }

  // Makes count new elements under this list's parent at the place start names (-1 appends)
  // and returns an immutable view of exactly them: the run belongs to this list, so a change
  // of its length through the view would go unseen by this list. A count of 0 or less makes
  // nothing and returns an empty view at the pool's end.
  VORN_ElementList add(int count, int start);

  // Deletes count elements from index start (count -1: through the last; negative start:
  // from the end), their children with them, and unlinks their nodes. Kept small, so that the
  // common cases (nothing to delete, the record's clear) are taken inline.
  void del(int count, int start) {
    if (m_parent == nullptr) refuse("VORN_ElementList error - attempt to delete from immutable list");
    if (m_size == 0 || count == 0) return;
    if (m_side != nullptr && m_side->clearing) {
      // The record's clear destroys the elements pool by pool and recycles the nodes.
      m_first_iter = m_last_iter = m_host_plist->end();
      m_size = 0;
      return;
    }
    delete_run(count, start);
  }

  void clear() { del(-1, 0); }

  // Immutable view of count elements from index start, both taken as del takes them and
  // clipped to the run; an empty stretch gives an empty view at the pool's end.
  VORN_ElementList slice(int count, int start) const {
    node first, end;
    if (!slice_run(count, start, first, end)) return VORN_ElementList(m_host_plist, nullptr);
    return VORN_ElementList(m_host_plist, first, end, nullptr);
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
  friend class VORN_ElementLink<T>;
  friend class VORN_PoolSide<T>;
  using pool_iterator = typename VORN_PoolList<T>::iterator;

  VORN_ElementList() = default;

  VORN_ElementList(VORN_PoolList<T>* plist, pool_iterator begin, pool_iterator end, VORN_Element* parent,
                   detail::pool_side_nodes* side)
      : view_base(plist, begin, end, parent, side) {}

  VORN_ElementList(VORN_PoolList<T>* plist, pool_iterator first, pool_iterator last, int size,
                   VORN_Element* parent, detail::pool_side_nodes* side)
      : view_base(plist, first, last, size, parent, side) {}

  VORN_ElementList(VORN_PoolList<T>* plist, VORN_Element* parent) : view_base(plist, parent) {}

  // A new element under this view's parent, in its record's storage when the pool has a side.
  T* make() {
    if (m_side == nullptr || !VORN_PoolSide<T>::k_stored) return new T(m_parent);
    detail::record_storage& storage = m_side->pools->storage();
    void* block = storage.take(VORN_PoolSide<T>::k_block);
    try {
      return new (block) T(m_parent);
    } catch (...) {
      storage.give(block, VORN_PoolSide<T>::k_block);
      throw;
    }
  }

  // del on a non-empty run outside the record's clear: checks the range, deletes the elements
  // (their children with them) and unlinks their nodes.
  void delete_run(int count, int start);

 protected:
  // The range operations under add and del, open to the views derived from this one.

  // Links count new null nodes into the run at the place start names and returns the first
  // (see view_base::insert_nodes).
  iterator insert(int start, int count) { return insert_nodes(start, count); }

  // Unlinks the nodes of count elements from index start (normalised as del does) after del
  // has deleted their elements; returns the node that followed them. A range outside the run
  // ends the process with the assertion's report, which names this function and T.
  iterator erase(int start_arg, int count_arg);
};

// The larger members stand outside the class: a file that only uses the views of the generated
// classes calls the library's copies of them instead of compiling its own.

template <class T>
VORN_ElementList<T> VORN_ElementList<T>::add(int count, int start) {
  if (m_parent == nullptr) refuse("VORN_ElementList error - attempt to add to immutable list");
  if (count <= 0)
    return VORN_ElementList(m_host_plist, m_host_plist->end(), m_host_plist->end(), nullptr, m_side);
  const node first = insert_nodes(start, count);
  node at = first;
  node last = at;
  for (int n = 0; n < count; ++n, ++at) {
    last = at;
    *at = make();
  }
  return VORN_ElementList(m_host_plist, first, last, count, nullptr, m_side);
}

template <class T>
typename VORN_ElementList<T>::iterator VORN_ElementList<T>::erase(int start_arg, int count_arg) {
  long long start = start_arg;
  long long count = count_arg;
  if (start < 0)
    start += m_size;
  else if (start >= m_size)
    start = m_size;
  if (count == -1) count = m_size - start;
  VORN_S_ALWAYS_ASSERT(start >= 0 && count > 0 && start + count <= m_size);
  return unlink_run(start, count);
}

template <class T>
void VORN_ElementList<T>::delete_run(int count, int start) {
  node from, to;
  if (!run_of(count, start, from, to)) {
    erase(start, count);  // reports the bad range and ends the process
    return;
  }
  for (node it = from; it != to; ++it) {
    if (*it == nullptr) continue;
    T* element = static_cast<T*>(*it);
    if (m_side != nullptr)
      static_cast<VORN_PoolSide<T>*>(m_side)->destroy(element);
    else
      delete element;
  }
  erase(start, count);
}

namespace detail {

// Whether the record's clear may leave an element of T undestroyed: the generated classes that
// own nothing outside the record's storage say so; any other class is destroyed.
template <class T, class = void>
struct cleared_in_place : std::false_type {};
template <class T>
struct cleared_in_place<T, std::void_t<decltype(T::k_cleared_in_place)>>
    : std::integral_constant<bool, T::k_cleared_in_place> {};

}  // namespace detail

// What a record keeps beside its pool for T: the pool's spare nodes, its parked views, and its
// part in clearing the whole record. Used by the thread working on the record only.
template <class T>
class VORN_PoolSide : public detail::pool_side_nodes {
 public:
  VORN_PoolSide(VORN_Pools& record_pools, VORN_PoolList<T>& pool);
  ~VORN_PoolSide() override;

 private:
  friend class VORN_ElementList<T>;

  // Elements of the pool's views live in the record's storage, unless they are too large for it.
  static constexpr std::size_t k_block = detail::record_storage::block(sizeof(T));
  static constexpr bool k_stored = detail::record_storage::holds<T>();

  // Destroys an element that a view of this pool made. Only the pool's own views make a T (its
  // constructor is private to the list), so every element is exactly a T and its destructor
  // needs no virtual call.
  void destroy(T* element) noexcept {
    if (!k_stored) {
      delete element;
      return;
    }
    element->T::~T();
    pools->storage().give(element, k_block);
  }

  std::size_t prepare_clear() noexcept override {
    unpark_all();
    // What the thread's element reserve is to keep for the next record: the elements that the
    // record's storage does not take.
    return k_stored ? 0 : m_pool->size() * k_block;
  }

  // Runs while the record's storage is discarded: the elements and nodes need no giving back,
  // and elements that own nothing beyond it need no destroying either.
  void dispose() noexcept override {
    if (!k_stored || !detail::cleared_in_place<T>::value)
      for (VORN_Element* element : *m_pool)
        if (element != nullptr) destroy(static_cast<T*>(element));
    m_pool->clear();
    m_spare.clear();
  }
};

// Out of the class body, so that a record's constructor and destructor call them instead of
// expanding them once per pool.
template <class T>
VORN_PoolSide<T>::VORN_PoolSide(VORN_Pools& record_pools, VORN_PoolList<T>& pool)
    : pool_side_nodes(record_pools, pool) {}
template <class T>
VORN_PoolSide<T>::~VORN_PoolSide() = default;

namespace detail {

// A record's pool for T, its nodes in the record's storage. Its constructor and destructor are
// compiled once per class, beside the class, so that the record's own constructor and
// destructor call them instead of compiling the list's members for every class.
template <class T>
class element_pool : public VORN_PoolList<T> {
 public:
  explicit element_pool(VORN_Pools& record_pools);
  ~element_pool();
};

template <class T>
element_pool<T>::element_pool(VORN_Pools& record_pools)
    : VORN_PoolList<T>(pool_allocator<VORN_Element*>(&record_pools.storage())) {}
template <class T>
element_pool<T>::~element_pool() = default;

}  // namespace detail

// A list for a child that occurs at most once; it differs from the list only in streaming and
// in its text forms, which render its first element alone.
template <class T>
class VORN_ElementLink : public VORN_ElementList<T> {
 public:
  VORN_ElementLink(VORN_PoolList<T>* plist, typename VORN_PoolList<T>::iterator begin,
                   typename VORN_PoolList<T>::iterator end, VORN_Element* parent)
      : VORN_ElementList<T>(plist, begin, end, parent) {}
  VORN_ElementLink(VORN_PoolSide<T>& side, typename VORN_PoolList<T>::iterator begin,
                   typename VORN_PoolList<T>::iterator end, VORN_Element* parent)
      : VORN_ElementList<T>(side, begin, end, parent) {}
  VORN_ElementLink(VORN_PoolSide<T>& side, VORN_Element* parent) : VORN_ElementList<T>(side, parent) {}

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

// The pools' one list type is compiled in the library, not in every file that uses a view.
extern template class std::list<vorn_s::VORN_Element*, vorn_s::detail::pool_allocator<vorn_s::VORN_Element*>>;

#endif  // VORN_S_LIST_HPP
