// A second record shape for the benchmarks: events with many hits, spread over the lists of all
// the detector systems, each system's share drawn anew for every record, so that a list that was
// short in the records before may be long in this one. Filled by the test kit's fillers, one
// per system with its own nesting depth; string attributes of 0 to 24 bytes, so that some
// outgrow the standard string's inline capacity. The 200 records of seed 2027 take 59 MB: 92
// bytes to 711 KB, median 287 KB, median 17,000 elements, at most 43,000.
#ifndef BENCH_VARIED_RECORD_HPP
#define BENCH_VARIED_RECORD_HPP

#include <cstdlib>
#include <random>
#include <string>

#include "bench_record.hpp"
#include "vorn_s.hpp"
#include "vorn_s_testkit_fill.hpp"

namespace bench {

using namespace vorn_s;

namespace varied_detail {

// Sets a string attribute of every element of `list` to 0 to 24 printable bytes.
template <class List, class Set>
void retext(const List& list, std::mt19937& rng, Set set) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789 .";
  for (int i = 0; i < list.size(); ++i) {
    std::string text(rng() % 25, ' ');
    for (char& c : text) c = letters[rng() % (sizeof letters - 1)];
    set(list(i), text);
  }
}

}  // namespace varied_detail

// One draw of the varied shape into an empty record; returns the elements made.
inline long draw_varied(VORN& record, std::mt19937& rng, int event_no) {
  using testkit::detail::fill;
  testkit::Values values(rng(), true);
  PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
  event.setEventNo(event_no);
  event.setRunNo(30301);
  const unsigned kind = rng() % 20;
  if (kind == 0) {  // an event without hits: a record of some bytes
    event.addReactions(1, -1)(0).addBeams(1, -1)(0).setType(Gamma);
    return 3;
  }
  for (Reaction& reaction : event.addReactions(1 + static_cast<int>(rng() % 2), -1)) fill(reaction, values, 3);

  // A system's lists hold 1 to `most` elements at every level, so its share of the record grows
  // about as the square (or cube) of `most`, drawn anew for every system of every record: 0.3 to
  // 1 of the system's top, times 0.8 in three records of twenty and 0.5 in the others.
  std::uniform_real_distribution<double> share(0.0, 1.0);
  const double scale = kind <= 2 ? 0.8 : 0.5;
  auto most = [&](double top) { return 1 + static_cast<int>(scale * top * (0.3 + 0.7 * share(rng))); };
  HitView& hits = event.addHitViews(1, -1)(0);
  fill(hits.addCentralDCs(1, -1)(0), values, most(50));
  fill(hits.addForwardDCs(1, -1)(0), values, most(9));
  fill(hits.addStartCntrs(1, -1)(0), values, most(30));
  fill(hits.addBarrelEMcals(1, -1)(0), values, most(22));
  fill(hits.addGapEMcals(1, -1)(0), values, most(30));
  fill(hits.addCerenkovs(1, -1)(0), values, most(30));
  fill(hits.addRICHs(1, -1)(0), values, most(300));
  fill(hits.addDIRCs(1, -1)(0), values, most(400));
  fill(hits.addForwardTOFs(1, -1)(0), values, most(40));
  fill(hits.addForwardEMcals(1, -1)(0), values, most(40));
  fill(hits.addComptonEMcals(1, -1)(0), values, most(30));
  fill(hits.addUpstreamEMvetos(1, -1)(0), values, most(30));
  fill(hits.addTaggers(1, -1)(0), values, most(300));
  fill(hits.addPairSpectrometerFines(1, -1)(0), values, most(30));
  fill(hits.addPairSpectrometerCoarses(1, -1)(0), values, most(30));
  fill(hits.addTripletPolarimeters(1, -1)(0), values, most(12));
  fill(hits.addMcTrajectorys(1, -1)(0), values, most(800));
  fill(hits.addRFtimes(1, -1)(0), values, most(4));
  fill(hits.addForwardMWPCs(1, -1)(0), values, most(100));
  fill(event.addReconViews(1, -1)(0), values, most(12));

  varied_detail::retext(record.getBcalSiPMSpectrums(), rng,
                        [](BcalSiPMSpectrum& e, const std::string& s) { e.setVals(s); });
  varied_detail::retext(record.getErrorMatrixs(), rng, [](ErrorMatrix& e, const std::string& s) { e.setVals(s); });
  varied_detail::retext(record.getRFtimes(), rng, [](RFtime& e, const std::string& s) { e.setJtag(s); });
  varied_detail::retext(record.getUserDataInts(), rng, [](UserDataInt& e, const std::string& s) { e.setMeaning(s); });
  long elements = 0;
  for (const auto& pool : testkit::pool_sizes(record)) elements += pool.second;
  return elements;
}

// One record of the varied shape; returns the elements made. Most records hold 10,000 to
// 30,000 elements (some 100 to 500 KB), one in twenty next to nothing; the largest draws are
// drawn again, so that no record passes 48,000 elements (some 800 KB).
inline long fill_varied(VORN& record, std::mt19937& rng, int event_no) {
  for (;;) {
    const long elements = draw_varied(record, rng, event_no);
    if (elements <= 48000) return elements;
    record.clear();
  }
}

// The record shape a benchmark writes its files in: TRELKIN_BENCH_SHAPE=varied gives the varied
// shape, the same 200 records (about 60 MB) over and over with only their event numbers new;
// anything else the benchmarks' first shape (bench::fill).
class Shape {
 public:
  Shape() : m_varied(is_varied()), m_rng(m_varied ? 2027 : 2026) {}

  static bool is_varied() {
    const char* shape = std::getenv("TRELKIN_BENCH_SHAPE");
    return shape != nullptr && std::string(shape) == "varied";
  }
  const char* name() const { return m_varied ? "varied" : "uniform"; }

  // Fills an empty record as record `n` of the file; returns the elements made.
  long fill(VORN& record, int n) {
    if (!m_varied) return bench::fill(record, m_rng, n);
    if (n % 200 == 0) m_rng.seed(2027);
    return fill_varied(record, m_rng, n);
  }

 private:
  bool m_varied;
  std::mt19937 m_rng;
};

}  // namespace bench

#endif  // BENCH_VARIED_RECORD_HPP
