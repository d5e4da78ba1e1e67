// Writes the seeds and dictionaries of the record-stream fuzz targets into a fuzz source tree:
//
//   make_seeds <fuzz directory>      corpus/<target>/<seed> and <target>.dict
//
// The records come from the test kit, which fills every element class; values come from fixed
// generator seeds, so writing the seeds again gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn_s.hpp"
#include "vorn_s_testkit.hpp"

namespace {

using vorn_s::VORN;
using Writer = std::function<void(vorn_s::ostream&)>;

const std::string& header() {
  static const std::string h = VORN::DocumentString();
  return h;
}

// A whole data file as the writer makes it.
std::string file_of(const Writer& write) {
  std::ostringstream out;
  {
    vorn_s::ostream os(out);
    write(os);
  }
  if (!out) throw std::runtime_error("seed writer: the stream failed");
  return out.str();
}

std::string items_of(const Writer& write) { return file_of(write).substr(header().size()); }

// Every list 1 to `most` elements long, every link filled, down to the leaves.
void fill(VORN& record, uint64_t seed, bool plain, int most) {
  record.deleteGeometrys(-1, 0);
  record.deletePhysicsEvents(-1, 0);
  vorn_s::testkit::Values values(seed, plain);
  vorn_s::testkit::populate(record, values, most);
}

// A full record whose first reaction's first vertex has `products` products, the K+ (if any) at
// `kaon`; the filter keeps such a record.
void fill_kaon(VORN& record, uint64_t seed, int products, int kaon) {
  fill(record, seed, true, 1);
  vorn_s::VertexList vertices = record.getReactions()(0).getVertices();
  vertices(0).deleteProducts(-1, 0);
  vorn_s::ProductList added = vertices(0).addProducts(products, -1);
  vorn_s::testkit::Values values(seed + 1, true);
  for (int i = 0; i < added.size(); ++i) {
    added(i).setType(i == kaon ? KPlus : KMinus);
    added(i).setId(i + 1);
    added(i).addMomenta(1, -1)(0).setE(values.real());
  }
}

Writer records(const std::vector<uint64_t>& seeds, bool plain, int most) {
  return [=](vorn_s::ostream& os) {
    for (uint64_t s : seeds) {
      VORN record;
      fill(record, s, plain, most);
      os << record;
    }
  };
}

// Each step changes the stream's modes and then writes one full record, or one without its hit
// and reconstruction views when `small`.
struct Mode {
  int compression;
  int integrity;
};
Writer in_modes(const std::vector<Mode>& steps, uint64_t seed, bool small = false) {
  return [=](vorn_s::ostream& os) {
    uint64_t s = seed;
    for (const Mode& m : steps) {
      os.setCompression(m.compression);
      os.setIntegrityChecks(m.integrity);
      VORN record;
      fill(record, s++, true, 1);
      if (small) {
        record.getPhysicsEvent(0).deleteHitViews(-1, 0);
        record.getPhysicsEvent(0).deleteReconViews(-1, 0);
      }
      os << record;
    }
  };
}

Writer kaons(const std::vector<std::pair<int, int>>& shapes, uint64_t seed) {
  return [=](vorn_s::ostream& os) {
    uint64_t s = seed;
    for (const auto& shape : shapes) {
      VORN record;
      fill_kaon(record, s++, shape.first, shape.second);
      os << record;
    }
  };
}

// Small records, each of one branch of a full record: a fuzzer mutates them faster, and together
// they hold every element class too. The hit view has one record per child class.
using HitViewDelete = void (vorn_s::HitView::*)(int, int);
const HitViewDelete k_hit_view_children[] = {
    &vorn_s::HitView::deleteCentralDCs,      &vorn_s::HitView::deleteForwardDCs,
    &vorn_s::HitView::deleteStartCntrs,      &vorn_s::HitView::deleteBarrelEMcals,
    &vorn_s::HitView::deleteGapEMcals,       &vorn_s::HitView::deleteCerenkovs,
    &vorn_s::HitView::deleteRICHs,           &vorn_s::HitView::deleteDIRCs,
    &vorn_s::HitView::deleteForwardTOFs,     &vorn_s::HitView::deleteForwardEMcals,
    &vorn_s::HitView::deleteComptonEMcals,   &vorn_s::HitView::deleteUpstreamEMvetos,
    &vorn_s::HitView::deleteTaggers,         &vorn_s::HitView::deletePairSpectrometerFines,
    &vorn_s::HitView::deletePairSpectrometerCoarses, &vorn_s::HitView::deleteTripletPolarimeters,
    &vorn_s::HitView::deleteMcTrajectorys,   &vorn_s::HitView::deleteRFtimes,
    &vorn_s::HitView::deleteForwardMWPCs,
};
constexpr int k_hit_view_child_count = sizeof k_hit_view_children / sizeof k_hit_view_children[0];

// Branch -1: the event's text lists and the geometry; -2: the reactions; -3: the reconstruction
// view; 0 and up: that child of the hit view.
Writer branch(int which, uint64_t seed) {
  return [=](vorn_s::ostream& os) {
    VORN record;
    fill(record, seed, true, 2);
    vorn_s::PhysicsEventList events = record.getPhysicsEvents();
    for (int i = 0; i < events.size(); ++i) {
      vorn_s::PhysicsEvent& e = events(i);
      if (which != -1) {
        e.deleteDataVersionStrings(-1, 0);
        e.deleteTulmContexts(-1, 0);
      }
      if (which != -2) e.deleteReactions(-1, 0);
      if (which != -3) e.deleteReconViews(-1, 0);
      if (which < 0) {
        e.deleteHitViews(-1, 0);
        continue;
      }
      vorn_s::HitView& view = e.getHitView();
      for (int k = 0; k < k_hit_view_child_count; ++k)
        if (k != which) (view.*k_hit_view_children[k])(-1, 0);
    }
    if (which != -1) record.deleteGeometrys(-1, 0);
    os << record;
  };
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::runtime_error("seed writer: cannot write " + path);
}

// A dictionary entry: printable ASCII as is, quotes, backslashes and the rest as \xNN.
std::string entry(const std::string& bytes) {
  std::string s = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      s += char(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s + "\"";
}

void write_dict(const std::string& path, const std::string& about, const std::vector<std::string>& words) {
  std::ostringstream out;
  out << "# " << about << " (written by make_seeds)\n";
  std::set<std::string> seen;
  for (const std::string& w : words)
    if (seen.insert(w).second) out << entry(w) << "\n";
  write(path, out.str());
}

std::string word(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xFF));
  return s;
}

