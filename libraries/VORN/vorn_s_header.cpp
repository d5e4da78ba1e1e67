// Header matching and sequenced reading: a file's header is matched once against the compiled
// template document into a codon tree, and records written under another version of it are
// decoded through the sequencer, which routes each child frame by that tree.
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "vorn_s_stream_impl.hpp"

namespace vorn_s {

using namespace detail;

namespace {

// Columns of '<' beyond this all count as one deep level (see getTag).
constexpr size_t k_level_scan = 4096;

// A file tag `a` matches a compiled tag `b` when they are equal, when both are root tags, or when
// they differ only in the blanks and slashes where they first differ (" />" against "/>" or ">").
int tags_match(const std::string& a, const std::string& b) {
  if (a == b) return 1;
  if (a.compare(0, 6, "<VORN ") == 0 && b.compare(0, 6, "<VORN ") == 0) return 1;
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  size_t ia = i, ib = i;
  while (ia < a.size() && a[ia] == ' ') ++ia;
  while (ia < a.size() && a[ia] == '/') ++ia;
  while (ib < b.size() && b[ib] == ' ') ++ib;
  while (ib < b.size() && b[ib] == '/') ++ib;
  return a.compare(ia, std::string::npos, b, ib, std::string::npos) == 0 ? 1 : 0;
}

}  // namespace

bool detail::same_tree(const chromosome& a, const chromosome& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].m_order != b[i].m_order || a[i].m_tagname != b[i].m_tagname ||
        !same_tree(a[i].m_sequence, b[i].m_sequence))
      return false;
  return true;
}

// ------------------------------------------------------------------------------------------------
// Sequenced reading
//
// A file may be written under another version of the template document, so a reader cannot
// take an element's child frames in the compiled order. An element's streamer, run with
// m_sequencing set, reads its typed attributes and then only offers its child containers: each
// `*this >> container` is queued on the current codon's m_target, in compiled order. Once the
// streamer returns, the sequencer walks the codons of the file's header for that element, in the
// file's order, and reads each child frame into the container its m_order names, or into a
// do-nothing target when the compiled element has no such child. A list streamer reads its
// elements itself (each through the sequencer) and clears the flag, so nothing is queued for it.

// The private data of a thread that calls back from a streamer: handed down by the record being
// read, looked up only for a read that did not start at a record.
inline istream::thread_private_data* istream::reading_thread() {
  const current_record& r = t_record;
  if (__builtin_expect(r.stream == this, 1)) return static_cast<thread_private_data*>(r.data);
  return lookup_private_data();
}

istream& istream::operator>>(streamable& object) {
  read_frame(reading_thread(), object);
  return *this;
}

void istream::read_frame(thread_private_data* pd, streamable& object) {
  if (pd->m_sequencing) {
    pd->m_codon->m_target.push_back(&object);
    return;
  }
  // The frame is bounded by its enclosing one; whatever the contents read, the read position
  // ends at the frame's end, so the bytes of unknown children are skipped.
  istreambuffer& sb = *pd->m_sbuf;
  const std::streamoff parent_end = std::streamoff(sb.tellg()) + sb.remaining();
  int32_t size = 0;
  *pd->m_xstr >> size;
  if (sb.overrun()) throw std::runtime_error(k_data_overrun);
  if (size > 0) {
    const std::streamoff start = sb.tellg();
    if (size > parent_end - start) throw std::runtime_error(k_frame_overrun);
    sb.limit(start + size);
    sequence(pd, object);
    if (pd->m_sbuf->overrun()) throw std::runtime_error(k_data_overrun);
    sb.limit(parent_end);
    sb.seekg(start + size);
  }
}

void istream::sequencer(streamable& object) { sequence(reading_thread(), object); }

void istream::sequence(thread_private_data* pd, streamable& object) {
  pd->m_sequencing = 1;
  pd->m_codon->m_target.clear();
  object.streamer(*this);
  if (!pd->m_sequencing) return;  // a list, which has read its elements itself
  pd->m_sequencing = 0;
  codon* gene = pd->m_codon;
  // Order 0 stands for the do-nothing target; order n for the n-th container offered.
  streamable null_streamable;
  for (codon& child : gene->m_sequence) {
    if (size_t(child.m_order) > gene->m_target.size())
      throw std::runtime_error("vorn_s::istream::sequencer error - element offers fewer containers than its tag has children!");
    pd->m_codon = &child;
    read_frame(pd, child.m_order == 0 ? null_streamable : *gene->m_target[size_t(child.m_order) - 1]);
  }
  pd->m_codon = gene;
}

