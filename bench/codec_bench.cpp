// The codec stream classes against calling zlib, libbzip2 and crc32 directly with the same
// framing, on about 50 MB of record-like data: records of 1 to 8 KB written and read whole.
#include <codec/bz.hpp>
#include <codec/digest.hpp>
#include <codec/xdr.hpp>
#include <codec/z.hpp>

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cstring>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Times writing, reading and checksumming one shared in-memory corpus, each operation once or more
// through the codec stream classes and once through the bare library. The corpus is built on first
// use and stays unchanged, so both sides of a comparison handle the same bytes and record
// boundaries. Writers append to a sink that is cleared between iterations. Readers decode a
// compressed image made once by the stream writer, which means the direct readers depend on that
// writer's framing: a 4-byte big-endian length before each block. Setup belongs ahead of each
// timed loop.
constexpr std::size_t total_size = 50u << 20;

// Records shaped like the data files' XDR: counts, small ints, floats, a few tags.
struct corpus {
  // The records lie back to back with no separators; sizes holds their lengths in order and adds
  // up to data.size(). Each consumer finds a record by summing the sizes before it.
  std::string data;
  std::vector<std::size_t> sizes;
  corpus() {
    // The fixed seed gives the same corpus in each run, so timings of different runs compare the
    // same data.
    std::mt19937 g(42);
    static const char* tags[] = {"cdcStrawHit", "vertex", "product", "momentum", "properties", "reaction"};
    std::stringbuf sb;
    codec::xdr::ostream x(&sb);
    std::size_t written = 0;
    while (written < total_size) {
      // A target of 1,024 to 8,191 bytes. The inner loop stops at the first item that reaches it,
      // so a record can run over by part of one item: at most 8,188 + 8 + 16 = 8,212 bytes.
      const std::size_t size = 1024 + g() % 7168;
      const std::size_t start = written;
      while (written - start < size) {
        x << int32_t(g() % 300) << float(1.0f + float(g() % 10000) / 977.0f);
        written += 8;
        if (g() % 8 == 0) {
          const std::string tag = tags[g() % 6];
          x << tag;
          // Must match what XDR puts out for a string: a 4-byte length, then the characters padded
          // to a multiple of 4. "vertex" takes 4 + 8 = 12 bytes, "cdcStrawHit" 4 + 12 = 16. A
          // wrong count here would shift all later record boundaries against data.
          written += 4 + (tag.size() + 3) / 4 * 4;
        }
      }
      sizes.push_back(written - start);
    }
    data = sb.str();
  }
};

// Built at the first call, which is why the benchmarks call it before their timed loop.
const corpus& records() {
  static const corpus c;
  return c;
}

// Appends to memory kept between iterations.
class sink : public std::streambuf {
 public:
  // Reserves the uncompressed size and 1 MiB more, so that appending compressed output does not
  // time reallocations while it stays below that.
  sink() { bytes.reserve(records().data.size() + (1u << 20)); }
  // Public because the direct writers append to it without going through the stream buffer
  // interface.
  std::string bytes;
  void clear() { bytes.clear(); }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) bytes.push_back(static_cast<char>(c));
    return c;
  }
  // Answers any seek with the current size and moves nothing: enough for a writer that asks for
  // its position, not for one that goes back to patch earlier bytes.
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
    return pos_type(off_type(bytes.size()));
  }
};

// Keeps the low 32 bits, highest byte first: 40,000 (0x9C40) becomes 00 00 9C 40.
void put_be32(std::string& out, std::size_t n) {
  const char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  out.append(b, 4);
}

// Goes through unsigned char because a byte such as 0x9C could be negative as a plain char and
// spoil the upper bits. The caller makes sure that four bytes are there.
std::size_t get_be32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (std::size_t(u[0]) << 24) | (std::size_t(u[1]) << 16) | (std::size_t(u[2]) << 8) | u[3];
}

