// Uses the installed data-model library: builds a record in memory, writes it to a data file in
// memory, reads it back and prints its plain-text form.
#include <vorn_s.hpp>

#include <iostream>
#include <sstream>

int main() {
  std::stringstream file;
  {
    vorn_s::ostream out(file);
    vorn_s::VORN record;
    vorn_s::PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
    event.setEventNo(7);
    event.addReactions(1, -1)(0).addVertices(1, -1)(0).addProducts(1, -1)(0).setType(KPlus);
    out << record;
  }
  vorn_s::istream in(file);
  vorn_s::VORN record;
  in >> record;
  const std::string text = record.toString(0);
  const bool ok = text.find("physicsEvent eventNo=7 ") != std::string::npos && text.find("type=K+") != std::string::npos;
  std::cout << (ok ? "record consumer ok" : "record consumer FAILED\n" + text) << std::endl;
  return ok ? 0 : 1;
}
