// Element classes and the root record: names and types, fixed values, attribute lookup through
// the parent chain, construction defaults and recursive deletion.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "vorn_s.hpp"
#include "vorn_s_testkit.hpp"

using namespace vorn_s;

namespace {

// Names follow the schema's plural rule, exceptions included, and the declared types.
static_assert(std::is_same_v<decltype(&Beam::getMomenta), MomentumList& (Beam::*)()>);
// The type of a member pointer fixes name, result, arguments and constness at compile time. It
// also needs the member not to be overloaded, since the address of an overloaded one has no single
// type. Here singular and plural are the same word, so the list getter ends in List.
static_assert(std::is_same_v<decltype(&Product::getPropertiesList), PropertiesList& (Product::*)()>);
static_assert(std::is_same_v<decltype(&Reaction::getVertices), VertexList& (Reaction::*)()>);
static_assert(std::is_same_v<decltype(&Vertex::getProducts), ProductList& (Vertex::*)()>);
static_assert(std::is_same_v<decltype(&HitView::getRICHs), RICHList& (HitView::*)()>);
static_assert(std::is_same_v<decltype(&Tracktimebased::getTrackingErrorMatrixs),
                             TrackingErrorMatrixList& (Tracktimebased::*)()>);
static_assert(std::is_same_v<decltype(&Tracktimebased::getErrorMatrixs), ErrorMatrixList& (Tracktimebased::*)()>);
static_assert(std::is_same_v<decltype(&HitView::getMcTrajectorys), McTrajectoryList& (HitView::*)()>);
static_assert(std::is_same_v<decltype(&BarrelEMcal::getBcalCells), BcalCellList& (BarrelEMcal::*)()>);
static_assert(std::is_same_v<decltype(&BcalCell::getBcalSiPMSpectrums), BcalSiPMSpectrumList& (BcalCell::*)()>);
static_assert(std::is_same_v<decltype(&Reaction::getUserDatas), UserDataList& (Reaction::*)()>);
static_assert(std::is_same_v<decltype(&ReconView::getTracktimebaseds), TracktimebasedList& (ReconView::*)()>);
static_assert(std::is_same_v<decltype(&VORN::getGeometrys), GeometryList& (VORN::*)()>);
// These return by value where getGeometrys above returns a reference: reactions belong to the
// events, so the root has to put together a view over several owners' lists, while the geometry
// list is its own.
static_assert(std::is_same_v<decltype(&VORN::getReactions), ReactionList (VORN::*)()>);
static_assert(std::is_same_v<decltype(&VORN::getTulmContexts), TulmContextList (VORN::*)()>);
static_assert(std::is_same_v<decltype(&VORN::getMomenta), MomentumList (VORN::*)()>);
static_assert(std::is_same_v<decltype(&VORN::getPropertiesList), PropertiesList (VORN::*)()>);
// The two integers of add and delete are a count and a start index. The tests below use a start of
// -1 to append and a count of -1 to delete all from the start on.
static_assert(std::is_same_v<decltype(&Reaction::addBeams), BeamList (Reaction::*)(int, int)>);
static_assert(std::is_same_v<decltype(&Vertex::deleteProducts), void (Vertex::*)(int, int)>);
static_assert(std::is_same_v<decltype(&Vertex::getProduct), Product& (Vertex::*)(int)>);
static_assert(std::is_same_v<decltype(&Beam::getMomentum), Momentum& (Beam::*)()>);

// Links for the classes held at most once, lists for the others.
static_assert(std::is_base_of_v<GeometryList, GeometryLink>);
static_assert(std::is_same_v<GeometryLink, VORN_ElementLink<Geometry>>);
static_assert(std::is_same_v<ProductList, VORN_ElementList<Product>>);

// Storage and accessor types of typed attributes.
static_assert(std::is_same_v<decltype(&DircTruthPmtHitExtra::getPath), int64_t (DircTruthPmtHitExtra::*)() const>);
// The accessors speak bool, but the value behind them is kept as an int, which matters to code
// that reads it through the untyped pointer of getAttribute.
static_assert(std::is_same_v<decltype(&DircTruthPmtHitExtra::getBbrefl), bool (DircTruthPmtHitExtra::*)() const>);
static_assert(std::is_same_v<decltype(&CdcTruthPoint::setPrimary), void (CdcTruthPoint::*)(bool)>);
// Two ancestors of an origin or a momentum can both have a type, one a Particle_t and one a plain
// int. This is why the getters inherited further down settle on int.
static_assert(std::is_same_v<decltype(&Product::getType), Particle_t (Product::*)() const>);
static_assert(std::is_same_v<decltype(&Reaction::getType), int (Reaction::*)() const>);
static_assert(std::is_same_v<decltype(&ErrorMatrix::setVals), void (ErrorMatrix::*)(const std::string&)>);
static_assert(std::is_same_v<decltype(&FdcAnodeTruthHit::getT_unsmeared), float (FdcAnodeTruthHit::*)() const>);

// Fixed values: their getters, results and values.
static_assert(std::is_same_v<decltype(&Geometry::getMaxOccurs), int (Geometry::*)() const>);
static_assert(std::is_same_v<decltype(&GcalCell::getMaxOccurs), int (GcalCell::*)() const>);
// A numeric limit comes back as an int, as for the two classes above, but "unbounded" can only be
// text, so the result type of the same getter differs from class to class.
static_assert(std::is_same_v<decltype(&Reaction::getMaxOccurs), std::string (Reaction::*)() const>);
static_assert(std::is_same_v<decltype(&HitView::getVersion), float (HitView::*)() const>);
static_assert(std::is_same_v<decltype(&RFsubsystem::getTunit), std::string (RFsubsystem::*)() const>);

// Attributes of the ancestors: the type where they disagree is the stored int.
static_assert(std::is_same_v<decltype(&Momentum::getType), int (Momentum::*)() const>);
static_assert(std::is_same_v<decltype(&Polarization::getType), int (Polarization::*)() const>);
static_assert(std::is_same_v<decltype(&Properties::getType), int (Properties::*)() const>);
static_assert(std::is_same_v<decltype(&Origin::getType), int (Origin::*)() const>);
static_assert(std::is_same_v<decltype(&TrackID::getEventNo), int (TrackID::*)() const>);
static_assert(std::is_same_v<decltype(&CdcStraw::getVersion), float (CdcStraw::*)() const>);
static_assert(std::is_same_v<decltype(&HitView::getMaxOccurs), std::string (HitView::*)() const>);
static_assert(std::is_same_v<decltype(&Properties::getMinOccurs), int (Properties::*)() const>);
static_assert(std::is_same_v<decltype(&Product::getXmlns), std::string (Product::*)() const>);

TEST(FixedValues, Getters) {
  VORN record;
  // add returns a view of just the new elements, so (0) picks the one created by this call,
  // however many the list held before.
  PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
  Geometry& geometry = record.addGeometrys(1, -1)(0);
  Reaction& reaction = event.addReactions(1, -1)(0);
  HitView& hits = event.addHitViews(1, -1)(0);
  GcalCell& gcal = hits.addGapEMcals(1, -1)(0).addGcalCells(1, -1)(0);
  RFtime& rf = hits.addRFtimes(1, -1)(0);
  EXPECT_EQ(geometry.getMaxOccurs(), 1);
  EXPECT_EQ(reaction.addRandoms(1, -1)(0).getMaxOccurs(), 1);
  EXPECT_EQ(gcal.getMaxOccurs(), 48);
  EXPECT_EQ(reaction.getMaxOccurs(), "unbounded");
  EXPECT_EQ(reaction.getMinOccurs(), 0);
  EXPECT_EQ(hits.getVersion(), 2.0f);
  EXPECT_EQ(event.addReconViews(1, -1)(0).getVersion(), 1.0f);
  EXPECT_EQ(rf.getTunit(), "ns");
  EXPECT_EQ(rf.addRFsubsystems(1, -1)(0).getTunit(), "ns");
  EXPECT_EQ(record.getClass(), "s");
  EXPECT_EQ(record.getVersion(), 1.0f);
}

// A record with one of each element the lookups below ask.
class Lookup : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not in the order written here, so each
  // reference must be declared after the parent it is made from. The track fetches the CentralDC
  // that the straw's initialiser created, and so has to come after it. The fixture also relies on
  // later additions leaving earlier elements where they are, since it keeps references to them.
  Lookup()
      : event(record.addPhysicsEvents(1, -1)(0)),
        reaction(event.addReactions(1, -1)(0)),
        beam(reaction.addBeams(1, -1)(0)),
        beam_momentum(beam.addMomenta(1, -1)(0)),
        vertex(reaction.addVertices(1, -1)(0)),
        product(vertex.addProducts(1, -1)(0)),
        product_momentum(product.addMomenta(1, -1)(0)),
        product_properties(product.addPropertiesList(1, -1)(0)),
        origin(vertex.addOrigins(1, -1)(0)),
        hits(event.addHitViews(1, -1)(0)),
        straw(hits.addCentralDCs(1, -1)(0).addCdcStraws(1, -1)(0)),
        track(hits.getCentralDC().addCdcTruthPoints(1, -1)(0).addTrackIDs(1, -1)(0)),
        gcal(hits.addGapEMcals(1, -1)(0).addGcalCells(1, -1)(0)),
        tracks(event.addReconViews(1, -1)(0).addTracktimebaseds(1, -1)(0)),
        track_momentum(tracks.addMomenta(1, -1)(0)),
        matrix(tracks.addErrorMatrixs(1, -1)(0)),
        text(event.addDataVersionStrings(1, -1)(0)),
        geometry(record.addGeometrys(1, -1)(0)) {
    // The values differ from one another, so that an answer found by a lookup tells which ancestor
    // gave it: a type of 3 can only be the reaction's, PiMinus the product's and KPlus the beam's.
    event.setEventNo(4711);
    reaction.setType(3);
    beam.setType(KPlus);
    product.setType(PiMinus);
    track.setItrack(12);
    matrix.setType("covariance");
  }