void istream::reset_sequencer() { reading_thread()->m_sequencing = 0; }

void istream::check_element_count(int count, int attribute_bytes) {
  if (count <= 0) return;
  thread_private_data* pd = reading_thread();
  const int64_t smallest = int64_t(attribute_bytes) + 4 * int64_t(pd->m_codon->m_sequence.size());
  if (smallest > 0) {
    if (count > pd->m_sbuf->remaining() / smallest) throw std::runtime_error(k_count_overrun);
  } else {
    if (count > pd->m_empty_budget) throw std::runtime_error(k_empty_overrun);
    pd->m_empty_budget -= count;
  }
}

// ---- Header matching

int istream::getTag(const std::string& src, int start, std::string& tag, int& level) {
  tag.clear();
  const size_t lt = src.find('<', size_t(start));
  if (lt == std::string::npos) {
    level = -1;
    return int(src.size());
  }
  // Levels are only ever compared with small ones (matched ancestors, compiled tags), so every
  // column beyond the scan counts as one deep level; this keeps long lines linear.
  const size_t low = lt > k_level_scan ? lt - k_level_scan : 0;
  size_t line_start = low;
  bool found = low == 0;
  if (const void* feed = memrchr(src.data() + low, '\n', lt - low)) {
    line_start = size_t(static_cast<const char*>(feed) - src.data()) + 1;
    found = true;
  }
  level = found ? int((lt - line_start) / 2) : int(k_level_scan / 2);
  int quotes = 0;
  for (size_t i = lt; i < src.size(); ++i) {
    const char ch = src[i];
    tag.push_back(ch);
    if (ch == '"')
      ++quotes;
    else if (ch == '>' && quotes % 2 == 0)
      return int(i + 2);
  }
  std::ostringstream msg;
  msg << "vorn_s::istream::getTag" << " error - bad header format" << '\n'
      << "   tag " << tag << " at position " << start << '\n';
  throw std::runtime_error(msg.str());
}

int istream::getEndTag(const std::string& src, int start, const std::string& tag) {
  if (tag.size() >= 2 && tag.compare(tag.size() - 2, 2, "/>") == 0)
    return int(src.find(tag, size_t(start)) + tag.size() + 1);
  const std::string etag = "</" + tag_name(tag) + ">";
  size_t hit = src.find(etag, size_t(start));
  size_t from = size_t(start);
  while (hit != std::string::npos) {
    const size_t open = src.find('"', from);
    if (open == std::string::npos || open > hit) break;
    const size_t close = src.find('"', open + 1);
    if (close == std::string::npos) {
      hit = std::string::npos;
      break;
    }
    if (hit < close) hit = src.find(etag, close + 1);
    from = close + 1;
  }
  if (hit == std::string::npos) {
    std::ostringstream msg;
    msg << "vorn_s::istream::getEndTag" << " error - bad header format" << '\n'
        << "   tag " << tag << " at position " << start << '\n'
        << "   end tag " << etag << " not found." << '\n';
    throw std::runtime_error(msg.str());
  }
  return int(hit + etag.size() + 1);
}

void istream::collide(const std::string& itag, const std::string& rtag) {
  const std::string name = tag_name(itag);
  const std::string errmsg = "vorn_s::istream::collide warning:\ntag " + name +
                             " in input file does not match c++ header vorn_s\n  input file: " + itag +
                             "\n  c++ header: " + rtag + "\n  === Tag " + name +
                             " will be ignored, rebuild to cure the problem ===";
  if (name == "VORN") throw std::runtime_error(errmsg);
  std::cerr << errmsg << std::endl;
  m_header_warnings.push_back(errmsg);
}

// The compiled children of the template's elements, each walked at most once however many of the
// file's elements are matched against them: a search from the first compiled child for every
// file child would cost the compiled element's whole text per file child.
struct istream::compiled_children {
  struct child {
    std::string tag;
    int search;  // where the search that found this child began
  };
  // The children of one compiled element as far as a search has walked them: the run of tags
  // at the level of the first, which ends at the first tag of another level.
  struct run {
    int level = -1;  // of the first child; -1 when no tag follows the element's own
    bool ended = false;
    std::vector<child> seen;
    std::unordered_map<std::string, int> first;  // name -> index in seen of its first child
  };
  std::unordered_map<int, run> runs;  // by the position at which the element's search began

