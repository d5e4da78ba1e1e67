// Writes three data files (plain, zlib, bzip2 with a CRC-32 per record) through the installed
// library and reads them back. README.md shows this file as its example.
#include <vorn_s.hpp>

#include <fstream>
#include <iostream>
#include <string>

void write(const std::string& name, int compression, int integrity) {
  std::ofstream file(name, std::ios::binary);
  vorn_s::ostream out(file);
  out.setCompression(compression);  // vorn_s::k_no_compression, k_z_compression, k_bz2_compression
  out.setIntegrityChecks(integrity);  // vorn_s::k_no_integrity, k_crc32_integrity
  vorn_s::VORN record;
  for (int n = 0; n < 3; ++n) {
    record.clear();  // a reused record keeps what it held: empty it before filling it again
    vorn_s::PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
    event.setEventNo(n);
    vorn_s::Vertex& vertex = event.addReactions(1, -1)(0).addVertices(1, -1)(0);
    vorn_s::ProductList products = vertex.addProducts(2, -1);  // a view of the two new products
    products(0).setType(KPlus);
    products(1).setType(PiMinus);
    out << record;
  }
}  // `out` finishes the data, then `file` closes

int read(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  vorn_s::istream in(file);
  vorn_s::VORN record;
  int records = 0;
  while (in >> record) {
    auto& events = record.getPhysicsEvents();  // the record's own list; a copy would be read-only
    for (int i = 0; i < events.size(); ++i) {
      vorn_s::Vertex& vertex = events(i).getReaction(0).getVertex(0);
      if (events(i).getEventNo() != records || vertex.getProducts().size() != 2 ||
          vertex.getProduct(0).getType() != KPlus)
        return -1;
    }
    ++records;
  }
  return records;
}

int main() {
  struct {
    const char* name;
    int compression, integrity;
  } files[] = {{"example.vorn", vorn_s::k_no_compression, vorn_s::k_no_integrity},
               {"example_z.vorn", vorn_s::k_z_compression, vorn_s::k_no_integrity},
               {"example_bz2.vorn", vorn_s::k_bz2_compression, vorn_s::k_crc32_integrity}};
  for (const auto& f : files) {
    write(f.name, f.compression, f.integrity);
    if (read(f.name) != 3) {
      std::cout << "record consumer FAILED on " << f.name << std::endl;
      return 1;
    }
  }
  std::cout << "record consumer ok" << std::endl;
  return 0;
}