template <class Writer>
void write_stream(sink& out) {
  const corpus& c = records();
  Writer w(&out);
  std::size_t pos = 0;
  for (std::size_t n : c.sizes) {
    w.sputn(c.data.data() + pos, static_cast<std::streamsize>(n));
    pos += n;
  }
  // Pushes out what the writer still holds, so that the last records are part of the output and of
  // the time.
  w.pubsync();
}

// zlib direct: a new stream once more than 32,000 bytes are taken in, each written as a block.
void write_z_direct(sink& out) {
  const corpus& c = records();
  z_stream s{};
  deflateInit(&s, Z_DEFAULT_COMPRESSION);
  // Has to hold a whole compressed stream, since the output pointer goes back to its start only
  // when a new stream begins.
  std::string buf(codec::out_buffer_size, '\0');
  std::size_t taken = 0, pos = 0;
  auto finish = [&] {
    s.next_in = nullptr;
    s.avail_in = 0;
    while (deflate(&s, Z_FINISH) != Z_STREAM_END) {
    }
    const std::size_t n = buf.size() - s.avail_out;
    put_be32(out.bytes, n);
    out.bytes.append(buf.data(), n);
    // Keeps zlib's allocated state for the next stream instead of freeing and building it again.
    // It leaves next_out and avail_out alone; the record loop sets them when taken is 0.
    deflateReset(&s);
    taken = 0;
  };
  for (std::size_t n : c.sizes) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.data.data() + pos));
    s.avail_in = static_cast<uInt>(n);
    if (taken == 0) {
      s.next_out = reinterpret_cast<Bytef*>(&buf[0]);
      s.avail_out = static_cast<uInt>(buf.size());
    }
    while (s.avail_in > 0) deflate(&s, Z_NO_FLUSH);
    pos += n;
    taken += n;
    // Checked after a whole record, so a stream ends on a record boundary. With records of 8,000
    // bytes, four make 32,000, which is not more than the limit, and the fifth closes the stream
    // at 40,000.
    if (taken > 32000) finish();
  }
  // Nothing is left when the last record has just closed a stream; the test avoids writing an
  // empty one.
  if (taken) finish();
  deflateEnd(&s);
}

// libbzip2 direct: a new level-9 stream once more than 900,000 bytes are taken in.
void write_bz_direct(sink& out) {
  const corpus& c = records();
  bz_stream s{};
  BZ2_bzCompressInit(&s, 9, 0, 30);
  std::string buf(codec::out_buffer_size, '\0');
  std::size_t taken = 0, pos = 0;
  auto finish = [&] {
    int ret;
    do {
      // BZ_FINISH_OK means that output is still pending, so each pass writes what the buffer holds
      // under its own length and empties it. A stream larger than the buffer thus takes several
      // length-prefixed pieces.
      ret = BZ2_bzCompress(&s, BZ_FINISH);
      const std::size_t n = buf.size() - s.avail_out;
      put_be32(out.bytes, n);
      out.bytes.append(buf.data(), n);
      s.next_out = &buf[0];
      s.avail_out = static_cast<unsigned int>(buf.size());
    } while (ret == BZ_FINISH_OK);
    // libbzip2 has no call to reset a stream, so each new one pays for a full teardown and setup.
    // The output pointers were already rewound in the loop above.
    BZ2_bzCompressEnd(&s);
    BZ2_bzCompressInit(&s, 9, 0, 30);
    taken = 0;
  };
  s.next_out = &buf[0];
  s.avail_out = static_cast<unsigned int>(buf.size());
  for (std::size_t n : c.sizes) {
    s.next_in = const_cast<char*>(c.data.data() + pos);
    s.avail_in = static_cast<unsigned int>(n);
    while (s.avail_in > 0) BZ2_bzCompress(&s, BZ_RUN);
    pos += n;
    taken += n;
    if (taken > 900000) finish();
  }
  if (taken) finish();
  BZ2_bzCompressEnd(&s);
}

template <class Writer>
const std::string& compressed() {
  // One image per Writer type, compressed at the first call and kept to the end of the program, so
  // the returned reference stays valid.
  static const std::string file = [] {
    sink out;
    write_stream<Writer>(out);
    return out.bytes;
  }();
  return file;
}

