#pragma once
// Whether this build runs under ASan or TSan: their allocators, not glibc's, hand out the
// blocks, keep freed ones and pad live ones, so memory figures and glibc's limits are theirs.

namespace velq::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerAllocates = true;
#else
inline constexpr bool kSanitizerAllocates = false;
#endif

}  // namespace velq::test
