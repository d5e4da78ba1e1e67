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

// A file buffer that gathers writes of any size while they fit: a standard file buffer hands
// every write of 1 KiB or more straight to the system, which here would be one system call per
// kept record. Whatever is gathered reaches the file when the buffer fills and when it closes.
class gathering_filebuf : public std::filebuf {
 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= epptr() - pptr()) {
      traits_type::copy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    return std::filebuf::xsputn(s, n);
  }
};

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
      // Large stream buffers: input arrives and output leaves in large reads and writes, not
      // one per record.
      std::vector<char> in_buffer(k_file_buffer), out_buffer(k_file_buffer);
      std::ifstream ifs;
      ifs.rdbuf()->pubsetbuf(in_buffer.data(), k_file_buffer);
      ifs.open(infile, std::ios::binary);
      vorn_s::istream fin(ifs);
      std::cout << "reading from file " << infile << std::endl;
      gathering_filebuf out_file;
      out_file.pubsetbuf(out_buffer.data(), k_file_buffer);
      std::ostream ofs(&out_file);
      if (!out_file.open(outfile, std::ios::out | std::ios::binary | std::ios::trunc))
        ofs.setstate(std::ios::failbit);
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
        out_file.close();
        throw;
      }
      // The record stream has flushed its last bytes; only closing the file shows that they all
      // reached the disk.
      if (!out_file.close()) ofs.setstate(std::ios::failbit);
      if (!ofs) throw std::runtime_error("trelkin error - write error on output file " + outfile + "!");
    } catch (...) {
      throw;
    }
  }
  return 0;
}
