// The record shape of the benchmarks: one simulated event with a reaction, hits of several
// detectors and reconstructed tracks, built with the generated setters; and how the benchmarks
// leave the files they generate in the page cache.
#ifndef BENCH_RECORD_HPP
#define BENCH_RECORD_HPP

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "vorn_s.hpp"

namespace bench {

using namespace vorn_s;

// One record shaped like a simulated event: a reaction with a few products, drift-chamber and
// calorimeter hits, truth points and a few reconstructed tracks. Returns the elements made.
inline long fill(VORN& record, std::mt19937& rng, int event_no) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  long elements = 0;
  PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
  event.setEventNo(event_no);
  event.setRunNo(30274);
  Reaction& reaction = event.addReactions(1, -1)(0);
  reaction.setWeight(1.0f);
  Beam& beam = reaction.addBeams(1, -1)(0);
  beam.setType(Gamma);
  beam.addMomenta(1, -1)(0).setE(8.0f + u(rng));
  reaction.addTargets(1, -1)(0).setType(Proton);
  reaction.addRandoms(1, -1)(0).setSeed1(event_no);
  elements += 6;
  Vertex& vertex = reaction.addVertices(1, -1)(0);
  vertex.addOrigins(1, -1)(0).setVz(50.0f + 30.0f * u(rng));
  const int products = 2 + static_cast<int>(rng() % 5);
  ProductList made = vertex.addProducts(products, -1);
  static const Particle_t kinds[] = {PiPlus, PiMinus, Proton, KPlus, KMinus, Gamma, Pi0};
  for (int i = 0; i < products; ++i) {
    Product& p = made(i);
    p.setType(kinds[rng() % 7]);
    p.setId(i + 1);
    Momentum& m = p.addMomenta(1, -1)(0);
    m.setPx(u(rng));
    m.setPy(u(rng));
    m.setPz(4.0f * u(rng));
    m.setE(5.0f * u(rng));
    Properties& q = p.addPropertiesList(1, -1)(0);
    q.setCharge(1);
    q.setMass(0.1396f);
  }
  elements += 2 + 3 * products;

  HitView& hits = event.addHitViews(1, -1)(0);
  CentralDC& cdc = hits.addCentralDCs(1, -1)(0);
  const int straws = 20 + static_cast<int>(rng() % 20);
  CdcStrawList s = cdc.addCdcStraws(straws, -1);
  for (int i = 0; i < straws; ++i) {
    s(i).setRing(1 + i / 8);
    s(i).setStraw(static_cast<int>(rng() % 200));
    CdcStrawHitList h = s(i).addCdcStrawHits(1 + static_cast<int>(rng() % 2), -1);
    for (int j = 0; j < h.size(); ++j) {
      h(j).setQ(u(rng));
      h(j).setT(1000.0f * u(rng));
    }
    CdcStrawTruthHit& truth = s(i).addCdcStrawTruthHits(1, -1)(0);
    truth.setD(u(rng));
    truth.setItrack(1);
    elements += 2 + h.size();
  }
  CdcTruthPointList points = cdc.addCdcTruthPoints(8, -1);
  for (int i = 0; i < points.size(); ++i) {
    points(i).setR(50.0f * u(rng));
    points(i).setZ(100.0f * u(rng));
    points(i).setPrimary(true);
    points(i).addTrackIDs(1, -1)(0).setItrack(1);
  }
  ForwardEMcal& fcal = hits.addForwardEMcals(1, -1)(0);
  const int blocks = 10 + static_cast<int>(rng() % 20);
  FcalBlockList b = fcal.addFcalBlocks(blocks, -1);
  for (int i = 0; i < blocks; ++i) {
    b(i).setRow(static_cast<int>(rng() % 59));
    b(i).setColumn(static_cast<int>(rng() % 59));
    FcalHit& hit = b(i).addFcalHits(1, -1)(0);
    hit.setE(u(rng));
    hit.setT(20.0f * u(rng));
  }
  BcalCellList cells = hits.addBarrelEMcals(1, -1)(0).addBcalCells(12, -1);
  for (int i = 0; i < cells.size(); ++i) {
    cells(i).setModule(1 + i);
    BcalSiPMUpHit& up = cells(i).addBcalSiPMUpHits(1, -1)(0);
    up.setE(u(rng));
    up.setT(u(rng));
  }
  McTrajectoryPointList traj = hits.addMcTrajectorys(1, -1)(0).addMcTrajectoryPoints(20, -1);
  for (int i = 0; i < traj.size(); ++i) {
    traj(i).setX(u(rng));
    traj(i).setZ(10.0f * i);
    traj(i).setE(u(rng));
  }
  hits.addRFtimes(1, -1)(0).setTsync(4.0f);
  elements += 7 + 16 + 2 * blocks + 24 + 20 + 2;

  TracktimebasedList tracks = event.addReconViews(1, -1)(0).addTracktimebaseds(3, -1);
  for (int i = 0; i < tracks.size(); ++i) {
    tracks(i).setChisq(u(rng));
    tracks(i).addMomenta(1, -1)(0).setPz(u(rng));
    tracks(i).addOrigins(1, -1)(0).setVz(u(rng));
    tracks(i).addErrorMatrixs(1, -1)(0).setVals("1 0 0 0 1 0 0 0 1 0 0 0 1 0 0 0 1");
  }
  elements += 1 + 4 * tracks.size();
  return elements;
}

// A file just written sits in the page cache in the small pieces it was written in, which the
// kernel then copies out two to three times slower than pages it read in itself: write it out,
// drop it and read it back, so that it stays cached as any input read from disk is.
inline void as_read_from_disk(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fsync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> chunk(1 << 20);
  while (read(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
}

}  // namespace bench

#endif  // BENCH_RECORD_HPP