  // Declared first, so that it exists before the references into it are bound and is destroyed
  // after them.
  VORN record;
  PhysicsEvent& event;
  Reaction& reaction;
  Beam& beam;
  Momentum& beam_momentum;
  Vertex& vertex;
  Product& product;
  Momentum& product_momentum;
  Properties& product_properties;
  Origin& origin;
  HitView& hits;
  CdcStraw& straw;
  TrackID& track;
  GcalCell& gcal;
  Tracktimebased& tracks;
  Momentum& track_momentum;
  ErrorMatrix& matrix;
  DataVersionString& text;
  Geometry& geometry;
};

// A marker put in the type code before a lookup: a lookup that finds the name must replace it, one
// that fails must leave it.
const vorn_type k_untouched = static_cast<vorn_type>(77);

// The lookup returns an untyped pointer, so T must be the type actually stored: int for a particle
// type, std::string for a fixed text, whose code is k_vorn_unknown. The null check is an ASSERT
// and returns from this helper before the pointer is read, but the calling test goes on.
template <class T>
void expect_answer(const VORN_Element& e, const std::string& name, vorn_type code, const T& value) {
  vorn_type atype = k_untouched;
  const void* p = e.getAttribute(name, &atype);
  ASSERT_NE(p, nullptr) << name;
  EXPECT_EQ(atype, code) << name;
  EXPECT_EQ(*static_cast<const T*>(p), value) << name;
}