// The words a data file is made of: status tokens of every mode, the empty item, small counts
// and sizes.
std::vector<std::string> stream_words() {
  std::vector<std::string> words;
  for (int cmp : {vorn_s::k_no_compression, vorn_s::k_z_compression, vorn_s::k_bz2_compression})
    for (int crc : {vorn_s::k_no_integrity, vorn_s::k_crc32_integrity})
      for (int pos : {0, vorn_s::k_can_reposition})
        words.push_back(word(1) + word(8) + word(0) + word(uint32_t(cmp | crc | pos)));
  for (uint32_t v : {0u, 1u, 2u, 4u, 8u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) words.push_back(word(v));
  words.push_back("BZh9");
  words.push_back("\x78\x9C");
  return words;
}

// The pieces of the template document: each tag's opening and closing text, the attribute
// names and the values of its attributes.
std::vector<std::string> header_words() {
  std::vector<std::string> words;
  const std::string& h = header();
  for (size_t lt = h.find('<'); lt != std::string::npos; lt = h.find('<', lt + 1)) {
    if (h.compare(lt, 2, "</") == 0) {
      words.push_back(h.substr(lt, h.find('>', lt) - lt + 1));
      continue;
    }
    const size_t gt = h.find('>', lt);
    const std::string tag = h.substr(lt, gt - lt + 1);
    const size_t blank = tag.find_first_of(" />");
    const std::string name = tag.substr(1, blank - 1);
    words.push_back("<" + name);
    words.push_back("</" + name + ">");
    for (size_t eq = tag.find("=\""); eq != std::string::npos; eq = tag.find("=\"", eq + 2)) {
      const size_t start = tag.rfind(' ', eq) + 1;
      const size_t close = tag.find('"', eq + 2);
      words.push_back(tag.substr(start, eq + 2 - start));
      words.push_back(tag.substr(eq, close - eq + 1));
    }
  }
  for (const char* w : {" />", "/>", ">\n", "\n</VORN>\n", "  "}) words.push_back(w);
  return words;
}

// Headers that differ from the compiled one the ways another schema version's may.
std::vector<std::pair<std::string, std::string>> header_variants() {
  const std::string& h = header();
  auto replaced = [&](const std::string& from, const std::string& to) {
    const size_t at = h.find(from);
    if (at == std::string::npos) throw std::runtime_error("seed writer: no " + from + " in the header");
    return h.substr(0, at) + to + h.substr(at + from.size());
  };
  // The text of the first element of that name, from its line's start to the end of its end tag.
  auto element = [&](const std::string& name) {
    const size_t lt = h.find("<" + name + " ");
    const size_t line = h.rfind('\n', lt) + 1;
    const size_t self = h.find("/>", lt);
    const size_t gt = h.find('>', lt);
    const size_t end = self + 1 == gt ? gt : h.find("</" + name + ">", lt) + name.size() + 2;
    return h.substr(line, end + 1 - line + 1);
  };
  const std::string vertex = element("vertex");
  const std::string origin = element("origin");
  const std::string vertex_leaf = vertex.substr(0, vertex.find('>')) + " />\n";
  std::vector<std::pair<std::string, std::string>> v;
  v.emplace_back("compiled", h);
  v.emplace_back("without_vertex", replaced(vertex, ""));
  v.emplace_back("vertex_leaf", replaced(vertex, vertex_leaf));
  std::string origin_first = vertex;
  origin_first.erase(origin_first.find(origin), origin.size());
  origin_first.insert(origin_first.find('\n') + 1, origin);
  v.emplace_back("origin_first", replaced(vertex, origin_first));
  v.emplace_back("unknown_child",
                 replaced(origin, origin + origin.substr(0, origin.find('<')) + "<spare level=\"int\" />\n"));
  v.emplace_back("retyped_attribute", replaced("weight=\"float\"", "weight=\"int\""));
  v.emplace_back("extra_attribute", replaced("<origin ", "<origin extra=\"float\" "));
  v.emplace_back("quoted_markup", replaced("md5smear=\"string\"", "md5smear=\"a </geometry> b\""));
  v.emplace_back("other_version", replaced("version=\"1.0\"", "version=\"2.0\""));
  return v;
}

// Inputs of fuzz_writers (see fuzz_writers.cpp): a first byte of writers, turns, readers and
// chunk size, then one byte per step, a writer's number over its setting change or record.
enum Act { plain_mode, zlib_mode, bzip2_mode, crc_off, crc_on, record_shape };
std::string step(int writer, int act) { return std::string(1, char(writer << 5 | act)); }
std::string script(int writers, bool turns, int readers, int chunk, const std::string& steps) {
  return step(0, (writers - 1) | (turns ? 4 : 0) | (readers - 2) << 3 | chunk << 5) + steps;
}
// `count` records, the writers in turn from `first`, shapes varying.
std::string records_by(int writers, int count, int first = 0) {
  std::string s;
  for (int i = 0; i < count; ++i) s += step((first + i) % writers, record_shape + (i * 5) % 27);
  return s;
}

std::vector<std::pair<std::string, std::string>> writer_scripts() {
  std::string every;
  const int changes[] = {zlib_mode, crc_on, plain_mode, bzip2_mode, crc_off, zlib_mode, plain_mode};
  for (int i = 0; i < 14; ++i) every += step(i % 3, record_shape + i % 8) + step(0, changes[i % 7]);
  return {
      {"crc_in_zlib", script(2, true, 2, 1,
                             step(0, zlib_mode) + records_by(2, 8) + step(0, crc_on) + records_by(2, 8) +
                                 step(1, crc_off) + records_by(2, 8))},
      {"zlib_bzip2_zlib_at_once", script(4, false, 4, 3,
                                         step(0, zlib_mode) + records_by(4, 12, 1) + step(0, bzip2_mode) +
                                             records_by(4, 12, 1) + step(2, zlib_mode) + records_by(4, 12))},
      {"change_after_every_record", script(3, true, 3, 0, every)},
      {"bzip2_to_plain_at_once", script(2, false, 2, 2,
                                        step(0, crc_on) + step(0, bzip2_mode) + records_by(2, 10) +
                                            step(1, record_shape + 26) + step(1, plain_mode) + records_by(2, 10))},
      {"tokens_first", script(4, true, 4, 4,
                              step(0, zlib_mode) + step(1, plain_mode) + step(2, bzip2_mode) + step(3, crc_on) +
                                  records_by(4, 8) + step(3, zlib_mode) + step(2, crc_off) + records_by(4, 8))},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <fuzz directory>\n";
    return 2;
  }
  const std::string dir = argv[1];
  try {
    const Writer mixed = in_modes({{vorn_s::k_no_compression, vorn_s::k_no_integrity},
                                   {vorn_s::k_z_compression, vorn_s::k_crc32_integrity},
                                   {vorn_s::k_bz2_compression, vorn_s::k_no_integrity},
                                   {vorn_s::k_no_compression, vorn_s::k_crc32_integrity}},
                                  40, true);
    const std::vector<std::pair<std::string, Writer>> streams = {
        {"every_class", records({1}, true, 1)},
        {"every_class_twice", records({2}, true, 2)},
        {"every_class_any_values", records({3}, false, 1)},
        {"every_class_crc32", in_modes({{vorn_s::k_no_compression, vorn_s::k_crc32_integrity}}, 10)},
        {"every_class_zlib", in_modes({{vorn_s::k_z_compression, vorn_s::k_no_integrity}}, 20)},
        {"every_class_bzip2", in_modes({{vorn_s::k_bz2_compression, vorn_s::k_crc32_integrity}}, 30)},
        {"mode_changes", mixed},
    };
    for (const auto& [name, writer] : streams) {
      write(dir + "/corpus/fuzz_istream/" + name, items_of(writer));
      write(dir + "/corpus/fuzz_file/" + name, file_of(writer));
    }

    for (int which = -3; which < k_hit_view_child_count; ++which) {
      const std::string name = which == -1   ? "text_and_geometry"
                               : which == -2 ? "reactions"
                               : which == -3 ? "recon_view"
                                             : "hit_view_" + std::to_string(which);
      write(dir + "/corpus/fuzz_istream/branch_" + name, items_of(branch(which, uint64_t(80 + which))));
    }

    // The filter target's first byte picks the output's modes (see fuzz_strip.cpp).
    const std::vector<std::pair<std::string, Writer>> filtered = {
        {"kaon_first", kaons({{1, 0}, {3, 0}}, 50)},
        {"kaon_inside", kaons({{4, 2}, {2, 1}}, 60)},
        {"no_kaon", kaons({{3, -1}, {1, 0}}, 70)},
        {"every_class", records({5}, true, 2)},
    };
    char mode = 0;
    for (const auto& [name, writer] : filtered)
      write(dir + "/corpus/fuzz_strip/" + name, mode++ + items_of(writer));

    for (const auto& [name, text] : header_variants()) write(dir + "/corpus/fuzz_header/" + name, text);

    std::filesystem::create_directories(dir + "/corpus/fuzz_writers");
    for (const auto& [name, bytes] : writer_scripts()) write(dir + "/corpus/fuzz_writers/" + name, bytes);

    const std::vector<std::string> stream = stream_words(), tags = header_words();
    write_dict(dir + "/fuzz_istream.dict", "Words of the items after a header", stream);
    write_dict(dir + "/fuzz_strip.dict", "Words of the items after a header", stream);
    write_dict(dir + "/fuzz_header.dict", "Tags, attributes and values of the template document", tags);
    std::vector<std::string> both = tags;
    both.insert(both.end(), stream.begin(), stream.end());
    write_dict(dir + "/fuzz_file.dict", "Tags of the template document and words of the items", both);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
