// trelkin: keeps the records whose first reaction's first vertex holds a K+, cut down to that
// one product and without the reaction's beams, targets and random seeds.
//
//   trelkin <input>.vorn ...     writes <input>_stripped.vorn beside each input

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "trelkin_strip.hpp"
#include "vorn_s.hpp"

namespace {

constexpr std::streamsize k_file_buffer = 1 << 20;

[[noreturn]] void usage() {
  std::cout << "Usage: trelkin <input>.vorn ..." << std::endl
            << "Output is written to <input>_stripped.vorn" << std::endl;
  std::exit(1);
}

using trelkin::strip;

}  // namespace

int main(int argc, char** argv) {
  for (int iarg = 1; iarg < argc; ++iarg) {
    const std::string infile = argv[iarg];
    const std::string::size_type linfile = infile.size();
    if (linfile <= 4 || infile.compare(linfile - 5, 5, ".vorn") != 0) usage();
    const std::string outfile = infile.substr(0, linfile - 5) + "_stripped.vorn";

    // A handler here makes the failure of a record unwind the input stream and file too, after
    // the output has been finished, before the same exception ends the command.
    try {
      // Large stream buffers: input arrives in large reads, not one per record; each kept
      // record still reaches the file in one write of its own.
      std::vector<char> in_buffer(k_file_buffer), out_buffer(k_file_buffer);
      std::ifstream ifs;
      ifs.rdbuf()->pubsetbuf(in_buffer.data(), k_file_buffer);
      ifs.open(infile, std::ios::binary);
      vorn_s::istream fin(ifs);
      std::cout << "reading from file " << infile << std::endl;
      std::ofstream ofs;
      ofs.rdbuf()->pubsetbuf(out_buffer.data(), k_file_buffer);
      ofs.open(outfile, std::ios::binary | std::ios::trunc);
      try {
        vorn_s::ostream fout(ofs);
        vorn_s::VORN rec;
        while (fin >> rec) {
          if (strip(rec)) fout << rec;
        }
      } catch (...) {
        // The records kept before the failure are whole in the output stream, which the
        // unwinding has finished: they reach the file. A failing close here is not reported in
        // place of the failure itself.
        ofs.close();
        throw;
      }
      // The record stream has flushed its last bytes; only closing the file shows that they all
      // reached the disk.
      ofs.close();
      if (!ofs) throw std::runtime_error("trelkin error - write error on output file " + outfile + "!");
    } catch (...) {
      throw;
    }
  }
  return 0;
}