TEST_F(Lookup, MaxOccurs) {
  expect_answer(geometry, "maxOccurs", k_vorn_int, 1);
  expect_answer(gcal, "maxOccurs", k_vorn_int, 48);
  expect_answer(text, "maxOccurs", k_vorn_unknown, std::string("unbounded"));
  expect_answer(beam_momentum, "maxOccurs", k_vorn_unknown, std::string("unbounded"));
  // Equal addresses prove more than equal values: the momentum is handed the reaction's own
  // constant, which means that the beam between them has no answer.
  EXPECT_EQ(beam_momentum.getAttribute("maxOccurs"), reaction.getAttribute("maxOccurs"));
  expect_answer(hits, "maxOccurs", k_vorn_unknown, std::string("unbounded"));
  EXPECT_EQ(hits.getAttribute("maxOccurs"), event.getAttribute("maxOccurs"));
}

TEST_F(Lookup, VersionOfTheNearestElementThatHasOne) {
  // The straw and the track sit below the hit view and get its 2.0, while the momentum of a track
  // sits below the recon view and gets 1.0. The root's version is reached only where neither view
  // lies on the way up.
  expect_answer(straw, "version", k_vorn_float, 2.0f);
  expect_answer(track, "version", k_vorn_float, 2.0f);
  expect_answer(track_momentum, "version", k_vorn_float, 1.0f);
  EXPECT_EQ(track_momentum.getAttribute("version"), tracks.getAttribute("version"));
  // The recon view and the root both have version 1.0, so only the addresses can show that the
  // nearer one answered.
  EXPECT_NE(tracks.getAttribute("version"), record.getAttribute("version"));
  expect_answer(reaction, "version", k_vorn_float, 1.0f);
  EXPECT_EQ(reaction.getAttribute("version"), record.getAttribute("version"));
  EXPECT_EQ(event.getAttribute("version"), record.getAttribute("version"));
}