  run& start(istream& is, const std::string& ref, int p_ref, int p2_ref) {
    auto made = runs.emplace(p_ref, run());
    run& r = made.first->second;
    if (!made.second) return r;
    std::string tag;
    is.getTag(ref, p2_ref, tag, r.level);
    if (r.level < 0) {
      r.ended = true;
      return r;
    }
    r.first.emplace(tag_name(tag), 0);
    r.seen.push_back(child{std::move(tag), p2_ref});
    return r;
  }

  // Index in r.seen of the first compiled child named `name`, -1 when the run has none.
  int find(istream& is, const std::string& ref, run& r, const std::string& name) {
    const auto known = r.first.find(name);
    if (known != r.first.end()) return known->second;
    while (!r.ended) {
      const int search = is.getEndTag(ref, r.seen.back().search, r.seen.back().tag);
      std::string tag;
      int level = 0;
      is.getTag(ref, search, tag, level);
      if (level != r.level) {
        r.ended = true;
        break;
      }
      const int index = int(r.seen.size());
      const bool fresh = r.first.emplace(tag_name(tag), index).second;
      r.seen.push_back(child{std::move(tag), search});
      if (fresh && tag_name(r.seen.back().tag) == name) return index;
    }
    return -1;
  }
};

namespace {

// A codon's move may throw (its deque allocates), so a growing vector would copy the codons with
// their whole subtrees; growing it here by moves keeps each codon where it was built.
codon& append_codon(chromosome& sequence) {
  if (sequence.size() == sequence.capacity()) {
    chromosome grown;
    grown.reserve(sequence.empty() ? 4 : 2 * sequence.size());
    for (codon& c : sequence) grown.push_back(std::move(c));
    sequence.swap(grown);
  }
  sequence.emplace_back();
  return sequence.back();
}

}  // namespace

// The compiled document matched against itself, once per process.
const chromosome& istream::compiled_tree() {
  static const chromosome compiled = synthesize(detail::compiled_document(), 0, detail::compiled_document(), 0);
  return compiled;
}

// The file's tree, for a thread about to read the general way.
const chromosome& istream::file_tree(thread_private_data* pd) {
  auto make = [this] {
    if (!m_tree_deferred) return;
    m_file_tree = compiled_tree();
    m_tree_deferred = false;
  };
  if (pd->m_mutex_lock != 0)
    make();
  else
    detail::locked(m_streambuf_mutex, make);
  return m_file_tree;
}

chromosome istream::synthesize(const std::string& src, int p_src, const std::string& ref, int p_ref) {
  compiled_children known;
  return synthesize(src, p_src, ref, p_ref, known);
}

chromosome istream::synthesize(const std::string& src, int p_src, const std::string& ref, int p_ref,
                               compiled_children& known) {
  chromosome result;
  std::string stag, rtag;
  int slevel = 0, rlevel = 0;
  int p2_src = getTag(src, p_src, stag, slevel);
  const int p2_ref = getTag(ref, p_ref, rtag, rlevel);
  if (tag_name(stag) != tag_name(rtag))
    throw std::runtime_error("vorn_s::istream::synthesize error - matching algorithm error #2");
  if (!tags_match(stag, rtag)) {
    collide(stag, rtag);
    return result;
  }
  std::string s2tag;
  int s2level = 0;
  getTag(src, p2_src, s2tag, s2level);
  compiled_children::run* children = nullptr;
  while (s2level > slevel) {
    codon& gene = append_codon(result);
    const std::string s2tagname = tag_name(s2tag);
    if (!children) children = &known.start(*this, ref, p_ref, p2_ref);
    // Only a file child at the level of the compiled children is searched for among them.
    const int index = s2level == children->level ? known.find(*this, ref, *children, s2tagname) : -1;
    if (index >= 0) {
      const compiled_children::child& r2 = children->seen[size_t(index)];
      if (tags_match(s2tag, r2.tag)) {
        gene.m_order = index + 1;
        gene.m_sequence = synthesize(src, p2_src, ref, r2.search, known);
      } else {
        collide(s2tag, r2.tag);
      }
    }
    gene.m_tagname = s2tagname;
    p2_src = getEndTag(src, p2_src, s2tag);
    getTag(src, p2_src, s2tag, s2level);
  }
  return result;
}

}  // namespace vorn_s
