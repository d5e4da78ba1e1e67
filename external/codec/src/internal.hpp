// Helpers shared by the codec sources; not installed.
#ifndef CODEC_SRC_INTERNAL_HPP
#define CODEC_SRC_INTERNAL_HPP

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

// An invariant that holds whatever the input; a violation ends the process, also in release
// builds, naming the condition by text.
#define CODEC_CHECK_AS(cond, text)                                                                 \
  do {                                                                                              \
    if (!(cond)) {                                                                                  \
      std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, text); \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (0)
#define CODEC_CHECK(cond) CODEC_CHECK_AS(cond, #cond)

namespace codec {
namespace detail {

// Holds a handed-in mutex: the member that carries it is null while it is held, so nested
// operations do not lock it again, and is restored before the mutex is unlocked, also when an
// exception leaves the scope. A hold made with now = false takes the mutex at its first lock().
class mutex_hold {
 public:
  explicit mutex_hold(pthread_mutex_t*& slot, bool now = true) : _slot(slot), _mutex(nullptr) {
    if (now) lock();
  }
  ~mutex_hold() { release(); }
  mutex_hold(const mutex_hold&) = delete;
  mutex_hold& operator=(const mutex_hold&) = delete;

  void lock() {
    if (!_mutex && _slot) {
      _mutex = _slot;
      pthread_mutex_lock(_mutex);
      _slot = nullptr;
    }
  }

  void release() {
    if (_mutex) {
      _slot = _mutex;
      pthread_mutex_unlock(_mutex);
      _mutex = nullptr;
    }
  }

 private:
  pthread_mutex_t*& _slot;
  pthread_mutex_t* _mutex;
};

inline unsigned int get_be32(const unsigned char* p) {
  return (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
         (static_cast<unsigned int>(p[2]) << 8) | static_cast<unsigned int>(p[3]);
}

inline void put_be32(unsigned char* p, unsigned int v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace detail
}  // namespace codec

#endif
