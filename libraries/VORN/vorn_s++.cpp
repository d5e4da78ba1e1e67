// Entry of the record-stream runtime. The streams live in files by mechanism:
//   vorn_s_stream_impl.hpp  what both streams share (messages, lock states, buffers, guards)
//   vorn_s_ostream.cpp      the output stream and its setting changes
//   vorn_s_istream.cpp      the input stream: header, items in file order, the records dealt
//                           out to any thread, modes, positions
//   vorn_s_read_ahead.cpp   the threads' plain read-ahead of the caller's buffer
//   vorn_s_blocks.cpp       the threads' hand-over of compressed blocks, decoded in parallel
//   vorn_s_header.cpp       header matching and the sequencer
// This file holds what the generated streamers and the tests reach: the calling thread's current
// record, the overrun reports of the record cursors, and the tests' switches and counts.
#include <stdexcept>

#include "vorn_s_stream_impl.hpp"

namespace vorn_s {

namespace detail {

thread_local current_record t_record = {nullptr, nullptr};

void record_cursor::overrun() { throw std::runtime_error(k_data_overrun); }
void record_cursor::frame_overrun() { throw std::runtime_error(k_frame_overrun); }
void record_cursor::count_overrun() { throw std::runtime_error(k_count_overrun); }
void record_cursor::empty_overrun() { throw std::runtime_error(k_empty_overrun); }

void record_writer::too_long() {
  throw std::length_error("codec::xdr::ostream: string longer than 4294967295 bytes");
}

std::atomic<bool> stream_switches::general_writing{false};
std::atomic<bool> stream_switches::general_reading{false};
std::atomic<std::int64_t> stream_switches::read_ahead_chunk{0};
std::atomic<bool> stream_switches::copy_behind_reading{true};
std::atomic<bool> stream_switches::counting{false};
std::atomic<std::uint64_t> stream_counts::of[int(stream_count::kinds)]{};

}  // namespace detail

}  // namespace vorn_s
