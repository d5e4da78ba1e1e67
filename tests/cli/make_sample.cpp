// Writes the sample data file shipped in samples/: a few records that the trelkin filter keeps
// and a few that it drops.
//
//   make_sample <output.vorn>

#include <fstream>
#include <initializer_list>
#include <iostream>

#include "vorn_s.hpp"

using namespace vorn_s;

namespace {

void add_products(Vertex& vertex, std::initializer_list<Particle_t> types) {
  ProductList products = vertex.addProducts(static_cast<int>(types.size()), -1);
  int i = 0;
  for (Particle_t type : types) {
    Product& p = products(i);
    p.setType(type);
    p.setId(++i);
    p.setPdgtype(type == KPlus ? 321 : 0);
    Momentum& m = p.addMomenta(1, -1)(0);
    m.setPx(0.1f * i);
    m.setPy(-0.05f * i);
    m.setPz(2.0f + i);
    m.setE(2.5f + i);
    Properties& q = p.addPropertiesList(1, -1)(0);
    q.setCharge(type == KMinus || type == PiMinus ? -1 : 1);
    q.setMass(type == KPlus || type == KMinus ? 0.493677f : 0.139570f);
  }
  vertex.addOrigins(1, -1)(0).setVz(65.0f);
}

Reaction& add_reaction(PhysicsEvent& event, std::initializer_list<Particle_t> first_vertex) {
  Reaction& reaction = event.addReactions(1, -1)(0);
  reaction.setWeight(1.0f);
  Beam& beam = reaction.addBeams(1, -1)(0);
  beam.setType(Gamma);
  Momentum& m = beam.addMomenta(1, -1)(0);
  m.setE(9.0f);
  m.setPz(9.0f);
  reaction.addTargets(1, -1)(0).setType(Proton);
  Random& seeds = reaction.addRandoms(1, -1)(0);
  seeds.setSeed1(12345);
  seeds.setSeed2(67890);
  add_products(reaction.addVertices(1, -1)(0), first_vertex);
  return reaction;
}

PhysicsEvent& add_event(VORN& record, int event_no) {
  PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
  event.setRunNo(30000);
  event.setEventNo(event_no);
  event.addDataVersionStrings(1, -1)(0).setText("sample 1.0");
  HitView& hits = event.addHitViews(1, -1)(0);
  CdcStraw& straw = hits.addCentralDCs(1, -1)(0).addCdcStraws(1, -1)(0);
  straw.setRing(3);
  straw.setStraw(17);
  CdcStrawHit& hit = straw.addCdcStrawHits(1, -1)(0);
  hit.setQ(0.75f);
  hit.setT(112.5f);
  FcalBlock& block = hits.addForwardEMcals(1, -1)(0).addFcalBlocks(1, -1)(0);
  block.setRow(10);
  block.setColumn(20);
  FcalHit& fcal = block.addFcalHits(1, -1)(0);
  fcal.setE(1.25f);
  fcal.setT(20.5f);
  RFtime& rf = hits.addRFtimes(1, -1)(0);
  rf.setJtag("RF");
  rf.setTsync(4.008f);
  return event;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_sample <output.vorn>\n";
    return 2;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  {
    ostream out(file);
    VORN record;
    // Kept: the K+ among three products of the first vertex.
    add_reaction(add_event(record, 1), {PiPlus, KPlus, KMinus});
    out << record;
    record.clear();
    // Dropped: no K+ in the first vertex.
    add_reaction(add_event(record, 2), {Proton, PiMinus});
    out << record;
    record.clear();
    // Dropped: no reaction at all.
    add_event(record, 3);
    out << record;
    record.clear();
    // Kept: two events; the first K+ of the first vertex stays, the second event is untouched.
    add_reaction(add_event(record, 4), {KPlus, Pi0, KPlus});
    add_reaction(add_event(record, 5), {KPlus});
    out << record;
    record.clear();
    // Dropped: the only K+ is in the second vertex.
    Reaction& reaction = add_reaction(add_event(record, 6), {Neutron});
    add_products(reaction.addVertices(1, -1)(0), {KPlus});
    out << record;
  }
  file.close();
  if (!file) {
    std::cerr << "make_sample: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