TEST_F(Lookup, TypeOfTheParentActuallyHungUnder) {
  // The same class, Momentum, gives different answers here and for the beam, since the search
  // follows the actual parent and not a path fixed per class.
  expect_answer(product_momentum, "type", k_vorn_Particle_t, static_cast<int>(PiMinus));
  EXPECT_EQ(product_momentum.getAttribute("type"), product.getAttribute("type"));
  expect_answer(beam_momentum, "type", k_vorn_Particle_t, static_cast<int>(KPlus));
  // The vertex has no type, so the search climbs past it to the reaction and finds the int 3.
  expect_answer(origin, "type", k_vorn_int, 3);
  EXPECT_EQ(origin.getAttribute("type"), reaction.getAttribute("type"));
  expect_answer(matrix, "type", k_vorn_string, std::string("covariance"));

  vorn_type atype = k_untouched;
  // Neither the track, the recon view, the event nor the root has a type. The error matrix has
  // one, but it is a sibling of this momentum and not an ancestor, so the search ends with null.
  EXPECT_EQ(track_momentum.getAttribute("type", &atype), nullptr);
  EXPECT_EQ(atype, k_untouched);
}

TEST_F(Lookup, MinOccursOfPropertiesComesFromTheReaction) {
  expect_answer(product_properties, "minOccurs", k_vorn_int, 0);
  // The template document shows a minOccurs on the properties under a product, yet the address
  // shows that the answer is the reaction's constant, found by climbing past product and vertex.
  EXPECT_EQ(product_properties.getAttribute("minOccurs"), reaction.getAttribute("minOccurs"));
  EXPECT_EQ(product_properties.getMinOccurs(), 0);
}

TEST_F(Lookup, OwnAttributesAndTheEventAbove) {
  expect_answer(track, "eventNo", k_vorn_int, 4711);
  EXPECT_EQ(track.getAttribute("eventNo"), event.getAttribute("eventNo"));
  expect_answer(track, "itrack", k_vorn_int, 12);
  expect_answer(product, "class", k_vorn_unknown, std::string("s"));
  // The expected text is taken from the record, so the test does not depend on the namespace
  // itself.
  expect_answer(track, "xmlns", k_vorn_unknown, record.getXmlns());
}

TEST_F(Lookup, UnknownNamesGiveNullAndLeaveTheCode) {
  // Names are matched exactly, case included, so "MaxOccurs" and "VERSION" are as unknown as
  // "nosuch". One code variable serves both lookups, as the first must have left it alone.
  for (const char* name : {"", "MaxOccurs", "nosuch", "Class", "VERSION"}) {
    vorn_type atype = k_untouched;
    EXPECT_EQ(product_momentum.getAttribute(name, &atype), nullptr) << name;
    EXPECT_EQ(atype, k_untouched) << name;
    EXPECT_EQ(record.getAttribute(name, &atype), nullptr) << name;
    EXPECT_EQ(atype, k_untouched) << name;
  }
}

TEST_F(Lookup, FixedValuesAreBuiltOncePerClass) {
  Reaction& second = event.addReactions(1, -1)(0);
  // Two reactions share one constant, so its address does not depend on the instance.
  EXPECT_EQ(second.getAttribute("maxOccurs"), reaction.getAttribute("maxOccurs"));
  Target& target = reaction.addTargets(1, -1)(0);
  expect_answer(target, "minOccurs", k_vorn_int, 0);
  expect_answer(beam, "minOccurs", k_vorn_int, 0);
  // Target and beam both answer 0, but from separate constants: the sharing is within a class, not
  // between classes with equal values.
  EXPECT_NE(target.getAttribute("minOccurs"), beam.getAttribute("minOccurs"));
}

TEST_F(Lookup, RootAnswersWithOrWithoutACode) {
  vorn_type atype = k_untouched;
  const void* version = record.getAttribute("version", &atype);
  EXPECT_EQ(atype, k_vorn_float);
  EXPECT_EQ(*static_cast<const float*>(version), 1.0f);
  // The code pointer may be null when the caller does not want the type, and the address returned
  // is the same.
  EXPECT_EQ(record.getAttribute("version", nullptr), version);
  expect_answer(record, "class", k_vorn_unknown, std::string("s"));
  expect_answer(record, "xmlns", k_vorn_unknown, record.getXmlns());
}

