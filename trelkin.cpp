// trelkin: keeps the records whose first reaction's first vertex holds a K+, cut down to that
// one product and without the reaction's beams, targets and random seeds.
//
//   trelkin <input>.vorn ...     writes <input>_stripped.vorn beside each input
//
// Exit status 0 when every file was read and written, 1 after the usage text, 2 after a failure,
// which one line on standard error reports: "trelkin: ", the file it concerns, ": " and what failed.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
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

// A failure that names the file it concerns: the input that cannot be opened, or the output.
class file_error : public std::runtime_error {
 public:
  file_error(std::string file, const std::string& text) : std::runtime_error(text), m_file(std::move(file)) {}
  const std::string& file() const { return m_file; }

 private:
  std::string m_file;
};

// What failed, with the system's reason.
std::string system_error_text(const char* what, int error) {
  return error != 0 ? std::string(what) + ": " + std::strerror(error) : std::string(what);
}

// Reads every record of `infile` and writes those the filter keeps to `outfile`. A failure
// throws once the output holds the records kept before it.
void strip_file(const std::string& infile, const std::string& outfile) {
  // Large stream buffers: input arrives and output leaves in large reads and writes, not one
  // per record.
  std::vector<char> in_buffer(k_file_buffer), out_buffer(k_file_buffer);
  std::ifstream ifs;
  ifs.rdbuf()->pubsetbuf(in_buffer.data(), k_file_buffer);
  errno = 0;
  ifs.open(infile, std::ios::binary);
  if (!ifs.is_open()) throw file_error(infile, system_error_text("cannot open", errno));
  vorn_s::istream fin(ifs);
  std::cout << "reading from file " << infile << std::endl;
  gathering_filebuf out_file;
  out_file.pubsetbuf(out_buffer.data(), k_file_buffer);
  errno = 0;
  if (!out_file.open(outfile, std::ios::out | std::ios::binary | std::ios::trunc))
    throw file_error(outfile, system_error_text("cannot create", errno));
  std::ostream ofs(&out_file);
  try {
    vorn_s::ostream fout(ofs);
    vorn_s::VORN rec;
    while (fin >> rec) {
      if (strip(rec)) fout << rec;
    }
  } catch (...) {
    // The records kept before the failure are whole in the output stream, which the unwinding
    // has finished: they reach the file. A failing close here is not reported in place of the
    // failure itself.
    out_file.close();
    throw;
  }
  // The record stream has flushed its last bytes; only closing the file shows that they all
  // reached the disk.
  if (!out_file.close()) ofs.setstate(std::ios::failbit);
  if (!ofs) throw std::runtime_error("trelkin error - write error on output file " + outfile + "!");
}

// The one line that ends the command on a failure.
int report(const std::string& file, const char* text) {
  std::cerr << "trelkin: " << file << ": " << text << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int iarg = 1; iarg < argc; ++iarg) {
    const std::string infile = argv[iarg];
    const std::string::size_type linfile = infile.size();
    if (linfile <= 4 || infile.compare(linfile - 5, 5, ".vorn") != 0) usage();
    const std::string outfile = infile.substr(0, linfile - 5) + "_stripped.vorn";
    // The files after a failing one are not looked at.
    try {
      strip_file(infile, outfile);
    } catch (const file_error& e) {
      return report(e.file(), e.what());
    } catch (const std::exception& e) {
      return report(infile, e.what());
    }
  }
  return 0;
}
