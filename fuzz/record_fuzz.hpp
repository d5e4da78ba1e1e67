// Support of the record-stream fuzz targets: an input record stream whose header is matched once
// per process and that each run feeds new items, the quieting of the library's warnings, threads
// kept for the process, and a record's plain encoding for comparisons.
#ifndef TRELKIN_FUZZ_RECORD_FUZZ_HPP
#define TRELKIN_FUZZ_RECORD_FUZZ_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <istream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/thread_pool.hpp"
#include "vorn_s.hpp"

namespace record_fuzz {

// Get area over memory the caller swaps between runs. Its bytes sit at positions from `base` on,
// so that items fed after a header keep the file offsets they would have behind it.
class run_buffer : public std::streambuf {
 public:
  void assign(const char* data, std::size_t size, std::streamoff base) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
    m_base = base;
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    off_type to = off;
    if (dir == std::ios_base::cur)
      to += m_base + (gptr() - eback());
    else if (dir == std::ios_base::end)
      to += m_base + (egptr() - eback());
    return seekpos(pos_type(to), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    const off_type at = off_type(pos) - m_base;
    if (!(which & std::ios_base::in) || at < 0 || at > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + at, egptr());
    return pos;
  }

 private:
  std::streamoff m_base = 0;
};

// An input record stream over the compiled header, matched once. Each run reads the items it is
// given as a new stream over header + items would; afterwards the stream goes back to the first
// item in plain mode with the default status, which frees what the run made (decompressors), so
// that a run's allocations are its own and the fuzzer's leak checks stay meaningful.
class matched_reader {
 public:
  matched_reader() : m_header(vorn_s::VORN::DocumentString()), m_source(&m_buffer) { rebuild(); }

  // Calls read(stream) with `items` (kept alive by the caller) following the header. The reader's
  // refusal (a std::runtime_error out of `read`) ends the run.
  template <class Read>
  void read(const uint8_t* items, std::size_t size, Read&& read) {
    struct rewind {
      matched_reader& r;
      bool fresh = false;
      ~rewind() { fresh ? r.rebuild() : r.restart(); }
    } at_end{*this};
    m_buffer.assign(reinterpret_cast<const char*>(items), size, std::streamoff(m_header.size()));
    try {
      read(*m_stream);
    } catch (const std::runtime_error& e) {
      // A mode change refused half way leaves the read-ahead of the dropped decompressor for the
      // next one to take: only a new stream starts as a new file would.
      at_end.fresh = std::strstr(e.what(), "configure_streambufs") != nullptr;
    }
  }

 private:
  vorn_s::streamposition first_item() const {
    return vorn_s::streamposition(m_header.size(), 0, vorn_s::k_default_status);
  }

  void restart() {
    try {
      m_stream->setPosition(first_item());
    } catch (const std::runtime_error&) {
      rebuild();  // a decompressor that cannot hand its read-ahead back: start afresh
    }
    m_buffer.assign(nullptr, 0, std::streamoff(m_header.size()));
  }

  void rebuild() {
    m_stream.reset();  // before its buffer is given the header
    m_buffer.assign(m_header.data(), m_header.size(), 0);
    m_source.clear();
    m_stream.reset(new vorn_s::istream(m_source));
    m_stream->setPosition(first_item());
  }

  const std::string m_header;
  run_buffer m_buffer;
  std::istream m_source;
  std::unique_ptr<vorn_s::istream> m_stream;
};

// The library warns on std::cerr (tags it ignores, CRC-32 mismatches) and the codec readers on
// stdout; at thousands of runs a second that output costs more than the reading. A std::cerr
// without a buffer drops what it is given.
inline void quiet() {
  std::cerr.rdbuf(nullptr);
  std::freopen("/dev/null", "w", stdout);
}

// Reads a whole data file (header and items) to its end; a refusal is an exception, which ends
// the read like any other.
inline void read_file(const char* data, std::size_t size) {
  run_buffer buffer;
  buffer.assign(data, size, 0);
  std::istream in(&buffer);
  try {
    vorn_s::istream is(in);
    vorn_s::VORN record;
    while (is >> record) {
    }
  } catch (const std::runtime_error&) {
  }
}

// Threads that live as long as the process: a thread keeps its record-stream ID for life, and
// IDs are never given back, so each run cannot start threads of its own.
using threads_test::pool;

// A record as one item of a plain file without CRC-32s, by a stream of the calling thread's own.
inline std::string encode(vorn_s::VORN& record) {
  static thread_local std::ostringstream out;
  static thread_local vorn_s::ostream stream(out);
  out.str("");
  stream << record;
  return out.str();
}

}  // namespace record_fuzz

#endif  // TRELKIN_FUZZ_RECORD_FUZZ_HPP