TEST_F(Lookup, InheritedGetters) {
  // The getter turns the beam's particle type into the common int, hence the cast on the
  // enumerator.
  EXPECT_EQ(beam_momentum.getType(), static_cast<int>(KPlus));
  EXPECT_EQ(origin.getType(), 3);
  EXPECT_EQ(track.getEventNo(), 4711);
  EXPECT_EQ(straw.getVersion(), 2.0f);
  EXPECT_EQ(hits.getMaxOccurs(), "unbounded");
  EXPECT_EQ(product.getXmlns(), record.getXmlns());
  EXPECT_EQ(product.getMinOccurs(), 0);
  try {
    // Where getAttribute answers null, the typed getter has no value to return and throws, with
    // the name of the attribute in the message. An exception of another type would pass the
    // handler and fail the test.
    track_momentum.getType();
    FAIL() << "a momentum under a track has no type above it";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("type"), std::string::npos) << e.what();
  }
}

// Every attribute of a new element at its default, also when its storage held an element
// with other values before (a record filled with arbitrary values, then cleared).
void expect_defaults(VORN& record) {
  // The checks follow the new event through the views returned by each add, so they see the
  // freshly built elements only and not what else the record might hold.
  PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
  EXPECT_EQ(event.getEventNo(), 0);
  EXPECT_EQ(event.getReactions().size(), 0);
  EXPECT_EQ(event.getHitViews().size(), 0);
  Product& product = event.addReactions(1, -1)(0).addVertices(1, -1)(0).addProducts(1, -1)(0);
  EXPECT_EQ(product.getType(), Unknown);
  EXPECT_EQ(product.getId(), 0);
  EXPECT_EQ(product.getMomenta().size(), 0);
  EXPECT_EQ(product.getPolarizations().size(), 0);
  Momentum& momentum = product.addMomenta(1, -1)(0);
  EXPECT_EQ(momentum.getE(), 0.0f);
  EXPECT_EQ(momentum.getPz(), 0.0f);
  HitView& hits = event.addHitViews(1, -1)(0);
  DircTruthPmtHitExtra& extra = hits.addDIRCs(1, -1)(0).addDircTruthPmtHits(1, -1)(0).addDircTruthPmtHitExtras(1, -1)(0);
  EXPECT_EQ(extra.getPath(), 0);
  EXPECT_FALSE(extra.getBbrefl());
  ErrorMatrix& matrix = event.addReconViews(1, -1)(0).addTracktimebaseds(1, -1)(0).addErrorMatrixs(1, -1)(0);
  EXPECT_EQ(matrix.getType(), "");
  EXPECT_EQ(matrix.getVals(), "");
}

TEST(Construction, Defaults) {
  VORN record;
  expect_defaults(record);
  for (uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    // Drops what the previous round of checks added, so that populate starts from an empty record.
    // The second clear then leaves used storage behind for the next elements.
    record.clear();
    testkit::Values values(seed);
    testkit::populate(record, values, 3);
    record.clear();
    expect_defaults(record);
  }
}

TEST(Construction, ElementsHangUnderTheListOwner) {
  VORN record;
  PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
  Reaction& reaction = event.addReactions(1, -1)(0);
  event.setRunNo(99);
  // The run number was set after the reaction was created, so the getter must look it up in the
  // event at each call. A copy taken at construction would still be 0.
  EXPECT_EQ(reaction.getRunNo(), 99);
  EXPECT_EQ(reaction.getClass(), "s");
}

TEST(Accessors, SettersAndGettersRoundTrip) {
  VORN record;
  CdcTruthPoint& point =
      record.addPhysicsEvents(1, -1)(0).addHitViews(1, -1)(0).addCentralDCs(1, -1)(0).addCdcTruthPoints(1, -1)(0);
  point.setPrimary(true);
  point.setDEdx(2.5f);
  point.setTrack(-7);
  EXPECT_TRUE(point.getPrimary());
  EXPECT_EQ(point.getDEdx(), 2.5f);
  EXPECT_EQ(point.getTrack(), -7);
  vorn_type atype = k_vorn_unknown;
  // The untyped pointer leads to the stored int, so a boolean is read as an int here. Reading it
  // as a bool would take the wrong type from that address.
  EXPECT_EQ(*static_cast<const int*>(point.getAttribute("primary", &atype)), 1);
  EXPECT_EQ(atype, k_vorn_boolean);
}

