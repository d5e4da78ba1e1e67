// End-to-end throughput of the trelkin command on a generated plain data file, next to two
// floors measured in the same run: reading the same bytes with cat, and allocating and freeing
// as many elements as the file holds.
//
//   trelkin_bench <path to trelkin> [megabytes (default 200)] [work directory (default /tmp)]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vorn_s.hpp"

using namespace vorn_s;
using Clock = std::chrono::steady_clock;

namespace {

// One record shaped like a simulated event: a reaction with a few products, drift-chamber and
// calorimeter hits, truth points and a few reconstructed tracks. Returns the elements made.
long fill(VORN& record, std::mt19937& rng, int event_no) {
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

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a command, returning its wall time and peak resident memory in kB.
bool run(const std::vector<std::string>& args, const char* out, double& wall, long& peak_kb) {
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (out) {
      if (!std::freopen(out, "w", stdout)) _exit(127);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  wall = seconds_since(t0);
  peak_kb = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Element {
  void* parent;
  float values[10];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trelkin_bench <trelkin> [megabytes] [work directory]\n");
    return 2;
  }
  const std::string trelkin = argv[1];
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 200.0;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  const std::string input = dir + "/trelkin_bench.vorn";
  const std::string output = dir + "/trelkin_bench_stripped.vorn";

  long records = 0, elements = 0;
  std::vector<long> per_record;
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    ostream out(file);
    VORN record;
    std::mt19937 rng(2026);
    while (file.tellp() < static_cast<std::streamoff>(megabytes * 1e6)) {
      const long made = fill(record, rng, static_cast<int>(records));
      out << record;
      record.clear();
      per_record.push_back(made);
      elements += made;
      ++records;
    }
  }
  std::ifstream probe(input, std::ios::binary | std::ios::ate);
  const double bytes = static_cast<double>(probe.tellg());

  double cat_wall = 0, trelkin_wall = 0;
  long cat_peak = 0, trelkin_peak = 0;
  run({"cat", input}, "/dev/null", cat_wall, cat_peak);  // warms the page cache
  run({"cat", input}, "/dev/null", cat_wall, cat_peak);
  if (!run({trelkin, input}, "/dev/null", trelkin_wall, trelkin_peak)) {
    std::fprintf(stderr, "trelkin failed\n");
    return 1;
  }

  // The allocation floor: make and free, record by record, as many elements as the file holds.
  const Clock::time_point t0 = Clock::now();
  std::vector<Element*> live;
  for (long n : per_record) {
    for (long i = 0; i < n; ++i) live.push_back(new Element());
    for (Element* e : live) delete e;
    live.clear();
  }
  const double alloc_wall = seconds_since(t0);

  const double mb = bytes / 1e6;
  std::printf("input              %.1f MB, %ld records, %ld elements\n", mb, records, elements);
  std::printf("trelkin            %.3f s  %.1f MB/s  %.0f records/s  peak %.1f MB\n", trelkin_wall,
              mb / trelkin_wall, records / trelkin_wall, trelkin_peak / 1024.0);
  std::printf("cat                %.3f s  %.1f MB/s\n", cat_wall, mb / cat_wall);
  std::printf("allocation floor   %.3f s  %.1f MB/s equivalent\n", alloc_wall, mb / alloc_wall);
  std::printf("trelkin / floor    %.2f of the allocation floor's throughput\n", alloc_wall / trelkin_wall);
  if (!std::getenv("TRELKIN_BENCH_KEEP")) std::remove(input.c_str());
  std::remove(output.c_str());
  return 0;
}
