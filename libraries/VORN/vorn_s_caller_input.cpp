// The caller's stream buffer as the input stream reads it: the count, the stops and what a
// decompressor read past its data.
#include "vorn_s_caller_input.hpp"

#include <algorithm>
#include <cstring>

namespace vorn_s {
namespace detail {

namespace {
int64_t tell(std::streambuf* sb) {
  try {
    return int64_t(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in));
  } catch (...) {
    return -1;
  }
}
}  // namespace

caller_input::caller_input(std::streambuf* sb) : m_sb(sb) {
  std::memset(m_leftovers, 0, sizeof m_leftovers);
  const int64_t at = tell(sb);
  m_count = at >= 0 ? at : 0;
}

void caller_input::stop_at(stop how, int64_t at) {
  if (m_stop != stop::none && m_stop_at <= at) return;  // bytes past a stop were never read
  m_stop = how;
  m_stop_at = at;
}

std::streamsize caller_input::room(std::streamsize n) const {
  if (m_stop == stop::none) return n;
  return m_count >= m_stop_at ? 0 : std::streamsize(std::min<int64_t>(n, m_stop_at - m_count));
}

caller_input::result caller_input::read(char* dst, std::streamsize n) {
  std::streamsize done = 0;
  if (carrying()) {
    done = std::min(n, std::streamsize(m_carry.size() - m_carried));
    std::memcpy(dst, m_carry.data() + m_carried, size_t(done));
    m_carried += size_t(done);
    m_count += done;
    if (done == n) return {n, stop::none};
  }
  const std::streamsize want = room(n - done);
  std::streamsize got = 0;
  bool failed = false;
  if (want > 0) {
    try {
      got = std::max<std::streamsize>(m_sb->sgetn(dst + done, want), 0);
    } catch (...) {
      // A buffer that throws has failed where it stands: the bytes it gave before that place
      // are in dst, as a short read leaves them. Where it cannot tell, none of them counts.
      failed = true;
      const int64_t here = tell(m_sb);
      got = here >= m_count && here - m_count <= want ? std::streamsize(here - m_count) : 0;
    }
  }
  m_count += got;
  done += got;
  if (failed)
    stop_at(stop::failure, m_count);
  else if (want > 0 && got < want)
    stop_at(stop::end, m_count);
  return {done, done == n ? stop::none : m_stop};
}

// A byte at a time straight from the buffer's own get area: a header is read this way.
int caller_input::bump() {
  if (carrying() || room(1) == 0) {
    char c;
    return read(&c, 1).got == 1 ? traits_type::to_int_type(c) : traits_type::eof();
  }
  try {
    const int_type c = m_sb->sbumpc();
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      stop_at(stop::end, m_count);
    } else {
      ++m_count;
    }
    return c;
  } catch (...) {
    // The byte it failed at is not taken.
    stop_at(stop::failure, m_count);
    return traits_type::eof();
  }
}

bool caller_input::seek(int64_t to) {
  if (to < 0) return false;
  const std::streampos at{std::streamoff(to)};
  bool moved = false;
  try {
    moved = m_sb->pubseekpos(at, std::ios_base::in) == at;
  } catch (...) {
  }
  if (!moved) return false;
  m_carry.clear();
  m_carried = 0;
  m_count = to;
  return true;
}

bool caller_input::can_step_back() {
  if (m_can_step_back < 0) m_can_step_back = !carrying() && seek(m_count);
  return m_can_step_back == 1;
}

bool caller_input::restart(int64_t to) {
  if (!seek(to)) return false;
  m_stop = stop::none;
  m_stop_at = 0;
  m_leftovers[0] = 0;
  return true;
}

bool caller_input::step_back_held() {
  const int held = m_leftovers[0];
  if (held > 0 && !seek(m_count - held)) return false;
  m_leftovers[0] = 0;
  return true;
}

void caller_input::give_back_held() {
  const int held = m_leftovers[0];
  if (step_back_held()) return;
  m_leftovers[0] = 0;
  // A buffer that cannot step back (a pipe): the bytes are kept and read first.
  std::string carried(reinterpret_cast<const char*>(m_leftovers + 1), size_t(held));
  if (carrying()) carried.append(m_carry, m_carried, std::string::npos);
  m_carry.swap(carried);
  m_carried = 0;
  m_count -= held;
}

// ---- As the decompressors' stream buffer.

std::streambuf::int_type caller_input::underflow() {
  if (carrying()) return traits_type::to_int_type(m_carry[m_carried]);
  if (room(1) == 0) return traits_type::eof();
  try {
    const int_type c = m_sb->sgetc();
    if (traits_type::eq_int_type(c, traits_type::eof())) stop_at(stop::end, m_count);
    return c;
  } catch (...) {
    stop_at(stop::failure, m_count);
    return traits_type::eof();
  }
}

std::streambuf::int_type caller_input::uflow() {
  return bump();
}

std::streamsize caller_input::xsgetn(char* s, std::streamsize n) { return read(s, n).got; }

std::streamsize caller_input::showmanyc() {
  std::streamsize own = 0;
  if (room(1) > 0) {
    try {
      own = std::max<std::streamsize>(m_sb->in_avail(), 0);
    } catch (...) {
    }
  }
  return std::streamsize(m_carry.size() - m_carried) + own;
}

std::streambuf::pos_type caller_input::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) {
  const int64_t base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? m_count : -1;
  if (base < 0) return pos_type(off_type(-1));
  if (off == 0 && dir == std::ios_base::cur) return pos_type(off_type(m_count));
  return seek(base + off) ? pos_type(off_type(m_count)) : pos_type(off_type(-1));
}

std::streambuf::pos_type caller_input::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace detail
}  // namespace vorn_s
