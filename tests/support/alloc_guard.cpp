#include "alloc_guard.h"

#include <cstdlib>
#include <new>

// Under a sanitizer the allocator is the sanitizer's: replacing it would hide
// every heap error from it. There the counts come from its allocation hooks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVO_GUARD_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELVO_GUARD_HOOKS 1
#endif
#endif
#ifndef ZELVO_GUARD_HOOKS
#define ZELVO_GUARD_HOOKS 0
#endif

namespace {

// Plain integers with the initial-exec model: reading them never allocates,
// even on a thread's first call into malloc.
__attribute__((tls_model("initial-exec"))) thread_local int t_armed = 0;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t t_allocs = 0;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t t_frees = 0;

inline void count_alloc() {
  if (t_armed) ++t_allocs;
}
inline void count_free(void* p) {
  if (t_armed && p) ++t_frees;
}

}  // namespace

namespace alloc_guard {

Scope::Scope() : allocs_at_start_(t_allocs), frees_at_start_(t_frees) { ++t_armed; }
Scope::~Scope() { --t_armed; }
std::size_t Scope::allocations() const { return t_allocs - allocs_at_start_; }
std::size_t Scope::frees() const { return t_frees - frees_at_start_; }

}  // namespace alloc_guard

#if ZELVO_GUARD_HOOKS

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*));

namespace {

void on_malloc(const volatile void*, std::size_t) { count_alloc(); }
void on_free(const volatile void* p) { count_free(const_cast<void*>(p)); }

// Installed before main; the sanitizer's allocator calls them for malloc and
// new alike (a moving realloc is a malloc and a free).
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

#else

// glibc's own allocator, under the names it exports for this purpose.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

void* raw_alloc(std::size_t n) { return __libc_malloc(n ? n : 1); }
void* raw_aligned(std::size_t align, std::size_t n) { return __libc_memalign(align, n ? n : 1); }

void* new_or_throw(std::size_t n) {
  count_alloc();
  if (void* p = raw_alloc(n)) return p;
  throw std::bad_alloc();
}
void* new_aligned_or_throw(std::size_t n, std::align_val_t a) {
  count_alloc();
  if (void* p = raw_aligned(static_cast<std::size_t>(a), n)) return p;
  throw std::bad_alloc();
}
void del(void* p) {
  count_free(p);
  __libc_free(p);
}

}  // namespace

void* operator new(std::size_t n) { return new_or_throw(n); }
void* operator new[](std::size_t n) { return new_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  count_alloc();
  return raw_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  count_alloc();
  return raw_alloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) { return new_aligned_or_throw(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return new_aligned_or_throw(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  count_alloc();
  return raw_aligned(static_cast<std::size_t>(a), n);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  count_alloc();
  return raw_aligned(static_cast<std::size_t>(a), n);
}

void operator delete(void* p) noexcept { del(p); }
void operator delete[](void* p) noexcept { del(p); }
void operator delete(void* p, std::size_t) noexcept { del(p); }
void operator delete[](void* p, std::size_t) noexcept { del(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { del(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { del(p); }
void operator delete(void* p, std::align_val_t) noexcept { del(p); }
void operator delete[](void* p, std::align_val_t) noexcept { del(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { del(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { del(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { del(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { del(p); }

extern "C" {

void* malloc(std::size_t n) {
  count_alloc();
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  count_alloc();
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  // Growing or moving may allocate; a realloc is a malloc and a free to the
  // audio thread either way.
  count_alloc();
  count_free(p);
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  count_alloc();
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  count_alloc();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return 22;  // EINVAL
  count_alloc();
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) {
  count_free(p);
  __libc_free(p);
}

}  // extern "C"

#endif
