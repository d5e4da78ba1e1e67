// What a reader spends per byte of input on shapes of input that a damaged or hostile file can
// take, as a ratio to what it spends per byte of an ordinary file in the same run: records read
// through vorn_s::istream from memory, and headers matched when the stream is made.
//
//   taskset -c N input_cost_bench [rounds (default 5)]
//
// Every round measures every shape once, in turn, so that a slower moment of the machine falls
// on all of them; a shape is read over and over until it has taken at least 50 ms. The report
// gives, per shape, the minimum and the median over the rounds of its cost per byte and of its
// ratio to the ordinary file's cost per byte in the same round.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_record.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using Clock = std::chrono::steady_clock;

namespace {

// XDR bytes built with chained calls.
class Bytes {
 public:
  Bytes& i32(int32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) m_s.push_back(char((uint32_t(v) >> shift) & 0xFF));
    return *this;
  }
  Bytes& raw(const std::string& s) {
    m_s += s;
    return *this;
  }
  Bytes& frame(const Bytes& body) { return i32(int32_t(body.m_s.size())).raw(body.m_s); }
  const std::string& str() const { return m_s; }

 private:
  std::string m_s;
};

std::string line_of(const std::string& text, const std::string& start) {
  const size_t at = text.find(start);
  return text.substr(at, text.find('\n', at) + 1 - at);
}

struct Shape {
  std::string name;
  std::string header;     // the file's header
  std::string records;    // what follows it; empty for a shape that is its header
  std::string note;
  double bytes() const { return double(records.empty() ? header.size() : records.size()); }
};

