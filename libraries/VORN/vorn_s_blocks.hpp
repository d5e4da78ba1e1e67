// The block hand-over of the input stream for several threads. Private to the runtime.
#ifndef VORN_S_BLOCKS_HPP
#define VORN_S_BLOCKS_HPP

#include <codec/bz.hpp>
#include <codec/z.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>

namespace vorn_s {
namespace detail {

// Compressed input handed out for several threads: the blocks of the caller's buffer are read
// in file order, one thread at a time, each into a unit of its own, and decoded outside the lock
// by the thread that read it, in parallel with the others; items are then taken from the units
// in file order, so that every status token takes effect at its place. A unit holds one block
// whose stream starts and ends within it. Any other block (unframed data, a stream running on
// into the next block, a decoding failure, a block larger than k_max_block or a unit larger than
// k_max_output, a block whose read stopped) is left to the stream's decompressor, which reads on
// from that block's start as one thread would and meets any failure or stop at its place. A
// unit is read by the thread that claimed the caller's buffer (caller_input::claim). Every
// member is used under the stream mutex, except a unit's buffers while the thread that claimed
// it reads and decodes it.
struct block_ahead {
  static constexpr uint64_t k_max_units = 32;  // and four per reading thread
  static constexpr size_t k_max_output = size_t(1) << 22;
  // Blocks read ahead stop at this many bytes of blocks or of their decoded data (one block at
  // least); a unit's buffers larger than k_max_output are not kept for the next block.
  static constexpr size_t k_max_ahead = size_t(1) << 23;
  static constexpr size_t k_max_out_ahead = size_t(1) << 24;
  // A larger block is left to the decompressor without being decoded in a unit: the writers cut
  // only streams of megabytes into several blocks, so such a block most likely begins one, and
  // decoding it in a unit would be work thrown away.
  static constexpr size_t k_max_block = size_t(1) << 20;
  enum class state { reading, decoding, ready, unusual, end_of_data };
  struct unit {
    int64_t start = 0;  // underlying offset of the block's length field
    int64_t end = 0;    // of the byte after its data
    int compression = 0;
    state st = state::end_of_data;
    std::unique_ptr<char[]> raw;  // the length field and the data
    size_t raw_size = 0, raw_capacity = 0;
    std::unique_ptr<char[]> out;  // the decoded bytes
    size_t size = 0, out_capacity = 0;
    // Threads decoding a record where it lies in `out`: the unit is not read into again until
    // they are done. Released without the mutex, as the read-ahead's pins are.
    alignas(64) std::atomic<int> pins{0};
  };

  unit& at(uint64_t seq) { return units[seq % k_max_units]; }
  // No unit ahead: the next block read goes to unit 0.
  void clear_units() {
    take_seq = fill_seq = 0;
    take_pos = 0;
    raw_ahead = 0;
    out_ahead = 0;
  }

  bool active = false;
  int compression = 0;
  uint64_t take_seq = 0;  // units [take_seq, fill_seq) are being decoded or held
  uint64_t fill_seq = 0;
  size_t take_pos = 0;  // in unit take_seq
  bool ended = false;   // the last unit read is not an ordinary one: none is read after it
  int decoding = 0;      // units being decoded outside the lock
  size_t raw_ahead = 0;  // bytes of the blocks in units [take_seq, fill_seq)
  size_t out_ahead = 0;  // and of what those decoded so far gave
  // After a block left to the decompressor, the units wait `skip` streams before they take over
  // again, twice as many after each further such block: a file whose streams all run over
  // several blocks is decoded once, not once in a unit and again by the decompressor.
  unsigned skip = 0, penalty = 0;
  unit units[k_max_units];
};

// The bytes of one unit as the codec buffer reads them: seeks and positions in the offsets of
// the caller's buffer, so that the codec sees the block where it lies in the file.
class unit_source final : public std::streambuf {
 public:
  void set(char* data, size_t n, int64_t start) {
    setg(data, data, data + n);
    m_start = start;
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type base = dir == std::ios_base::beg ? -m_start : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
    const off_type to = base + off;
    if (to < 0 || to > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + to, egptr());
    return pos_type(m_start + to);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  int64_t m_start = 0;
};

// A thread's decoder of units: a codec buffer over the unit's bytes, made for one compression
// and kept while the thread reads.
class unit_inflater {
 public:
  explicit unit_inflater(int compression);
  ~unit_inflater();
  unit_inflater(const unit_inflater&) = delete;
  unit_inflater& operator=(const unit_inflater&) = delete;

  int compression() const { return m_compression; }
  // Decodes the unit's block into its output; false when the block is not one a unit holds.
  bool decode(block_ahead::unit& u);

 private:
  int m_compression;
  unit_source m_source;
  int m_leftovers[32];
  std::unique_ptr<codec::z::istreambuf> m_z;
  std::unique_ptr<codec::bz::istreambuf> m_bz;
};

}  // namespace detail
}  // namespace vorn_s

#endif  // VORN_S_BLOCKS_HPP