template <class Reader>
std::size_t read_stream(const std::string& file) {
  const corpus& c = records();
  // Copies the whole compressed file on each call, a cost that falls within the timed loop and
  // that the direct readers do not have.
  std::stringbuf in(file);
  int left[100] = {0};
  Reader r(&in, left, sizeof left);
  // Must be larger than the longest record, which is 8,212 bytes.
  std::string rec(16384, '\0');
  std::size_t got = 0;
  for (std::size_t n : c.sizes) {
    if (r.sgetn(&rec[0], static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)) break;
    got += n;
  }
  return got;
}

// zlib direct: each block one stream, records decoded straight into the caller's memory.
std::size_t read_z_direct(const std::string& file) {
  const corpus& c = records();
  z_stream s{};
  inflateInit(&s);
  std::string rec(16384, '\0');
  std::size_t p = 0, got = 0;
  // Outlives the record loop because a block usually holds several records: the next record goes
  // on in the block where the last one stopped.
  bool need_block = true;
  for (std::size_t n : c.sizes) {
    s.next_out = reinterpret_cast<Bytef*>(&rec[0]);
    s.avail_out = static_cast<uInt>(n);
    while (s.avail_out > 0) {
      if (need_block) {
        // Out of input: leaves the inner loop with avail_out above 0, which then ends the outer
        // loop, so got counts whole records alone.
        if (p + 4 > file.size()) break;
        const std::size_t len = get_be32(file.data() + p);
        inflateReset(&s);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + p + 4));
        s.avail_in = static_cast<uInt>(len);
        p += 4 + len;
        need_block = false;
      }
      // The stream's end may show only on the call after its last byte was delivered. The next
      // record's first call then yields no data but sets need_block, and the loop goes on with the
      // following block.
      if (inflate(&s, Z_SYNC_FLUSH) == Z_STREAM_END) need_block = true;
    }
    if (s.avail_out > 0) break;
    got += n;
  }
  inflateEnd(&s);
  return got;
}

std::size_t read_bz_direct(const std::string& file) {
  const corpus& c = records();
  bz_stream s{};
  // Gives the BZ2_bzDecompressEnd before the first block, and the one at the end if there is no
  // block, a stream to release.
  BZ2_bzDecompressInit(&s, 0, 0);
  std::string rec(16384, '\0');
  std::size_t p = 0, got = 0;
  bool need_block = true;
  for (std::size_t n : c.sizes) {
    s.next_out = &rec[0];
    s.avail_out = static_cast<unsigned int>(n);
    while (s.avail_out > 0) {
      if (need_block) {
        if (p + 4 > file.size()) break;
        const std::size_t len = get_be32(file.data() + p);
        BZ2_bzDecompressEnd(&s);
        BZ2_bzDecompressInit(&s, 0, 0);
        s.next_in = const_cast<char*>(file.data() + p + 4);
        s.avail_in = static_cast<unsigned int>(len);
        p += 4 + len;
        need_block = false;
      }
      if (BZ2_bzDecompress(&s) == BZ_STREAM_END) need_block = true;
    }
    if (s.avail_out > 0) break;
    got += n;
  }
  BZ2_bzDecompressEnd(&s);
  return got;
}

void finish_state(benchmark::State& state) {
  // Counts uncompressed bytes for reads and writes alike, so the rates do not depend on how well
  // the data compressed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(records().data.size()));
}

void BM_z_write_stream(benchmark::State& state) {
  records();
  sink out;
  for (auto _ : state) {
    out.clear();
    write_stream<codec::z::ostreambuf>(out);
  }
  finish_state(state);
}

void BM_z_write_direct(benchmark::State& state) {
  records();
  sink out;
  for (auto _ : state) {
    out.clear();
    write_z_direct(out);
  }
  finish_state(state);
}

void BM_z_read_stream(benchmark::State& state) {
  records();
  const std::string& file = compressed<codec::z::ostreambuf>();
  for (auto _ : state) benchmark::DoNotOptimize(read_stream<codec::z::istreambuf>(file));
  finish_state(state);
}

