#pragma once

// Whether this build runs under AddressSanitizer or ThreadSanitizer, by g++ (which defines
// __SANITIZE_*__) or by clang (which answers __has_feature).
#if defined(__has_feature)
#define ROVUDUV_HAS_FEATURE(x) __has_feature(x)
#else
#define ROVUDUV_HAS_FEATURE(x) 0
#endif

namespace rovuduv {

#if defined(__SANITIZE_ADDRESS__) || ROVUDUV_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || ROVUDUV_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The sanitizers' shadow memory and slower code change what memory and time a path costs.
inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

}  // namespace rovuduv

#undef ROVUDUV_HAS_FEATURE