TEST(Accessors, ChildGettersCheckTheirIndex) {
  VORN record;
  Reaction& reaction = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0);
  // Without a beam there is nothing to refer to, so the getter throws instead of creating one. The
  // same holds for the vertex and, below, for the geometry.
  EXPECT_THROW(reaction.getBeam(), std::runtime_error);
  EXPECT_THROW(reaction.getVertex(0), std::runtime_error);
  reaction.addVertices(3, -1);
  // Negative indexes count from the end: with 3 vertices -3 is the first, the valid range is -3 to
  // 2, and both 3 and -4 lie one step outside it.
  EXPECT_EQ(&reaction.getVertex(-3), &reaction.getVertex(0));
  EXPECT_THROW(reaction.getVertex(3), std::runtime_error);
  EXPECT_THROW(reaction.getVertex(-4), std::runtime_error);
  EXPECT_THROW(record.getGeometry(), std::runtime_error);
}

TEST(Root, ReactionsOfAllPhysicsEventsInPoolOrder) {
  VORN record;
  EXPECT_EQ(record.getReactions().size(), 0);
  PhysicsEventList events = record.addPhysicsEvents(2, -1);
  events(0).addReactions(2, -1)(0).setWeight(1.5f);
  events(1).addReactions(3, -1);
  ReactionList all = record.getReactions();
  // The 2 reactions of the first event come before the 3 of the second, so index 4 of the view is
  // index 4 - 2 = 2 in the second event.
  EXPECT_EQ(all.size(), 5);
  EXPECT_EQ(&all(0), &events(0).getReaction(0));
  EXPECT_EQ(&all(4), &events(1).getReaction(2));
  // The view spans the lists of two events and owns neither, so it cannot tell whose list should
  // grow or shrink.
  EXPECT_THROW(all.add(1, -1), std::runtime_error);
  EXPECT_THROW(all.del(-1, 0), std::runtime_error);
  // Only the view's own length is fixed. Its elements are the real reactions, whose lists can
  // still grow and shrink, and the reactions stay in place meanwhile.
  all(0).addBeams(1, -1);
  all(0).deleteBeams(-1, 0);
  EXPECT_EQ(record.getBeams().size(), 0);
  EXPECT_EQ(record.getReactions().size(), 5);
}

TEST(Root, ReactionlessEventsGiveAnEmptyView) {
  VORN record;
  record.addPhysicsEvents(3, -1);
  // With no reaction in the record there is no first element for the view to start from, so it
  // must come out empty.
  EXPECT_EQ(record.getReactions().size(), 0);
  // Deleting everything from a list that is already empty is allowed and must leave the events
  // alone.
  record.deleteGeometrys(-1, 0);
  EXPECT_EQ(record.getPhysicsEvents().size(), 3);
}

TEST(Deletion, EveryPoolEmptiesWithTheRecord) {
  VORN record;
  testkit::Values values(1);
  testkit::populate(record, values, 2);
  const auto full = testkit::pool_sizes(record);
  // One entry for each element tag. The loop below needs each of them filled, or the later checks
  // for empty pools would prove nothing.
  EXPECT_EQ(full.size(), 131u);
  for (const auto& [tag, size] : full) EXPECT_GT(size, 0) << tag;

  record.deletePhysicsEvents(-1, 0);
  // Deleting the events takes their whole subtrees along. The geometry hangs directly under the
  // root, and there is one at most, so it alone survives with a count of 1.
  for (const auto& [tag, size] : testkit::pool_sizes(record))
    EXPECT_EQ(size, tag == "geometry" ? 1 : 0) << tag;
  record.deleteGeometrys(-1, 0);
  for (const auto& [tag, size] : testkit::pool_sizes(record)) EXPECT_EQ(size, 0) << tag;

  testkit::populate(record, values, 3);
  record.clear();
  for (const auto& [tag, size] : testkit::pool_sizes(record)) EXPECT_EQ(size, 0) << tag;
}

