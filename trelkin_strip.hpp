// The filter of trelkin: keeps the records whose first reaction's first vertex holds a K+, cut
// down to that one product and without the reaction's beams, targets and random seeds.
#ifndef TRELKIN_STRIP_HPP
#define TRELKIN_STRIP_HPP

#include "vorn_s.hpp"

namespace trelkin {

// Applies the filter to one record; true when the record is to be written.
inline bool strip(vorn_s::VORN& rec) {
  vorn_s::ReactionList reas = rec.getReactions();
  if (reas.size() == 0) return false;
  reas(0).deleteBeams(-1, 0);
  reas(0).deleteTargets(-1, 0);
  reas(0).deleteRandoms(-1, 0);

  vorn_s::VertexList vxs(reas(0).getVertices());
  if (vxs.size() == 0) return false;  // a reaction without vertices holds no K+ to keep
  vorn_s::ProductList prods(vxs(0).getProducts());

  int kminus = -1;
  for (int i = 0; i < prods.size(); ++i) {
    if (prods(i).getType() == KPlus) {
      kminus = i;
      break;
    }
  }
  // The sizes are those of the copy taken before any deletion; the tail goes before the head.
  if (kminus + 1 < prods.size()) vxs(0).deleteProducts(-1, kminus + 1);
  if (kminus > 0) vxs(0).deleteProducts(kminus, 0);
  return kminus >= 0;
}

}  // namespace trelkin

#endif  // TRELKIN_STRIP_HPP
