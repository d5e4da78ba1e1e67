// vorngen: writes the vorn_s element classes from the template document.
//
//   vorngen <template document> <output directory> [--testkit] [--parts N]
//
// Output: vorn_s.hpp (declarations), vorn_s_record.cpp (the root record and the document) and
// vorn_s_elements_1.cpp to vorn_s_elements_N.cpp (the element classes, a run of them in each, so
// that they compile in parallel). With --testkit it writes the test support instead:
// vorn_s_testkit.hpp/.cpp, vorn_s_testkit_fill.hpp and vorn_s_testkit_1.cpp to _N.cpp.

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "generate.hpp"

int main(int argc, char** argv) {
  bool testkit = false;
  int parts = 1;
  bool usage = argc < 3;
  for (int i = 3; i < argc && !usage; ++i) {
    const std::string option = argv[i];
    if (option == "--testkit") {
      testkit = true;
    } else if (option == "--parts" && i + 1 < argc) {
      const std::string count = argv[++i];
      usage = count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos;
      if (!usage) parts = std::stoi(count);
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::cerr << "usage: vorngen <template document> <output directory> [--testkit] [--parts N]\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::ostringstream document;
    document << in.rdbuf();
    const vorngen::Schema schema = vorngen::parse(document.str());
    const std::string dir = argv[2];
    for (const vorngen::Source& source :
         testkit ? vorngen::testkit_sources(schema, parts) : vorngen::library_sources(schema, parts)) {
      const std::string path = dir + "/" + source.name;
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << source.text;
      if (!file.flush()) throw std::runtime_error("cannot write " + path);
    }
  } catch (const std::exception& e) {
    std::cerr << "vorngen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