TEST(Deletion, AClearedRecordRefillsAsANewOne) {
  // Cleared pool by pool or deleted list by list, then refilled: the same record as a new one.
  VORN fresh, cleared, deleted;
  for (VORN* record : {&cleared, &deleted}) {
    // Another seed than the one used for the refill, so that a value left over from the first
    // filling would differ from the new one and show in the text.
    testkit::Values values(7);
    testkit::populate(*record, values, 3);
    record->getReactions()(0).getVertex(0).deleteProducts(-1, 0);  // parks a list in the pools
  }
  cleared.clear();
  deleted.deletePhysicsEvents(-1, 0);
  deleted.deleteGeometrys(-1, 0);
  for (VORN* record : {&fresh, &cleared, &deleted}) {
    // A generator per record, started from the same seed, gives all three records the same values.
    // A shared one would run on and give each record different ones.
    testkit::Values values(8);
    testkit::populate(*record, values, 2);
  }
  const std::string text = fresh.toString(0);
  EXPECT_EQ(cleared.toString(0), text);
  EXPECT_EQ(deleted.toString(0), text);
  EXPECT_EQ(testkit::pool_sizes(cleared), testkit::pool_sizes(fresh));
}

TEST(Deletion, ParkedCopyOutlivesItsRecord) {
  // Declared outside the block so that the copied list outlives the record and the pools it came
  // from.
  std::optional<ProductList> copy;
  {
    VORN record;
    Reaction& reaction = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0);
    VertexList vertices = reaction.addVertices(2, -1);
    vertices(0).addProducts(2, -1);
    vertices(1).addProducts(1, -1);
    vertices(0).deleteProducts(-1, 0);  // parked on the other vertex's product
    copy.emplace(vertices(0).getProducts());
  }
  // Copying and destroying must both work once the pools are gone, so an empty list may not reach
  // for the element it was parked on. The first copy is destroyed before the second is asked for
  // its size.
  ProductList again(*copy);
  copy.reset();
  EXPECT_EQ(again.size(), 0);
}

TEST(Deletion, AProductTakesItsSubtreeAlong) {
  VORN record;
  Vertex& vertex = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0).addVertices(1, -1)(0);
  ProductList products = vertex.addProducts(3, -1);
  for (int i = 0; i < 3; ++i) {
    products(i).addMomenta(1, -1);
    products(i).addPolarizations(1, -1);
    products(i).addPropertiesList(1, -1);
  }
  vertex.addOrigins(1, -1);
  // One product from index 1, the middle of three, so each kind of child falls from 3 to 2. The
  // origin hangs under the vertex and not under a product, and stays.
  vertex.deleteProducts(1, 1);
  EXPECT_EQ(record.getProducts().size(), 2);
  EXPECT_EQ(record.getMomenta().size(), 2);
  EXPECT_EQ(record.getPolarizations().size(), 2);
  EXPECT_EQ(record.getPropertiesList().size(), 2);
  EXPECT_EQ(record.getOrigins().size(), 1);
  // A count of 0, then -1 for all that is left, and at the end -1 again on a list already empty:
  // each of these calls must go through without throwing.
  vertex.deleteProducts(0, 0);
  vertex.deleteProducts(-1, 0);
  EXPECT_EQ(record.getMomenta().size(), 0);
  vertex.deleteProducts(-1, 0);
}

// What add returns is a view of the new elements, not the list that holds them: a change of
// its length is refused, as a copy's is, and leaves the vertex as it was; its elements are the
// vertex's own, and what is set through it is written and read back.
struct Refusal {
  const char* what;
  // Selects the call to make. clear takes no arguments, so count and start are unused for it.
  enum { add, del, clear } op;
  int count, start;
  const char* error;
};
const char k_add_refused[] = "VORN_ElementList error - attempt to add to immutable list";
const char k_del_refused[] = "VORN_ElementList error - attempt to delete from immutable list";
// Clearing is reported with the text for deletion, so the last entry expects the same message as
// the two del calls.
const Refusal k_refusals[] = {
    {"add(1, -1)", Refusal::add, 1, -1, k_add_refused}, {"add(2, 0)", Refusal::add, 2, 0, k_add_refused},
    {"del(1, 0)", Refusal::del, 1, 0, k_del_refused},   {"del(-1, 0)", Refusal::del, -1, 0, k_del_refused},
    {"clear()", Refusal::clear, 0, 0, k_del_refused},
};