void BM_z_read_direct(benchmark::State& state) {
  records();
  // The same image as the stream reader gets, so both decode identical blocks.
  const std::string& file = compressed<codec::z::ostreambuf>();
  for (auto _ : state) benchmark::DoNotOptimize(read_z_direct(file));
  finish_state(state);
}

void BM_bz_write_stream(benchmark::State& state) {
  records();
  sink out;
  for (auto _ : state) {
    out.clear();
    write_stream<codec::bz::ostreambuf>(out);
  }
  finish_state(state);
}

void BM_bz_write_direct(benchmark::State& state) {
  records();
  sink out;
  for (auto _ : state) {
    out.clear();
    write_bz_direct(out);
  }
  finish_state(state);
}

void BM_bz_read_stream(benchmark::State& state) {
  records();
  const std::string& file = compressed<codec::bz::ostreambuf>();
  for (auto _ : state) benchmark::DoNotOptimize(read_stream<codec::bz::istreambuf>(file));
  finish_state(state);
}

void BM_bz_read_direct(benchmark::State& state) {
  records();
  const std::string& file = compressed<codec::bz::ostreambuf>();
  for (auto _ : state) benchmark::DoNotOptimize(read_bz_direct(file));
  finish_state(state);
}

// CRC-32 of each record as the record streams take it: a digest stream per record, with a
// standard stream over it.
void BM_crc32_digest_per_record(benchmark::State& state) {
  const corpus& c = records();
  for (auto _ : state) {
    std::size_t pos = 0;
    for (std::size_t n : c.sizes) {
      codec::digest::crc32 d;
      std::ostream os(&d);
      os.write(c.data.data() + pos, static_cast<std::streamsize>(n));
      // Reaches the digest as pubsync(), the same call that the variant without a standard stream
      // makes itself.
      os.flush();
      benchmark::DoNotOptimize(d.digest());
      pos += n;
    }
  }
  finish_state(state);
}

// A digest stream per record, written directly (the cost of the stream itself per record).
void BM_crc32_digest_new_per_record(benchmark::State& state) {
  const corpus& c = records();
  for (auto _ : state) {
    std::size_t pos = 0;
    for (std::size_t n : c.sizes) {
      codec::digest::crc32 d;
      d.sputn(c.data.data() + pos, static_cast<std::streamsize>(n));
      d.pubsync();
      benchmark::DoNotOptimize(d.digest());
      pos += n;
    }
  }
  finish_state(state);
}

// One digest stream, reset for each record.
void BM_crc32_digest_reused(benchmark::State& state) {
  const corpus& c = records();
  // Made outside the timed loop, so its construction is not counted, unlike in the two variants
  // above.
  codec::digest::crc32 d;
  for (auto _ : state) {
    std::size_t pos = 0;
    for (std::size_t n : c.sizes) {
      d.reset_digest();
      d.sputn(c.data.data() + pos, static_cast<std::streamsize>(n));
      d.pubsync();
      benchmark::DoNotOptimize(d.digest());
      pos += n;
    }
  }
  finish_state(state);
}

void BM_crc32_direct(benchmark::State& state) {
  const corpus& c = records();
  for (auto _ : state) {
    std::size_t pos = 0;
    for (std::size_t n : c.sizes) {
      // The floor for the digest variants: one library call per record, started from zlib's
      // initial CRC of 0.
      benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(c.data.data() + pos), static_cast<uInt>(n)));
      pos += n;
    }
  }
  finish_state(state);
}

}  // namespace

BENCHMARK(BM_z_write_stream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_z_write_direct)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_z_read_stream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_z_read_direct)->Unit(benchmark::kMillisecond)->MinTime(2);
// The bzip2 runs have a fixed number of passes over the corpus instead of a minimum time, which
// bounds how long these slow cases take.
BENCHMARK(BM_bz_write_stream)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_bz_write_direct)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_bz_read_stream)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_bz_read_direct)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_crc32_digest_per_record)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_crc32_digest_new_per_record)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_crc32_digest_reused)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_crc32_direct)->Unit(benchmark::kMillisecond)->MinTime(1);