// One pass: makes the stream (matching the header), then reads every record. Only the part that
// the shape is about is timed.
double pass(const Shape& s) {
  std::istringstream in(s.header + s.records);
  if (s.records.empty()) {
    const Clock::time_point t0 = Clock::now();
    istream is(in);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  istream is(in);
  VORN record;
  const Clock::time_point t0 = Clock::now();
  while (is >> record) {
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double ns_per_byte(const Shape& s) {
  double spent = 0;
  long passes = 0;
  while (spent < 0.05) {
    spent += pass(s);
    ++passes;
  }
  return spent * 1e9 / (double(passes) * s.bytes());
}

Shape ordinary() {
  std::ostringstream out;
  {
    ostream os(out);
    VORN record;
    std::mt19937 rng(2026);
    for (int n = 0; n < 400; ++n) {
      bench::fill(record, rng, n);
      os << record;
      record.clear();
    }
  }
  const std::string h = VORN::DocumentString();
  return Shape{"ordinary records", h, out.str().substr(h.size()), "the benchmarks' simulated events"};
}

// Records of one event, one reaction and `count` vertices that the header declares as a leaf:
// bodies of no bytes, 44 bytes a record.
Shape empty_bodies(int per_record, int records, const std::string& name) {
  const std::string h = VORN::DocumentString();
  const std::string header = line_of(h, "<VORN ") + line_of(h, "  <geometry ") + line_of(h, "  <physicsEvent ") +
                             line_of(h, "    <reaction ") + "      <vertex maxOccurs=\"unbounded\" />\n" +
                             "    </reaction>\n  </physicsEvent>\n</VORN>\n";
  auto record = [](int count, size_t padding) {
    Bytes reaction = Bytes().i32(0).i32(0).frame(Bytes().i32(count));
    Bytes event = Bytes().i32(1).i32(2).frame(Bytes().i32(1).raw(reaction.str()));
    return Bytes().frame(Bytes().i32(0).frame(Bytes().i32(1).raw(event.str())).raw(std::string(padding, '\0'))).str();
  };
  // As many as the reader takes: the cap of the whole record, or else the bound that the
  // record's own bytes set (two per byte, at least 64).
  size_t padding = per_record > 0 ? 0 : 50000 - 44;
  int count = k_max_empty_elements;
  Shape s{name, header, "", ""};
  for (int attempt = 0; attempt < 2; ++attempt) {
    s.records.clear();
    for (int n = 0; n < records; ++n) s.records += record(count, padding);
    std::istringstream in(header + s.records.substr(0, s.records.size() / size_t(records)));
    istream is(in);
    VORN r;
    try {
      is >> r;
      break;
    } catch (const std::runtime_error&) {
      count = std::max(64, 2 * int(44 + padding));
    }
  }
  s.note = std::to_string(count) + " vertices in " + std::to_string(44 + padding) + " bytes";
  return s;
}

// Records of one event whose data version strings are all empty: elements of 4 bytes each.
Shape four_byte_bodies() {
  Bytes strings = Bytes().i32(20000);
  for (int n = 0; n < 20000; ++n) strings.i32(0);
  Bytes event = Bytes().i32(1).i32(2).frame(strings).i32(0).i32(0).i32(0).i32(0);
  const std::string record = Bytes().frame(Bytes().i32(0).frame(Bytes().i32(1).raw(event.str()))).str();
  std::string records;
  for (int n = 0; n < 10; ++n) records += record;
  return Shape{"4-byte bodies", VORN::DocumentString(), records, "20,000 empty strings a record"};
}

// The deepest chain of the schema, every element with its smallest body.
Shape deep_nesting() {
  std::ostringstream out;
  {
    ostream os(out);
    VORN record;
    for (int n = 0; n < 20; ++n) {
      HitView& hits = record.addPhysicsEvents(1, -1)(0).addHitViews(1, -1)(0);
      FdcChamberList chambers = hits.addForwardDCs(1, -1)(0).addFdcChambers(500, -1);
      for (int c = 0; c < chambers.size(); ++c)
        chambers(c).addFdcCathodeStrips(1, -1)(0).addFdcCathodeHits(1, -1)(0).addFdcDigihits(1, -1);
      os << record;
      record.clear();
    }
  }
  const std::string h = VORN::DocumentString();
  return Shape{"deep nesting", h, out.str().substr(h.size()), "500 chains of 7 levels a record"};
}

// Headers of about 1 MiB (the largest a reader takes) built from one repeated line.
Shape long_header(const std::string& name, const std::function<std::string(int)>& line, const std::string& note) {
  const std::string h = VORN::DocumentString();
  const std::string end = "</VORN>\n";
  std::string header = h.substr(0, h.size() - end.size());
  for (int n = 0;; ++n) {
    const std::string next = line(n);
    if (int64_t(header.size() + next.size() + end.size()) >= k_max_header_size - 64) break;
    header += next;
  }
  // A line of its own for the root's end tag, also after a header on one line.
  if (header.back() != '\n') header += '\n';
  header += end;
  return Shape{name, header, "", note};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<Shape> shapes;
  shapes.push_back(ordinary());
  shapes.push_back(empty_bodies(1, 20, "empty bodies, 44-byte records"));
  shapes.push_back(empty_bodies(0, 2, "empty bodies, one large record"));
  shapes.push_back(four_byte_bodies());
  shapes.push_back(deep_nesting());
  shapes.push_back(Shape{"compiled header", VORN::DocumentString(), "", "the header of this system's files"});
  shapes.push_back(long_header("unknown siblings", [](int n) { return "  <u" + std::to_string(n) + " a=\"1\" />\n"; },
                               "elements the schema lacks, one a line"));
  shapes.push_back(long_header("unknown on one line",
                               [](int n) { return (n ? "<u" : "  <u") + std::to_string(n) + " a=\"1\" />"; },
                               "the same on one line"));
  const std::string event = VORN::DocumentString().substr(VORN::DocumentString().find("  <physicsEvent "));
  const std::string event_line = line_of(event, "  <physicsEvent ");
  const std::string one_child = event_line + "    <tulmContext maxOccurs=\"unbounded\" minOccurs=\"0\" text=\"string\" />\n" +
                                "  </physicsEvent>\n";
  shapes.push_back(long_header("known element repeated", [&](int) { return one_child; },
                               "a physicsEvent of one child, over and over"));

  std::vector<std::vector<double>> cost(shapes.size()), ratio(shapes.size());
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> round;
    for (const Shape& s : shapes) round.push_back(ns_per_byte(s));
    for (size_t i = 0; i < shapes.size(); ++i) {
      cost[i].push_back(round[i]);
      ratio[i].push_back(round[i] / round[0]);
    }
  }

  std::printf("%d rounds; cost per byte of input, and its ratio to the ordinary records' in the same round\n\n", rounds);
  std::printf("%-32s %10s %10s %10s %10s %10s  %s\n", "shape", "bytes", "ns/B min", "ns/B med", "ratio min",
              "ratio med", "");
  double worst = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const double rmin = *std::min_element(ratio[i].begin(), ratio[i].end());
    const double rmed = median(ratio[i]);
    if (i > 0) worst = std::max(worst, rmed);
    std::printf("%-32s %10.0f %10.2f %10.2f %10.2f %10.2f  %s\n", shapes[i].name.c_str(), shapes[i].bytes(),
                *std::min_element(cost[i].begin(), cost[i].end()), median(cost[i]), rmin, rmed,
                shapes[i].note.c_str());
  }
  std::printf("\nworst shape: %.1f x the ordinary records per byte (median)\n", worst);
  return 0;
}