// Exactly one of the three calls runs, and it must throw before the failure line is reached. That
// failure is not fatal, so the remaining refusals are still tried.
template <class List>
void expect_refused(List& view, const Refusal& r) {
  SCOPED_TRACE(r.what);
  try {
    if (r.op == Refusal::add) view.add(r.count, r.start);
    if (r.op == Refusal::del) view.del(r.count, r.start);
    if (r.op == Refusal::clear) view.clear();
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), r.error);
  }
}

// Elements met from begin() to end(), at most size() + 2 of them, to stop a runaway walk.
template <class List>
int walked(List& list) {
  int n = 0;
  // The extra 2 let a walk that misses its end show up as a wrong count: a list of 3 stops at 5
  // and not at 3.
  for (auto it = list.begin(); it != list.end() && n < list.size() + 2; ++it) ++n;
  return n;
}

TEST(AddedViews, RefuseChangesOfLengthAndTheRecordBuiltThroughThemReadsBack) {
  VORN record;
  Vertex& vertex = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0).addVertices(2, -1)(0);
  // A product ahead of the added ones, so that the view starts inside the vertex's list and an
  // index into the one differs from an index into the other.
  vertex.addProducts(1, -1)(0).setId(1);
  ProductList more = vertex.addProducts(2, -1);  // a list
  OriginList origin = vertex.addOrigins(1, -1);   // a link
  record.getVertices()(1).addProducts(1, -1)(0).setId(9);  // a neighbour in the pool
  for (const Refusal& r : k_refusals) {
    expect_refused(more, r);
    expect_refused(origin, r);
    // The vertex keeps 1 + 2 = 3 products and the record 4 with the neighbour's. Size and walk are
    // both checked, since a refused call could change the count or the links between elements
    // alone.
    EXPECT_EQ(vertex.getProducts().size(), 3);
    EXPECT_EQ(walked(vertex.getProducts()), 3);
    EXPECT_EQ(vertex.getOrigins().size(), 1);
    EXPECT_EQ(walked(vertex.getOrigins()), 1);
    EXPECT_EQ(record.getProducts().size(), 4);
    EXPECT_EQ(record.getOrigins().size(), 1);
    EXPECT_EQ(more.size(), 2);
    EXPECT_EQ(origin.size(), 1);
  }

  more(0).setType(KPlus);
  int id = 2;
  // Gives the two elements the ids 2 and 3 and leaves id at 4. The bound on id ends the loop even
  // if the iterator should never meet end().
  for (auto it = more.begin(); it != more.end() && id < 4; ++it) it->setId(id++);
  EXPECT_EQ(id, 4);
  // The last of the view's two elements, which is the vertex's product 2, as the view begins at
  // product 1.
  more(-1).setType(PiMinus);
  origin(0).setT(2.5f);
  EXPECT_EQ(&more(0), &vertex.getProduct(1));
  EXPECT_EQ(vertex.getProduct(2).getId(), 3);
  EXPECT_EQ(vertex.getProduct(2).getType(), PiMinus);
  EXPECT_EQ(vertex.getOrigin().getT(), 2.5f);

  std::stringstream file;
  {
    // The block ends the writer's life before a reader is opened on the same stringstream.
    vorn_s::ostream out(file);
    out << record;
  }
  vorn_s::istream in(file);
  VORN back;
  // An ASSERT, because the code below indexes into the record that was read.
  ASSERT_TRUE(static_cast<bool>(in >> back));
  EXPECT_EQ(back.toXML(0), record.toXML(0));
  Vertex& read = back.getPhysicsEvent(0).getReaction(0).getVertex(0);
  ASSERT_EQ(read.getProducts().size(), 3);
  EXPECT_EQ(read.getProduct(1).getType(), KPlus);
  EXPECT_EQ(read.getProduct(2).getId(), 3);
  EXPECT_EQ(read.getOrigin().getT(), 2.5f);
  EXPECT_EQ(back.getProducts().size(), 4);
  // The file holds a single record, so a second read finds none and the stream turns false without
  // an exception.
  EXPECT_FALSE(static_cast<bool>(in >> back));
}

TEST(Product, TypeIsAParticleKind) {
  VORN record;
  Product& product = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0).addVertices(1, -1)(0).addProducts(1, -1)(0);
  // Builds the enumerator from its number, so the comparison ties 11 to KPlus and would fail if
  // the enumeration were renumbered.
  product.setType(static_cast<Particle_t>(11));
  EXPECT_EQ(product.getType(), KPlus);
}

}  // namespace
